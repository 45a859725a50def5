/*
 * Passes the root module on to the primitive types' binder.
 */
#include "kelvo/types/bind.hpp"

#include "kelvo/types/binders.hpp"

namespace kelvo {

void bind_types(nb::module_ &root) {
	bind_primitive_types(root);
}

} // namespace kelvo
