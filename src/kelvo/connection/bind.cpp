#include "kelvo/connection/bind.hpp"

#include "kelvo/bindings/submodules.hpp"
#include "kelvo/connection/binders.hpp"

namespace kelvo {

void bind_connection(nb::module_ &root) {
	bind_model_connection(root);
	bind_model_connection_pyodide(root);
}

// Defined in the compiler area, which has no header for them yet; only the entry below calls them.
void bind_catalog_sync_epoch(nb::module_ &root);
void bind_vesk_join_optimizer(nb::module_ &root);

void bind_extension_loading(nb::module_ &root) {
	bind_connection(root);
	submodule("kelvo_duckdb.compiler");
	bind_catalog_sync_epoch(root);
	bind_vesk_join_optimizer(root);
}

} // namespace kelvo
