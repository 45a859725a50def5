/*
 * Runs the binders of the split area in turn, handing each one the same root module.
 */
#include "kelvo/execution/split/bind.hpp"

#include "kelvo/execution/split/binders.hpp"

namespace kelvo {

void bind_split(nb::module_ &root) {
	bind_aggregate_split(root);
	bind_topk_aggregate_split(root);
	bind_topk_distinct_split(root);
	bind_independent_aggregate_split(root);
	bind_topk_distinct_limit_split(root);
}

} // namespace kelvo
