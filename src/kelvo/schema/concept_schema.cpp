// kelvo_duckdb.concept_schema: a concept's table (created, or an existing one adopted untouched)
// and its catalog registration.
#include "kelvo/bindings/submodules.hpp"
#include "kelvo/core/errors.hpp"
#include "kelvo/core/interp.hpp"
#include "kelvo/core/module_attr.hpp"
#include "kelvo/core/pyio.hpp"
#include "kelvo/expr/property_reference.hpp"
#include "kelvo/load/sql_text.hpp"
#include "kelvo/schema/composite_key.hpp"
#include "kelvo/schema/concept.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

namespace kelvo {

namespace {

constexpr const char *kModule = "kelvo_duckdb.concept_schema";
// The probe looks where an unqualified CREATE TABLE would put the table, so an adopted table
// is the one later statements actually reach.
constexpr const char *kProbe = "SELECT * FROM information_schema.tables WHERE lower(table_name) = lower(?) AND "
                               "table_schema = current_schema() AND table_catalog = current_database()";

// One family of SQL type names that count as the same kind of value. type_family compares for
// exact equality against an upper-cased head, so entries here must be upper case and hold no
// parenthesis, bracket or space.
struct Family {
	const char *name;
	std::vector<const char *> types;
};

// Built once, on the first call, and read by both type_family and bind_concept_schema, so the
// table Python sees and the one used for matching start out equal.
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

// Maps a type's text to its family name by upper-casing it and keeping what precedes any argument
// or modifier. "decimal(10,2)" becomes "DECIMAL" and gives "fractional"; "TIMESTAMP WITH TIME
// ZONE" becomes "TIMESTAMP" and gives "temporal". None, empty text and a head found in no family
// give None, which callers must read as unknown rather than as a mismatch.
nb::object type_family(nb::handle sql_type) {
	if (sql_type.is_none() || !truthy(sql_type)) {
		return nb::none();
	}
	std::string head = nb::cast<std::string>(nb::str(sql_type).attr("strip")().attr("upper")());
	for (char cut : {'(', '[', '<', ' '}) {
		size_t pos = head.find(cut);
		// A cut character in first position is left alone, since cutting there would leave an
		// empty head.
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

// Follows concept-typed single keys; a chain that comes back to a concept already on it is
// refused with the chain named, since it has no type to end in.
nb::object identity_sql_type(nb::handle target, std::vector<PyObject *> &chain) {
	if (std::find(chain.begin(), chain.end(), target.ptr()) != chain.end()) {
		std::string names;
		for (PyObject *c : chain) {
			names += concept_name_text(c) + " -> ";
		}
		raise_error(PyExc_ValueError,
		            "concept identities refer to each other in a cycle: " + names + concept_name_text(target));
	}
	// The chain holds borrowed pointers for the concepts being resolved right now. Each is popped
	// again on the normal way out, so two branches that reach the same concept one after the other
	// are not mistaken for a cycle.
	chain.push_back(target.ptr());
	nb::object scheme = target.attr("get_identity_scheme")();
	size_t n = nb::len(scheme);
	nb::object result;
	if (n == 1) {
		nb::object v = nb::iter(scheme.attr("values")()).attr("__next__")();
		if (is_concept_object(v)) {
			result = identity_sql_type(v, chain);
		} else {
			result = attr_or(v, "sql_type", nb::str("VARCHAR"));
		}
	} else if (n > 1) {
		// A composite key is represented by one VARCHAR, matching the generated id column that
		// sync_concept_schema adds for such keys.
		result = nb::str("VARCHAR");
	} else {
		// Without a key of its own, the target takes its type from the concepts for which
		// declares_direct_supertype(c, target) holds, provided they agree. If they resolve to
		// {BIGINT} the answer is BIGINT; {BIGINT, UUID} or an empty set gives VARCHAR. Concepts
		// whose scheme does not have exactly one key are left out of the vote.
		nb::object types = nb::set();
		nb::object decides = module_attr("kelvo_duckdb.expression", "declares_direct_supertype");
		nb::object model = target.attr("model");
		// Iterates over a list copy, because the loop calls Python code and a dictionary must not
		// change size while it is being walked.
		for (nb::handle c : nb::list(model.attr("_concepts").attr("values")())) {
			if (!truthy(decides(c, target))) {
				continue;
			}
			if (nb::len(c.attr("get_identity_scheme")()) == 1) {
				types.attr("add")(identity_sql_type(c, chain));
			}
		}
		result = nb::len(types) == 1 ? nb::iter(types).attr("__next__")() : nb::object(nb::str("VARCHAR"));
	}
	chain.pop_back();
	return result;
}

// Starts each resolution with an empty chain, so cycle detection covers one lookup and carries
// nothing over to the next.
nb::object resolve_identity_sql_type(nb::handle target) {
	std::vector<PyObject *> chain;
	return identity_sql_type(target, chain);
}

// Finds the physical column behind an identity key: the column_name of the property registered
// under that key, else the key itself. A key "customer" whose property has the column
// "customer_id" gives "customer_id".
nb::object key_column(nb::handle cpt, nb::handle key) {
	nb::object props = attr_or(cpt, "properties", nb::none());
	if (!props.is_none() && nb::isinstance<nb::dict>(props) && nb::borrow<nb::dict>(props).contains(key)) {
		nb::object col = attr_or(props[key], "column_name", nb::none());
		if (!col.is_none()) {
			return col;
		}
	}
	return nb::borrow(key);
}

// Compares the declared key types with the columns of an adopted table and emits one warning
// listing every disagreement found. It changes neither the table nor the concept, and returns
// quietly when there is no identity or the table's columns cannot be read.
void warn_on_mismatch(nb::handle cpt, nb::handle identity) {
	if (identity.is_none() || nb::len(identity) == 0) {
		return;
	}
	nb::object model = cpt.attr("model");
	std::string pragma = "PRAGMA table_info(" + quote_identifier(text_of(cpt.attr("table_name"))) + ")";
	nb::object rows;
	// On a recorded failure rows stays unset, and the check below ends the comparison there.
	guard_ordinary([&] { rows = model.attr("con").attr("execute")(pragma).attr("fetchall")(); },
	               [&](nb::python_error &e) { record_quiet_failure(model, pragma, error_text(e)); });
	if (!rows.is_valid()) {
		return;
	}
	nb::dict real;
	// In table_info rows, position 1 is the column name and position 2 its type. Names are
	// lower-cased on both sides because DuckDB matches identifiers without regard to case.
	for (nb::handle row : rows) {
		real[nb::str(row[1]).attr("lower")()] = row[2];
	}
	if (nb::len(real) == 0) {
		return;
	}
	std::string detail;
	for (auto [key, declared] : nb::borrow<nb::dict>(identity)) {
		nb::object col = nb::borrow(key);
		// If the property lookup fails, col keeps the key itself, so the comparison still goes
		// ahead under that name.
		guard_ordinary(
		    [&] {
			    nb::object c = key_column(cpt, key);
			    if (truthy(c)) {
				    col = c;
			    }
		    },
		    [](nb::python_error &) {});
		nb::object lowered = nb::str(col).attr("lower")();
		if (!real.contains(lowered)) {
			continue;
		}
		nb::object actual = real[lowered];
		// The default here is None, not the VARCHAR used when creating a table: a key that states
		// no SQL type has nothing to disagree with and is skipped.
		nb::object declared_sql = is_concept_object(declared) ? resolve_identity_sql_type(declared)
		                                                      : attr_or(declared, "sql_type", nb::none());
		if (declared_sql.is_none() || !truthy(declared_sql)) {
			continue;
		}
		nb::object want = type_family(declared_sql), got = type_family(actual);
		// Families are compared, not exact types, so INTEGER against BIGINT passes while INTEGER
		// against VARCHAR is reported. An unknown type on either side is no evidence of a
		// mismatch.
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
	    "vesk: concept " + nb::cast<std::string>(nb::repr(cpt.attr("_concept_name"))) +
	        " is declared over the pre-existing table " + nb::cast<std::string>(nb::repr(cpt.attr("table_name"))) +
	        " with an identify_by type that disagrees with the real column: " + detail +
	        ". Comparisons still work (DuckDB casts across types), but the model's idea of the key's type is what "
	        "propagates to generated identity columns and to any concept keyed on this one, so the two will stay out "
	        "of step. Declare the type the column actually has, or change the column.",
	    PyExc_UserWarning, 1);
}

// Reports whether the table is already there. A failed query is recorded and answered with false,
// which sends the caller to CREATE TABLE IF NOT EXISTS; that statement leaves a table that does
// exist as it is.
bool probe_exists(nb::handle model, nb::handle table_name) {
	bool exists = false;
	guard_ordinary(
	    [&] {
		    nb::object con = model.attr("con");
		    nb::object rows =
		        con.attr("execute_catalog_neutral")(kProbe, nb::make_tuple(nb::str(table_name).attr("lower")()))
		            .attr("fetchall")();
		    exists = nb::len(rows) > 0;
	    },
	    [&](nb::python_error &e) { record_quiet_failure(model, kProbe, error_text(e)); });
	return exists;
}

// Probes for the table, checks or creates it, then queues its catalog registration. The probe has
// to run before the CREATE, since afterwards _table_pre_existed could no longer tell an adopted
// table from a new one.
void sync_concept_schema(nb::handle cpt) {
	nb::object model = cpt.attr("model");
	nb::object table = cpt.attr("table_name");
	bool exists = probe_exists(model, table);
	nb::setattr(cpt, "_table_pre_existed", nb::bool_(exists));
	nb::dict identity = nb::borrow<nb::dict>(cpt.attr("get_identity_scheme")());
	if (exists) {
		// The check is advisory: a failure handled here is recorded and registration still
		// follows. In the other branch, an error from resolving a type, validating it or running
		// the CREATE leaves the function.
		guard_ordinary([&] { module_attr(kModule, "_warn_on_brownfield_identity_type_mismatch")(cpt, identity); },
		               [&](nb::python_error &e) {
			               record_quiet_failure(model, "brownfield identity check of " + text_of(table), error_text(e));
		               });
	} else {
		std::vector<std::string> col_defs, pk_cols;
		bool has_id = false;
		for (auto [key, type] : identity) {
			nb::object sql_type = is_concept_object(type) ? resolve_identity_sql_type(type)
			                                              : attr_or(type, "sql_type", nb::str("VARCHAR"));
			// The type goes into the statement as plain text, unlike the quoted names, so it has
			// to be validated before it is appended. The second argument places the key as
			// table.key.
			validate_sql_type_name(sql_type, text_of(table) + "." + text_of(key));
			col_defs.push_back(quote_identifier(text_of(key)) + " " + text_of(sql_type));
			pk_cols.push_back(quote_identifier(text_of(key)));
			has_id = has_id || text_of(key) == "id";
		}
		// Composite keys get a derived single-column id beside them. Keys region and code give the
		// columns region, code and a generated id, with PRIMARY KEY (region, code); id stays out
		// of pk_cols. A key already named id rules this out, as the column would be defined twice.
		if (identity.size() > 1 && !has_id) {
			col_defs.push_back(quote_identifier("id") + " VARCHAR GENERATED ALWAYS AS (" + composite_key_sql(pk_cols) +
			                   ")");
		}
		// With no identity, a uuid-defaulted id column becomes the primary key. This also keeps
		// both lists non-empty, which the statement built below relies on for its commas and its
		// PRIMARY KEY clause.
		if (identity.size() == 0) {
			col_defs.push_back(quote_identifier("id") + " VARCHAR DEFAULT (uuid()::VARCHAR)");
			pk_cols.push_back(quote_identifier("id"));
		}
		std::string sql = "CREATE TABLE IF NOT EXISTS " + quote_identifier(text_of(table)) + " (";
		for (size_t i = 0; i < col_defs.size(); ++i) {
			sql += (i ? ", " : "") + col_defs[i];
		}
		sql += ", PRIMARY KEY (";
		for (size_t i = 0; i < pk_cols.size(); ++i) {
			sql += (i ? ", " : "") + pk_cols[i];
		}
		sql += "));";
		model.attr("con").attr("execute")(sql);
	}
	// Runs for adopted and created tables alike. A failure is recorded, not passed on, so the
	// table stays usable even if its registration could not be queued.
	guard_ordinary(
	    [&] {
		    std::string keys, parents;
		    for (auto [key, type] : identity) {
			    // Key columns are registered as comma-separated text, such as "region,code", and
			    // an empty identity is registered as "id", the column created for it above.
			    keys += (keys.empty() ? "" : ",") + text_of(key_column(cpt, key));
		    }
		    for (nb::handle p : cpt.attr("extends")) {
			    parents += (parents.empty() ? "" : ",") + concept_name_text(p);
		    }
		    nb::object params = nb::make_tuple(cpt.attr("_concept_name"), table,
			                                   nb::str((keys.empty() ? "id" : keys).c_str()), nb::str(parents.c_str()));
		    call_module_function("kelvo_duckdb.catalog_batch", "queue", model, "vesk_register_concept", params);
	    },
	    [&](nb::python_error &e) { record_quiet_failure(model, "vesk_register_concept", error_text(e)); });
}

} // namespace

void bind_concept_schema(nb::module_ &) {
	nb::module_ m = submodule(kModule);
	nb::dict fams;
	// Python receives a frozen copy of the family table; replacing entries of _TYPE_FAMILIES does
	// not alter what type_family answers.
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
}

} // namespace kelvo
