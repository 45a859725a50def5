// kelvo_duckdb.compiler.ast_clone: the structural copies of compile/trees/ast_clone.hpp.
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/compile/compiler/binders.hpp"
#include "kelvo/compile/trees/ast_clone.hpp"

namespace kelvo {

// The submodule is reached by its full name, so the module passed in is not used. Both arguments
// of each function accept None, and `memo` defaults to it.
void bind_ast_clone(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.compiler.ast_clone");
	m.def("clone_expression", &clone_expression, "expr"_a.none(), "memo"_a.none() = nb::none());
	m.def("clone_query", &clone_query, "query"_a.none(), "memo"_a.none() = nb::none());
}

} // namespace kelvo
