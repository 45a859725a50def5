#include "kelvo/bindings/submodules.hpp"
#include "kelvo/core/python.hpp"

namespace kelvo {
void bind_testing(nb::module_ &root);
void bind_extension_loading(nb::module_ &root);
} // namespace kelvo

NB_MODULE(_kelvo, m) {
	kelvo::init_submodules(m);
	kelvo::bind_testing(m);
	kelvo::bind_extension_loading(m);
}
