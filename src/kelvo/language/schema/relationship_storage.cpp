// Storage of relationships per concept of a hierarchy: foreign-key and flag columns, bridge
// tables, value bridges, the mirroring of members onto existing subtypes, and the registrations
// that tell the engine where each concept's rows live.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/database/catalog/catalog_batch.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/database/proxy/column_cache.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/concept_schema.hpp"
#include "kelvo/language/schema/model_access.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/schema/property_schema.hpp"
#include "kelvo/language/schema/registration_rows.hpp"
#include "kelvo/language/schema/relationship.hpp"
#include "kelvo/language/types/types.hpp"

#include <algorithm>

namespace kelvo {

namespace {

// Identifiers cannot be bound as SQL parameters, so they are quoted before being spliced into a
// statement.
std::string q(const std::string &name) {
	return quote_identifier(name);
}

// The "?" stands for an absent source name in error messages; the result is message text, not a
// key to look a concept up by.
std::string source_name_of(const Relationship &r) {
	return r.source_concept_name.value_or("?");
}

// Turns a null from as_concept into a TypeError, so callers can use the result without a check of
// their own.
Concept &concept_of(nb::handle cpt) {
	Concept *c = as_concept(cpt);
	if (!c) {
		raise_error(PyExc_TypeError, "a relationship's storage is kept for concepts, got " + repr_of(cpt));
	}
	return *c;
}

// The per-concept store `field` on the relationship, made on first use.
nb::dict store_of(nb::object &field) {
	if (!field.is_valid() || field.is_none()) {
		field = nb::dict();
	}
	// The returned dict is the same object the field holds, so entries written through it are
	// visible on the relationship.
	return nb::borrow<nb::dict>(field);
}

// Gives nullptr for an unset store, a store that is not a dict, an absent name and an entry that
// is not a join table. The pointer belongs to the stored entry, so callers read what they need
// before they put a new entry under the same name.
JoinTable *store_entry(nb::handle store, const std::string &concept_name) {
	if (!store.is_valid() || store.is_none() || !PyDict_Check(store.ptr())) {
		return nullptr;
	}
	PyObject *entry = PyDict_GetItemWithError(store.ptr(), py_text(concept_name).ptr()); // borrowed
	// The lookup returns null both for a missing key and for a failed comparison or hash; only the
	// pending Python error tells them apart.
	if (!entry && PyErr_Occurred()) {
		throw nb::python_error();
	}
	return entry ? as_join_table(entry) : nullptr;
}

// The columns of a live table in order; empty when it cannot be read.
std::vector<std::string> table_columns(nb::handle model, const std::string &table) {
	std::vector<std::string> out;
	// A failure part-way clears what was gathered, so the caller sees the whole column list or
	// none of it. The schema and database filters keep a table of the same name elsewhere from
	// adding its columns.
	guard_ordinary(
	    [&] {
		    nb::object rows =
		        fetch_all_on_model(model,
				                   "SELECT column_name FROM duckdb_columns() WHERE table_name = ? AND "
				                   "schema_name = current_schema() AND database_name = current_database() "
				                   "ORDER BY column_index",
				                   nb::make_tuple(py_text(table)));
		    for (nb::handle row : rows) {
			    out.push_back(text_of_value(row[0]));
		    }
	    },
	    [&](nb::python_error &) { out.clear(); });
	return out;
}

// Copies an old bridge's rows into its successor, column for column in table order, names
// listed on both sides. A failure is warned about, not raised; returns whether the copy ran.
bool copy_bridge_rows(nb::handle model, const std::string &from, const std::string &to) {
	std::vector<std::string> src = table_columns(model, from), dst = table_columns(model, to);
	std::string reason;
	// An empty source stands for a table that is missing as well as for one that could not be
	// read. With equal counts, columns pair by position: (a, b) into (x, y) becomes "(x, y) SELECT
	// a, b".
	if (src.empty() || src.size() != dst.size()) {
		reason = "the tables have " + std::to_string(src.size()) + " and " + std::to_string(dst.size()) + " column(s)";
	} else {
		std::string src_list, dst_list;
		for (size_t i = 0; i < src.size(); ++i) {
			src_list += (i ? ", " : "") + quote_identifier(src[i]);
			dst_list += (i ? ", " : "") + quote_identifier(dst[i]);
		}
		// Rows whose key the destination already holds are skipped, so copying again does not fail
		// on duplicates. Skipped rows leave `reason` empty and the function still returns true.
		guard_ordinary(
		    [&] {
			    execute_on_model(model, "INSERT OR IGNORE INTO " + q(to) + " (" + dst_list + ") SELECT " + src_list +
				                            " FROM " + q(from) + ";");
		    },
		    [&](nb::python_error &e) { reason = error_text(e); });
	}
	if (reason.empty()) {
		return true;
	}
	// If the process turns warnings into errors, this call raises and the exception passes on to
	// the caller.
	nb::module_::import_("warnings")
	    .attr("warn")(nb::str(("vesk: the rows of the bridge table " + repr_of_text(from) +
		                       " could not be copied into " + repr_of_text(to) + " (" + reason + "); " +
		                       repr_of_text(to) + " starts empty and " + repr_of_text(from) + " is kept")
		                          .c_str()),
		              nb::handle(PyExc_RuntimeWarning), 2);
	return false;
}

// The comparison is exact, including case. A foreign key or an unset mapping names no bridge table
// and gives false.
bool names_table(nb::handle mapping, const std::string &table) {
	if (JoinTable *j = as_join_table(mapping)) {
		return j->table_name == table;
	}
	return false;
}

bool store_names_table(nb::handle store, const std::string &table) {
	if (!store.is_valid() || store.is_none()) {
		return false;
	}
	for (nb::handle bridge : nb::list(store.attr("values")())) {
		// One match is enough; an unset store, like one without a matching bridge, gives false.
		if (names_table(bridge, table)) {
			return true;
		}
	}
	return false;
}

// Whether any member of the model other than `self` keeps its rows in `table`.
bool table_used_by_another(nb::handle self, nb::handle model, const std::string &table) {
	nb::object concepts = model_concepts(model);
	if (concepts.is_none()) {
		return false;
	}
	for (nb::handle cpt : nb::list(concepts.attr("values")())) {
		nb::object members = concept_members(cpt);
		if (members.is_none()) {
			continue;
		}
		for (nb::handle member : nb::list(members.attr("values")())) {
			// Identity is what counts here: propagation enters the same relationship object into
			// subtypes, and those entries must not count as another user of the table.
			if (member.is(self)) {
				continue;
			}
			if (Property *p = as_property(member)) {
				if (names_table(p->mapped_to, table)) {
					return true;
				}
			} else if (Relationship *r = as_relationship(member)) {
				// mapped_to holds a single bridge, while the two stores hold one per concept, so a
				// subtype's table may be named in a store alone.
				if (names_table(r->mapped_to, table) || store_names_table(r->concept_bridges, table) ||
				    store_names_table(r->primitive_bridges, table)) {
					return true;
				}
			}
		}
	}
	return false;
}

// These names go into the registrations given to the engine as well as into DDL, so quoting them
// for SQL is not enough; they are also checked for the engine's own separators.
void check_mapping_names(Relationship &r, const JoinTable &mapping) {
	std::string owner = "Relationship " + repr_of(r.name);
	refuse_engine_separators(owner + ": the bridge table", mapping.table_name, kTableSeparators);
	refuse_engine_separators(owner + ": the bridge column", mapping.source_key, kTableSeparators);
	refuse_engine_separators(owner + ": the bridge column", mapping.target_key, kTableSeparators);
}

// The fallback applies when there is no type or its sql_type is None. A Type is read directly,
// another object through its sql_type attribute, where a missing attribute counts as None.
std::string sql_type_or(nb::handle type, const char *fallback) {
	if (type.is_none()) {
		return fallback;
	}
	if (Type *t = as_type(type)) {
		nb::object sql = t->sql_type.get();
		return sql.is_none() ? fallback : text_of(sql);
	}
	nb::object sql = attr_or(type, "sql_type", nb::none());
	return sql.is_none() ? fallback : text_of(sql);
}

// -- unary flags --------------------------------------------------------------------------------

void sync_unary_flag(nb::handle self, nb::handle source_concept) {
	Relationship &r = rel_of(self);
	// An unnamed relationship has no name to give its column, so the fixed name "unary_flag" is
	// used.
	std::string col = r.named() ? *r.name_text : "unary_flag";
	std::string type = sql_type_or(r.target_type, "BOOLEAN");
	// The flag column goes into the concept's own table first and then into the table of each
	// descendant.
	nb::list visit;
	visit.append(source_concept);
	for (nb::handle d : concept_descendants(source_concept)) {
		visit.append(d);
	}
	for (nb::handle cpt : visit) {
		const std::string &table = concept_of(cpt).table();
		// A BOOLEAN flag starts out false for existing rows; a flag of another type starts out as
		// NULL.
		std::string dflt = type == "BOOLEAN" ? "false" : "NULL";
		// Only a column made here starts out at the default: one that was there keeps its values.
		if (ensure_member_column(r.model, table, col, type, dflt, false) == ColumnOutcome::Added) {
			execute_on_model(r.model, "UPDATE " + q(table) + " SET " + q(col) + " = " + dflt + ";");
		}
	}
	// Subtypes get the member only after their columns exist.
	relationship_propagate_to_descendants(self, source_concept);
}

// -- foreign-key columns ------------------------------------------------------------------------

void sync_foreign_key(nb::handle self, nb::handle source_concept, nb::handle target, ForeignKey &mapping) {
	Relationship &r = rel_of(self);
	refuse_engine_separators("Relationship " + repr_of(r.name) + ": the foreign-key column", mapping.column_name,
	                         kTableSeparators);
	std::string col = mapping.column_name.value_or("");
	// The holder's table carries the column and the referenced concept supplies its values. For a
	// source Order and a target Customer, fk_on_source puts Customer's identity into Order's
	// table; otherwise Order's identity goes into Customer's table.
	nb::handle holder = r.fk_on_source ? source_concept : target;
	nb::handle referenced = r.fk_on_source ? target : source_concept;
	const std::string &holder_table = concept_of(holder).table();
	// The column takes the type of the referenced concept's identity, not the holder's, because it
	// stores that identity.
	std::string pk_type = concept_identity_sql_type(referenced);
	validate_sql_type_name(py_text(pk_type), holder_table + "." + col);
	// Runs before the column is added, so an exception here leaves the tables unaltered.
	check_foreign_key_column(holder, self, "Relationship " + repr_of(r.name) + " of " + repr_of_text(source_name_of(r)),
	                         col);
	ensure_member_column(r.model, holder_table, col, pk_type, "", false);
	// A read over the holder reads its subtypes' tables as well, each asked for the column; the
	// column is all they get, their registrations stay their own syncs'.
	for (nb::handle d : concept_descendants(holder)) {
		Concept &sub = concept_of(d);
		// Subtypes that are not synced or have no table name are passed over, and one that shares
		// the holder's table already has the column from the call above.
		if (sub.synced && !sub.table().empty() && sub.table() != holder_table) {
			ensure_member_column(r.model, sub.table(), col, pk_type, "", false);
		}
	}
	// One registration is made, for the holder's own table; the subtypes' columns added above are
	// not registered here.
	RegistrationRow fk = foreign_key_row(holder_table, col, referenced);
	// Like every registration of a relationship's storage, a refused one passes silently.
	guard_ordinary([&] { queue_row(r.model, fk); }, [](nb::python_error &) {});
}

} // namespace

// True only for a relationship mapped to a foreign key with fk_on_source off, where
// sync_foreign_key puts the column into the target's table. Bridges, unset mappings and members
// that are not relationships give false.
bool keeps_key_column_on_target(nb::handle member) {
	Relationship *r = as_relationship(member);
	return r && as_foreign_key(r->mapped_to) && !r->fk_on_source;
}

// Table names are lowered but the relationship's name keeps its case: "Person", "livesIn" and
// "City" give "rel_person_livesIn_city".
std::string default_bridge_table(std::string_view source_table, std::string_view name, std::string_view target_table) {
	return "rel_" + lower_text(source_table) + "_" + std::string(name) + "_" + lower_text(target_table);
}

namespace {

// -- concept-to-concept bridges -----------------------------------------------------------------

struct Settled {
	nb::object mapping;
	// The table this concept's bridge used before its automatic name changed, whose rows
	// sync_bridge then copies over; unset when there was no earlier bridge or the name is the
	// same.
	std::optional<std::string> rename_from;
	// Concepts registered earlier whose bridge now stores its keys in another format (a subtype
	// made an end hierarchy-global): their rows are queued again, so what the declarations
	// registered stays what the bridge holds.
	std::vector<std::string> restated;
};

// Works out the automatic bridge of one concept and records it in concept_bridges; creating the
// table and copying rows is left to sync_bridge. Other concepts' entries on the same table are
// brought to the same key format, since one table cannot hold two.
Settled resolve_auto_bridge(nb::handle self, nb::handle source_concept, nb::handle target) {
	Relationship &r = rel_of(self);
	bool src_q = bridge_endpoint_is_qualified(r.model, r.source_concept_name);
	nb::object owner = nb::borrow(source_concept);
	// With a qualified source end, the table is named after the declaring concept, so the
	// hierarchy shares it: Person and its subtype Employee both use "rel_person_knows_city".
	// Unqualified, Employee gets "rel_employee_knows_city". If the declaring concept is not found
	// in the model, the concept being synced gives the name.
	if (src_q) {
		nb::object declaring = model_concept_named(r.model, r.source_concept_name);
		if (!declaring.is_none()) {
			owner = declaring;
		}
	}
	std::string tbl = default_bridge_table(concept_of(owner).table(), r.name_or_empty(), concept_of(target).table());
	// Claimed before anything is recorded, so an exception here leaves the stored bridges and
	// mapped_to as they were.
	claim_auto_named_bridge(self, "Relationship " + repr_of(r.name) + " of " + repr_of_text(source_name_of(r)), tbl);
	bool tgt_q = bridge_endpoint_is_qualified(r.model, r.target_concept_name);
	nb::object this_jt = new_join_table(tbl, "source_id", "target_id", src_q, tgt_q, {});
	nb::dict record = store_of(r.concept_bridges);
	const std::string &concept_name = concept_of(source_concept).concept_name;
	Settled out{this_jt, std::nullopt, {}};
	// Has to be read before the new entry is stored below, which replaces the one that still knows
	// the old table name.
	if (JoinTable *previous = store_entry(record, concept_name)) {
		if (previous->table_name != tbl) {
			out.rename_from = previous->table_name;
		}
	}
	nb::str key = py_text(concept_name);
	record[key] = this_jt;
	// Only values under keys that already exist are replaced in this loop, so the dict does not
	// change size while it is walked.
	for (auto [name, bridge] : nb::dict(record)) {
		JoinTable *entry = as_join_table(bridge);
		if (nb::borrow(name).equal(key) || !entry || entry->table_name != tbl) {
			continue;
		}
		// An unset flag counts as false, so an entry that never stated its format matches an
		// unqualified bridge.
		if (entry->source_qualified.value_or(false) == src_q && entry->target_qualified.value_or(false) == tgt_q) {
			continue;
		}
		// A new mapping replaces the entry and keeps its table, key columns and index keys; only
		// the two qualification flags change.
		nb::object replacement =
		    new_join_table(entry->table_name, entry->source_key, entry->target_key, src_q, tgt_q, entry->index_keys);
		record[name] = replacement;
		out.restated.push_back(text_of(name));
		// mapped_to may hold the mapping with the old flags, so it has to follow the replacement.
		if (names_table(r.mapped_to, tbl)) {
			r.mapped_to = replacement;
		}
	}
	// mapped_to stands for the declaring concept's bridge. A subtype's bridge goes into the store
	// alone, unless mapped_to holds no join table yet.
	if (concept_name == r.source_concept_name || !as_join_table(r.mapped_to)) {
		r.mapped_to = this_jt;
	}
	return out;
}

// Creates the link table of one concept and registers its key columns. Names, types and the
// table's claim on the model are checked first, then key types are realigned, the table is
// created, old rows are copied in, and last come propagation and registration.
void sync_bridge(nb::handle self, nb::handle source_concept, nb::handle target, JoinTable &mapping,
                 const std::optional<std::string> &rename_from) {
	Relationship &r = rel_of(self);
	check_mapping_names(r, mapping);
	const std::string &tbl = mapping.table_name, &src_key = mapping.source_key, &tgt_key = mapping.target_key;
	bool src_q = mapping.source_qualified.value_or(false), tgt_q = mapping.target_qualified.value_or(false);
	// A qualified key is stored as text, whatever the identity type of its end; an unqualified one
	// must have the type of the identity it refers to.
	std::string src_type = src_q ? "VARCHAR" : concept_identity_sql_type(source_concept);
	std::string tgt_type = tgt_q ? "VARCHAR" : concept_identity_sql_type(target);
	validate_sql_type_name(py_text(src_type), tbl + "." + src_key);
	validate_sql_type_name(py_text(tgt_type), tbl + "." + tgt_key);
	check_bridge_table(r.model, "Relationship " + repr_of(r.name) + " of " + repr_of_text(source_name_of(r)), tbl,
	                   {src_key, tgt_key});
	std::vector<IndexColumn> index = build_bridge_index_columns(r.name_or_empty(), r.extra_primitive_roles, tbl,
	                                                            &mapping, {src_key, tgt_key, r.value_column_name});
	std::string index_ddl, index_keys;
	// The DDL part ends in a comma because the value column follows it, and the key part starts
	// with one because it follows the two link keys. An index column "at" of type DATE gives `"at"
	// DATE, ` and `, "at"`.
	for (const IndexColumn &c : index) {
		index_ddl += q(c.name) + " " + c.sql_type + ", ";
		index_keys += ", " + q(c.name);
	}
	std::string head = "CREATE TABLE IF NOT EXISTS " + q(tbl) + " (" + q(src_key) + " " + src_type + ", ";
	std::string create;
	// The value stays out of the primary key, so one source, target and index combination holds a
	// single value.
	if (r.value_type) {
		std::string value_name =
		    r.value_column_name && !r.value_column_name->empty() ? *r.value_column_name : std::string("value");
		nb::object value_type = resolve_sql_type(py_text(*r.value_type), nb::str("VARCHAR"));
		validate_sql_type_name(value_type, tbl + "." + value_name);
		create = head + q(tgt_key) + " " + tgt_type + ", " + index_ddl + q(value_name) + " " + text_of(value_type) +
		         ", PRIMARY KEY (" + q(src_key) + ", " + q(tgt_key) + index_keys + "));";
	} else if (r.concepts_and_roles.size() == 3) {
		// The middle participant of a three-way relationship is part of the key, so the same
		// source and target can be linked more than once with different field_1 values.
		create = head + "field_1 VARCHAR, " + q(tgt_key) + " " + tgt_type + ", PRIMARY KEY (" + q(src_key) +
		         ", field_1, " + q(tgt_key) + "));";
	} else {
		// The pair is the whole key, so a link between the same two entities is stored once.
		create = head + q(tgt_key) + " " + tgt_type + ", PRIMARY KEY (" + q(src_key) + ", " + q(tgt_key) + "));";
	}
	// The negation of the test by which sync_link picks a custom mapping, so the two conditions
	// have to change together.
	bool auto_named = !(r.custom_mapping && !r.mapped_to.is_none());
	// Must come before the CREATE below: with IF NOT EXISTS, a table that is already there would
	// keep its old key types.
	realign_auto_named_bridge_key_types(
	    r.model, tbl, {{src_key, src_type, r.source_concept_name}, {tgt_key, tgt_type, r.target_concept_name}},
	    auto_named);
	execute_on_model(r.model, create);
	// The destination has to exist by now. The old table is not dropped, whether or not the copy
	// ran.
	if (rename_from && !rename_from->empty()) {
		copy_bridge_rows(r.model, *rename_from, tbl);
	}
	relationship_propagate_to_descendants(self, source_concept);
	// Both rows are built outside the guard, so an exception while building them reaches the
	// caller; only the queueing is silent.
	RegistrationRow source_fk = foreign_key_row(tbl, src_key, source_concept);
	RegistrationRow target_fk = foreign_key_row(tbl, tgt_key, target);
	// Like every registration of a relationship's storage, a refused one passes silently: the
	// batch records what the engine refuses when it is issued.
	guard_ordinary(
	    [&] {
		    // A qualified column holds text rather than the plain identity of its end, so it is
		    // not registered as a foreign key to that concept.
		    if (!src_q) {
			    queue_row(r.model, source_fk);
		    }
		    if (!tgt_q) {
			    queue_row(r.model, target_fk);
		    }
	    },
	    [](nb::python_error &) {});
}

void register_relationship(nb::handle self, nb::handle source_concept, nb::handle mapping) {
	Relationship &r = rel_of(self);
	// Silent like every registration of a relationship's storage; the batch records refusals.
	guard_ordinary(
	    [&] {
		    // The row is made under the name of the given concept, so one relationship gets a
		    // registration for each concept it is synced on. When link_row gives no row, nothing
		    // is queued.
		    if (auto row = link_row(concept_of(source_concept).concept_name, r.name, self, mapping)) {
			    queue_row(r.model, *row);
		    }
	    },
	    [](nb::python_error &) {});
}

} // namespace

// Concept and relationship names are checked against one set of separators, tables and columns
// against another. A relationship without a mapping has just its names checked; automatic table
// names are not known yet at this point.
void check_declaration_names(Relationship &r, const std::string &concept_name, const std::string &name) {
	refuse_engine_separators("Relationship name", name, kNameSeparators);
	refuse_engine_separators("Relationship " + repr_of_text(name) + ": the concept name", concept_name,
	                         kNameSeparators);
	refuse_engine_separators("Relationship " + repr_of_text(name) + ": the target concept name", r.target_concept_name,
	                         kNameSeparators);
	if (JoinTable *j = as_join_table(r.mapped_to)) {
		check_mapping_names(r, *j);
	} else if (ForeignKey *fk = as_foreign_key(r.mapped_to)) {
		refuse_engine_separators("Relationship " + repr_of_text(name) + ": the foreign-key column", fk->column_name,
		                         kTableSeparators);
	}
}

namespace {

// The link storage of one concept of the hierarchy: its key column or bridge and their registrations.
void sync_link(nb::handle self, nb::handle source_concept, nb::handle target) {
	Relationship &r = rel_of(self);
	Concept &source = concept_of(source_concept);
	Settled settled{nb::none(), std::nullopt, {}};
	// A custom mapping keeps its table and columns and only has its qualification settled. Without
	// one, an automatic bridge is worked out for this concept.
	if (r.custom_mapping && !r.mapped_to.is_none()) {
		// Gives nullopt for a foreign key, which has no qualification flags; the comparison below
		// is then skipped.
		auto flags = [](nb::handle mapping) {
			JoinTable *j = as_join_table(mapping);
			return j ? std::optional(
			               std::pair{j->source_qualified.value_or(false), j->target_qualified.value_or(false)})
			         : std::nullopt;
		};
		// Has to be taken before the next statement, which replaces mapped_to.
		auto before = flags(r.mapped_to);
		r.mapped_to = resolve_bridge_qualification(r.model, r.mapped_to, r.source_concept_name, r.target_concept_name);
		settled.mapping = r.mapped_to;
		// A custom bridge is one table for the hierarchy. If syncing a subtype turns the flags
		// from (false, false) into (true, false), the declaring concept's earlier registration
		// describes the old format and is queued again.
		if (before && before != flags(r.mapped_to) && r.source_concept_name &&
		    *r.source_concept_name != source.concept_name) {
			settled.restated.push_back(*r.source_concept_name);
		}
	} else {
		settled = resolve_auto_bridge(self, source_concept, target);
	}
	// This reference keeps the mapping object alive while the raw pointers below point into it,
	// even if mapped_to is replaced in the meantime.
	nb::object mapping = settled.mapping;
	if (ForeignKey *fk = as_foreign_key(mapping)) {
		sync_foreign_key(self, source_concept, target, *fk);
	} else if (JoinTable *j = as_join_table(mapping)) {
		sync_bridge(self, source_concept, target, *j, settled.rename_from);
	} else {
		return;
	}
	// Comes after the storage step, so a link whose column or table could not be made is not
	// registered.
	register_relationship(self, source_concept, mapping);
	for (const std::string &name : settled.restated) {
		nb::object holder = model_concept_named(r.model, name);
		// The concept being synced was registered just above, so it is left out here. Each other
		// one is registered with its own bridge, which by now carries the new flags.
		if (!holder.is_none() && name != source.concept_name) {
			register_relationship(self, holder, relationship_bridge_for(r, py_text(name)));
		}
	}
}

// Whether the concept's member of the relationship's name is the relationship itself.
bool holds(nb::handle cpt, Relationship &r, nb::handle self) {
	nb::object members = concept_members(cpt);
	// A subtype that declares its own member under this name holds a different object, so identity
	// rather than presence of the name decides.
	return !members.is_none() && nb::borrow<nb::dict>(members).get(r.name, nb::none()).is(self);
}

} // namespace

// Entry point that brings storage in line with the declaration. Without a target concept name it
// makes value bridges or a flag column; with one, a key column or link bridge for the concept and
// for each synced subtype that holds this relationship.
void relationship_sync_schema(nb::handle self, nb::handle source_concept) {
	Relationship &r = rel_of(self);
	// Set ahead of the return below, so the model counts as changed even when the concept is not
	// synced and no storage is made.
	mark_schema_dirty(r.model);
	Concept &source = concept_of(source_concept);
	if (!source.synced) {
		return;
	}
	// Names are checked before any DDL, so a refused name leaves no half-made storage behind.
	check_declaration_names(r, source.concept_name, r.name_or_empty());
	if (!r.target_concept_name) {
		if (r.is_primitive_valued) {
			// Each concept has a value bridge of its own; the stores are filled for the
			// descendants before the member is entered into them.
			relationship_sync_primitive_bridge(self, source_concept);
			for (nb::handle d : concept_descendants(source_concept)) {
				relationship_sync_primitive_bridge(self, d);
			}
			relationship_propagate_to_descendants(self, source_concept);
		} else {
			sync_unary_flag(self, source_concept);
		}
		return;
	}
	nb::object target = model_concept_named(r.model, r.target_concept_name);
	// The named target is not in the model, so there is no identity type to give a key column;
	// nothing is created and no error is raised.
	if (target.is_none()) {
		return;
	}
	sync_link(self, source_concept, target);
	// Subtypes that exist already get the storage a subtype declared later gets from its own
	// declaration: whichever came first, each concept keeps its own links.
	relationship_propagate_to_descendants(self, source_concept);
	for (nb::handle d : concept_descendants(source_concept)) {
		// Relies on the propagation just before, which is what makes the relationship a member of
		// the subtypes. One with its own member of that name is passed over, as its storage
		// belongs to that member.
		if (holds(d, r, self) && concept_of(d).synced) {
			sync_link(self, d, target);
		}
	}
}

// -- value bridges ------------------------------------------------------------------------------

namespace {

// The type is DuckDB's own spelling from its catalog, so two columns can be compared as text
// without mapping aliases.
struct TypedColumn {
	std::string name, type;
};

// The columns of a live table with their types, in order; empty when there is no such table.
std::vector<TypedColumn> typed_columns(nb::handle model, const std::string &table) {
	// Unlike table_columns, errors are let through here: an empty result is read as "no such
	// table", and a failed query must not pass for that.
	std::vector<TypedColumn> out;
	nb::object rows = fetch_all_on_model(model,
	                                     "SELECT column_name, data_type FROM duckdb_columns() WHERE table_name = ? AND "
	                                     "schema_name = current_schema() AND database_name = current_database() "
	                                     "ORDER BY column_index",
	                                     nb::make_tuple(py_text(table)));
	for (nb::handle row : rows) {
		out.push_back({text_of_value(row[0]), text_of_value(row[1])});
	}
	return out;
}

// The move of one value bridge's rows into the table of its new name, column by role: the key to
// the key, the value to the value, each index column to its own.
struct ValueMove {
	std::string from, to;
	// Entry i on one side moves into entry i on the other. The order is source key, value, then
	// index columns: {source_id, name} and {person_id, name} move source_id into person_id.
	std::vector<std::string> from_roles, to_roles;
	bool made_here = false; // `to` did not exist before this call
};

// The columns of `table` in the order of `roles`, when the table holds exactly those (names as
// DuckDB compares them); nullopt otherwise.
std::optional<std::vector<TypedColumn>> by_role(const std::vector<TypedColumn> &columns,
                                                const std::vector<std::string> &roles) {
	// Equal counts together with a match for each role rule out extra columns. The result follows
	// the roles, not the table: columns (source_id, at, age) with roles (source_id, age, at) come
	// back as source_id, age, at.
	if (columns.size() != roles.size()) {
		return std::nullopt;
	}
	std::vector<TypedColumn> out;
	for (const std::string &role : roles) {
		auto found = std::find_if(columns.begin(), columns.end(),
		                          [&](const TypedColumn &c) { return lower_text(c.name) == lower_text(role); });
		if (found == columns.end()) {
			return std::nullopt;
		}
		out.push_back(*found);
	}
	return out;
}

// Text for error messages, such as "(source_id INTEGER, age BIGINT)"; a table without columns
// gives "()".
std::string column_list(const std::vector<TypedColumn> &columns) {
	std::string out;
	for (const TypedColumn &c : columns) {
		out += (out.empty() ? "" : ", ") + c.name + " " + c.type;
	}
	return "(" + out + ")";
}

// The message promises that both tables are unchanged, so this may be called only before a change
// or after it has been undone.
[[noreturn]] void refuse_move(Relationship &r, const std::string &concept_name, const ValueMove &m,
                              const std::string &why) {
	raise_error(PyExc_ValueError, "Relationship " + repr_of(r.name) + " on " + repr_of_text(concept_name) +
	                                  " cannot move its rows from " + repr_of_text(m.from) + " to " +
	                                  repr_of_text(m.to) + ": " + why + "; both tables are kept as they were");
}

// Everything the move needs that can be known before anything changes: a destination that
// already exists must be empty and hold the new layout's columns with the source's types.
ValueMove judge_value_move(Relationship &r, const std::string &concept_name, const std::string &from,
                           const std::vector<std::string> &from_roles, const std::string &to,
                           const std::vector<std::string> &to_roles) {
	ValueMove m{from, to, from_roles, to_roles, false};
	std::vector<TypedColumn> source = typed_columns(r.model, from);
	std::optional<std::vector<TypedColumn>> source_roles = by_role(source, from_roles);
	// A source table that no longer exists reads as no columns at all, which cannot match the
	// bridge's roles, and is refused here too.
	if (!source_roles) {
		refuse_move(r, concept_name, m,
		            repr_of_text(from) + " holds the columns " + column_list(source) + ", not the bridge's own");
	}
	std::vector<TypedColumn> target = typed_columns(r.model, to);
	// No columns means no table, so the types cannot be compared yet; move_value_rows does that
	// once the table has been created.
	m.made_here = target.empty();
	if (m.made_here) {
		return m;
	}
	std::optional<std::vector<TypedColumn>> target_roles = by_role(target, to_roles);
	bool types_agree = target_roles.has_value();
	// The flag in the loop condition also keeps target_roles from being dereferenced when the
	// destination's columns did not match by name.
	for (size_t i = 0; types_agree && i < to_roles.size(); ++i) {
		types_agree = (*source_roles)[i].type == (*target_roles)[i].type;
	}
	if (!types_agree) {
		refuse_move(r, concept_name, m,
		            "the existing " + repr_of_text(to) + " holds the columns " + column_list(target) +
		                ", which do not match " + column_list(*source_roles) + " by name and type");
	}
	// Demanding an empty destination also makes the undo in move_value_rows correct: deleting all
	// rows then removes only the moved ones.
	std::int64_t held = nb::cast<std::int64_t>(fetch_one_on_model(r.model, "SELECT count(*) FROM " + q(to))[0]);
	if (held > 0) {
		refuse_move(r, concept_name, m,
		            "the existing " + repr_of_text(to) + " already holds " + std::to_string(held) +
		                " row(s), which the move would mix with the moved ones");
	}
	return m;
}

// Copies the rows and checks that every one arrived; a destination this call made whose types
// differ, or a copy that lost rows, is undone and refused.
void move_value_rows(Relationship &r, const std::string &concept_name, const ValueMove &m) {
	// A table made for this move is dropped. One that was there before is emptied instead, which
	// restores it because judge_value_move let it through only without rows.
	auto undo = [&] {
		execute_on_model(r.model, (m.made_here ? "DROP TABLE IF EXISTS " : "DELETE FROM ") + q(m.to) + ";");
	};
	// Read again because the destination may have been created since the judgement, and its types
	// are known only now.
	std::optional<std::vector<TypedColumn>> source = by_role(typed_columns(r.model, m.from), m.from_roles);
	std::optional<std::vector<TypedColumn>> target = by_role(typed_columns(r.model, m.to), m.to_roles);
	for (size_t i = 0; source && target && i < m.to_roles.size(); ++i) {
		if ((*source)[i].type != (*target)[i].type) {
			undo();
			refuse_move(r, concept_name, m,
			            "its columns " + column_list(*source) + " do not match the new " + column_list(*target) +
			                " by type");
		}
	}
	std::string from_list, to_list;
	for (size_t i = 0; i < m.to_roles.size(); ++i) {
		from_list += (i ? ", " : "") + q(m.from_roles[i]);
		to_list += (i ? ", " : "") + q(m.to_roles[i]);
	}
	// Rows that collide on the new key are skipped instead of failing the statement; the counts
	// below then reveal them. With 5 rows in the source and 4 arrived, the move is undone and
	// reported as 1 of 5 not fitting.
	execute_on_model(r.model, "INSERT OR IGNORE INTO " + q(m.to) + " (" + to_list + ") SELECT " + from_list + " FROM " +
	                              q(m.from) + ";");
	std::int64_t expected = nb::cast<std::int64_t>(fetch_one_on_model(r.model, "SELECT count(*) FROM " + q(m.from))[0]);
	std::int64_t arrived = nb::cast<std::int64_t>(fetch_one_on_model(r.model, "SELECT count(*) FROM " + q(m.to))[0]);
	if (arrived != expected) {
		undo();
		refuse_move(r, concept_name, m,
		            std::to_string(expected - arrived) + " of its " + std::to_string(expected) +
		                " row(s) would not fit the new table's key");
	}
}

} // namespace

// Creates or renames the table holding one concept's primitive values, then records and registers
// it. Refusals that can be known early come before any DDL, and the claim, the store entry and the
// registration are written only after the table and a possible move have succeeded.
void relationship_sync_primitive_bridge(nb::handle self, nb::handle source_concept) {
	Relationship &r = rel_of(self);
	if (!r.named()) {
		return;
	}
	Concept &source = concept_of(source_concept);
	std::string value_col = *r.name_text;
	std::string source_key = "source_id";
	const std::string &concept_name = source.concept_name;
	std::string table;
	// Set only for a custom join table; a custom mapping of another kind is treated like none and
	// gets an automatic name.
	JoinTable *explicit_mapping = r.custom_mapping ? as_join_table(r.mapped_to) : nullptr;
	if (explicit_mapping) {
		table = explicit_mapping->table_name;
		// An empty column name in the custom mapping keeps the default: "source_id" for the key,
		// the relationship's name for the value.
		if (!explicit_mapping->source_key.empty()) {
			source_key = explicit_mapping->source_key;
		}
		if (!explicit_mapping->target_key.empty()) {
			value_col = explicit_mapping->target_key;
		}
	} else {
		// The name is lowered here as well as the table, unlike in default_bridge_table: "Person"
		// and "nickName" give "rel_person_nickname".
		table = "rel_" + lower_text(source.table()) + "_" + lower_text(value_col);
	}
	std::string owner = "Relationship " + repr_of(r.name);
	refuse_engine_separators(owner + ": the bridge table", table, kTableSeparators);
	refuse_engine_separators(owner + ": the bridge column", source_key, kTableSeparators);
	refuse_engine_separators(owner + ": the bridge column", value_col, kTableSeparators);
	nb::str table_key = py_text(table);
	// Only automatic names are held to one owner; a table named in a custom mapping is not checked
	// against the claims.
	if (!explicit_mapping) {
		nb::dict claims = bridge_claims(r.model);
		nb::object claimant = claims.get(table_key, nb::none());
		// The relationship's own claim from an earlier sync is accepted, so syncing again is not a
		// conflict.
		if (!claimant.is_none() && !claimant.is(self)) {
			raise_error(PyExc_ValueError,
			            "Relationship " + repr_of(r.name) + " on " + repr_of_text(concept_name) +
			                " would reuse the auto-named bridge table " + repr_of_text(table) +
			                ", which another relationship already claims. Two relationships over the same concept with "
			                "the same value-role name cannot share one table -- that is how one silently overwrote the "
			                "other. Give at least one an explicit mapped_to=JoinTable(table_name, 'source_id', "
			                "value_column).");
		}
	}
	std::string value_type = sql_type_or(r.target_type, "VARCHAR");
	nb::object keys = attr_or(source_concept, "primary_keys", nb::none());
	// primary_keys wins over identify_by, and with neither the list is empty. Only more than one
	// key is refused, since the bridge has a single source column.
	if (!nonempty(keys)) {
		keys = nonempty(source.identify_by) ? nb::object(nb::list(source.identify_by)) : nb::object(nb::list());
	}
	if (nb::len(keys) > 1) {
		raise_error(PyExc_ValueError,
		            "Relationship " + repr_of(r.name) + " on " + repr_of_text(concept_name) +
		                " is a relationship to a primitive, which is stored in a bridge table keyed by a single source "
		                "column -- but " +
		                repr_of_text(concept_name) + " has a composite primary key " + repr_of(nb::tuple(keys)) +
		                ". Collapsing it to its first column would let two different entities share one key and read "
		                "back each other's values. Give the concept a single-column identity, or model this as a "
		                "concept-to-concept relationship.");
	}
	std::string source_type = concept_identity_sql_type(source_concept);
	validate_sql_type_name(py_text(source_type), table + "." + source_key);
	validate_sql_type_name(py_text(value_type), table + "." + value_col);
	nb::dict bridges = store_of(r.primitive_bridges);
	std::optional<std::string> old_table;
	std::vector<std::string> old_roles;
	// The names are copied out here because the entry is replaced further down, after the move
	// that needs them.
	if (JoinTable *previous = store_entry(bridges, concept_name)) {
		if (!previous->table_name.empty() && previous->table_name != table) {
			old_table = previous->table_name;
			// Must list roles in the same order as new_roles below, source key, value, then index
			// columns, because the move pairs them by position.
			old_roles = {previous->source_key, previous->target_key};
			old_roles.insert(old_roles.end(), previous->index_keys.begin(), previous->index_keys.end());
		}
	}
	std::vector<IndexColumn> index =
	    build_bridge_index_columns(r.name_or_empty(), r.extra_primitive_roles, table, nullptr, {source_key, value_col});
	std::string index_ddl, index_keys;
	std::vector<std::string> index_names;
	for (const IndexColumn &c : index) {
		index_ddl += q(c.name) + " " + c.sql_type + ", ";
		index_keys += ", " + q(c.name);
		index_names.push_back(c.name);
	}
	// Without index columns the value is part of the key, so a source can have several values:
	// ("source_id", "nickname"). With them the value is left out, so ("source_id", "year") allows
	// one value per source and year.
	std::string key_columns = q(source_key) + (!index.empty() ? index_keys : ", " + q(value_col));
	std::vector<std::string> new_roles = {source_key, value_col};
	new_roles.insert(new_roles.end(), index_names.begin(), index_names.end());
	ValueMove move;
	// Judged before the CREATE below, so a refusal leaves no new table behind and made_here
	// reflects the state before this call.
	if (old_table) {
		move = judge_value_move(r, concept_name, *old_table, old_roles, table, new_roles);
	}
	// After the move's own judgement, which says more of a table it would move the rows onto.
	check_bridge_table(r.model, owner + " of " + repr_of_text(concept_name), table, {source_key, value_col});
	// The index columns stand between the key and the value in the table, while the roles list
	// them last; the move is unaffected because it names its columns.
	execute_on_model(r.model, "CREATE TABLE IF NOT EXISTS " + q(table) + " (" + q(source_key) + " " + source_type +
	                              ", " + index_ddl + q(value_col) + " " + value_type + ", PRIMARY KEY (" + key_columns +
	                              "));");
	if (old_table) {
		// Throws unless the row counts agree, so the old table is dropped only after a complete
		// move.
		move_value_rows(r, concept_name, move);
		// A table another member still reads keeps its rows: they are that member's too.
		if (!table_used_by_another(self, r.model, *old_table)) {
			execute_on_model(r.model, "DROP TABLE IF EXISTS " + q(*old_table) + ";");
			nb::object claims =
			    state_or(r.model, &Model::primitive_bridge_names, "_primitive_bridge_names", nb::none());
			nb::str old_key = py_text(*old_table);
			// The old name is released only if this relationship holds the claim; another
			// relationship's claim on it stays.
			if (!claims.is_none() && claims.attr("get")(old_key).is(self)) {
				claims.attr("pop")(old_key);
			}
		}
	}
	// Recorded this late so that a sync that failed above does not keep the name claimed.
	if (!explicit_mapping) {
		nb::borrow<nb::dict>(
		    state_or(r.model, &Model::primitive_bridge_names, "_primitive_bridge_names", nb::none()))[table_key] = self;
	}
	// Both qualification flags stay unset for a value bridge. The index names are moved from here
	// on, so they must not be read again below.
	nb::object mapping =
	    new_join_table(table, source_key, value_col, std::nullopt, std::nullopt, std::move(index_names));
	// Has to be stored before the registration below, which looks the mapping up in this store.
	bridges[py_text(concept_name)] = mapping;
	if (concept_name == r.source_concept_name || !as_join_table(r.mapped_to)) {
		r.mapped_to = mapping;
	}
	// Silent like every registration of a relationship's storage; the batch records refusals.
	guard_ordinary(
	    [&] {
		    if (std::optional<std::string> text = relationship_primitive_bridge_mapping(r, py_text(concept_name))) {
			    queue_row(r.model, value_bridge_row(concept_name, r.name, *text));
		    }
	    },
	    [](nb::python_error &) {});
}

// Looks for the concept's own bridge among the link bridges, then among the value bridges, and
// falls back to mapped_to for an empty name or a concept without an entry. The result can
// therefore be a foreign key or None.
nb::object relationship_bridge_for(Relationship &r, nb::handle concept_name) {
	if (nonempty(concept_name)) {
		for (nb::object *store : {&r.concept_bridges, &r.primitive_bridges}) {
			if (store->is_valid() && nonempty(*store)) {
				nb::object entry = store->attr("get")(concept_name);
				if (!entry.is_none()) {
					return entry;
				}
			}
		}
	}
	return r.mapped_to;
}

// Describes a concept's value bridge as mapping text, taking the declaring concept when no name is
// given. There is no fallback to mapped_to as in relationship_bridge_for: without a join table in
// the store the result is nullopt and the caller queues nothing.
std::optional<std::string> relationship_primitive_bridge_mapping(Relationship &r, nb::handle concept_name) {
	if (!r.primitive_bridges.is_valid() || !nonempty(r.primitive_bridges)) {
		return std::nullopt;
	}
	nb::object key = nonempty(concept_name) ? nb::borrow(concept_name) : text_or_none(r.source_concept_name);
	nb::object entry = r.primitive_bridges.attr("get")(key);
	JoinTable *j = as_join_table(entry);
	if (!j) {
		return std::nullopt;
	}
	return jt_mapping_string(*j, "JV");
}

// -- subtypes -----------------------------------------------------------------------------------

void relationship_propagate_to_descendants(nb::handle self, nb::handle source_concept) {
	Relationship &r = rel_of(self);
	// An unnamed relationship has no key to be entered under. The flag makes a nested call on the
	// same relationship return at once while the loop below is running.
	if (!r.named() || r.propagating) {
		return;
	}
	r.propagating = true;
	try {
		for (nb::handle d : concept_descendants(source_concept)) {
			nb::object props = concept_members(d);
			// A member the subtype already has under this name is kept, whether it is its own
			// declaration or this relationship from an earlier pass.
			if (props.is_none() || nb::borrow<nb::dict>(props).contains(r.name)) {
				continue;
			}
			// The same object is entered, not a copy; holds and table_used_by_another rely on that
			// when they compare by identity.
			enter_member(d, r.name, self);
		}
	} catch (...) {
		// Left set after an exception, the flag would turn each later propagation of this
		// relationship into a no-op.
		r.propagating = false;
		throw;
	}
	r.propagating = false;
}

} // namespace kelvo
