/*
 * Builds the _kelvo extension module: importing it prepares the submodules, then runs the binders
 * one by one on the same root. Their order matters, because some binders use what earlier ones put
 * in place, and an exception in one fails the import.
 */
#include "kelvo/bindings/submodules.hpp"
#include "kelvo/catalog/bind.hpp"
#include "kelvo/compiler/bind.hpp"
#include "kelvo/connection/bind.hpp"
#include "kelvo/core/python.hpp"

namespace kelvo {
// Declared by hand, so a definition whose parameters change still compiles and fails only at
// linking or loading.
void bind_testing(nb::module_ &root);
void bind_active_model(nb::module_ &root);
void bind_statement_text(nb::module_ &root);
void bind_connection_proxy(nb::module_ &root);
void bind_model_helpers(nb::module_ &root);
void bind_model_sql(nb::module_ &root);
void bind_expressions(nb::module_ &root);
void bind_model(nb::module_ &root);
void bind_rule_settling(nb::module_ &root);
void bind_types(nb::module_ &root);
void bind_schema(nb::module_ &root);
void bind_data_wrappers(nb::module_ &root);
void bind_model_data(nb::module_ &root);
void bind_loader_helpers(nb::module_ &root);
void bind_package_entry(nb::module_ &root);
} // namespace kelvo

NB_MODULE(_kelvo, m) {
	kelvo::init_submodules(m);
	// The result is dropped: the call is made for its effect, ahead of binders that fill modules
	// beneath this name, such as catalog_sync.
	kelvo::submodule("kelvo_duckdb.compiler");
	kelvo::bind_active_model(m);
	kelvo::bind_compiler(m);
	kelvo::bind_statement_text(m);
	kelvo::bind_connection_proxy(m);
	// Keep this between bind_connection_proxy, which supplies the lock type for resyncs, and
	// bind_schema, which exposes the batch's queue.
	kelvo::bind_catalog(m);
	kelvo::bind_model_helpers(m);
	kelvo::bind_model_sql(m);
	kelvo::bind_loader_helpers(m);
	kelvo::bind_expressions(m);
	kelvo::bind_types(m);
	kelvo::bind_schema(m);
	kelvo::bind_data_wrappers(m);
	kelvo::bind_model_data(m);
	kelvo::bind_model(m);
	kelvo::bind_rule_settling(m);
	kelvo::bind_package_entry(m);
	kelvo::bind_testing(m);
	kelvo::bind_connection(m);
}
