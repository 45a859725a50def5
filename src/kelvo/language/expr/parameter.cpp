// kelvo_duckdb.parameter: named placeholders bound when a query runs.
#include "kelvo/language/expr/parameter.hpp"
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/gc.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/language/expr/base_expression.hpp"
#include "kelvo/language/expr/binders.hpp"

namespace kelvo {

namespace {

// The compiled name pattern, made once; held past interpreter teardown on purpose, as the module
// holds it under _VALID_PARAMETER_NAME.
nb::handle valid_name_pattern() {
	static nb::object *pattern = new nb::object(nb::module_::import_("re").attr("compile")("^[A-Za-z_][A-Za-z0-9_]*$"));
	return *pattern;
}

} // namespace

Parameter *as_parameter(nb::handle h) {
	return kind_of(h) == ExprKind::Parameter ? static_cast<Parameter *>(as_expression(h)) : nullptr;
}

void bind_parameter(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.parameter");
	// DuckDB's own named-parameter syntax, so "__VESK_PARAM_<name>__" survives compilation as one word.
	m.attr("_VALID_PARAMETER_NAME") = valid_name_pattern();

	nb::class_<Parameter, BaseExpression>(m, "Parameter", nb::type_slots(gc_slots<Parameter>()))
	    .def(
	        "__init__",
	        [](Parameter *self, nb::object name) {
		        // fullmatch: "$" alone would let a trailing line break through.
		        nb::object match = valid_name_pattern().attr("fullmatch")(name);
		        if (match.is_none()) {
			        raise_error(
			            PyExc_ValueError,
			            nb::cast<std::string>(
			                Text()
			                    .lit("Parameter(")
			                    .str(nb::repr(name))
			                    .lit(") is not a valid parameter name -- must start with a letter or underscore "
								     "and contain only letters, digits, and underscores, matching DuckDB's own "
								     "named-parameter syntax ($name).")
			                    .done()));
		        }
		        new (self) Parameter(nb::cast<std::string>(name));
	        },
	        "name"_a.none())
	    .def_ro("name", &Parameter::name)
	    .def("__repr__", [](const Parameter &p) { return "Parameter(" + p.name + ")"; });
}

} // namespace kelvo
