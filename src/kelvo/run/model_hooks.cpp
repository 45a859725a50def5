/*
 * Holds one process-wide set of hooks, which install_model_hooks must fill before model_hooks is
 * called; a later install replaces the earlier.
 */
#include "kelvo/run/model_hooks.hpp"

#include "kelvo/core/errors.hpp"

namespace kelvo {

namespace {

ModelHooks installed;
bool ready = false;

} // namespace

void install_model_hooks(const ModelHooks &hooks) {
	installed = hooks;
	ready = true;
}

const ModelHooks &model_hooks() {
	if (!ready) {
		raise_error(PyExc_RuntimeError, "the model area is not bound: a query cannot run");
	}
	return installed;
}

} // namespace kelvo
