/*
 * Runs the Datalog binders on one root module, the driver last because it imports modules bound
 * earlier.
 */
#include "kelvo/rules/datalog/bind.hpp"

#include "kelvo/rules/datalog/binders.hpp"

namespace kelvo {

void bind_datalog(nb::module_ &root) {
	bind_semiring(root);
	bind_rule(root);
	bind_scc(root);
	bind_helpers(root);
	bind_registration(root);
	bind_magic(root);
	bind_rule_result(root);
	bind_driver(root);
}

} // namespace kelvo
