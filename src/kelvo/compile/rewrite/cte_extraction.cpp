// Embedded queries as CTE-backed concepts (extract_union_ctes) and the stable alias that lets
// structurally identical sub-queries share one concept.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/recursion.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/compile/compiler/canonical_key.hpp"
#include "kelvo/compile/compiler/node_text.hpp"
#include "kelvo/compile/rewrite/binders.hpp"
#include "kelvo/compile/rewrite/rewrites.hpp"
#include "kelvo/compile/rewrite/tree_walk.hpp"
#include "kelvo/compile/trees/tree_helpers.hpp"
#include "kelvo/language/expr/aggregate_expression.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/query/query_objects.hpp"
#include "kelvo/language/schema/registration_rows.hpp"
#include "kelvo/language/std/window_nodes.hpp"

#include <string>
#include <unordered_set>
#include <vector>

namespace kelvo {

namespace {

constexpr const char *kEmbeddedAggregateMessage =
    "an aggregate over an embedded query (e.g. count(<query>)/sum(<query>)) can only be combined with other "
    "projections up to the point where its own CTE would need to be joined against the rest of the SELECT list -- "
    "doing so silently cross-joins and inflates every aggregate in the result. Compute the embedded-query "
    "aggregate in its own separate query, or restructure to avoid selecting it alongside another projection.";

// An insertion-ordered set of objects by identity, so the order of extraction repeats run to run.
class IdentitySet {
public:
	// Returns false for an object already held, which keeps its first position. Only identity
	// counts: two equal but separate queries are both kept.
	bool add(nb::handle h) {
		if (!seen_.insert(h.ptr()).second) {
			return false;
		}
		items_.push_back(nb::borrow(h));
		return true;
	}
	bool empty() const {
		return items_.empty();
	}
	const std::vector<nb::object> &items() const {
		return items_;
	}

private:
	// Raw pointers can serve as keys because items_ owns a reference to each object, so no address
	// is freed and reused while the set lives.
	std::unordered_set<PyObject *> seen_;
	std::vector<nb::object> items_;
};

// Where an embedded query sits: a node's field, or a position in a list. A position in a tuple
// (what distinct(...) stores) is written by rebuilding the tuple in its parent's field.
struct Place {
	nb::object container;
	nb::object key; // a str field name, or an int position
	nb::object parent;
	const char *parent_field = nullptr;
	// Filled in only when the slot turns out to hold an embedded query.
	nb::object target;
};

// The key picks the way of writing: a str sets a field of the node, an int an element. A tuple
// takes no assignment, so (a, q, b) with key 1 is copied to a list, changed there, and set on the
// parent as a new tuple.
void replace_at(const Place &p, nb::handle value) {
	if (!nb::isinstance<nb::int_>(p.key)) {
		nb::setattr(p.container, nb::borrow<nb::str>(p.key), value);
		return;
	}
	if (nb::isinstance<nb::tuple>(p.container) && p.parent.is_valid()) {
		nb::list items(p.container);
		items[nb::cast<size_t>(p.key)] = value;
		nb::setattr(p.parent, p.parent_field, nb::tuple(items));
		return;
	}
	p.container[p.key] = value;
}

bool is_true_attr(nb::handle h, const char *name) {
	nb::object v = attr_or(h, name, nb::none());
	return !v.is_none() && truthy(v);
}

// A missing, None or empty grouping counts as no grouping.
bool has_grouping(nb::handle q) {
	nb::object g = attr_or(q, "grouping", nb::none());
	return !g.is_none() && truthy(g);
}

bool per_is_empty(nb::handle agg) {
	return empty_or_none(field(agg, ExprKind::Aggregate, &AggregateExpression::per, "_per"));
}

// Member projections renamed col_0, col_1, ... by position; one already so named stays.
void relabel_columns(nb::handle sub_query) {
	// A union is relabelled member by member, each counting from col_0 again; a query without
	// members is treated as its own single member.
	nb::object queries = generic_attr_opt(sub_query, "queries");
	nb::list members;
	if (queries.is_valid() && !queries.is_none()) {
		members = nb::list(queries);
	} else {
		members.append(sub_query);
	}
	for (nb::handle member : members) {
		nb::list renamed;
		size_t i = 0;
		for (nb::handle p : query_projections(member)) {
			std::string name = "col_" + std::to_string(i++);
			// Lets a second pass over the same query leave its columns alone. The position has to
			// match too: a col_1 standing first still becomes col_0.
			if (named(p, "AliasedExpression") && text_is(probe(p, "alias_name"), name)) {
				renamed.append(p);
			} else {
				renamed.append(aliased(p, name));
			}
		}
		nb::setattr(member, "projections", renamed);
	}
}

// The first member's width stands for the whole union, so a union needs at least one member here.
size_t first_member_width(nb::handle sub_query) {
	nb::object queries = generic_attr_opt(sub_query, "queries");
	if (queries.is_valid() && !queries.is_none()) {
		return nb::len(query_projections(nb::list(queries)[0]));
	}
	return nb::len(query_projections(sub_query));
}

// The columns col_0, col_1, ... of an embedded query of `width` columns.
std::vector<nb::object> positional_columns(size_t width) {
	std::vector<nb::object> out;
	for (size_t i = 0; i < width; ++i) {
		out.push_back(nb::str(("col_" + std::to_string(i)).c_str()));
	}
	return out;
}

nb::dict graph_ctes_of(nb::handle q) {
	nb::object ctes = attr_or(q, "_graph_ctes", nb::none());
	if (ctes.is_none()) {
		nb::dict fresh;
		// Attached before it is returned, so that entries the caller adds are seen on the query.
		nb::setattr(q, "_graph_ctes", fresh);
		return fresh;
	}
	return nb::borrow<nb::dict>(ctes);
}

bool known_concept(nb::handle model, nb::handle alias) {
	return contains(state_attr(model, &Model::concepts, "_concepts"), alias);
}

void replace_refs(const std::vector<Place> &refs, nb::handle sub_query, nb::handle concept_obj) {
	for (const Place &p : refs) {
		// One query object may stand in several places and all of them are rewritten; an equal but
		// separate object waits for its own turn.
		if (p.target.is(sub_query)) {
			replace_at(p, concept_obj);
		}
	}
}

} // namespace

// -- stable alias --------------------------------------------------------------------------------

nb::object stable_cte_alias(nb::handle model, nb::handle sub_query, nb::handle namespace_) {
	nb::object alias = attr_or(sub_query, "alias", nb::none());
	if (!nb::isinstance<nb::str>(alias)) {
		return nb::none();
	}
	nb::object signature;
	try {
		signature = plan_cache_key(sub_query, walk_query(sub_query), &query_key_text);
	} catch (nb::python_error &e) {
		if (!is_ordinary(e)) {
			throw;
		}
		// A query whose key cannot be built simply gets no shared alias, and the caller keeps the
		// one it has. Errors that are not ordinary go on to the caller.
		return nb::none();
	}
	std::string key_text = text_of(namespace_);
	// The zero character keeps namespace and signature apart: "a" with "bc" and "ab" with "c"
	// would otherwise give one key. The string is then built with its explicit size, since a C
	// string would end at that character.
	key_text.push_back('\0');
	key_text += text_of(signature);
	nb::str key(key_text.data(), key_text.size());
	// The registry lives in the model's own attributes, so aliases are shared by all queries of
	// one model and by no other model.
	nb::dict attrs = nb::borrow<nb::dict>(nb::getattr(model, "__dict__"));
	nb::object registry = attrs.contains("_cte_alias_registry") ? nb::object(attrs["_cte_alias_registry"]) : nb::none();
	if (registry.is_none()) {
		registry = nb::dict();
		attrs["_cte_alias_registry"] = registry;
	}
	if (contains(registry, key)) {
		return registry[key];
	}
	// The first query of a structure decides the name: if it is called q1, a later query with the
	// same key called q7 is answered with q1.
	nb::str plain(nb::str(alias).c_str());
	registry[key] = plain;
	return plain;
}

namespace {

// -- extract_union_ctes --------------------------------------------------------------------------

struct Extraction {
	IdentitySet unions, unions_in_agg_arg;
	std::vector<Place> direct_refs;

