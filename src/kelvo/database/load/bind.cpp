/*
 * Hands the root module to the load area's single binder.
 */
#include "kelvo/database/load/bind.hpp"

#include "kelvo/database/load/binders.hpp"

namespace kelvo {

void bind_load(nb::module_ &root) {
	bind_loader_helpers(root);
}

} // namespace kelvo
