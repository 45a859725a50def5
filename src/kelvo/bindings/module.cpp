#include "kelvo/bindings/submodules.hpp"
#include "kelvo/core/python.hpp"

namespace kelvo {
void bind_testing(nb::module_ &root);
} // namespace kelvo

NB_MODULE(_kelvo, m) {
	kelvo::init_submodules(m);
	kelvo::bind_testing(m);
}
