/*
 * Hands the root module to the binder of each rewrite in turn, query prepasses first.
 */
#include "kelvo/compile/rewrite/bind.hpp"

#include "kelvo/compile/rewrite/binders.hpp"

namespace kelvo {

void bind_rewrite(nb::module_ &root) {
	bind_query_prepasses(root);
	bind_semijoin(root);
	bind_cte_extraction(root);
	bind_primitive_unification(root);
	bind_sql_postprocess(root);
}

} // namespace kelvo
