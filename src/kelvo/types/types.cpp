// kelvo_duckdb.types: the primitive value types and the resolvers that turn loose type names
// into types or SQL type texts.
#include "kelvo/types/types.hpp"

#include "kelvo/bindings/submodules.hpp"
#include "kelvo/core/errors.hpp"
#include "kelvo/core/gc.hpp"
#include "kelvo/core/interp.hpp"
#include "kelvo/core/module_attr.hpp"
#include "kelvo/expr/base_expression.hpp"
#include "kelvo/expr/nodes.hpp"

#include <string>

namespace kelvo {

namespace {

// Attributes are looked up in this module at call time, not cached in C++ statics, so the
// functions below see what the module holds at that moment.
constexpr const char *kModule = "kelvo_duckdb.types";
constexpr const char *kSizePrefix = "Number.size(";

// Carries no data. The module exposes one instance as `Number`, so that `Number.size(10, 2)` is an
// ordinary method call that builds a Type.
struct NumberType {};

// A typed value variable: one value of its type in a query or rule, as a concept reference is
// one entity.
struct PrimitiveReference : BaseExpression {
	nb::object type_obj;
	nb::object var_name;

	PrimitiveReference(nb::object t, nb::object alias)
	    : BaseExpression(ExprKind::PrimitiveReference), type_obj(std::move(t)), var_name(std::move(alias)) {
	}
	// The release has to happen in this destructor: once the base destructor runs, both fields are
	// already destroyed and virtual calls no longer reach this class's visit_refs.
	~PrimitiveReference() override {
		release_children();
	}
	// Hands over both held Python objects. A further nb::object field has to be added here as
	// well, or visitors will not see it.
	void visit_refs(RefVisitor f) override {
		f(type_obj);
		f(var_name);
	}
};

// A variable `price` of type Float gives `{Primitive:Float:price}`, and with the spec `x` it gives
// `{Primitive:Float:price:x}`. An empty spec adds no trailing colon.
std::string variable_placeholder(const PrimitiveReference &v, const std::string &spec) {
	std::string out = "{Primitive:" + text_of(v.type_obj.attr("name")) + ":" + text_of(v.var_name);
	if (!spec.empty()) {
		out += ":" + spec;
	}
	return out + "}";
}

// Answers in three steps: the same object is True for every caller, two variables seen from
// internal code compare by var_name alone (the type is not looked at), and everything else becomes
// an "=" expression. `__hash__` also uses var_name only, so variables that compare equal by name
// share a hash.
nb::object primitive_reference_eq(nb::handle self, nb::handle other) {
	if (self.is(other)) {
		return nb::bool_(true);
	}
	// The package's own code compares variables by name; user code builds a filter.
	if (nb::isinstance<PrimitiveReference>(other) && caller_is_internal(0)) {
		const auto &a = nb::cast<const PrimitiveReference &>(self);
		const auto &b = nb::cast<const PrimitiveReference &>(other);
		return nb::bool_(a.var_name.equal(b.var_name));
	}
	return new_expression(self, "=", other);
}

nb::object make_type(nb::object name, nb::object sql_type) {
	return module_attr(kModule, "Type")(std::move(name), std::move(sql_type));
}

// The type's own form, without a variable name: `{Primitive:Float}`, or `{Primitive:Float:x}` with
// the spec `x`.
std::string placeholder(const Type &t, const std::string &spec) {
	std::string out = "{Primitive:" + text_of(t.name);
	if (!spec.empty()) {
		out += ":" + spec;
	}
	return out + "}";
}

nb::object primitive_names() {
	return module_attr(kModule, "PRIMITIVE_TYPE_NAMES");
}

// rfind with start position 0 can match only at the front, which makes it a prefix test. The str
// check comes first because the cast to std::string throws for other objects.
bool starts_with_size(nb::handle value) {
	return nb::isinstance<nb::str>(value) && nb::cast<std::string>(value).rfind(kSizePrefix, 0) == 0;
}

} // namespace

// Gives null for a null handle, for an object of another type, and for a Type whose `__init__` has
// not run yet. The pointer is borrowed: it is good only while the Python object lives.
Type *as_type(nb::handle h) {
	return h.ptr() && nb::isinstance<Type>(h) && nb::inst_ready(h) ? nb::inst_ptr<Type>(h) : nullptr;
}

nb::object primitive_type_names() {
	return primitive_names();
}

nb::object primitive_type(const char *name) {
	return module_attr(kModule, name);
}

nb::object resolve_primitive_type_name(nb::handle name) {
	nb::object names = primitive_names();
	// A lookup through the dict itself, so an unhashable name fails as the dict would make it fail.
	if (nb::cast<bool>(names.attr("__contains__")(name))) {
		return names[name];
	}
	// Only strings get a hint, since difflib compares sequences of characters. "Flot" is close
	// enough to yield " Did you mean 'Float'?"; a name with no near match leaves the hint empty.
	std::string hint;
	if (nb::isinstance<nb::str>(name)) {
		nb::object close =
		    nb::module_::import_("difflib").attr("get_close_matches")(name, nb::list(names.attr("keys")()), "n"_a = 1);
		if (nb::len(close) > 0) {
			hint = " Did you mean " + nb::cast<std::string>(nb::repr(close[0])) + "?";
		}
	}
	nb::object valid = nb::module_::import_("builtins").attr("sorted")(names.attr("keys")());
	std::string joined = nb::cast<std::string>(nb::str(", ").attr("join")(valid));
	raise_error(PyExc_ValueError, "Unrecognized primitive type name " + nb::cast<std::string>(nb::repr(name)) + "." +
	                                  hint + " Valid names: " + joined + ".");
}

// The order of the cases matters: None, then an object with an sql_type, then the size text, then
// "Any", and last the name lookup, which raises ValueError for whatever is left.
nb::object resolve_sql_type(nb::handle target_type, nb::handle default_) {
	if (target_type.is_none()) {
		return nb::borrow(default_);
	}
	// Tested by attribute and not by class, so any object that carries an sql_type is accepted.
	if (nb::hasattr(target_type, "sql_type")) {
		return target_type.attr("sql_type");
	}
	// "Number.size(10, 2)" gives groups 10 and 2 and so "DECIMAL(10,2)". A text that has the
	// prefix but does not match falls through to the name lookup and is refused there.
	if (starts_with_size(target_type)) {
		nb::object m = nb::module_::import_("re").attr("match")(R"(Number\.size\((\d+)\s*,\s*(\d+)\))", target_type);
		if (!m.is_none()) {
			return nb::str(
			    ("DECIMAL(" + text_of(m.attr("group")(1)) + "," + text_of(m.attr("group")(2)) + ")").c_str());
		}
	}
	// "Any" is a module attribute but no key of PRIMITIVE_TYPE_NAMES, so the lookup below would
	// refuse it.
	if (nb::isinstance<nb::str>(target_type) && nb::cast<std::string>(target_type) == "Any") {
		return nb::str("DOUBLE");
	}
	return resolve_primitive_type_name(target_type).attr("sql_type");
}

// Unlike resolve_sql_type this does not refuse an unknown string: it hands it back, and the caller
// has to tell a Type from a plain text.
nb::object resolve_type_role(nb::handle value) {
	if (!nb::isinstance<nb::str>(value)) {
		return nb::borrow(value);
	}
	nb::object names = primitive_names();
	if (nb::cast<bool>(names.attr("__contains__")(value))) {
		return names[value];
	}
	if (starts_with_size(value)) {
		nb::module_ mod = nb::module_::import_(kModule);
		// The pattern is compiled on first use and kept as a module attribute; bind_types sets it
		// to None to mark it as not compiled yet.
		if (mod.attr("_NUMBER_SIZE_RE").is_none()) {
			mod.attr("_NUMBER_SIZE_RE") =
			    nb::module_::import_("re").attr("compile")(R"(^Number\.size\((\d+)\s*,\s*(\d+)\)$)");
		}
		nb::object m = mod.attr("_NUMBER_SIZE_RE").attr("match")(value);
		if (!m.is_none()) {
			// The new Type keeps the text as it was written for its name, so "Number.size(10, 2)"
			// keeps its space there while its SQL type becomes "DECIMAL(10,2)".
			return make_type(
			    nb::borrow(value),
			    nb::str(("DECIMAL(" + text_of(m.attr("group")(1)) + "," + text_of(m.attr("group")(2)) + ")").c_str()));
		}
	}
	return nb::borrow(value);
}

void bind_types(nb::module_ &) {
	// The order below matters: the Type class has to exist before the built-in types are made from
	// it, and NumberType before its instance `Number`.
	nb::module_ m = submodule(kModule);
	nb::class_<Type>(m, "Type", nb::dynamic_attr(), nb::is_weak_referenceable(), nb::type_slots(gc_slots<Type>()))
	    .def(
	        "__init__",
	        [](Type *t, nb::object name, nb::object sql_type) { new (t) Type{std::move(name), std::move(sql_type)}; },
	        "name"_a.none(), "sql_type"_a.none())
	    .def_rw("name", &Type::name, nb::arg("value").none())
	    .def_rw("sql_type", &Type::sql_type, nb::arg("value").none())
	    .def(
	        "ref",
	        [](nb::handle self, nb::object alias) {
		        if (alias.is_none()) {
			        // Eight hex digits of a random UUID give an unnamed variable a name of its
			        // own. This matters because equality and hashing go by name.
			        std::string hex = nb::cast<std::string>(nb::module_::import_("uuid").attr("uuid4")().attr("hex"));
			        alias = nb::str(("val_ref_" + hex.substr(0, 8)).c_str());
		        }
		        return module_attr(kModule, "PrimitiveReference")(self, alias);
	        },
	        "alias"_a.none() = nb::none())
	    .def("__str__", [](const Type &t) { return placeholder(t, ""); })
	    .def("__repr__", [](const Type &t) { return text_of(t.name); })
	    .def(
	        "__format__", [](const Type &t, const std::string &spec) { return placeholder(t, spec); }, "format_spec"_a);

	// nanobind needs BaseExpression to be bound before a class that derives from it.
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
	        [](const PrimitiveReference &v, const std::string &spec) { return variable_placeholder(v, spec); },
	        "format_spec"_a);

