/*
 * Forwards the root module handle to the binder of the primitive types.
 */
#include "kelvo/language/types/bind.hpp"

#include "kelvo/language/types/binders.hpp"

namespace kelvo {

void bind_types(nb::module_ &root) {
	bind_primitive_types(root);
}

} // namespace kelvo
