// kelvo_duckdb.concept_schema: a concept's table (created, or an existing one adopted untouched)
// and its catalog registration.
#include "kelvo/language/schema/concept_schema.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/pyio.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/database/catalog/catalog_batch.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/database/proxy/column_cache.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/schema/composite_key.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/model_access.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/schema/registration_rows.hpp"
#include "kelvo/language/schema/relationship.hpp"
#include "kelvo/language/types/types.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <vector>

namespace kelvo {

namespace {

constexpr const char *kModule = "kelvo_duckdb.concept_schema";
// The functions this module binds under the replaceable names, to tell whether a caller replaced them.
PyObject *bound_sync = nullptr;
PyObject *bound_identity_type = nullptr;
// The probe looks where an unqualified CREATE TABLE would put the table, so an adopted table
// is the one later statements actually reach. The table-info function finds one catalog entry by
// its qualified name (no replacement scan can answer for it, as one would for FROM "name"), at a
// cost that does not grow with the number of tables; it fails for a missing one, so it runs on
// the raw connection, where a failure drops no cache. The place is spelled by DuckDB inside the
// probe, so a USE or SET schema is followed without a statement of its own; a place the
// table-info function cannot spell refuses, and the listing below answers then, as it does for
// such table names.
constexpr const char *kPlace = "CASE WHEN strpos(current_database() || current_schema(), '\"') = 0 THEN '\"' || "
                               "current_database() || '\".\"' || current_schema() || '\".' ELSE "
                               "error('no table-info name for the current schema') END";
constexpr const char *kProbe = "SELECT * FROM information_schema.tables WHERE lower(table_name) = lower(?) AND "
                               "table_schema = current_schema() AND table_catalog = current_database()";

struct Family {
	const char *name;
	std::vector<const char *> types;
};

const std::vector<Family> &families() {
	static const std::vector<Family> f = {
	    {"integer",
		 {"BIGINT", "HUGEINT", "INT", "INT1", "INT2", "INT4", "INT8", "INTEGER", "LONG", "SHORT", "SIGNED", "SMALLINT",
		  "TINYINT", "UBIGINT", "UHUGEINT", "UINTEGER", "USMALLINT", "UTINYINT"}},
	    {"fractional", {"DECIMAL", "DOUBLE", "FLOAT", "FLOAT4", "FLOAT8", "NUMERIC", "REAL"}},
	    {"string", {"BPCHAR", "CHAR", "ENUM", "STRING", "TEXT", "UUID", "VARCHAR"}},
	    {"boolean", {"BOOL", "BOOLEAN", "LOGICAL"}},
	    {"temporal",
		 {"DATE", "DATETIME", "INTERVAL", "TIME", "TIMESTAMP", "TIMESTAMP_MS", "TIMESTAMP_NS", "TIMESTAMP_S",
		  "TIMESTAMPTZ", "TIMETZ"}},
	    {"binary", {"BINARY", "BIT", "BLOB", "BYTEA", "VARBINARY"}},
	};
	return f;
}

nb::object type_family(nb::handle sql_type) {
	if (sql_type.is_none() || !truthy(sql_type)) {
		return nb::none();
	}
	std::string head = nb::cast<std::string>(nb::str(sql_type).attr("strip")().attr("upper")());
	for (char cut : {'(', '[', '<', ' '}) {
		size_t pos = head.find(cut);
		if (pos != std::string::npos && pos > 0) {
			head = head.substr(0, pos);
		}
	}
	for (const Family &f : families()) {
		if (std::find_if(f.types.begin(), f.types.end(), [&](const char *t) { return head == t; }) != f.types.end()) {
			return nb::str(f.name);
		}
	}
	return nb::none();
}

std::string sql_type_text(nb::handle type) {
	if (Type *t = as_type(type)) {
		nb::object sql = t->sql_type.get();
		return sql.is_none() ? "VARCHAR" : text_of(sql);
	}
	return text_of(attr_or(type, "sql_type", nb::str("VARCHAR")));
}

// Follows concept-typed single keys; a chain that comes back to a concept already on it is
// refused with the chain named, since it has no type to end in.
std::string identity_sql_type(nb::handle target, std::vector<PyObject *> &chain) {
	if (std::find(chain.begin(), chain.end(), target.ptr()) != chain.end()) {
		std::string names;
		for (PyObject *c : chain) {
			names += concept_name_text(c) + " -> ";
		}
		raise_error(PyExc_ValueError,
		            "concept identities refer to each other in a cycle: " + names + concept_name_text(target));
	}
	chain.push_back(target.ptr());
	nb::dict scheme = identity_scheme(target);
	size_t n = nb::len(scheme);
	std::string result;
	if (n == 1) {
		nb::handle v = nb::borrow(PyList_GET_ITEM(nb::list(scheme.values()).ptr(), 0));
		result = as_concept(v) ? identity_sql_type(v, chain) : sql_type_text(v);
	} else if (n > 1) {
		result = "VARCHAR";
	} else {
		std::set<std::string> types;
		nb::object concepts = model_concepts(as_concept(target)->model);
		for (nb::handle c : nb::list(concepts.attr("values")())) {
			if (!declares_direct_supertype(c, target)) {
				continue;
			}
			if (nb::len(identity_scheme(c)) == 1) {
				types.insert(identity_sql_type(c, chain));
			}
		}
		result = types.size() == 1 ? *types.begin() : "VARCHAR";
	}
	chain.pop_back();
	return result;
}

std::string resolve_identity_sql_type(nb::handle target) {
	std::vector<PyObject *> chain;
	return identity_sql_type(target, chain);
}

void warn_on_mismatch(nb::handle cpt, nb::handle identity) {
	if (identity.is_none() || nb::len(identity) == 0) {
		return;
	}
	Concept &c = *as_concept(cpt);
	nb::object model = c.model;
	std::string pragma = table_columns_sql(c.table());
	nb::object rows;
	guard_ordinary([&] { rows = fetch_all_on_model(model, pragma); },
	               [&](nb::python_error &e) { record_quiet_failure(model, pragma, error_text(e)); });
	if (!rows.is_valid()) {
		return;
	}
	nb::dict real;
	for (nb::handle row : rows) {
		real[nb::str(row[1]).attr("lower")()] = row[2];
	}
	if (nb::len(real) == 0) {
		return;
	}
	std::string detail;
	for (auto [key, declared] : nb::borrow<nb::dict>(identity)) {
		nb::object col = nb::borrow(key);
		// A key whose column cannot be worked out is compared under its own name, as declared.
		guard_ordinary(
		    [&] {
			    std::string column = identity_key_column(cpt, key);
			    if (!column.empty()) {
				    col = nb::str(column.c_str());
			    }
		    },
		    [](nb::python_error &) {});
		nb::object lowered = nb::str(col).attr("lower")();
		if (!real.contains(lowered)) {
			continue;
		}
		nb::object actual = real[lowered];
		nb::object declared_sql = as_concept(declared)
		                              ? nb::object(nb::str(resolve_identity_sql_type(declared).c_str()))
		                              : attr_or(declared, "sql_type", nb::none());
		if (declared_sql.is_none() || !truthy(declared_sql)) {
			continue;
		}
		nb::object want = type_family(declared_sql), got = type_family(actual);
		if (want.is_none() || got.is_none() || want.equal(got)) {
			continue;
		}
		if (!detail.empty()) {
			detail += "; ";
		}
		detail += nb::cast<std::string>(nb::repr(key)) + " declared " + text_of(declared_sql) + " but column " +
		          nb::cast<std::string>(nb::repr(col)) + " is " + text_of(actual);
	}
	if (detail.empty()) {
		return;
	}
	py_warn(
	    "vesk: concept " + repr_text(nb::str(c.concept_name.c_str())) + " is declared over the pre-existing table " +
	        repr_text(text_or_none(c.table_name)) +
	        " with an identify_by type that disagrees with the real column: " + detail +
	        ". Comparisons still work (DuckDB casts across types), but the model's idea of the key's type is what "
	        "propagates to generated identity columns and to any concept keyed on this one, so the two will stay out "
	        "of step. Declare the type the column actually has, or change the column.",
	    PyExc_UserWarning, 1);
}

bool is_duckdb_error(nb::python_error &e, const char *name) {
	nb::object cls = nb::getattr(nb::module_::import_("duckdb"), name, nb::none());
	return !cls.is_none() && e.matches(cls);
}

// Whether the probe ran and found the table; nullopt when it could not run.
std::optional<bool> probe_exists(nb::handle model, const std::string &table_name) {
	std::optional<bool> exists;
	std::string failed_sql = kProbe;
	guard_ordinary(
	    [&] {
		    nb::object con = model_connection(model);
		    StatementHold hold(con);
		    nb::object raw = raw_connection(model);
		    if (!raw.is_none() && table_info_can_name(table_name)) {
			    failed_sql = std::string("SELECT 1 FROM pragma_table_info(") + kPlace + " || " +
				             sql_string_literal(quote_identifier(table_name)) + ") LIMIT 0";
			    try {
				    fetch_all(raw, nb::str(failed_sql.c_str()));
				    exists = true;
				    return;
			    } catch (nb::python_error &e) {
				    if (is_duckdb_error(e, "CatalogException")) {
					    exists = false; // no such table or view there
					    return;
				    }
				    if (!is_duckdb_error(e, "InvalidInputException")) {
					    throw;
				    }
			    }
			    failed_sql = kProbe; // a place the table-info function cannot spell
		    }
		    nb::object rows =
		        con.attr("execute_catalog_neutral")(kProbe, nb::make_tuple(nb::str(table_name.c_str()).attr("lower")()))
		            .attr("fetchall")();
		    exists = nb::len(rows) > 0;
	    },
	    [&](nb::python_error &e) { record_quiet_failure(model, failed_sql, error_text(e)); });
	return exists;
}

// The statement making a concept's table with its identity columns, and the columns it makes.
struct TableStatement {
	std::string sql;
	std::vector<std::string> columns;
};

TableStatement table_statement(const std::string &table, nb::dict identity, bool if_not_exists) {
	std::vector<std::string> col_defs, pk_cols;
	TableStatement out;
	bool has_id = false;
	for (auto [key, type] : identity) {
		std::string sql_type = as_concept(type) ? resolve_identity_sql_type(type) : sql_type_text(type);
		std::string k = text_of(key);
		validate_sql_type_name(nb::str(sql_type.c_str()), table + "." + k);
		col_defs.push_back(quote_identifier(k) + " " + sql_type);
		pk_cols.push_back(quote_identifier(k));
		out.columns.push_back(k);
		has_id = has_id || k == "id";
	}
	if (identity.size() > 1 && !has_id) {
		col_defs.push_back(quote_identifier("id") + " VARCHAR GENERATED ALWAYS AS (" + composite_key_sql(pk_cols) +
		                   ")");
		out.columns.push_back("id");
	}
	if (identity.size() == 0) {
		col_defs.push_back(quote_identifier("id") + " VARCHAR DEFAULT (uuid()::VARCHAR)");
		pk_cols.push_back(quote_identifier("id"));
		out.columns.push_back("id");
	}
	out.sql = std::string("CREATE TABLE ") + (if_not_exists ? "IF NOT EXISTS " : "") + quote_identifier(table) + " (";
	for (size_t i = 0; i < col_defs.size(); ++i) {
		out.sql += (i ? ", " : "") + col_defs[i];
	}
	out.sql += ", PRIMARY KEY (";
	for (size_t i = 0; i < pk_cols.size(); ++i) {
		out.sql += (i ? ", " : "") + pk_cols[i];
	}
	out.sql += "));";
	return out;
}

// Whether the table was there before; the table is made when it was not. It is made first and
// probed for only when that fails: a probe of a missing table fails as well, and DuckDB's failure
// names the nearest tables it has, a look at every one of them.
bool adopt_or_create_table(nb::handle model, const std::string &table, nb::dict identity) {
	std::optional<TableStatement> statement;
	try {
		statement = table_statement(table, identity, false);
	} catch (nb::python_error &e) {
		// An existing table is adopted as it is: what its statement would need is not asked.
		if (!is_ordinary(e) || !probe_exists(model, table).value_or(false)) {
			throw;
		}
		return true;
	}
	try {
		execute_on_model(model, statement->sql);
	} catch (nb::python_error &e) {
		if (!is_ordinary(e)) {
			throw;
		}
		std::optional<bool> probed = probe_exists(model, table);
		if (!probed) {
			// Where the probe cannot tell, the table is taken for one of ours, made unless it is there.
			execute_on_model(model, table_statement(table, identity, true).sql);
			return false;
		}
		if (!*probed) {
			throw;
		}
		return true;
	}
	// Made by this statement, so with exactly these columns: the members declared next need not
	// read them back.
	note_table_created(model, nb::str(table.c_str()), statement->columns);
	return false;
}

void sync_concept_schema(nb::handle cpt) {
	Concept &c = *as_concept(cpt);
	nb::object model = c.model;
	const std::string &table = c.table();
	nb::dict identity = identity_scheme(cpt);
	c.table_pre_existed = false; // what a failure to make the table leaves
	bool exists = adopt_or_create_table(model, table, identity);
	c.table_pre_existed = exists;
	if (exists) {
		guard_ordinary([&] { warn_on_mismatch(cpt, identity); },
		               [&](nb::python_error &e) {
			               record_quiet_failure(model, "brownfield identity check of " + table, error_text(e));
		               });
	}
	guard_ordinary([&] { queue_row(model, concept_row(cpt, identity)); },
	               [&](nb::python_error &e) { record_quiet_failure(model, "vesk_register_concept", error_text(e)); });
}

} // namespace

std::string identity_key_column(nb::handle cpt, nb::handle key) {
	nb::object props = concept_members(cpt);
	if (!props.is_none() && nb::isinstance<nb::dict>(props) && nb::borrow<nb::dict>(props).contains(key)) {
		nb::object member = props[key];
		if (Property *p = as_property(member)) {
			if (p->column_name) {
				return *p->column_name;
			}
		} else if (Relationship *r = as_relationship(member)) {
			if (r->column_name) {
				return *r->column_name;
			}
		} else {
			nb::object col = attr_or(member, "column_name", nb::none());
			if (!col.is_none()) {
				return text_of(col);
			}
		}
	}
	return text_of(key);
}

void bind_concept_schema(nb::module_ &) {
	nb::module_ m = submodule(kModule);
	nb::dict fams;
	for (const Family &f : families()) {
		nb::set s;
		for (const char *t : f.types) {
			s.add(nb::str(t));
		}
		fams[f.name] = nb::frozenset(s);
	}
	m.attr("_TYPE_FAMILIES") = fams;
	m.def("_type_family", &type_family, "sql_type"_a.none());
	m.def("_resolve_concept_identity_sql_type", &resolve_identity_sql_type, "target_concept"_a);
	m.def("_warn_on_brownfield_identity_type_mismatch", &warn_on_mismatch, "concept"_a, "identity"_a.none());
	m.def("sync_concept_schema", &sync_concept_schema, "concept"_a);
	bound_sync = nb::object(m.attr("sync_concept_schema")).ptr();
	bound_identity_type = nb::object(m.attr("_resolve_concept_identity_sql_type")).ptr();
}

void sync_concept_table(nb::handle cpt) {
	nb::object fn = module_attr(kModule, "sync_concept_schema");
	if (fn.ptr() == bound_sync) {
		sync_concept_schema(cpt);
		return;
	}
	fn(cpt);
}

void restore_missing_concept_table(nb::handle cpt) {
	Concept *c = as_concept(cpt);
	if (!c || !c->synced || c->cte_backed() || c->concept_union() || c->table().empty() ||
	    table_exists(c->model, nb::str(c->table().c_str()))) {
		return;
	}
	mark_schema_dirty(c->model);
	sync_concept_table(cpt);
	nb::str completed("_completed_sync_signature");
	for (nb::handle member : nb::list(nb::borrow<nb::dict>(c->properties).values())) {
		// A member's record of its finished sync is of storage that is gone now.
		PyObject **own = _PyObject_GetDictPtr(member.ptr());
		if (own && *own && PyDict_Contains(*own, completed.ptr()) == 1 && PyDict_DelItem(*own, completed.ptr()) != 0) {
			throw nb::python_error();
		}
		member.attr("_sync_schema")(cpt);
	}
}

std::string concept_identity_sql_type(nb::handle cpt) {
	nb::object fn = module_attr(kModule, "_resolve_concept_identity_sql_type");
	if (fn.ptr() == bound_identity_type) {
		return resolve_identity_sql_type(cpt);
	}
	return text_of(fn(cpt));
}

} // namespace kelvo
