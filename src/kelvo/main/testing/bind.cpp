/*
 * Hands the package's root module to the testing area's single binder.
 */
#include "kelvo/main/testing/bind.hpp"

#include "kelvo/main/testing/binders.hpp"

namespace kelvo {

void bind_testing(nb::module_ &root) {
	bind_testing_module(root);
}

} // namespace kelvo
