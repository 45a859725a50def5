// kelvo_duckdb.compiler.alias_canon and kelvo_duckdb.compiler.traversal_canon: the plan-cache key
// of a query, which does not depend on automatically drawn aliases, and the position-derived names
// of its path traversals.
//
// The key is the node text written while the caller's own objects carry canonical aliases: no
// clone is taken, so the key is exactly as faithful as the serializer. Every alias object is put
// back on every exit.
#include "kelvo/compile/compiler/canonical_key.hpp"
#include "kelvo/language/paths/path_walks.hpp"

#include "kelvo/compile/compiler/binders.hpp"
#include "kelvo/compile/compiler/node_lowering.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/recursion.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/language/expr/base_expression.hpp"
#include "kelvo/language/expr/concept_reference.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/query/query_objects.hpp"
#include "kelvo/language/std/window_nodes.hpp"

#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kelvo {

namespace {

// kUnionPrefix begins with these same characters, so a single prefix test recognizes both kinds of
// canonical alias.
constexpr const char *kCanonPrefix = "__veskck";
constexpr const char *kUnionPrefix = "__veskcku";

// These names count only for classes whose module begins with kelvo_duckdb; a class of another
// library with the same name is Foreign.
const char *const kStopTypes[] = {"Model",      "Concept",       "Property",     "Relationship",
                                  "ForeignKey", "Type",          "CallableDict", "DataFrameWrapper",
                                  "RpqQuery",   "PathTraversal", "RpqPathResult"};
// Keys of an instance dict whose values the walk does not enter. The order matters, since
// kPatternAttr and kTraversalAttr index into this list.
const char *const kSkipAttrs[] = {"model",    "_model",  "con",      "concept", "properties", "rel",
                                  "type_obj", "ref_obj", "prop_obj", "pattern", "traversal"};

constexpr int kPatternAttr = 9, kTraversalAttr = 10; // their places in kSkipAttrs

// The place of an attribute name among kSkipAttrs, or -1. Attribute names are interned, so the
// names are compared by identity first.
int skipped_attribute(nb::handle name) {
	// The table is built on the first call and kept for the rest of the process, so the pointers
	// compared below stay valid.
	static PyObject **interned = [] {
		auto **names = new PyObject *[std::size(kSkipAttrs)];
		for (std::size_t i = 0; i < std::size(kSkipAttrs); ++i) {
			names[i] = PyUnicode_InternFromString(kSkipAttrs[i]);
		}
		return names;
	}();
	for (std::size_t i = 0; i < std::size(kSkipAttrs); ++i) {
		if (name.ptr() == interned[i]) {
			return static_cast<int>(i);
		}
	}
	// Equal interned strings are one object, so an interned name that matched no pointer above
	// cannot equal any entry. Only an uninterned string needs the slower comparison by text.
	if (!PyUnicode_Check(name.ptr()) || PyUnicode_CHECK_INTERNED(name.ptr())) {
		return -1;
	}
	for (std::size_t i = 0; i < std::size(kSkipAttrs); ++i) {
		if (text_is(name, kSkipAttrs[i])) {
			return static_cast<int>(i);
		}
	}
	return -1;
}

bool is_traversal_name(const std::string &name) {
	return name == "PathTraversal" || name == "RpqPathResult";
}

// What one walk gathers. A null traversals or fingerprint pointer means the caller did not ask for
// it, and the walk then skips that bookkeeping.
struct Findings {
	std::vector<nb::object> refs, unions;
	std::vector<nb::object> *traversals = nullptr;
	bool parameter = false;
	Fingerprint *fingerprint = nullptr;
};

// What the walk makes of an instance of one class. A key is taken on every run of a query, hit or
// miss, so the class's module and name are read once per class, not once per node.
struct ClassRole {
	// Foreign and Stop objects are not entered. A Traversal is recorded and a Parameter sets a
	// flag, both without being entered. Reference and SetOperation are recorded and then entered,
	// while Other is entered without being recorded.
	enum Kind { Foreign, Stop, Traversal, Reference, SetOperation, Parameter, Other } kind = Foreign;
	bool has_dict = false;
	bool traversal_name = false;
	// A fingerprint covers what the node text reads of an instance: a declaration or an immutable
	// value by its identity, a node by its fields. Anything else (frames, path objects, objects of
	// other libraries that may change in place) leaves the walk without one.
	bool fingerprinted = false;
};

// Each of these is also a stop type, so a declaration adds its identity to the fingerprint and
// nothing beneath it is read.
const char *const kDeclarations[] = {"Model", "Concept", "Property", "Relationship", "ForeignKey", "Type"};
const char *const kValueModules[] = {"datetime", "decimal", "uuid"};

bool type_is_node(PyTypeObject *type) {
	return PyType_IsSubtype(type, reinterpret_cast<PyTypeObject *>(nb::type<BaseExpression>().ptr())) != 0;
}

ClassRole role_of_class(PyTypeObject *type) {
	// A class seen once is held, so its address can never come back as another class.
	static std::unordered_map<PyTypeObject *, std::pair<nb::object, ClassRole>> known;
	auto found = known.find(type);
	if (found != known.end()) {
		return found->second.second;
	}
	nb::handle cls(reinterpret_cast<PyObject *>(type));
	ClassRole role;
	// Either sign tells that instances carry a __dict__; without both, the walk does not ask for
	// one.
	role.has_dict = type->tp_dictoffset != 0 || (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) != 0;
	std::string name = text_form(cls.attr("__name__"));
	role.traversal_name = is_traversal_name(name);
	nb::object module = attr_or(cls, "__module__", nb::str(""));
	std::string module_name = PyUnicode_Check(module.ptr()) ? field_text(module) : std::string();
	// This is a prefix test, so a submodule such as kelvo_duckdb.concept counts as well.
	if (module_name.rfind("kelvo_duckdb", 0) == 0) {
		role.kind = ClassRole::Other;
		for (const char *stop : kStopTypes) {
			if (name == stop) {
				role.kind = is_traversal_name(name) ? ClassRole::Traversal : ClassRole::Stop;
			}
		}
		for (const char *declaration : kDeclarations) {
			role.fingerprinted = role.fingerprinted || name == declaration;
		}
		if (name == "ConceptReference") {
			role.kind = ClassRole::Reference;
		} else if (name == "UnionQuery") {
			role.kind = ClassRole::SetOperation;
		} else if (name == "Parameter") {
			role.kind = ClassRole::Parameter;
		}
		if (role.kind == ClassRole::Reference || role.kind == ClassRole::SetOperation) {
			role.fingerprinted = true;
		} else if (role.kind == ClassRole::Other) {
			// The nodes, whose every field the walk reads; not the path walks' own nodes, whose
			// state lives in their patterns.
			role.fingerprinted = name == "Query" || name == "SortKey" || name == "CallableString" ||
			                     (type_is_node(type) && name.rfind("Path", 0) != 0 && name.rfind("Rpq", 0) != 0 &&
			                      name != "DataColumnReference");
		}
	} else {
		// The module name must match exactly here. Such values stay Foreign, so their identity is
		// noted but their contents are not entered.
		for (const char *values : kValueModules) {
			role.fingerprinted = role.fingerprinted || module_name == values;
		}
	}
	known.emplace(type, std::pair{nb::borrow(cls), role});
	return role;
}

class Walker {
public:
	explicit Walker(Findings &f) : found_(f) {
	}
	// Objects already entered, by address, which ends cycles and keeps shared nodes from being
	// recorded twice. It is public so that the Python-level _walk can seed it and read it back.
	std::unordered_set<const PyObject *> seen;

