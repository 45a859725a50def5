#include "kelvo/common/core/uninitialised.hpp"

#include "kelvo/common/core/signatures.hpp"

#include <cstddef>
#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#define Py_T_PYSSIZET T_PYSSIZET
#define Py_READONLY READONLY
#endif
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

namespace {

enum class Refusal { Call, Lookup, Generic };

// The wrapper of one C++-backed method: a method descriptor (an unbound call passes the instance
// first, as for a plain function), so a wrapped method costs one forwarding call.
struct Guard {
	PyObject ob_base;
	vectorcallfunc vectorcall;
	PyObject *wrapped;
	Refusal refusal;
};

PyTypeObject *guard_type = nullptr;
PyObject *guarded_classes = nullptr; // a set, owned for the interpreter's lifetime
PyObject *guards = nullptr;          // function -> its guard: a name bound twice stays one object
PyTypeObject *nb_function_types[2] = {nullptr, nullptr};

std::string name_of(PyTypeObject *t) {
	nb::object name = nb::steal(PyType_GetName(t));
	if (!name.is_valid()) {
		PyErr_Clear();
		return t->tp_name;
	}
	return nb::cast<std::string>(name);
}

// The first of the bound classes in the instance's MRO: the one whose __init__ did not run.
PyTypeObject *bound_class_of(PyTypeObject *t) {
	if (PyObject *mro = t->tp_mro) {
		for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
			PyObject *each = PyTuple_GET_ITEM(mro, i);
			if (PySet_Contains(guarded_classes, each) == 1) {
				return reinterpret_cast<PyTypeObject *>(each);
			}
		}
	}
	return t;
}

PyObject *refuse(PyObject *self, Refusal refusal) {
	PyTypeObject *type = Py_TYPE(self), *bound = bound_class_of(type);
	std::string message = name_of(type) + " object was not initialised";
	if (bound != type) {
		message +=
		    ": " + name_of(bound) + ".__init__ never ran (an __init__ of a subclass must call super().__init__())";
	}
	PyErr_SetString(refusal == Refusal::Lookup ? PyExc_AttributeError : PyExc_TypeError, message.c_str());
	return nullptr;
}

PyObject *guard_call(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
	auto *g = reinterpret_cast<Guard *>(callable);
	Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
	if (nargs > 0 && nb::inst_check(args[0]) && !nb::inst_ready(args[0])) {
		if (g->refusal == Refusal::Generic && nargs == 2 && !kwnames) {
			return PyObject_GenericGetAttr(args[0], args[1]);
		}
		return refuse(args[0], g->refusal);
	}
	return PyObject_Vectorcall(g->wrapped, args, nargsf, kwnames);
}

PyObject *guard_get(PyObject *self, PyObject *obj, PyObject *) {
	if (!obj || obj == Py_None) {
		return Py_NewRef(self);
	}
	return PyMethod_New(self, obj);
}

// Introspection (__name__, __doc__, __qualname__, the signature) reads the wrapped function; the
// descriptor's own protocol stays its own.
PyObject *guard_getattro(PyObject *self, PyObject *name) {
	auto *g = reinterpret_cast<Guard *>(self);
	if (PyUnicode_Check(name)) {
		std::string_view text(PyUnicode_AsUTF8(name));
		if (text == "__wrapped__") {
			return Py_NewRef(g->wrapped);
		}
		if (text == "__get__" || text == "__call__" || text == "__class__") {
			return PyObject_GenericGetAttr(self, name);
		}
		if (text == "__signature__") {
			try {
				nb::object signature = compiled_signature(g->wrapped);
				return (signature.is_valid() ? signature : nb::none()).release().ptr();
			} catch (nb::python_error &e) {
				e.restore();
				return nullptr;
			}
		}
	}
	return PyObject_GetAttr(g->wrapped, name);
}

