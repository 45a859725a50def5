// kelvo_duckdb.compiler.datalog_magic: the binding analysis, the rewrite and its clean-up.
//
// The magic set must hold every entity whose rows a restricted writer reads of the relation it
// computes, or the restricted run derives too little. So the set grows along the body's links from
// the head's variable to each variable the relation is read on, each link in the direction the
// path takes it, to a fixed point; a read no such path reaches leaves the relation unrestricted.
//
// The file, in order:
//   the six analysis helpers      the head's references, a relation call's endpoints and directions,
//                                 the equality growth specs and one growth round (bound to Python)
//   what a restriction needs      DeepReads (every read of a relation under a node), the links and
//                                 their Steps, Paths (from the head to every read), the restricted
//                                 concept, the head variable and each writer's growth steps
//   the closure                   closure_sql: the set grown along every step as one recursive CTE
//   factoring                     the conjuncts that read a link (link_atom) and the writers that
//                                 only pass the relation on (factored_writers)
//   making the objects            fresh names, magic aliases, replace_writers, restrict_relation
//   the entries                   may_restrict, apply_magic_sets, magic_seeds, cleanup_magic_sets
//                                 and the binder
#include "kelvo/rules/datalog/magic.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/progress.hpp"
#include "kelvo/common/core/recursion.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/compile/rewrite/tree_walk.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/language/expr/aggregate_expression.hpp"
#include "kelvo/language/expr/concept_reference.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/query/query_objects.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/member_fields.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/schema/relationship.hpp"
#include "kelvo/language/std/window_nodes.hpp"
#include "kelvo/language/types/types.hpp"
#include "kelvo/rules/datalog/binders.hpp"
#include "kelvo/rules/datalog/bound_constants.hpp"
#include "kelvo/rules/datalog/evaluation.hpp"
#include "kelvo/rules/datalog/rule.hpp"
#include "kelvo/rules/datalog/scc.hpp"

#include <deque>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace kelvo {

