/*
 * Runs the two binders of the data area, wrappers first.
 */
#include "kelvo/data/bind.hpp"

#include "kelvo/data/binders.hpp"

namespace kelvo {

void bind_data(nb::module_ &root) {
	bind_wrappers(root);
	bind_data_sources(root);
}

} // namespace kelvo
