/*
 * Binds the incremental-view area by running its three binders in turn.
 */
#include "kelvo/rules/fivm/bind.hpp"

#include "kelvo/rules/fivm/binders.hpp"

namespace kelvo {

void bind_fivm(nb::module_ &root) {
	bind_upkeep(root);
	bind_bulk_load(root);
	bind_bridge(root);
}

} // namespace kelvo