namespace {

nb::object text_or_none(const std::optional<std::string> &t) {
	return t ? nb::object(py_text(*t)) : nb::none();
}

// -- the six analysis helpers ---------------------------------------------------------------------

nb::list head_concept_refs(nb::handle rule) {
	nb::list out;
	for (nb::handle c : rule_consequences(rule)) {
		if (kind_of(c) == ExprKind::PropertyReferenceCall) {
			if (PropertyReference *ref = as_property_reference(nb::cast<PropertyReferenceCall &>(c).prop_ref)) {
				out.append(ref->concept_ref);
			}
		}
	}
	return out;
}

void endpoints_walk(nb::handle node, nb::handle rel, nb::list &out) {
	if (!node.is_valid() || node.is_none()) {
		return;
	}
	RecursionGuard guard(" while reading a rule's links");
	switch (kind_of(node)) {
	case ExprKind::PropertyReferenceCall: {
		auto &call = nb::cast<PropertyReferenceCall &>(node);
		PropertyReference *ref = as_property_reference(call.prop_ref);
		if (ref && ref->prop_obj.is(rel)) {
			out.append(nb::make_tuple(ref->concept_ref, call.target));
		}
		return;
	}
	case ExprKind::Negated:
		endpoints_walk(nb::cast<NegatedExpression &>(node).expr, rel, out);
		return;
	case ExprKind::Expression:
	case ExprKind::Exists: {
		auto &e = nb::cast<Expression &>(node);
		endpoints_walk(e.left, rel, out);
		endpoints_walk(e.right, rel, out);
		return;
	}
	default:
		return;
	}
}

nb::list relationship_call_endpoints(nb::handle rule, nb::handle rel) {
	nb::list out;
	for (nb::handle f : nb::cast<Query &>(rule_query(rule)).filters) {
		endpoints_walk(f, rel, out);
	}
	return out;
}

bool holds(nb::handle refs, nb::handle item) {
	for (nb::handle r : refs) {
		if (r.is(item)) {
			return true;
		}
	}
	return false;
}

nb::object magic_directions_for(nb::handle rule, nb::handle rel) {
	nb::list heads = head_concept_refs(rule);
	nb::object out = nb::steal(PySet_New(nullptr));
	for (nb::handle pair : relationship_call_endpoints(rule, rel)) {
		if (holds(heads, nb::object(pair[1]))) {
			PySet_Add(out.ptr(), nb::str("backward").ptr());
		}
		if (holds(heads, nb::object(pair[0]))) {
			PySet_Add(out.ptr(), nb::str("forward").ptr());
		}
	}
	if (PySet_Size(out.ptr()) == 0) {
		PySet_Add(out.ptr(), nb::str("backward").ptr());
	}
	return out;
}

nb::object concept_of_ref(nb::handle ref) {
	ConceptReference *r = as_concept_reference(ref);
	return r ? r->cpt : nb::borrow(ref);
}

std::string identity_col_name(nb::handle concept_ref) {
	nb::object cpt = concept_of_ref(concept_ref);
	nb::dict scheme = identity_scheme(cpt);
	std::string key = "id";
	for (auto [k, v] : scheme) {
		key = text_of(k);
		break;
	}
	nb::object members = concept_members(cpt);
	nb::object member = members.is_none() ? nb::none() : members.attr("get")(py_text(key), nb::none());
	if (!member.is_none()) {
		if (std::optional<std::string> column = member_column_name(member)) {
			return *column;
		}
	}
	return key;
}

std::string col_name(nb::handle prop_ref) {
	PropertyReference &ref = *as_property_reference(prop_ref);
	if (!ref.prop_obj.is_none()) {
		if (std::optional<std::string> column = member_column_name(ref.prop_obj)) {
			return *column;
		}
	}
	return text_of(ref.name);
}

std::string concept_name_of(nb::handle ref) {
	Concept *c = as_concept(concept_of_ref(ref));
	return c ? c->concept_name : "";
}

// (pointer side, target side) of each top-level equality between members of two references.
std::vector<std::pair<nb::object, nb::object>> equality_orientations(nb::handle filter) {
	std::vector<std::pair<nb::object, nb::object>> out;
	if (kind_of(filter) != ExprKind::Expression) {
		return out;
	}
	auto &e = nb::cast<Expression &>(filter);
	if (!(text_is(e.op, "=") || text_is(e.op, "=="))) {
		return out;
	}
	PropertyReference *l = as_property_reference(e.left), *r = as_property_reference(e.right);
	if (!l || !r || l->concept_ref.is(r->concept_ref)) {
		return out;
	}
	out.emplace_back(e.left, e.right);
	out.emplace_back(e.right, e.left);
	return out;
}

nb::list equality_edge_growth_specs(nb::handle rule, const std::string &c_name) {
	nb::list heads = head_concept_refs(rule);
	nb::list out;
	for (nb::handle f : nb::cast<Query &>(rule_query(rule)).filters) {
		for (auto &[pointer, target] : equality_orientations(f)) {
			PropertyReference &p = *as_property_reference(pointer), &t = *as_property_reference(target);
			if (!holds(heads, t.concept_ref) || concept_name_of(p.concept_ref) != c_name ||
			    concept_name_of(t.concept_ref) != c_name || text_of(t.name) != identity_col_name(t.concept_ref)) {
				continue;
			}
			Concept *c = as_concept(concept_of_ref(p.concept_ref));
			out.append(nb::make_tuple(text_or_none(c->table_name), py_text(identity_col_name(p.concept_ref)),
			                          py_text(col_name(pointer))));
		}
	}
	return out;
}

std::string count_sql(const std::string &magic_tbl) {
	return "SELECT COUNT(*) FROM " + quote_identifier(magic_tbl);
}

bool grow_magic_set(nb::handle model, const std::string &magic_tbl, nb::handle sql) {
	nb::object con = model_con(model);
	nb::object before = fetch_one(con, py_text(count_sql(magic_tbl)))[0];
	fetch_all(con, sql);
	nb::object after = fetch_one(con, py_text(count_sql(magic_tbl)))[0];
	return nb::cast<long long>(after) > nb::cast<long long>(before);
}

// -- what a restriction needs -----------------------------------------------------------------------

// Every read of `target` anywhere under a node, by the reference it is read on (None when a
// relationship call names no subject), and every member read at all. Children are found through
// the nodes' own fields and the instance fields a walk may leave (a navigation's path, `_over`).
class DeepReads {
public:
	explicit DeepReads(nb::handle target) : target_(target) {
	}

	std::vector<nb::object> owners;
	std::unordered_set<const PyObject *> relations;

	void walk(nb::handle node) {
		if (!node.is_valid() || node.is_none() || !seen_.insert(node.ptr()).second) {
			return;
		}
		RecursionGuard guard(" while reading what a query reads");
		if (PyList_Check(node.ptr()) || PyTuple_Check(node.ptr()) || PyAnySet_Check(node.ptr())) {
			for (nb::handle item : node) {
				walk(item);
			}
			return;
		}
		if (PyDict_Check(node.ptr())) {
			for (auto [k, v] : nb::borrow<nb::dict>(node)) {
				walk(v);
			}
			return;
		}
		if (Query *q = as_query(node)) {
			walk(q->filters);
			walk(q->projections);
			instance_fields(node, {});
			return;
		}
		if (UnionQuery *u = as_union_query(node)) {
			walk(u->queries);
			walk(u->projections);
			return;
		}
		if (SortKey *sk = as_sort_key(node)) {
			walk(sk->expr);
			return;
		}
		if (std::optional<EntityCreationFields> creation = entity_creation_fields(node)) {
			walk(creation->properties);
			return;
		}
		if (std::optional<PropertyFactFields> fact = property_fact_fields(node)) {
			walk(fact->value);
			return;
		}
		if (PropertyDefinition *d = as_property_definition(node)) {
			walk(d->prop_ref);
			walk(d->value);
			return;
		}
		BaseExpression *expr = as_expression(node);
		if (!expr) {
			return;
		}
		switch (expr->kind) {
		case ExprKind::Concept:
			return;
		case ExprKind::ConceptReference:
			walk(own_field(node, "relationship_path"));
			walk(own_field(node, "lookup_fields"));
			return;
		case ExprKind::PropertyReference: {
			auto &ref = *as_property_reference(node);
			read(ref.prop_obj, ref.concept_ref);
			walk(ref.concept_ref);
			walk(own_field(node, "relationship_path"));
			return;
		}
		case ExprKind::RelationshipCall: {
			auto &call = nb::cast<RelationshipCall &>(node);
			nb::object first = nb::none();
			for (nb::handle a : call.args) {
				first = nb::borrow(a);
				break;
			}
			read(call.rel, first);
			break;
		}
		default:
			break;
		}
		expr->for_each_ref([&](nb::object &child) { walk(child); });
		instance_fields(node, {"_traversed_targets", "active_target"});
	}

private:
	void read(nb::handle relation, nb::handle owner) {
		if (relation.is_none()) {
			return;
		}
		relations.insert(relation.ptr());
		if (relation.is(target_)) {
			owners.push_back(nb::borrow(owner));
		}
	}