	nb::class_<NumberType>(m, "NumberType")
	    .def(nb::init<>())
	    .def(
	        "size",
	        [](NumberType &, nb::handle precision, nb::handle scale) {
		        // Both texts are built from the same arguments, so size(10, 2) is named
		        // "Number.size(10,2)" with the SQL type "DECIMAL(10,2)". That name is a form the
		        // resolvers can read back.
		        std::string args = text_of(precision) + "," + text_of(scale);
		        return make_type(nb::str(("Number.size(" + args + ")").c_str()),
				                 nb::str(("DECIMAL(" + args + ")").c_str()));
	        },
	        "precision"_a.none(), "scale"_a.none());

	nb::object type_cls = m.attr("Type");
	nb::dict names;
	for (auto [name, sql] : {std::pair{"Float", "DOUBLE"},
	                         {"Integer", "BIGINT"},
	                         {"String", "VARCHAR"},
	                         {"Boolean", "BOOLEAN"},
	                         {"Date", "DATE"},
	                         {"DateTime", "TIMESTAMP"}}) {
		// The attribute and the mapping share one Type object, so `String` and
		// PRIMITIVE_TYPE_NAMES["String"] are identical.
		nb::object t = type_cls(name, sql);
		m.attr(name) = t;
		names[name] = t;
	}
	// Any and Number stay out of the mapping, so they are not offered as valid primitive type
	// names.
	m.attr("Any") = type_cls("Any", "DOUBLE");
	m.attr("Number") = m.attr("NumberType")();
	m.attr("PRIMITIVE_TYPE_NAMES") = names;
	m.attr("_NUMBER_SIZE_RE") = nb::none();

	m.def("resolve_primitive_type_name", &resolve_primitive_type_name, "name"_a.none());
	m.def("resolve_sql_type", &resolve_sql_type, "target_type"_a.none(), "default"_a.none() = "VARCHAR");
	m.def("resolve_type_role", &resolve_type_role, "value"_a.none());
}

} // namespace kelvo
