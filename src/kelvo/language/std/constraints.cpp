// kelvo_duckdb.std.constraints: the choice conditions and uniqueness constraints.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/language/expr/concept_reference.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/query/query_objects.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/std/binders.hpp"

#include <string>
#include <vector>

namespace kelvo {

namespace {

// The op must return a new reference, or null with a Python error set. What & and | mean is up to
// the operands' own operators.
nb::object binary(PyObject *(*op)(PyObject *, PyObject *), nb::handle a, nb::handle b) {
	PyObject *r = op(a.ptr(), b.ptr());
	if (!r) {
		throw nb::python_error();
	}
	return nb::steal(r);
}

nb::object anyof(nb::args args) {
	if (args.size() == 0) {
		raise_error(PyExc_ValueError, "anyof() requires at least one argument");
	}
	// One condition is returned as it is; three become (a | b) | c.
	nb::object result = nb::borrow(args[0]);
	for (size_t i = 1; i < args.size(); ++i) {
		result = binary(PyNumber_Or, result, args[i]);
	}
	return result;
}

nb::object exclusive(nb::args args) {
	if (args.size() < 2) {
		raise_error(PyExc_ValueError, "exclusive() requires at least two arguments");
	}
	// Starts out null so that the first pair is taken alone, with nothing to join it to. For a, b
	// and c the result is not(a & b) & not(a & c) & not(b & c). The number of pairs grows as
	// n(n-1)/2, so 4 conditions give 6 and 10 give 45.
	nb::object result;
	for (size_t i = 0; i < args.size(); ++i) {
		for (size_t j = i + 1; j < args.size(); ++j) {
			nb::object pair = nb::type<NegatedExpression>()(binary(PyNumber_And, args[i], args[j]));
			result = result.is_valid() ? binary(PyNumber_And, result, pair) : pair;
		}
	}
	return result;
}

// A member reference's concept reference and column name: ours by field, a stand-in's by
// attribute; nullopt when it lacks either.
struct Column {
	nb::object concept_ref, name;
};

std::optional<Column> column_of(nb::handle prop) {
	if (PropertyReference *ref = as_property_reference(prop)) {
		return Column{ref->concept_ref, ref->name_};
	}
	nb::object ref = attr_opt(prop, "concept_ref");
	if (!ref.is_valid()) {
		return std::nullopt;
	}
	nb::object name = attr_opt(prop, "name");
	if (!name.is_valid()) {
		return std::nullopt;
	}
	return Column{ref, name};
}

nb::object unique(nb::args props) {
	if (props.size() == 0) {
		raise_error(PyExc_ValueError, "unique() requires at least one property");
	}
	nb::object concept_ref = nb::none();
	std::vector<std::string> columns;
	for (nb::handle prop : props) {
		auto column = column_of(prop);
		if (!column) {
			raise_error(PyExc_ValueError, "unique() arguments must be property references");
		}
		// The first reference that is not None decides the table for the whole constraint.
		if (concept_ref.is_none()) {
			concept_ref = column->concept_ref;
		}
		// Quoted at once, because the names are spliced into the statement text, where parameters
		// cannot stand for identifiers.
		columns.push_back(quote_identifier(text_of(column->name)));
	}
	nb::object cpt = concept_ref;
	// The reference may be one of ours, an object with a concept attribute, or the concept itself,
	// which is then used directly.
	if (ConceptReference *r = as_concept_reference(concept_ref)) {
		cpt = r->cpt;
	} else if (nb::object inner = generic_attr_opt(concept_ref, "concept"); inner.is_valid()) {
		cpt = inner;
	}
	nb::object model = cpt.attr("model");
	std::string table = quote_identifier(text_of(cpt.attr("table_name")));
	std::string keys, present;
	for (size_t i = 0; i < columns.size(); ++i) {
		keys += (i ? ", " : "") + columns[i];
		// GROUP BY puts NULLs into one group, so without this filter two rows that both lack a
		// value would count as duplicates. A row missing any one of the columns is left out.
		present += (i ? " AND " : "") + columns[i] + " IS NOT NULL";
	}
	// The query returns the violations, so an empty result means that the constraint holds. For
	// columns a and b of table t it reads, quoting aside, SELECT a, b FROM t WHERE a IS NOT NULL
	// AND b IS NOT NULL GROUP BY a, b HAVING COUNT(*) > 1.
	std::string sql =
	    "SELECT " + keys + " FROM " + table + " WHERE " + present + " GROUP BY " + keys + " HAVING COUNT(*) > 1;";
	// Advanced before the name is built: a counter at 2 becomes 3 and the name ends in _3. This
	// keeps two constraints on the same concept from sharing a name, which would overwrite the
	// first one's entry in the constraints mapping.
	set_counter(model, &Model::unique_counter, "_unique_counter",
	            counter(model, &Model::unique_counter, "_unique_counter") + 1);
	// Named by the concept and its place among the model's uniqueness checks, as it reads on every run.
	std::string name = "unique_" + concept_name_text(cpt) + "_" +
	                   std::to_string(counter(model, &Model::unique_counter, "_unique_counter"));
	// The record on the model is what counts: every catalog rebuild registers it again, so a
	// registration that fails now (no engine, no connection) only waits for the next one.
	guard_ordinary(
	    [&] {
		    nb::list params;
		    params.append(name);
		    params.append(sql);
		    model_con(model).attr("execute")("SELECT vesk_register_constraint(?, ?)", params).attr("fetchall")();
	    },
	    [](nb::python_error &) {});
	nb::object query = new_query(model, nb::list());
	nb::object requirements = state_attr(model, &Model::requirements, "_requirements");
	requirements.attr("append")(nb::make_tuple(name, nb::none(), query));
	nb::object constraints = state_attr(model, &Model::constraints, "constraints");
	constraints[nb::str(name.c_str())] = sql;
	return nb::str(name.c_str());
}

} // namespace

void bind_constraints(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.std.constraints");
	m.attr("NegatedExpression") = nb::type<NegatedExpression>();
	m.def("anyof", &anyof, "At least one of the conditions holds.");
	m.def("exclusive", &exclusive, "At most one of the conditions holds.");
	m.def(
	    "oneof",
	    [](nb::args args) {
		    // Called first, so that no arguments gives anyof's error. A single argument passes
		    // here and is then refused by exclusive, so oneof needs at least two.
		    nb::object any = anyof(args);
		    return binary(PyNumber_And, any, exclusive(args));
	    },
	    "Exactly one of the conditions holds.");
	m.def("unique", &unique,
	      "Declares that no two entities of the properties' concept share these values; returns the constraint's "
	      "name.");
}

} // namespace kelvo
