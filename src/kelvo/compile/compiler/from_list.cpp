// The sources of a query: its FROM list in a stable order, the equalities of look-up fields, the
// ends that walks and path queries bind, and the check that the query relates its sources.
#include "kelvo/compile/compiler/query_analysis.hpp"
#include "kelvo/compile/trees/tree_helpers.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/recursion.hpp"
#include "kelvo/compile/graph/graph_algorithm.hpp"
#include "kelvo/language/data/wrappers.hpp"
#include "kelvo/language/expr/aggregate_expression.hpp"
#include "kelvo/language/expr/concept_reference.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/expr/values_expression.hpp"
#include "kelvo/language/paths/path_walks.hpp"
#include "kelvo/language/paths/rpq_patterns.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/schema/relationship.hpp"
#include "kelvo/language/std/window_nodes.hpp"
#include "kelvo/language/types/types.hpp"

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace kelvo {

namespace {

constexpr const char *kNoConcept =
    "vesk: this query references no concept anywhere in its filters or projections, so it has nothing to run "
    "against (no FROM clause). A bare aggregate like count()/count('*') only means \"count the rows of this "
    "query\" when something else in the same query -- a .where(...) condition or another projection -- already "
    "establishes which concept's rows those are; pass the concept directly instead, e.g. count(Sale).";

bool is_concept_like_kind(nb::handle node) {
	ExprKind k = kind_of(node);
	return k == ExprKind::Concept || k == ExprKind::ConceptReference;
}

// Callers go by the number of arguments: three mean that the first and last are the ends of the
// walk, while one means a single pattern whose ends have to be derived.
std::vector<nb::object> pattern_args(PathTraversal &walk) {
	PathPattern *p = as_path_pattern(walk.pattern);
	return items_of(p ? p->args : nb::object(walk.pattern.attr("args")));
}

nb::object rpq_end(RpqPathResult &result) {
	return result.query.attr("end");
}

void collect(OrderedVarSet &vars, const std::vector<nb::object> &filters, const std::vector<nb::object> &projections) {
	// Filters are read before projections, which puts the variables of filters first in the
	// resulting order.
	for (const nb::object &f : filters) {
		extract_variables(f, vars);
	}
	for (const nb::object &p : projections) {
		extract_variables(p, vars);
	}
	// The ends of walks and path queries take part without being named; an end that is itself a
	// walk brings its own ends in the next pass.
	while (true) {
		// Additions are gathered apart, because vars must not grow while its items are being read.
		// If a walk ends in a second walk between B and C, the first pass adds the second walk,
		// the next adds B and C, and the last finds nothing and returns.
		OrderedVarSet found;
		for (const nb::object &v : vars.items()) {
			if (PathTraversal *walk = as_path_traversal(v)) {
				std::vector<nb::object> args = pattern_args(*walk);
				if (args.size() == 3) {
					for (const nb::object &end : {args[0], args[2]}) {
						if (!vars.contains(end)) {
							found.add(end);
						}
					}
				}
			} else if (RpqPathResult *result = as_rpq_path_result(v)) {
				nb::object end = rpq_end(*result);
				if (!end.is_none() && !vars.contains(end)) {
					found.add(end);
				}
			}
		}
		if (found.size() == 0) {
			return;
		}
		for (const nb::object &v : found.items()) {
			vars.add(v);
		}
	}
}

// Keys of different origin carry different first letters, g for an alias, a for an address and v
// for a value variable, so they cannot collide in one forest. Two references with the same alias
// share a key and count as one source.
std::string group_key(nb::handle source) {
	return "g" + field_text(get_alias(source));
}

// An address names its object only while that object lives, so whoever stores such a key must also
// keep the object.
std::string aux_key(nb::handle variable) {
	return "a" + std::to_string(reinterpret_cast<std::uintptr_t>(variable.ptr()));
}

// The walkers of the relatedness check read a fixed list of fields; a class without one
// contributes nothing, and nested lists are not entered.
struct Followed {
	std::vector<nb::object> singles; // in the walker's order
	std::vector<nb::object> sequences;
};

Followed followed(nb::handle node, bool with_reference_fields) {
	Followed out;
	ChildFields f = child_fields(node);
	if (f.expr) {
		out.singles.push_back(*f.expr);
	}
	if (f.left) {
		out.singles.push_back(*f.left);
	}
	if (f.right) {
		out.singles.push_back(*f.right);
	}
	// Only the Traversals walker asks for these fields; KwargConcepts and ValuesGroups leave a
	// property's concept reference and an aggregate's argument unentered.
	if (with_reference_fields) {
		if (PropertyReference *ref = as_property_reference(node)) {
			out.singles.push_back(ref->concept_ref);
		}
		if (f.arg) {
			out.singles.push_back(*f.arg);
		}
	}
	if (f.exprs) {
		out.sequences.push_back(*f.exprs);
	}
	if (f.args) {
		out.sequences.push_back(*f.args);
	}
	return out;
}

// Each followed field in the walker's order, then each sequence's items that are not lists.
template <class Visit>
void visit_followed(nb::handle node, bool with_reference_fields, Visit &&visit) {
	Followed f = followed(node, with_reference_fields);
	for (const nb::object &single : f.singles) {
		visit(single);
	}
	for (const nb::object &seq : f.sequences) {
		for (const nb::object &item : items_of(seq)) {
			if (!PyList_Check(item.ptr())) {
				visit(item);
			}
		}
	}
}

// Gathers the concepts passed as keyword parameters of the relationship calls inside one filter or
// projection. check_relatedness adds them as further keys of that element.
class KwargConcepts {
public:
	explicit KwargConcepts(std::vector<nb::object> &found) : found_(found) {
	}
	void visit(nb::handle node) {
		// The visited set ends cycles and makes a shared node count once.
		if (node.is_none() || !visited_.insert(node.ptr()).second) {
			return;
		}
		WalkGuard guard(" while relating a query's sources");
		if (kind_of(node) == ExprKind::RelationshipCall) {
			auto &call = nb::cast<RelationshipCall &>(node);
			nb::object kwargs;
			if (GraphAlgorithmRelationship *g = as_graph_algorithm(call.rel)) {
				kwargs = g->kwargs;
			} else if (!as_relationship(call.rel) && !as_property(call.rel)) {
				kwargs = attr_or(call.rel, "kwargs", nb::dict());
			}
			if (kwargs.is_valid() && !kwargs.is_none()) {
				for (nb::handle value : kwargs.attr("values")()) {
					if (is_concept_like_kind(value)) {
						found_.push_back(nb::borrow(value));
					}
				}
			}
			// Should visit_followed reach the same arguments again, visited_ drops them.
			for (const nb::object &item : items_of(call.args)) {
				visit(item);
			}
		}
		visit_followed(node, false, [this](nb::handle child) { visit(child); });
	}

private:
	std::vector<nb::object> &found_;
	std::unordered_set<const PyObject *> visited_;
};

// The walk a cast of its nodes or an accessor came from.
nb::object traversal_field(nb::handle node) {
	if (PathNodeConceptReference *cast = as_path_node_reference(node)) {
		return cast->traversal;
	}
	return path_accessor_traversal(node);
}

class Traversals {
public:
	explicit Traversals(std::vector<nb::object> &found) : found_(found) {
	}
	void visit(nb::handle node) {
		if (node.is_none() || !visited_.insert(node.ptr()).second) {
			return;
		}
		WalkGuard guard(" while relating a query's sources");
		nb::object walk = traversal_field(node);
		// The field can be absent or hold None, and both mean that the node came from no walk. The
		// walk is recorded but not entered, and it may be recorded more than once.
		if (walk.is_valid() && !walk.is_none()) {
			found_.push_back(walk);
		}
		visit_followed(node, true, [this](nb::handle child) { visit(child); });
	}

private:
	std::vector<nb::object> &found_;
	std::unordered_set<const PyObject *> visited_;
};

// The value variables a filter binds by an equality, through its conjunctions: filters binding
// one variable relate their sources as the join on the bound columns that unification makes.
void bound_value_variables(nb::handle node, std::vector<std::string> &names) {
	// Only conjunctions are entered, because an equality under any other operator need not hold
	// for each row. If one filter equates a.k with variable x and another equates b.k with x, both
	// yield the key vx, and that shared key joins a to b.
	if (kind_of(node) != ExprKind::Expression) {
		return;
	}
	WalkGuard guard(" while relating a query's sources");
	auto &e = nb::cast<Expression &>(node);
	if (text_is(e.op, "&")) {
		bound_value_variables(e.left, names);
		bound_value_variables(e.right, names);
		return;
	}
	if (!text_is(e.op, "=") && !text_is(e.op, "==")) {
		return;
	}
	for (nb::handle side : {nb::handle(e.left), nb::handle(e.right)}) {
		if (kind_of(side) == ExprKind::PrimitiveReference) {
			names.push_back("v" + text_of(nb::cast<PrimitiveReference &>(side).var_name));
		}
	}
}

// Solved-value reads filed by their solution: a number by its value, anything else by identity.
class ValuesGroups {
public:
	void visit(nb::handle node) {
		if (node.is_none() || !visited_.insert(node.ptr()).second) {
			return;
		}
		WalkGuard guard(" while relating a query's sources");
		if (ProblemVariableValuesExpression *read = as_values_expression(node)) {
			nb::handle index = read->sol_index;
			// Python's bool is a subclass of int, so it is excluded explicitly; otherwise True
			// would be filed with the number 1.
			bool number = (PyLong_Check(index.ptr()) && !PyBool_Check(index.ptr())) || PyFloat_Check(index.ptr());
			// Converting to float first gives 1 and 1.0 the same key, n1.0.
			std::string key = number ? "n" + text_form(nb::float_(index)) : aux_key(index);
			// groups.size() is read before the new group is appended, so it is exactly the index
			// that group will have. When the key is already known, the stored position is used.
			auto [at, fresh] = position_.try_emplace(key, groups.size());
			if (fresh) {
				groups.emplace_back();
			}
			groups[at->second].push_back(read->left);
		}
		visit_followed(node, false, [this](nb::handle child) { visit(child); });
	}

	std::vector<std::vector<nb::object>> groups;

private:
	std::unordered_map<std::string, size_t> position_;
	std::unordered_set<const PyObject *> visited_;
};

class UnionFind {
public:
	// Adding a known key again changes nothing, so sets that are already joined stay joined.
	void add(const std::string &k) {
		parent_.try_emplace(k, k);
	}
	bool has(const std::string &k) const {
		return parent_.count(k) > 0;
	}
	// Path halving: every second key on the way is hung one level higher.
	std::string find(std::string k) {
		// The key must have been added, as at() throws for an unknown one. In the chain a, b, c, d
		// with root d, a is hung under c, the search moves to c, whose parent is d, and d is
		// returned.
		while (parent_.at(k) != k) {
			std::string grand = parent_.at(parent_.at(k));
			parent_[k] = grand;
			k = grand;
		}
		return k;
	}
	void unite(const std::string &a, const std::string &b) {
		// Both keys must have been added before. The root of a is hung under the root of b, so the
		// representative may change with any call; compare roots only after the last union.
		std::string ra = find(a), rb = find(b);
		if (ra != rb) {
			parent_[ra] = rb;
		}
	}

private:
	std::unordered_map<std::string, std::string> parent_;
};

std::string display_name(nb::handle entry) {
	// A reference is shown by the name of its concept, so two references to one concept read the
	// same in the message. The alias serves only where there is no concept name.
	ConceptReference *ref = as_concept_reference(entry);
	nb::object c = ref ? ref->cpt : nb::borrow(entry);
	if (Concept *cpt = as_concept(c); cpt && !cpt->concept_name.empty()) {
		return cpt->concept_name;
	}
	return field_text(get_alias(c));
}

} // namespace

Sources collect_sources(const std::vector<nb::object> &projections, std::vector<nb::object> &filters,
                        const std::vector<nb::object> &all_aggs) {
	// Variables are collected twice. The first pass finds the references with look-up fields,
	// whose equalities are then appended to the caller's filters, and the second also sees the
	// variables those equalities bring in.
	OrderedVarSet first;
	collect(first, filters, projections);
	for (const nb::object &v : first.items()) {
		ConceptReference *ref = as_concept_reference(v);
		if (!ref) {
			continue;
		}
		// A look-up stored as {"id": 5} on a reference to Sale becomes the filter Sale.id = 5. As
		// filters is the caller's own vector, calling this again with the result would append the
		// equalities a second time.
		nb::object lookups = dict_field_or_none(v, "lookup_fields");
		if (lookups.is_none() || nb::len(lookups) == 0) {
			continue;
		}
		Concept *c = as_concept(ref->cpt);
		nb::object members = c ? c->properties : nb::object(ref->cpt.attr("properties"));
		for (nb::handle name : nb::iter(lookups)) {
			nb::object decl = mapping_get(members, name);
			nb::object member = new_property_reference(v, name, decl);
			filters.push_back(new_expression(member, "=", lookups[name]));
		}
	}
	OrderedVarSet vars;
	collect(vars, filters, projections);

	Sources out;
	std::vector<nb::object> items = vars.items();
	for (const nb::object &v : items) {
		if (is_concept_like_kind(v) || (nb::isinstance<DataFrameWrapper>(v) && class_named(v, "DataFrameWrapper"))) {
			out.concepts_list.push_back(v);
		}
	}
	for (const nb::object &v : items) {
		if (PathTraversal *walk = as_path_traversal(v)) {
			std::vector<nb::object> args = pattern_args(*walk);
			if (args.size() == 3) {
				// Both ends of a three-part pattern count as bound by the walk, and
				// check_relatedness later treats them as connected.
				out.rpq_bound.add(args[0]);
				out.rpq_bound.add(args[2]);
			} else if (args.size() == 1) {
				// A walk over one repeat pattern binds the concepts it starts and ends at where the
				// query reads them, as its node text says.
				std::optional<RepeatPatternFields> fields = repeat_pattern_fields(args[0]);
				WalkEnds ends =
				    implied_walk_ends(fields ? nb::handle(fields->relation) : nb::handle(args[0].attr("relation")));
				for (const nb::object &end : {ends.start, ends.end}) {
					// An implied end is bound only if the query already mentions it; unlike
					// explicit ends, it adds no source of its own.
					if (!end.is_none() && vars.contains(end)) {
						out.rpq_bound.add(end);
					}
				}
			}
		} else if (RpqPathResult *result = as_rpq_path_result(v)) {
			nb::object end = rpq_end(*result);
			if (!end.is_none()) {
				out.rpq_bound.add(end);
			}
		}
	}
	// With no variables at all, an aggregate without an argument has no rows to count, so it is
	// refused. Without such an aggregate the empty result is returned, as for a projection of
	// constants.
	if (items.empty()) {
		for (const nb::object &a : all_aggs) {
			if (nb::cast<AggregateExpression &>(a).arg.is_none()) {
				raise_error(PyExc_ValueError, kNoConcept);
			}
		}
	}
	return out;
}

// Treats the sources as nodes and each filter or projection as an edge between the sources it
// names, then counts the separate groups. Sources that need no partner are taken out first, and
// more than one remaining group raises ValueError.
void check_relatedness(nb::handle query, const std::vector<nb::object> &projections,
                       const std::vector<nb::object> &filters, const Sources &sources,
                       const std::vector<nb::object> &all_aggs) {
	bool has_false_filter = false;
	for (const nb::object &f : filters) {
		has_false_filter = has_false_filter || f.ptr() == Py_False;
	}
	nb::object cross = dict_field_or_none(query, "_allow_cross_join");
	// Fewer than two sources cannot form a product, and a literal False among the filters lets no
	// row through. A truthy _allow_cross_join is the query's explicit permission.
	if (sources.concepts_list.size() < 2 || has_false_filter || (!cross.is_none() && truthy(cross))) {
		return;
	}

	// Keys: a group key per alias, an auxiliary key per variable that is no FROM entry.
	std::unordered_set<const PyObject *> bare_ids;
	std::vector<nb::object> bare;
	for (const nb::object &f : filters) {
		if (is_concept_like_kind(f)) {
			bare.push_back(f);
			bare_ids.insert(f.ptr());
		}
	}
	std::set<std::string> referenced_elsewhere;
	// Notes the alias keys of the concepts one element reads, so that bare concept filters can be
	// checked for uses elsewhere.
	auto referenced = [&](const nb::object &node) {
		OrderedVarSet node_vars;
		extract_variables(node, node_vars);
		for (const nb::object &v : node_vars.items()) {
			if (is_concept_like_kind(v)) {
				referenced_elsewhere.insert(group_key(v));
			}
		}
	};
	for (const nb::object &f : filters) {
		if (!bare_ids.count(f.ptr())) {
			referenced(f);
		}
	}
	for (const nb::object &p : projections) {
		referenced(p);
	}
	std::set<std::string> presence_only;
	for (const nb::object &c : bare) {
		std::string k = group_key(c);
		// A concept that appears only as a bare filter merely has to exist, so it needs no
		// partner. For the filters Sale and Customer.age > 3, Sale is excused and Customer remains
		// as the only group.
		if (!referenced_elsewhere.count(k)) {
			presence_only.insert(k);
		}
	}
	std::set<std::string> uncorrelated;
	for (const nb::object &a : all_aggs) {
		auto &agg = nb::cast<AggregateExpression &>(a);
		// An aggregate with per keys is tied to the rows of the query, so its sources are not
		// excused. Without them, the sources of its argument and its own filters are noted as
		// uncorrelated.
		if (nb::len(agg.per) > 0) {
			continue;
		}
		OrderedVarSet agg_vars;
		extract_variables(agg.arg, agg_vars);
		for (const nb::object &f : items_of(agg.filters)) {
			extract_variables(f, agg_vars);
		}
		for (const nb::object &v : agg_vars.items()) {
			if (is_concept_like_kind(v)) {
				uncorrelated.insert(group_key(v));
			}
		}
	}
	// Sources excused from needing a partner: those only tested for presence, those reached
	// through a relationship path, and those bound as ends of walks or path queries.
	std::set<std::string> connected = presence_only;
	for (const nb::object &c : sources.concepts_list) {
		if (as_concept_reference(c) && !dict_field_or_none(c, "relationship_path").is_none()) {
			connected.insert(group_key(c));
		}
	}
	for (const nb::object &v : sources.rpq_bound.items()) {
		if (is_concept_like_kind(v)) {
			connected.insert(group_key(v));
		}
	}
	std::unordered_map<const PyObject *, std::string> keys_by_concept;
	for (const nb::object &c : sources.concepts_list) {
		keys_by_concept.try_emplace(c.ptr(), group_key(c));
	}
	// A FROM entry is looked up by object and gives its alias key; any other variable, such as a
	// walk, gives a key made from its address.
	auto edge_key = [&](nb::handle v) {
		auto found = keys_by_concept.find(v.ptr());
		return found != keys_by_concept.end() ? found->second : aux_key(v);
	};

	// The nodes to relate, and the edges between them.
	std::set<std::string> group_keys;
	UnionFind forest;
	for (const auto &[id, k] : keys_by_concept) {
		// An excused source is left out of group_keys, yet it can still enter the forest through
		// an element that names it, and there it can link two other sources.
		if (!connected.count(k)) {
			group_keys.insert(k);
			forest.add(k);
		}
	}
	std::vector<nb::object> elements = filters;
	elements.insert(elements.end(), projections.begin(), projections.end());
	std::vector<nb::object> held; // keeps the objects behind auxiliary keys alive
	for (const nb::object &f : elements) {
		OrderedVarSet f_vars;
		extract_variables(f, f_vars);
		std::vector<nb::object> kwarg_concepts;
		KwargConcepts(kwarg_concepts).visit(f);
		std::vector<nb::object> walks;
		Traversals(walks).visit(f);
		// Adding the walk behind each cast or accessor gives two elements that read from the same
		// walk a common key, which relates the sources they name.
		for (const nb::object &w : walks) {
			f_vars.add(w);
		}
		std::vector<std::string> f_keys;
		std::set<std::string> seen;
		for (const nb::object &v : f_vars.items()) {
			held.push_back(v);
			std::string k = edge_key(v);
			if (seen.insert(k).second) {
				f_keys.push_back(k);
			}
		}
		// A parameter names its node set by alias: the query's own copy of that variable, whichever
		// object the relationship holds.
		for (const nb::object &c : kwarg_concepts) {
			std::string k = group_key(c);
			if (seen.insert(k).second) {
				f_keys.push_back(k);
			}
		}
		std::vector<std::string> bound;
		bound_value_variables(f, bound);
		for (const std::string &k : bound) {
			if (seen.insert(k).second) {
				f_keys.push_back(k);
			}
		}
		// Each key is added before any union, because find would throw on a key the forest does
		// not know.
		for (const std::string &k : f_keys) {
			forest.add(k);
		}
		// Joining each key to the first is enough to put them in one set: for ga, gb and gc the
		// unions are ga with gb and ga with gc.
		for (size_t i = 1; i < f_keys.size(); ++i) {
			forest.unite(f_keys[0], f_keys[i]);
		}
	}
	for (const nb::object &c : sources.concepts_list) {
		nb::object base = dict_field_or_none(c, "base_concept");
		if (base.is_none()) {
			continue;
		}
		// The lookup cannot fail, since each entry of concepts_list was put into the map above.
		std::string ck = keys_by_concept.at(c.ptr());
		auto found = keys_by_concept.find(base.ptr());
		// A source and its base concept are united only if both still need a partner, which also
		// guarantees that both keys are in the forest.
		if (group_keys.count(ck) && found != keys_by_concept.end() && group_keys.count(found->second)) {
			forest.unite(ck, found->second);
		}
	}
	ValuesGroups values;
	for (const nb::object &f : elements) {
		values.visit(f);
	}
	// Subjects read at the same solution index belong together even if no filter names both. A
	// subject that is not itself a FROM entry, or that is already excused, is passed over.
	for (const auto &group : values.groups) {
		std::vector<std::string> ks;
		for (const nb::object &subject : group) {
			auto found = keys_by_concept.find(subject.ptr());
			if (found != keys_by_concept.end() && group_keys.count(found->second)) {
				ks.push_back(found->second);
			}
		}
		for (size_t i = 1; i < ks.size(); ++i) {
			forest.unite(ks[0], ks[i]);
		}
	}

	// Two or more groups that need a partner make a Cartesian product.
	std::map<std::string, std::set<std::string>> members_by_root;
	// Only the keys that need a partner are counted; auxiliary and value keys have done their work
	// as links by now.
	for (const std::string &k : group_keys) {
		members_by_root[forest.find(k)].insert(k);
	}
	size_t real_roots = 0;
	for (const auto &[root, members] : members_by_root) {
		// A group counts unless all its members were noted as uncorrelated. One member outside
		// that set is enough to make the whole group count.
		bool all_uncorrelated = true;
		for (const std::string &k : members) {
			all_uncorrelated = all_uncorrelated && uncorrelated.count(k) > 0;
		}
		real_roots += all_uncorrelated ? 0 : 1;
	}
	// The filters Sale.x > 1 and Customer.y > 2 leave two groups and raise the error; adding
	// Sale.c == Customer merges them into one. The message lists the whole FROM list, including
	// sources that were excused.
	if (real_roots > 1) {
		std::string names;
		for (const nb::object &c : sources.concepts_list) {
			names += (names.empty() ? "" : ", ") + display_name(c);
		}
		raise_error(PyExc_ValueError, "vesk: " + names +
		                                  " are all referenced in this query, but nothing relates them -- compiling "
		                                  "this as-is would silently produce a Cartesian product (a comma-joined FROM "
		                                  "with no connecting predicate). Add a where(...) condition relating them, "
		                                  "e.g. where(ConceptA.some_fk == ConceptB).");
	}
}

} // namespace kelvo