	void walk(nb::handle obj) {
		PyObject *p = obj.ptr();
		// Touching comes before both early returns, so leaves and repeated meetings are recorded
		// too: a list holding one string twice leaves three entries, the list and the string two
		// times.
		touch(p);
		if (!p || obj.is_none() || PyUnicode_Check(p) || PyBytes_Check(p) || PyByteArray_Check(p) || PyLong_Check(p) ||
		    PyFloat_Check(p) || PyComplex_Check(p)) {
			return;
		}
		if (!seen.insert(p).second) {
			return;
		}
		WalkGuard guard(" while taking a query's plan-cache key");
		if (PyList_Check(p) || PyTuple_Check(p)) {
			// A list is read through a snapshot: a class met for the first time is asked for its name.
			nb::object items = PyTuple_Check(p) ? nb::borrow(p) : nb::steal(PyList_AsTuple(p));
			if (!items.is_valid()) {
				throw nb::python_error();
			}
			for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(items.ptr()); i < n; ++i) {
				walk(PyTuple_GET_ITEM(items.ptr(), i));
			}
			return;
		}
		if (PyAnySet_Check(p)) {
			for (const nb::object &item : items_of(obj)) {
				walk(item);
			}
			return;
		}
		if (PyDict_Check(p)) {
			walk_entries(p, false);
			return;
		}
		ClassRole role = role_of_class(Py_TYPE(p));
		// One object of such a class spoils the fingerprint for the whole walk. Parameters and
		// path traversals are among them, because their roles never set fingerprinted.
		if (found_.fingerprint && !role.fingerprinted) {
			found_.fingerprint->complete = false;
		}
		switch (role.kind) {
		case ClassRole::Foreign:
		case ClassRole::Stop:
			return;
		case ClassRole::Traversal:
			if (found_.traversals) {
				found_.traversals->push_back(nb::borrow(obj));
			}
			return;
		case ClassRole::Reference:
			found_.refs.push_back(nb::borrow(obj));
			break;
		case ClassRole::SetOperation:
			found_.unions.push_back(nb::borrow(obj));
			break;
		case ClassRole::Parameter:
			found_.parameter = true;
			return;
		case ClassRole::Other:
			break;
		}
		// Our objects keep their fields typed; their open attributes follow in the instance dict.
		if (ConceptReference *r = as_concept_reference(obj)) {
			walk(r->alias);
			// The concept is noted by identity and not walked. The flag is a plain C++ bool with
			// no address, so the matching Python singleton stands in for it, and flipping the flag
			// changes the fingerprint.
			touch(r->cpt.ptr());
			touch(r->is_optional ? Py_True : Py_False);
		} else if (BaseExpression *e = as_expression(obj)) {
			e->for_each_ref([&](nb::object &child) { walk(child); });
			if (kind_of(obj) == ExprKind::RelationshipCall) {
				touch(nb::cast<RelationshipCall &>(obj).is_optional ? Py_True : Py_False);
			}
		} else if (Query *q = as_query(obj)) {
			walk(q->filters);
			walk(q->projections);
			walk(q->alias);
		} else if (UnionQuery *u = as_union_query(obj)) {
			walk(u->queries);
			walk(u->set_op);
			walk(u->projections);
			walk(u->alias);
		} else if (SortKey *s = as_sort_key(obj)) {
			walk(s->expr);
			walk(s->direction);
		}
		// Typed fields come first and the instance dict last. This order decides which reference
		// is met first, and with that the number each alias gets in plan_cache_key, so changing it
		// changes the keys.
		PyObject **dict = role.has_dict ? _PyObject_GetDictPtr(p) : nullptr;
		if (dict && *dict && PyDict_Check(*dict)) {
			walk_entries(*dict, true);
		}
	}

private:
	// A dict's entries in order; an instance dict leaves the values of the skipped attributes
	// unwalked.
	void walk_entries(PyObject *dict, bool instance) {
		// Nothing the walk calls writes to the dict; it is held so the entries outlive the walk.
		nb::object held = nb::borrow(dict);
		Py_ssize_t pos = 0;
		PyObject *key = nullptr, *item = nullptr;
		while (PyDict_Next(dict, &pos, &key, &item)) {
			nb::handle attr(key), value(item);
			touch(key);
			// Skipping applies to instance dicts only; in an ordinary dict a value stored under
			// "model" is walked like any other.
			int skip = instance ? skipped_attribute(attr) : -1;
			if (skip < 0) {
				walk(value);
				continue;
			}
			// The skipped value still counts by identity, so replacing it with another object
			// changes the fingerprint.
			touch(item);
			// For these two attributes identity is not enough, as the state behind them is not
			// read; their mere presence leaves the fingerprint incomplete, even when the value is
			// None.
			if (found_.fingerprint && (skip == kPatternAttr || skip == kTraversalAttr)) {
				found_.fingerprint->complete = false;
			}
			// A traversal held under a skipped attribute is still collected, once, though its
			// contents stay unread. Without this its name would be missed by
			// canonicalize_traversals.
			if (found_.traversals && !value.is_none() && role_of_class(Py_TYPE(item)).traversal_name &&
			    seen.insert(item).second) {
				found_.traversals->push_back(nb::borrow(value));
			}
		}
	}

