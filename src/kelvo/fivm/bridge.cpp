/*
 * Defines a binder that leaves the module it receives unchanged.
 */
#include "kelvo/core/submodules.hpp"
#include "kelvo/fivm/binders.hpp"

namespace kelvo {

void bind_bridge(nb::module_ &) {
}

} // namespace kelvo
