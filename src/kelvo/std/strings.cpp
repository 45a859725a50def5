// kelvo_duckdb.std.strings (beginning): `join`, the one text builder whose node the serializer writes
// in a form of its own; the standard-library issue adds the rest of the module.
#include "kelvo/core/submodules.hpp"
#include "kelvo/expr/nodes.hpp"
#include "kelvo/std/binders.hpp"

namespace kelvo {

void bind_strings(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.std.strings");
	m.attr("FunctionCallExpression") = nb::type<FunctionCallExpression>();
	m.def(
	    "join",
	    [](nb::handle exprs, nb::handle separator) {
		    nb::list args;
		    args.append(exprs);
		    args.append(separator);
		    return make_node(new FunctionCallExpression(nb::str("join"), std::move(args)));
	    },
	    "exprs"_a.none(), "separator"_a.none(), "The texts of the list joined with the separator between them.");
}

} // namespace kelvo