	void instance_fields(nb::handle node, std::initializer_list<const char *> skipped) {
		PyObject **dict = _PyObject_GetDictPtr(node.ptr());
		if (!dict || !*dict) {
			return;
		}
		for (auto [k, v] : nb::borrow<nb::dict>(*dict)) {
			bool skip = false;
			for (const char *name : skipped) {
				skip = skip || text_is(k, name);
			}
			if (!skip) {
				walk(v);
			}
		}
	}

	nb::handle target_;
	std::unordered_set<const PyObject *> seen_;
};

// Whether `ref` is a variable over `cpt` itself.
bool variable_over(nb::handle ref, nb::handle cpt) {
	ConceptReference *r = as_concept_reference(ref);
	return r && r->cpt.is(cpt);
}

// The bridge of a link between `cpt` and itself, or nullptr when it is stored otherwise.
JoinTable *self_bridge(nb::handle member, nb::handle cpt) {
	Relationship *r = as_relationship(member);
	Concept *c = as_concept(cpt);
	if (!r || !c || !r->is_concept_to_concept || r->is_primitive_valued || r->is_union_typed ||
	    r->source_concept_name != c->concept_name || r->target_concept_name != c->concept_name) {
		return nullptr;
	}
	JoinTable *jt = as_join_table(relationship_bridge_for(*r, py_text(c->concept_name)));
	if (!jt || !jt->index_keys.empty() || jt->source_qualified.value_or(false) ||
	    jt->target_qualified.value_or(false)) {
		return nullptr;
	}
	return jt;
}

bool is_link(nb::handle member) {
	return as_relationship(member) || member_links_concepts(member);
}

// One growth step: the `to` column of the rows whose `from` column holds a member of the set.
struct Step {
	std::string table, from, to;
	bool nullable = false;

	bool operator<(const Step &o) const {
		return std::tie(table, from, to) < std::tie(o.table, o.from, o.to);
	}
};

struct Edge {
	const PyObject *to;
	Step step;
};

// The steps that carry the head's identity to every variable the rule reads `relation` on, or
// false when some read is on a variable no top-level link or equality reaches.
class Paths {
public:
	Paths(nb::handle cpt, nb::handle relation) : cpt_(cpt), relation_(relation) {
		Concept &c = *as_concept(cpt);
		table_ = c.table();
		nb::dict scheme = identity_scheme(cpt);
		for (auto [k, v] : scheme) {
			key_name_ = text_of(k);
			break;
		}
		nb::object ref = c.properties.attr("get")(py_text(key_name_), nb::none());
		std::optional<std::string> column = ref.is_none() ? std::nullopt : member_column_name(ref);
		key_column_ = column ? *column : key_name_;
	}

	bool add(nb::handle rule, nb::handle head, const std::vector<nb::object> &owners, std::set<Step> &steps) {
		edges_.clear();
		for (nb::handle f : nb::cast<Query &>(rule_query(rule)).filters) {
			atoms(f);
		}
		std::unordered_map<const PyObject *, std::pair<const PyObject *, Step>> parent;
		std::deque<const PyObject *> queue{head.ptr()};
		parent[head.ptr()] = {nullptr, Step{}};
		while (!queue.empty()) {
			const PyObject *v = queue.front();
			queue.pop_front();
			for (const Edge &e : edges_[v]) {
				if (parent.emplace(e.to, std::pair{v, e.step}).second) {
					queue.push_back(e.to);
				}
			}
		}
		for (const nb::object &owner : owners) {
			if (!variable_over(owner, cpt_)) {
				return false;
			}
			auto at = parent.find(owner.ptr());
			if (at == parent.end()) {
				return false;
			}
			for (const PyObject *v = owner.ptr(); v != head.ptr(); v = parent[v].first) {
				steps.insert(parent[v].second);
			}
		}
		return true;
	}

private:
	void link(const PyObject *from, const PyObject *to, Step step) {
		edges_[from].push_back(Edge{to, std::move(step)});
	}

