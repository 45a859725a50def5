/*
 * Binds the catalog handle's module first, then the catalog sync's.
 */
#include "kelvo/compile/sync/bind.hpp"

#include "kelvo/compile/sync/binders.hpp"

namespace kelvo {

void bind_sync(nb::module_ &root) {
	bind_catalog_handle(root);
	bind_catalog_sync(root);
}

} // namespace kelvo