PyObject *guard_repr(PyObject *self) {
	return PyObject_Repr(reinterpret_cast<Guard *>(self)->wrapped);
}

int guard_traverse(PyObject *self, visitproc visit, void *arg) {
	Py_VISIT(Py_TYPE(self));
	Py_VISIT(reinterpret_cast<Guard *>(self)->wrapped);
	return 0;
}

int guard_clear(PyObject *self) {
	Py_CLEAR(reinterpret_cast<Guard *>(self)->wrapped);
	return 0;
}

void guard_dealloc(PyObject *self) {
	PyTypeObject *type = Py_TYPE(self);
	PyObject_GC_UnTrack(self);
	guard_clear(self);
	type->tp_free(self);
	Py_DECREF(type);
}

// pydoc reads an instance's own __doc__ past the type's attribute lookup; the getter hands it the
// wrapped function's, so help() shows every guarded method's docstring.
PyObject *guard_doc(PyObject *self, void *) {
	return PyObject_GetAttrString(reinterpret_cast<Guard *>(self)->wrapped, "__doc__");
}

PyGetSetDef guard_getset[] = {{"__doc__", &guard_doc, nullptr, nullptr, nullptr},
                              {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMemberDef guard_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Guard, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyType_Slot guard_slots[] = {{Py_tp_dealloc, reinterpret_cast<void *>(&guard_dealloc)},
                             {Py_tp_traverse, reinterpret_cast<void *>(&guard_traverse)},
                             {Py_tp_clear, reinterpret_cast<void *>(&guard_clear)},
                             {Py_tp_call, reinterpret_cast<void *>(&PyVectorcall_Call)},
                             {Py_tp_descr_get, reinterpret_cast<void *>(&guard_get)},
                             {Py_tp_getattro, reinterpret_cast<void *>(&guard_getattro)},
                             {Py_tp_repr, reinterpret_cast<void *>(&guard_repr)},
                             {Py_tp_members, guard_members},
                             {Py_tp_getset, guard_getset},
                             {0, nullptr}};

PyType_Spec guard_spec = {"kelvo_duckdb._kelvo.initialised_method", sizeof(Guard), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                              Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                          guard_slots};

// nanobind's functions and methods, and the C-level method descriptors a class may be given
// (the proxy's statement methods); a guard already in place is not wrapped again.
bool is_cpp_function(nb::handle h) {
	PyTypeObject *type = h.ptr() ? Py_TYPE(h.ptr()) : nullptr;
	return type && (type == nb_function_types[0] || type == nb_function_types[1] || type == &PyMethodDescr_Type);
}

nb::object make_guard(nb::handle wrapped, Refusal refusal) {
	if (PyObject *known = PyDict_GetItemWithError(guards, wrapped.ptr())) {
		return nb::borrow(known);
	}
	if (PyErr_Occurred()) {
		throw nb::python_error();
	}
	Guard *g = PyObject_GC_New(Guard, guard_type);
	if (!g) {
		throw nb::python_error();
	}
	g->vectorcall = &guard_call;
	g->wrapped = Py_NewRef(wrapped.ptr());
	g->refusal = refusal;
	PyObject_GC_Track(g);
	nb::object guard = nb::steal(reinterpret_cast<PyObject *>(g));
	if (PyDict_SetItem(guards, wrapped.ptr(), guard.ptr()) != 0) {
		throw nb::python_error();
	}
	return guard;
}

Refusal refusal_for(std::string_view name) {
	if (name == "__getattr__") {
		return Refusal::Lookup;
	}
	if (name == "__getattribute__") {
		return Refusal::Generic;
	}
	return Refusal::Call;
}

nb::object guarded_accessor(nb::handle accessor) {
	return is_cpp_function(accessor) ? make_guard(accessor, Refusal::Call) : nb::borrow(accessor);
}

void ensure_guard_type() {
	if (!guard_type) {
		guard_type = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&guard_spec));
		if (!guard_type) {
			throw nb::python_error();
		}
		guarded_classes = PySet_New(nullptr);
		guards = PyDict_New();
		nb::object free_function = nb::cpp_function([] {});
		nb::object method = nb::cpp_function([](nb::handle) {}, nb::is_method());
		nb_function_types[0] = Py_TYPE(free_function.ptr());
		nb_function_types[1] = Py_TYPE(method.ptr());
	}
}

