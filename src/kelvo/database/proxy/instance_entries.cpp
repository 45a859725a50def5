/*
 * Looks names up straight in an object's instance dictionary, so class attributes and
 * `__getattr__` play no part. Look-ups hand out borrowed references, while `take_entry` returns
 * one the caller owns.
 */
#include "kelvo/database/proxy/instance_entries.hpp"

#include "kelvo/common/core/hot_path.hpp"

namespace kelvo {

PyObject *EntryKey::make() const {
	// The reference is kept for good; a failure leaves `object_` null, so the next `get` tries
	// again.
	object_ = PyUnicode_InternFromString(text_);
	if (!object_) {
		throw nb::python_error();
	}
	return object_;
}

KELVO_HOT PyObject *own_dict(nb::handle obj) {
	PyObject **dict = _PyObject_GetDictPtr(obj.ptr());
	return dict ? *dict : nullptr;
}

PyObject *own_entry(nb::handle obj, const EntryKey &key) {
	return dict_entry(own_dict(obj), key);
}

KELVO_HOT PyObject *dict_entry(PyObject *dict, const EntryKey &key) {
	if (!dict || PyDict_GET_SIZE(dict) == 0) {
		return nullptr;
	}
#if PY_VERSION_HEX >= 0x030D0000
	// Tells a missing key from an error without asking the thread state.
	PyObject *value = nullptr;
	int found = PyDict_GetItemRef(dict, key.get(), &value);
	if (found < 0) {
		throw nb::python_error();
	}
	Py_XDECREF(value); // the dictionary keeps it
	return value;
#else
	PyObject *value = PyDict_GetItemWithError(dict, key.get());
	if (!value && PyErr_Occurred()) {
		throw nb::python_error();
	}
	return value;
#endif
}

nb::object take_entry(nb::handle obj, const EntryKey &key) {
	PyObject *value = own_entry(obj, key);
	if (!value) {
		return nb::object();
	}
	// Owned before the deletion, which may drop the last other reference to the value.
	nb::object taken = nb::borrow(value);
	if (PyDict_DelItem(own_dict(obj), key.get()) != 0) {
		throw nb::python_error();
	}
	return taken;
}

} // namespace kelvo
