// serialize_query: a set operation's node, or a plain query's stages in their fixed order (working
// lists, the optimizer passes, the aggregate analysis, the sources and their relatedness) and the
// QUERY node they assemble. The caller's query, lists and nodes are never changed.
#include "kelvo/compile/compiler/node_lowering.hpp"
#include "kelvo/compile/compiler/ordered_var_set.hpp"
#include "kelvo/compile/compiler/query_analysis.hpp"
#include "kelvo/compile/compiler/scalar_context.hpp"

#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/recursion.hpp"
#include "kelvo/compile/optimizer/inverse.hpp"
#include "kelvo/compile/optimizer/partition.hpp"
#include "kelvo/compile/trees/shared_helpers.hpp"
#include "kelvo/language/expr/concept_reference.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/paths/path_walks.hpp"
#include "kelvo/language/query/query_objects.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/std/window_nodes.hpp"

#include <unordered_set>

namespace kelvo {

namespace {

nt::Node set_operation(Lowering &cx, nb::handle node) {
	UnionQuery &u = *as_union_query(node);
	std::vector<nt::Node> children;
	std::vector<nt::Node> projections;
	lower_each(cx, u.projections, projections);
	if (!projections.empty()) {
		children.push_back(nt::branch(nt::Kind::PROJECTIONS, "", "", std::move(projections)));
	}
	for (const nb::object &member : items_of(u.queries)) {
		children.push_back(lower_query(cx, member));
	}
	std::string op = u.set_op.is_none() ? std::string("UNION") : field_text(u.set_op);
	return nt::branch(nt::Kind::SET_OPERATION, "", escaped(op), std::move(children));
}

// An entity creation used as a filter looks its entity up: its first identity key compared with
// the value given for it, through a new reference named after the concept.
nb::object identity_lookup(const EntityCreationFields &entity) {
	Concept *c = as_concept(entity.concept_obj);
	nb::object identify_by = c ? c->identify_by : nb::object(entity.concept_obj.attr("identify_by"));
	nb::object key = nb::str("id");
	if (!identify_by.is_none() && nb::len(identify_by) > 0) {
		key = nb::borrow(*nb::iter(identify_by).begin());
	}
	nb::object value = mapping_get(entity.properties, key);
	std::string name = c ? c->concept_name : field_text(entity.concept_obj.attr("_concept_name"));
	nb::object ref = nb::type<ConceptReference>()(entity.concept_obj, nb::str(name.c_str(), name.size()));
	nb::object members = c ? c->properties : nb::object(entity.concept_obj.attr("properties"));
	nb::object decl = mapping_get(members, key);
	return new_expression(new_property_reference(ref, key, decl), "==", value);
}

// A conjunct of the query's filters, down the chain of an `&`: there a relationship equality is
// the link it tests, which the engine joins like the call form instead of testing each pair.
void lower_conjunct(Lowering &cx, nb::handle filter, std::vector<nt::Node> &out) {
	auto is_and = [](nb::handle n) {
		return kind_of(n) == ExprKind::Expression && class_named(n, "Expression") &&
		       text_is(nb::cast<Expression &>(n).op, "&");
	};
	if (std::optional<nt::Node> link = lower_link_equality(filter)) {
		out.push_back(std::move(*link));
		return;
	}
	if (!is_and(filter)) {
		lower_into(cx, filter, out);
		return;
	}
	std::vector<nt::Node> children;
	std::vector<nb::handle> pending{filter};
	while (!pending.empty()) {
		nb::handle n = pending.back();
		pending.pop_back();
		if (is_and(n)) {
			auto &inner = nb::cast<Expression &>(n);
			pending.push_back(inner.right);
			pending.push_back(inner.left);
		} else if (std::optional<nt::Node> link = lower_link_equality(n)) {
			children.push_back(std::move(*link));
		} else {
			lower_into(cx, n, children);
		}
	}
	out.push_back(nt::branch(nt::Kind::CONJUNCTION, escaped("&"), "", std::move(children)));
}

struct Working {
	std::vector<nb::object> filters, projections;
};

// A walk's `where` conditions restrict every query that reads the walk: they join its filters
// once each, and a condition that reads another walk brings that walk's conditions too.
void add_walk_conditions(nb::list &filters, nb::handle projections) {
	std::unordered_set<const PyObject *> walks_seen, added;
	for (nb::handle f : filters) {
		added.insert(f.ptr());
	}
	size_t scanned = 0;
	OrderedVarSet vars;
	for (nb::handle p : projections) {
		extract_variables(p, vars);
	}
	while (true) {
		for (size_t n = nb::len(filters); scanned < n; ++scanned) {
			extract_variables(filters[scanned], vars);
		}
		bool grew = false;
		for (const nb::object &v : vars.items()) {
			PathTraversal *walk = as_path_traversal(v);
			if (!walk || !walks_seen.insert(v.ptr()).second) {
				continue;
			}
			PathPattern *pattern = as_path_pattern(walk->pattern);
			nb::object conditions =
			    pattern ? pattern->where_filters : attr_or(walk->pattern, "_where_filters", nb::none());
			if (conditions.is_none()) {
				continue;
			}
			for (const nb::object &c : items_of(conditions)) {
				if (added.insert(c.ptr()).second) {
					filters.append(c);
					grew = true;
				}
			}
		}
		if (!grew) {
			return;
		}
	}
}

Working working_lists(nb::handle query) {
	Query *q = as_query(query);
	nb::object filters = q ? q->filters : nb::object(query.attr("filters"));
	nb::object projections = q ? q->projections : nb::object(query.attr("projections"));
	nb::object model = q ? q->model : nb::object(query.attr("model"));
	nb::list looked_up;
	for (const nb::object &f : items_of(filters)) {
		std::optional<EntityCreationFields> entity = entity_creation_fields(f);
		looked_up.append(entity ? identity_lookup(*entity) : f);
	}
	nb::list own_projections(projections.is_none() ? nb::list() : nb::list(projections));
	add_walk_conditions(looked_up, own_projections);
	auto [pruned, contradicted] = optimize_semantic_partitioning(looked_up, own_projections, model);
	(void)contradicted; // an impossible partition reaches the engine as an always-false filter
	auto [simplified, projected] = optimize_inverse_relationships(pruned, own_projections);
	return {items_of(simplified), items_of(projected)};
}

std::vector<nt::Node> top_k_options(Lowering &cx, const std::vector<nb::object> &filters) {
	std::vector<nt::Node> options;
	for (const nb::object &f : filters) {
		if (kind_of(f) != ExprKind::Top || !class_named(f, "TopExpression")) {
			continue;
		}
		auto &top = static_cast<TopExpression &>(*as_window_node(f));
		if (!empty_sequence(top.grouping)) {
			return options; // limited per group: its own filter entry carries the limit
		}
		if (!top.limit.is_none()) {
			std::optional<std::string> limit = plain_limit(top.limit);
			options.push_back(nt::Node(nt::Kind::CONSTANT, nt::token("limit"),
			                           limit ? nt::token(*limit) : escaped(text_form(top.limit))));
		}
		options.push_back(nt::Node(nt::Kind::CONSTANT, nt::token("limit_kind"),
		                           escaped(top.top_kind.is_none() ? std::string("top") : field_text(top.top_kind))));
		for (const nb::object &term : items_of(top.sort_keys)) {
			options.push_back(sort_term(cx, term, "DESC"));
		}
		return options;
	}
	return options;
}

nt::Node plain_query(Lowering &cx, nb::handle query) {
	Working w = working_lists(query);
	std::vector<nb::object> all_aggs;
	for (const nb::object &p : w.projections) {
		collect_all_aggs(p, all_aggs);
	}
	for (const nb::object &f : w.filters) {
		collect_all_aggs(f, all_aggs);
	}
	AggregatePlan plan = plan_aggregates(query, w.projections, w.filters, all_aggs);
	Sources sources = collect_sources(w.projections, w.filters, all_aggs);
	check_relatedness(query, w.projections, w.filters, sources, all_aggs);

	std::vector<nt::Node> sections;
	{
		ScalarScope scope(cx, plan.scalar_ids);
		std::vector<nt::Node> projections, filters, grouping, from, ctes;
		// A computed member selected as it stands is named by the member, as every other road
		// names it, not by its definition's expression.
		std::optional<ProjectionNames> names;
		for (size_t i = 0; i < w.projections.size(); ++i) {
			const nb::object &p = w.projections[i];
			size_t before = projections.size();
			lower_into(cx, p, projections);
			if (projections.size() == before + 1 && is_computed_member_reference(p)) {
				if (!names) {
					names = projection_names(w.projections);
				}
				std::vector<nt::Node> definition;
				definition.push_back(std::move(projections.back()));
				projections.back() =
				    nt::attached(nt::Kind::ALIAS, escaped(field_text(names->columns[names->first_of_item[i]])), "",
					             std::move(definition));
			}
		}
		for (const nb::object &f : w.filters) {
			lower_conjunct(cx, apply_presence_semantics(f), filters);
		}
		for (const nb::object &k : plan.grouping) {
			lower_into(cx, k, grouping);
		}
		{
			// Restored on the way out: a nested query lowers with the same context.
			struct Bound {
				Lowering &cx;
				const OrderedVarSet *outer;
				~Bound() {
					cx.walk_bound = outer;
				}
			} bound{cx, cx.walk_bound};
			cx.walk_bound = &sources.rpq_bound;
			for (const nb::object &c : sources.concepts_list) {
				lower_into(cx, c, from);
			}
		}
		nb::object graph_ctes = dict_field_or_none(query, "_graph_ctes");
		if (!graph_ctes.is_none()) {
			for (nb::handle name : nb::iter(graph_ctes)) {
				ctes.push_back(
				    leaf(nt::Kind::CONSTANT, escaped(field_text(name)), escaped(field_text(graph_ctes[name]))));
			}
		}
		std::vector<nt::Node> options = top_k_options(cx, w.filters);
		sections.push_back(nt::branch(nt::Kind::PROJECTIONS, "", "", std::move(projections)));
		sections.push_back(nt::branch(nt::Kind::FILTERS, "", "", std::move(filters)));
		sections.push_back(nt::branch(nt::Kind::GROUP_BY, plan.is_rollup ? nt::token("rollup") : nt::Field(), "",
		                              std::move(grouping)));
		sections.push_back(nt::branch(nt::Kind::FROM_CONCEPTS, "", "", std::move(from)));
		sections.push_back(nt::branch(nt::Kind::CTES, "", "", std::move(ctes)));
		if (!options.empty()) {
			sections.push_back(nt::branch(nt::Kind::OPTIONS, "", "", std::move(options)));
		}
	}
	return nt::branch(nt::Kind::QUERY, "", "", std::move(sections));
}

} // namespace

nt::Node lower_query(Lowering &cx, nb::handle query) {
	WalkGuard guard(" while writing a query's node text");
	if (as_union_query(query)) {
		return set_operation(cx, query);
	}
	return plain_query(cx, query);
}

} // namespace kelvo
