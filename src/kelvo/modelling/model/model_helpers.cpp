// kelvo_duckdb.model_helpers: table-backed enumerations. A class derived from a model's `Enum`
// declares a concept of its name (integer `id`, text `name`), writes one row per member and
// replaces each member by a lookup reference to that row's entity.
#include "kelvo/modelling/model/model_helpers.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/language/types/types.hpp"
#include "kelvo/modelling/model/binders.hpp"

namespace kelvo {

namespace {

// Builds a metaclass and a base class at import, and turns each concrete subclass into a concept
// with stored rows. Creating a class runs meta_new, which gathers the integer members into
// `_members`; type.__new__ then triggers declare, which checks existing rows, declares the
// concept, fills the table and swaps each member for a lookup. These steps share the class
// attributes `_model`, `_concept` and `_members`, and their order matters: members must be
// gathered before the class exists, and the concept set before a lookup is made. A separate
// recursive check tells whether an expression involves a pandas object or a wrapped value.
constexpr const char *kModule = "kelvo_duckdb.model_helpers";

nb::handle type_type() {
	return reinterpret_cast<PyObject *>(&PyType_Type);
}

nb::object builtin(const char *name) {
	return nb::module_::import_("builtins").attr(name);
}

// Only these exact names skip the gathering of members. Enum brings its own empty `_members`, and
// BoundEnum inherits one through ordinary class lookup.
bool is_base_name(nb::handle name) {
	std::string n = text_of(name);
	return n == "Enum" || n == "BoundEnum";
}

// Changes the given dict in place and returns it, since nb::dict is a reference to the Python
// object. Names already in it keep their place, so a class's own members come first in iteration
// and the inherited ones follow. Bases without `_members`, such as plain mixins, are passed over.
nb::dict members_dict(nb::handle bases, nb::dict current) {
	for (nb::handle base : bases) {
		nb::object theirs = attr_or(base, "_members", nb::none());
		if (!theirs.is_none()) {
			current.update(nb::borrow<nb::dict>(theirs));
		}
	}
	return current;
}

std::string enumeration(nb::handle name) {
	return "enumeration " + text_of(name);
}

// A member's value is its row's integer id: text would reach the id column as text, and a bool
// would store 1 or 0 under a name that reads as a flag.
bool is_member(nb::handle name, nb::handle key, nb::handle value) {
	// The underscore test has to come before the value tests: `__module__`, `__qualname__` and a
	// docstring are text in every class body that has them and would otherwise be refused as
	// members.
	if (!PyUnicode_Check(key.ptr()) || text_of(key).rfind('_', 0) == 0) {
		return false;
	}
	// Bool is tested ahead of PyLong_Check because Python's bool is a subclass of int and would
	// pass it. Other values, such as functions or floats, are not refused; they stay ordinary
	// class attributes.
	if (PyBool_Check(value.ptr()) || PyUnicode_Check(value.ptr())) {
		raise_error(PyExc_TypeError, "member " + text_of(key) + " of " + enumeration(name) + " has the value " +
		                                 repr_text(value) + ": a member's value is the integer id of its row");
	}
	return PyLong_Check(value.ptr());
}

// Two members with one id would be one row, named after whichever was written first.
void refuse_shared_ids(nb::handle name, nb::dict members) {
	// Maps each id to the member that claimed it first. With open=1 and shut=1, the second turn
	// finds 1 already held by open and raises naming both. The dict passed in already includes
	// inherited members, so a clash with a base's id is caught too.
	nb::dict first;
	for (auto [member, value] : members) {
		if (first.contains(value)) {
			raise_error(PyExc_ValueError, enumeration(name) + " gives the id " + text_of(value) + " to both " +
			                                  text_of(first[value]) + " and " + text_of(member) +
			                                  ": each member needs an id of its own");
		}
		first[value] = member;
	}
}

nb::object meta_new(nb::handle mcs, nb::handle name, nb::handle bases, nb::dict attrs) {
	if (!is_base_name(name)) {
		nb::dict own;
		for (auto [key, value] : attrs) {
			if (is_member(name, key, value)) {
				own[key] = value;
			}
		}
		nb::dict members = members_dict(bases, own);
		refuse_shared_ids(name, members);
		// Must be in the namespace before type.__new__ runs, because that call triggers
		// `__init_subclass__`, and declare reads `_members` there. It is also written after the
		// loop over attrs, as adding a key to a dict during iteration is an error.
		attrs["_members"] = members;
	}
	return type_type().attr("__new__")(mcs, name, bases, attrs);
}

nb::object concept_of(nb::handle cls) {
	return cls.attr("_concept");
}

// The keyword is chosen at run time, so the call becomes lookup(id=...) or lookup(name=...) on the
// concept. `_concept` must already be set on the class; on the bases it is None and the call
// fails.
nb::object lookup_by(nb::handle cls, const char *field, nb::handle value) {
	nb::dict fields;
	fields[field] = value;
	return concept_of(cls).attr("lookup")(**fields);
}

// Python comes here only after ordinary class lookup has failed, so members already replaced by
// declare do not pass through it. Remaining names are asked of the concept, which is how the
// `name` property set on the concept can be read from the enumeration. Without a concept the
// result is AttributeError, which hasattr and getattr defaults rely on.
nb::object meta_getattr(nb::handle cls, const std::string &name) {
	nb::dict members = nb::borrow<nb::dict>(cls.attr("_members"));
	nb::str key(name.c_str());
	if (members.contains(key)) {
		return lookup_by(cls, "id", members[key]);
	}
	nb::object cpt = concept_of(cls);
	if (!cpt.is_none()) {
		return nb::getattr(cpt, key);
	}
	raise_error(PyExc_AttributeError, "Enum " + text_of(cls.attr("__name__")) + " has no attribute " + name);
}

nb::object meta_iter(nb::handle cls) {
	// An owning reference, because the iterator may outlive the call and a bare handle would not
	// keep the class alive. Values are fetched lazily, one getattr per step, over a copied list of
	// names, so the iteration gives the member references and not their names.
	nb::object cls_ref = nb::borrow(cls);
	nb::object get = nb::cpp_function([cls_ref](nb::handle name) { return nb::getattr(cls_ref, name); });
	return builtin("iter")(builtin("map")(get, nb::list(cls.attr("_members"))));
}

nb::object meta_text(nb::handle cls) {
	return concept_of(cls).attr("_concept_name");
}

nb::object meta_format(nb::handle cls, nb::handle spec) {
	nb::object cpt = concept_of(cls);
	// The conversion to nb::object is what performs the read: attr() alone yields a lazy accessor
	// that fetches nothing. Without it, the bases would format as "None".
	nb::object(cpt.attr("_concept_name")); // the two bases have no concept: AttributeError, as for str()
	return builtin("format")(cpt, spec);
}

// The table the enumeration's concept has, or will have once declared.
std::string enumeration_table(nb::handle model, nb::handle name) {
	// A concept the model already knows decides the table name; otherwise the lowercased class
	// name is used, so Status gives "status".
	nb::object known = state_attr(model, &Model::concepts, "_concepts").attr("get")(name);
	return text_of(known.is_none() ? name.attr("lower")() : known.attr("table_name"));
}

// Rows already in the table must be the members' own: a row holding a member's id under another
// name (or its name under another id) would make the member's lookup find the wrong entity.
void check_stored_rows(nb::handle cls, nb::handle model, nb::handle name) {
	std::string table = enumeration_table(model, name);
	nb::object con = model_con(model);
	// The search is limited to the current schema and database and ignores case. A missing table
	// means there is nothing to conflict with, and returning here also avoids selecting from a
	// table that does not exist.
	nb::object exists = con.attr("execute")("SELECT count(*) FROM duckdb_tables() WHERE lower(table_name) = lower(?) "
	                                        "AND schema_name = current_schema() AND database_name = current_database()",
	                                        nb::make_tuple(table))
	                        .attr("fetchone")();
	if (nb::cast<long long>(exists[0]) == 0) {
		return;
	}
	nb::dict by_id, by_name;
	for (nb::handle row : con.attr("execute")("SELECT id, name FROM " + quote_identifier(table)).attr("fetchall")()) {
		by_id[row[0]] = row[1];
		by_name[row[1]] = row[0];
	}
	// Both directions are needed. With a stored row (1, 'open'), a member shut=1 fails the id
	// test, and a member open=2 fails the name test. The later INSERT OR IGNORE would silently
	// skip the first and add a second row named open for the second. Stored rows that match no
	// member are accepted.
	for (auto [member, value] : nb::borrow<nb::dict>(cls.attr("_members"))) {
		if (by_id.contains(value) && !nb::handle(by_id[value]).equal(member)) {
			raise_error(PyExc_ValueError, enumeration(name) + ": member " + text_of(member) + " has the id " +
			                                  text_of(value) + ", which the table " +
			                                  repr_text(nb::str(table.c_str())) + " already holds as " +
			                                  repr_text(by_id[value]));
		}
		if (by_name.contains(member) && !nb::handle(by_name[member]).equal(value)) {
			raise_error(PyExc_ValueError, enumeration(name) + ": member " + text_of(member) + " has the id " +
			                                  text_of(value) + ", but the table " + repr_text(nb::str(table.c_str())) +
			                                  " already holds " + text_of(member) + " with the id " +
			                                  text_of(by_name[member]));
		}
	}
}

void declare(nb::handle cls, nb::kwargs kwargs) {
	// The two-argument super is spelled out because a C++ function has no class cell to take it
	// from. It reads Enum from the module, which works because creating Enum itself does not call
	// this hook, only creating its subclasses does.
	builtin("super")(enum_base(), cls).attr("__init_subclass__")(**kwargs);
	nb::object name = cls.attr("__name__");
	if (text_of(name) == "BoundEnum") {
		return;
	}
	nb::object model = cls.attr("_model");
	// Done before the concept is declared, so a conflict raises without leaving a concept or new
	// rows behind.
	check_stored_rows(cls, model, name);
	nb::dict identity;
	identity["id"] = primitive_type(Primitive::Integer);
	nb::object cpt = model.attr("Concept")(name, "identify_by"_a = identity);
	nb::setattr(cpt, "name", model.attr("Property")("{Concept:" + text_of(name) + "} has {Primitive:String:name}"));
	// Has to precede the loop below, whose lookups go through `_concept`; until now the class sees
	// only the inherited value.
	nb::setattr(cls, "_concept", cpt);
	std::string table = quote_identifier(text_of(cpt.attr("table_name")));
	nb::object execute = model_con(model).attr("execute");
	// The primary key is what lets INSERT OR IGNORE recognise an id already stored, so declaring
	// the same enumeration again over this table adds no rows. An existing table is kept as it is.
	execute("CREATE TABLE IF NOT EXISTS " + table + " (id INTEGER PRIMARY KEY, name VARCHAR)");
	// For open=1 this stores the row (1, 'open') and then makes the class attribute open the
	// result of lookup(id=1). Only the attribute changes; `_members` keeps the plain integer,
	// which enum_lookup and meta_getattr still need.
	for (auto [member, value] : nb::borrow<nb::dict>(cls.attr("_members"))) {
		execute("INSERT OR IGNORE INTO " + table + " (id, name) VALUES (?, ?)", nb::make_tuple(value, member));
		nb::setattr(cls, member, lookup_by(cls, "id", value));
	}
}

nb::object enum_lookup(nb::handle cls, nb::handle val) {
	nb::dict members = nb::borrow<nb::dict>(cls.attr("_members"));
	// The string test comes first because the membership test hashes its argument, which a pandas
	// Series does not allow. With open=1, lookup("open") goes by id 1; everything else, including
	// an integer, is matched against the name column.
	if (nb::isinstance<nb::str>(val) && members.contains(val)) {
		return lookup_by(cls, "id", members[val]);
	}
	return lookup_by(cls, "name", val);
}

bool frame_like(nb::handle value) {
	nb::object pandas = nb::module_::import_("pandas");
	return nb::isinstance(value, pandas.attr("Series")) || nb::isinstance(value, pandas.attr("DataFrame"));
}

bool wrapped(nb::handle value) {
	nb::object w = attr_or(value, "wrapper", nb::none());
	return !w.is_none();
}

} // namespace

// Walks the expression and stops at the first hit. Frames are settled before the `wrapper`
// attribute is read, since pandas exposes columns as attributes and one may bear that name. Of a
// dict only the values are searched.
bool has_dataframe_wrapper(nb::handle expr) {
	if (expr.is_none()) {
		return false;
	}
	if (frame_like(expr)) {
		return true;
	}
	if (nb::isinstance<nb::list>(expr) || nb::isinstance<nb::tuple>(expr)) {
		for (nb::handle e : expr) {
			if (has_dataframe_wrapper(e)) {
				return true;
			}
		}
		return false;
	}
	if (nb::isinstance<nb::dict>(expr)) {
		for (nb::handle e : nb::borrow<nb::dict>(expr).values()) {
			if (has_dataframe_wrapper(e)) {
				return true;
			}
		}
		return false;
	}
	if (wrapped(expr)) {
		return true;
	}
	// Expression kinds are told apart by the exact name of their Python class, so a renamed class
	// or a subclass with another name falls through to false at the end. A new kind that holds
	// operands needs a branch here.
	std::string cls = text_of(nb::handle(expr.type()).attr("__name__"));
	auto any_of = [](nb::handle values) {
		for (nb::handle v : values) {
			if (has_dataframe_wrapper(v)) {
				return true;
			}
		}
		return false;
	};
	if (cls == "ConceptReference" || cls == "Variable") {
		nb::object fields = attr_or(expr, "lookup_fields", nb::none());
		if (fields.is_none() || !truthy(fields)) {
			return false;
		}
		// This goes one level deep, unlike the other branches: a Series given directly as a lookup
		// value is found, but one inside a list or nested expression is not.
		for (nb::handle v : fields.attr("values")()) {
			if (frame_like(v) || wrapped(v)) {
				return true;
			}
		}
		return false;
	}
	if (cls == "EntityCreation") {
		return any_of(expr.attr("_properties").attr("values")());
	}
	if (cls == "PropertyReferenceCall") {
		return has_dataframe_wrapper(expr.attr("target")) ||
		       has_dataframe_wrapper(expr.attr("prop_ref").attr("concept_ref"));
	}
	if (cls == "RelationshipCall") {
		return any_of(expr.attr("args"));
	}
	if (cls == "Expression") {
		return has_dataframe_wrapper(expr.attr("left")) || has_dataframe_wrapper(expr.attr("right"));
	}
	return false;
}

// Fetched from the module at each call, so bind_enumerations must have run before this is used.
nb::object enum_base() {
	return submodule(kModule).attr("Enum");
}

void bind_enumerations(nb::module_ &) {
	nb::module_ m = submodule(kModule);
	nb::dict meta_ns;
	meta_ns["__module__"] = kModule;
	// Wrapped by hand because Python makes `__new__` static by itself only for plain Python
	// functions. The same goes for the classmethod around `__init_subclass__` below.
	meta_ns["__new__"] = builtin("staticmethod")(nb::cpp_function(&meta_new, "mcs"_a, "name"_a, "bases"_a, "attrs"_a));
	meta_ns["get_members_dict"] =
	    builtin("staticmethod")(nb::cpp_function(&members_dict, "bases"_a, "current_members"_a));
	meta_ns["__getattr__"] = nb::cpp_function(&meta_getattr, nb::is_method(), nb::name("__getattr__"));
	meta_ns["__iter__"] = nb::cpp_function(&meta_iter, nb::is_method(), nb::name("__iter__"));
	meta_ns["__str__"] = nb::cpp_function(&meta_text, nb::is_method(), nb::name("__str__"));
	meta_ns["__repr__"] = nb::cpp_function(&meta_text, nb::is_method(), nb::name("__repr__"));
	meta_ns["__format__"] = nb::cpp_function(&meta_format, nb::is_method(), nb::name("__format__"), "format_spec"_a);
	nb::object meta = type_type()("EnumMeta", nb::make_tuple(type_type()), meta_ns);

	nb::dict ns;
	ns["__module__"] = kModule;
	// These defaults let reads of the three attributes succeed on every subclass by ordinary
	// lookup. If `_members` were absent, meta_getattr would read it, fail to find it and call
	// itself without end.
	ns["_model"] = nb::none();
	ns["_concept"] = nb::none();
	ns["_members"] = nb::dict();
	ns["__init_subclass__"] = builtin("classmethod")(nb::cpp_function(&declare, nb::name("__init_subclass__")));
	ns["lookup"] = builtin("classmethod")(nb::cpp_function(&enum_lookup, nb::name("lookup"), "cls"_a, "val"_a.none()));
	m.attr("EnumMeta") = meta;
	// Calling the metaclass runs meta_new with the name Enum, so the namespace is used as given
	// and no concept or table is made.
	m.attr("Enum") = meta("Enum", nb::make_tuple(nb::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type))), ns);
	m.def("has_dataframe_wrapper", &has_dataframe_wrapper, "expr"_a.none());
}

} // namespace kelvo