	// The second set is a subset of the first, kept only to decide whether the query must be
	// refused.
	void found(nb::handle sub_query, bool in_agg_arg) {
		unions.add(sub_query);
		if (in_agg_arg) {
			unions_in_agg_arg.add(sub_query);
		}
	}

	// The walk records and does not rewrite the query it started from; only embedded queries are
	// processed on the way. The two flags travel down with it: whether the node stands in a
	// projection, and whether in the argument of an aggregate that marks its queries.
	void visit(nb::handle node, const Place *place, bool in_projection, bool in_agg_arg) {
		WalkGuard guard(" while extracting embedded queries");
		if (node.is_none()) {
			return;
		}
		std::string name = class_name(node);
		if (name == "UnionQuery" || name == "Query") {
			found(node, in_agg_arg);
			if (place) {
				direct_refs.push_back(*place);
				direct_refs.back().target = nb::borrow(node);
			}
			if (name == "UnionQuery") {
				// Inner queries are extracted now, before the outer loop asks this one for its
				// SQL.
				for (nb::handle member : union_members(node)) {
					extract_union_ctes(member);
				}
			} else {
				extract_union_ctes(node);
			}
		} else if (name == "UnionColumnReference") {
			// A column reference makes its query known but leaves no place, so the reference
			// itself is never swapped for a concept.
			found(probe(node, "union_query"), in_agg_arg);
		} else if (name == "QueryColumnReference") {
			found(probe(node, "query"), in_agg_arg);
		} else if (is_property_reference(node)) {
			return;
		} else if (name == "AggregateExpression") {
			// For count(q) in a projection the flag is set; with a per list, or inside a filter,
			// it is not. The flag is computed afresh here, not inherited from an aggregate further
			// out.
			bool marks = in_projection && !empty_function_name(agg_func(node)) && per_is_empty(node);
			visit_field(node, "arg", in_projection, marks);
		} else if (nb::object v = probe(node, "expr"); v.is_valid()) {
			visit_field(node, "expr", in_projection, in_agg_arg);
		} else if (nb::object v = probe(node, "exprs"); v.is_valid()) {
			visit_items(v, node, "exprs", in_projection, in_agg_arg);
		} else if (nb::object v = probe(node, "arg"); v.is_valid()) {
			visit_field(node, "arg", in_projection, in_agg_arg);
		} else if (nb::object v = probe(node, "args"); v.is_valid()) {
			visit_args(v, node, in_projection, in_agg_arg);
		}
		// Looked at in addition to the branch taken above, whereas expr, exprs, arg and args
		// exclude one another in that order.
		for (const char *side : {"left", "right"}) {
			if (probe(node, side).is_valid()) {
				visit_field(node, side, in_projection, in_agg_arg);
			}
		}
	}

