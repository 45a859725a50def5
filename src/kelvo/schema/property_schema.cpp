// kelvo_duckdb.property_schema: a member's storage (column, foreign-key column or bridge table) on
// its concept and every concept inheriting from it, its registrations, and the guards applied at
// fixed points on the way.
#include "kelvo/bindings/submodules.hpp"
#include "kelvo/compiler/compiler_utils.hpp"
#include "kelvo/core/errors.hpp"
#include "kelvo/core/interp.hpp"
#include "kelvo/core/module_attr.hpp"
#include "kelvo/expr/property_reference.hpp"
#include "kelvo/load/sql_text.hpp"
#include "kelvo/schema/concept.hpp"
#include "kelvo/schema/mapping_text.hpp"
#include "kelvo/schema/relationship.hpp"

#include <string>

namespace kelvo {

namespace {

// Gives a member its place in the database and then tells the catalog about it.
// sync_property_schema settles on a plain column, a foreign-key column or a bridge table, creates
// what is missing, queues the registrations for the declaring owner, and then walks the owner's
// descendants to repeat the column work on their tables. The identity guards raise before a column
// is added, and NOT NULL is asked for after the attempt to add it. Failed DDL and registrations
// are recorded on the model and passed over, while guard errors reach the declaring code. The
// chosen mapping is written back to the member's mapped_to, which the later steps read again.
nb::list identity_columns(nb::handle concept_obj) {
	return nb::list(concept_obj.attr("get_identity_scheme")().attr("keys")());
}

} // namespace

// One column cannot hold a reference to a composite identity; named like one of its parts, a
// join on it would match every target row sharing that part.
void raise_if_single_column_fk_targets_composite_identity(nb::handle prop, nb::handle target, nb::handle col_name) {
	nb::list cols = identity_columns(target);
	// With no more than one identity column, a single column can hold the whole reference, so only
	// composite identities go on.
	if (nb::len(cols) <= 1) {
		return;
	}
	// Both sides are lower-cased because DuckDB matches column names without regard to case. For a
	// target identified by (Region, Code), a member mapped to "code" clashes, while "country_code"
	// does not.
	nb::object wanted = nb::str(col_name).attr("lower")();
	bool clash = false;
	for (nb::handle c : cols) {
		clash = clash || nb::str(c).attr("lower")().equal(wanted);
	}
	if (!clash) {
		return;
	}
	std::string concept_name = repr_text(target.attr("_concept_name"));
	raise_error(
	    PyExc_ValueError,
	    "Property " + repr_text(prop.attr("name")) + " maps to column " + repr_text(col_name) +
	        ", the same name as one of " + concept_name + "'s OWN identity columns -- but " + concept_name +
	        "'s identity is composite (" + repr_text(cols) +
	        "), so a single column can't express a reference to it. Composite-key foreign key references aren't "
	        "supported yet -- reference the target through a separately-named column instead.");
}

// A new identity column on a table that already held rows would be NULL in every one of them.
void raise_if_phantom_identity_column(nb::handle prop, nb::handle identity_owner, nb::handle table_owner,
                                      nb::handle col_name) {
	// An owner without the flag counts as having no earlier table, and the check ends here.
	if (!truthy(attr_or(table_owner, "_table_pre_existed", nb::bool_(false)))) {
		return;
	}
	// The scheme comes from identity_owner and the table from table_owner; the two differ when an
	// inherited key is about to be added to a subtype's table. Membership is tested by the
	// member's name, not by its column name.
	nb::object scheme = identity_owner.attr("get_identity_scheme")();
	if (!nb::cast<bool>(scheme.attr("__contains__")(prop.attr("name")))) {
		return;
	}
	nb::object table = table_owner.attr("table_name");
	nb::list real;
	// The real column names serve only the hint, so an ordinary failure to read them leaves the
	// list empty and the main error is still raised.
	guard_ordinary(
	    [&] {
		    nb::object rows = prop.attr("model")
			                      .attr("con")
			                      .attr("execute")("PRAGMA table_info(" + quote_identifier(text_of(table)) + ")")
			                      .attr("fetchall")();
		    // Field 0 of a table_info row is the column's position and field 1 its name.
		    for (nb::handle r : rows) {
			    real.append(r[1]);
		    }
	    },
	    [&](nb::python_error &) { real = nb::list(); });
	// With n=1 at most the closest name comes back, and none when nothing is similar enough; the
	// hint is then left out.
	nb::list close = nb::list(nb::module_::import_("difflib").attr("get_close_matches")(col_name, real, "n"_a = 1));
	std::string hint = nb::len(close) > 0 ? " -- did you mean " + repr_text(close[0]) + "?" : "";
	// Nothing above looks at whether the column exists, so callers must have found it missing
	// first. Calling this for a column that is there would raise just the same.
	raise_error(PyExc_ValueError, "identify_by key " + repr_text(prop.attr("name")) + " on concept " +
	                                  repr_text(identity_owner.attr("_concept_name")) + " has no matching column " +
	                                  repr_text(col_name) + " on the existing table " + repr_text(table) + hint);
}

// required=True becomes a real constraint, or the declaration fails loudly: a model that silently
// lacks the guarantee it asked for is worse than an error.
void apply_required_not_null(nb::handle prop, nb::handle table_name, nb::handle col_name) {
	if (!truthy(attr_or(prop, "required", nb::bool_(false)))) {
		return;
	}
	// Setting the constraint also checks the rows already in the table, so one NULL among them is
	// enough to make the statement fail.
	std::string sql = "ALTER TABLE " + quote_identifier(text_of(table_name)) + " ALTER COLUMN " +
	                  quote_identifier(text_of(col_name)) + " SET NOT NULL;";
	try {
		prop.attr("model").attr("con").attr("execute")(sql);
	} catch (nb::python_error &e) {
		// An error that is_ordinary rejects travels on unchanged; the others become a ValueError
		// naming the table and column.
		if (!is_ordinary(e)) {
			throw;
		}
		std::string detail = error_text(e);
		// The advice about NULL rows is added only when the database's own message speaks of NOT
		// NULL. Other failures show just their detail.
		std::string hint =
		    detail.find("NOT NULL") != std::string::npos
		        ? " The usual cause is that the column already contains NULL rows -- declare the property "
		          "before loading data, or fix the rows that have no value for it."
		        : "";
		raise_from(e, PyExc_ValueError,
		           text_of(table_name) + "." + text_of(col_name) +
		               " was declared required=True, but it could not be made NOT NULL: " + detail + "." + hint);
	}
}

namespace {

constexpr const char *kRelationship = "kelvo_duckdb.relationship";

// A statement or registration whose failure declaration passes over; the error is kept on the
// model so that a missing column can be traced to the statement that failed to make it.
template <class F>
void quietly(nb::handle model, const std::string &what, F &&step) {
	// The step runs at once, and `what` is the label its failure is filed under: the SQL text for
	// a statement, the function name for a registration.
	guard_ordinary(step, [&](nb::python_error &e) { record_quiet_failure(model, what, error_text(e)); });
}

void queue_quietly(nb::handle model, const char *fn, nb::handle params) {
	quietly(model, fn, [&] { call_module_function("kelvo_duckdb.catalog_batch", "queue", model, fn, params); });
}

// A member can be declared on a relationship, whose name stands in for a concept's name.
nb::object owner_name(nb::handle owner) {
	// A _concept_name that is present but None falls back to `name` in the same way as a missing
	// one.
	nb::object name = attr_or(owner, "_concept_name", nb::none());
	return name.is_none() ? attr_or(owner, "name", nb::none()) : name;
}

void add_column(nb::handle model, nb::handle table, nb::handle column, nb::handle sql_type) {
	// The type name goes into the statement unquoted, unlike the identifiers, so it is validated
	// first. The check stands outside quietly, which means a bad type raises instead of being
	// recorded.
	validate_sql_type_name(sql_type, text_of(table) + "." + text_of(column));
	std::string sql = "ALTER TABLE " + quote_identifier(text_of(table)) + " ADD COLUMN " +
	                  quote_identifier(text_of(column)) + " " + text_of(sql_type) + ";";
	// A failed ADD COLUMN does not reach the caller. Code that depends on the column has to ask
	// column_exists again afterwards.
	quietly(model, sql, [&] { model.attr("con").attr("execute")(sql); });
}

bool column_exists(nb::handle model, nb::handle table, nb::handle column) {
	return real_column_exists(model, table, column);
}

// Scalar and ForeignKey put a column on the table of each concept concerned, whereas Bridge uses
// one separate table that the source and its descendants share.
enum class Storage { Scalar, ForeignKey, Bridge };

std::string mapping_problem(nb::handle prop) {
	return "Property " + repr_text(prop.attr("name")) + " (source " + repr_text(prop.attr("source_concept_name")) +
	       ", target " + repr_text(prop.attr("target_concept_name")) + ")";
}

// The concept-to-concept member's mapping: the explicit one, else a foreign key made afresh.
Storage choose_mapping(nb::handle prop, bool has_value) {
	nb::object mapping = attr_or(prop, "mapped_to", nb::none());
	// An existing mapped_to counts only when _custom_mapping marks it as given explicitly.
	// Otherwise it is built again from the current column_name.
	if (!(truthy(attr_or(prop, "_custom_mapping", nb::bool_(false))) && !mapping.is_none())) {
		if (has_value) {
			raise_error(
			    PyExc_ValueError,
			    mapping_problem(prop) +
			        " is a weighted-binary property (2 concepts + 1 value) and needs an explicit "
			        "mapped_to=JoinTable(table_name, src_key, tgt_key) -- auto-naming isn't safe here since multiple "
			        "weighted properties often share the same value-role name.");
		}
		mapping = module_attr("kelvo_duckdb.property", "ForeignKey")(prop.attr("column_name"));
		// Written back because sync_property_schema takes the foreign key's column name from
		// mapped_to, not from this function's result.
		nb::setattr(prop, "mapped_to", mapping);
	}
	if (is_instance_of(mapping, "kelvo_duckdb.property", "ForeignKey")) {
		return Storage::ForeignKey;
	}
	if (is_instance_of(mapping, kRelationship, "JoinTable")) {
		return Storage::Bridge;
	}
	raise_error(PyExc_ValueError, mapping_problem(prop) + " has an unrecognized mapped_to (" +
	                                  text_of(nb::handle(mapping.type()).attr("__name__")) + ": " + repr_text(mapping) +
	                                  ") -- expected a ForeignKey or JoinTable instance.");
}

nb::object identity_sql_type(nb::handle cpt) {
	return call_module_function("kelvo_duckdb.concept_schema", "_resolve_concept_identity_sql_type", cpt);
}

// The row reads child table, child column, parent table, parent key column, so `parent` must be a
// concept that has a table.
nb::tuple fk_row(nb::handle child_table, nb::handle child_col, nb::handle parent) {
	return nb::make_tuple(child_table, child_col, parent.attr("table_name"), get_pk_column(parent));
}

// The bridge table of a concept-to-concept member mapped to a JoinTable; returns the value column
// of a weighted member (None otherwise), which its mapping string names.
nb::object sync_bridge(nb::handle prop, nb::handle source, nb::handle target, bool has_value) {
	nb::object model = prop.attr("model");
	nb::object mapping = module_attr(kRelationship, "resolve_bridge_qualification")(
	    model, prop.attr("mapped_to"), prop.attr("source_concept_name"), prop.attr("target_concept_name"));
	// The resolved mapping replaces the declared one before anything else uses it, so that the
	// table made here and the mapping string registered later agree on table and key names.
	nb::setattr(prop, "mapped_to", mapping);
	nb::object tbl = mapping.attr("table_name"), src_key = mapping.attr("source_key"),
	           tgt_key = mapping.attr("target_key");
	bool src_q = truthy(attr_or(mapping, "source_qualified", nb::bool_(false)));
	bool tgt_q = truthy(attr_or(mapping, "target_qualified", nb::bool_(false)));
	// A qualified key column is VARCHAR whatever the concept's identity type is, and it gets no
	// foreign-key row below. An unqualified one takes the type of the identity it refers to.
	nb::object src_type = src_q ? nb::object(nb::str("VARCHAR")) : identity_sql_type(source);
	nb::object tgt_type = tgt_q ? nb::object(nb::str("VARCHAR")) : identity_sql_type(target);
	validate_sql_type_name(src_type, text_of(tbl) + "." + text_of(src_key));
	validate_sql_type_name(tgt_type, text_of(tbl) + "." + text_of(tgt_key));
	nb::object index_cols = module_attr(kRelationship, "build_bridge_index_columns")(
	    prop, tbl, mapping,
	    "reserved"_a = nb::make_tuple(src_key, tgt_key, attr_or(prop, "value_column_name", nb::none())));
	std::string index_defs, index_keys;
	// Each entry is a (name, type) pair, and both texts start with a comma because they follow
	// fixed parts. One index column year of type BIGINT gives, quoting aside, ", year BIGINT" for
	// the definitions and ", year" for the key.
	for (nb::handle col : index_cols) {
		index_defs += ", " + quote_identifier(text_of(col[0])) + " " + text_of(col[1]);
		index_keys += ", " + quote_identifier(text_of(col[0]));
	}
	std::string keys = quote_identifier(text_of(src_key)) + " " + text_of(src_type) + ", " +
	                   quote_identifier(text_of(tgt_key)) + " " + text_of(tgt_type);
	// The index columns belong to the primary key, so the same source and target may have one row
	// per index value. The value column does not, so each such combination holds a single value.
	std::string pk = "PRIMARY KEY (" + quote_identifier(text_of(src_key)) + ", " + quote_identifier(text_of(tgt_key)) +
	                 index_keys + ")";
	std::string sql;
	nb::object value_col = nb::none();
	if (!has_value) {
		sql = "CREATE TABLE IF NOT EXISTS " + quote_identifier(text_of(tbl)) + " (" + keys + index_defs + ", " + pk +
		      ");";
	} else {
		nb::object column = prop.attr("column_name");
		// An empty or None column_name gives way to the member's own name.
		value_col = truthy(column) ? column : nb::object(prop.attr("name"));
		nb::object value_type =
		    call_module_function("kelvo_duckdb.types", "resolve_sql_type", prop.attr("target_type"));
		validate_sql_type_name(value_type, text_of(tbl) + "." + text_of(value_col));
		// Here the index columns stand before the value column, so the two-character separator
		// moves from the front to the back: ", year BIGINT" becomes "year BIGINT, ". Without index
		// columns the text stays empty and no stray comma appears.
		std::string index_ddl = index_defs.empty() ? "" : index_defs.substr(2) + ", ";
		sql = "CREATE TABLE IF NOT EXISTS " + quote_identifier(text_of(tbl)) + " (" + keys + ", " + index_ddl +
		      quote_identifier(text_of(value_col)) + " " + text_of(value_type) + ", " + pk + ");";
	}
	quietly(model, sql, [&] { model.attr("con").attr("execute")(sql); });
	// IF NOT EXISTS keeps a table that is already there in its existing shape, so the value column
	// is looked up before a constraint is put on it.
	if (has_value && column_exists(model, tbl, value_col)) {
		apply_required_not_null(prop, tbl, value_col);
	}
	// Both rows are queued inside one guarded step, so an error on the source's row ends the step
	// before the target's row is tried.
	quietly(model, "vesk_register_fk", [&] {
		if (!src_q) {
			call_module_function("kelvo_duckdb.catalog_batch", "queue", model, "vesk_register_fk",
			                     fk_row(tbl, src_key, source));
		}
		if (!tgt_q) {
			call_module_function("kelvo_duckdb.catalog_batch", "queue", model, "vesk_register_fk",
			                     fk_row(tbl, tgt_key, target));
		}
	});
	return value_col;
}

} // namespace

nb::object sync_property_schema(nb::handle prop, nb::handle source) {
	// A source whose _synced is false gets no storage now. One without the flag counts as synced.
	if (!truthy(attr_or(source, "_synced", nb::bool_(true)))) {
		return nb::none();
	}
	nb::object model = prop.attr("model");
	bool to_concept = truthy(attr_or(prop, "is_concept_to_concept", nb::bool_(false)));
	nb::object target = nb::none();
	if (to_concept) {
		target = model.attr("_concepts").attr("get")(prop.attr("target_concept_name"));
		// The key type comes from the target's identity, so nothing can be made until the target
		// is in the registry. None tells the caller that this sync did not run to the end.
		if (target.is_none()) {
			return nb::none();
		}
	}
	nb::object name = prop.attr("name");
	nb::object source_table = source.attr("table_name");
	Storage storage = Storage::Scalar;
	nb::object col_name, col_type, value_col = nb::none();
	if (to_concept) {
		// On a link between concepts, a target_type means that the pair also carries a value.
		bool has_value = !attr_or(prop, "target_type", nb::none()).is_none();
		storage = choose_mapping(prop, has_value);
		if (storage == Storage::ForeignKey) {
			col_name = prop.attr("mapped_to").attr("column_name");
			// Checked even when the column already exists, because a join on one part of a
			// composite identity is wrong either way.
			raise_if_single_column_fk_targets_composite_identity(prop, target, col_name);
			col_type = identity_sql_type(target);
			// The phantom guard belongs inside this branch, since it raises without looking for
			// the column itself.
			if (!column_exists(model, source_table, col_name)) {
				raise_if_phantom_identity_column(prop, source, source, col_name);
				add_column(model, source_table, col_name, col_type);
			}
			apply_required_not_null(prop, source_table, col_name);
			queue_quietly(model, "vesk_register_fk", fk_row(source_table, col_name, target));
		} else {
			value_col = sync_bridge(prop, source, target, has_value);
		}
	} else {
		col_name = prop.attr("column_name");
		col_type = call_module_function("kelvo_duckdb.types", "resolve_sql_type",
		                                attr_or(prop, "target_type", nb::none()), "VARCHAR");
		if (!column_exists(model, source_table, col_name)) {
			raise_if_phantom_identity_column(prop, source, source, col_name);
			add_column(model, source_table, col_name, col_type);
		}
		// Asked for on each sync, so a column that was there before the declaration has to hold
		// the guarantee too.
		apply_required_not_null(prop, source_table, col_name);
	}

	// Captures by reference, so it may run only after the branch above has filled in the storage,
	// column and value names.
	auto register_on = [&](nb::handle cpt) {
		if (storage == Storage::Scalar) {
			queue_quietly(model, "vesk_register_property", nb::make_tuple(owner_name(cpt), name, col_name));
			return;
		}
		// Stays a null object when building the text fails. The failure is recorded by then, and
		// the test below keeps an incomplete row out of the queue.
		nb::object mapping_str;
		quietly(model, "vesk_register_relationship", [&] {
			if (storage == Storage::ForeignKey) {
				std::string text = foreign_key_mapping_text(vesk::catalog::Mapping::Kind::FK, text_of_value(col_name));
				mapping_str = nb::str(text.data(), text.size());
			} else {
				mapping_str =
				    module_attr(kRelationship, "jt_mapping_string")(prop.attr("mapped_to"), "value_col"_a = value_col);
			}
		});
		if (mapping_str.is_valid()) {
			queue_quietly(model, "vesk_register_relationship",
			              nb::make_tuple(owner_name(cpt), name, prop.attr("target_concept_name"), mapping_str));
		}
	};
	register_on(source);

	// A member declared on a relationship has no subtypes to reach.
	nb::list heirs = as_concept(source) ? concept_descendants(source) : nb::list();
	// Each descendant has its own table and needs its own column. For a bridge only the attribute
	// is passed on, because the rows stay in the shared table.
	for (nb::handle desc : heirs) {
		nb::object table = desc.attr("table_name");
		bool column_ok = true;
		if (storage != Storage::Bridge) {
			if (!column_exists(model, table, col_name)) {
				// The key is declared on the source, but the table that would gain the column is
				// the descendant's, hence the two different owners.
				raise_if_phantom_identity_column(prop, source, desc, col_name);
				add_column(model, table, col_name, col_type);
				// Asked again because add_column hides its failure, and the answer decides whether
				// the descendant receives the member at all.
				column_ok = column_exists(model, table, col_name);
			}
			// A foreign-key column that could not be added is left alone; a scalar one is still
			// asked to hold its guarantee, so a required member fails loudly.
			if (storage == Storage::Scalar || column_ok) {
				apply_required_not_null(prop, table, col_name);
			}
			if (storage == Storage::ForeignKey && column_ok) {
				queue_quietly(model, "vesk_register_fk", fk_row(table, col_name, target));
			}
		}
		// Without its column the member is not put on the descendant, since queries through it
		// would name a column that is not there.
		if (!column_ok) {
			continue;
		}
		nb::dict props = nb::borrow<nb::dict>(desc.attr("properties"));
		// An entry the descendant already has under this name is kept, along with its attribute.
		if (!props.contains(name)) {
			props[name] = prop;
			nb::setattr(desc, name, new_property_reference(desc, name, prop));
		}
		// A bridge is registered once, under the source.
		if (storage != Storage::Bridge) {
			register_on(desc);
		}
	}
	return nb::bool_(true);
}

void bind_property_schema(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.property_schema");
	m.def("_raise_if_single_column_fk_targets_composite_identity",
	      &raise_if_single_column_fk_targets_composite_identity, "prop"_a, "target_concept"_a, "col_name"_a);
	m.def("_raise_if_phantom_identity_column", &raise_if_phantom_identity_column, "prop"_a, "identity_owner"_a,
	      "table_owner"_a, "col_name"_a);
	m.def("apply_required_not_null", &apply_required_not_null, "prop"_a, "table_name"_a, "col_name"_a);
	m.def("sync_property_schema", &sync_property_schema, "prop"_a, "source_concept"_a);
}

} // namespace kelvo
