#pragma once
// Reads and writes of instance dictionaries by a fixed name, without ordinary attribute look-up:
// a proxy forwards names it lacks to its connection, and the statement path reads a few entries
// of the proxy and its model on every statement.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// A name used as a dictionary key, made into an interned Python text on first use and kept.
class EntryKey {
public:
	constexpr explicit EntryKey(const char *text) : text_(text) {
	}
	PyObject *get() const {
		return object_ ? object_ : make();
	}
	const char *text() const {
		return text_;
	}

private:
	PyObject *make() const;

	const char *text_;
	mutable PyObject *object_ = nullptr;
};

// The instance dictionary of `obj` (borrowed), or null while it has none.
PyObject *own_dict(nb::handle obj);
// dict[key] (borrowed), or null when absent or `dict` is null.
PyObject *dict_entry(PyObject *dict, const EntryKey &key);
// obj.__dict__[key] (borrowed), or null when absent.
PyObject *own_entry(nb::handle obj, const EntryKey &key);
// Removes the entry and returns its value; an invalid object when it was absent.
nb::object take_entry(nb::handle obj, const EntryKey &key);

} // namespace kelvo
