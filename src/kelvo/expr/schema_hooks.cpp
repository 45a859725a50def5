/*
 * Keeps one process-wide set of hooks through which expression nodes read concepts; reading before
 * installation raises RuntimeError, and reinstalling replaces the set.
 */
#include "kelvo/expr/schema_hooks.hpp"

#include "kelvo/core/errors.hpp"

namespace kelvo {

namespace {

SchemaHooks installed;
bool ready = false;

} // namespace

void install_schema_hooks(const SchemaHooks &hooks) {
	installed = hooks;
	ready = true;
}

const SchemaHooks &schema_hooks() {
	if (!ready) {
		raise_error(PyExc_RuntimeError, "the schema area is not bound: expression nodes cannot read concepts");
	}
	return installed;
}

} // namespace kelvo
