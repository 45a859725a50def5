/*
 * Hands the root module to both procedural binders, the statement SQL's first.
 */
#include "kelvo/modelling/procedural/bind.hpp"

#include "kelvo/modelling/procedural/binders.hpp"

namespace kelvo {

void bind_procedural(nb::module_ &root) {
	bind_procedural_dml(root);
	bind_procedure(root);
}

} // namespace kelvo
