#pragma once
// Names a predictive module offers from other modules, taken from their home at the first access
// (the module's __getattr__) and kept on the module, so loading it imports nothing optional.
#include "kelvo/common/core/python.hpp"

#include <span>
#include <string_view>

namespace kelvo::predictive {

// The name on the module, its home module, and the name there (null for the home module itself).
struct LazyImport {
	std::string_view name;
	const char *home;
	const char *attr;
};

// The module __getattr__ of `module` over `imports`: AttributeError for any other name.
nb::object lazy_getattr(const char *module, std::span<const LazyImport> imports, nb::str name);
// The current value of `name` on `module`, imported on first use.
nb::object lazy_attr(const char *module, std::span<const LazyImport> imports, const char *name);

} // namespace kelvo::predictive
