/*
 * Fills the modelling language's Python modules by running the surface's three binders in order.
 */
#include "kelvo/modelling/surface/bind.hpp"

#include "kelvo/modelling/surface/binders.hpp"

namespace kelvo {

void bind_surface(nb::module_ &root) {
	bind_semantic_helpers(root);
	bind_schema_inspection(root);
	bind_facade_support(root);
}

} // namespace kelvo