	void touch(PyObject *p) {
		if (found_.fingerprint) {
			// The pointer is stored without taking a reference. Whoever keeps the fingerprint must
			// keep the objects alive, or a new object at a freed address would match.
			found_.fingerprint->objects.push_back(p);
		}
	}

	Findings &found_;
};

nb::object alias_of(nb::handle obj) {
	if (ConceptReference *r = as_concept_reference(obj)) {
		return r->alias;
	}
	if (UnionQuery *u = as_union_query(obj)) {
		return u->alias;
	}
	return attr_or(obj, "alias", nb::none());
}

// The counterpart of alias_of: typed objects are written through their field, and anything else
// through its Python attribute.
void set_alias(nb::handle obj, nb::handle alias) {
	if (ConceptReference *r = as_concept_reference(obj)) {
		r->alias = nb::borrow(alias);
	} else if (UnionQuery *u = as_union_query(obj)) {
		u->alias = nb::borrow(alias);
	} else {
		nb::setattr(obj, "alias", alias);
	}
}

// A missing dict or a missing flag counts as an alias given on purpose. That leaves the alias in
// the key, which can cost a cache miss but not a false match.
bool auto_named(nb::handle ref) {
	nb::object dict = generic_attr_opt(ref, "__dict__");
	if (!dict.is_valid() || !PyDict_Check(dict.ptr())) {
		return false;
	}
	PyObject *flag = PyDict_GetItemString(dict.ptr(), "_auto_alias");
	return flag && truthy(flag);
}

