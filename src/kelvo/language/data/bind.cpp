/*
 * Binds the wrapper classes before the sources that return them.
 */
#include "kelvo/language/data/bind.hpp"

#include "kelvo/language/data/binders.hpp"

namespace kelvo {

void bind_data(nb::module_ &root) {
	bind_wrappers(root);
	bind_data_sources(root);
}

} // namespace kelvo
