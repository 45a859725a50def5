/*
 * Registers the compiler area's Python modules by running its binders in a fixed order, creating
 * the passes submodule just before the serializer's binder runs.
 */
#include "kelvo/compile/compiler/bind.hpp"

#include "kelvo/common/core/submodules.hpp"
#include "kelvo/compile/compiler/binders.hpp"

namespace kelvo {

void bind_compiler(nb::module_ &root) {
	submodule("kelvo_duckdb.compiler");
	bind_plan_cache(root);
	bind_compiler_utils(root);
	bind_vesk_join_optimizer(root);
	bind_shared_helpers(root);
	bind_path_rewrite(root);
	bind_ast_clone(root);
	bind_canonical_key(root);
	submodule("kelvo_duckdb.compiler.passes");
	bind_ast_serializer(root);
}

} // namespace kelvo
