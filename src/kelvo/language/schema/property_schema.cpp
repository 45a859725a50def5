// kelvo_duckdb.property_schema: a member's storage on its concept and every concept inheriting
// from it, its registrations, and the guards applied at fixed points on the way.
#include "kelvo/language/schema/property_schema.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/database/catalog/catalog_batch.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/database/proxy/column_cache.hpp"
#include "kelvo/database/proxy/transactions.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/concept_schema.hpp"
#include "kelvo/language/schema/model_access.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/schema/registration_rows.hpp"
#include "kelvo/language/schema/relationship.hpp"
#include "kelvo/language/types/types.hpp"

#include <string>

namespace kelvo {

namespace {

// Gives a member its storage: a column on its owner's table and on those of inheriting concepts,
// or one bridge table between two concepts. A sync picks the storage, runs the guards, sends the
// DDL, applies NOT NULL, queues the registration rows, then repeats the column work for the
// descendants. Failed column additions and bridge creation are recorded on the model and passed
// over, while the guards and the NOT NULL step raise. The chosen mapping is written back to the
// property, and later steps read it there. Binding has to come first, since it sets the pointer by
// which the entry point recognises its own function.
constexpr const char *kModule = "kelvo_duckdb.property_schema";

// The keys of the identity scheme, as a list; more than one means a composite identity.
nb::list identity_columns(nb::handle concept_obj) {
	return nb::list(identity_scheme(concept_obj).keys());
}

// A native Concept answers directly; any other owner, such as a relationship, is asked for its
// `table_name` attribute.
std::string table_of(nb::handle cpt) {
	if (Concept *c = as_concept(cpt)) {
		return c->table();
	}
	return text_of(cpt.attr("table_name"));
}

// The function this module binds as sync_property_schema, to tell whether a caller replaced it.
PyObject *bound_sync = nullptr;

// Returned as a Python object rather than text, so that it can be looked up in an identity scheme
// and shown by repr as it stands.
nb::object member_name_object(nb::handle prop) {
	if (Property *p = as_property(prop)) {
		return py_text(p->name);
	}
	if (Relationship *r = as_relationship(prop)) {
		return r->name;
	}
	return prop.attr("name");
}

// One column cannot hold a reference to a composite identity; named like one of its parts, a
// join on it would match every target row sharing that part.
void raise_if_single_column_fk_targets_composite_identity(nb::handle prop, nb::handle target,
                                                          const std::string &col_name) {
	nb::list cols = identity_columns(target);
	if (nb::len(cols) <= 1) {
		return;
	}
	// Compared without regard to case, as DuckDB compares identifiers. With an identity of
	// (order_id, line_no), a column "Order_ID" becomes order_id and is refused, while "order_ref"
	// passes.
	std::string wanted = lower_text(col_name);
	bool clash = false;
	for (nb::handle c : cols) {
		clash = clash || lower_text(text_of(c)) == wanted;
	}
	if (!clash) {
		return;
	}
	std::string concept_name = repr_of_text(concept_name_text(target));
	raise_error(
	    PyExc_ValueError,
	    "Property " + repr_text(member_name_object(prop)) + " maps to column " + repr_of_text(col_name) +
	        ", the same name as one of " + concept_name + "'s OWN identity columns -- but " + concept_name +
	        "'s identity is composite (" + repr_text(cols) +
	        "), so a single column can't express a reference to it. Composite-key foreign key references aren't "
	        "supported yet -- reference the target through a separately-named column instead.");
}

// A new identity column on a table that already held rows would be NULL in every one of them.
void raise_if_phantom_identity_column(nb::handle prop, nb::handle identity_owner, nb::handle table_owner,
                                      const std::string &col_name) {
	// Does not test whether the column exists: the sync calls this only after has_column has said
	// no. An unset flag counts as a table that did not exist before.
	Concept *owner = as_concept(table_owner);
	bool pre_existed = owner ? owner->table_pre_existed.value_or(false)
	                         : truthy(attr_or(table_owner, "_table_pre_existed", nb::bool_(false)));
	if (!pre_existed) {
		return;
	}
	// The identity owner and the table owner can differ: for an inherited member, the declaring
	// side's identity is judged against the descendant's table. Members outside the identity may
	// be added to an old table, as NULL is acceptable there.
	if (!identity_scheme(identity_owner).contains(member_name_object(prop))) {
		return;
	}
	std::string table = table_of(table_owner);
	// The real columns serve only the suggestion in the message. If listing them fails, the list
	// is emptied and the error is still raised, just without a hint.
	nb::list real;
	guard_ordinary(
	    [&] {
		    nb::object model = as_property(prop) ? as_property(prop)->model : nb::object(prop.attr("model"));
		    nb::object rows = fetch_all_on_model(model, table_columns_sql(table));
		    for (nb::handle r : rows) {
			    real.append(r[1]);
		    }
	    },
	    [&](nb::python_error &) { real = nb::list(); });
	// At most one suggestion, and none when nothing is similar enough: for "custmer_id" on a table
	// holding "customer_id" the message ends by proposing the latter.
	nb::list close =
	    nb::list(nb::module_::import_("difflib").attr("get_close_matches")(py_text(col_name), real, "n"_a = 1));
	std::string hint = nb::len(close) > 0 ? " -- did you mean " + repr_text(close[0]) + "?" : "";
	raise_error(PyExc_ValueError, "identify_by key " + repr_text(member_name_object(prop)) + " on concept " +
	                                  repr_of_text(concept_name_text(identity_owner)) + " has no matching column " +
	                                  repr_of_text(col_name) + " on the existing table " + repr_of_text(table) + hint);
}

// A statement or registration whose failure declaration passes over; the error is kept on the
// model so that a missing column can be traced to the statement that failed to make it.
template <class F>
void quietly(nb::handle model, const std::string &what, F &&step) {
	// `what` labels the record: the SQL text for a statement, a function name for a registration.
	guard_ordinary(step, [&](nb::python_error &e) { record_quiet_failure(model, what, error_text(e)); });
}

// A member can be declared on a relationship, whose name stands in for a concept's name.
nb::object owner_name(nb::handle owner) {
	if (Concept *c = as_concept(owner)) {
		return py_text(c->concept_name);
	}
	if (Relationship *r = as_relationship(owner)) {
		return r->name;
	}
	// Other objects are asked for `_concept_name` first and `name` second; with neither, the
	// result is None.
	nb::object name = attr_or(owner, "_concept_name", nb::none());
	return name.is_none() ? attr_or(owner, "name", nb::none()) : name;
}

// Adds without a default and quietly, so a failing ALTER comes back as Failed. An invalid type
// name still raises, because it is checked before the quiet part begins.
ColumnOutcome add_column(nb::handle model, const std::string &table, const std::string &column,
                         const std::string &sql_type) {
	return ensure_member_column(model, table, column, sql_type, "", true);
}

bool has_column(nb::handle model, const std::string &table, const std::string &column) {
	return column_exists(model, py_text(table), py_text(column));
}

// Scalar and ForeignKey need a column on every table in the hierarchy that carries the member;
// Bridge keeps the links in a table of its own, so descendants get no column.
enum class Storage { Scalar, ForeignKey, Bridge };

std::string mapping_problem(Property &p) {
	return "Property " + repr_of_text(p.name) + " (source " + repr_of(text_or_none(p.source_concept_name)) +
	       ", target " + repr_of(text_or_none(p.target_concept_name)) + ")";
}

// The concept-to-concept member's mapping: the explicit one, else a foreign key made afresh.
Storage choose_mapping(Property &p, bool has_value) {
	// A mapping counts as explicit only when `custom_mapping` is set and `mapped_to` holds
	// something. Otherwise whatever `mapped_to` holds is replaced by a fresh foreign key, on every
	// sync.
	if (!(p.custom_mapping && !p.mapped_to.is_none())) {
		if (has_value) {
			raise_error(
			    PyExc_ValueError,
			    mapping_problem(p) +
			        " is a weighted-binary property (2 concepts + 1 value) and needs an explicit "
			        "mapped_to=JoinTable(table_name, src_key, tgt_key) -- auto-naming isn't safe here since multiple "
			        "weighted properties often share the same value-role name.");
		}
		p.mapped_to = new_foreign_key(p.column_name.value_or(""));
	}
	if (as_foreign_key(p.mapped_to)) {
		return Storage::ForeignKey;
	}
	if (as_join_table(p.mapped_to)) {
		return Storage::Bridge;
	}
	raise_error(PyExc_ValueError, mapping_problem(p) + " has an unrecognized mapped_to (" +
	                                  text_of(nb::handle(p.mapped_to.type()).attr("__name__")) + ": " +
	                                  repr_text(p.mapped_to) + ") -- expected a ForeignKey or JoinTable instance.");
}

// The bridge table of a concept-to-concept member mapped to a JoinTable; true when its keys are
// now stored in another format than before (a subtype made an end hierarchy-global), which makes
// the rows registered before it stale.
bool sync_bridge(nb::handle prop, nb::handle source, nb::handle target, bool has_value) {
	// Needs a native Property whose `mapped_to` is already a JoinTable, which choose_mapping has
	// established by returning Bridge.
	Property &p = *as_property(prop);
	nb::object model = p.model;
	JoinTable &before = *as_join_table(p.mapped_to);
	// Copied by value before `mapped_to` is reassigned, since `before` refers into the old mapping
	// object. An unset flag counts as unqualified.
	std::pair<bool, bool> old_flags{before.source_qualified.value_or(false), before.target_qualified.value_or(false)};
	p.mapped_to = resolve_bridge_qualification(model, p.mapped_to, p.source_concept_name, p.target_concept_name);
	JoinTable &mapping = *as_join_table(p.mapped_to);
	const std::string &tbl = mapping.table_name, &src_key = mapping.source_key, &tgt_key = mapping.target_key;
	bool src_q = mapping.source_qualified.value_or(false), tgt_q = mapping.target_qualified.value_or(false);
	// A qualified end is stored as text whatever its identity type; an unqualified one takes the
	// type of the concept's identity.
	std::string src_type = src_q ? "VARCHAR" : concept_identity_sql_type(source);
	std::string tgt_type = tgt_q ? "VARCHAR" : concept_identity_sql_type(target);
	// The types go into the DDL unquoted, unlike the identifiers, so they are checked before the
	// statement is built.
	validate_sql_type_name(py_text(src_type), tbl + "." + src_key);
	validate_sql_type_name(py_text(tgt_type), tbl + "." + tgt_key);
	// Done before CREATE TABLE, because IF NOT EXISTS would accept a table of that name with any
	// columns.
	check_bridge_table(model, "Property " + repr_of_text(p.name) + " of " + repr_of_text(concept_name_text(source)),
	                   tbl, {src_key, tgt_key});
	// Index columns join the primary key, so one pair of ends can have several rows. With keys a
	// and b and an index c the key is ("a", "b", "c"); a value column stays outside it, leaving
	// one value per combination.
	std::vector<IndexColumn> index_cols =
	    build_bridge_index_columns(p.name, p.extra_primitive_roles, tbl, &mapping, {src_key, tgt_key, std::nullopt});
	std::string index_defs, index_keys;
	for (const IndexColumn &col : index_cols) {
		index_defs += ", " + quote_identifier(col.name) + " " + col.sql_type;
		index_keys += ", " + quote_identifier(col.name);
	}
	std::string keys = quote_identifier(src_key) + " " + src_type + ", " + quote_identifier(tgt_key) + " " + tgt_type;
	std::string pk = "PRIMARY KEY (" + quote_identifier(src_key) + ", " + quote_identifier(tgt_key) + index_keys + ")";
	std::string sql;
	std::optional<std::string> value_col;
	if (!has_value) {
		sql = "CREATE TABLE IF NOT EXISTS " + quote_identifier(tbl) + " (" + keys + index_defs + ", " + pk + ");";
	} else {
		// An absent or empty column name falls back to the member's own name.
		value_col = p.column_name && !p.column_name->empty() ? *p.column_name : p.name;
		nb::object value_type = resolve_sql_type(p.target_type, nb::str("VARCHAR"));
		validate_sql_type_name(value_type, tbl + "." + *value_col);
		// Moves the separator from front to back: `, "i" BIGINT` becomes `"i" BIGINT, `. The empty
		// case is handled apart because substr(2) would throw on an empty string.
		std::string index_ddl = index_defs.empty() ? "" : index_defs.substr(2) + ", ";
		sql = "CREATE TABLE IF NOT EXISTS " + quote_identifier(tbl) + " (" + keys + ", " + index_ddl +
		      quote_identifier(*value_col) + " " + text_of(value_type) + ", " + pk + ");";
	}
	quietly(model, sql, [&] { execute_on_model(model, sql); });
	// The value column can be missing when the CREATE failed or an older table of that name was
	// kept; NOT NULL is then skipped instead of raising.
	if (has_value && has_column(model, tbl, *value_col)) {
		apply_required_not_null(prop, tbl, *value_col);
	}
	// Only an unqualified end gets a foreign-key row, its column holding the target's identity in
	// its own type. Both ends share one quiet step, so an error on the source row also passes over
	// the target row.
	quietly(model, "vesk_register_fk", [&] {
		if (!src_q) {
			queue_row(model, foreign_key_row(tbl, src_key, source));
		}
		if (!tgt_q) {
			queue_row(model, foreign_key_row(tbl, tgt_key, target));
		}
	});
	// Going from (false, false) to (true, false) gives true. Flags that were unset and now resolve
	// to true count as a change as well.
	return old_flags != std::pair{src_q, tgt_q};
}

// False means the sync stopped before any DDL, because the owner is not synced yet or the target
// concept is not in the model; the member then has no storage until a later call succeeds. Needs a
// native Property.
bool sync_property_schema(nb::handle prop, nb::handle source) {
	Property &p = *as_property(prop);
	Concept *source_concept = as_concept(source);
	// An owner that is not a native Concept and has no `_synced` attribute counts as synced.
	if (source_concept ? !source_concept->synced : !truthy(attr_or(source, "_synced", nb::bool_(true)))) {
		return false;
	}
	nb::object model = p.model;
	nb::object target = nb::none();
	if (p.is_concept_to_concept) {
		target = model_concept_named(model, p.target_concept_name);
		if (target.is_none()) {
			return false;
		}
	}
	nb::str name = py_text(p.name);
	std::string source_table = table_of(source);
	Storage storage = Storage::Scalar;
	std::string col_name, col_type;
	bool restated = false;
	if (p.is_concept_to_concept) {
		// Between two concepts, a target type stands for a third role, the value, which can only
		// live on a bridge.
		bool has_value = !p.target_type.is_none();
		storage = choose_mapping(p, has_value);
		if (storage == Storage::ForeignKey) {
			col_name = as_foreign_key(p.mapped_to)->column_name.value_or("");
			check_foreign_key_column(
			    source, prop, "Property " + repr_of_text(p.name) + " of " + repr_of_text(concept_name_text(source)),
			    col_name);
			raise_if_single_column_fk_targets_composite_identity(prop, target, col_name);
			col_type = concept_identity_sql_type(target);
			// The guard must run before the ALTER: once the column has been added, it could no
			// longer be told from one the table had all along.
			if (!has_column(model, source_table, col_name)) {
				raise_if_phantom_identity_column(prop, source, source, col_name);
			}
			// The outcome is not looked at here. If the addition failed, a required member still
			// raises in the next step, and an optional one leaves only the recorded failure.
			add_column(model, source_table, col_name, col_type);
			apply_required_not_null(prop, source_table, col_name);
			queue_quietly(model, foreign_key_row(source_table, col_name, target));
		} else {
			restated = sync_bridge(prop, source, target, has_value);
		}
	} else {
		// Any member that is not concept-to-concept is a plain column, with VARCHAR passed as the
		// fallback type.
		col_name = p.column_name.value_or("");
		col_type = text_of(resolve_sql_type(p.target_type, nb::str("VARCHAR")));
		if (!has_column(model, source_table, col_name)) {
			raise_if_phantom_identity_column(prop, source, source, col_name);
		}
		add_column(model, source_table, col_name, col_type);
		apply_required_not_null(prop, source_table, col_name);
	}

	// Reads the property's mapping when called, so after sync_bridge it writes the new key format.
	// An error while building a link row is recorded and leaves `row` empty, and nothing is
	// queued.
	auto register_on = [&](nb::handle cpt) {
		if (storage == Storage::Scalar) {
			queue_quietly(model, property_row(owner_name(cpt), name, py_text(col_name), p.required));
			return;
		}
		std::optional<RegistrationRow> row;
		quietly(model, "vesk_register_relationship",
		        [&] { row = link_row(text_of(owner_name(cpt)), name, prop, p.mapped_to); });
		if (row) {
			queue_quietly(model, *row);
		}
	};
	register_on(source);
	// The declaring concept registered the bridge with the keys' former format.
	if (restated && source_concept && p.source_concept_name != source_concept->concept_name) {
		nb::object declaring = model_concept_named(model, p.source_concept_name);
		if (!declaring.is_none()) {
			register_on(declaring);
		}
	}

	// A member declared on a relationship has no subtypes to reach.
	nb::list heirs = source_concept ? concept_descendants(source) : nb::list();
	// Each descendant has a table of its own, so the column, its constraint and its foreign-key
	// row are repeated for each one.
	for (nb::handle desc : heirs) {
		std::string table = table_of(desc);
		bool column_ok = true;
		if (storage != Storage::Bridge) {
			if (!has_column(model, table, col_name)) {
				raise_if_phantom_identity_column(prop, source, desc, col_name);
			}
			column_ok = add_column(model, table, col_name, col_type) != ColumnOutcome::Failed;
			// A foreign-key column that could not be added is left alone; a scalar one is still
			// asked to hold its guarantee, so a required member fails loudly.
			if (storage == Storage::Scalar || column_ok) {
				apply_required_not_null(prop, table, col_name);
			}
			if (storage == Storage::ForeignKey && column_ok) {
				queue_quietly(model, foreign_key_row(table, col_name, target));
			}
		}
		// Without its column the descendant gets neither the member nor a registration, so the
		// model does not offer a member the table cannot hold.
		if (!column_ok) {
			continue;
		}
		nb::object props = concept_members(desc);
		// A member the descendant already has under this name is kept, not overwritten by the
		// inherited one.
		if (!props.is_none() && !nb::borrow<nb::dict>(props).contains(name)) {
			enter_member(desc, name, prop);
		}
		// The bridge row is queued for the source, and for the declaring concept when the format
		// changed, but not for descendants.
		if (storage != Storage::Bridge) {
			register_on(desc);
		}
	}
	// True says the sync ran through, not that every column exists: quiet failures are found on
	// the model.
	return true;
}

} // namespace

ColumnOutcome ensure_member_column(nb::handle model, const std::string &table, const std::string &column,
                                   const std::string &sql_type, const std::string &default_sql, bool quiet) {
	bool listed = column_exists(model, py_text(table), py_text(column));
	if (listed && column_listing_vouched(model)) {
		return ColumnOutcome::Present;
	}
	// Outside the try block, so a bad type name raises even when `quiet` is set.
	validate_sql_type_name(py_text(sql_type), table + "." + column);
	// An unlisted column is added without IF NOT EXISTS on purpose: the "already exists" error is
	// what separates Present from Added and reveals a stale cache. A listed one yields `ALTER
	// TABLE "t" ADD COLUMN IF NOT EXISTS "c" BIGINT;`.
	std::string sql = "ALTER TABLE " + quote_identifier(table) + " ADD COLUMN " + (listed ? "IF NOT EXISTS " : "") +
	                  quote_identifier(column) + " " + sql_type +
	                  (default_sql.empty() ? "" : " DEFAULT " + default_sql) + ";";
	try {
		execute_on_model(model, sql);
		// A listed column is reported as Present even if this statement has just brought it back.
		return listed ? ColumnOutcome::Present : ColumnOutcome::Added;
	} catch (nb::python_error &e) {
		if (!is_ordinary(e)) {
			throw;
		}
		if (!listed && error_text(e).find("already exists") != std::string::npos) {
			// Made by a statement the cache did not see: what it holds of the table is stale.
			forget_table_columns(model, py_text(table));
			return ColumnOutcome::Present;
		}
		if (!quiet) {
			throw;
		}
		// The statement itself is the label, so the missing column can be traced to the DDL that
		// failed.
		record_quiet_failure(model, sql, error_text(e));
		return ColumnOutcome::Failed;
	}
}

// required=True becomes a real constraint, or the declaration fails loudly: a model that silently
// lacks the guarantee it asked for is worse than an error.
void apply_required_not_null(nb::handle prop, const std::string &table_name, const std::string &col_name) {
	Property *p = as_property(prop);
	bool required = p ? p->required : truthy(attr_or(prop, "required", nb::bool_(false)));
	if (!required) {
		return;
	}
	nb::object model = p ? p->model : nb::object(prop.attr("model"));
	// The advice about NULL rows is added only when the detail mentions NOT NULL. The NULL count
	// below words its detail so that it qualifies; the missing-column detail does not.
	auto refusal = [&](const std::string &detail) {
		std::string hint =
		    detail.find("NOT NULL") != std::string::npos
		        ? " The usual cause is that the column already contains NULL rows -- declare the property "
		          "before loading data, or fix the rows that have no value for it."
		        : "";
		return table_name + "." + col_name +
		       " was declared required=True, but it could not be made NOT NULL: " + detail + "." + hint;
	};
	nb::object con = model_con(model);
	// Inside the caller's transaction a failing ALTER would abort it, so what the data already
	// says is judged first and the statement is not sent when it would fail.
	if (in_transaction(con)) {
		if (!has_column(model, table_name, col_name)) {
			raise_error(PyExc_ValueError,
			            refusal("the column does not exist (found before the statement, which was not "
			                    "run inside the open transaction)"));
		}
		std::string count = "SELECT count(*) FROM " + quote_identifier(table_name) + " WHERE " +
		                    quote_identifier(col_name) + " IS NULL";
		// IS NULL with count(*) yields exactly one row, so 0 lets the ALTER go ahead and 3 raises
		// with "3 row(s)". Outside a transaction this query is not sent and the ALTER itself is
		// the judge.
		std::int64_t nulls = nb::cast<std::int64_t>(fetch_one(con, py_text(count))[0]);
		if (nulls > 0) {
			raise_error(PyExc_ValueError,
			            refusal("NOT NULL constraint failed: " + table_name + "." + col_name + " holds NULL in " +
			                    std::to_string(nulls) +
			                    " row(s) (found before the statement, which was not run inside the open "
			                    "transaction)"));
		}
	}
	std::string sql = "ALTER TABLE " + quote_identifier(table_name) + " ALTER COLUMN " + quote_identifier(col_name) +
	                  " SET NOT NULL;";
	// Created before the statement, so that an abort found afterwards can be put down to it and
	// mentioned in the message.
	TransactionWatch watch(con);
	try {
		execute_on_model(model, sql);
	} catch (nb::python_error &e) {
		if (!is_ordinary(e)) {
			throw;
		}
		std::string text = refusal(error_text(e));
		if (watch.aborted_since()) {
			text += " " + TransactionWatch::aborted_note();
		}
		// The database's error stays attached as the cause of the ValueError.
		raise_from(e, PyExc_ValueError, text);
	}
}

bool sync_property_storage(nb::handle prop, nb::handle owner) {
	// Looked up on every call, so a replacement takes effect at once. While the attribute is still
	// the bound function, the C++ code is called directly without going through Python.
	nb::object fn = module_attr(kModule, "sync_property_schema");
	if (fn.ptr() == bound_sync) {
		return sync_property_schema(prop, owner);
	}
	// A replacement's result is judged by truth value, so one that returns None reports an
	// unfinished sync.
	return truthy(fn(prop, owner));
}

void bind_property_schema(nb::module_ &) {
	nb::module_ m = submodule(kModule);
	m.def(
	    "_raise_if_single_column_fk_targets_composite_identity",
	    [](nb::handle prop, nb::handle target, nb::handle col) {
		    raise_if_single_column_fk_targets_composite_identity(prop, target, text_of(col));
	    },
	    "prop"_a, "target_concept"_a, "col_name"_a);
	m.def(
	    "_raise_if_phantom_identity_column",
	    [](nb::handle prop, nb::handle identity_owner, nb::handle table_owner, nb::handle col) {
		    raise_if_phantom_identity_column(prop, identity_owner, table_owner, text_of(col));
	    },
	    "prop"_a, "identity_owner"_a, "table_owner"_a, "col_name"_a);
	m.def(
	    "apply_required_not_null",
	    [](nb::handle prop, nb::handle table, nb::handle col) {
		    apply_required_not_null(prop, text_of(table), text_of(col));
	    },
	    "prop"_a, "table_name"_a, "col_name"_a);
	m.def(
	    "sync_property_schema",
	    [](nb::handle prop, nb::handle source) -> nb::object {
		    // Python callers get True or None, not False.
		    return sync_property_schema(prop, source) ? nb::object(nb::bool_(true)) : nb::none();
	    },
	    "prop"_a, "source_concept"_a);
	// Has to follow the definition above. Only the address is kept, without a reference, and it is
	// used for nothing but the comparison in sync_property_storage.
	bound_sync = nb::object(m.attr("sync_property_schema")).ptr();
	// The names the storage sync works with, offered where it lives.
	m.attr("ForeignKey") = nb::type<ForeignKey>();
	// Copied at bind time, so replacing one of these in its home module later does not change the
	// name offered here.
	m.attr("queue") = module_attr("kelvo_duckdb.catalog_batch", "queue");
	for (const char *name : {"quote_identifier", "validate_sql_type_name"}) {
		m.attr(name) = module_attr("kelvo_duckdb.loader_helpers", name);
	}
}

} // namespace kelvo
