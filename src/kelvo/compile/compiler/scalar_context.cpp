/*
 * Swaps a set of aggregate identities into a Lowering and a thread-local pointer together, and
 * puts both previous sets back when the scope ends.
 */
#include "kelvo/compile/compiler/scalar_context.hpp"

namespace kelvo {

namespace {

thread_local const AggIds *innermost = nullptr;

} // namespace

ScalarScope::ScalarScope(Lowering &cx, const AggIds &ids) : cx_(cx), previous_(cx.scalar), previous_thread_(innermost) {
	// Only the address is kept, so the set must outlive the scope.
	cx_.scalar = &ids;
	innermost = &ids;
}

ScalarScope::~ScalarScope() {
	cx_.scalar = previous_;
	innermost = previous_thread_;
}

const AggIds *thread_scalar_ids() {
	return innermost;
}

nb::object scalar_ids_object(const AggIds *ids) {
	nb::set out;
	if (ids) {
		for (const PyObject *id : *ids) {
			out.add(nb::steal(PyLong_FromVoidPtr(const_cast<PyObject *>(id))));
		}
	}
	return nb::frozenset(out);
}

} // namespace kelvo
