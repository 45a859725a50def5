// The field encoder's inputs and the value leaves of node text: how a field's text is taken from a
// value, the leaves that plain values, lists and other host values become, and the writer's call.
#include "kelvo/compiler/node_lowering.hpp"

#include "kelvo/core/errors.hpp"
#include "kelvo/core/interp.hpp"
#include "kelvo/expr/base_expression.hpp"
#include "kelvo/load/sql_text.hpp"
#include "vesk/common/error.hpp"
#include "vesk/nodetext/write.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

namespace kelvo {

namespace {

std::string utf8(nb::handle text) {
	Py_ssize_t size = 0;
	const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
	if (!data) {
		throw nb::python_error();
	}
	return std::string(data, static_cast<size_t>(size));
}

// decimal.Decimal, imported once and kept for the life of the process.
nb::handle decimal_type() {
	static PyObject *type = nb::object(nb::module_::import_("decimal").attr("Decimal")).release().ptr();
	return type;
}

// An object whose own class this package defines.
bool is_library_object(nb::handle value) {
	nb::object module =
	    nb::steal(PyObject_GetAttrString(reinterpret_cast<PyObject *>(Py_TYPE(value.ptr())), "__module__"));
	if (!module.is_valid()) {
		PyErr_Clear();
		return false;
	}
	return PyUnicode_Check(module.ptr()) && std::string_view(utf8(module)).substr(0, 12) == "kelvo_duckdb";
}

std::string own_class_name(nb::handle value) {
	nb::object name = nb::steal(PyType_GetName(Py_TYPE(value.ptr())));
	if (!name.is_valid()) {
		throw nb::python_error();
	}
	return utf8(name);
}

// A text that the parameter fix-up of compiled SQL would take for the marker of a parameter.
void refuse_marker_text(nb::handle value, const std::string &text) {
	if (nt::parameter_marker_name("'" + text + "'")) {
		raise_error(PyExc_ValueError,
		            "vesk: the text value " + repr_text(value) +
		                " has the form of a query parameter's marker, so the compiled query would read it as that "
		                "parameter -- pass Parameter(...) for a parameter, or a text of another form");
	}
}

} // namespace

std::string field_text(nb::handle value) {
	if (value.is_none()) {
		return {};
	}
	if (PyUnicode_Check(value.ptr())) {
		return utf8(value);
	}
	return text_form(value);
}

std::string text_form(nb::handle value) {
	return utf8(str_of(value));
}

bool class_named(nb::handle value, const char *name) {
	return own_class_name(value) == name;
}

nb::object dict_field(nb::handle obj, const char *name) {
	PyObject **dict = _PyObject_GetDictPtr(obj.ptr());
	if (!dict || !*dict) {
		return {};
	}
	PyObject *found = PyDict_GetItemString(*dict, name); // borrowed
	return found ? nb::borrow(found) : nb::object();
}

nb::object dict_field_or_none(nb::handle obj, const char *name) {
	nb::object found = dict_field(obj, name);
	return found.is_valid() ? found : nb::none();
}

bool empty_sequence(nb::handle value) {
	return value.is_none() || nb::len(value) == 0;
}

std::vector<nb::object> items_of(nb::handle value) {
	std::vector<nb::object> out;
	if (value.is_none()) {
		return out;
	}
	for (nb::handle item : nb::iter(value)) {
		out.push_back(nb::borrow(item));
	}
	return out;
}

nb::object mapping_get(nb::handle mapping, nb::handle key) {
	if (mapping.is_none() || !contains(mapping, key)) {
		return nb::none();
	}
	return mapping[key];
}

std::vector<std::pair<nb::object, nb::object>> mapping_items(nb::handle mapping) {
	std::vector<std::pair<nb::object, nb::object>> out;
	if (mapping.is_none()) {
		return out;
	}
	for (nb::handle key : nb::iter(mapping)) {
		out.emplace_back(nb::borrow(key), mapping[key]);
	}
	return out;
}

std::optional<nt::Node> plain_value_leaf(nb::handle value) {
	PyObject *v = value.ptr();
	if (PyBool_Check(v)) {
		return value_leaf(v == Py_True ? "True" : "False");
	}
	if (PyLong_Check(v)) {
		// int's own digits, also for a subclass that prints otherwise (an IntEnum member).
		return value_leaf(utf8(nb::steal(PyLong_Type.tp_repr(v))));
	}
	if (PyFloat_Check(v)) {
		return value_leaf(nt::float_text(PyFloat_AsDouble(v)));
	}
	if (PyUnicode_Check(v)) {
		std::string text = utf8(value);
		refuse_marker_text(value, text);
		return value_leaf(sql_string_literal(text));
	}
	int decimal = PyObject_IsInstance(v, decimal_type().ptr());
	if (decimal < 0) {
		throw nb::python_error();
	}
	if (decimal == 1) {
		return value_leaf(utf8(decimal_type().attr("__str__")(value)));
	}
	return std::nullopt;
}

nt::Node list_leaf(Lowering &cx, nb::handle value) {
	std::vector<nb::object> members = items_of(value);
	if (PyAnySet_Check(value.ptr())) {
		// A set's iteration order follows hashes, which change between interpreters: its members
		// are put in their natural order, or in the order of their node texts when they have none.
		// Nodes are never compared: their `<` builds a node, whose truth value is an error.
		bool natural = std::none_of(members.begin(), members.end(),
		                            [](const nb::object &m) { return as_expression(m) || is_library_object(m); });
		if (natural) {
			try {
				nb::object sorted = nb::module_::import_("builtins").attr("sorted")(value);
				members = items_of(sorted);
			} catch (nb::python_error &e) {
				if (!e.matches(PyExc_TypeError)) {
					throw;
				}
				natural = false;
			}
		}
		if (!natural) {
			std::vector<std::pair<std::string, nt::Node>> keyed;
			for (const nb::object &m : members) {
				if (std::optional<nt::Node> node = lower(cx, m)) {
					std::string text = write_text(*node);
					keyed.emplace_back(std::move(text), std::move(*node));
				}
			}
			std::stable_sort(keyed.begin(), keyed.end(),
			                 [](const auto &a, const auto &b) { return a.first < b.first; });
			std::vector<nt::Node> children;
			for (auto &k : keyed) {
				children.push_back(std::move(k.second));
			}
			return nt::list_node(std::move(children));
		}
	}
	std::vector<nt::Node> children;
	for (const nb::object &m : members) {
		lower_into(cx, m, children);
	}
	return nt::list_node(std::move(children));
}

nt::Node text_form_leaf(nb::handle value) {
	if (is_library_object(value)) {
		raise_error(PyExc_TypeError, "vesk: a " + own_class_name(value) +
		                                 " has no node-text form: no rule of the query serializer writes one, so it "
		                                 "cannot stand in a query as a value");
	}
	return value_leaf(text_form(value));
}

std::string write_text(const nt::Node &root) {
	try {
		return nt::write_node_text(root);
	} catch (const vesk::EngineError &e) {
		raise_error(PyExc_ValueError, e.what());
	}
}

} // namespace kelvo
