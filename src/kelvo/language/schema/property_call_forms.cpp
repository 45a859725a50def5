// The declaration object used directly in the language: the direct call form Prop(source,
// target, value) with its arity checks, and operators that forward to an unbound member reference.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/language/expr/base_expression.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/schema/member_fields.hpp"
#include "kelvo/language/schema/property.hpp"

#include <string>

namespace kelvo {

namespace {

// Lets a declared property be called and used with operators as if it were an expression. A direct
// call passes the arity checks and becomes a PropertyReferenceCall node; an operator first makes a
// member reference without a source and then applies the Python operation to that.
// add_property_call_forms installs these methods on the class. Member references reach the same
// checks through call_arity_checks, which fetches them from the Python module, whereas
// property_call uses the C++ functions directly.
constexpr const char *kDirect = "direct call form Prop(source, target, value)";

// A member without a name shows up in the messages as '?'.
std::string name_repr(nb::handle prop) {
	return repr_text(member_name(prop, nb::str("?")));
}

nb::list index_roles(nb::handle prop) {
	return member_index_roles(prop);
}

// Takes the second item of each entry, so roles (Integer, t) and (Integer, u) give "t, u".
std::string joined_roles(const nb::list &roles) {
	std::string out;
	for (nb::handle r : roles) {
		out += (out.empty() ? "" : ", ") + nb::cast<std::string>(nb::str(r[1]));
	}
	return out;
}

// Links two concepts and carries one value per pair: the shapes the checks guard.
bool weighted_binary(nb::handle prop) {
	return member_links_concepts(prop) && member_carries_value(prop);
}

bool is_primitive_reference(nb::handle value) {
	return kind_of(value) == ExprKind::PrimitiveReference;
}

// None as the source is what makes the reference unbound; the declaration itself goes along as the
// third argument.
nb::object unbound_reference(nb::handle self) {
	return new_property_reference(nb::none(), member_name(self, nb::none()), self);
}

} // namespace

// Refuses only too many arguments. Each index role adds one to `expected`: with 3 expected and one
// role `t`, 4 arguments pass and 5 are refused. Members that aren't weighted links pass with any
// count.
void raise_if_extra_index_roles_called(nb::handle prop, long arg_count, long expected, const std::string &spelling) {
	nb::list roles = index_roles(prop);
	long allowed = expected + static_cast<long>(nb::len(roles));
	if (arg_count <= allowed || !weighted_binary(prop)) {
		return;
	}
	std::string counts = std::to_string(allowed) + " arguments";
	std::string given = std::to_string(arg_count) + " were given.";
	if (nb::len(roles) > 0) {
		raise_error(PyExc_TypeError, "Property " + name_repr(prop) + " is a weighted-binary relation indexed by " +
		                                 joined_roles(roles) + ", so the " + spelling + " takes " + counts +
		                                 " (its concepts, one value per index role, then the value); " + given);
	}
	raise_error(PyExc_TypeError,
	            "Property " + name_repr(prop) + " is a weighted-binary property (2 concepts + 1 value), so the " +
	                spelling + " takes " + counts + "; " + given +
	                " To index the value by something in addition to its two concepts -- a quantity that also varies "
	                "by day -- declare the extra role in the reading itself, e.g. f\"{A} to {B} on day {Integer:t} has "
	                "{Float:qty}\".");
}

// Catches a primitive where the target concept belongs. Both C++ callers ask only for three
// arguments, but the length is tested here too, since Python code can call this function through
// the module.
void raise_if_index_role_in_target_position(nb::handle prop, nb::handle args) {
	if (nb::len(args) < 2 || !is_primitive_reference(args[1])) {
		return;
	}
	// A link with declared index roles is let through; the message below fits only a bridge
	// without them.
	if (!member_links_concepts(prop) || nb::len(index_roles(prop)) > 0 || !weighted_binary(prop)) {
		return;
	}
	raise_error(PyExc_TypeError,
	            "Property " + name_repr(prop) +
	                " is a weighted-binary property (2 concepts + 1 value), and the second argument of a 3-argument "
	                "call is its TARGET CONCEPT -- a primitive was given instead, which reads as the dotted call form "
	                "with an extra index role (a.prop(b, index, value)). A value indexed by something in addition to "
	                "its two concepts isn't representable yet; its bridge table has exactly (source_key, target_key, "
	                "value) columns. Use the 3-argument direct form Prop(source, target, value), or declare a concept "
	                "for the extra index.");
}

// Applies to exactly two arguments of which the second is a concept. A two-argument call with
// something else in second place passes.
void raise_if_weighted_binary_call_omits_value(nb::handle prop, nb::handle args, const std::string &spelling) {
	if (nb::len(args) != 2 || !weighted_binary(prop) || !is_concept_like(args[1])) {
		return;
	}
	nb::list roles = index_roles(prop);
	if (nb::len(roles) > 0) {
		// Source, target and value make three, plus one per index role: with one role the message
		// asks for 4 arguments.
		size_t k = nb::len(roles);
		raise_error(PyExc_TypeError, name_repr(prop) + " is a weighted-binary relation indexed by " +
		                                 joined_roles(roles) + ", so the " + spelling + " takes " +
		                                 std::to_string(k + 3) + " arguments (source, target, " + std::to_string(k) +
		                                 " index value(s), value); 2 were given, both concepts, leaving no index or "
		                                 "value argument.");
	}
	raise_error(PyExc_TypeError,
	            name_repr(prop) + " is a weighted-binary relationship (2 concepts + 1 value), so the " + spelling +
	                " takes 3 arguments; 2 were given, both concepts, leaving no value argument. Pass the value too -- "
	                "Prop(source, target, value) -- or use the dotted form source.prop(target, value). Reading the "
	                "pairs without the value is not a supported spelling: it used to compile to a query that silently "
	                "returned no rows.");
}

namespace {

nb::object property_call(nb::handle self, nb::args args) {
	size_t n = nb::len(args);
	// The checks come before any node is built, so a refused call leaves nothing behind. The first
	// allows for index roles by itself, which is why the base count of 3 is passed and not k + 3.
	raise_if_extra_index_roles_called(self, static_cast<long>(n), 3, kDirect);
	raise_if_weighted_binary_call_omits_value(self, args, kDirect);
	if (n == 3) {
		raise_if_index_role_in_target_position(self, args);
	}
	auto call = [](nb::handle prop_ref, nb::handle target) {
		return make_node(new PropertyReferenceCall(nb::borrow(prop_ref), nb::borrow(target)));
	};
	Property &p = *as_property(self);
	size_t k = p.extra_primitive_roles.size();
	// The full form of a weighted link: source, target, k index values, value. The source is bound
	// into the reference and the rest is reordered so that the value stands right after the
	// target. With one index role, Prop(a, b, t, q) becomes the target tuple (b, q, t). Other
	// shapes keep the declaration itself and their arguments in the order given.
	if (n == k + 3 && p.is_concept_to_concept && !p.target_type.is_none()) {
		nb::list target;
		target.append(args[1]);
		target.append(args[n - 1]);
		for (size_t i = 2; i + 1 < n; ++i) {
			target.append(args[i]);
		}
		return call(new_property_reference(args[0], nb::str(p.name.c_str()), self), nb::tuple(target));
	}
	return call(self, args);
}

// The unbound member reference compared with `other`: the node its operator builds.
nb::object compare_reference(nb::handle self, nb::handle other, int op) {
	// The temporary reference lives until the end of this statement, long enough for the call. The
	// result is a new reference, hence nb::steal below, and null means a Python error is set.
	PyObject *result = PyObject_RichCompare(unbound_reference(self).ptr(), other.ptr(), op);
	if (!result) {
		throw nb::python_error();
	}
	return nb::steal(result);
}

// Equality of two declarations is their identity, as a plain truth value; anything else compares
// the unbound member reference and so builds a node.
nb::object property_compare(nb::handle self, nb::handle other, int op) {
	// Between declarations the answer must be a real bool, because dict lookups and `in` tests on
	// lists call `__eq__` and use its truth. So p == p is True and p == q is False for two
	// declarations, while p == 5 builds a node.
	bool same = other.is(self);
	if (same || is_member_declaration(other)) {
		return nb::bool_(op == Py_EQ ? same : !same);
	}
	return compare_reference(self, other, op);
}

// Ordering has no identity case: p < q builds a node even when both are declarations.
template <int Op>
nb::object rich(nb::handle self, nb::handle other) {
	return compare_reference(self, other, Op);
}

using Binary = PyObject *(*)(PyObject *, PyObject *);

// The reflected form puts `other` on the left again. For 10 - p Python calls p.__rsub__(10), and
// this computes 10 - reference, not reference - 10.
template <Binary F, bool Reflected>
nb::object arith(nb::handle self, nb::handle other) {
	nb::object ref = unbound_reference(self);
	PyObject *result = Reflected ? F(other.ptr(), ref.ptr()) : F(ref.ptr(), other.ptr());
	if (!result) {
		throw nb::python_error();
	}
	return nb::steal(result);
}

void set_method(nb::handle cls, const char *name, nb::object fn) {
	nb::setattr(cls, name, fn);
}

} // namespace

// `n` decides the first two checks, while the last one counts `args` itself.
void call_arity_checks(nb::handle decl, nb::handle args, size_t n, const char *spelling) {
	nb::object property_module;
	try {
		property_module = nb::module_::import_("kelvo_duckdb.property");
	} catch (nb::python_error &e) {
		// Only a failed import is passed over; another error raised while the module loads goes on
		// to the caller.
		if (!e.matches(PyExc_ImportError)) {
			throw;
		}
		return;
	}
	nb::str text(spelling);
	property_module.attr("raise_if_extra_index_roles_called")(decl, n, 3, text);
	if (n == 3) {
		property_module.attr("raise_if_index_role_in_target_position")(decl, args);
	}
	property_module.attr("raise_if_weighted_binary_call_omits_value")(decl, args, text);
}

void add_property_call_forms(nb::handle cls) {
	// is_method makes the function bind like a Python method, so the instance arrives as the first
	// argument.
	set_method(cls, "__call__", nb::cpp_function(&property_call, nb::is_method(), nb::name("__call__")));
	// `other` may be None, so p == None gets as far as property_compare and yields a node like
	// other plain values.
	set_method(cls, "__eq__",
	           nb::cpp_function([](nb::handle s, nb::handle o) { return property_compare(s, o, Py_EQ); },
	                            nb::is_method(), nb::name("__eq__"), "other"_a.none()));
	set_method(cls, "__ne__",
	           nb::cpp_function([](nb::handle s, nb::handle o) { return property_compare(s, o, Py_NE); },
	                            nb::is_method(), nb::name("__ne__"), "other"_a.none()));
	// Equal declarations must hash alike, and since property_compare makes them equal only by
	// identity, the address will do. It also stays the same when bind_name renames a member
	// already used as a dict key.
	set_method(cls, "__hash__",
	           nb::cpp_function([](nb::handle s) { return reinterpret_cast<std::intptr_t>(s.ptr()); }, nb::is_method(),
	                            nb::name("__hash__")));
	set_method(cls, "isin",
	           nb::cpp_function([](nb::handle s, nb::handle c) { return unbound_reference(s).attr("isin")(c); },
	                            nb::is_method(), nb::name("isin"),
	                            "A condition true where the member's value is one of the collection's: "
	                            "where(Person.city.isin([\"Oslo\", \"Rome\"])).",
	                            "collection"_a.none()));
	set_method(cls, "not_in",
	           nb::cpp_function([](nb::handle s, nb::handle c) { return unbound_reference(s).attr("not_in")(c); },
	                            nb::is_method(), nb::name("not_in"),
	                            "A condition true where the member's value is none of the collection's: "
	                            "where(Person.city.not_in([\"Oslo\"])).",
	                            "collection"_a.none()));
	struct Named {
		const char *name;
		nb::object (*fn)(nb::handle, nb::handle);
	};
	// One table is enough because every rich and arith instance has the same signature.
	// Comparisons need no reflected entries, as Python turns 5 < p into p > 5 by itself;
	// arithmetic does, hence the `__r...__` names. The first entry spells out Named so that the
	// list's element type can be deduced.
	for (Named m : {Named{"__lt__", &rich<Py_LT>},
	                {"__le__", &rich<Py_LE>},
	                {"__gt__", &rich<Py_GT>},
	                {"__ge__", &rich<Py_GE>},
	                {"__add__", &arith<PyNumber_Add, false>},
	                {"__sub__", &arith<PyNumber_Subtract, false>},
	                {"__mul__", &arith<PyNumber_Multiply, false>},
	                {"__truediv__", &arith<PyNumber_TrueDivide, false>},
	                {"__radd__", &arith<PyNumber_Add, true>},
	                {"__rsub__", &arith<PyNumber_Subtract, true>},
	                {"__rmul__", &arith<PyNumber_Multiply, true>}}) {
		set_method(cls, m.name, nb::cpp_function(m.fn, nb::is_method(), nb::name(m.name), "other"_a.none()));
	}
}

} // namespace kelvo
