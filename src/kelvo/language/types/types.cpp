// kelvo_duckdb.types: the primitive value types and the resolvers that turn loose type names
// into types or SQL type texts.
#include "kelvo/language/types/types.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/types/binders.hpp"

#include <string>

namespace kelvo {

namespace {

// Shared by the binder and the resolvers, so both work on the same module object.
constexpr const char *kModule = "kelvo_duckdb.types";
// Includes the opening parenthesis, so a bare "Number.size" is not taken for a sized type.
constexpr const char *kSizePrefix = "Number.size(";

// Module state the resolvers read as the module holds it: PRIMITIVE_TYPE_NAMES, the simple types
// and the `_NUMBER_SIZE_RE` slot.
nb::object module_value(const char *name) {
	// Reads the attribute anew on each call, so a value replaced on the Python module takes effect
	// at the next lookup. Before bind_primitive_types has set it, the read raises AttributeError.
	return submodule(kModule).attr(name);
}

// Passing the length keeps text with embedded NUL characters whole.
nb::str as_str(const std::string &text) {
	return nb::str(text.c_str(), text.size());
}

// "{Primitive:" name [":" role] [":" spec] "}": the only view a reading has of a type.
std::string primitive_placeholder(nb::handle type_name, const nb::handle *role, const std::string &spec) {
	// For the type Integer, the role x and no spec the result is "{Primitive:Integer:x}". A null
	// role is left out, and so is an empty spec.
	std::string out = "{Primitive:" + text_of(type_name);
	if (role) {
		out += ":" + text_of(*role);
	}
	if (!spec.empty()) {
		out += ":" + spec;
	}
	return out + "}";
}

// DuckDB's DECIMAL keeps 1 to 38 digits, of which 0 up to all follow the point. The values come
// as Python ints of any size; the texts are what the message shows.
void check_decimal_size(nb::handle precision, nb::handle scale, const std::string &written) {
	// The comparisons run on Python objects, so a huge int is rejected here without overflowing a
	// C++ type. Precision goes first because it is the upper bound for the scale: (38, 38) passes,
	// (5, 6) fails on the scale and (0, 0) on the precision.
	if (precision < nb::int_(1) || precision > nb::int_(38)) {
		raise_error(PyExc_ValueError, written + ": the precision must be from 1 to 38, got " + text_of(precision));
	}
	if (scale < nb::int_(0) || scale > precision) {
		raise_error(PyExc_ValueError, written + ": the scale must be from 0 to the precision " + text_of(precision) +
		                                  ", got " + text_of(scale));
	}
}

// "DECIMAL(" p "," s ")" from a match of one of the two Number.size patterns.
nb::str decimal_sql(nb::handle match) {
	// The groups are texts, so they are turned into ints for the range check but written to the
	// SQL as matched. "Number.size(10, 2)" becomes "DECIMAL(10,2)", without the space.
	nb::object p = match.attr("group")(1), s = match.attr("group")(2);
	nb::handle int_type(reinterpret_cast<PyObject *>(&PyLong_Type));
	check_decimal_size(int_type(p), int_type(s), text_of(match.attr("group")(0)));
	return as_str("DECIMAL(" + text_of(p) + "," + text_of(s) + ")");
}

// An argument of Number.size: an int (not a bool, which would read as 1 or 0 and print as text).
void check_size_argument(nb::handle value, const char *what) {
	// bool is a subclass of int in Python, so PyLong_Check alone would let True through. Other
	// subclasses are accepted, and number_size later reduces them to plain digits.
	if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) {
		raise_error(PyExc_TypeError, std::string("Number.size: the ") + what + " must be an int, got " +
		                                 text_of(value.type().attr("__name__")) + " " + repr_text(value));
	}
}

// Holds no state. It exists so that the module attribute Number can be an object with a size
// method.
struct NumberType {};

// The string test must come first, since the cast throws on other objects. rfind with position 0
// compares only at the start and does not search the rest.
bool starts_with_size(nb::handle value) {
	return nb::isinstance<nb::str>(value) && nb::cast<std::string>(value).rfind(kSizePrefix, 0) == 0;
}

// Has two kinds of result: a bool for the same object or for two references compared by internal
// code, otherwise an expression node. Callers must not assume a truth value.
nb::object primitive_reference_eq(nb::handle self, nb::handle other) {
	if (self.is(other)) {
		return nb::bool_(true);
	}
	// The package's own code compares variables by name; user code builds a filter.
	if (nb::isinstance<PrimitiveReference>(other) && caller_is_internal(0)) {
		// Only the names count, not the types: two references named x, one to Integer and one to
		// String, are equal here. __hash__ uses the same name, so equal references also hash
		// alike.
		const auto &a = nb::cast<const PrimitiveReference &>(self);
		const auto &b = nb::cast<const PrimitiveReference &>(other);
		return nb::bool_(a.var_name.equal(b.var_name));
	}
	return new_expression(self, "=", other);
}

// Makes a reference to this type. Without an alias it invents a name from the first 8 of 32 random
// hex digits, such as val_ref_1a2b3c4d, so that separate calls are very unlikely to share a
// variable.
nb::object type_ref(nb::handle self, nb::object alias) {
	if (alias.is_none()) {
		std::string hex = nb::cast<std::string>(nb::module_::import_("uuid").attr("uuid4")().attr("hex"));
		alias = as_str("val_ref_" + hex.substr(0, 8));
	}
	return nb::type<PrimitiveReference>()(self, alias);
}

} // namespace

