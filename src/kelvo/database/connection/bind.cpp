/*
 * Binds the native loader's Python module, then the Pyodide one, onto the root.
 */
#include "kelvo/database/connection/bind.hpp"

#include "kelvo/database/connection/binders.hpp"

namespace kelvo {

void bind_connection(nb::module_ &root) {
	bind_model_connection(root);
	bind_model_connection_pyodide(root);
}

} // namespace kelvo
