/*
 * Hands the root module to the catalog area's one binder.
 */
#include "kelvo/database/catalog/bind.hpp"

#include "kelvo/database/catalog/binders.hpp"

namespace kelvo {

void bind_catalog(nb::module_ &root) {
	bind_catalog_batch(root);
}

} // namespace kelvo
