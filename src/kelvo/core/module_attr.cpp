/*
 * Looks the name up afresh each call, so later replacements count.
 */
#include "kelvo/core/module_attr.hpp"

namespace kelvo {

nb::object module_attr(const char *module, const char *name) {
	return nb::module_::import_(module).attr(name);
}

} // namespace kelvo
