// kelvo_duckdb.std.aggregates (beginning): the aggregate builders, sort keys, ranks, top-k and the
// window nodes, with the fields and builders the query serializer reads; the standard-library
// issue completes the module.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/language/expr/aggregate_class_hooks.hpp"
#include "kelvo/language/expr/aggregate_expression.hpp"
#include "kelvo/language/expr/dsl_validation.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/std/aggregate_builders.hpp"
#include "kelvo/language/std/binders.hpp"
#include "kelvo/language/std/window_nodes.hpp"

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace kelvo {

// Fills the Python module of aggregates, windows, ranks and top-k filters. The builders compute
// nothing: each makes an expression node that records a function name, an argument, sort keys or a
// limit. Calling per on a window, rank or top node then appends the grouping terms to that same
// node, while the prefix form per(...).sum(x) builds the aggregate first and calls its per.
// bind_aggregates ties it together, installing the class tests used by the expression layer before
// it registers node classes, builders and grouping functions. The two lookups beside it give C++
// code typed access to nodes and sort keys.
nb::object aggregate_over_last(const char *name, nb::tuple args) {
	size_t n = args.size();
	// With no arguments, as in count(), the node is still made, with None as its argument.
	nb::object arg = n > 0 ? nb::object(args[n - 1]) : nb::none();
	nb::object node = nb::type<AggregateExpression>()(name, arg);
	// For arguments (a, b, x) the node aggregates x and _over is [a, b]. With one argument or
	// none, _over is not set here.
	if (n > 1) {
		nb::list over;
		for (size_t i = 0; i + 1 < n; ++i) {
			over.append(args[i]);
		}
		nb::setattr(node, "_over", over);
	}
	return node;
}

namespace {

// One name serves for creating the module, for finding its classes in the hooks and for importing
// the refusal function, so these must stay in step.
constexpr const char *kModule = "kelvo_duckdb.std.aggregates";

// Shared by the module's _raise_window_where_unsupported and by the fallback in window_methods, so
// both give the same message.
constexpr const char *kWindowWhere =
    "this window-broadcast aggregate's .where(...) isn't supported -- a filtered window aggregate (SQL's AGG(x) "
    "FILTER (WHERE p) OVER (...)) has no Kelvo spelling yet. In the un-partitioned case, a plain (non-windowed) "
    "aggregate's own .where() is a usable substitute (e.g. min(x).where(cond) instead of min_over(x).where(cond)) "
    "-- but that substitute doesn't generalize once a real .per(...) partition is involved.";

// Raised by TopExpression.per when the node's limit is None, which is how order_by builds it.
constexpr const char *kUnlimitedPer =
    "order_by(...) cannot be combined with .per(...) -- grouped, unlimited ordering isn't supported yet; use top(k, "
    "...)/bottom(k, ...).per(...) with an explicit limit instead.";

// A condition given to exists(...) or not_exists(...): a comparison, a conjunction or disjunction,
// a negation or a relationship call.
bool is_condition(nb::handle arg) {
	switch (kind_of(arg)) {
	// An expression that is not boolean-valued, such as a sum of two columns, is something to
	// count, not a filter.
	case ExprKind::Expression:
		return is_boolean_valued(arg);
	case ExprKind::Negated:
	case ExprKind::RelationshipCall:
	case ExprKind::PropertyReferenceCall:
		return true;
	default:
		return false;
	}
}

// The first variable a condition reads, left to right: what an existence test over it counts, so
// that a variable only the condition reads becomes the test's own.
nb::object first_variable(nb::handle condition) {
	// A depth-first walk with an explicit stack. The node on top is visited next, so children have
	// to be pushed in reverse for the walk to run left to right.
	std::vector<nb::handle> stack{condition};
	while (!stack.empty()) {
		nb::handle n = stack.back();
		stack.pop_back();
		// For a comparison with left l and right r this pushes r, then l, so l and everything
		// below it is visited before r.
		auto push = [&](std::initializer_list<nb::handle> children) {
			for (auto it = std::rbegin(children); it != std::rend(children); ++it) {
				stack.push_back(*it);
			}
		};
		// The items are copied first because a Python iterator only runs forwards, and they have
		// to go on the stack last to first.
		auto push_items = [&](nb::handle list) {
			std::vector<nb::handle> items;
			for (nb::handle item : nb::iter(list)) {
				items.push_back(item);
			}
			stack.insert(stack.end(), items.rbegin(), items.rend());
		};
		switch (kind_of(n)) {
		case ExprKind::Concept:
		case ExprKind::ConceptReference:
			return nb::borrow(n);
		// A property leads to the concept it is read from: in o.customer == c the left side is
		// followed to o, which is returned before c is looked at.
		case ExprKind::PropertyReference:
			stack.push_back(nb::cast<PropertyReference &>(n).concept_ref);
			break;
		case ExprKind::Expression:
			push({nb::cast<Expression &>(n).left, nb::cast<Expression &>(n).right});
			break;
		case ExprKind::Negated:
			stack.push_back(nb::cast<NegatedExpression &>(n).expr);
			break;
		case ExprKind::PropertyReferenceCall:
			push({nb::cast<PropertyReferenceCall &>(n).prop_ref, nb::cast<PropertyReferenceCall &>(n).target});
			break;
		// The relationship is pushed after its arguments and is therefore examined before them.
		case ExprKind::RelationshipCall: {
			auto &call = nb::cast<RelationshipCall &>(n);
			push_items(call.args);
			stack.push_back(call.rel);
			break;
		}
		case ExprKind::FunctionCall:
			push_items(nb::cast<FunctionCallExpression &>(n).args);
			break;
		// Other kinds, literals among them, are passed over without looking inside. If the whole
		// condition holds nothing else, the walk ends and gives None.
		default:
			break;
		}
	}
	return nb::none();
}

// exists(...) and not_exists(...): a count compared with zero. Conditions among the arguments are
// the test's own filters, as exists(x).where(...) has them; what it counts is then the first
// variable they read.
nb::object existence(nb::args args, bool negate) {
	// Traced for exists(o.customer == c): the comparison goes to conditions, counted stays empty,
	// first_variable supplies o, and the result wraps COUNT(o) filtered by the comparison. For
	// exists(o, o.customer == c) the caller has named o, so nothing is looked up.
	nb::list counted, conditions;
	for (nb::handle a : args) {
		(is_condition(a) ? conditions : counted).append(a);
	}
	// Without conditions the arguments go on unchanged, so an empty exists() becomes a count with
	// no argument.
	if (nb::len(conditions) == 0) {
		return nb::type<ExistsExpression>()(aggregate_over_last("COUNT", args), negate);
	}
	// Only the first condition is searched for a variable; the others act purely as filters. When
	// it reads no variable, None is counted, as in count().
	if (nb::len(counted) == 0) {
		counted.append(first_variable(conditions[0]));
	}
	nb::object count = aggregate_over_last("COUNT", nb::tuple(counted));
	// The conditions are spread as separate arguments, and what where returns replaces the count,
	// so the filtered node is the one that gets wrapped.
	count = count.attr("where")(*conditions);
	return nb::type<ExistsExpression>()(count, negate);
}

template <class Node>
nb::object append_grouping(nb::handle self, nb::args terms) {
	// The node is changed in place and handed back, not copied. Repeated calls accumulate:
	// per(a).per(b) leaves the grouping [a, b], the same as per(a, b), and any other holder of the
	// node sees the new terms too.
	Node &node = nb::cast<Node &>(self);
	for (nb::handle term : terms) {
		node.grouping.attr("append")(term);
	}
	return nb::borrow(self);
}

// What each public builder returns, with a one-line example: its docstring.
const std::pair<const char *, const char *> kDocs[] = {
    {"per", "A builder of aggregates grouped by the given keys: per(c).sum(o.total) is sum(o.total).per(c)."},
    {"count", "The number of bindings of its argument, each entity once however often the joins repeat it: "
	          "count(o).per(c) counts each customer's orders; count() counts the rows."},
    {"exists", "True where at least one binding satisfies it: exists(o.customer == c) or exists(o).where(o.customer == "
	           "c) keeps customers with an order. Condition arguments are its filters."},
    {"not_exists",
	 "True where no binding satisfies it: where(not_exists(o.customer == c)) keeps customers without an order."},
    {"sum", "The sum of its argument over the bindings: sum(o.total).per(c) is each customer's total."},
    {"min", "The least value of its argument: min(o.total).per(c)."},
    {"max", "The greatest value of its argument: max(o.total).per(c)."},
    {"avg", "The mean of its argument over the bindings: avg(o.total).per(c)."},
    {"product", "The product of its argument over the bindings: product(x.factor).per(g)."},
    {"stddev_samp", "The sample standard deviation of its argument: stddev_samp(o.total).per(c)."},
    {"stddev_pop", "The population standard deviation of its argument: stddev_pop(o.total).per(c)."},
    {"var_samp", "The sample variance of its argument: var_samp(o.total).per(c)."},
    {"var_pop", "The population variance of its argument: var_pop(o.total).per(c)."},
    {"median", "The median of its argument: median(o.total).per(c)."},
    {"mode", "The most frequent value of its argument: mode(o.status).per(c)."},
    {"entropy", "The entropy of the distribution of its argument's values: entropy(o.status).per(c)."},
    {"approx_count_distinct",
	 "An estimate of the number of distinct values of its argument: approx_count_distinct(o.day)."},
    {"string_join",
	 "Its argument's texts joined by sep, in order of the texts: string_join(p.name, sep=\", \").per(c)."},
    {"asc", "An ascending sort key, unknown values last: order_by(asc(o.day))."},
    {"desc", "A descending sort key, unknown values last: top(3, desc(o.total))."},
    {"rank", "The rank of each row by the keys, ties sharing a rank with gaps after them: "
	         "rank(desc(o.total)).per(c).alias(\"r\")."},
    {"dense_rank", "The rank of each row by the keys, ties sharing a rank without gaps: dense_rank(desc(o.total))."},
    {"percent_rank", "Each row's relative rank by the keys, from 0 to 1: percent_rank(o.total).per(c)."},
    {"cume_dist", "The fraction of rows ordered at or before each row by the keys: cume_dist(o.total)."},
    {"row_number", "Each row's position by the keys, 1 for the first: row_number(o.day).per(c)."},
    {"first_value", "The value of arg on the first row by the keys: first_value(o.total, o.day).per(c)."},
    {"last_value", "The value of arg on the last row by the keys: last_value(o.total, o.day).per(c)."},
    {"nth_value", "The value of arg on the index-th row by the keys: nth_value(o.total, 2, o.day).per(c)."},
    {"top", "A filter keeping the first k rows by the keys (descending keys with desc), per group with .per(...): "
	        "where(top(3, desc(o.total)).per(c)). k may be a Parameter."},
    {"bottom", "A filter keeping the last k rows by the keys, per group with .per(...): where(bottom(1, o.total))."},
    {"top_distinct",
	 "A filter keeping the rows of the first k distinct values of the keys: where(top_distinct(3, desc(p.score)))."},
    {"bottom_distinct",
	 "A filter keeping the rows of the last k distinct values of the keys: where(bottom_distinct(2, p.score))."},
    {"limit", "A filter keeping the first k rows, in the keys' order when keys are given: where(limit(10))."},
    {"order_by",
	 "A filter that orders the result by the keys (asc unless desc): where(order_by(desc(o.total), o.oid))."},
    {"cumsum_asc",
	 "The running sum of arg in the keys' order, within each .per(...) group: cumsum_asc(o.total, o.day).per(c)."},
    {"cummax_asc", "The running maximum of arg in the keys' order: cummax_asc(o.total, o.day).per(c)."},
    {"cummin_asc", "The running minimum of arg in the keys' order: cummin_asc(o.total, o.day).per(c)."},
    {"sum_over", "The group's sum shown on every row of the group, keeping each row: sum_over(o.total).per(c)."},
    {"avg_over", "The group's mean shown on every row of the group: avg_over(o.total).per(c)."},
    {"min_over", "The group's least value shown on every row of the group: min_over(o.total).per(c)."},
    {"max_over", "The group's greatest value shown on every row of the group: max_over(o.total).per(c)."},
    {"count_over",
	 "The group's count shown on every row of the group; without an argument its rows: count_over().per(c)."},
    {"lag", "The value of arg offset rows earlier in the keys' order, default where there is none: lag(o.total, o.day, "
	        "offset=1).per(c)."},
    {"lead", "The value of arg offset rows later in the keys' order, default where there is none: lead(o.total, "
	         "o.day).per(c)."},
    {"grouping", "In a rollup, 1 where the column is rolled up on a row, else 0: select(c.city, grouping(c.city), "
	             "sum(o.total)).rollup(c.city)."},
    {"grouping_id", "In a rollup, the bits of which columns are rolled up on a row: grouping_id(c.country, c.city)."},
};

// What every aggregate's help says of its grain: the rule two trials read the other way.
constexpr const char *kGrain =
    " Its grain is its .per(...): without one, beside aggregates that have one, it is a single value of the "
    "whole query, so select(c.name, sum(o.amount), sum(o.amount).per(c.city)) shows the total of all orders on "
    "every row; sum(o.amount).per(c) gives each row its own customer's.";

// An aggregate builder's docstring: what it computes, then the grain rule; kept for the process.
const char *aggregate_doc(std::string_view name);

const char *doc_of(std::string_view name) {
	// A linear search over the table that gives a null pointer for a name without an entry.
	// Callers may pass that on as a missing docstring, but aggregate_doc may not.
	for (const auto &[n, d] : kDocs) {
		if (name == n) {
			return d;
		}
	}
	return nullptr;
}

const char *aggregate_doc(std::string_view name) {
	// The map is allocated once and never freed, so the c_str() pointers handed out stay valid
	// until the process ends. Later insertions do not disturb them, because unordered_map keeps
	// its elements in place when it rehashes.
	static std::unordered_map<std::string, std::string> *docs = new std::unordered_map<std::string, std::string>();
	auto [at, fresh] = docs->try_emplace(std::string(name));
	if (fresh) {
		// The name must have an entry in kDocs: building a std::string from the null pointer
		// doc_of gives otherwise is undefined behaviour. A new name in the loop of bind_builders
		// therefore needs its docstring there first.
		at->second = std::string(doc_of(name)) + kGrain;
	}
	return at->second.c_str();
}

void check_limit(nb::handle limit) {
	// None stands for no limit at all, as order_by uses it, and a Parameter has no value yet that
	// could be tested.
	if (limit.is_none() || kind_of(limit) == ExprKind::Parameter) {
		return;
	}
	// PyLong_Check also accepts subclasses of int, so True passes as 1, while 3.0 is refused even
	// though it is whole.
	if (!PyLong_Check(limit.ptr())) {
		raise_error(PyExc_TypeError,
		            "top()/bottom()/limit() require an integer (or Parameter) k, got " + repr_text(limit));
	}
	// The comparison is done by Python rather than on a C integer, so a k too large for 64 bits
	// does not overflow. It gives -1 when the comparison itself raised, 1 for a negative k and 0
	// otherwise; k = 0 is accepted.
	int negative = PyObject_RichCompareBool(limit.ptr(), nb::int_(0).ptr(), Py_LT);
	if (negative < 0) {
		throw nb::python_error();
	}
	if (negative == 1) {
		raise_error(PyExc_ValueError, "top()/bottom()/limit() require a non-negative k -- got " + text_of(limit) +
		                                  ". \"at most k rows\" has no meaning for a negative k.");
	}
}

// f(*terms): the node's own `per` with the terms spread.
nb::object steal_call(nb::handle f, nb::handle terms) {
	// The terms are turned into a tuple because PyObject_CallObject takes its arguments only in
	// that form. The call returns a new reference, which is why the result is stolen and not
	// borrowed; null means a Python error is pending, and python_error carries it on.
	PyObject *r = PyObject_CallObject(f.ptr(), nb::tuple(terms).ptr());
	if (!r) {
		throw nb::python_error();
	}
	return nb::steal(r);
}

nb::object new_top(nb::object limit, nb::object keys, nb::object kind) {
	// Nodes made here do not pass through the Python __init__ of TopExpression, so the limit has
	// to be checked here as well. It comes before the allocation, so a refused k leaves no node
	// behind.
	check_limit(limit);
	return make_node(new TopExpression(std::move(limit), std::move(keys), std::move(kind)));
}

template <class Node>
nb::object new_window(ExprKind kind, nb::object func, nb::object arg, nb::object keys) {
	// Every such node takes the same four values, with None where one has no meaning: a running
	// sum has no func, a rank no arg, a broadcast aggregate no keys.
	return make_node(new Node(kind, std::move(func), std::move(arg), std::move(keys)));
}

nb::object sort_key(nb::handle expr, const char *direction) {
	return nb::type<SortKey>()(expr, direction);
}

template <class Node, class Cls>
void window_methods(Cls &cls) {
	// where accepts any arguments so that each call reaches the explanation instead of failing on
	// its signature.
	cls.def("per", &append_grouping<Node>).def("where", [](nb::handle, nb::args) -> nb::object {
		// The refusal is looked up in the module at call time, so a function put in its place is
		// the one that runs. Should that one return instead of raising, the next line still
		// refuses.
		nb::module_::import_(kModule).attr("_raise_window_where_unsupported")();
		raise_error(PyExc_NotImplementedError, kWindowWhere);
	});
	cls.def_rw("grouping", &Node::grouping, nb::arg("value").none());
}

// The prefix grouping builder: `per(A).sum(x)` is `sum(x).per(A)`.
struct PerBuilder {
	// The terms given to per(...), held as the tuple of its arguments when the builder comes from
	// there.
	nb::object grouping;

	template <class F>
	void for_each_ref(F &&f) {
		// Each Python reference held by the struct has to be passed to f, so another nb::object
		// field would need its own line here.
		f(grouping);
	}
};

nb::object grouped(const char *name, nb::handle self, nb::handle arg) {
	// per(c).sum(x) becomes a SUM node over x on which per(c) is then called. The builder's own
	// terms are only read, so one builder can make several aggregates that do not share a grouping
	// list.
	nb::object node = nb::type<AggregateExpression>()(name, arg);
	nb::object terms = nb::cast<PerBuilder &>(self).grouping;
	return steal_call(node.attr("per"), terms);
}

void reject_bare_concepts(nb::handle func_name, nb::handle cols) {
	for (nb::handle col : cols) {
		// Only the arguments themselves are tested, not what lies inside them: grouping(c) is
		// refused, grouping(c.city) passes. The first bare concept raises.
		if (is_concept_object(col) || is_concept_reference_object(col)) {
			std::string name = text_of(func_name);
			raise_error(PyExc_TypeError, name + "() requires a specific property, not a bare concept reference like " +
			                                 repr_text(col) + " -- pass the column directly instead, e.g. " + name +
			                                 "(SomeConcept.some_property).");
		}
	}
}

// Each node class names BaseExpression as its base, which nanobind must already know when this
// runs. The fields are exposed for reading and writing, None included, so a value checked in a
// constructor can still be changed afterwards.
void bind_nodes(nb::module_ &m) {
	// Unlike the nodes, a sort key is no expression: it has no BaseExpression behind it.
	// dynamic_attr lets Python code set further attributes on it.
	nb::class_<SortKey>(m, "SortKey", nb::dynamic_attr(), nb::type_slots(gc_slots<SortKey>()))
	    .def(
	        "__init__",
	        [](SortKey *self, nb::object expr, nb::object direction) {
		        // nanobind passes __init__ raw storage, so the object has to be constructed in
		        // place; plain assignment would work on members that do not exist yet. The other
		        // __init__ lambdas follow the same pattern.
		        new (self) SortKey{std::move(expr), std::move(direction)};
	        },
	        "expr"_a.none(), "direction"_a.none())
	    .def_rw("expr", &SortKey::expr, nb::arg("value").none())
	    .def_rw("direction", &SortKey::direction, nb::arg("value").none())
	    .def("__str__", [](SortKey &k) { return Text().str(k.expr).lit(" ").str(k.direction).done(); });

	nb::class_<RankExpression, BaseExpression> rank(m, "RankExpression", nb::type_slots(gc_slots<RankExpression>()));
	rank.def(
	        "__init__",
	        [](RankExpression *self, nb::object keys, nb::object func) {
		        // Python gives the keys first and the function second, while the C++ constructor
		        // wants func, arg, keys. A rank has no argument, hence the None.
		        new (self) RankExpression(ExprKind::Rank, std::move(func), nb::none(), std::move(keys));
	        },
	        "sort_keys"_a.none(), "func"_a.none() = "rank")
	    .def_rw("sort_keys", &RankExpression::sort_keys, nb::arg("value").none())
	    .def_rw("func", &RankExpression::func, nb::arg("value").none());
	// per and grouping are bound one by one because window_methods would also add the where that
	// always refuses.
	rank.def("per", &append_grouping<RankExpression>);
	rank.def_rw("grouping", &RankExpression::grouping, nb::arg("value").none());

	nb::class_<TopExpression, BaseExpression> top(m, "TopExpression", nb::type_slots(gc_slots<TopExpression>()));
	// The Python attribute kind is stored in the field top_kind; it tells top, bottom and their
	// distinct forms apart.
	top.def(
	       "__init__",
	       [](TopExpression *self, nb::object limit, nb::object keys, nb::object kind) {
		       // The check precedes the construction, so when it raises, the object is left
		       // unconstructed and as_sort_key-style readiness tests can tell.
		       check_limit(limit);
		       new (self) TopExpression(std::move(limit), std::move(keys), std::move(kind));
	       },
	       "limit"_a.none(), "sort_keys"_a.none(), "kind"_a.none() = "top")
	    .def_rw("limit", &TopExpression::limit, nb::arg("value").none())
	    .def_rw("sort_keys", &TopExpression::sort_keys, nb::arg("value").none())
	    .def_rw("grouping", &TopExpression::grouping, nb::arg("value").none())
	    .def_rw("kind", &TopExpression::top_kind, nb::arg("value").none())
	    .def("per", [](nb::handle self, nb::args terms) {
		    // The limit is read at the time of the call, so a node whose limit was assigned after
		    // construction is judged by its present value.
		    if (nb::cast<TopExpression &>(self).limit.is_none()) {
			    raise_error(PyExc_ValueError, kUnlimitedPer);
		    }
		    return append_grouping<TopExpression>(self, terms);
	    });

	nb::class_<CumsumExpression, BaseExpression> cumsum(m, "CumsumExpression",
	                                                    nb::type_slots(gc_slots<CumsumExpression>()));
	cumsum
	    .def(
	        "__init__",
	        [](CumsumExpression *self, nb::object arg, nb::object keys) {
		        // A running sum is fully described by its kind, so func stays None;
		        // CumulativeExpression below carries max or min there.
		        new (self) CumsumExpression(ExprKind::Cumsum, nb::none(), std::move(arg), std::move(keys));
	        },
	        "arg"_a.none(), "sort_keys"_a.none())
	    .def_rw("arg", &CumsumExpression::arg, nb::arg("value").none())
	    .def_rw("sort_keys", &CumsumExpression::sort_keys, nb::arg("value").none());
	window_methods<CumsumExpression>(cumsum);

	nb::class_<CumulativeExpression, BaseExpression> cumulative(m, "CumulativeExpression",
	                                                            nb::type_slots(gc_slots<CumulativeExpression>()));
	cumulative
	    .def(
	        "__init__",
	        [](CumulativeExpression *self, nb::object func, nb::object arg, nb::object keys) {
		        new (self) CumulativeExpression(ExprKind::Cumulative, std::move(func), std::move(arg), std::move(keys));
	        },
	        "func"_a.none(), "arg"_a.none(), "sort_keys"_a.none())
	    .def_rw("func", &CumulativeExpression::func, nb::arg("value").none())
	    .def_rw("arg", &CumulativeExpression::arg, nb::arg("value").none())
	    .def_rw("sort_keys", &CumulativeExpression::sort_keys, nb::arg("value").none());
	window_methods<CumulativeExpression>(cumulative);

	nb::class_<WindowAggExpression, BaseExpression> window_agg(m, "WindowAggExpression",
	                                                           nb::type_slots(gc_slots<WindowAggExpression>()));
	window_agg
	    .def(
	        "__init__",
	        [](WindowAggExpression *self, nb::object func, nb::object arg) {
		        // A broadcast aggregate has one value for the whole group, so there is no order to
		        // give and the keys are None.
		        new (self) WindowAggExpression(ExprKind::WindowAgg, std::move(func), std::move(arg), nb::none());
	        },
	        "func"_a.none(), "arg"_a.none())
	    .def_rw("func", &WindowAggExpression::func, nb::arg("value").none())
	    .def_rw("arg", &WindowAggExpression::arg, nb::arg("value").none());
	window_methods<WindowAggExpression>(window_agg);

	nb::class_<LagLeadExpression, BaseExpression> lag_lead(m, "LagLeadExpression",
	                                                       nb::type_slots(gc_slots<LagLeadExpression>()));
	// Here the C++ constructor already has the parameter order Python sees, so nb::init is enough.
	// The field is spelled default_ because default is a C++ keyword; Python still sees default.
	lag_lead
	    .def(nb::init<nb::object, nb::object, nb::object, nb::object, nb::object>(), "func"_a.none(), "arg"_a.none(),
		     "sort_keys"_a.none(), "offset"_a.none() = 1, "default"_a.none() = nb::none())
	    .def_rw("func", &LagLeadExpression::func, nb::arg("value").none())
	    .def_rw("arg", &LagLeadExpression::arg, nb::arg("value").none())
	    .def_rw("sort_keys", &LagLeadExpression::sort_keys, nb::arg("value").none())
	    .def_rw("offset", &LagLeadExpression::offset, nb::arg("value").none())
	    .def_rw("default", &LagLeadExpression::default_, nb::arg("value").none());
	window_methods<LagLeadExpression>(lag_lead);

	nb::class_<ValueWindowExpression, BaseExpression> value_window(m, "ValueWindowExpression",
	                                                               nb::type_slots(gc_slots<ValueWindowExpression>()));
	// index matters only for nth_value. The builders of first_value and last_value leave it None.
	value_window
	    .def(nb::init<nb::object, nb::object, nb::object, nb::object>(), "func"_a.none(), "arg"_a.none(),
		     "sort_keys"_a.none(), "index"_a.none() = nb::none())
	    .def_rw("func", &ValueWindowExpression::func, nb::arg("value").none())
	    .def_rw("arg", &ValueWindowExpression::arg, nb::arg("value").none())
	    .def_rw("sort_keys", &ValueWindowExpression::sort_keys, nb::arg("value").none())
	    .def_rw("index", &ValueWindowExpression::index, nb::arg("value").none());
	window_methods<ValueWindowExpression>(value_window);
}

void bind_grouping(nb::module_ &m) {
	// count alone may be called without an argument, so per(c).count() works; the other four need
	// one, though it may be None.
	nb::class_<PerBuilder>(m, "PerBuilder", nb::type_slots(gc_slots<PerBuilder>()))
	    .def(
	        "__init__", [](PerBuilder *self, nb::object grouping) { new (self) PerBuilder{std::move(grouping)}; },
	        "grouping"_a.none())
	    .def_rw("grouping", &PerBuilder::grouping, nb::arg("value").none())
	    .def(
	        "count", [](nb::handle self, nb::handle arg) { return grouped("COUNT", self, arg); },
	        "arg"_a.none() = nb::none())
	    .def(
	        "sum", [](nb::handle self, nb::handle arg) { return grouped("SUM", self, arg); }, "arg"_a.none())
	    .def(
	        "min", [](nb::handle self, nb::handle arg) { return grouped("MIN", self, arg); }, "arg"_a.none())
	    .def(
	        "max", [](nb::handle self, nb::handle arg) { return grouped("MAX", self, arg); }, "arg"_a.none())
	    .def("avg", [](nb::handle self, nb::handle arg) { return grouped("AVG", self, arg); }, "arg"_a.none());
	// The arguments arrive as one tuple and are passed on as a single value, matching the one
	// parameter of PerBuilder's __init__.
	m.def("per", [](nb::args grouping) { return nb::type<PerBuilder>()(grouping); }, doc_of("per"));
	m.def(
	    "_reject_bare_concept_grouping_arg",
	    [](nb::handle func_name, nb::handle cols) { reject_bare_concepts(func_name, cols); }, "func_name"_a.none(),
	    "cols"_a.none());
	// The lambda keeps a copy of the pointer, not of the text. That holds because the names are
	// string literals, which live as long as the process.
	for (const char *name : {"grouping", "grouping_id"}) {
		m.def(
		    name,
		    [name](nb::args cols) {
			    // Checked before the node is built, so the error appears where grouping(...) is
			    // written and names the function that was called.
			    reject_bare_concepts(nb::str(name), cols);
			    return make_node(new FunctionCallExpression(nb::str(name), nb::list(cols)));
		    },
		    doc_of(name));
	}
	// Both names share existence and differ only in the flag, which ends up in the
	// ExistsExpression; the count inside is built the same way.
	for (auto [name, negate] : {std::pair{"exists", false}, std::pair{"not_exists", true}}) {
		m.def(name, [negate](nb::args args) { return existence(args, negate); }, doc_of(name));
	}
	// This is the function that the where of the window nodes looks up by name, so renaming it
	// here means renaming it there.
	m.def("_raise_window_where_unsupported", []() { raise_error(PyExc_NotImplementedError, kWindowWhere); });
	// The tuple is written by hand: a builder registered elsewhere in the module does not appear
	// in it until its name is added.
	m.attr("PUBLIC_NAMES") =
	    nb::make_tuple("count", "exists", "not_exists", "sum", "min", "max", "avg", "product", "stddev_samp",
		               "string_join", "desc", "asc", "rank", "dense_rank", "percent_rank", "cume_dist", "row_number",
		               "first_value", "last_value", "nth_value", "top", "bottom", "top_distinct", "bottom_distinct",
		               "limit", "order_by", "cumsum_asc", "cummax_asc", "cummin_asc", "sum_over", "avg_over",
		               "min_over", "max_over", "count_over", "lag", "lead", "grouping", "grouping_id", "median", "mode",
		               "entropy", "stddev_pop", "var_pop", "var_samp", "approx_count_distinct");
}

void bind_builders(nb::module_ &m) {
	for (const char *name : {"count", "sum", "min", "max", "avg", "product", "stddev_samp", "median", "mode", "entropy",
	                         "stddev_pop", "var_pop", "var_samp", "approx_count_distinct"}) {
		// The node carries the uppercase name, so stddev_samp makes STDDEV_SAMP. It is captured as
		// a std::string by value because the registered function outlives this loop pass, and a
		// pointer into the local string would dangle.
		std::string upper = nb::cast<std::string>(nb::str(name).attr("upper")());
		m.def(name, [upper](nb::args args) { return aggregate_over_last(upper.c_str(), args); }, aggregate_doc(name));
	}
	m.def(
	    "string_join",
	    [](nb::args args, nb::object sep) {
		    // sep can be given by keyword only, since every positional argument goes to args: in
		    // string_join(p.name, "; ") the text "; " would be the aggregated value and p.name
		    // would land in _over. _sep is set on each node, also when the default is used.
		    nb::object node = aggregate_over_last("STRING_JOIN", args);
		    nb::setattr(node, "_sep", sep);
		    return node;
	    },
	    "args"_a, nb::kw_only(), "sep"_a.none() = ",", aggregate_doc("string_join"));
	m.def("asc", [](nb::handle expr) { return sort_key(expr, "ASC"); }, "expr"_a.none(), doc_of("asc"));
	m.def("desc", [](nb::handle expr) { return sort_key(expr, "DESC"); }, "expr"_a.none(), doc_of("desc"));
	// The function name stays lowercase here, unlike that of the plain aggregates. The keys go
	// into the node as given, without being wrapped as sort keys the way order_by does it.
	for (const char *name : {"rank", "dense_rank", "percent_rank", "cume_dist", "row_number"}) {
		m.def(
		    name,
		    [name](nb::args keys) {
			    return new_window<RankExpression>(ExprKind::Rank, nb::str(name), nb::none(), keys);
		    },
		    doc_of(name));
	}
	// limit is top under another name: limit(10) and top(10) build equal nodes, with kind top and
	// no keys. The pairs map the public name to the kind stored in the node.
	for (auto [name, kind] :
	     {std::pair{"top", "top"}, std::pair{"limit", "top"}, std::pair{"bottom", "bottom"},
	      std::pair{"top_distinct", "top_distinct"}, std::pair{"bottom_distinct", "bottom_distinct"}}) {
		m.def(
		    name, [kind](nb::object k, nb::args keys) { return new_top(std::move(k), keys, nb::str(kind)); },
		    "k"_a.none(), "keys"_a, doc_of(name));
	}
	m.def(
	    "order_by",
	    [](nb::args keys) {
		    nb::list wrapped;
		    for (nb::handle key : keys) {
			    // A key that is already a sort key keeps its direction, anything else becomes
			    // ascending: order_by(desc(a), b) stores a DESC and b ASC.
			    wrapped.append(as_sort_key(key) ? nb::borrow(key) : sort_key(key, "ASC"));
		    }
		    // The limit None marks the ordering as unlimited. check_limit lets it through, and
		    // TopExpression.per later refuses to group such a node.
		    return new_top(nb::none(), nb::tuple(wrapped), nb::str("top"));
	    },
	    doc_of("order_by"));
	m.def(
	    "cumsum_asc",
	    [](nb::handle arg, nb::args keys) {
		    // Runs before the node is made and passes the public name along, so a refusal can
		    // speak of cumsum_asc.
		    reject_non_numeric_property(arg, nb::str("cumsum_asc"));
		    return new_window<CumsumExpression>(ExprKind::Cumsum, nb::none(), nb::borrow(arg), keys);
	    },
	    "arg"_a.none(), "keys"_a, doc_of("cumsum_asc"));
	// No numeric check is made for these two, so a property that cumsum_asc refuses can still have
	// a running maximum or minimum.
	for (auto [name, func] : {std::pair{"cummax_asc", "max"}, std::pair{"cummin_asc", "min"}}) {
		m.def(
		    name,
		    [func](nb::handle arg, nb::args keys) {
			    return new_window<CumulativeExpression>(ExprKind::Cumulative, nb::str(func), nb::borrow(arg), keys);
		    },
		    "arg"_a.none(), "keys"_a, doc_of(name));
	}
	for (auto [name, func] : {std::pair{"sum_over", "sum"}, std::pair{"avg_over", "avg"}, std::pair{"min_over", "min"},
	                          std::pair{"max_over", "max"}}) {
		m.def(
		    name,
		    [name, func](nb::handle arg) {
			    // Only sum and avg require a numeric property; min_over and max_over take others
			    // too. The string_view comparison looks at the characters, where == on the two
			    // pointers would compare addresses.
			    if (std::string_view(func) == "sum" || std::string_view(func) == "avg") {
				    reject_non_numeric_property(arg, nb::str(name));
			    }
			    return new_window<WindowAggExpression>(ExprKind::WindowAgg, nb::str(func), nb::borrow(arg), nb::none());
		    },
		    "arg"_a.none(), doc_of(name));
	}
	m.def(
	    "count_over",
	    [](nb::handle arg) {
		    // count_over() passes None as the argument, which stands for counting the group's
		    // rows. There is no numeric check, since any value can be counted.
		    return new_window<WindowAggExpression>(ExprKind::WindowAgg, nb::str("count"), nb::borrow(arg), nb::none());
	    },
	    "arg"_a.none() = nb::none(), doc_of("count_over"));
	// offset and default are keyword-only because all positional arguments after the first are
	// keys: lag(o.total, 2) would take 2 as a sort key and keep the offset at 1.
	for (const char *name : {"lag", "lead"}) {
		m.def(
		    name,
		    [name](nb::handle arg, nb::args keys, nb::object offset, nb::object dflt) {
			    return make_node(new LagLeadExpression(nb::str(name), nb::borrow(arg), nb::tuple(keys),
				                                       std::move(offset), std::move(dflt)));
		    },
		    "arg"_a.none(), "keys"_a, nb::kw_only(), "offset"_a.none() = 1, "default"_a.none() = nb::none(),
		    doc_of(name));
	}
	for (const char *name : {"first_value", "last_value"}) {
		m.def(
		    name,
		    [name](nb::handle arg, nb::args keys) {
			    // Goes to the constructor directly, since new_window has no place for the fourth
			    // value, the index.
			    return make_node(
			        new ValueWindowExpression(nb::str(name), nb::borrow(arg), nb::tuple(keys), nb::none()));
		    },
		    "arg"_a.none(), "keys"_a, doc_of(name));
	}
	m.def(
	    "nth_value",
	    [](nb::handle arg, nb::object index, nb::args keys) {
		    // index comes before the keys in the call but last in the constructor:
		    // nth_value(o.total, 2, o.day) gives arg o.total, keys (o.day,) and index 2. Its value
		    // is not checked here.
		    return make_node(
		        new ValueWindowExpression(nb::str("nth_value"), nb::borrow(arg), nb::tuple(keys), std::move(index)));
	    },
	    "arg"_a.none(), "index"_a.none(), "keys"_a, doc_of("nth_value"));
}

} // namespace

WindowNode *as_window_node(nb::handle h) {
	switch (kind_of(h)) {
	case ExprKind::Rank:
	case ExprKind::ValueWindow:
	case ExprKind::Top:
	case ExprKind::Cumsum:
	case ExprKind::Cumulative:
	case ExprKind::WindowAgg:
	case ExprKind::LagLead:
		// The cast is unchecked and relies on the kind alone, so each kind listed above must
		// belong to a class derived from WindowNode. A new window class has to be added to the
		// list, or it gets the null pointer like any ordinary expression.
		return static_cast<WindowNode *>(as_expression(h));
	default:
		return nullptr;
	}
}

SortKey *as_sort_key(nb::handle h) {
	// A null handle is ruled out before the type test. inst_ready turns away an object whose
	// __init__ has not completed, because inst_ptr would then point at storage in which no SortKey
	// has been constructed.
	if (!h.ptr() || !nb::isinstance<SortKey>(h) || !nb::inst_ready(h)) {
		return nullptr;
	}
	return nb::inst_ptr<SortKey>(h);
}

void bind_aggregates(nb::module_ &) {
	// These tests find the class by module and name instead of by C++ type, so a class put in its
	// place in the module is recognised. as_sort_key differs: it accepts only the bound C++ class
	// and what derives from it.
	AggregateClassHooks classes;
	classes.is_per_builder = [](nb::handle value) { return is_instance_of(value, kModule, "PerBuilder"); };
	classes.is_sort_key = [](nb::handle value) { return is_instance_of(value, kModule, "SortKey"); };
	classes.is_top_expression = [](nb::handle value) { return is_instance_of(value, kModule, "TopExpression"); };
	install_hooks(classes);
	// Everything is registered on this submodule; the module passed in is not used.
	nb::module_ m = submodule(kModule);
	m.attr("__doc__") =
	    "Aggregates, windows, ranks and top-k filters of the query language. An aggregate is computed at "
	    "the grain of its .per(...): count(o).per(c) is each customer's count. Without .per(...), an aggregate "
	    "beside aggregates that have one is a single value of the whole query: select(c.name, sum(o.amount), "
	    "sum(o.amount).per(c.city)) shows the total of all orders on every row, and sum(o.amount).per(c) is the "
	    "form that gives each row its own value. With no .per(...) anywhere, the select list's plain columns set "
	    "the groups, as in select(c.city, sum(o.amount)).";
	// The classes come first because nanobind has to know a C++ type before a builder can return
	// an instance of it to Python.
	bind_nodes(m);
	bind_builders(m);
	bind_grouping(m);
}

} // namespace kelvo
