// Storage of relationships per concept of a hierarchy: foreign-key and flag columns, bridge
// tables, value bridges, the mirroring of members onto existing subtypes, and the registrations
// that tell the engine where each concept's rows live.
#include "kelvo/compiler/compiler_utils.hpp"
#include "kelvo/core/errors.hpp"
#include "kelvo/core/interp.hpp"
#include "kelvo/core/module_attr.hpp"
#include "kelvo/expr/property_reference.hpp"
#include "kelvo/load/sql_text.hpp"
#include "kelvo/schema/mapping_text.hpp"
#include "kelvo/schema/relationship.hpp"

namespace kelvo {

namespace {

// Table and column names reach the SQL text through this quoting. SQL type names cannot be quoted
// that way, so the functions below pass the types they resolve to validate_sql_type_name before
// splicing them in.
std::string q(nb::handle name) {
	return quote_identifier(text_of_value(name));
}

nb::object execute(nb::handle model, const std::string &sql) {
	return model.attr("con").attr("execute")(sql);
}

// Registrations never raise into a declaration; what the batch refuses it records itself.
void queue_quietly(nb::handle model, const char *fn, nb::handle params) {
	guard_ordinary([&] { call_module_function("kelvo_duckdb.catalog_batch", "queue", model, fn, params); },
	               [](nb::python_error &) {});
}

nb::list descendants_of(nb::handle cpt) {
	return nb::borrow<nb::list>(call_module_function(kRelationshipModule, "concept_descendants", cpt));
}

nb::object identity_sql_type(nb::handle cpt) {
	return call_module_function("kelvo_duckdb.concept_schema", "_resolve_concept_identity_sql_type", cpt);
}

// Asks the relationship's Python method, so the answer comes from the object itself rather than
// from a query made here.
bool column_exists(nb::handle self, nb::handle table, nb::handle column) {
	return truthy(self.attr("_column_exists")(table, column));
}

// The per-concept store `field` on the relationship, made on first use.
nb::dict store_of(nb::handle self, const char *field) {
	// A missing attribute and one set to None are treated alike. The dict returned is the very
	// object kept on the relationship, so what a caller writes into it persists without a second
	// setattr.
	nb::object store = attr_or(self, field, nb::none());
	if (store.is_none()) {
		store = nb::dict();
		nb::setattr(self, field, store);
	}
	return nb::borrow<nb::dict>(store);
}

nb::object dict_get(nb::handle dict, nb::handle key) {
	return dict.attr("get")(key);
}

// The columns of a live table in order; empty when it cannot be read.
std::vector<std::string> table_columns(nb::handle model, nb::handle table) {
	std::vector<std::string> out;
	// A failure midway also clears the names gathered so far, so a caller sees a full column list
	// or an empty one, never a part of it.
	guard_ordinary(
	    [&] {
		    nb::object rows =
		        model.attr("con")
		            .attr("execute")("SELECT column_name FROM duckdb_columns() WHERE table_name = ? AND "
					                 "schema_name = current_schema() AND database_name = current_database() "
					                 "ORDER BY column_index",
					                 nb::make_tuple(table))
		            .attr("fetchall")();
		    for (nb::handle row : rows) {
			    out.push_back(text_of_value(row[0]));
		    }
	    },
	    [&](nb::python_error &) { out.clear(); });
	return out;
}

// Copies an old bridge's rows into its successor, column for column in table order, names
// listed on both sides. A failure is warned about, not raised; returns whether the copy ran.
bool copy_bridge_rows(nb::handle model, nb::handle from, nb::handle to) {
	std::vector<std::string> src = table_columns(model, from), dst = table_columns(model, to);
	std::string reason;
	// Columns are paired by position, so the counts must agree: 2 columns against 3 stop here with
	// a reason, and so does an old table that cannot be read, whose list is empty.
	if (src.empty() || src.size() != dst.size()) {
		reason = "the tables have " + std::to_string(src.size()) + " and " + std::to_string(dst.size()) + " column(s)";
	} else {
		std::string src_list, dst_list;
		for (size_t i = 0; i < src.size(); ++i) {
			// The separator precedes each name but the first, so source_id and target_id become
			// "source_id", "target_id" with no trailing comma.
			src_list += (i ? ", " : "") + quote_identifier(src[i]);
			dst_list += (i ? ", " : "") + quote_identifier(dst[i]);
		}
		// OR IGNORE skips a row whose key the successor already holds, so one duplicate does not
		// abort the copy of the rest.
		guard_ordinary(
		    [&] {
			    execute(model, "INSERT OR IGNORE INTO " + q(to) + " (" + dst_list + ") SELECT " + src_list + " FROM " +
				                   q(from) + ";");
		    },
		    [&](nb::python_error &e) { reason = error_text(e); });
	}
	// The reason doubles as the status: it stays empty only when the column counts matched and the
	// insert raised nothing.
	if (reason.empty()) {
		return true;
	}
	nb::module_::import_("warnings")
	    .attr("warn")(nb::str(("vesk: the rows of the bridge table " + repr_of(from) + " could not be copied into " +
		                       repr_of(to) + " (" + reason + "); " + repr_of(to) + " starts empty and " +
		                       repr_of(from) + " is kept")
		                          .c_str()),
		              nb::handle(PyExc_RuntimeWarning), 2);
	// False tells the value-bridge sync to leave the old table in place, since its rows exist
	// nowhere else.
	return false;
}

// Whether any member of the model other than `self` keeps its rows in `table`.
bool table_used_by_another(nb::handle self, nb::handle model, nb::handle table) {
	nb::object concepts = attr_or(model, "_concepts", nb::none());
	if (concepts.is_none()) {
		return false;
	}
	auto names_table = [&](nb::handle mapping) {
		return !mapping.is_none() && attr_or(mapping, "table_name", nb::none()).equal(table);
	};
	// The values are copied into lists first, so a change to the model's dictionaries during the
	// walk cannot invalidate the iteration.
	for (nb::handle cpt : nb::list(concepts.attr("values")())) {
		for (nb::handle member : nb::list(cpt.attr("properties").attr("values")())) {
			// Compared by identity. The value-bridge sync calls this before it replaces its own
			// record, which still names the old table, and subtypes hold the same object as a
			// mirrored member; without the skip the relationship would count as another user of
			// its own table.
			if (member.is(self)) {
				continue;
			}
			if (names_table(attr_or(member, "mapped_to", nb::none()))) {
				return true;
			}
			// mapped_to shows just one bridge, while a relationship may have a different table per
			// concept, so both per-concept stores are searched too.
			for (const char *field : {"_concept_bridges", "_primitive_bridges"}) {
				nb::object store = attr_or(member, field, nb::none());
				if (store.is_none()) {
					continue;
				}
				for (nb::handle bridge : nb::list(store.attr("values")())) {
					if (names_table(bridge)) {
						return true;
					}
				}
			}
		}
	}
	return false;
}

// Covers the three names a bridge mapping carries. sync_bridge calls it before building any SQL,
// so a refused name leaves no table behind.
void check_mapping_names(nb::handle self, nb::handle mapping) {
	std::string owner = "Relationship " + repr_of(rel_of(self).name);
	refuse_engine_separators(owner + ": the bridge table", mapping.attr("table_name"), kTableSeparators);
	refuse_engine_separators(owner + ": the bridge column", mapping.attr("source_key"), kTableSeparators);
	refuse_engine_separators(owner + ": the bridge column", mapping.attr("target_key"), kTableSeparators);
}

// -- unary flags --------------------------------------------------------------------------------

void sync_unary_flag(nb::handle self, nb::handle source_concept) {
	Relationship &r = rel_of(self);
	// A nameless relationship still gets a flag column under the fallback name, but it is not
	// mirrored onto subtypes, because the propagation step returns early when there is no name.
	nb::object col = nonempty(r.name) ? r.name : nb::object(nb::str("unary_flag"));
	nb::object sql_type = attr_or(r.target_type, "sql_type", nb::none());
	// BOOLEAN applies when there is no target type or when the target type carries no sql_type;
	// otherwise that type's own SQL type is used.
	std::string type = r.target_type.is_none() || sql_type.is_none() ? "BOOLEAN" : text_of_value(sql_type);
	// Subtypes have tables of their own, so the column is added to the source concept's table and
	// to that of each descendant.
	nb::list visit;
	visit.append(source_concept);
	for (nb::handle d : descendants_of(source_concept)) {
		visit.append(d);
	}
	for (nb::handle cpt : visit) {
		nb::object table = cpt.attr("table_name");
		// A column that is already there is left alone, so syncing again does not reset flags that
		// have been set.
		if (column_exists(self, table, col)) {
			continue;
		}
		validate_sql_type_name(nb::str(type.c_str()), text_of_value(table) + "." + text_of_value(col));
		// A boolean flag starts as false, so an unset flag reads as a definite no; a column of
		// another type starts as NULL.
		std::string dflt = type == "BOOLEAN" ? "false" : "NULL";
		execute(r.model, "ALTER TABLE " + q(table) + " ADD COLUMN " + q(col) + " " + type + " DEFAULT " + dflt + ";");
		// Gives the rows already in the table the same starting value. It runs only right after
		// the column was added, so no recorded value can be overwritten.
		execute(r.model, "UPDATE " + q(table) + " SET " + q(col) + " = " + dflt + ";");
	}
	self.attr("_propagate_to_descendants")(source_concept);
}

// -- foreign-key columns ------------------------------------------------------------------------

void sync_foreign_key(nb::handle self, nb::handle source_concept, nb::handle target, nb::handle mapping) {
	Relationship &r = rel_of(self);
	nb::object col = mapping.attr("column_name");
	refuse_engine_separators("Relationship " + repr_of(r.name) + ": the foreign-key column", col, kTableSeparators);
	// Decides which table gets the column. With fk_on_source true, the source table holds a column
	// typed like the target's identity; with it false, the target table holds one typed like the
	// source's identity.
	bool on_source = truthy(r.fk_on_source);
	nb::handle holder = on_source ? source_concept : target;
	nb::handle referenced = on_source ? target : source_concept;
	nb::object holder_table = holder.attr("table_name");
	nb::object pk_type = identity_sql_type(referenced);
	validate_sql_type_name(pk_type, text_of_value(holder_table) + "." + text_of_value(col));
	// Only the ALTER is skipped for an existing column; the foreign key is queued for registration
	// on each sync.
	if (!column_exists(self, holder_table, col)) {
		execute(r.model,
		        "ALTER TABLE " + q(holder_table) + " ADD COLUMN " + q(col) + " " + text_of_value(pk_type) + ";");
	}
	// Looked up outside the quiet registration, so an error in finding the key column reaches the
	// caller, while one in queueing does not.
	nb::object referenced_pk = get_pk_column(referenced);
	queue_quietly(r.model, "vesk_register_fk",
	              nb::make_tuple(holder_table, col, referenced.attr("table_name"), referenced_pk));
}

// -- concept-to-concept bridges -----------------------------------------------------------------

struct Settled {
	// The bridge to use now, and the name of the table this concept used before. rename_from stays
	// None when there was no earlier bridge or its name is unchanged.
	nb::object mapping, rename_from;
};

// Derives the bridge's name and qualification, records it for this concept and brings the
// relationship's other records into line. It only settles the mapping; sync_bridge creates the
// table and copies the rows.
Settled resolve_auto_bridge(nb::handle self, nb::handle source_concept, nb::handle target) {
	Relationship &r = rel_of(self);
	bool src_q = bridge_endpoint_is_qualified(r.model, r.source_concept_name);
	nb::object owner = nb::borrow(source_concept);
	nb::object concepts = attr_or(r.model, "_concepts", nb::none());
	// With a qualified source the table is named after the declaring concept, so subtypes share
	// one bridge. For a relationship knows from Person to Person, syncing the subtype Employee
	// gives rel_person_knows_person; unqualified, it would give rel_employee_knows_person.
	if (src_q && !concepts.is_none()) {
		nb::object declaring = dict_get(concepts, r.source_concept_name);
		if (!declaring.is_none()) {
			owner = declaring;
		}
	}
	std::string table = "rel_" + text_of_value(nb::str(owner.attr("table_name")).attr("lower")()) + "_" +
	                    text_of_value(r.name) + "_" + text_of_value(nb::str(target.attr("table_name")).attr("lower")());
	nb::str tbl(table.c_str());
	nb::object tgt_q = nb::bool_(bridge_endpoint_is_qualified(r.model, r.target_concept_name));
	nb::object this_jt =
	    new_join_table(tbl, nb::str("source_id"), nb::str("target_id"), nb::bool_(src_q), tgt_q, nb::none());
	nb::dict record = store_of(self, "_concept_bridges");
	nb::object key = source_concept.attr("_concept_name");
	// Read before the record is overwritten below, since it is the only trace here of the table
	// that held this concept's rows until now.
	nb::object previous = dict_get(record, key);
	Settled out{this_jt, nb::none()};
	if (!previous.is_none()) {
		nb::object prev_table = attr_or(previous, "table_name", nb::none());
		if (!prev_table.equal(tbl)) {
			out.rename_from = prev_table;
		}
	}
	record[key] = this_jt;
	// Other concepts recorded on the same table must agree with it on qualification, because that
	// decides whether a key column is VARCHAR or has the identity's type. Only values of existing
	// keys are replaced, so the dict keeps its size while it is walked.
	for (auto [name, bridge] : nb::dict(record)) {
		if (nb::borrow(name).equal(key) || !attr_or(bridge, "table_name", nb::none()).equal(tbl)) {
			continue;
		}
		if (truthy(attr_or(bridge, "source_qualified", nb::bool_(false))) == src_q &&
		    truthy(attr_or(bridge, "target_qualified", nb::bool_(false))) == truthy(tgt_q)) {
			continue;
		}
		nb::object replacement =
		    new_join_table(bridge.attr("table_name"), bridge.attr("source_key"), bridge.attr("target_key"),
			               nb::bool_(src_q), tgt_q, attr_or(bridge, "index_keys", nb::none()));
		record[name] = replacement;
		// mapped_to may refer to the bridge just replaced; it is swapped as well so that it does
		// not keep the outdated qualification.
		if (attr_or(r.mapped_to, "table_name", nb::none()).equal(tbl)) {
			r.mapped_to = replacement;
		}
	}
	// mapped_to stands for the declaring concept's bridge. Syncing a subtype therefore sets it
	// only when it holds no join table yet.
	if (key.equal(r.source_concept_name) || !is_join_table(r.mapped_to)) {
		r.mapped_to = this_jt;
	}
	return out;
}

// Creates the bridge and moves earlier rows into it. Names and types are checked before any
// statement runs, and existing key columns are dealt with before the CREATE.
void sync_bridge(nb::handle self, nb::handle source_concept, nb::handle target, nb::handle mapping,
                 nb::handle rename_from) {
	Relationship &r = rel_of(self);
	check_mapping_names(self, mapping);
	nb::object tbl = mapping.attr("table_name"), src_key = mapping.attr("source_key"),
	           tgt_key = mapping.attr("target_key");
	std::string t = text_of_value(tbl);
	bool src_q = truthy(attr_or(mapping, "source_qualified", nb::bool_(false)));
	bool tgt_q = truthy(attr_or(mapping, "target_qualified", nb::bool_(false)));
	// A qualified endpoint is stored as text whatever the concept's identity type; an unqualified
	// one takes that type. The same flags decide further down whether a foreign key is registered.
	nb::object src_type = src_q ? nb::object(nb::str("VARCHAR")) : identity_sql_type(source_concept);
	nb::object tgt_type = tgt_q ? nb::object(nb::str("VARCHAR")) : identity_sql_type(target);
	validate_sql_type_name(src_type, t + "." + text_of_value(src_key));
	validate_sql_type_name(tgt_type, t + "." + text_of_value(tgt_key));
	nb::list index =
	    build_bridge_index_columns(self, tbl, mapping, nb::make_tuple(src_key, tgt_key, r.value_column_name));
	std::string index_ddl, index_keys;
	// The separators sit inside the pieces, so an empty index adds nothing to the statement. One
	// index column k of type INTEGER gives the text "k" INTEGER followed by a comma for the column
	// list, and a comma followed by "k" for the key.
	for (nb::handle pair : index) {
		index_ddl += q(pair[0]) + " " + text_of_value(pair[1]) + ", ";
		index_keys += ", " + q(pair[0]);
	}
	std::string head =
	    "CREATE TABLE IF NOT EXISTS " + q(tbl) + " (" + q(src_key) + " " + text_of_value(src_type) + ", ";
	std::string create;
	// The value column stays outside the primary key, so a source, target and index combination
	// holds one value.
	if (!r.value_type.is_none()) {
		nb::object value_name = nonempty(r.value_column_name) ? r.value_column_name : nb::object(nb::str("value"));
		nb::object value_type = call_module_function("kelvo_duckdb.types", "resolve_sql_type", r.value_type);
		validate_sql_type_name(value_type, t + "." + text_of_value(value_name));
		create = head + q(tgt_key) + " " + text_of_value(tgt_type) + ", " + index_ddl + q(value_name) + " " +
		         text_of_value(value_type) + ", PRIMARY KEY (" + q(src_key) + ", " + q(tgt_key) + index_keys + "));";
	} else if (nb::len(r.concepts_and_roles) == 3) {
		// With three roles the middle one is stored in field_1 and belongs to the key, so the same
		// source and target may occur again with a different middle value.
		create = head + "field_1 VARCHAR, " + q(tgt_key) + " " + text_of_value(tgt_type) + ", PRIMARY KEY (" +
		         q(src_key) + ", field_1, " + q(tgt_key) + "));";
	} else {
		create = head + q(tgt_key) + " " + text_of_value(tgt_type) + ", PRIMARY KEY (" + q(src_key) + ", " +
		         q(tgt_key) + "));";
	}
	nb::dict wanted, owners;
	wanted[src_key] = src_type;
	wanted[tgt_key] = tgt_type;
	owners[src_key] = r.source_concept_name;
	owners[tgt_key] = r.target_concept_name;
	// False only when the user supplied the mapping, so that a table the user named is not treated
	// as an automatically named one.
	bool auto_named = !(truthy(r.custom_mapping) && !r.mapped_to.is_none());
	// Has to come before the CREATE, whose IF NOT EXISTS leaves the columns of an existing table
	// as they are.
	module_attr(kRelationshipModule, "realign_auto_named_bridge_key_types")(r.model, tbl, wanted, owners,
	                                                                        "auto_named"_a = auto_named);
	execute(r.model, create);
	// The new table must exist before rows can be copied into it. The old bridge is not dropped
	// here, whether or not the copy succeeds.
	if (nonempty(rename_from)) {
		copy_bridge_rows(r.model, rename_from, tbl);
	}
	self.attr("_propagate_to_descendants")(source_concept);
	nb::object source_pk = get_pk_column(source_concept);
	nb::object target_pk = get_pk_column(target);
	// A qualified side gets no foreign key. Both registrations share one guard, so if queueing the
	// source side fails, the target side is not attempted and the sync carries on.
	guard_ordinary(
	    [&] {
		    if (!src_q) {
			    call_module_function("kelvo_duckdb.catalog_batch", "queue", r.model, "vesk_register_fk",
				                     nb::make_tuple(tbl, src_key, source_concept.attr("table_name"), source_pk));
		    }
		    if (!tgt_q) {
			    call_module_function("kelvo_duckdb.catalog_batch", "queue", r.model, "vesk_register_fk",
				                     nb::make_tuple(tbl, tgt_key, target.attr("table_name"), target_pk));
		    }
	    },
	    [](nb::python_error &) {});
}

void register_relationship(nb::handle self, nb::handle source_concept, nb::handle mapping) {
	Relationship &r = rel_of(self);
	// The guard also covers building the mapping text, so a failure there leaves the storage in
	// place and raises nothing.
	guard_ordinary(
	    [&] {
		    std::string text;
		    nb::object concept_name = source_concept.attr("_concept_name");
		    if (nb::isinstance(mapping, module_attr("kelvo_duckdb.property", "ForeignKey"))) {
			    using vesk::catalog::Mapping;
			    // FKT marks a column held by the target's table. When the concept is its own
			    // target, both sides are the same table, so FK is used even with fk_on_source
			    // false.
			    Mapping::Kind kind = truthy(r.fk_on_source) || concept_name.equal(r.target_concept_name)
				                         ? Mapping::Kind::FK
				                         : Mapping::Kind::FKT;
			    text = foreign_key_mapping_text(kind, text_of_value(mapping.attr("column_name")));
		    } else {
			    nb::object value_col = nb::none();
			    if (!r.value_type.is_none()) {
				    // Must use the same fallback name as sync_bridge, or the registered text would
				    // name a column the table does not have.
				    value_col = nonempty(r.value_column_name) ? r.value_column_name : nb::object(nb::str("value"));
			    }
			    text = nb::cast<std::string>(
			        module_attr(kRelationshipModule, "jt_mapping_string")(mapping, "value_col"_a = value_col));
		    }
		    call_module_function("kelvo_duckdb.catalog_batch", "queue", r.model, "vesk_register_relationship",
			                     nb::make_tuple(concept_name, r.name, r.target_concept_name, nb::str(text.c_str())));
	    },
	    [](nb::python_error &) {});
}

} // namespace

// Concept and relationship names are checked against one separator set, tables and columns against
// another. A mapping that is neither a join table nor a foreign key is passed over.
void check_declaration_names(nb::handle self, nb::handle source_concept, nb::handle name) {
	Relationship &r = rel_of(self);
	refuse_engine_separators("Relationship name", name, kNameSeparators);
	refuse_engine_separators("Relationship " + repr_of(name) + ": the concept name",
	                         attr_or(source_concept, "_concept_name", nb::none()), kNameSeparators);
	refuse_engine_separators("Relationship " + repr_of(name) + ": the target concept name", r.target_concept_name,
	                         kNameSeparators);
	if (is_join_table(r.mapped_to)) {
		check_mapping_names(self, r.mapped_to);
	} else if (is_instance_of(r.mapped_to, "kelvo_duckdb.property", "ForeignKey")) {
		refuse_engine_separators("Relationship " + repr_of(name) + ": the foreign-key column",
		                         r.mapped_to.attr("column_name"), kTableSeparators);
	}
}

nb::object relationship_sync_schema(nb::handle self, nb::handle source_concept) {
	Relationship &r = rel_of(self);
	// Set before the early returns, so the model counts as dirty even when this call creates no
	// storage.
	nb::setattr(r.model, "_schema_dirty", nb::bool_(true));
	// A concept without the _synced attribute counts as synced. For one marked as not synced, no
	// names are checked and no storage is created.
	if (!truthy(attr_or(source_concept, "_synced", nb::bool_(true)))) {
		return nb::none();
	}
	check_declaration_names(self, source_concept, rel_of(self).name);
	// Without a target concept the relationship holds either primitive values, kept in bridges, or
	// a plain flag, kept as a column.
	if (r.target_concept_name.is_none()) {
		if (truthy(r.is_primitive_valued)) {
			self.attr("_sync_primitive_bridge")(source_concept);
			// Each subtype is synced under its own name, so it gets its own entry in
			// _primitive_bridges and, with automatic naming, its own table.
			for (nb::handle d : descendants_of(source_concept)) {
				self.attr("_sync_primitive_bridge")(d);
			}
			self.attr("_propagate_to_descendants")(source_concept);
		} else {
			sync_unary_flag(self, source_concept);
		}
		return nb::none();
	}
	nb::object concepts = attr_or(r.model, "_concepts", nb::none());
	nb::object target = concepts.is_none() ? nb::none() : dict_get(concepts, r.target_concept_name);
	// The target concept is not in the model yet, so its key type and table name are unknown;
	// storage has to wait for a later call.
	if (target.is_none()) {
		return nb::none();
	}
	Settled settled{nb::none(), nb::none()};
	if (truthy(r.custom_mapping) && !r.mapped_to.is_none()) {
		// The resolved mapping is written back to the relationship, so later readers of mapped_to
		// see the same qualification the table is built with.
		r.mapped_to = resolve_bridge_qualification(r.model, r.mapped_to, r.source_concept_name, r.target_concept_name);
		settled.mapping = r.mapped_to;
	} else {
		settled = resolve_auto_bridge(self, source_concept, target);
	}
	nb::object mapping = settled.mapping, rename_from = settled.rename_from;
	if (nb::isinstance(mapping, module_attr("kelvo_duckdb.property", "ForeignKey"))) {
		sync_foreign_key(self, source_concept, target, mapping);
	} else if (is_join_table(mapping)) {
		sync_bridge(self, source_concept, target, mapping, rename_from);
	} else {
		return nb::none();
	}
	// Reached only once the column or bridge has been set up, so a failed DDL statement leaves no
	// registration behind.
	register_relationship(self, source_concept, mapping);
	return nb::none();
}

// -- value bridges ------------------------------------------------------------------------------

void relationship_sync_primitive_bridge(nb::handle self, nb::handle source_concept) {
	Relationship &r = rel_of(self);
	nb::object value_col = r.name;
	// The name serves as the default value column and as part of the table name, so a nameless
	// relationship gets no bridge.
	if (!nonempty(value_col)) {
		return;
	}
	nb::object source_key = nb::str("source_id");
	nb::object concept_name = source_concept.attr("_concept_name");
	nb::object table;
	bool explicit_mapping = truthy(r.custom_mapping) && is_join_table(r.mapped_to);
	if (explicit_mapping) {
		table = r.mapped_to.attr("table_name");
		// An empty key in the user's mapping keeps the default: source_id for the source, the
		// relationship's name for the value.
		if (nonempty(r.mapped_to.attr("source_key"))) {
			source_key = r.mapped_to.attr("source_key");
		}
		if (nonempty(r.mapped_to.attr("target_key"))) {
			value_col = r.mapped_to.attr("target_key");
		}
	} else {
		// Both parts of the table name are lowered, but the value column keeps its case: Nickname
		// on the table Person gives rel_person_nickname with a column Nickname.
		table = nb::str(("rel_" + text_of_value(nb::str(source_concept.attr("table_name")).attr("lower")()) + "_" +
		                 text_of_value(nb::str(value_col).attr("lower")()))
		                    .c_str());
	}
	std::string owner = "Relationship " + repr_of(r.name);
	refuse_engine_separators(owner + ": the bridge table", table, kTableSeparators);
	refuse_engine_separators(owner + ": the bridge column", source_key, kTableSeparators);
	refuse_engine_separators(owner + ": the bridge column", value_col, kTableSeparators);
	if (!explicit_mapping) {
		// The claims live on the model and map a table name to the relationship that owns it. They
		// are checked by identity, so the same relationship can sync again while a second one is
		// refused. Explicit mappings neither check nor make claims.
		nb::dict claims;
		nb::object existing = attr_or(r.model, "_primitive_bridge_names", nb::none());
		if (existing.is_none()) {
			nb::setattr(r.model, "_primitive_bridge_names", claims);
		} else {
			claims = nb::borrow<nb::dict>(existing);
		}
		nb::object claimant = dict_get(claims, table);
		if (!claimant.is_none() && !claimant.is(self)) {
			raise_error(PyExc_ValueError,
			            "Relationship " + repr_of(r.name) + " on " + repr_of(concept_name) +
			                " would reuse the auto-named bridge table " + repr_of(table) +
			                ", which another relationship already claims. Two relationships over the same concept with "
			                "the same value-role name cannot share one table -- that is how one silently overwrote the "
			                "other. Give at least one an explicit mapped_to=JoinTable(table_name, 'source_id', "
			                "value_column).");
		}
		claims[table] = self;
	}
	nb::object sql_type = attr_or(r.target_type, "sql_type", nb::none());
	std::string value_type = r.target_type.is_none() || sql_type.is_none() ? "VARCHAR" : text_of_value(sql_type);
	// Falls back from primary_keys to identify_by and then to an empty list, so a concept without
	// a declared identity passes the single-column check.
	nb::object keys = attr_or(source_concept, "primary_keys", nb::none());
	if (!nonempty(keys)) {
		nb::object own = attr_or(source_concept, "identify_by", nb::none());
		keys = nonempty(own) ? nb::object(nb::list(own)) : nb::object(nb::list());
	}
	if (nb::len(keys) > 1) {
		raise_error(PyExc_ValueError,
		            "Relationship " + repr_of(r.name) + " on " + repr_of(concept_name) +
		                " is a relationship to a primitive, which is stored in a bridge table keyed by a single source "
		                "column -- but " +
		                repr_of(concept_name) + " has a composite primary key " + repr_of(nb::tuple(keys)) +
		                ". Collapsing it to its first column would let two different entities share one key and read "
		                "back each other's values. Give the concept a single-column identity, or model this as a "
		                "concept-to-concept relationship.");
	}
	nb::object source_type = identity_sql_type(source_concept);
	std::string t = text_of_value(table);
	validate_sql_type_name(source_type, t + "." + text_of_value(source_key));
	validate_sql_type_name(nb::str(value_type.c_str()), t + "." + text_of_value(value_col));
	nb::dict bridges = store_of(self, "_primitive_bridges");
	// Has to be read before the new mapping is stored under the same concept name, or the old
	// table could no longer be found.
	nb::object previous = dict_get(bridges, concept_name);
	nb::object old_table = previous.is_none() ? nb::none() : attr_or(previous, "table_name", nb::none());
	// None from here on means there is nothing to move: either a first sync or an unchanged table
	// name.
	if (!nonempty(old_table) || old_table.equal(table)) {
		old_table = nb::none();
	}
	nb::list index = build_bridge_index_columns(self, table, nb::none(), nb::make_tuple(source_key, value_col));
	std::string index_ddl, index_keys;
	nb::list index_names;
	for (nb::handle pair : index) {
		index_ddl += q(pair[0]) + " " + text_of_value(pair[1]) + ", ";
		index_keys += ", " + q(pair[0]);
		index_names.append(pair[0]);
	}
	// Without index columns the value is part of the key, so source 7 can hold both a and b but
	// not a twice. With an index column k, the key is source and k, so 7 with k = 1 holds a single
	// value.
	std::string key_columns = q(source_key) + (nb::len(index) > 0 ? index_keys : ", " + q(value_col));
	execute(r.model, "CREATE TABLE IF NOT EXISTS " + q(table) + " (" + q(source_key) + " " +
	                     text_of_value(source_type) + ", " + index_ddl + q(value_col) + " " + value_type +
	                     ", PRIMARY KEY (" + key_columns + "));");
	if (!old_table.is_none()) {
		// A failed copy keeps the old table and its claim; so does a table another member still reads.
		if (copy_bridge_rows(r.model, old_table, table) && !table_used_by_another(self, r.model, old_table)) {
			execute(r.model, "DROP TABLE IF EXISTS " + q(old_table) + ";");
			nb::object claims = attr_or(r.model, "_primitive_bridge_names", nb::none());
			// The claim is released only if this relationship holds it; another relationship can
			// then take the freed name.
			if (!claims.is_none() && dict_get(claims, old_table).is(self)) {
				claims.attr("pop")(old_table);
			}
		}
	}
	nb::object mapping = new_join_table(table, source_key, value_col, nb::none(), nb::none(), index_names);
	bridges[concept_name] = mapping;
	// As with concept bridges, a subtype's sync does not displace the declaring concept's mapping.
	if (concept_name.equal(r.source_concept_name) || !is_join_table(r.mapped_to)) {
		r.mapped_to = mapping;
	}
	guard_ordinary(
	    [&] {
		    // The text is read back from _primitive_bridges, so this must follow the assignment
		    // above. The empty string fills the target concept's place, as there is none.
		    nb::object text = self.attr("primitive_bridge_mapping")(concept_name);
		    call_module_function("kelvo_duckdb.catalog_batch", "queue", r.model, "vesk_register_relationship",
			                     nb::make_tuple(concept_name, r.name, nb::str(""), text));
	    },
	    [](nb::python_error &) {});
}

// Looks for the concept's own bridge, first among concept bridges and then among value bridges. A
// concept with no entry, or an empty name, gets the relationship's mapped_to.
nb::object relationship_bridge_for(nb::handle self, nb::handle concept_name) {
	if (nonempty(concept_name)) {
		for (const char *field : {"_concept_bridges", "_primitive_bridges"}) {
			nb::object store = attr_or(self, field, nb::none());
			if (nonempty(store)) {
				nb::object entry = dict_get(store, concept_name);
				if (!entry.is_none()) {
					return entry;
				}
			}
		}
	}
	return rel_of(self).mapped_to;
}

nb::object relationship_primitive_bridge_mapping(nb::handle self, nb::handle concept_name) {
	nb::object store = attr_or(self, "_primitive_bridges", nb::none());
	if (!nonempty(store)) {
		return nb::none();
	}
	// Without a concept name the declaring concept's bridge is described. The result is None when
	// no value bridge is recorded for the chosen concept.
	nb::object key =
	    nonempty(concept_name) ? nb::borrow(concept_name) : attr_or(self, "source_concept_name", nb::none());
	nb::object entry = dict_get(store, key);
	if (entry.is_none()) {
		return nb::none();
	}
	return module_attr(kRelationshipModule, "jt_mapping_string")(entry, "prefix"_a = "JV");
}

// -- subtypes -----------------------------------------------------------------------------------

void relationship_propagate_to_descendants(nb::handle self, nb::handle source_concept) {
	Relationship &r = rel_of(self);
	// The flag stops a nested call on the same relationship from starting the walk again while the
	// outer one is still setting attributes.
	if (!nonempty(r.name) || truthy(attr_or(self, "_propagating", nb::bool_(false)))) {
		return;
	}
	nb::setattr(self, "_propagating", nb::bool_(true));
	try {
		for (nb::handle d : descendants_of(source_concept)) {
			nb::dict props = nb::borrow<nb::dict>(d.attr("properties"));
			// A subtype's own member of that name takes precedence. A member mirrored earlier is
			// skipped too, so repeated syncs change nothing.
			if (props.contains(r.name)) {
				continue;
			}
			// The subtype holds the same relationship object, not a copy, so its storage records
			// are shared; the attribute set next is a reference bound to the subtype.
			props[r.name] = self;
			nb::setattr(d, r.name, new_property_reference(d, r.name, self));
		}
	} catch (...) {
		// Resets the flag before passing the error on; otherwise a single failure would turn later
		// propagations of this relationship into no-ops.
		nb::setattr(self, "_propagating", nb::bool_(false));
		throw;
	}
	nb::setattr(self, "_propagating", nb::bool_(false));
}

} // namespace kelvo
