// kelvo_duckdb.model_connection: joins a model's connection to the vesk engine and prepares it.
//
// Nothing here raises for a failed load: failures are printed and reported through the result,
// and the model decides what a missing engine means. Only ordinary exceptions are caught.
#include "kelvo/database/connection/model_connection.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/pyio.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/database/connection/binders.hpp"
#include "kelvo/database/connection/loader_support.hpp"
#include "kelvo/database/connection/model_connection_pyodide.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/database/proxy/connection_state.hpp"
#include "kelvo/database/proxy/transactions.hpp"

#include <array>
#include <initializer_list>
#include <optional>
#include <string>

namespace kelvo {

namespace {

constexpr const char *kModule = "kelvo_duckdb.model_connection";

constexpr const char *kVeskRelease = "build/release/extension/vesk/vesk.duckdb_extension";
constexpr const char *kVeskDebug = "build/debug/extension/vesk/vesk.duckdb_extension";
constexpr const char *kTabfmBuilt = "build/release/extension/anofox_tabfm/anofox_tabfm.duckdb_extension";

// Where the package lies. The two halves can live apart: an editable development install keeps
// the Python files in the checkout (python/kelvo_duckdb/) but installs the compiled files
// (_kelvo, vesk.duckdb_extension) under build/dev/install/platlib/kelvo_duckdb/. So:
//  - the package directory, where the installed engine is looked for, is the directory of the
//    compiled _kelvo module;
//  - the repository root is two levels above the directory of kelvo_duckdb/__init__.py, which
//    in a checkout is the source tree whose build/release/extension/vesk/ our build writes.
// In a regular install both files sit in site-packages/kelvo_duckdb/, the package directory is
// that folder and the root lies outside any source tree, so the installed copy is the one found.
struct PackagePlaces {
	std::string package_dir;
	std::string repository_root;
};

PackagePlaces package_places() {
	std::string compiled = text_of(module_attr("kelvo_duckdb._kelvo", "__file__"));
	std::string init_file = text_of(module_attr("kelvo_duckdb", "__file__"));
	std::string python_dir = loader::dirname(loader::abspath(init_file));
	return {loader::dirname(loader::abspath(compiled)), loader::dirname(loader::dirname(python_dir))};
}

// Relative build paths are taken against the repository root, never the working directory: a
// program started in some other folder must not load an unsigned native file that lies there.
// Against one root the list's plain, "./" and root-joined forms are one path, so each is tried once.
std::array<std::string, 3> vesk_candidates(const PackagePlaces &at) {
	return {
	    loader::path_join(at.repository_root, kVeskRelease),
	    loader::path_join(at.repository_root, kVeskDebug),
	    loader::path_join(at.package_dir, "vesk.duckdb_extension"),
	};
}

std::array<std::string, 2> tabfm_candidates(const PackagePlaces &at) {
	return {
	    loader::path_join(at.repository_root, kTabfmBuilt),
	    loader::path_join(at.package_dir, "anofox_tabfm.duckdb_extension"),
	};
}

// LOADs the first existing candidate that loads; a candidate is tested only when every earlier
// one failed. Returns the path that loaded.
template <size_t N>
std::optional<std::string> load_first(nb::handle model, const std::array<std::string, N> &candidates,
                                      const char *loaded_line) {
	for (const std::string &candidate : candidates) {
		std::string path = loader::abspath(candidate);
		if (!loader::exists(path)) {
			continue;
		}
		bool loaded = false;
		guard_ordinary(
		    [&] {
			    loader::run_statement(model, "LOAD " + sql_string_literal(path) + ";");
			    loaded = true;
		    },
		    [&](nb::python_error &e) { py_print("Error loading " + path + ": " + error_text(e)); });
		if (loaded) {
			py_print(loaded_line + path);
			return path;
		}
	}
	return std::nullopt;
}

// Runs each statement of an extension's macro DDL, read from the one-row list `select_ddl` gives.
void run_macro_ddl(nb::handle model, const std::string &select_ddl) {
	nb::object rows = loader::run_statement(model, select_ddl).attr("fetchall")();
	for (nb::handle row : rows) {
		loader::run_statement(model, text_of(row[0]));
	}
}

} // namespace

bool running_under_pyodide() {
	try {
		nb::module_::import_("pyodide_js");
	} catch (nb::python_error &e) {
		if (e.matches(PyExc_ImportError)) {
			return false;
		}
		throw;
	}
	return true;
}

bool load_vesk_extension(nb::handle model) {
	if (running_under_pyodide()) {
		bool loaded = load_vesk_extension_pyodide(model);
		if (loaded) {
			post_load_vesk_extension(model);
		}
		return loaded;
	}

	bool loaded = load_first(model, vesk_candidates(package_places()), "LOADED VESK FROM: ").has_value();
	if (!loaded) {
		loaded = loader::load_vesk_by_name(model);
	}
	if (loaded) {
		post_load_vesk_extension(model);
	}
	return loaded;
}

void post_load_vesk_extension(nb::handle model) {
	auto step = [](const char *warning, auto &&body) {
		guard_ordinary(body, [&](nb::python_error &e) { py_print(warning + error_text(e)); });
	};

	// The catalog belongs to the database: this also drops other models' registrations there,
	// and the epoch bump below makes every model rebuild its own at its next compile.
	step("WARNING: vesk_clear_catalog() failed after loading vesk: ",
	     [&] { loader::run_statement(model, "SELECT vesk_clear_catalog();"); });
	step("WARNING: invalidate_sync_epoch() failed after loading vesk: ",
	     [&] { loader::import_from("kelvo_duckdb.compiler.catalog_sync", "invalidate_sync_epoch")(); });
	step("WARNING: setting enable_vesk_join failed after loading vesk: ", [&] {
		nb::object enabled = loader::import_from("kelvo_duckdb.compiler.vesk_join_optimizer", "is_vesk_join_enabled")();
		std::string word = truthy(enabled) ? "true" : "false";
		run_in_every_session(model_con(model), "enable_vesk_join", "SET enable_vesk_join = " + word + ";");
	});
	step("WARNING: creating vesk's macros failed after loading vesk: ", [&] { prepare_vesk_macros(model); });
	step("WARNING: setting vesk_onnxruntime_override_path failed after loading vesk: ", [&] {
		nb::object path = call_module_function(kModule, "_resolve_onnxruntime_lib_path");
		if (path.is_none()) {
			return;
		}
		std::string text = text_of(path);
		if (!text.empty()) {
			run_in_every_session(model_con(model), "vesk_onnxruntime_override_path",
			                     "SET vesk_onnxruntime_override_path = " + sql_string_literal(text) + ";");
		}
	});
}

namespace {

// Strategy one: the runtime already mapped into this process, accepted only from inside the
// installed package. Another runtime may be mapped too (anofox_tabfm links its own, older one)
// and must never be handed to the engine. Any OSError just ends this strategy.
std::optional<std::string> mapped_onnxruntime(const std::string &package_dir) {
	std::optional<std::string> found;
	std::string inside = package_dir + text_of(module_attr("os", "sep"));
	try {
		loader::with_open_file("/proc/self/maps", "r", [&](nb::handle maps) {
			for (nb::handle raw : maps) {
				std::string line = text_of(raw);
				if (line.find("libonnxruntime.so") == std::string::npos) {
					continue;
				}
				if (!line.empty() && line.back() == '\n') {
					line.pop_back();
				}
				nb::list fields = nb::borrow<nb::list>(nb::str(line.c_str(), line.size()).attr("split")());
				std::string path = loader::realpath(text_of(fields[nb::len(fields) - 1]));
				if (loader::os_path_test("isfile", path) && path.rfind(inside, 0) == 0) {
					found = path;
					return;
				}
			}
		});
	} catch (nb::python_error &e) {
		if (!e.matches(PyExc_OSError)) {
			throw;
		}
		return std::nullopt;
	}
	return found;
}

// Strategy two: the library file shipped in the package's capi folder; a real file is preferred
// over the symbolic links that point at it.
nb::object shipped_onnxruntime(const std::string &module_dir) {
	nb::module_ glob = nb::module_::import_("glob");
	std::string capi = nb::cast<std::string>(glob.attr("escape")(loader::path_join(module_dir, "capi")));
	nb::list matches;
	for (const char *pattern : {"libonnxruntime.so.*", "libonnxruntime*.dylib"}) {
		for (nb::handle match : glob.attr("glob")(loader::path_join(capi, pattern))) {
			matches.append(match);
		}
	}
	matches.sort();
	for (nb::handle match : matches) {
		std::string path = text_of(match);
		if (loader::os_path_test("isfile", path) && !loader::os_path_test("islink", path)) {
			return nb::borrow(match);
		}
	}
	if (nb::len(matches) > 0) {
		return matches[0];
	}
	return nb::none();
}

} // namespace

nb::object resolve_onnxruntime_lib_path() {
	nb::object onnxruntime;
	try {
		onnxruntime = nb::module_::import_("onnxruntime");
	} catch (nb::python_error &e) {
		if (e.matches(PyExc_ImportError)) {
			return nb::none();
		}
		throw;
	}
	std::string module_dir = loader::dirname(text_of(onnxruntime.attr("__file__")));
	if (std::optional<std::string> mapped = mapped_onnxruntime(loader::realpath(module_dir))) {
		return nb::str(mapped->c_str(), mapped->size());
	}
	return shipped_onnxruntime(module_dir);
}

namespace {

// lib_lightgbm.so of the installed lightgbm package, found without importing it; '' without it.
std::string lightgbm_library() {
	nb::object spec = module_attr("importlib.util", "find_spec")("lightgbm");
	if (spec.is_none() || spec.attr("origin").is_none()) {
		return "";
	}
	std::string path = loader::path_join(loader::dirname(text_of(spec.attr("origin"))), "lib", "lib_lightgbm.so");
	return loader::exists(path) ? path : "";
}

} // namespace

void prepare_vesk_macros(nb::handle model) {
	run_macro_ddl(model, "SELECT unnest(vesk_macro_ddl());");
}

namespace {

// Whether the catalog lists any of `names`, read off it by a query that cannot fail (but takes a
// while: it lists every function, so several names share one listing).
bool any_function_listed(nb::handle model, std::initializer_list<const char *> names) {
	std::string listed;
	for (const char *name : names) {
		listed += std::string(listed.empty() ? "" : ", ") + "'" + name + "'";
	}
	nb::object row =
	    loader::run_statement(model, "SELECT count(*) FROM duckdb_functions() WHERE function_name IN (" + listed + ");")
	        .attr("fetchone")();
	return nb::cast<long long>(row[0]) > 0;
}

} // namespace

bool tabfm_functions_visible(nb::handle model) {
	// Outside an explicit transaction each statement begins one of its own, which sees them.
	return !in_transaction(model_con(model)) || any_function_listed(model, {"tabfm_standin_version", "tabfm_classify"});
}

bool prepare_tabfm_macros(nb::handle model) {
	bool standin = false;
	if (in_transaction(model_con(model))) {
		// A failing statement would end the caller's transaction.
		standin = any_function_listed(model, {"tabfm_standin_version"});
	} else {
		guard_ordinary(
		    [&] {
			    loader::run_statement(model, "SELECT tabfm_standin_version();");
			    standin = true;
		    },
		    [&](nb::python_error &) {});
	}
	if (!standin) {
		return false;
	}
	bool created = false;
	guard_ordinary(
	    [&] {
		    nb::object rows = loader::run_statement(model, "SELECT unnest(tabfm_macro_ddl(" +
			                                                   sql_string_literal(lightgbm_library()) + "));")
			                      .attr("fetchall")();
		    for (nb::handle row : rows) {
			    loader::run_statement(model, text_of(row[0]));
		    }
		    created = true;
	    },
	    [&](nb::python_error &e) { py_print("WARNING: creating the anofox_tabfm macros failed: " + error_text(e)); });
	return created;
}

bool load_anofox_tabfm_extension(nb::handle model) {
	if (load_first(model, tabfm_candidates(package_places()), "LOADED ANOFOX_TABFM FROM: ")) {
		prepare_tabfm_macros(model);
		return true;
	}
	bool loaded = false;
	guard_ordinary(
	    [&] {
		    loader::run_statement(model, "INSTALL anofox_tabfm FROM community;");
		    loader::run_statement(model, "LOAD anofox_tabfm;");
		    loaded = true;
	    },
	    [&](nb::python_error &e) {
		    py_print("Error loading anofox_tabfm (needed for TabICL predictive reasoning): " + error_text(e) +
			         " Run scripts/setup to build it, or check network access to DuckDB's community extension "
			         "repository.");
	    });
	if (loaded) {
		py_print("LOADED ANOFOX_TABFM FROM: community extension repository");
	}
	return loaded;
}

void bind_model_connection(nb::module_ &) {
	nb::module_ m = submodule(kModule);
	m.def("load_vesk_extension", &load_vesk_extension, "model"_a);
	m.def("_post_load_vesk_extension", &post_load_vesk_extension, "model"_a);
	m.def("_running_under_pyodide", &running_under_pyodide);
	m.def("_resolve_onnxruntime_lib_path", &resolve_onnxruntime_lib_path);
	m.def("load_anofox_tabfm_extension", &load_anofox_tabfm_extension, "model"_a);
	m.def("prepare_tabfm_macros", &prepare_tabfm_macros, "model"_a);
	m.def("prepare_vesk_macros", &prepare_vesk_macros, "model"_a);
}

} // namespace kelvo
