// Regular path queries: Restrictor, Selector, _normalize_selector and RpqQuery, which checks its
// arguments in a fixed order and touches no database.
#include "kelvo/language/paths/rpq_query.hpp"
#include "kelvo/language/paths/binders.hpp"
#include "kelvo/language/paths/compiler_hooks.hpp"
#include "kelvo/language/paths/path_walks.hpp"
#include "kelvo/language/paths/rpq_patterns.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/gc.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/subclass.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/language/expr/base_expression.hpp"
#include "kelvo/language/expr/schema_hooks.hpp"

#include <array>
#include <string>

namespace kelvo {

namespace {

// The name of the module that bind_rpq_queries fills, also handed to make_subclass for the two
// constant classes.
constexpr const char *kRpq = "kelvo_duckdb.rpq";

// Both arrays feed the checks, the error texts and the Python sets made at binding, so a name
// added here reaches all three. The array length is part of the type and has to be changed along
// with it.
constexpr std::array<const char *, 4> kRestrictors = {"ACYCLIC", "SIMPLE", "TRAIL", "WALK"};
constexpr std::array<const char *, 7> kSelectorNames = {
    "ALL_SHORTEST", "ANY", "ANY_K", "ANY_SHORTEST", "REACHABLE", "SHORTEST_K", "SHORTEST_K_GROUPS"};

// Builds a new Python list in array order, so an error text shows the names in the same order each
// time.
template <size_t N>
nb::list names_list(const std::array<const char *, N> &names) {
	nb::list out;
	for (const char *n : names) {
		out.append(nb::str(n));
	}
	return out;
}

// Exact membership: equality with one of the names, so an unhashable value is simply not one.
template <size_t N>
bool one_of(nb::handle value, const std::array<const char *, N> &names) {
	for (const char *n : names) {
		// The result is 1 for equal, 0 for unequal and -1 when the comparison itself raised.
		int rc = PyObject_RichCompareBool(value.ptr(), nb::str(n).ptr(), Py_EQ);
		if (rc < 0) {
			// A failed comparison counts as no match. Its exception has to be cleared, because a
			// pending Python error would upset the calls that follow.
			PyErr_Clear();
		} else if (rc == 1) {
			return true;
		}
	}
	return false;
}

// Quotes both sides with repr, so a wrong type shows: the string '3' and the number 3 read
// differently in the message.
template <size_t N>
[[noreturn]] void raise_not_one_of(const char *what, const std::array<const char *, N> &names, nb::handle got) {
	raise_error(PyExc_ValueError, nb::cast<std::string>(Text()
	                                                        .lit(what)
	                                                        .lit(" must be one of ")
	                                                        .str(nb::repr(names_list(names)))
	                                                        .lit(", got ")
	                                                        .str(nb::repr(got))
	                                                        .done()));
}

// Brings both spellings of a selector to one (name, k) pair: "ANY" becomes ("ANY", 0), and
// ("SHORTEST_K", 3) keeps its 3. Only the name is compared with the known names; k is passed on as
// it came.
nb::tuple normalize_selector(nb::handle selector) {
	nb::object name, k;
	// Only a tuple is read as a pair. A list falls to the other branch and is then refused as an
	// unknown name, since a list equals none of the strings.
	if (PyTuple_Check(selector.ptr())) {
		if (nb::len(selector) != 2) {
			raise_error(
			    PyExc_ValueError,
			    nb::cast<std::string>(Text()
				                          .lit("rpq selector tuple must have exactly 2 elements (name, k), got ")
				                          .str(nb::repr(selector))
				                          .done()));
		}
		name = selector[nb::int_(0)];
		k = selector[nb::int_(1)];
	} else {
		name = nb::borrow(selector);
		k = nb::int_(0);
	}
	if (!one_of(name, kSelectorNames)) {
		raise_not_one_of("selector", kSelectorNames, name);
	}
	return nb::make_tuple(name, k);
}

// A bool passes as well, because Python's bool is a subclass of int. None does not.
bool is_scalar_start(nb::handle v) {
	return PyUnicode_Check(v.ptr()) || PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr());
}

// The start filter may name the start concept itself and nothing else.
void check_start_where(nb::handle start, nb::handle start_where) {
	// The compiler's walk fills this set with the variables that the filter mentions. If it finds
	// none, the loop has nothing to refuse and the filter passes.
	nb::set found;
	compiler_hooks().extract_variables(start_where, found);
	for (nb::handle v : found) {
		// Identity decides, not ==, so the filter must use the very object that was given as
		// start.
		if (!v.is(start)) {
			raise_error(PyExc_ValueError, "start_where must only reference start's own properties, not another "
			                              "concept or a relationship traversal");
		}
	}
}

// Finds the one property that identifies a start row. No declared key gives "id", one key gives
// that key, and two or more are a ValueError.
nb::object single_identity_key(nb::handle start) {
	nb::list keys;
	for (nb::handle key : nb::iter(start.attr("get_identity_scheme")())) {
		keys.append(key);
	}
	// This fallback must come before the count check below, which would otherwise refuse a concept
	// without declared keys.
	if (nb::len(keys) == 0) {
		keys.append(nb::str("id"));
	}
	if (nb::len(keys) != 1) {
		nb::object name = schema_hooks().concept_name(start, nb::none());
		raise_error(PyExc_ValueError, nb::cast<std::string>(Text()
		                                                        .lit("rpq start_where requires concept ")
		                                                        .str(nb::repr(name))
		                                                        .lit(" to have exactly one identity property, got ")
		                                                        .str(nb::repr(keys))
		                                                        .done()));
	}
	return keys[0];
}

// Checks run in this order: restrictor, start_where against the kind of start, start itself,
// pattern, selector. With several bad arguments the earliest in that order decides the error. The
// result is gathered in a local and moved into self only at the end, so a throw on the way leaves
// self unconstructed.
void init_query(RpqQuery *self, nb::object model, nb::handle start, nb::handle pattern, nb::object end,
                nb::handle selector, nb::object restrictor, nb::object start_where) {
	if (!one_of(restrictor, kRestrictors)) {
		raise_not_one_of("restrictor", kRestrictors, restrictor);
	}
	bool concept_start = is_concept_object(start);
	// Tested before the start values are looked at, so a filter beside a scalar start is reported
	// even when that value is bad too.
	if (!start_where.is_none() && !concept_start) {
		raise_error(PyExc_ValueError, "start_where is only valid when start is a Concept");
	}
	RpqQuery q;
	q.start_values = nb::list();
	// Fields that may stay unused hold None rather than a null object, so Python can read them. A
	// start_concept_obj of None tells a start from values apart from a start from a concept.
	q.start_concept_name = q.start_concept_obj = q.start_where = q.start_pk_prop = nb::none();
	if (concept_start) {
		q.start_concept_name = schema_hooks().concept_name(start, nb::none());
		q.start_concept_obj = nb::borrow(start);
		// The identity key is looked up only for a filtered start. A concept with two identity
		// properties can therefore still be a start as long as start_where is None.
		if (!start_where.is_none()) {
			check_start_where(start, start_where);
			q.start_pk_prop = single_identity_key(start);
			q.start_where = start_where;
		}
	} else {
		// A single value is wrapped so that one loop serves both forms: 5 becomes (5,). A string
		// is neither list nor tuple, so "abc" is one start value and not three.
		nb::object values = PyList_Check(start.ptr()) || PyTuple_Check(start.ptr()) ? nb::borrow(start)
		                                                                            : nb::object(nb::make_tuple(start));
		nb::list kept;
		for (nb::handle v : nb::iter(values)) {
			// Comes before the scalar test so that a concept inside a list gets the message that
			// explains how to pass it.
			if (is_concept_object(v) || is_concept_reference_object(v)) {
				raise_error(PyExc_TypeError,
				            "a Concept must be the sole value of rpq's start argument (start from every row of that "
				            "concept's own table), not one element of a list/tuple mixed with other values");
			}
			if (!is_scalar_start(v)) {
				raise_error(PyExc_TypeError,
				            nb::cast<std::string>(
				                Text()
				                    .lit("rpq start value ")
				                    .str(nb::repr(v))
				                    .lit(" must be a literal scalar (str/int/float/bool) or a bare Concept, got ")
				                    .str(nb::handle(v.type()).attr("__name__"))
				                    .done()));
			}
			// Values are copied to a new list, so later changes to the caller's list do not reach
			// the query.
			kept.append(v);
		}
		q.start_values = kept;
	}
	q.model = std::move(model);
	q.pattern = as_pattern(pattern);
	q.end = std::move(end);
	nb::tuple sel = normalize_selector(selector);
	q.selector_name = sel[0];
	q.k = sel[1];
	q.restrictor = std::move(restrictor);
	// self is raw memory until this line, hence placement new instead of assignment.
	new (self) RpqQuery(std::move(q));
}

// An nb::dict is a reference, so the docstring is also written to the caller's dict. Pass one made
// for this class alone.
nb::object plain_class(const char *name, const char *doc, nb::dict ns) {
	ns["__doc__"] = doc;
	return make_subclass(name, nb::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type)), ns, kRpq);
}

} // namespace

