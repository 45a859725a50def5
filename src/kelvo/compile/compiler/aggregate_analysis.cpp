// The aggregate analysis of a query: structural equality, the collection of its aggregates, the
// private groupings of aggregates with filters of their own, the top-level aggregates with the
// grouping set they bring, and the marks of the aggregates computed as ungrouped scalars.
#include "kelvo/compile/compiler/query_analysis.hpp"
#include "kelvo/compile/trees/tree_helpers.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/recursion.hpp"
#include "kelvo/language/expr/aggregate_expression.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/query/query_objects.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/std/window_nodes.hpp"

#include <set>
#include <string>
#include <unordered_set>
#include <utility>

namespace kelvo {

namespace {

constexpr const char *kRollupRefusal =
    "vesk: rollup(...) cannot be combined with an aggregate's own .per(...) grouping in the same query -- drop "
    ".per(...) and let rollup(...) supply the whole query's GROUP BY dimensions.";

bool is_concept_like_kind(nb::handle node) {
	ExprKind k = kind_of(node);
	return k == ExprKind::Concept || k == ExprKind::ConceptReference;
}

std::string alias_text(nb::handle var) {
	return field_text(get_alias(var));
}

// A set of variables by identity, as the leak analysis keeps them.
struct IdentitySet final : VariableSink {
	std::vector<nb::object> items;
	std::unordered_set<const PyObject *> seen;
	void add(nb::handle v) override {
		if (seen.insert(v.ptr()).second) {
			items.push_back(nb::borrow(v));
		}
	}
};

// Turns identities into alias texts, so two distinct objects naming the same variable count as
// one; variables that are not concepts or references to them are left out.
std::set<std::string> concept_aliases(const std::vector<nb::object> &vars) {
	std::set<std::string> out;
	for (const nb::object &v : vars) {
		if (is_concept_like_kind(v)) {
			out.insert(alias_text(v));
		}
	}
	return out;
}

// Walks the generic fields like the aggregate collection: `args` one list level deep.
template <class Visit>
void walk_children(nb::handle node, Visit &&visit) {
	// The `filters` and `per` that `child_fields` also reports are deliberately not visited here:
	// a caller that needs an aggregate's filters or keys reads them itself.
	ChildFields f = child_fields(node);
	if (f.expr) {
		visit(*f.expr);
	}
	if (f.exprs) {
		for (const nb::object &item : items_of(*f.exprs)) {
			visit(item);
		}
	}
	if (f.arg) {
		visit(*f.arg);
	}
	if (f.args) {
		for (const nb::object &item : items_of(*f.args)) {
			if (PyList_Check(item.ptr())) {
				for (const nb::object &inner : items_of(item)) {
					visit(inner);
				}
			} else {
				visit(item);
			}
		}
	}
	if (f.left) {
		visit(*f.left);
	}
	if (f.right) {
		visit(*f.right);
	}
}

using LeakedPairs = std::set<std::pair<const PyObject *, std::string>>;

// Whether the aggregate `a` (by identity) stands in `all_aggs` beside an aggregate unlike it.
bool other_aggregate_exists(nb::handle a, const std::vector<nb::object> &all_aggs) {
	for (const nb::object &b : all_aggs) {
		if (!b.is(a) && !expressions_equal(b, a)) {
			return true;
		}
	}
	return false;
}

// Collects the variables used outside the aggregate `a_`. The walk stops at `a_` itself, matched
// by identity, and takes just the grouping keys of other aggregates; their arguments and filters
// are added by `leaked_grouping_pairs`, which leaves out those equal to `a_`.
class OuterWalk {
public:
	OuterWalk(nb::handle a, IdentitySet &outer) : a_(a), outer_(outer) {
	}
	void visit(nb::handle node) {
		if (node.is_none() || node.is(a_)) {
			return;
		}
		WalkGuard guard(" while looking for an aggregate's outer variables");
		switch (kind_of(node)) {
		case ExprKind::Aggregate:
			for (const nb::object &gp : items_of(nb::cast<AggregateExpression &>(node).per)) {
				extract_variables(gp, outer_);
			}
			return;
		case ExprKind::Concept:
		case ExprKind::ConceptReference:
			outer_.add(node);
			return;
		case ExprKind::PropertyReference:
			// A property counts as a use of the variable it is read from, so `c.name` puts `c`
			// among the outer variables.
			visit(nb::cast<PropertyReference &>(node).concept_ref);
			return;
		default:
			walk_children(node, [this](nb::handle child) { visit(child); });
		}
	}

private:
	nb::handle a_;
	IdentitySet &outer_;
};

// Finds the aggregates whose grouping keys must stay their own and returns a pair of aggregate
// address and key alias for each such key. Example: `count(o)` filtered on `l` and grouped per
// `c`, beside `sum(p.x).per(c)`, has the inner aliases `o` and `l`; neither occurs outside, so the
// pair of the count and `c` is recorded, and `TopLevel` then skips that key for the count alone.
LeakedPairs leaked_grouping_pairs(const std::vector<nb::object> &projections, const std::vector<nb::object> &filters,
                                  const std::vector<nb::object> &all_aggs) {
	LeakedPairs leaked;
	for (const nb::object &a : all_aggs) {
		auto &agg = nb::cast<AggregateExpression &>(a);
		if (nb::len(agg.filters) == 0) {
			continue;
		}
		IdentitySet inner;
		extract_variables(agg.arg, inner);
		for (const nb::object &f : items_of(agg.filters)) {
			extract_variables(f, inner);
		}
		std::set<std::string> inner_aliases = concept_aliases(inner.items);
		// The aggregate's own keys are meant to be shared with the rows around it, so they do not
		// count as inner variables. If nothing else remains, the aggregate cannot qualify.
		for (const nb::object &gp : items_of(agg.per)) {
			if (is_concept_like_kind(gp)) {
				inner_aliases.erase(alias_text(gp));
			}
		}
		if (inner_aliases.empty()) {
			continue;
		}
		IdentitySet outer;
		OuterWalk walk(a, outer);
		for (const nb::object &p : projections) {
			walk.visit(p);
		}
		for (const nb::object &f : filters) {
			walk.visit(f);
		}
		for (const nb::object &b : all_aggs) {
			if (b.is(a) || expressions_equal(b, a)) {
				continue;
			}
			auto &other = nb::cast<AggregateExpression &>(b);
			extract_variables(other.arg, outer);
			for (const nb::object &f : items_of(other.filters)) {
				extract_variables(f, outer);
			}
		}
		std::set<std::string> outer_aliases = concept_aliases(outer.items);
		bool all_outside = true;
		for (const std::string &alias : inner_aliases) {
			all_outside = all_outside && outer_aliases.count(alias) > 0;
		}
		// Keys stay shared when every inner variable also occurs outside, or when no aggregate
		// unlike this one is there to be disturbed. One inner alias missing outside is enough to
		// go on.
		if (all_outside || !other_aggregate_exists(a, all_aggs)) {
			continue;
		}
		for (const nb::object &gp : items_of(agg.per)) {
			leaked.insert({a.ptr(), alias_text(gp)});
		}
	}
	return leaked;
}

// Gathers the outermost aggregates in visiting order, with the keys they bring to the query's
// grouping. It writes into the caller's containers and keeps references to them, so they must
// outlive it; visiting more expressions adds to what is already there.
class TopLevel {
public:
	TopLevel(const LeakedPairs &leaked, OrderedVarSet &grouping_set, std::vector<nb::object> &top)
	    : leaked_(leaked), grouping_set_(grouping_set), top_(top) {
	}
	void visit(nb::handle node) {
		if (node.is_none()) {
			return;
		}
		WalkGuard guard(" while looking for a query's top-level aggregates");
		if (kind_of(node) == ExprKind::Aggregate) {
			auto &a = nb::cast<AggregateExpression &>(node);
			// An aggregate with an empty function name computes nothing of its own, so the walk
			// looks through it to its argument. `collect_all_aggs` does the same, which keeps the
			// two views of the query in step.
			if (empty_function_name(a.func)) {
				visit(a.arg);
				return;
			}
			top_.push_back(nb::borrow(node));
			for (const nb::object &gp : items_of(a.per)) {
				// A leaked key is dropped for this aggregate only; the same key still enters the
				// set if another aggregate brings it without a leak.
				if (!leaked_.count({node.ptr(), alias_text(gp)})) {
					grouping_set_.add(gp);
				}
			}
			return;
		}
		// `child_fields` reports nothing for a case chain, so without this branch the aggregates
		// inside its arms would be missed.
		if (kind_of(node) == ExprKind::CaseChain && class_named(node, "_CaseChain")) {
			for (const nb::object &arm : items_of(nb::cast<CaseChain &>(node).arms)) {
				visit(arm);
			}
			return;
		}
		if (is_aggregate_or_window_shaped(node) || kind_of(node) == ExprKind::PropertyReference) {
			return;
		}
		walk_children(node, [this](nb::handle child) { visit(child); });
	}

private:
	const LeakedPairs &leaked_;
	OrderedVarSet &grouping_set_;
	std::vector<nb::object> &top_;
};

} // namespace

// Returns pointers into the node's own fields, not copies, so they hold only while the node lives.
// A null pointer means the kind has no such field; a value that is no expression, or a kind not
// listed, leaves all of them unset. The casts rely on `kind` matching the real class.
ChildFields child_fields(nb::handle node) {
	ChildFields f;
	BaseExpression *e = as_expression(node);
	if (!e) {
		return f;
	}
	switch (e->kind) {
	case ExprKind::Aliased:
		f.expr = &static_cast<AliasedExpression *>(e)->expr;
		break;
	case ExprKind::Presence:
		f.expr = &static_cast<PresenceExpression *>(e)->expr;
		break;
	case ExprKind::Negated:
		f.expr = &static_cast<NegatedExpression *>(e)->expr;
		break;
	case ExprKind::Distinct:
		f.exprs = &static_cast<DistinctExpression *>(e)->exprs;
		break;
	case ExprKind::FunctionCall:
		f.args = &static_cast<FunctionCallExpression *>(e)->args;
		break;
	case ExprKind::RelationshipCall:
		f.args = &static_cast<RelationshipCall *>(e)->args;
		break;
	case ExprKind::Expression:
	case ExprKind::Exists:
		f.left = &static_cast<Expression *>(e)->left;
		f.right = &static_cast<Expression *>(e)->right;
		break;
	case ExprKind::Aggregate: {
		auto *a = static_cast<AggregateExpression *>(e);
		f.arg = &a->arg;
		f.filters = &a->filters;
		f.per = &a->per;
		break;
	}
	case ExprKind::Cumsum:
	case ExprKind::Cumulative:
	case ExprKind::WindowAgg:
	case ExprKind::LagLead:
	case ExprKind::ValueWindow:
		f.arg = &static_cast<WindowNode *>(e)->arg;
		break;
	default:
		break;
	}
	return f;
}

// Compares by structure, from the cheapest test to the dearest: identity, exact Python type, plain
// values, variable aliases, properties, lists, and last the child fields. As types are compared
// before values, `1` and `1.0` differ, and so do `1` and `True`.
bool expressions_equal(nb::handle a, nb::handle b) {
	if (a.is(b)) {
		return true;
	}
	if (Py_TYPE(a.ptr()) != Py_TYPE(b.ptr())) {
		return false;
	}
	WalkGuard guard(" while comparing expressions");
	PyObject *x = a.ptr();
	if (PyLong_Check(x) || PyFloat_Check(x) || PyUnicode_Check(x)) {
		int rc = PyObject_RichCompareBool(x, b.ptr(), Py_EQ);
		// A negative result means that the Python comparison raised; the error is passed on rather
		// than read as unequal.
		if (rc < 0) {
			throw nb::python_error();
		}
		return rc == 1;
	}
	ExprKind kind = kind_of(a);
	if (kind == ExprKind::Concept || kind == ExprKind::ConceptReference) {
		return alias_text(a) == alias_text(b);
	}
	if (kind == ExprKind::PropertyReference) {
		auto &ra = nb::cast<PropertyReference &>(a);
		auto &rb = nb::cast<PropertyReference &>(b);
		return alias_text(ra.concept_ref) == alias_text(rb.concept_ref) && field_text(ra.name) == field_text(rb.name);
	}
	if (PyList_Check(x) || PyTuple_Check(x)) {
		std::vector<nb::object> xs = items_of(a), ys = items_of(b);
		if (xs.size() != ys.size()) {
			return false;
		}
		// Order matters: `[a, b]` and `[b, a]` are unequal. The list-valued fields of two nodes
		// come back through this branch too.
		for (size_t i = 0; i < xs.size(); ++i) {
			if (!expressions_equal(xs[i], ys[i])) {
				return false;
			}
		}
		return true;
	}
	// One class, so one set of fields: the values of each field the class declares decide.
	ChildFields fa = child_fields(a), fb = child_fields(b);
	std::pair<nb::object *, nb::object *> pairs[] = {
	    {fa.expr, fb.expr}, {fa.exprs, fb.exprs}, {fa.arg, fb.arg},         {fa.args, fb.args},
	    {fa.left, fb.left}, {fa.right, fb.right}, {fa.filters, fb.filters}, {fa.per, fb.per}};
	for (auto [pa, pb] : pairs) {
		if ((pa == nullptr) != (pb == nullptr)) {
			return false;
		}
		if (pa && !expressions_equal(*pa, *pb)) {
			return false;
		}
	}
	return true;
}

// An aggregate or a window anywhere in the expression (case arms included).
bool holds_aggregate_or_window(nb::handle node) {
	if (node.is_none()) {
		return false;
	}
	WalkGuard guard(" while looking for aggregates");
	if (is_aggregate_or_window_shaped(node)) {
		return true;
	}
	if (kind_of(node) == ExprKind::CaseChain && class_named(node, "_CaseChain")) {
		for (const nb::object &arm : items_of(nb::cast<CaseChain &>(node).arms)) {
			if (holds_aggregate_or_window(arm)) {
				return true;
			}
		}
		return false;
	}
	bool found = false;
	// `walk_children` cannot be stopped early, so `found ||` is what spares the remaining children
	// a walk after the first hit.
	walk_children(node, [&](nb::handle child) { found = found || holds_aggregate_or_window(child); });
	return found;
}

// A single-valued member linking to a concept, read through a variable: `o.customer`, `l.l_orderkey`.
nb::object to_one_source(nb::handle side) {
	PropertyReference *ref = as_property_reference(side);
	// An invalid object is the answer for anything but such a member; `fixed_by_keys` tests
	// `is_valid` before it reads an alias from it.
	if (!ref || !is_concept_like_kind(ref->concept_ref)) {
		return nb::object();
	}
	Property *p = as_property(ref->prop_obj);
	return p && p->is_concept_to_concept ? ref->concept_ref : nb::object();
}

// The aliases of the variables the keys fix: the keys that are variables, and what an equality of
// the filters reaches from one through a single-valued member (`o.customer == c` fixes c by o).
std::set<std::string> fixed_by_keys(const std::vector<nb::object> &keys, const std::vector<nb::object> &filters) {
	std::set<std::string> fixed;
	for (const nb::object &k : keys) {
		if (is_concept_like_kind(k)) {
			fixed.insert(alias_text(k));
		}
	}
	std::vector<Expression *> equalities;
	// Handles own nothing; the expressions stay alive through `filters` and the nodes that hold
	// them.
	std::vector<nb::handle> stack(filters.begin(), filters.end());
	while (!stack.empty()) {
		nb::handle f = stack.back();
		stack.pop_back();
		if (kind_of(f) != ExprKind::Expression) {
			continue;
		}
		auto &e = nb::cast<Expression &>(f);
		// Only conjunctions are taken apart, because each side of an `&` must hold for every row.
		// An equality under any other operator may fail on a row that passes, so it fixes nothing.
		if (text_is(e.op, "&")) {
			stack.push_back(e.left);
			stack.push_back(e.right);
		} else if (text_is(e.op, "=") || text_is(e.op, "==")) {
			equalities.push_back(&e);
		}
	}
	// Repeats until a pass adds nothing, since one fixed variable can fix the next. With the key
	// `o` and the filters `o.customer == c` and `c.region == r`, the stack yields the last filter
	// first: pass one adds `c`, pass two adds `r`, pass three ends the loop. Aliases are only ever
	// added, so it ends.
	for (bool grew = true; grew;) {
		grew = false;
		for (Expression *e : equalities) {
			// Tries the equality both ways round, so `c == o.customer` fixes `c` just as
			// `o.customer == c` does.
			for (auto [member, target] : {std::pair{e->left, e->right}, std::pair{e->right, e->left}}) {
				nb::object from = to_one_source(member);
				if (from.is_valid() && is_concept_like_kind(target) && fixed.count(alias_text(from)) &&
				    fixed.insert(alias_text(target)).second) {
					grew = true;
				}
			}
		}
	}
	return fixed;
}

// Whether every variable `expr` reads is one the keys fix.
bool fixed_projection(nb::handle expr, const std::set<std::string> &fixed) {
	// An expression without variables, such as a constant, passes the loop untouched and counts as
	// fixed, so it adds no grouping key.
	IdentitySet vars;
	extract_variables(expr, vars);
	for (const nb::object &v : vars.items) {
		if (!is_concept_like_kind(v) || !fixed.count(alias_text(v))) {
			return false;
		}
	}
	return true;
}

// Appends each aggregate in visiting order without removing repeats, and does not look inside one
// it has taken: an aggregate nested in another's argument is not listed.
void collect_all_aggs(nb::handle node, std::vector<nb::object> &all_aggs) {
	if (node.is_none()) {
		return;
	}
	WalkGuard guard(" while collecting a query's aggregates");
	if (kind_of(node) == ExprKind::Aggregate) {
		auto &a = nb::cast<AggregateExpression &>(node);
		if (empty_function_name(a.func)) {
			collect_all_aggs(a.arg, all_aggs);
		} else {
			all_aggs.push_back(nb::borrow(node));
		}
		return;
	}
	if (kind_of(node) == ExprKind::CaseChain && class_named(node, "_CaseChain")) {
		for (const nb::object &arm : items_of(nb::cast<CaseChain &>(node).arms)) {
			collect_all_aggs(arm, all_aggs);
		}
		return;
	}
	walk_children(node, [&](nb::handle child) { collect_all_aggs(child, all_aggs); });
}

namespace {

// The counts of the existence tests (exists, not_exists) the filters hold: each is a test per
// binding of the variables it correlates to, never a value of the whole query.
void collect_existence_counts(nb::handle node, AggIds &out) {
	if (node.is_none() || kind_of(node) == ExprKind::Aggregate) {
		return;
	}
	WalkGuard guard(" while looking for existence tests");
	if (kind_of(node) == ExprKind::Exists) {
		// Kept by address, which `plan_aggregates` matches against its top-level aggregates; an
		// equal copy of the count would not be recognized.
		out.insert(nb::cast<ExistsExpression &>(node).agg.ptr());
		return;
	}
	walk_children(node, [&](nb::handle child) { collect_existence_counts(child, out); });
}

} // namespace

// Decides the grouping of a query and which of its aggregates are computed as ungrouped scalars.
// Leaks come first because `TopLevel` needs them to leave private keys out, and projections are
// visited before filters so that the two can be told apart afterwards.
AggregatePlan plan_aggregates(nb::handle query, const std::vector<nb::object> &projections,
                              const std::vector<nb::object> &filters, const std::vector<nb::object> &all_aggs) {
	LeakedPairs leaked = leaked_grouping_pairs(projections, filters, all_aggs);
	AggIds existence;
	for (const nb::object &f : filters) {
		collect_existence_counts(f, existence);
	}

	OrderedVarSet grouping_set;
	std::vector<nb::object> top_level;
	TopLevel finder(leaked, grouping_set, top_level);
	for (const nb::object &p : projections) {
		finder.visit(p);
	}
	// Must be filled before the filters are visited: `finder` goes on appending to the same
	// `top_level`, and after that nothing separates a projected aggregate from one in a filter.
	AggIds projected;
	for (const nb::object &a : top_level) {
		projected.insert(a.ptr());
	}
	for (const nb::object &f : filters) {
		finder.visit(f);
	}

	OrderedVarSet projected_grouping;
	for (const nb::object &a : top_level) {
		if (projected.count(a.ptr())) {
			// Reads the keys from the aggregates themselves and not from `grouping_set`, so
			// private keys count here as well.
			for (const nb::object &gp : items_of(nb::cast<AggregateExpression &>(a).per)) {
				projected_grouping.add(gp);
			}
		}
	}
	std::vector<nb::object> grouping_keys = grouping_set.items();
	auto is_scalar = [&](const nb::object &a) {
		auto &agg = nb::cast<AggregateExpression &>(a);
		if (nb::len(agg.per) > 0 || existence.count(a.ptr())) {
			return false;
		}
		// An aggregate taken over one of the grouping keys themselves is not treated as a scalar.
		for (const nb::object &gp : grouping_keys) {
			if (expressions_equal(agg.arg, gp)) {
				return false;
			}
		}
		// A projected aggregate is a scalar only beside a projected one with keys; one in a filter
		// needs just any shared key. Projecting `sum(x).per(c)` and `count(y)` makes the count a
		// scalar. If the sum stands only in a filter, the projected count is not one.
		return projected.count(a.ptr()) ? projected_grouping.size() > 0 : !grouping_keys.empty();
	};

	AggregatePlan plan;
	for (const nb::object &a : top_level) {
		if (is_scalar(a)) {
			plan.scalar_ids.insert(a.ptr());
		}
	}
	// The query's own grouping is the starting point and survives only if no aggregate brings a
	// shared key; otherwise the list built below replaces it.
	nb::object own = dict_field_or_none(query, "grouping");
	if (!own.is_none()) {
		plan.grouping = items_of(own);
	}
	nb::object rollup = dict_field_or_none(query, "_is_rollup");
	plan.is_rollup = !rollup.is_none() && truthy(rollup);
	if (!grouping_keys.empty()) {
		if (plan.is_rollup) {
			raise_error(PyExc_ValueError, kRollupRefusal);
		}
		// The result has a row per binding of its plain projections: what the keys the aggregates
		// bring do not fix groups it beside them, and each aggregate is computed at its own keys'
		// grain. Where the keys fix every projection the groups are the keys' own.
		const std::set<std::string> fixed = fixed_by_keys(grouping_keys, filters);
		std::vector<nb::object> unfixed;
		for (const nb::object &p : projections) {
			if (holds_aggregate_or_window(p) || fixed_projection(p, fixed)) {
				continue;
			}
			// Catches keys that are not variables and so fix nothing: with `sum(x).per(c.name)`,
			// the projection `c.name` is not fixed but equals the key, and is not added again.
			bool present = false;
			for (const nb::object &k : grouping_keys) {
				present = present || expressions_equal(p, k);
			}
			if (!present) {
				unfixed.push_back(p);
			}
		}
		// Added after the aggregates' keys: with the key `c` and the projections `c.name` and `p`,
		// `c.name` is fixed by `c`, so the grouping becomes `c`, `p`.
		grouping_keys.insert(grouping_keys.end(), unfixed.begin(), unfixed.end());
		plan.grouping = std::move(grouping_keys);
	}
	return plan;
}

} // namespace kelvo
