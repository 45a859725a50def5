/*
 * Keeps a dict from dotted name to module object and lets Python's import system load from it.
 * init_submodules has to run first, since it sets the registry and finder pointers that the other
 * functions read. submodule adds entries, and the finder looks names up in that same dict at
 * import time, so a module registered later is importable without further setup.
 */
#include "kelvo/common/core/submodules.hpp"

#include "kelvo/common/core/errors.hpp"

#include <algorithm>
#include <string>

namespace kelvo {

namespace {

// Owned by the `_kelvo` module, which lives until the interpreter ends.
PyObject *registry = nullptr;
PyObject *finder_object = nullptr;

nb::dict modules() {
	return nb::borrow<nb::dict>(registry);
}

// The trailing dot keeps "a.bc" from counting as something under "a.b".
bool is_package(const std::string &name) {
	std::string prefix = name + ".";
	for (auto [key, value] : modules()) {
		if (nb::cast<std::string>(key).rfind(prefix, 0) == 0) {
			return true;
		}
	}
	return false;
}

// importlib protocol: find_spec / create_module / exec_module, answering only our names.
struct CppModuleFinder {
	nb::object find_spec(nb::handle self, const std::string &fullname, nb::handle, nb::handle) {
		if (!modules().contains(fullname.c_str())) {
			return nb::none();
		}
		// The finder passes itself as the loader, so importlib calls its create_module and
		// exec_module next. Without the package mark the module would get no __path__, and
		// importing a name below it would fail.
		return nb::module_::import_("importlib.util")
		    .attr("spec_from_loader")(fullname, self, "is_package"_a = is_package(fullname));
	}
	nb::object create_module(nb::handle spec) {
		return modules()[spec.attr("name")];
	}
};

} // namespace

nb::module_ submodule(const char *dotted_name) {
	nb::dict mods = modules();
	if (mods.contains(dotted_name)) {
		return nb::borrow<nb::module_>(mods[dotted_name]);
	}
	PyObject *mod = PyModule_New(dotted_name);
	if (!mod) {
		throw nb::python_error();
	}
	nb::module_ result = nb::steal<nb::module_>(mod);
	mods[dotted_name] = result;
	return result;
}

std::vector<std::pair<std::string, bool>> registered_children(const std::string &package) {
	std::string prefix = package + ".";
	std::vector<std::pair<std::string, bool>> children;
	for (auto [key, value] : modules()) {
		std::string name = nb::cast<std::string>(key);
		// For package "a", "a.b" is kept as "b", while "a.b.c" is dropped because another dot
		// follows the prefix.
		if (name.rfind(prefix, 0) == 0 && name.find('.', prefix.size()) == std::string::npos) {
			children.emplace_back(name.substr(prefix.size()), is_package(name));
		}
	}
	std::sort(children.begin(), children.end());
	return children;
}

nb::object module_finder() {
	return nb::borrow(finder_object);
}

void init_submodules(nb::module_ &root) {
	nb::dict mods;
	root.attr("_cpp_modules") = mods;
	registry = mods.ptr();

	nb::class_<CppModuleFinder>(root, "_CppModuleFinder")
	    .def(nb::init<>())
	    .def(
	        "find_spec",
	        [](nb::handle self, const std::string &fullname, nb::handle path, nb::handle target) {
		        return nb::cast<CppModuleFinder &>(self).find_spec(self, fullname, path, target);
	        },
	        "fullname"_a, "path"_a = nb::none(), "target"_a = nb::none())
	    .def("create_module", &CppModuleFinder::create_module)
	    .def("exec_module", [](CppModuleFinder &, nb::handle) {})
	    .def("is_package", [](CppModuleFinder &, const std::string &name) { return is_package(name); });

	nb::object finder = root.attr("_CppModuleFinder")();
	root.attr("_finder") = finder;
	finder_object = finder.ptr();
	nb::list meta_path = nb::borrow<nb::list>(nb::module_::import_("sys").attr("meta_path"));
	// At the front, our names are answered before the path-based finders look; other names get
	// None and pass on to them.
	meta_path.insert(0, finder);
}

} // namespace kelvo