	void visit_field(nb::handle node, const char *name, bool in_projection, bool in_agg_arg) {
		Place p{nb::borrow(node), nb::str(name), {}, nullptr, {}};
		visit(probe(node, name), &p, in_projection, in_agg_arg);
	}

	void visit_items(nb::handle items, nb::handle parent, const char *parent_field, bool in_projection,
	                 bool in_agg_arg) {
		if (items.is_none()) {
			return;
		}
		nb::list snapshot(items);
		for (size_t i = 0; i < nb::len(snapshot); ++i) {
			// The place names the original container, not the snapshot, or a later write would
			// miss the query.
			Place p{nb::borrow(items), nb::int_(i), nb::borrow(parent), parent_field, {}};
			visit(snapshot[i], &p, in_projection, in_agg_arg);
		}
	}

	void visit_args(nb::handle args, nb::handle parent, bool in_projection, bool in_agg_arg) {
		if (args.is_none()) {
			return;
		}
		nb::list snapshot(args);
		for (size_t i = 0; i < nb::len(snapshot); ++i) {
			nb::object item = snapshot[i];
			if (nb::isinstance<nb::list>(item)) {
				// A nested list needs no parent, because its elements can be assigned directly.
				visit_items(item, nb::handle(), nullptr, in_projection, in_agg_arg);
			} else {
				Place p{nb::borrow(args), nb::int_(i), nb::borrow(parent), "args", {}};
				visit(item, &p, in_projection, in_agg_arg);
			}
		}
	}
};

} // namespace

void extract_union_ctes(nb::handle query) {
	WalkGuard guard(" while extracting embedded queries");
	// Each member collects the CTEs of its own embedded queries; the union gets none here.
	if (is_union(query)) {
		for (nb::handle member : union_members(query)) {
			extract_union_ctes(member);
		}
		return;
	}
	Extraction walk;
	for (nb::handle f : nb::list(query_filters(query))) {
		// Items at the top have no place: a query that is itself a filter or projection is still
		// given a CTE but not replaced.
		walk.visit(f, nullptr, false, false);
	}
	nb::object projections = query_projections(query);
	for (nb::handle p : nb::list(projections)) {
		walk.visit(p, nullptr, true, false);
	}
	nb::set outer_concept_aliases;
	collect(projections, outer_concept_aliases, false);
	// count(q) alone passes; count(q) beside sum(x) without a grouping raises. With a grouping it
	// passes only if no aliases were collected from the projections, and a rollup is exempt. This
	// runs before any CTE is added to the query.
	if (!walk.unions_in_agg_arg.empty() && nb::len(projections) > 1 && !is_true_attr(query, "_is_rollup") &&
	    (!has_grouping(query) || nb::len(outer_concept_aliases) > 0)) {
		raise_error(PyExc_ValueError, kEmbeddedAggregateMessage);
	}
	nb::object model = nb::getattr(query, "model");
	for (const nb::object &sub : walk.unions.items()) {
		// Renaming comes first, so the shared alias, the declared concept and the SQL all rest on
		// the names col_0, col_1 and so on.
		relabel_columns(sub);
		nb::object stable = stable_cte_alias(model, sub, nb::str("cte"));
		if (nb::isinstance<nb::str>(stable)) {
			// Set on the query object itself, so column references holding that object see the new
			// alias too.
			nb::setattr(sub, "alias", stable);
		}
		nb::object alias = nb::getattr(sub, "alias");
		// A query sharing an alias finds the concept already declared. It has to exist before the
		// lookup below.
		if (!known_concept(model, alias)) {
			declare_cte_concept(model, alias, positional_columns(first_member_width(sub)));
		}
		nb::dict ctes = graph_ctes_of(query);
		nb::object sql = sub.attr("to_sql")();
		// Keyed by alias, so two queries that share one leave a single entry.
		ctes[nb::getattr(sub, "alias")] = sql;
		// A plain query stays where it is: the engine compiles it there as a subquery of its own,
		// a value where a concept would be a source joined to nothing.
		if (is_union(sub)) {
			replace_refs(walk.direct_refs, sub,
			             state_attr(model, &Model::concepts, "_concepts")[nb::getattr(sub, "alias")]);
		}
	}
}

void bind_cte_extraction(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.compiler.query_prepasses");
	// The default namespace is the one extract_union_ctes passes, so Python callers that omit it
	// share its aliases.
	m.def("_stable_cte_alias", &stable_cte_alias, "model"_a.none(), "sub_query"_a.none(), "namespace"_a.none() = "cte");
	m.def("extract_union_ctes", &extract_union_ctes, "query"_a.none());
}

} // namespace kelvo
