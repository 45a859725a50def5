// kelvo_duckdb.query_topk_aggregate_split: aggregates over the rows an ungrouped top or bottom
// filter keeps. One statement would aggregate before the cut, so the rows are cut first, by an
// inner query whose rows a synthetic concept reads, and aggregated by an outer query over it.
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/recursion.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/compile/trees/readers.hpp"
#include "kelvo/compile/trees/tree_helpers.hpp"
#include "kelvo/execution/pipeline/tree_checks.hpp"
#include "kelvo/execution/split/binders.hpp"
#include "kelvo/execution/split/split_support.hpp"
#include "kelvo/execution/split/splits.hpp"
#include "kelvo/language/expr/aggregate_expression.hpp"
#include "kelvo/language/expr/concept_reference.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/query/query_objects.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/std/window_nodes.hpp"

#include <unordered_map>

namespace kelvo {

namespace {

constexpr const char *kModule = "kelvo_duckdb.query_topk_aggregate_split";

bool is_literal_value(nb::handle v) {
	PyObject *p = v.ptr();
	return v.is_none() || PyLong_Check(p) || PyFloat_Check(p) || PyUnicode_Check(p);
}

// Whether an item is built of aggregates alone, through the nodes the rebuild makes anew: an
// aggregate reached through any other node would keep reading the given query's variables, and a
// plain column beside an aggregate has no value over the cut rows.
bool built_of_aggregates(nb::handle node) {
	WalkGuard guard(" while reading a top-k aggregate's projection");
	switch (kind_of(node)) {
	case ExprKind::Aggregate:
		return true;
	case ExprKind::Aliased:
		return built_of_aggregates(nb::cast<AliasedExpression &>(node).expr);
	case ExprKind::Expression: {
		auto &e = nb::cast<Expression &>(node);
		return built_of_aggregates(e.left) && built_of_aggregates(e.right);
	}
	case ExprKind::FunctionCall:
		for (const nb::object &a : items_of(nb::cast<FunctionCallExpression &>(node).args)) {
			if (PyList_Check(a.ptr()) || !built_of_aggregates(a)) {
				return false;
			}
		}
		return true;
	default:
		return is_literal_value(node);
	}
}

nb::object rewrite_aggregates(nb::handle node, nb::handle replacements) {
	if (node.is_none()) {
		return nb::none();
	}
	WalkGuard guard(" while rebuilding a top-k aggregate's projection");
	switch (kind_of(node)) {
	case ExprKind::Aggregate: {
		auto &a = nb::cast<AggregateExpression &>(node);
		nb::object arg = mapping_get(replacements, nb::int_(reinterpret_cast<std::uintptr_t>(node.ptr())));
		nb::object rebuilt = nb::type<AggregateExpression>()(a.func, arg);
		if (nb::object sep = dict_field(node, "_sep"); sep.is_valid()) {
			nb::setattr(rebuilt, "_sep", sep);
		}
		return rebuilt;
	}
	case ExprKind::Aliased: {
		auto &a = nb::cast<AliasedExpression &>(node);
		return new_aliased(rewrite_aggregates(a.expr, replacements), a.alias_name);
	}
	case ExprKind::Expression: {
		auto &e = nb::cast<Expression &>(node);
		return node.type()(rewrite_aggregates(e.left, replacements), e.op, rewrite_aggregates(e.right, replacements));
	}
	case ExprKind::FunctionCall: {
		auto &f = nb::cast<FunctionCallExpression &>(node);
		nb::list args;
		for (const nb::object &a : items_of(f.args)) {
			args.append(rewrite_aggregates(a, replacements));
		}
		return nb::type<FunctionCallExpression>()(f.func_name, args);
	}
	default:
		return nb::borrow(node);
	}
}

// The synthetic concept's columns: one per expression object the aggregates read, in order of need.
// A second reference to a member an earlier column reads is a copy of that column: the inner query
// cuts the rows carrying each member once.
class InnerColumns {
public:
	nb::object alias_for(nb::handle expr) {
		auto at = names_.find(expr.ptr());
		if (at != names_.end()) {
			return at->second;
		}
		nb::str name(("vesk_topk_col_" + std::to_string(columns_.size())).c_str());
		nb::object read = same_member(expr);
		if (read.is_valid()) {
			reads_.push_back(read);
		} else {
			projections_.push_back(new_aliased(expr, name));
			members_.push_back(nb::borrow(expr));
			reads_.push_back(name);
		}
		columns_.push_back(name);
		keep_.push_back(nb::borrow(expr));
		names_.emplace(expr.ptr(), name);
		return name;
	}
	nb::object name_of(nb::handle expr) const {
		return names_.at(expr.ptr());
	}
	const std::vector<nb::object> &projections() const {
		return projections_;
	}
	const std::vector<nb::object> &columns() const {
		return columns_;
	}
	// For each column, the inner query's column that holds its values.
	const std::vector<nb::object> &reads() const {
		return reads_;
	}

private:
	// The column of an earlier projection of the same member over the same variable.
	nb::object same_member(nb::handle expr) const {
		PropertyReference *ref = as_property_reference(expr);
		for (size_t k = 0; ref && k < members_.size(); ++k) {
			PropertyReference *known = as_property_reference(members_[k]);
			if (known && known->concept_ref.is(ref->concept_ref) && known->prop_obj.is(ref->prop_obj) &&
			    known->name.equal(ref->name)) {
				return nb::cast<AliasedExpression &>(projections_[k]).alias_name;
			}
		}
		return {};
	}