bool canon_prefixed(nb::handle text) {
	return field_text(text).rfind(kCanonPrefix, 0) == 0;
}

nb::object tagged(const char *tag, nb::handle text) {
	// The length is passed because the tag's second character is NUL, where a plain C-string
	// conversion would stop.
	return nb::str(tag, 2) + nb::borrow<nb::str>(str_of(text));
}

// Puts every changed alias back, in the order of the changes, however the key ends.
class Restore {
public:
	// Call this before changing the alias, so that a failure in between still leaves the old one
	// on record. Each object is recorded at most once, which is why replaying in forward order
	// ends with the original alias.
	void record(nb::handle obj, nb::handle previous) {
		changes_.emplace_back(nb::borrow(obj), nb::borrow(previous));
	}
	~Restore() {
		// Setting an alias may run Python code, which must not see or overwrite a pending error,
		// so the error is set aside and put back at the end. A destructor must not throw either: a
		// failed assignment is reported and the remaining aliases are still put back.
		PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
		PyErr_Fetch(&type, &value, &trace);
		for (auto &[obj, previous] : changes_) {
			try {
				set_alias(obj, previous);
			} catch (nb::python_error &e) {
				e.discard_as_unraisable("putting back a query's alias");
			}
		}
		PyErr_Restore(type, value, trace);
	}

private:
	std::vector<std::pair<nb::object, nb::object>> changes_;
};

} // namespace

void walk_query_objects(nb::handle obj, std::vector<nb::object> &refs, std::vector<nb::object> &unions,
                        std::vector<nb::object> *traversals) {
	// refs and unions are replaced by the results, whereas traversals are appended to whatever the
	// caller's vector already holds.
	Findings f;
	f.traversals = traversals;
	Walker(f).walk(obj);
	refs = std::move(f.refs);
	unions = std::move(f.unions);
}

QueryObjects walk_query(nb::handle query) {
	QueryObjects out;
	out.fingerprint.objects.reserve(128);
	Findings f;
	f.traversals = &out.traversals;
	f.fingerprint = &out.fingerprint;
	Walker(f).walk(query);
	out.refs = std::move(f.refs);
	out.unions = std::move(f.unions);
	out.has_parameter = f.parameter;
	return out;
}

nb::object canonical_plan_cache_key(nb::handle query, nb::handle serialize_query) {
	// Neither traversals nor a fingerprint is requested, since plan_cache_key reads only the
	// references and set operations.
	Findings f;
	Walker(f).walk(query);
	QueryObjects found;
	found.refs = std::move(f.refs);
	found.unions = std::move(f.unions);
	return plan_cache_key(query, found, [&](nb::handle q) { return serialize_query(q); });
}

