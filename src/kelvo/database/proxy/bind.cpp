/*
 * Runs the proxy area's three binders in turn on one root module.
 */
#include "kelvo/database/proxy/bind.hpp"

#include "kelvo/database/proxy/binders.hpp"

namespace kelvo {

void bind_proxy(nb::module_ &root) {
	bind_statement_text(root);
	bind_connection_proxy(root);
	bind_column_cache(root);
}

} // namespace kelvo
