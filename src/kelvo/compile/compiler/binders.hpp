#pragma once
// The binders of the compiler area, called by bind_compiler in this order.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

void bind_plan_cache(nb::module_ &root);          // kelvo_duckdb.compiler.plan_cache
void bind_compiler_utils(nb::module_ &root);      // kelvo_duckdb.compiler.utils
void bind_vesk_join_optimizer(nb::module_ &root); // kelvo_duckdb.compiler.vesk_join_optimizer
void bind_shared_helpers(nb::module_ &root);      // the rest of kelvo_duckdb.compiler.utils
void bind_path_rewrite(nb::module_ &root);        // kelvo_duckdb.compiler.path_rewrite
void bind_ast_clone(nb::module_ &root);           // kelvo_duckdb.compiler.ast_clone
void bind_canonical_key(nb::module_ &root);       // kelvo_duckdb.compiler.alias_canon, traversal_canon
void bind_ast_serializer(nb::module_ &root);      // kelvo_duckdb.compiler.ast_serializer, _graph, _query

} // namespace kelvo
