#pragma once
#include "kelvo/common/core/python.hpp"

#include <string>
#include <utility>
#include <vector>

namespace kelvo {

// The module object for a dotted path ("kelvo_duckdb.compiler.catalog_sync"), made on first
// request. Such modules are importable by that path once `_kelvo` is loaded: a finder on
// sys.meta_path serves them. A module some other registered path lies under acts as a package.
// Parents are never made implicitly, so a parent may be a real package directory instead.
nb::module_ submodule(const char *dotted_name);

// The registered modules directly under `package`: their last name parts, sorted, each with
// whether it is a package itself; and the finder that serves them.
std::vector<std::pair<std::string, bool>> registered_children(const std::string &package);
nb::object module_finder();

// Creates the registry on `_kelvo` and installs the finder. Called first by module init.
void init_submodules(nb::module_ &root);

} // namespace kelvo
