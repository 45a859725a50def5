/*
 * Wraps C API calls so that a failure is thrown as nb::python_error, while chosen outcomes, such
 * as a missing attribute, become an ordinary return value. Attribute probes pass through
 * attribute_or_absent, which tells absence from a real error, and attr_or adds a fallback on top.
 * is_instance_of asks module_present before it looks the class up, so the test does not import an
 * absent module.
 */
#include "kelvo/common/core/interp.hpp"

#include "kelvo/common/core/module_attr.hpp"

namespace kelvo {

namespace {

// A class can only exist once its module does: in sys.modules, or made by _kelvo and not yet
// imported. Anything else is not imported at all, which keeps `==` cheap while a subsystem is absent.
bool module_present(const char *module) {
	PyObject *loaded = PyDict_GetItemString(PyImport_GetModuleDict(), module); // borrowed
	if (loaded) {
		// A None entry in sys.modules makes an import of that name fail, so it counts as absent
		// and the registry is not consulted.
		return loaded != Py_None;
	}
	PyObject *kelvo = PyDict_GetItemString(PyImport_GetModuleDict(), "kelvo_duckdb._kelvo"); // borrowed
	if (!kelvo) {
		return false;
	}
	nb::object registry = attr_or(kelvo, "_cpp_modules", nb::none());
	// When the attribute is missing, the None fallback fails the dict check and the answer is
	// false.
	return PyDict_Check(registry.ptr()) && PyDict_GetItemString(registry.ptr(), module) != nullptr;
}

// The result of an attribute read; an invalid object when it raised AttributeError.
nb::object attribute_or_absent(PyObject *value) {
	if (value) {
		return nb::steal(value);
	}
	if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
		throw nb::python_error();
	}
	// The pending AttributeError has to be cleared, or later C API calls would run with an
	// exception already set.
	PyErr_Clear();
	return {};
}

nb::object checked(PyObject *value) {
	if (!value) {
		throw nb::python_error();
	}
	return nb::steal(value);
}

} // namespace

bool truthy(nb::handle h) {
	int rc = PyObject_IsTrue(h.ptr());
	if (rc < 0) {
		throw nb::python_error();
	}
	return rc == 1;
}

bool is_instance_of(nb::handle h, const char *module, const char *name) {
	if (!module_present(module)) {
		return false;
	}
	nb::object cls;
	try {
		cls = module_attr(module, name);
	} catch (nb::python_error &e) {
		if (e.matches(PyExc_ImportError) || e.matches(PyExc_AttributeError)) {
			return false;
		}
		throw;
	}
	int rc = PyObject_IsInstance(h.ptr(), cls.ptr());
	if (rc < 0) {
		throw nb::python_error();
	}
	return rc == 1;
}

nb::object attr_opt(nb::handle h, const char *name) {
	return attribute_or_absent(PyObject_GetAttrString(h.ptr(), name));
}

nb::object generic_attr_opt(nb::handle h, const char *name) {
	nb::str key(name);
	return attribute_or_absent(PyObject_GenericGetAttr(h.ptr(), key.ptr()));
}

nb::object attr_or(nb::handle h, const char *name, nb::handle fallback) {
	nb::object value = attr_opt(h, name);
	// An attribute whose value is None is still a valid object, so it is returned and does not
	// trigger the fallback.
	return value.is_valid() ? value : nb::borrow(fallback);
}

void generic_setattr(nb::handle self, const char *name, nb::handle value) {
	if (PyObject_GenericSetAttr(self.ptr(), nb::str(name).ptr(), value.ptr()) != 0) {
		throw nb::python_error();
	}
}

nb::dict instance_dict(nb::handle self) {
	return nb::borrow<nb::dict>(nb::getattr(self, "__dict__"));
}

nb::object own_field(nb::handle obj, const char *name) {
	PyObject **dict = _PyObject_GetDictPtr(obj.ptr());
	// The first test covers types without an instance dict, the second an instance whose dict has
	// not been created yet.
	if (!dict || !*dict) {
		return nb::object();
	}
	PyObject *found = PyDict_GetItemString(*dict, name);
	return found ? nb::borrow(found) : nb::object();
}

bool contains(nb::handle container, nb::handle item) {
	int rc = PySequence_Contains(container.ptr(), item.ptr());
	if (rc < 0) {
		throw nb::python_error();
	}
	return rc == 1;
}

bool text_is(nb::handle h, std::string_view text) {
	if (!PyUnicode_Check(h.ptr())) {
		return false;
	}
	Py_ssize_t size = 0;
	const char *data = PyUnicode_AsUTF8AndSize(h.ptr(), &size);
	if (!data) {
		// A str holding a lone surrogate has no UTF-8 form; the error is dropped and the text
		// counts as unequal.
		PyErr_Clear();
		return false;
	}
	return std::string_view(data, static_cast<size_t>(size)) == text;
}

nb::object str_of(nb::handle h) {
	return checked(PyObject_Str(h.ptr()));
}

nb::object format_of(nb::handle h) {
	return checked(PyObject_Format(h.ptr(), nullptr));
}

std::string text_of(nb::handle h) {
	return nb::cast<std::string>(str_of(h));
}

std::string lower_text(std::string_view text) {
	return text_of(py_text(text).attr("lower")());
}

std::string lower_ascii(std::string_view text) {
	std::string out(text);
	for (char &c : out) {
		if (c >= 'A' && c <= 'Z') {
			// 'K' (75) plus 32 gives 'k' (107). Bytes of multi-byte UTF-8 characters lie outside A
			// to Z, so they stay intact.
			c = static_cast<char>(c + ('a' - 'A'));
		}
	}
	return out;
}

std::string repr_text(nb::handle h) {
	return nb::cast<std::string>(checked(PyObject_Repr(h.ptr())));
}

nb::list sorted_list(nb::handle items) {
	PyObject *out = PySequence_List(items.ptr());
	if (!out || PyList_Sort(out) != 0) {
		// out is null when listing failed, but an owned list when a comparison raised during
		// sorting, hence the null-tolerant release.
		Py_XDECREF(out);
		throw nb::python_error();
	}
	return nb::steal<nb::list>(out);
}

} // namespace kelvo
