/*
 * Hands the extension's root module to the package area's two binders in turn.
 */
#include "kelvo/main/package/bind.hpp"

#include "kelvo/main/package/binders.hpp"

namespace kelvo {

void bind_package(nb::module_ &root) {
	bind_package_entry(root);
	bind_sandbox_native(root);
}

} // namespace kelvo
