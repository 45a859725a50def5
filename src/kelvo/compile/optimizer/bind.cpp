/*
 * Creates the optimizer module, then has the binder of each pass add its own submodule.
 */
#include "kelvo/compile/optimizer/bind.hpp"

#include "kelvo/common/core/submodules.hpp"
#include "kelvo/compile/optimizer/binders.hpp"

namespace kelvo {

void bind_optimizer(nb::module_ &root) {
	submodule("kelvo_duckdb.optimizer");
	bind_partition(root);
	bind_inverse(root);
}

} // namespace kelvo