	void atoms(nb::handle f) {
		if (kind_of(f) == ExprKind::Expression) {
			auto &e = nb::cast<Expression &>(f);
			if (text_is(e.op, "&")) {
				atoms(e.left);
				atoms(e.right);
				return;
			}
			for (auto &[pointer, target] : equality_orientations(f)) {
				PropertyReference &p = *as_property_reference(pointer), &t = *as_property_reference(target);
				Property *held = as_property(p.prop_obj);
				if (!variable_over(p.concept_ref, cpt_) || !variable_over(t.concept_ref, cpt_) ||
				    !text_is(t.name, key_name_.c_str()) || !held || held->is_concept_to_concept ||
				    !held->mapped_to.is_none() || p.prop_obj.is(relation_)) {
					continue;
				}
				std::string pointer_column = col_name(pointer);
				// The row of the pointer's holder joins once its pointer is in the set, and back.
				link(t.concept_ref.ptr(), p.concept_ref.ptr(), Step{table_, pointer_column, key_column_});
				link(p.concept_ref.ptr(), t.concept_ref.ptr(), Step{table_, key_column_, pointer_column, true});
			}
			return;
		}
		nb::object member, source, target;
		if (kind_of(f) == ExprKind::PropertyReferenceCall) {
			auto &call = nb::cast<PropertyReferenceCall &>(f);
			PropertyReference *ref = as_property_reference(call.prop_ref);
			if (!ref) {
				return;
			}
			member = ref->prop_obj;
			source = ref->concept_ref;
			target = call.target;
		} else if (kind_of(f) == ExprKind::RelationshipCall) {
			auto &call = nb::cast<RelationshipCall &>(f);
			nb::list args(call.args);
			if (nb::len(args) != 2) {
				return;
			}
			member = call.rel;
			source = args[0];
			target = args[1];
		} else {
			return;
		}
		JoinTable *jt = member.is(relation_) ? nullptr : self_bridge(member, cpt_);
		if (!jt || !variable_over(source, cpt_) || !variable_over(target, cpt_)) {
			return;
		}
		link(source.ptr(), target.ptr(), Step{jt->table_name, jt->source_key, jt->target_key});
		link(target.ptr(), source.ptr(), Step{jt->table_name, jt->target_key, jt->source_key});
	}