// Text is kept as a UTF-8 copy and everything else, None included, as the Python object. An exact
// str can be rebuilt from the copy, so no reference to it is held; a str subclass is kept as well,
// so that get returns that very object with its class.
void TypeField::set(nb::handle value) {
	if (PyUnicode_Check(value.ptr())) {
		Py_ssize_t size = 0;
		if (const char *utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &size)) {
			held_ = Held::Text;
			text_.assign(utf8, static_cast<size_t>(size));
			original_ = PyUnicode_CheckExact(value.ptr()) ? nb::object() : nb::borrow(value);
			return;
		}
		PyErr_Clear(); // a lone surrogate has no UTF-8 form: kept as the object it is
	}
	// The old text is cleared so that it cannot outlive the value that replaced it.
	held_ = Held::Value;
	text_.clear();
	original_ = nb::borrow(value);
}

// The kept object wins over the text. For an exact str each call builds a new, equal str, so
// callers should compare by value and not by identity.
nb::object TypeField::get() const {
	if (original_.is_valid()) {
		return original_;
	}
	return held_ == Held::Text ? nb::object(as_str(text_)) : nb::none();
}

// Returns nullptr for a null handle, for another class and for an instance whose __init__ has not
// completed, as when a Python subclass omits the base call; its C++ part would not be constructed
// yet. The pointer is borrowed and valid only while the Python object lives.
Type *as_type(nb::handle h) {
	if (!h.ptr() || !nb::isinstance<Type>(h) || !nb::inst_ready(h)) {
		return nullptr;
	}
	return nb::inst_ptr<Type>(h);
}

bool is_primitive_reference(nb::handle h) {
	return kind_of(h) == ExprKind::PrimitiveReference;
}

// The enum value is the index, so the order of the names must follow the order of the enumerators,
// and each name must also be set on the module by bind_primitive_types.
nb::object primitive_type(Primitive p) {
	static constexpr const char *names[] = {"Float", "Integer", "String", "Boolean", "Date", "DateTime"};
	return module_value(names[static_cast<int>(p)]);
}

// Hands out the module's own dict, not a copy, so an entry added to it is seen by the resolvers.
nb::object primitive_type_names() {
	return module_value("PRIMITIVE_TYPE_NAMES");
}

nb::object new_type(nb::handle name, nb::handle sql_type) {
	return nb::type<Type>()(name, sql_type);
}

// The type checks come before the range check, which needs ints to compare. For 10 and 2 the
// result is named "Number.size(10,2)" and has the SQL type "DECIMAL(10,2)".
nb::object number_size(nb::handle precision, nb::handle scale) {
	check_size_argument(precision, "precision");
	check_size_argument(scale, "scale");
	check_decimal_size(precision, scale, "Number.size(" + text_of(precision) + ", " + text_of(scale) + ")");
	// int() of a subclass gives the plain digits
	nb::handle int_type(reinterpret_cast<PyObject *>(&PyLong_Type));
	std::string args = text_of(int_type(precision)) + "," + text_of(int_type(scale));
	return new_type(as_str("Number.size(" + args + ")"), as_str("DECIMAL(" + args + ")"));
}