	std::unordered_map<const PyObject *, nb::object> names_;
	std::vector<nb::object> projections_, members_, columns_, reads_, keep_;
};

bool counts_rows(nb::handle arg) {
	return arg.is_none() || kind_of(arg) == ExprKind::Concept || as_concept_reference(arg);
}

// The first variable a sort key reads: its member of identity stands for a row of the cut.
nb::object anchor_of(TopExpression &top) {
	for (const nb::object &key : items_of(top.sort_keys)) {
		struct First final : VariableSink {
			nb::object v;
			void add(nb::handle var) override {
				if (!v.is_valid()) {
					v = nb::borrow(var);
				}
			}
		} first;
		extract_variables(sort_key_expr(key), first);
		if (first.v.is_valid()) {
			return first.v;
		}
	}
	return {};
}

nb::object identity_member(nb::handle anchor) {
	nb::object id_key = nb::str("id");
	if (Concept *c = as_concept(anchor)) {
		if (!c->identify_by.is_none() && nb::len(c->identify_by) > 0) {
			id_key = nb::borrow(*nb::iter(c->identify_by).begin());
		}
	}
	return nb::getattr(anchor, id_key);
}

nb::object identity_key(nb::handle node) {
	return nb::int_(reinterpret_cast<std::uintptr_t>(node.ptr()));
}

} // namespace

nb::object split_topk_aggregate_query(nb::handle query) {
	Query &q = query_of(query, "split_topk_aggregate_query");
	if (query_flag(query, "grouping")) {
		return nb::none();
	}
	nb::object top_node = first_ungrouped_top(q, {"top", "bottom"});
	if (!top_node.is_valid()) {
		return nb::none();
	}
	auto &top = nb::cast<TopExpression &>(top_node);
	// A top whose every key is an aggregate ranks the one aggregated row: it compiles as it is.
	if (nb::len(top.sort_keys) == 0 || !top_cuts_rows(top)) {
		return nb::none();
	}
	bool was_distinct = false;
	std::vector<nb::object> top_level = top_level_items(q, was_distinct);
	if (top_level.empty()) {
		return nb::none();
	}
	std::vector<nb::object> all_aggs;
	for (const nb::object &item : top_level) {
		nb::list found;
		collect_aggregates(unwrap_alias(item), found);
		if (nb::len(found) == 0 || !built_of_aggregates(item)) {
			return nb::none();
		}
		for (nb::handle a : found) {
			all_aggs.push_back(nb::borrow(a));
		}
	}
	for (const nb::object &a : all_aggs) {
		if (nb::len(nb::cast<AggregateExpression &>(a).per) > 0) {
			return nb::none();
		}
	}
	for (const nb::object &a : all_aggs) {
		nb::object over = dict_field(a, "_over");
		if (nb::len(nb::cast<AggregateExpression &>(a).filters) > 0 ||
		    (over.is_valid() && !over.is_none() && truthy(over))) {
			return nb::none();
		}
	}
	InnerColumns columns;
	std::vector<nb::object> star, distinct;
	for (const nb::object &a : all_aggs) {
		nb::object arg = nb::cast<AggregateExpression &>(a).arg;
		if (kind_of(arg) == ExprKind::Distinct) {
			for (const nb::object &e : items_of(nb::cast<DistinctExpression &>(arg).exprs)) {
				columns.alias_for(e);
			}
			distinct.push_back(a);
		} else if (counts_rows(arg)) {
			star.push_back(a);
		} else {
			columns.alias_for(arg);
		}
	}
	if (columns.projections().empty()) {
		nb::object anchor = anchor_of(top);
		if (!anchor.is_valid()) {
			return nb::none();
		}
		columns.alias_for(identity_member(anchor));
	}

	nb::object model = q.model;
	nb::object inner = new_query(model, items_of(q.filters));
	nb::setattr(inner, "projections", list_of(columns.projections()));
	InnerRows rows = inner_rows(model, "topk_", inner, columns.columns(), columns.reads());

	nb::dict replacements;
	for (const nb::object &a : star) {
		replacements[identity_key(a)] = rows.ref;
	}
	for (const nb::object &a : distinct) {
		std::vector<nb::object> members;
		for (const nb::object &e :
		     items_of(nb::cast<DistinctExpression &>(nb::cast<AggregateExpression &>(a).arg).exprs)) {
			members.push_back(nb::getattr(rows.ref, columns.name_of(e)));
		}
		replacements[identity_key(a)] = new_distinct(members);
	}
	for (const nb::object &a : all_aggs) {
		nb::object k = identity_key(a);
		if (!replacements.contains(k)) {
			replacements[k] = nb::getattr(rows.ref, columns.name_of(nb::cast<AggregateExpression &>(a).arg));
		}
	}
	std::vector<nb::object> outer_projections;
	for (const nb::object &item : top_level) {
		outer_projections.push_back(rewrite_aggregates(item, replacements));
	}
	nb::object outer = new_query(model, std::vector<nb::object>{});
	nb::setattr(outer, "projections",
	            was_distinct ? list_of({new_distinct(outer_projections)}) : list_of(outer_projections));
	nb::setattr(outer, "_graph_ctes", rows.graph_ctes);
	return outer;
}

void bind_topk_aggregate_split(nb::module_ &) {
	nb::module_ m = submodule(kModule);
	m.def("split_topk_aggregate_query", &split_topk_aggregate_query, "query"_a.none());
	m.def("_collect_aggregates", &collect_aggregates, "node"_a.none(), "found"_a.none());
	m.def(
	    "_rewrite_aggregates",
	    [](nb::handle node, nb::handle replacements) {
		    // Keyed by the aggregates' identities, as id() gives them.
		    return rewrite_aggregates(node, replacements);
	    },
	    "node"_a.none(), "replacements"_a.none());
}

} // namespace kelvo