// Aliases are grouped by text in order of first meeting, and each fully automatic group gets the
// next number. With automatic aliases s7, s9, s7, both s7 references become __veskck0 and s9
// becomes __veskck1, so another run that drew s20, s21, s20 yields the same key.
nb::object plan_cache_key(nb::handle query, const QueryObjects &found, const TextOf &text_of) {
	const QueryObjects &f = found;
	std::map<std::string, bool> eligible;
	std::vector<std::string> order;
	std::map<std::string, std::vector<nb::object>> by_alias;
	bool collision = false;
	for (const nb::object &ref : f.refs) {
		nb::object alias = alias_of(ref);
		if (!alias.is_valid() || !PyUnicode_Check(alias.ptr())) {
			continue;
		}
		std::string text = field_text(alias);
		if (!eligible.contains(text)) {
			eligible[text] = true;
			order.push_back(text);
		}
		by_alias[text].push_back(ref);
		// One reference without the flag disqualifies the alias for all its holders; renaming only
		// some of them would split what the text shows as one source.
		if (!auto_named(ref)) {
			eligible[text] = false;
		}
		collision = collision || text.rfind(kCanonPrefix, 0) == 0;
	}
	for (const nb::object &u : f.unions) {
		nb::object alias = alias_of(u);
		collision = collision || (PyUnicode_Check(alias.ptr()) && canon_prefixed(alias));
	}
	// An alias that already looks canonical could be confused with one assigned here, so the query
	// keeps its plain text. The differing tags prevent a raw key from equalling a canonical one.
	if (collision) {
		return tagged("r\0", text_of(query));
	}
	struct Rename {
		nb::object ref, canonical;
	};
	std::vector<Rename> renames;
	int index = 0;
	for (const std::string &text : order) {
		if (!eligible[text]) {
			continue;
		}
		// Only eligible aliases use up a number: for automatic a, hand-given sale and automatic b,
		// a gets 0 and b gets 1.
		nb::object canonical = nb::str((kCanonPrefix + std::to_string(index++)).c_str());
		for (const nb::object &ref : by_alias[text]) {
			renames.push_back({ref, canonical});
		}
	}
	if (renames.empty() && f.unions.empty()) {
		return tagged("r\0", text_of(query));
	}
	// From here on the caller's objects are changed. Restore stands before the first change, so an
	// exception from any later step still puts the aliases back.
	Restore restore;
	nb::object callable_string = nb::module_::import_("kelvo_duckdb.concept").attr("CallableString");
	for (const Rename &r : renames) {
		restore.record(r.ref, alias_of(r.ref));
		set_alias(r.ref, callable_string(r.canonical, r.ref));
	}
	nb::object blake2b = nb::module_::import_("hashlib").attr("blake2b");
	std::vector<nb::object> signatures;
	// The walk lists a set operation before those first met inside it. Going backwards gives the
	// inner ones their digest aliases first, so the outer one's text is written with stable names
	// in it.
	for (auto it = f.unions.rbegin(); it != f.unions.rend(); ++it) {
		nb::object previous = alias_of(*it);
		if (!PyUnicode_Check(previous.ptr())) {
			continue;
		}
		nb::object signature;
		try {
			signature = text_of(*it);
		} catch (nb::python_error &e) {
			if (!is_ordinary(e)) {
				throw;
			}
			// The set operation keeps its own alias inside the key: rebuilds may miss, never mismatch.
			continue;
		}
		// Sixteen bytes give 32 hex digits, so the alias depends on the content alone and equal
		// set operations receive equal aliases.
		nb::object digest = blake2b(signature.attr("encode")("utf-8"), "digest_size"_a = 16).attr("hexdigest")();
		restore.record(*it, previous);
		set_alias(*it, nb::str(kUnionPrefix) + nb::borrow<nb::str>(digest));
		signatures.push_back(signature);
	}
	// The query's text must be written while the canonical aliases still stand; Restore puts the
	// old ones back only when the function ends. The full signatures are appended, so two set
	// operations whose digests happened to agree would still give different keys.
	nb::str key = nb::borrow<nb::str>(tagged("c\0", text_of(query)));
	for (const nb::object &s : signatures) {
		key = nb::borrow<nb::str>(key + nb::str("\0", 1) + nb::borrow<nb::str>(str_of(s)));
	}
	return key;
}