// The strict resolver: it returns the registered type or raises ValueError, with a suggestion
// where one is close enough.
nb::object resolve_primitive_type_name(nb::handle name) {
	nb::object names = primitive_type_names();
	// A lookup through the dict itself, so an unhashable name fails as the dict would make it fail.
	if (truthy(names.attr("__contains__")(name))) {
		return names[name];
	}
	std::string hint;
	if (nb::isinstance<nb::str>(name)) {
		// Asks for one candidate at most. "Intger" suggests Integer; when nothing is similar
		// enough the list is empty and the message carries no hint.
		nb::object close =
		    nb::module_::import_("difflib").attr("get_close_matches")(name, nb::list(names.attr("keys")()), "n"_a = 1);
		if (nb::len(close) > 0) {
			hint = " Did you mean " + repr_text(close[0]) + "?";
		}
	}
	// Sorting makes the message independent of the dict's insertion order: Boolean, Date,
	// DateTime, Float, Integer, String.
	nb::object valid = nb::module_::import_("builtins").attr("sorted")(names.attr("keys")());
	std::string joined = text_of(nb::str(", ").attr("join")(valid));
	raise_error(PyExc_ValueError,
	            "Unrecognized primitive type name " + repr_text(name) + "." + hint + " Valid names: " + joined + ".");
}

// Tries the forms from the most specific to the loosest: None gives the default, then come Type
// objects, anything with a sql_type, a sized number text, "Any" and finally the registered names.
// An unknown name raises and does not fall back to the default.
nb::object resolve_sql_type(nb::handle target_type, nb::handle default_) {
	if (target_type.is_none()) {
		return nb::borrow(default_);
	}
	if (Type *t = as_type(target_type)) {
		return t->sql_type.get();
	}
	// Any object that carries a type text stands for a type.
	if (nb::hasattr(target_type, "sql_type")) {
		return target_type.attr("sql_type");
	}
	if (starts_with_size(target_type)) {
		// A text that has the prefix but not two numbers gives no match and falls through to the
		// name lookup, which raises.
		nb::object m = nb::module_::import_("re").attr("match")(R"(Number\.size\((\d+)\s*,\s*(\d+)\))", target_type);
		if (!m.is_none()) {
			return decimal_sql(m);
		}
	}
	// "Any" is an attribute of the module but not a key of PRIMITIVE_TYPE_NAMES, so without this
	// case the lookup below would reject it.
	if (nb::isinstance<nb::str>(target_type) && nb::cast<std::string>(target_type) == "Any") {
		return nb::str("DOUBLE");
	}
	return resolve_primitive_type_name(target_type).attr("sql_type");
}

nb::object resolve_sql_type(nb::handle target_type) {
	return resolve_sql_type(target_type, nb::str("VARCHAR"));
}

// The lenient counterpart of resolve_primitive_type_name: "Integer" becomes the type, while an
// unknown text such as "person" comes back unchanged. A well-formed Number.size text with digits
// out of range still raises, through decimal_sql.
nb::object resolve_type_role(nb::handle value) {
	if (!nb::isinstance<nb::str>(value)) {
		return nb::borrow(value);
	}
	nb::object names = primitive_type_names();
	if (truthy(names.attr("__contains__")(value))) {
		return names[value];
	}
	if (starts_with_size(value)) {
		nb::module_ mod = submodule(kModule);
		// The pattern is compiled on first use and kept in the module slot for later calls.
		if (mod.attr("_NUMBER_SIZE_RE").is_none()) {
			mod.attr("_NUMBER_SIZE_RE") =
			    nb::module_::import_("re").attr("compile")(R"(^Number\.size\((\d+)\s*,\s*(\d+)\)$)");
		}
		nb::object m = mod.attr("_NUMBER_SIZE_RE").attr("match")(value);
		if (!m.is_none()) {
			// The type keeps the caller's spelling as its name, spaces included, while its SQL
			// text is normalized.
			return new_type(value, decimal_sql(m));
		}
	}
	return nb::borrow(value);
}

