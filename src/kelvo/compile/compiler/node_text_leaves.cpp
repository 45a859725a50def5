// The field encoder's inputs and the value leaves of node text: how a field's text is taken from a
// value, the leaves that plain values, lists and other host values become, and the writer's call.
#include "kelvo/compile/compiler/node_lowering.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/language/expr/base_expression.hpp"
#include "kelvo/language/std/zoned_text.hpp"
#include "vesk/common/error.hpp"
#include "vesk/nodetext/node.hpp"
#include "vesk/nodetext/write.hpp"

#include <algorithm>
#include <charconv>
#include <list>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace kelvo {

namespace {

// decimal.Decimal, imported once and kept for the life of the process.
nb::handle decimal_type() {
	static PyObject *type = nb::object(nb::module_::import_("decimal").attr("Decimal")).release().ptr();
	return type;
}

// datetime.timedelta, imported once and kept for the life of the process.
nb::handle timedelta_type() {
	static PyObject *type = nb::object(nb::module_::import_("datetime").attr("timedelta")).release().ptr();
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
	return PyUnicode_Check(module.ptr()) && std::string_view(field_text(module)).substr(0, 12) == "kelvo_duckdb";
}

// -- the digest of a long list in a key ---------------------------------------------------------

// From this many members on, a key holds a list's digest instead of its members.
constexpr std::size_t kDigestedMembers = 128;
// The digests kept, the least recently taken going first.
constexpr std::size_t kKeptDigests = 16;

// The members of a list, tuple or set in iteration order, as borrowed pointers.
std::vector<PyObject *> members_of(nb::handle value) {
	std::vector<PyObject *> out;
	PyObject *v = value.ptr();
	if (PyList_Check(v) || PyTuple_Check(v)) {
		Py_ssize_t n = PySequence_Fast_GET_SIZE(v);
		PyObject **items = PySequence_Fast_ITEMS(v);
		out.assign(items, items + n);
		return out;
	}
	out.reserve(static_cast<std::size_t>(PySet_GET_SIZE(v)));
	for (nb::handle item : value) {
		out.push_back(item.ptr());
	}
	return out;
}

// The decimal text of an int, as the serializer writes it; nullopt past 64 bits.
std::optional<long long> small_int(PyObject *v) {
	int overflow = 0;
	long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
	if (overflow != 0 || (n == -1 && PyErr_Occurred())) {
		PyErr_Clear();
		return std::nullopt;
	}
	return n;
}

// What the digest is taken of: every member in a tagged, length-prefixed form, so no two lists
// share it. A set's members are sorted, as its node text is. nullopt for members that are not all
// integers of 64 bits or all texts: such a list is written out in the key.
std::optional<std::string> digest_input(nb::handle value, const std::vector<PyObject *> &members) {
	bool set = PyAnySet_Check(value.ptr());
	if (PyLong_Check(members.front()) && !PyBool_Check(members.front())) {
		std::vector<long long> numbers;
		numbers.reserve(members.size());
		for (PyObject *m : members) {
			std::optional<long long> n = PyLong_Check(m) && !PyBool_Check(m) ? small_int(m) : std::nullopt;
			if (!n) {
				return std::nullopt;
			}
			numbers.push_back(*n);
		}
		if (set) {
			std::sort(numbers.begin(), numbers.end());
		}
		std::string out = "i";
		char digits[24];
		for (long long n : numbers) {
			auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
			out.append(digits, end).push_back(',');
		}
		return out;
	}
	if (!PyUnicode_Check(members.front())) {
		return std::nullopt;
	}
	std::vector<std::string_view> texts;
	texts.reserve(members.size());
	for (PyObject *m : members) {
		Py_ssize_t size = 0;
		const char *data = PyUnicode_Check(m) ? PyUnicode_AsUTF8AndSize(m, &size) : nullptr;
		if (!data) {
			PyErr_Clear(); // the full text of the list raises what the member is
			return std::nullopt;
		}
		texts.emplace_back(data, static_cast<std::size_t>(size));
	}
	if (set) {
		std::sort(texts.begin(), texts.end());
	}
	std::string out = "s";
	for (std::string_view t : texts) {
		out.append(std::to_string(t.size())).push_back(':');
		out.append(t);
	}
	return out;
}

// A list's digest, kept with the list and the members it was taken of: while the list holds the
// very same objects, which the snapshot keeps alive, its members are the same and so is the digest.
struct KeptDigest {
	nb::object list;
	std::vector<nb::object> snapshot; // empty for a tuple or frozen set, which cannot change
	std::string digest;
};

class DigestMemo {
public:
	std::optional<std::string> find(nb::handle value, const std::vector<PyObject *> &members) {
		auto it = index_.find(value.ptr());
		if (it == index_.end()) {
			return std::nullopt;
		}
		const KeptDigest &kept = *it->second;
		if (!kept.snapshot.empty()) {
			if (kept.snapshot.size() != members.size()) {
				return std::nullopt;
			}
			for (std::size_t i = 0; i < members.size(); ++i) {
				if (kept.snapshot[i].ptr() != members[i]) {
					return std::nullopt;
				}
			}
		}
		order_.splice(order_.begin(), order_, it->second);
		return kept.digest;
	}

