/*
 * Keeps items in a Python dict under a key taken from each item's class, so the dict gives both
 * uniqueness and insertion order. Adding and membership tests derive the key through the same
 * function, and a bulk update goes through the single add.
 */
#include "kelvo/compile/compiler/ordered_var_set.hpp"

namespace kelvo {

nb::object dedup_key(nb::handle item) {
	static PyObject *name = PyUnicode_InternFromString("_dedup_key");
	PyTypeObject *type = Py_TYPE(item.ptr());
	PyObject *found = _PyType_Lookup(type, name); // borrowed
	if (!found) {
		// The address stays unique for a stored item because the dict holds a reference to it.
		return nb::steal(PyLong_FromVoidPtr(item.ptr()));
	}
	// As getattr(type(item), "_dedup_key") gives it: a function unbound, a classmethod bound.
	nb::object fn = nb::borrow(found);
	if (descrgetfunc get = Py_TYPE(found)->tp_descr_get) {
		fn = nb::steal(get(found, nullptr, reinterpret_cast<PyObject *>(type)));
		if (!fn.is_valid()) {
			throw nb::python_error();
		}
	}
	return fn(item);
}

void OrderedVarSet::add(nb::handle item) {
	nb::object key = dedup_key(item);
	if (!d.contains(key)) {
		d[key] = item;
	}
}

void OrderedVarSet::update(nb::handle items) {
	for (nb::handle item : nb::iter(items)) {
		add(item);
	}
}

bool OrderedVarSet::contains(nb::handle item) const {
	return d.contains(dedup_key(item));
}

std::vector<nb::object> OrderedVarSet::items() const {
	std::vector<nb::object> out;
	for (nb::handle value : d.values()) {
		out.push_back(nb::borrow(value));
	}
	return out;
}

OrderedVarSet *as_ordered_var_set(nb::handle h) {
	// An instance whose constructor has not run passes the type test but has no usable C++ object
	// behind it.
	if (!h.ptr() || !nb::isinstance<OrderedVarSet>(h) || !nb::inst_ready(h)) {
		return nullptr;
	}
	return nb::inst_ptr<OrderedVarSet>(h);
}

} // namespace kelvo