	nb::handle cpt_, relation_;
	std::string table_, key_name_, key_column_;
	std::unordered_map<const PyObject *, std::vector<Edge>> edges_;
};

// The concept whose relation `prop` is, when its shape allows a restriction; None otherwise.
nb::object restricted_concept(nb::handle model, nb::handle prop) {
	std::optional<std::string> c_name = member_source_concept_name(prop);
	nb::object concepts = model_concepts(model);
	if (!c_name || concepts.is_none()) {
		return nb::none();
	}
	nb::object cpt = concepts.attr("get")(py_text(*c_name), nb::none());
	if (!as_concept(cpt) || nb::len(concept_descendants(cpt)) > 0 || nb::len(identity_scheme(cpt)) != 1) {
		return nb::none();
	}
	if (Property *p = as_property(prop)) {
		return p->is_concept_to_concept || !p->mapped_to.is_none() ? nb::none() : cpt;
	}
	return self_bridge(prop, cpt) ? cpt : nb::none();
}

// The head variable a rule writes `prop` on, when its one consequence writes it plainly.
nb::object head_variable(nb::handle rule, nb::handle prop, nb::handle cpt) {
	nb::object consequences = rule_consequences(rule);
	if (nb::len(consequences) != 1) {
		return nb::none();
	}
	nb::object c = consequences[0];
	if (kind_of(c) != ExprKind::PropertyReferenceCall) {
		return nb::none();
	}
	PropertyReference *ref = as_property_reference(nb::cast<PropertyReferenceCall &>(c).prop_ref);
	if (!ref || !ref->prop_obj.is(prop) || !variable_over(ref->concept_ref, cpt)) {
		return nb::none();
	}
	nb::object lookups = own_field(ref->concept_ref, "lookup_fields");
	if (lookups.is_valid() && !lookups.is_none() && nb::len(lookups) > 0) {
		return nb::none();
	}
	return ref->concept_ref;
}

// The steps of every writer of `prop`, or false when the restriction would miss rows.
bool growth_steps(nb::handle prop, nb::handle cpt, const std::vector<nb::object> &rules, std::set<Step> &steps) {
	Paths paths(cpt, prop);
	for (const nb::object &rule : rules) {
		nb::object head = head_variable(rule, prop, cpt);
		if (head.is_none()) {
			return false;
		}
		for (nb::handle pair : rule_body_properties(rule)) {
			nb::object member = pair[0];
			if (is_link(member) && !self_bridge(member, cpt)) {
				return false;
			}
		}
		DeepReads reads(prop);
		reads.walk(nb::cast<Query &>(rule_query(rule)).filters);
		reads.walk(nb::cast<PropertyReferenceCall &>(nb::object(rule_consequences(rule)[0])).target);
		if (!paths.add(rule, head, reads.owners, steps)) {
			return false;
		}
	}
	return true;
}

// The set grown along every step as one recursive CTE from the rows of `start`, so each round reads
// only the identities the round before reached: a query of column `id`.
std::string closure_sql(const std::string &start, const std::set<Step> &steps) {
	std::string pairs;
	for (const Step &s : steps) {
		std::string to = quote_identifier(s.to);
		pairs += (pairs.empty() ? "" : " UNION ALL ") + std::string("SELECT ") + quote_identifier(s.from) + " AS f, " +
		         to + " AS t FROM " + quote_identifier(s.table) + (s.nullable ? " WHERE " + to + " IS NOT NULL" : "");
	}
	return "WITH RECURSIVE reached(id) AS (SELECT id FROM " + quote_identifier(start) +
	       " UNION SELECT e.t FROM reached JOIN (" + pairs + ") AS e ON e.f = reached.id) SELECT id FROM reached";
}

void flatten_conjuncts(nb::handle f, std::vector<nb::object> &out) {
	if (kind_of(f) == ExprKind::Expression && text_is(nb::cast<Expression &>(f).op, "&")) {
		auto &e = nb::cast<Expression &>(f);
		flatten_conjuncts(e.left, out);
		flatten_conjuncts(e.right, out);
		return;
	}
	out.push_back(nb::borrow(f));
}

// A variable over `cpt` as it stands: not optional, not reached through a member, no look-up.
bool plain_over(nb::handle ref, nb::handle cpt) {
	ConceptReference *r = as_concept_reference(ref);
	if (!r || !r->cpt.is(cpt) || r->is_optional) {
		return false;
	}
	nb::object path = own_field(ref, "relationship_path"), lookups = own_field(ref, "lookup_fields");
	return (!path.is_valid() || path.is_none()) && (!lookups.is_valid() || lookups.is_none());
}

// A conjunct that reads a link between two variables, in any of its spellings: (member, source,
// target), or nothing.
std::optional<std::tuple<nb::object, nb::object, nb::object>> link_atom(nb::handle f) {
	switch (kind_of(f)) {
	case ExprKind::PropertyReferenceCall: {
		auto &call = nb::cast<PropertyReferenceCall &>(f);
		if (PropertyReference *ref = as_property_reference(call.prop_ref)) {
			return std::tuple{ref->prop_obj, ref->concept_ref, call.target};
		}
		return std::nullopt;
	}
	case ExprKind::RelationshipCall: {
		auto &call = nb::cast<RelationshipCall &>(f);
		nb::list args(call.args);
		if (nb::len(args) != 2) {
			return std::nullopt;
		}
		return std::tuple{call.rel, nb::object(args[0]), nb::object(args[1])};
	}
	case ExprKind::Expression: {
		auto &e = nb::cast<Expression &>(f);
		if (!(text_is(e.op, "==") || text_is(e.op, "="))) {
			return std::nullopt;
		}
		for (int side = 0; side < 2; ++side) {
			nb::handle member = side == 0 ? e.left : e.right, other = side == 0 ? e.right : e.left;
			PropertyReference *ref =
			    kind_of(member) == ExprKind::PropertyReference ? as_property_reference(member) : nullptr;
			if (ref && as_concept_reference(other)) {
				return std::tuple{ref->prop_obj, ref->concept_ref, nb::borrow(other)};
			}
		}
		return std::nullopt;
	}
	default:
		return std::nullopt;
	}
}

// The writers that do not read `prop`, when every other writer only passes the relation on from
// one link further: `h.prop(t)` from `link(h, y), y.prop(t)`, a link between `cpt` and itself in
// either direction and nothing else in the body. Then the relation of a bound entity is what the
// other writers derive for the entities the links reach from it, and for those alone (the
// growth steps follow exactly these links). Empty otherwise.
std::vector<nb::object> factored_writers(nb::handle prop, nb::handle cpt, const std::vector<nb::object> &writers) {
	std::vector<nb::object> exits;
	size_t passing = 0;
	for (const nb::object &rule : writers) {
		nb::object head = head_variable(rule, prop, cpt);
		nb::object target = nb::cast<PropertyReferenceCall &>(nb::object(rule_consequences(rule)[0])).target;
		if (head.is_none() || !plain_over(head, cpt) || !plain_over(target, cpt) || target.is(head)) {
			return {};
		}
		bool reads = false;
		for (nb::handle pair : rule_body_properties(rule)) {
			reads = reads || nb::object(pair[0]).is(prop);
		}
		if (!reads) {
			exits.push_back(rule);
			continue;
		}
		std::vector<nb::object> atoms;
		for (nb::handle f : nb::cast<Query &>(rule_query(rule)).filters) {
			flatten_conjuncts(f, atoms);
		}
		if (atoms.size() != 2) {
			return {};
		}
		auto first = link_atom(atoms[0]), second = link_atom(atoms[1]);
		if (!first || !second) {
			return {};
		}
		if (std::get<0>(*second).is(prop)) {
			std::swap(first, second);
		}
		auto &[read, via, to] = *first;
		auto &[member, a, b] = *second;
		if (!read.is(prop) || member.is(prop) || !to.is(target) || !plain_over(via, cpt) || via.is(head) ||
		    via.is(target) || !self_bridge(member, cpt) || !plain_over(a, cpt) || !plain_over(b, cpt) ||
		    !((a.is(head) && b.is(via)) || (a.is(via) && b.is(head)))) {
			return {};
		}
		++passing;
	}
	return passing > 0 ? exits : std::vector<nb::object>{};
}

// A name for the magic objects that no concept and no table of the database holds yet. The
// engine bounds a writer's deletes by the concepts named "Magic_": the set a factored run reads
// its writers' bodies over is named otherwise.
std::pair<std::string, std::string> fresh_names(nb::handle model, const std::string &c_name, const std::string &p,
                                                const char *table_prefix = "magic_",
                                                const char *concept_prefix = "Magic_") {
	nb::object concepts = model_concepts(model);
	for (int n = 1;; ++n) {
		std::string suffix = n == 1 ? "" : "_" + std::to_string(n);
		std::string table = table_prefix + c_name + "_" + p + suffix + "_temp";
		std::string concept_name = concept_prefix + c_name + "_" + p + suffix;
		bool taken = !concepts.is_none() && contains(concepts, py_text(concept_name));
		taken = taken || nb::cast<long long>(fetch_one(model_con(model),
		                                               nb::str("SELECT count(*) FROM information_schema.tables "
		                                                       "WHERE lower(table_name) = lower(?)"),
		                                               nb::make_tuple(py_text(table)))[0]) > 0;
		if (!taken) {
			return {table, concept_name};
		}
	}
}

// The alias of the rule's next magic reference: one per reference the rule already has.
std::string magic_alias(nb::handle rule, const MagicRecord &record) {
	int taken = 0;
	for (nb::handle pair : record.filters) {
		taken += nb::object(pair[0]).is(rule) ? 1 : 0;
	}
	std::string alias = "magic_ref_" + rule_serial_text(rule);
	return taken ? alias + "_" + std::to_string(taken + 1) : alias;
}

// For the run, the writers of `prop` give way to rules that derive the bound entity's rows alone:
// each writer that does not read `prop`, its head's entity read over the reached set and the bound
// entity written instead, and, when `passed_on`, one rule that gives the bound entity the rows stored
// for the reached entities before any derivation (the rows the recursion starts from). The rule list
// is put back by the clean-up.
void replace_writers(nb::handle model, nb::handle prop, nb::handle cpt, const std::vector<nb::object> &writers,
                     const std::vector<nb::object> &exits, nb::handle magic, nb::handle reached, bool passed_on,
                     MagicRecord &record) {
	nb::object member = py_text(member_name_text(prop));
	nb::list factored;
	auto seeded = [&](nb::handle rule, nb::list filters, nb::handle via, nb::handle target) {
		std::string serial = rule_serial_text(rule);
		nb::object seed = cpt.attr("ref")(py_text("magic_seed_" + serial));
		nb::object magic_ref = magic.attr("ref")(py_text("magic_ref_" + serial));
		nb::object reached_ref = reached.attr("ref")(py_text("reached_ref_" + serial));
		filters.append(nb::type<Expression>()(reached_ref.attr("id"), "==", via.attr("id")));
		filters.append(nb::type<Expression>()(magic_ref.attr("id"), "==", seed.attr("id")));
		nb::object body = model.attr("where")(*nb::tuple(filters));
		nb::object head = nb::getattr(seed, member)(target);
		factored.append(new_datalog_rule(nb::make_tuple(head), body));
	};
	for (const nb::object &rule : exits) {
		nb::object head = head_variable(rule, prop, cpt);
		nb::object target = nb::cast<PropertyReferenceCall &>(nb::object(rule_consequences(rule)[0])).target;
		seeded(rule, nb::list(nb::cast<Query &>(rule_query(rule)).filters), head, target);
	}
	if (passed_on) {
		nb::object via = cpt.attr("ref")("magic_via"), to = cpt.attr("ref")("magic_to");
		nb::list stored;
		stored.append(nb::getattr(via, member)(to));
		seeded(writers[0], stored, via, to);
	}
	nb::list current(state_get(model, &Model::datalog_rules, "datalog_rules"));
	if (!record.rules.is_valid()) {
		record.rules = nb::list(current);
	}
	nb::list kept;
	for (nb::handle rule : current) {
		bool writer = false;
		for (const nb::object &w : writers) {
			writer = writer || w.is(rule);
		}
		if (!writer) {
			kept.append(rule);
		}
	}
	for (nb::handle rule : factored) {
		kept.append(rule);
	}
	refill_rules(model, kept);
}

bool restrict_relation(nb::handle model, nb::handle prop, nb::handle cpt, const std::vector<nb::object> &rules,
                       nb::handle seeds, MagicRecord &record, bool may_factor) {
	std::vector<nb::object> writers;
	for (const nb::object &rule : rules) {
		if (contains(rule_head_properties(rule), prop)) {
			writers.push_back(rule);
		}
	}
	std::set<Step> steps;
	if (writers.empty() || !growth_steps(prop, cpt, writers, steps)) {
		return false;
	}
	Concept &c = *as_concept(cpt);
	nb::dict scheme = identity_scheme(cpt);
	nb::object key_type = nb::list(scheme.values())[0];
	if (!as_type(key_type)) {
		return false; // an identity made of another concept: no one column to hold it
	}
	nb::object sql_type = resolve_sql_type(key_type);
	validate_sql_type_name(sql_type, "identity type");
	auto [magic_tbl, magic_concept] = fresh_names(model, c.concept_name, member_name_text(prop));
	nb::object con = model_con(model);
	std::string m = quote_identifier(magic_tbl);
	nb::dict identify_by;
	identify_by["id"] = key_type;
	// The names are fresh: the concept makes its table, keyed by the identity.
	record.tables.append(py_text(magic_tbl));
	nb::object magic = model.attr("Concept")(py_text(magic_concept), "identify_by"_a = identify_by,
	                                         "table_name"_a = py_text(magic_tbl));
	record.concepts.append(py_text(magic_concept));
	// Seeds in the key's type, so that 7, '7', 7.0 and True are one identity.
	for (nb::handle seed : seeds) {
		fetch_all(con,
		          py_text("INSERT INTO " + m + " (id) SELECT v FROM (SELECT TRY_CAST(? AS " + text_of(sql_type) +
		                  ") AS v) WHERE v IS NOT NULL EXCEPT SELECT id FROM " + m),
		          nb::make_tuple(seed));
	}
	std::vector<nb::object> exits;
	if (may_factor && nb::len(seeds) == 1 && self_bridge(prop, cpt)) {
		exits = factored_writers(prop, cpt, writers);
	}
	std::string growth = "Magic Sets: growing the bound set of " + c.concept_name + "." + member_name_text(prop);
	if (!exits.empty()) {
		auto [reached_tbl, reached_concept] =
		    fresh_names(model, c.concept_name, member_name_text(prop), "reached_", "Reached_");
		std::string r = quote_identifier(reached_tbl);
		record.tables.append(py_text(reached_tbl));
		// As the magic one: the concept makes its keyed table, which the closure then fills.
		nb::object reached = model.attr("Concept")(py_text(reached_concept), "identify_by"_a = identify_by,
		                                           "table_name"_a = py_text(reached_tbl));
		record.concepts.append(py_text(reached_concept));
		{
			Progress progress(kDatalogLogger, growth);
			fetch_all(con, py_text("INSERT INTO " + r + " (id) " + closure_sql(magic_tbl, steps)));
			progress.end();
		}
		// Rows stored for a reached entity other than the bound one pass on to it; without any, the
		// run derives from the other writers alone, in one pass.
		JoinTable *jt = self_bridge(prop, cpt);
		std::string from = quote_identifier(jt->source_key);
		bool passed_on = nb::cast<bool>(fetch_one(
		    con, py_text("SELECT EXISTS (SELECT 1 FROM " + quote_identifier(jt->table_name) + " WHERE " + from +
			             " IN (SELECT id FROM " + r + ") AND " + from + " NOT IN (SELECT id FROM " + m + "))"))[0]);
		replace_writers(model, prop, cpt, writers, exits, magic, reached, passed_on, record);
		return true;
	}
	if (!steps.empty()) {
		Progress progress(kDatalogLogger, growth);
		fetch_all(con, py_text("INSERT INTO " + m + " (id) " + closure_sql(magic_tbl, steps) +
		                       " EXCEPT SELECT id FROM " + m));
		progress.end();
	}
	for (const nb::object &rule : writers) {
		nb::object head = head_variable(rule, prop, cpt);
		nb::object magic_ref = magic.attr("ref")(py_text(magic_alias(rule, record)));
		nb::object join = nb::type<Expression>()(magic_ref.attr("id"), "==", head.attr("id"));
		nb::cast<Query &>(rule_query(rule)).filters.attr("append")(join);
		record.filters.append(nb::make_tuple(rule, join));
	}
	return true;
}

void remove_first(nb::handle items, nb::handle item) {
	Py_ssize_t n = PyList_Size(items.ptr());
	for (Py_ssize_t i = 0; i < n; ++i) {
		if (PyList_GET_ITEM(items.ptr(), i) == item.ptr()) {
			PySequence_DelItem(items.ptr(), i);
			return;
		}
	}
}

nb::tuple apply_entry(nb::handle model, nb::handle scc_props, nb::handle scc_rules, nb::handle bound) {
	std::vector<nb::object> props, rules;
	for (nb::handle p : scc_props) {
		props.push_back(nb::borrow(p));
	}
	for (nb::handle r : scc_rules) {
		rules.push_back(nb::borrow(r));
	}
	MagicRecord record;
	// A caller of its own cleans up by the three lists: the rules stay as they are.
	apply_magic_sets(model, props, rules, bound, record, false);
	return nb::make_tuple(record.tables, record.concepts, record.filters);
}

} // namespace