bool canonicalize_traversals(const QueryObjects &found) {
	const std::vector<nb::object> &traversals = found.traversals;
	if (traversals.empty()) {
		return false;
	}
	std::unordered_set<std::string> taken;
	std::vector<nb::object> pending;
	auto name_of = [](nb::handle t) { return traversal_var_name(t); };
	// The first holder of a name keeps it. Later holders, and traversals whose name is not a
	// string, wait until the kept names are known, so a new name cannot clash with one that stands
	// further on.
	for (const nb::object &t : traversals) {
		nb::object name = name_of(t);
		if (PyUnicode_Check(name.ptr()) && !taken.contains(field_text(name))) {
			taken.insert(field_text(name));
		} else {
			pending.push_back(t);
		}
	}
	// With prefix p and the names p_q0, p_q0, p_q1, the first and third stay; the second finds
	// p_q0 and p_q1 taken and becomes p_q2.
	for (const nb::object &t : pending) {
		std::string prefix = text_form(attr_or(t.type(), "_var_prefix", nb::str("")));
		for (int index = 0;; ++index) {
			std::string candidate = prefix + "_q" + std::to_string(index);
			if (taken.contains(candidate)) {
				continue;
			}
			t.attr("_rebind_traversal_var")(nb::str(candidate.c_str()));
			// The name is read back after rebinding, and only a candidate the traversal really
			// reports is marked as taken; otherwise the next index is tried.
			if (text_is(name_of(t), candidate)) {
				taken.insert(candidate);
				break;
			}
		}
	}
	nb::object model = attr_or(traversals.front(), "model", nb::none());
	if (!model.is_none()) {
		// This reset happens even when nothing was renamed. It writes to the model's instance dict
		// directly, past any attribute setter, and covers the model of the first traversal.
		instance_dict(model)["_traversal_var_gen"] = nb::dict();
	}
	return !pending.empty();
}

void canonicalize_traversal_vars(nb::handle query) {
	canonicalize_traversals(walk_query(query));
}

void bind_canonical_key(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.compiler.alias_canon");
	m.attr("_CANON_PREFIX") = kCanonPrefix;
	m.attr("_UNION_PREFIX") = kUnionPrefix;
	m.attr("_CANON_TAG") = nb::str("c\0", 2);
	m.attr("_RAW_TAG") = nb::str("r\0", 2);
	nb::list stops, skips;
	for (const char *s : kStopTypes) {
		stops.append(s);
	}
	for (const char *s : kSkipAttrs) {
		skips.append(s);
	}
	m.attr("_STOP_TYPES") = nb::frozenset(stops);
	m.attr("_SKIP_ATTRS") = nb::frozenset(skips);
	m.def(
	    "_walk",
	    [](nb::handle obj, nb::handle seen, nb::handle out, nb::handle unions, nb::handle traversals) {
		    Findings f;
		    std::vector<nb::object> found;
		    f.traversals = traversals.is_none() ? nullptr : &found;
		    Walker w(f);
		    // The caller's set holds object addresses as integers, the values id() gives in
		    // CPython. Seeding the walk with them makes it pass over objects met in an earlier
		    // call.
		    for (nb::handle id : nb::iter(seen)) {
			    w.seen.insert(reinterpret_cast<const PyObject *>(nb::cast<std::uintptr_t>(id)));
		    }
		    w.walk(obj);
		    // The caller's collections are updated only after the walk has finished, so a walk
		    // that throws leaves them unchanged.
		    for (const PyObject *p : w.seen) {
			    seen.attr("add")(nb::int_(reinterpret_cast<std::uintptr_t>(p)));
		    }
		    for (auto &r : f.refs) {
			    out.attr("append")(r);
		    }
		    for (auto &u : f.unions) {
			    unions.attr("append")(u);
		    }
		    for (auto &t : found) {
			    traversals.attr("append")(t);
		    }
	    },
	    "obj"_a.none(), "seen"_a, "out"_a, "unions"_a, "traversals"_a.none() = nb::none());
	m.def("canonical_plan_cache_key", &canonical_plan_cache_key, "query"_a.none(), "serialize_query"_a);
	m.def("canonical_signature", &canonical_plan_cache_key, "query"_a.none(), "serialize_query"_a);
	nb::module_ t = submodule("kelvo_duckdb.compiler.traversal_canon");
	t.def("canonicalize_traversal_vars", &canonicalize_traversal_vars, "query"_a.none());
}

} // namespace kelvo
