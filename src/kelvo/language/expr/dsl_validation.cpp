// kelvo_duckdb.dsl_validation: misuse of the modelling language refused at the call that commits it.
#include "kelvo/language/expr/dsl_validation.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/language/expr/aggregate_class_hooks.hpp"
#include "kelvo/language/expr/binders.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/expr/query_object_hooks.hpp"
#include "kelvo/language/expr/schema_hooks.hpp"

namespace kelvo {

namespace {

constexpr const char *kModule = "kelvo_duckdb.dsl_validation";

// The {method} mark is filled in by reject_none; the unfilled template is also exported to Python
// as _NONE_MESSAGE.
constexpr const char *kNoneMessage =
    "{method}(...) received None where a Kelvo expression/column was expected -- check for a variable that was never "
    "assigned, or a typo'd attribute access that silently returned None.";

// Names are lower case because callers' function names are lowered before the comparison.
// Functions not listed here, such as count, keep a query argument as it was given.
constexpr const char *kSingleValueFuncs[] = {"sum", "avg", "min", "max"};

[[noreturn]] void raise_text(nb::handle text) {
	raise_error(PyExc_ValueError, nb::cast<std::string>(text));
}

} // namespace

// Tests by identity with None. An == comparison would not do, since on a node it builds a new
// expression instead of answering yes or no. The argument has to be iterable; an empty one passes.
void reject_none(nb::handle values, nb::handle method_name) {
	for (nb::handle value : nb::iter(values)) {
		if (value.is_none()) {
			// With the method name "where" the message begins "where(...) received None".
			raise_text(nb::str(kNoneMessage).attr("replace")("{method}", method_name));
		}
	}
}

void reject_per_builder(nb::handle values) {
	for (nb::handle value : nb::iter(values)) {
		// The hook is asked for each element at call time, so a class swapped into the module is
		// honoured at once.
		if (aggregate_class_hooks().is_per_builder(value)) {
			raise_error(
			    PyExc_ValueError,
			    ".per(...) received a PerBuilder object (from an earlier per(...) call) where a column was "
			    "expected -- .per(...)'s argument is always the raw column(s) to group by, not another "
			    "grouping object. Did you mean to pass the column directly instead of wrapping it in per(...)?");
		}
	}
}

// Finds the property's declaration through the typed node or, for other objects, through a
// prop_obj attribute, then asks the schema for its type. It judges only a direct property read: a
// computed value such as a product has no declaration to look at and passes.
void reject_non_numeric_property(nb::handle arg, nb::handle func_name) {
	PropertyReference *ref = as_property_reference(arg);
	nb::object prop = ref ? ref->prop_obj : attr_or(arg, "prop_obj", nb::none());
	if (prop.is_none()) {
		return;
	}
	std::optional<ValueTypeName> type = schema_hooks().value_type_name(prop);
	// A declaration whose type the schema cannot name is let through, as there is nothing to
	// refuse it on.
	if (!type) {
		return;
	}
	nb::object type_name = type->name;
	// Only these two names are refused; a property of another type returns here without an error.
	if (!text_is(type_name, "String") && !text_is(type_name, "Boolean")) {
		return;
	}
	// The message prefers the name the reference itself carries. If that is None or empty, the
	// schema is asked for the declaration's name instead.
	nb::object label = ref ? ref->name : attr_or(arg, "name", nb::none());
	if (label.is_none() || !truthy(label)) {
		label = schema_hooks().declaration_name(prop, nb::str("?"));
	}
	raise_text(Text()
	               .str(func_name)
	               .lit("(...) requires a numeric argument to sum; ")
	               .str(nb::repr(label))
	               .lit(" is a ")
	               .str(type_name)
	               .lit(" property -- running sums only make sense over numeric quantities.")
	               .done());
}

namespace {

// Wraps a lone query in a one-member union, so that the caller can treat both shapes alike.
nb::object union_over(nb::handle query) {
	nb::list members;
	members.append(query);
	return query_object_hooks().new_union_query(members);
}

} // namespace

// Works in three stages. Functions outside the list and arguments that are not queries come back
// unchanged; then the projected columns are counted and anything but one is refused; last, the
// query is put in union form and that union's item 0 is returned as the argument to store.
nb::object normalize_single_value_query_argument(nb::handle arg, nb::handle func_name) {
	// Lowering makes "SUM" and "sum" equal, and the lowered form is also what the error message
	// shows.
	nb::object func_lower = func_name.attr("lower")();
	bool listed = false;
	for (const char *each : kSingleValueFuncs) {
		listed = listed || text_is(func_lower, each);
	}
	if (!listed) {
		return nb::borrow(arg);
	}
	const QueryObjectHooks &queries = query_object_hooks();
	bool is_union = queries.is_union_query(arg);
	// The union answer is kept, because it decides both where the projections are read from and
	// whether wrapping is needed at the end.
	if (!is_union && !queries.is_query(arg)) {
		return nb::borrow(arg);
	}
	// For a union the count is taken from its first member alone.
	nb::object projections = is_union ? arg.attr("queries")[nb::int_(0)].attr("projections") : arg.attr("projections");
	// Stays 0 when the query has no projections, so a query without a select is refused below
	// along with one that selects several columns.
	Py_ssize_t count = 0;
	if (!projections.is_none()) {
		for (nb::handle projection : nb::iter(projections)) {
			// A distinct projection by its field; anything else by an ordinary look-up with a default.
			BaseExpression *node = as_expression(projection);
			auto *distinct =
			    node && node->kind == ExprKind::Distinct ? static_cast<DistinctExpression *>(node) : nullptr;
			nb::object exprs = distinct ? distinct->exprs : attr_or(projection, "exprs", nb::none());
			// A projection holding a list of expressions counts once per expression and any other
			// counts as one: distinct(a, b) next to c makes 2 + 1 = 3, which is refused, while
			// distinct(a) alone makes 1 and passes.
			count += exprs.is_none() ? 1 : static_cast<Py_ssize_t>(nb::len(exprs));
		}
	}
	if (count != 1) {
		raise_text(Text()
		               .str(func_lower)
		               .lit("(<query>) requires the query to select exactly one column -- got ")
		               .str(nb::int_(count))
		               .lit(". A query with no .select(...) implicitly projects every column of its base concept, "
		                    "which has no single well-defined value to ")
		               .str(func_lower)
		               .lit(". Select the one column you mean, e.g. ")
		               .str(func_lower)
		               .lit("(where(...).select(SomeConcept.some_property)).")
		               .done());
	}
	// An argument that is a union already is used as it stands; wrapping it again would make item
	// 0 refer to a member that is itself a union.
	nb::object uq = is_union ? nb::borrow(arg) : union_over(arg);
	return uq[nb::int_(0)];
}

// Stops at the first offending element, so with both a sort marker and a distinct present, the
// earlier one decides which message is raised.
void reject_sort_key_or_distinct(nb::handle filters) {
	for (nb::handle value : nb::iter(filters)) {
		if (aggregate_class_hooks().is_sort_key(value)) {
			raise_error(PyExc_ValueError,
			            "where(...) received a sort marker (asc(...)/desc()) where a boolean filter condition was "
			            "expected -- asc()/desc() are only valid inside top(k, asc(...)/desc(...)), not as a where() "
			            "argument.");
		}
		// Distinct belongs to this layer and is tested directly by its C++ class, whereas sort
		// markers live in the layer above and have to be asked for through the hook.
		if (nb::isinstance<DistinctExpression>(value)) {
			raise_error(PyExc_ValueError,
			            "where(...) received a distinct(...) expression where a boolean filter condition was expected "
			            "-- distinct(...) can only be used inside an aggregate (e.g. count(distinct(x))) or as a "
			            "top-level select() projection, not as a where() argument.");
		}
	}
}

// Counts over the whole iterable before deciding, since a single such filter is legitimate: one
// passes, two or more raise.
void reject_multiple_top_filters(nb::handle filters) {
	int tops = 0;
	for (nb::handle value : nb::iter(filters)) {
		if (aggregate_class_hooks().is_top_expression(value)) {
			++tops;
		}
	}
	if (tops > 1) {
		raise_error(
		    PyExc_ValueError,
		    "where(...) received more than one top(...)/bottom(...)/limit(...)/order_by(...) filter -- only the "
		    "first is honored, silently ignoring the rest, so this is rejected instead. Use a single top(k, "
		    "...)/bottom(k, ...) call to combine sorting and limiting in one filter.");
	}
}

// Exposes the same functions that the C++ nodes call, so checks made from Python and from C++
// follow one set of rules. The arguments accept None at the binding, which leaves it to each
// function to deal with it.
void bind_dsl_validation(nb::module_ &) {
	nb::module_ m = submodule(kModule);
	m.attr("_NONE_MESSAGE") = nb::str(kNoneMessage);
	// The tuple spells out its four entries by index, so a name added to the array has to be added
	// here as well to be visible from Python.
	m.attr("_SINGLE_VALUE_AGG_FUNCS") =
	    nb::make_tuple(kSingleValueFuncs[0], kSingleValueFuncs[1], kSingleValueFuncs[2], kSingleValueFuncs[3]);
	m.def("reject_none", &reject_none, "values"_a.none(), "method_name"_a.none());
	m.def("reject_per_builder", &reject_per_builder, "values"_a.none());
	m.def("reject_non_numeric_property", &reject_non_numeric_property, "arg"_a.none(), "func_name"_a.none());
	m.def("normalize_single_value_query_argument", &normalize_single_value_query_argument, "arg"_a.none(),
	      "func_name"_a.none());
	m.def("reject_sort_key_or_distinct", &reject_sort_key_or_distinct, "filters"_a.none());
	m.def("reject_multiple_top_filters", &reject_multiple_top_filters, "filters"_a.none());
}

} // namespace kelvo
