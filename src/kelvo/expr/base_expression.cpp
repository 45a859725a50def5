/*
 * Classifies Python objects as expression nodes and reads their attributes, truth and text,
 * turning Python failures into C++ exceptions. Classification asks the native node for its kind
 * first; the concept and property tests then fall back to an isinstance check on a class found by
 * module name, which is skipped while that module is absent. Recursive walks hold a guard that
 * compares the current stack address with a floor computed once per thread. Nearly everything here
 * calls the Python C API, so the interpreter lock must be held.
 */
#include "kelvo/expr/base_expression.hpp"
#include "kelvo/expr/nodes.hpp"

#include "kelvo/core/errors.hpp"
#include "kelvo/core/frames.hpp"
#include "kelvo/core/module_attr.hpp"
#include "kelvo/core/recursion.hpp"

#include <cstdint>
#include <string_view>

#if defined(__linux__) || defined(__APPLE__)
#include <pthread.h>
#endif

namespace kelvo {

const char *const kTruthMessage =
    "Kelvo expressions don't support Python's `and`/`or`/`not` (Python calls __bool__ on the operand(s), which "
    "can't be overloaded) -- use `&` for and, `|` for or, and not_(...)/`~` for not: (a & b) not (a and b), (a | b) "
    "not (a or b), not_(a)/~a not (not a).";

void BaseExpression::release_children() {
	// Each child is given away as an rvalue, so the node's fields must be taken as emptied
	// afterwards.
	visit_refs([](nb::object &ref) { release_deferred(std::move(ref)); });
}

BaseExpression *as_expression(nb::handle h) {
	// The readiness test matters for an object whose __init__ has not run: it has the right type,
	// but its C++ part is not constructed and must not be read.
	if (!h.ptr() || !nb::isinstance<BaseExpression>(h) || !nb::inst_ready(h)) {
		return nullptr;
	}
	return nb::cast<BaseExpression *>(h);
}

// Other also stands for null handles, unready nodes and plain Python objects, so callers that care
// must look further at it.
ExprKind kind_of(nb::handle h) {
	BaseExpression *node = as_expression(h);
	return node ? node->kind : ExprKind::Other;
}

namespace {

// Headroom left for raising the RecursionError and unwinding through the interpreter.
constexpr std::uintptr_t kStackReserve = 256 * 1024;

// Zero means the bounds are unknown and switches the check off. With an 8 MiB stack the floor lies
// 256 KiB above its low end, leaving 7.75 MiB for walks.
std::uintptr_t stack_floor() {
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
	pthread_attr_t attr;
	if (pthread_getattr_np(pthread_self(), &attr) != 0) {
		return 0;
	}
	void *low = nullptr;
	size_t size = 0;
	int rc = pthread_attr_getstack(&attr, &low, &size);
	// Destroyed before the result is examined, so the attributes are released on failure too.
	pthread_attr_destroy(&attr);
	return rc == 0 ? reinterpret_cast<std::uintptr_t>(low) + kStackReserve : 0;
#elif defined(__APPLE__)
	// macOS reports the high end of the stack, so the size is subtracted to reach the low end.
	auto top = reinterpret_cast<std::uintptr_t>(pthread_get_stackaddr_np(pthread_self()));
	return top - pthread_get_stacksize_np(pthread_self()) + kStackReserve;
#else
	return 0;
#endif
}

// Threads have stacks at different addresses and of different sizes, so one shared floor would be
// wrong for all but one of them.
thread_local const std::uintptr_t tls_stack_floor = stack_floor();

// The address of a local approximates the stack pointer, and the stack grows downwards, so a lower
// address means deeper. Returning the argument lets the check run inside WalkGuard's initialiser,
// before guard_ is constructed.
const char *checked_stack(const char *where) {
	char marker = 0;
	if (tls_stack_floor != 0 && reinterpret_cast<std::uintptr_t>(&marker) < tls_stack_floor) {
		PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
		throw nb::python_error();
	}
	return where;
}

// A class can only exist once its module does: in sys.modules, or made by _kelvo and not yet
// imported. Anything else is not imported at all, which keeps `==` cheap while a subsystem is absent.
bool module_present(const char *module) {
	PyObject *loaded = PyDict_GetItemString(PyImport_GetModuleDict(), module); // borrowed
	if (loaded) {
		// Python uses None in sys.modules to block an import, so such an entry counts as absent.
		return loaded != Py_None;
	}
	PyObject *kelvo = PyDict_GetItemString(PyImport_GetModuleDict(), "kelvo_duckdb._kelvo"); // borrowed
	if (!kelvo) {
		return false;
	}
	nb::object registry = attr_or(kelvo, "_cpp_modules", nb::none());
	return PyDict_Check(registry.ptr()) && PyDict_GetItemString(registry.ptr(), module) != nullptr;
}

} // namespace

WalkGuard::WalkGuard(const char *where) : guard_(checked_stack(where)) {
}

bool is_instance_of(nb::handle h, const char *module, const char *name) {
	if (!module_present(module)) {
		return false;
	}
	nb::object cls;
	try {
		cls = module_attr(module, name);
	} catch (nb::python_error &e) {
		// A module still being initialised may lack the class: that means no instance can exist
		// yet, while other errors are passed on.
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

namespace {

// The result of an attribute read; an invalid object when it raised AttributeError.
nb::object attribute_or_absent(PyObject *value) {
	if (value) {
		return nb::steal(value);
	}
	if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
		throw nb::python_error();
	}
	PyErr_Clear();
	return {};
}

} // namespace

nb::object attr_opt(nb::handle h, const char *name) {
	return attribute_or_absent(PyObject_GetAttrString(h.ptr(), name));
}

// Skips a class's __getattr__ and __getattribute__, which attr_opt runs, so a name that a hook
// would invent reads as absent. Descriptors and the instance dictionary still work.
nb::object generic_attr_opt(nb::handle h, const char *name) {
	nb::str key(name);
	return attribute_or_absent(PyObject_GenericGetAttr(h.ptr(), key.ptr()));
}

// The fallback replaces a missing attribute, not one that holds None.
nb::object attr_or(nb::handle h, const char *name, nb::handle fallback) {
	nb::object value = attr_opt(h, name);
	return value.is_valid() ? value : nb::borrow(fallback);
}

bool truthy(nb::handle h) {
	int rc = PyObject_IsTrue(h.ptr());
	if (rc < 0) {
		throw nb::python_error();
	}
	return rc == 1;
}

nb::object str_of(nb::handle h) {
	PyObject *text = PyObject_Str(h.ptr());
	if (!text) {
		throw nb::python_error();
	}
	return nb::steal(text);
}

// A null spec acts as the empty one, as in a plain f-string field, so a class with its own
// __format__ can differ here from str_of.
nb::object format_of(nb::handle h) {
	PyObject *text = PyObject_Format(h.ptr(), nullptr);
	if (!text) {
		throw nb::python_error();
	}
	return nb::steal(text);
}

Text &Text::lit(const char *text) {
	parts_.append(nb::str(text));
	return *this;
}

Text &Text::str(nb::handle value) {
	parts_.append(str_of(value));
	return *this;
}

Text &Text::fmt(nb::handle value) {
	parts_.append(format_of(value));
	return *this;
}

// The separator goes before each item but the first, so an empty iterable adds nothing.
Text &Text::join_str(nb::handle items, const char *sep) {
	bool first = true;
	for (nb::handle item : nb::iter(items)) {
		if (!first) {
			lit(sep);
		}
		first = false;
		str(item);
	}
	return *this;
}

// Joins the pieces in one pass and leaves them in place, so more can be added and done called
// again.
nb::str Text::done() const {
	return nb::borrow<nb::str>(nb::str("").attr("join")(parts_));
}

bool caller_is_internal(int back) {
	bool internal = false;
	guard_ordinary(
	    [&] {
		    std::optional<std::string> name = frame_module_name(back);
		    // The prefix is 12 characters long, so kelvo_duckdb.concept matches. A frame without a
		    // module name counts as external.
		    internal = name && std::string_view(*name).substr(0, 12) == "kelvo_duckdb";
	    },
	    [&](nb::python_error &) { internal = false; });
	return internal;
}

bool is_concept_like(nb::handle value) {
	ExprKind kind = kind_of(value);
	if (kind == ExprKind::Concept || kind == ExprKind::ConceptReference) {
		return true;
	}
	return is_instance_of(value, "kelvo_duckdb.concept", "Concept") ||
	       is_instance_of(value, "kelvo_duckdb.concept", "ConceptReference");
}

bool is_property_reference(nb::handle value) {
	return kind_of(value) == ExprKind::PropertyReference ||
	       is_instance_of(value, "kelvo_duckdb.expression", "PropertyReference");
}

namespace {

bool is_text(nb::handle h, std::string_view text) {
	if (!PyUnicode_Check(h.ptr())) {
		return false;
	}
	Py_ssize_t size = 0;
	const char *data = PyUnicode_AsUTF8AndSize(h.ptr(), &size);
	if (!data) {
		// A string with lone surrogates has no UTF-8 form; its error is cleared so that it does
		// not surface in a later, unrelated call.
		PyErr_Clear();
		return false;
	}
	return std::string_view(data, static_cast<size_t>(size)) == text;
}

bool is_boolean_op(nb::handle op) {
	for (const char *text : {"in", "<", ">=", "<=", ">", "=", "==", "not in", "|", "&", "!="}) {
		if (is_text(op, text)) {
			return true;
		}
	}
	return false;
}

} // namespace

// For an operator node the operator decides: a < b is boolean, a + b is not. Property references
// leave the switch and are judged by their declared type, and one with no property or type is not
// boolean.
bool is_boolean_valued(nb::handle value) {
	switch (kind_of(value)) {
	case ExprKind::Expression:
	case ExprKind::Exists:
		return is_boolean_op(nb::cast<Expression &>(value).op);
	case ExprKind::Negated:
	case ExprKind::Presence:
	case ExprKind::RelationshipCall:
	case ExprKind::PropertyReferenceCall:
	case ExprKind::Concept:
	case ExprKind::ConceptReference:
		return true;
	case ExprKind::PropertyReference:
		break;
	default:
		if (is_concept_like(value)) {
			return true;
		}
		if (!is_property_reference(value)) {
			return false;
		}
	}
	nb::object prop = attr_or(value, "prop_obj", nb::none());
	if (prop.is_none() || !truthy(prop)) {
		return false;
	}
	nb::object target_type = attr_or(prop, "target_type", nb::none());
	if (target_type.is_none()) {
		return false;
	}
	// The type may be an object, whose name must be exactly Boolean, or a plain string, which
	// matches in any case, such as BOOLEAN.
	if (PyObject_HasAttrString(target_type.ptr(), "name")) {
		if (is_text(attr_or(target_type, "name", nb::none()), "Boolean")) {
			return true;
		}
	}
	return PyUnicode_Check(target_type.ptr()) && is_text(target_type.attr("lower")(), "boolean");
}

} // namespace kelvo