// Classes are registered before the values, because new_type and the Number instance call them
// through Python. BaseExpression must already be bound, as PrimitiveReference names it as its
// base.
void bind_primitive_types(nb::module_ &) {
	nb::module_ m = submodule(kModule);
	// The fields and the dynamic attributes can hold arbitrary Python objects, so a Type can be
	// part of a reference cycle; the gc slots are there for that.
	nb::class_<Type>(m, "Type", nb::dynamic_attr(), nb::is_weak_referenceable(), nb::type_slots(gc_slots<Type>()))
	    .def(
	        "__init__",
	        [](Type *t, nb::handle name, nb::handle sql_type) {
		        // __init__ receives raw storage, so the object must be constructed in place before
		        // its fields are set.
		        new (t) Type();
		        t->name.set(name);
		        t->sql_type.set(sql_type);
	        },
	        "name"_a.none(), "sql_type"_a.none())
	    .def_prop_rw(
	        "name", [](const Type &t) { return t.name.get(); }, [](Type &t, nb::handle v) { t.name.set(v); },
	        nb::arg("value").none())
	    .def_prop_rw(
	        "sql_type", [](const Type &t) { return t.sql_type.get(); },
	        [](Type &t, nb::handle v) { t.sql_type.set(v); }, nb::arg("value").none())
	    .def("ref", &type_ref, "alias"_a.none() = nb::none())
	    .def("__str__", [](const Type &t) { return primitive_placeholder(t.name.get(), nullptr, ""); })
	    .def("__repr__", [](const Type &t) { return text_of(t.name.get()); })
	    .def(
	        "__format__",
	        [](const Type &t, const std::string &spec) { return primitive_placeholder(t.name.get(), nullptr, spec); },
	        "format_spec"_a);

	nb::class_<PrimitiveReference, BaseExpression>(m, "PrimitiveReference", nb::dynamic_attr(),
	                                               nb::type_slots(gc_slots<PrimitiveReference>()))
	    .def(
	        "__init__",
	        [](PrimitiveReference *p, nb::object type_obj, nb::object alias) {
		        new (p) PrimitiveReference(std::move(type_obj), std::move(alias));
	        },
	        "type_obj"_a.none(), "alias"_a.none())
	    .def_rw("type_obj", &PrimitiveReference::type_obj, nb::arg("value").none())
	    .def_rw("var_name", &PrimitiveReference::var_name, nb::arg("value").none())
	    .def("__eq__", &primitive_reference_eq, "other"_a.none())
	    .def("__hash__", [](const PrimitiveReference &v) { return nb::hash(v.var_name); })
	    .def("_dedup_key", [](const PrimitiveReference &v) { return nb::make_tuple("PrimitiveReference", v.var_name); })
	    .def("__repr__", [](const PrimitiveReference &v) { return nb::str(v.var_name); })
	    .def("__str__", [](const PrimitiveReference &v) { return nb::str(v.var_name); })
	    .def(
	        "__format__",
	        [](const PrimitiveReference &v, const std::string &spec) {
		        // str() gives just the variable name, but formatting gives the placeholder with
		        // type and role, so f"{ref}" and str(ref) differ: for an Integer reference named
		        // x, "{Primitive:Integer:x}" against "x".
		        nb::handle role = v.var_name;
		        return primitive_placeholder(v.type_obj.attr("name"), &role, spec);
	        },
	        "format_spec"_a);

	nb::class_<NumberType>(m, "NumberType")
	    .def(nb::init<>())
	    .def(
	        "size", [](NumberType &, nb::handle p, nb::handle s) { return number_size(p, s); }, "precision"_a.none(),
	        "scale"_a.none());

	nb::dict names;
	for (auto [name, sql] : {std::pair{"Float", "DOUBLE"},
	                         {"Integer", "BIGINT"},
	                         {"String", "VARCHAR"},
	                         {"Boolean", "BOOLEAN"},
	                         {"Date", "DATE"},
	                         {"DateTime", "TIMESTAMP"}}) {
		// One object serves as both module attribute and dict entry, so a lookup by name returns
		// the very type that the attribute holds.
		nb::object t = new_type(nb::str(name), nb::str(sql));
		m.attr(name) = t;
		names[name] = t;
	}
	// Set apart from the loop, which keeps it out of the dict and thus out of the list of valid
	// names.
	m.attr("Any") = new_type(nb::str("Any"), nb::str("DOUBLE"));
	m.attr("Number") = nb::type<NumberType>()();
	m.attr("PRIMITIVE_TYPE_NAMES") = names;
	// The slot must exist before resolve_type_role first reads it; None means not compiled yet.
	m.attr("_NUMBER_SIZE_RE") = nb::none();

	m.def("resolve_primitive_type_name", &resolve_primitive_type_name, "name"_a.none());
	// The lambda selects the overload with two arguments, and its default repeats the VARCHAR of
	// the shorter C++ overload, so the two should change together.
	m.def(
	    "resolve_sql_type", [](nb::handle t, nb::handle d) { return resolve_sql_type(t, d); }, "target_type"_a.none(),
	    "default"_a.none() = "VARCHAR");
	m.def("resolve_type_role", &resolve_type_role, "value"_a.none());
}

} // namespace kelvo