// Passes each argument explicitly, so the defaults declared on the class never apply here. None
// has to be replaced first, as init_query would refuse it as an unknown name. Creation goes
// through the Python type and so runs the same checks as a direct call.
nb::object new_rpq_query(nb::handle model, nb::handle start, nb::handle pattern, nb::handle end, nb::handle selector,
                         nb::handle restrictor, nb::handle start_where) {
	nb::object chosen_selector = selector.is_none() ? nb::object(nb::str("ANY_SHORTEST")) : nb::borrow(selector);
	nb::object chosen_restrictor = restrictor.is_none() ? nb::object(nb::str("WALK")) : nb::borrow(restrictor);
	return nb::type<RpqQuery>()(model, start, pattern, "end"_a = end, "selector"_a = chosen_selector,
	                            "restrictor"_a = chosen_restrictor, "start_where"_a = start_where);
}

// An object made by __new__ without __init__ passes isinstance but holds no constructed RpqQuery.
// The inst_ready test keeps its memory from being read.
RpqQuery *as_rpq_query(nb::handle h) {
	if (!h.ptr() || !nb::isinstance<RpqQuery>(h) || !nb::inst_ready(h)) {
		return nullptr;
	}
	return nb::inst_ptr<RpqQuery>(h);
}

void bind_rpq_queries(nb::module_ &) {
	nb::module_ m = submodule(kRpq);

	nb::dict restrictors;
	// Each attribute's value is its own name, so Restrictor.WALK and the plain string "WALK" are
	// interchangeable.
	for (const char *r : kRestrictors) {
		restrictors[r] = nb::str(r);
	}
	m.attr("Restrictor") = plain_class("Restrictor", "Which repetitions a path may contain.", restrictors);

	nb::dict selectors;
	// Names that go with a count are not plain members: SHORTEST_K and SHORTEST_K_GROUPS come from
	// the two functions below, and ANY_K can be written as a tuple such as ("ANY_K", 2).
	for (const char *s : {"ANY", "ANY_SHORTEST", "ALL_SHORTEST", "REACHABLE"}) {
		selectors[s] = nb::str(s);
	}
	// Plain functions on a class do not bind to it: Selector.SHORTEST(3) reads like a member.
	selectors["SHORTEST"] = nb::cpp_function([](nb::handle k) { return nb::make_tuple("SHORTEST_K", k); },
	                                         nb::name("SHORTEST"), "k"_a.none());
	// The tuple carries the internal name, not the function's: SHORTEST_GROUPS(2) gives
	// ("SHORTEST_K_GROUPS", 2).
	selectors["SHORTEST_GROUPS"] = nb::cpp_function([](nb::handle k) { return nb::make_tuple("SHORTEST_K_GROUPS", k); },
	                                                nb::name("SHORTEST_GROUPS"), "k"_a.none());
	m.attr("Selector") = plain_class("Selector", "Which matching paths a path query keeps.", selectors);

	// These sets are copies for Python readers. init_query checks against the C++ arrays, so
	// changing a set does not change what it accepts.
	m.attr("_VALID_RESTRICTORS") = nb::set(names_list(kRestrictors));
	m.attr("_VALID_SELECTOR_NAMES") = nb::set(names_list(kSelectorNames));
	// Mirrors is_scalar_start, with bool spelled out although int covers it; keep the two in step.
	m.attr("_SCALAR_START_TYPES") = nb::make_tuple(nb::handle(reinterpret_cast<PyObject *>(&PyUnicode_Type)),
	                                               nb::handle(reinterpret_cast<PyObject *>(&PyLong_Type)),
	                                               nb::handle(reinterpret_cast<PyObject *>(&PyFloat_Type)),
	                                               nb::handle(reinterpret_cast<PyObject *>(&PyBool_Type)));
	m.def("_normalize_selector", &normalize_selector, "selector"_a.none());

	// Arguments are marked none() so that None reaches init_query and gets its worded error, not
	// nanobind's signature mismatch. def_ro keeps Python from rebinding a field after the checks.
	// paths and all_paths do the same thing: each call wraps this query in a new RpqPathResult.
	nb::class_<RpqQuery>(m, "RpqQuery", "A regular path query: which paths, from where, matching which pattern.",
	                     nb::type_slots(gc_slots<RpqQuery>()))
	    .def("__init__", &init_query, "model"_a.none(), "start"_a.none(), "pattern"_a.none(),
		     "end"_a.none() = nb::none(), "selector"_a.none() = nb::str("ANY_SHORTEST"),
		     "restrictor"_a.none() = nb::str("WALK"), "start_where"_a.none() = nb::none())
	    .def_ro("start_values", &RpqQuery::start_values)
	    .def_ro("start_concept_name", &RpqQuery::start_concept_name)
	    .def_ro("start_concept_obj", &RpqQuery::start_concept_obj)
	    .def_ro("start_where", &RpqQuery::start_where)
	    .def_ro("start_pk_prop", &RpqQuery::start_pk_prop)
	    .def_ro("model", &RpqQuery::model)
	    .def_ro("pattern", &RpqQuery::pattern)
	    .def_ro("end", &RpqQuery::end)
	    .def_ro("selector_name", &RpqQuery::selector_name)
	    .def_ro("k", &RpqQuery::k)
	    .def_ro("restrictor", &RpqQuery::restrictor)
	    .def("paths", [](nb::handle self) { return nb::type<RpqPathResult>()(self); })
	    .def("all_paths", [](nb::handle self) { return nb::type<RpqPathResult>()(self); });
}

} // namespace kelvo