	void keep(nb::handle value, const std::vector<PyObject *> &members, std::string digest) {
		auto found = index_.find(value.ptr());
		if (found != index_.end()) {
			order_.erase(found->second);
			index_.erase(found);
		}
		KeptDigest kept{nb::borrow(value), {}, std::move(digest)};
		if (PyList_Check(value.ptr()) || PySet_Check(value.ptr())) {
			kept.snapshot.reserve(members.size());
			for (PyObject *m : members) {
				kept.snapshot.push_back(nb::borrow(m));
			}
		}
		order_.push_front(std::move(kept));
		index_[value.ptr()] = order_.begin();
		if (order_.size() > kKeptDigests) {
			index_.erase(order_.back().list.ptr());
			order_.pop_back();
		}
	}

private:
	std::list<KeptDigest> order_;
	std::unordered_map<PyObject *, std::list<KeptDigest>::iterator> index_;
};

// Kept for the life of the process; every use holds the interpreter lock.
DigestMemo &digest_memo() {
	static DigestMemo *memo = new DigestMemo();
	return *memo;
}

std::optional<std::string> list_digest(nb::handle value) {
	std::vector<PyObject *> members = members_of(value);
	if (members.size() < kDigestedMembers) {
		return std::nullopt;
	}
	if (std::optional<std::string> kept = digest_memo().find(value, members)) {
		return kept;
	}
	std::optional<std::string> input = digest_input(value, members);
	if (!input) {
		return std::nullopt;
	}
	static PyObject *blake2b = nb::object(nb::module_::import_("hashlib").attr("blake2b")).release().ptr();
	nb::bytes data(input->data(), input->size());
	std::string digest = field_text(nb::handle(blake2b)(data, "digest_size"_a = 16).attr("hexdigest")());
	digest_memo().keep(value, members, digest);
	return digest;
}

} // namespace

std::optional<nt::Node> plain_value_leaf(nb::handle value) {
	PyObject *v = value.ptr();
	if (PyBool_Check(v)) {
		return value_leaf(v == Py_True ? "True" : "False");
	}
	if (PyLong_Check(v)) {
		// int's own digits, also for a subclass that prints otherwise (an IntEnum member).
		return value_leaf(field_text(nb::steal(PyLong_Type.tp_repr(v))));
	}
	if (PyFloat_Check(v)) {
		return value_leaf(nt::float_text(PyFloat_AsDouble(v)));
	}
	if (PyUnicode_Check(v)) {
		std::string text = field_text(value);
		if (Py_TYPE(v) == reinterpret_cast<PyTypeObject *>(zoned_text_type().ptr())) {
			return value_leaf(std::move(text)); // bare: the instant it names, which no str spells
		}
		return nt::text_leaf(text);
	}
	int duration = PyObject_IsInstance(v, timedelta_type().ptr());
	if (duration < 0) {
		throw nb::python_error();
	}
	if (duration == 1) {
		// An INTERVAL to the engine: its days (signed) and the seconds and microseconds beside them,
		// as timedelta holds them. Its text form ("7 days, 0:00:00") is no value DuckDB reads.
		auto part = [&](const char *name) { return nb::cast<long long>(value.attr(name)); };
		std::string micro = std::to_string(part("microseconds"));
		return value_leaf("P" + std::to_string(part("days")) + "DT" + std::to_string(part("seconds")) + "." +
		                  std::string(6 - std::min<size_t>(6, micro.size()), '0') + micro + "S");
	}
	int decimal = PyObject_IsInstance(v, decimal_type().ptr());
	if (decimal < 0) {
		throw nb::python_error();
	}
	if (decimal == 1) {
		return value_leaf(field_text(decimal_type().attr("__str__")(value)));
	}
	return std::nullopt;
}

nt::Node list_leaf(Lowering &cx, nb::handle value) {
	if (cx.key_form) {
		if (std::optional<std::string> digest = list_digest(value)) {
			return leaf(nt::Kind::LIST, escaped("digest"), escaped(*digest));
		}
	}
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