bool may_restrict(nb::handle model) {
	Model *m = as_model(model);
	if (!m) {
		return state_flag(model, &Model::enable_magic_sets, "enable_magic_sets", false);
	}
	auto empty = [](const nb::object &list) { return !list.is_valid() || list.is_none() || nb::len(list) == 0; };
	return m->enable_magic_sets && empty(m->requirements) && empty(m->pending_rules);
}

bool apply_magic_sets(nb::handle model, const std::vector<nb::object> &props, const std::vector<nb::object> &rules,
                      nb::handle bound, MagicRecord &record, bool may_factor) {
	bool restricted = false;
	for (const nb::object &prop : props) {
		std::optional<std::string> c_name = member_source_concept_name(prop);
		if (!c_name || c_name->empty() || !contains(bound, py_text(*c_name))) {
			continue;
		}
		nb::object cpt = restricted_concept(model, prop);
		if (cpt.is_none()) {
			continue;
		}
		restricted =
		    restrict_relation(model, prop, cpt, rules, nb::object(bound[py_text(*c_name)]), record, may_factor) ||
		    restricted;
	}
	return restricted;
}

nb::dict magic_seeds(nb::handle query, const RuleGraph &g, const std::vector<size_t> &component) {
	nb::dict none;
	if (component.size() != 1) {
		return none;
	}
	size_t node = component[0];
	for (size_t d : g.dependents[node]) {
		if (d != node) {
			return none;
		}
	}
	const nb::object &relation = g.nodes[node];
	DeepReads reads(relation);
	reads.walk(query);
	if (reads.owners.empty()) {
		return none;
	}
	std::vector<std::pair<nb::object, nb::object>> bound = bound_identities(query);
	nb::object seeds = nb::steal(PySet_New(nullptr));
	for (const nb::object &owner : reads.owners) {
		bool found = false;
		for (auto &[ref, literal] : bound) {
			if (ref.is(owner) && kind_of(ref) == ExprKind::ConceptReference) {
				PySet_Add(seeds.ptr(), literal.ptr());
				found = true;
			}
		}
		if (!found) {
			return none;
		}
	}
	std::optional<std::string> c_name = member_source_concept_name(relation);
	if (!c_name) {
		return none;
	}
	nb::dict out;
	out[py_text(*c_name)] = seeds;
	return out;
}

