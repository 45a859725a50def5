#pragma once
#include "kelvo/common/core/python.hpp"
#include "kelvo/common/core/recursion.hpp"

namespace kelvo {

// Cyclic-GC support for a bound class T that holds Python references.
// T provides `template <class F> void for_each_ref(F &&f)`, calling f(nb::object &) on every
// reference it owns. The slots also cover the instance __dict__ of nb::dynamic_attr() classes.
//
//   nb::class_<T>(m, "T", nb::dynamic_attr(), nb::type_slots(gc_slots<T>()))
template <class T>
struct GcSupport {
	static int traverse(PyObject *self, visitproc visit, void *arg) {
		Py_VISIT(Py_TYPE(self));
		if (PyObject **dict = _PyObject_GetDictPtr(self)) {
			Py_VISIT(*dict);
		}
		if (!nb::inst_ready(self)) {
			return 0;
		}
		int rc = 0;
		nb::inst_ptr<T>(self)->for_each_ref([&](nb::object &ref) {
			if (rc == 0 && ref.ptr()) {
				rc = visit(ref.ptr(), arg);
			}
		});
		return rc;
	}
	static int clear(PyObject *self) {
		if (PyObject **dict = _PyObject_GetDictPtr(self)) {
			Py_CLEAR(*dict);
		}
		if (nb::inst_ready(self)) {
			nb::inst_ptr<T>(self)->for_each_ref([](nb::object &ref) { ref.reset(); });
		}
		return 0;
	}
	static inline PyType_Slot slots[] = {{Py_tp_traverse, reinterpret_cast<void *>(&traverse)},
	                                     {Py_tp_clear, reinterpret_cast<void *>(&clear)},
	                                     {0, nullptr}};
};

template <class T>
PyType_Slot *gc_slots() {
	return GcSupport<T>::slots;
}

// For a destructor: hands every field of `t` to release_deferred, so a chain of such objects
// nested hundreds of thousands deep is released without exhausting the C stack.
template <class T>
void release_fields(T &t) {
	t.for_each_ref([](nb::object &o) { release_deferred(std::move(o)); });
}

} // namespace kelvo