void guard_class(nb::handle cls) {
	ensure_guard_type();
	if (PySet_Add(guarded_classes, cls.ptr()) != 0) {
		throw nb::python_error();
	}
	// A copy: replacing entries while walking the class's own dict would upset the walk.
	nb::dict own = nb::steal<nb::dict>(PyDict_Copy(reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict));
	nb::handle property_type(reinterpret_cast<PyObject *>(&PyProperty_Type));
	for (auto [key, value] : own) {
		if (!PyUnicode_Check(key.ptr())) {
			continue;
		}
		std::string_view name(PyUnicode_AsUTF8(key.ptr()));
		if (name == "__init__" || name == "__new__") {
			continue;
		}
		if (is_cpp_function(value)) {
			nb::setattr(cls, key, make_guard(value, refusal_for(name)));
		} else if (Py_TYPE(value.ptr()) == &PyProperty_Type) {
			nb::object get = value.attr("fget"), set = value.attr("fset"), del = value.attr("fdel");
			if (is_cpp_function(get) || is_cpp_function(set) || is_cpp_function(del)) {
				nb::setattr(cls, key,
				            property_type(guarded_accessor(get), guarded_accessor(set), guarded_accessor(del),
				                          value.attr("__doc__")));
			}
		}
	}
}

} // namespace

void refuse_uninitialised(nb::handle cls) {
	guard_class(cls);
}

nb::object refusing_uninitialised(nb::handle method) {
	ensure_guard_type();
	return make_guard(method, Refusal::Call);
}

void check_initialised(nb::handle self) {
	if (nb::inst_check(self) && !nb::inst_ready(self)) {
		refuse(self.ptr(), Refusal::Call);
		throw nb::python_error();
	}
}

void refuse_uninitialised_instances(nb::module_ &root) {
	// Classes guarded early by their binder are walked again: methods added since get theirs.
	nb::set seen;
	std::vector<nb::object> pending;
	auto consider = [&](nb::handle h) {
		if (nb::type_check(h) && !seen.contains(h)) {
			seen.add(h);
			pending.push_back(nb::borrow(h));
		}
	};
	nb::list modules = nb::borrow<nb::dict>(root.attr("_cpp_modules")).values();
	modules.append(root);
	for (nb::handle mod : modules) {
		for (nb::handle value : nb::borrow<nb::dict>(mod.attr("__dict__")).values()) {
			consider(value);
		}
	}
	while (!pending.empty()) {
		nb::object cls = std::move(pending.back());
		pending.pop_back();
		guard_class(cls);
		for (nb::handle base : nb::borrow<nb::tuple>(cls.attr("__mro__"))) {
			consider(base);
		}
		for (nb::handle sub : cls.attr("__subclasses__")()) {
			consider(sub);
		}
	}
	// A module's public compiled functions go through a guard too, which answers inspect.signature
	// (help() and editors read it); one guard per function, so a name re-exported elsewhere is the
	// same object there.
	for (nb::handle mod : modules) {
		nb::dict own = nb::steal<nb::dict>(PyDict_Copy(mod.attr("__dict__").ptr()));
		for (auto [key, value] : own) {
			if (PyUnicode_Check(key.ptr()) && PyUnicode_AsUTF8(key.ptr())[0] != '_' && value.ptr() &&
			    Py_TYPE(value.ptr()) == nb_function_types[0]) {
				nb::setattr(mod, key, make_guard(value, Refusal::Call));
			}
		}
	}
}

} // namespace kelvo
