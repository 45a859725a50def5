// kelvo_duckdb.model_connection_pyodide: loading the engine inside a browser under Pyodide.
//
// There the engine exists only as "vesk.duckdb_extension.wasm". DuckDB's load by path accepts only
// a name ending in ".duckdb_extension" while Emscripten's loader needs the ".wasm" ending, so the
// file is copied into DuckDB's extension directory under the expected name and loaded by name.
// The Pyodide-only modules are imported inside the functions: importing this module needs none.
#include "kelvo/database/connection/model_connection_pyodide.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/pyio.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/database/connection/binders.hpp"
#include "kelvo/database/connection/loader_support.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kelvo {

namespace {

constexpr const char *kModule = "kelvo_duckdb.model_connection_pyodide";
constexpr const char *kWasmName = "vesk.duckdb_extension.wasm";
// The folders under which this DuckDB build looks for its extensions.
constexpr const char *kDuckdbVersion = "v1.5.4";
constexpr const char *kPlatformTag = "wasm_eh_pyodide";

std::string extension_directory() {
	std::string home = text_of(module_attr("os.path", "expanduser")("~"));
	return loader::path_join(home, ".duckdb", "extensions", kDuckdbVersion, kPlatformTag);
}

nb::bytes read_file(const std::string &path) {
	nb::object data;
	loader::with_open_file(path, "rb", [&](nb::handle f) { data = f.attr("read")(); });
	return nb::borrow<nb::bytes>(data);
}

void write_file(const std::string &path, nb::handle data) {
	loader::with_open_file(path, "wb", [&](nb::handle f) { f.attr("write")(data); });
}

// A copy left by an older build would otherwise be loaded for the life of the file system.
// A differing size settles it without reading either file.
bool copy_is_current(const std::string &source, const std::string &destination) {
	nb::object getsize = module_attr("os.path", "getsize");
	if (!getsize(destination).equal(getsize(source))) {
		return false;
	}
	return read_file(destination).equal(read_file(source));
}

// Pyodide loads every compiled module with local symbol visibility, so DuckDB's exports never
// reach the table later dynamic loads consult. Loading DuckDB's library again under the exact
// key it is recorded by, with global set, makes its exports global.
} // namespace

void promote_duckdb_module_to_global() {
	nb::module_ pyodide_js = nb::module_::import_("pyodide_js");
	nb::module_ js = nb::module_::import_("js");
	nb::object to_js = loader::import_from("pyodide.ffi", "to_js");

	nb::object emscripten = pyodide_js.attr("_module");
	nb::object libs = emscripten.attr("LDSO").attr("loadedLibsByName");
	std::optional<nb::str> key;
	for (nb::handle name : libs.attr("object_keys")()) {
		nb::str text = nb::str(name);
		if (nb::cast<std::string>(text).find("_duckdb.") != std::string::npos) {
			key = nb::borrow<nb::str>(name);
			break;
		}
	}
	if (!key) {
		raise_error(PyExc_RuntimeError, "could not find _duckdb's own module in Pyodide's LDSO.loadedLibsByName -- was "
		                                "`import duckdb` done before constructing this Model?");
	}
	nb::object record = nb::getattr(libs, *key);
	if (truthy(record.attr("global_"))) {
		return;
	}
	nb::dict flags;
	flags["global"] = true;
	flags["nodelete"] = true;
	nb::object options = to_js(flags, "dict_converter"_a = js.attr("Object").attr("fromEntries"));
	emscripten.attr("loadDynamicLibrary")(*key, options);
}

// The directory the package was imported from is on sys.path, so the file is expected there
// or in the package folder under it; the relative build paths come last.
nb::object find_bundled_extension_wasm() {
	std::vector<std::string> candidates;
	for (nb::handle entry : module_attr("sys", "path")) {
		std::string dir = text_of(entry);
		if (dir.empty()) {
			continue;
		}
		candidates.push_back(loader::path_join(dir, kWasmName));
		candidates.push_back(loader::path_join(dir, "kelvo_duckdb", kWasmName));
	}
	candidates.emplace_back("build/wasm_eh_pyodide/extension/vesk/vesk.duckdb_extension.wasm");
	candidates.emplace_back("./build/wasm_eh_pyodide/extension/vesk/vesk.duckdb_extension.wasm");
	for (const std::string &candidate : candidates) {
		std::string path = loader::abspath(candidate);
		if (loader::exists(path)) {
			return nb::str(path.c_str(), path.size());
		}
	}
	return nb::none();
}

bool load_vesk_extension_pyodide(nb::handle model) {
	// First: the engine's own dynamic load resolves DuckDB's symbols only after the promotion.
	promote_duckdb_module_to_global();
	nb::object found = find_bundled_extension_wasm();
	if (found.is_none()) {
		py_print("Error loading vesk: could not find vesk.duckdb_extension.wasm on sys.path");
		return false;
	}
	std::string source = text_of(found);
	std::string directory = extension_directory();
	module_attr("os", "makedirs")(directory, "exist_ok"_a = true);
	std::string destination = loader::path_join(directory, "vesk.duckdb_extension");
	if (!loader::exists(destination) || !copy_is_current(source, destination)) {
		write_file(destination, read_file(source));
	}

	bool loaded = loader::load_vesk_by_name(model);
	if (loaded) {
		py_print("LOADED VESK FROM: " + destination);
	}
	return loaded;
}

void bind_model_connection_pyodide(nb::module_ &) {
	nb::module_ m = submodule(kModule);
	m.attr("_DUCKDB_VERSION") = kDuckdbVersion;
	m.attr("_PLATFORM_TAG") = kPlatformTag;
	m.def("load_vesk_extension_pyodide", &load_vesk_extension_pyodide, "model"_a);
	m.def("_promote_duckdb_module_to_global", &promote_duckdb_module_to_global);
	m.def("_find_bundled_extension_wasm", &find_bundled_extension_wasm);
}

} // namespace kelvo
