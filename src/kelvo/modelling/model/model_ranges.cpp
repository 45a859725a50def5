/*
 * Turns one to three Python bounds into a DuckDB range() query and passes its SQL to range_table.
 * range_ checks the count, then sole_concept_in picks the path. When no bound reads a concept, the
 * bounds become integers in a plain range call. When one concept is read, relational_range has
 * bound_sql render each bound over that concept's table and joins the table to range(), so each
 * row makes its own numbers. The same quoted table name has to run through the bounds, the key
 * columns and the FROM clause, because that is what ties them to one row.
 */
#include "kelvo/modelling/model/model_ranges.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/compile/trees/tree_helpers.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/execution/pipeline/pipeline.hpp"
#include "kelvo/execution/pipeline/select_cut.hpp"
#include "kelvo/language/data/model_data.hpp"
#include "kelvo/language/expr/concept_reference.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/concept_schema.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/modelling/model/binders.hpp"

#include <string>

namespace kelvo {

namespace {

// Python's bool derives from int, so True passes here and later becomes 1.
bool is_number(nb::handle v) {
	return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr());
}

std::string integer_text(nb::handle bound) {
	return text_of(nb::int_(bound));
}

// The concepts the bound reads, in the order the variable walk meets them, each once.
struct Concepts : VariableSink {
	nb::list found;
	void add(nb::handle v) override {
		nb::object cpt = nb::borrow(v);
		if (ConceptReference *r = as_concept_reference(v)) {
			cpt = r->cpt;
		}
		// A variable that is neither a concept nor a reference to one says nothing about which row
		// set to use.
		if (!is_concept_object(cpt)) {
			return;
		}
		// Compared by object identity, so two distinct concept objects count as two even when
		// their names match.
		for (nb::handle seen : found) {
			if (seen.is(cpt)) {
				return;
			}
		}
		found.append(cpt);
	}
};

// Gives None when no bound reads a concept, the concept when exactly one is read, and raises
// ValueError otherwise. Numbers are skipped, so a mix such as (1, expression) is decided by the
// expression alone.
nb::object sole_concept_in(nb::handle args) {
	Concepts concepts;
	for (nb::handle bound : args) {
		if (!is_number(bound)) {
			extract_variables(bound, concepts);
		}
	}
	size_t n = nb::len(concepts.found);
	if (n == 0) {
		return nb::none();
	}
	if (n > 1) {
		std::string names;
		for (nb::handle c : concepts.found) {
			names += (names.empty() ? "" : ", ") + concept_name_text(c);
		}
		raise_error(PyExc_ValueError, "range() bounds reference more than one concept (" + names +
		                                  "), so there is no single row set to generate a range per. Use bounds from "
		                                  "one concept, or build the combination explicitly with model.data().");
	}
	return concepts.found[0];
}

// `cpt` is the concept the bound reads: every variable over it stands for the one row.
std::string bound_sql(nb::handle model, nb::handle bound, const std::string &table_sql, nb::handle cpt) {
	if (is_number(bound)) {
		return integer_text(bound);
	}
	// A plain property needs no compiling: it is its column on the table. A missing or empty
	// column name falls back to the reference's own name.
	if (PropertyReference *ref = as_property_reference(bound)) {
		Property *p = as_property(ref->prop_obj);
		std::string column = p && p->column_name && !p->column_name->empty() ? *p->column_name : text_of(ref->name);
		return table_sql + "." + quote_identifier(column);
	}
	// Without a concept the bound is compiled as it stands, with no variables rebound to the row.
	nb::object over_row = cpt.is_none() ? nb::borrow(bound) : bind_definition(bound, cpt);
	// The bound is compiled as a full select, from which only the selected expression is kept,
	// since it has to fit inside the range() argument list.
	std::string sql = text_of(compile_query(model.attr("select")(over_row), true));
	std::optional<std::string> expr = cut_select_expression(sql, &table_sql);
	if (!expr) {
		raise_error(PyExc_ValueError,
		            "range() could not evaluate the bound " + repr_text(bound) + " against its concept");
	}
	return *expr;
}

nb::object relational_range(nb::handle model, nb::handle cpt, nb::handle args) {
	std::string table_sql = quote_identifier(text_of(cpt.attr("table_name")));
	std::string bounds;
	for (nb::handle bound : args) {
		bounds += (bounds.empty() ? "" : ", ") + bound_sql(model, bound, table_sql, cpt);
	}
	nb::dict scheme = identity_scheme(cpt);
	if (nb::len(scheme) == 0) {
		raise_error(PyExc_ValueError, "range() needs " + concept_name_text(cpt) +
		                                  " to have an identity so the generated rows can be joined back to the row "
		                                  "that produced them.");
	}
	std::string keys;
	for (nb::handle key : scheme.keys()) {
		// Each identity column is qualified with the table, so it can't be confused with the
		// generated column.
		keys += (keys.empty() ? "" : ", ") + table_sql + "." + quote_identifier(identity_key_column(cpt, key));
	}
	// range() reads columns of the table before it in FROM, so it runs once per row: a row with
	// key 7 and a stop of 3 yields (7, 0), (7, 1) and (7, 2). A row whose range is empty yields
	// nothing.
	return range_table(model, "SELECT " + keys + ", __r.range AS " + quote_identifier("range") + " FROM " + table_sql +
	                              ", range(" + bounds + ") AS __r(range)");
}

} // namespace

nb::object range_(nb::handle model, nb::args args) {
	size_t n = nb::len(args);
	if (n < 1 || n > 3) {
		raise_error(PyExc_ValueError,
		            "range() takes 1 to 3 integer arguments: (stop) / (start, stop) / (start, stop, step)");
	}
	nb::object cpt = sole_concept_in(args);
	if (!cpt.is_none()) {
		return relational_range(model, cpt, args);
	}
	// A bound that is no number and reads no concept also gets here and must convert to int or
	// raise. Bounds (2, 10, 3) give range(2, 10, 3), which yields 2, 5 and 8.
	std::string args_sql;
	for (nb::handle bound : args) {
		args_sql += (args_sql.empty() ? "" : ", ") + integer_text(bound);
	}
	return range_table(model, "SELECT * FROM range(" + args_sql + ")");
}

void bind_ranges(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.model_data");
	m.def("range_", &range_, "model"_a, "args"_a);
	m.def("_sole_concept_in", &sole_concept_in, "args"_a.none());
	m.def(
	    "_bound_sql",
	    [](nb::handle model, nb::handle arg, const std::string &table_sql) {
		    return bound_sql(model, arg, table_sql, nb::none());
	    },
	    "model"_a.none(), "arg"_a.none(), "table_sql"_a);
	m.def("_relational_range", &relational_range, "model"_a.none(), "concept"_a.none(), "args"_a.none());
}

} // namespace kelvo
