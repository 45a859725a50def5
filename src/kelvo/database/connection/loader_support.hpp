#pragma once
// Helpers shared by the native and the browser extension loaders (area-internal).
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/pyio.hpp"
#include "kelvo/common/core/python.hpp"
#include "kelvo/common/state/model_state.hpp"

#include <string>

namespace kelvo::loader {

// Path functions go through os.path at call time: the loaders then share Python's notion of
// "absolute" and "exists", and a replaced os.path function is the one used.
inline std::string os_path_text(const char *function, nb::handle path) {
	return text_of(module_attr("os.path", function)(path));
}

inline std::string abspath(const std::string &path) {
	return os_path_text("abspath", nb::str(path.c_str(), path.size()));
}

inline std::string realpath(const std::string &path) {
	return os_path_text("realpath", nb::str(path.c_str(), path.size()));
}

inline std::string dirname(const std::string &path) {
	return os_path_text("dirname", nb::str(path.c_str(), path.size()));
}

template <class... Parts>
std::string path_join(const std::string &first, const Parts &...rest) {
	nb::object joined = module_attr("os.path", "join")(first, rest...);
	return text_of(joined);
}

inline bool os_path_test(const char *function, const std::string &path) {
	return truthy(module_attr("os.path", function)(nb::str(path.c_str(), path.size())));
}

inline bool exists(const std::string &path) {
	return os_path_test("exists", path);
}

// Python's `from module import name`: a missing name is an ImportError, as it is there.
inline nb::object import_from(const char *module, const char *name) {
	nb::module_ mod = nb::module_::import_(module);
	if (!nb::hasattr(mod, name)) {
		raise_error(PyExc_ImportError, std::string("cannot import name '") + name + "' from '" + module + "'");
	}
	return mod.attr(name);
}

// One statement through the model's own connection, with the text as its one argument, so that
// the connection proxy sees every statement the loader issues.
inline nb::object run_statement(nb::handle model, const std::string &sql) {
	return model_con(model).attr("execute")(sql);
}

// "LOAD vesk;" — the engine by name from DuckDB's extension directory; a failure is reported.
inline bool load_vesk_by_name(nb::handle model) {
	bool loaded = false;
	guard_ordinary(
	    [&] {
		    run_statement(model, "LOAD vesk;");
		    loaded = true;
	    },
	    [&](nb::python_error &e) { py_print("Error loading vesk: " + error_text(e)); });
	return loaded;
}

// `with open(path, mode) as f: body(f)`, the file closed on every way out.
template <class Body>
void with_open_file(const std::string &path, const char *mode, Body &&body) {
	nb::object file = module_attr("builtins", "open")(path, mode);
	nb::object exit = file.attr("__exit__");
	nb::object handle = file.attr("__enter__")();
	try {
		body(handle);
	} catch (nb::python_error &e) {
		nb::object suppressed = exit(e.type(), e.value(), e.traceback());
		if (!truthy(suppressed)) {
			throw;
		}
		return;
	} catch (...) {
		exit(nb::none(), nb::none(), nb::none());
		throw;
	}
	exit(nb::none(), nb::none(), nb::none());
}

} // namespace kelvo::loader
