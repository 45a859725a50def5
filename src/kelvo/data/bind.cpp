#include "kelvo/data/bind.hpp"

#include "kelvo/data/binders.hpp"

namespace kelvo {

void bind_data(nb::module_ &root) {
	bind_wrappers(root);
	bind_data_sources(root);
}

void bind_data_wrappers(nb::module_ &root) {
	bind_data(root);
}

void bind_model_data(nb::module_ &) {
}

} // namespace kelvo