void cleanup_magic_sets(nb::handle model, nb::handle tables, nb::handle concepts, nb::handle filters) {
	// Each step runs whatever the one before it left: a failure is dropped, as what it could not
	// undo is dropped with the next catalog rebuild or names a table that is not there.
	guard_ordinary(
	    [&] {
		    for (nb::handle pair : filters) {
			    guard_ordinary(
			        [&] { remove_first(query_filters(rule_query(nb::object(pair[0]))), nb::object(pair[1])); },
			        [](nb::python_error &) {});
		    }
	    },
	    [](nb::python_error &) {});
	guard_ordinary(
	    [&] {
		    nb::object registry = model_concepts(model);
		    for (nb::handle name : concepts) {
			    if (!registry.is_none() && contains(registry, name)) {
				    registry.attr("__delitem__")(name);
			    }
		    }
	    },
	    [](nb::python_error &) {});
	guard_ordinary(
	    [&] {
		    nb::object con = model_con(model);
		    for (nb::handle name : tables) {
			    guard_ordinary([&] { fetch_all(con, py_text("DROP TABLE " + quote_identifier(text_of(name)))); },
				               [](nb::python_error &) {});
		    }
	    },
	    [](nb::python_error &) {});
}

void bind_magic(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.compiler.datalog_magic");
	m.def("_head_concept_refs", &head_concept_refs, "rule"_a);
	m.def("_relationship_call_endpoints", &relationship_call_endpoints, "rule"_a, "rel"_a.none());
	m.def("_magic_directions_for", &magic_directions_for, "rule"_a, "rel"_a.none());
	m.def("_identity_col_name", &identity_col_name, "concept_ref"_a);
	m.def("_col_name", &col_name, "prop_ref"_a);
	m.def("_equality_edge_growth_specs", &equality_edge_growth_specs, "rule"_a, "c_name"_a);
	m.def(
	    "_grow_magic_set",
	    [](nb::handle model, const std::string &magic_tbl, nb::handle sql) {
		    return grow_magic_set(model, magic_tbl, sql);
	    },
	    "model"_a, "magic_tbl"_a, "sql"_a);
	m.def("apply_magic_sets", &apply_entry, "model"_a, "scc_props"_a, "scc_rules"_a, "bound_constants"_a);
	m.def("cleanup_magic_sets", &cleanup_magic_sets, "model"_a, "magic_tbls_to_cleanup"_a,
	      "magic_concepts_to_cleanup"_a, "injected_filters"_a,
	      "Cleans up temp tables and concepts created for Magic Sets rewriting.");
}

} // namespace kelvo
