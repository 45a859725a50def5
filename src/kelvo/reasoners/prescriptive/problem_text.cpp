// The problem text of kelvo_duckdb.reasoners.prescriptive.prescriptive_compiler: the lookup
// conditions moved into filters, the concept references gathered under one alias each, and the
// sections the engine's solver reads.
#include "kelvo/reasoners/prescriptive/problem_text.hpp"
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/recursion.hpp"
#include "kelvo/compile/compiler/node_lowering.hpp"
#include "kelvo/compile/compiler/node_text.hpp"
#include "kelvo/compile/compiler/scalar_context.hpp"
#include "kelvo/compile/trees/readers.hpp"
#include "kelvo/compile/trees/tree_helpers.hpp"
#include "kelvo/language/expr/aggregate_expression.hpp"
#include "kelvo/language/expr/concept_reference.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/schema/relationship.hpp"
#include "kelvo/reasoners/prescriptive/problem_objects.hpp"
#include "vesk/problem/problem_text.hpp"

#include <unordered_set>

namespace kelvo {

namespace {

// The one expression a presence test, a negation or an aliased expression wraps.
nb::handle wrapped_expression(BaseExpression &e) {
	// The callers pass this just a presence test, a negation or an aliased expression. The default
	// branch casts without checking, so a new kind needs its own case here before a caller may
	// send it.
	switch (e.kind) {
	case ExprKind::Presence:
		return static_cast<PresenceExpression &>(e).expr;
	case ExprKind::Negated:
		return static_cast<NegatedExpression &>(e).expr;
	default:
		return static_cast<AliasedExpression &>(e).expr;
	}
}

// -- lookup rewrite --------------------------------------------------------------------------------

void process_lookups(nb::handle node, nb::list &target);

// Walks the items of an argument list, adding what it finds to `target`. None, a non-sequence and
// a string are passed over; a string counts as a sequence in Python, and its characters are no
// expressions. With `flatten`, a list among the items is opened one level: [a, [b, c]] visits a, b
// and c. A tuple among them is handed on whole.
void process_each(nb::handle items, nb::list &target, bool flatten) {
	if (items.is_none() || !PySequence_Check(items.ptr()) || nb::isinstance<nb::str>(items)) {
		return;
	}
	for (nb::handle item : nb::list(items)) {
		if (flatten && nb::isinstance<nb::list>(item)) {
			for (nb::handle inner : item) {
				process_lookups(inner, target);
			}
		} else {
			process_lookups(item, target);
		}
	}
}

// An aggregate keeps the conditions of its own filters; nothing else of it is visited.
void rewrite_aggregate_filters(nb::handle aggregate) {
	// The equalities go into this aggregate's own list and not into the caller's target, so they
	// restrict the rows it aggregates and not the enclosing filter. The attribute is replaced even
	// when there were no filters, and then holds an empty list.
	nb::list rewritten;
	nb::object filters = attr_or(aggregate, "_filters", nb::none());
	if (truthy(filters)) {
		for (nb::handle f : nb::list(filters)) {
			process_lookups(f, rewritten);
			rewritten.append(f);
		}
	}
	nb::setattr(aggregate, "_filters", rewritten);
}

// Turns each lookup field of a reference into an equality on that reference's property. With
// fields {"week": 12}, `target` gains one filter reading node.week = 12.
void move_lookup_fields(ConceptReference &ref, nb::handle node, nb::dict fields, nb::list &target) {
	Concept *c = as_concept(ref.cpt);
	nb::object members = c ? c->properties : attr_or(ref.cpt, "properties", nb::none());
	for (auto [key, value] : fields) {
		// A key the concept doesn't list still gets its equality, with None as the property
		// object, so a lookup isn't lost at this point.
		nb::object prop = members.is_none() || !contains(members, key) ? nb::none() : nb::object(members[key]);
		target.append(new_expression(new_property_reference(node, key, prop), "=", value));
	}
	// Emptying the fields makes the rewrite repeatable: a node shared by several expressions, or
	// met again in a later pass, adds its equalities once. A new dict is assigned, which leaves
	// the one just iterated unchanged.
	nb::setattr(node, "lookup_fields", nb::dict());
}

void probe(nb::handle node, const char *name, nb::list &target) {
	if (nb::object child = attr_opt(node, name); child.is_valid()) {
		process_lookups(child, target);
	}
}

// Depth-first walk that appends the equalities found below `node` to `target` and changes the
// nodes in place. It keeps no set of visited nodes; a second visit finds the lookup fields already
// empty and so adds nothing for them.
void process_lookups(nb::handle node, nb::list &target) {
	if (node.is_none()) {
		return;
	}
	RecursionGuard guard("the problem's lookup conditions");
	// Tested before the switch on kinds, because an aggregate ends the walk: its conditions were
	// put into its own filters, and nothing from inside it may reach `target`.
	if (class_named(node, "AggregateExpression")) {
		rewrite_aggregate_filters(node);
		return;
	}
	BaseExpression *e = as_expression(node);
	if (!e) {
		// A stand-in or a value: its children are whatever of these attributes it has.
		for (const char *name : {"left", "right", "expr"}) {
			probe(node, name, target);
		}
		if (nb::object exprs = attr_opt(node, "exprs"); exprs.is_valid()) {
			process_each(exprs, target, false);
		}
		probe(node, "arg", target);
		if (nb::object args = attr_opt(node, "args"); args.is_valid()) {
			process_each(args, target, true);
		}
		probe(node, "prop_ref", target);
		probe(node, "target", target);
		return;
	}
	switch (e->kind) {
	case ExprKind::ConceptReference: {
		auto &ref = static_cast<ConceptReference &>(*e);
		// The fields are moved whole or not at all: a reference with no fields, or an empty dict
		// of them, is left as it is.
		nb::object fields = dict_field_or_none(node, "lookup_fields");
		if (truthy(fields)) {
			move_lookup_fields(ref, node, nb::borrow<nb::dict>(fields), target);
		}
		return;
	}
	case ExprKind::Expression:
	case ExprKind::Exists: {
		auto &x = static_cast<Expression &>(*e);
		process_lookups(x.left, target);
		process_lookups(x.right, target);
		return;
	}
	case ExprKind::Presence:
	case ExprKind::Negated:
	case ExprKind::Aliased:
		process_lookups(wrapped_expression(*e), target);
		return;
	case ExprKind::Distinct:
		process_each(static_cast<DistinctExpression &>(*e).exprs, target, false);
		return;
	case ExprKind::FunctionCall:
		process_each(static_cast<FunctionCallExpression &>(*e).args, target, true);
		return;
	case ExprKind::RelationshipCall:
		process_each(static_cast<RelationshipCall &>(*e).args, target, true);
		return;
	case ExprKind::PropertyReferenceCall: {
		auto &call = static_cast<PropertyReferenceCall &>(*e);
		process_lookups(call.prop_ref, target);
		process_lookups(call.target, target);
		return;
	}
	// The walk ends at a property. The equalities made by move_lookup_fields have one on their
	// left, so walking such a filter again doesn't enter the reference behind it.
	case ExprKind::Concept:
	case ExprKind::PropertyReference:
		return;
	default:
		for (const char *name : {"expr", "arg"}) {
			if (nb::object child = dict_field(node, name); child.is_valid()) {
				process_lookups(child, target);
			}
		}
		return;
	}
}

// Each filter preceded by the equality filters taken from it.
nb::list rewritten_filters(nb::handle filters) {
	// The equalities land in front of the filter they came from: a filter f holding a reference
	// with {"week": 12} gives [week = 12, f]. The filter itself is kept, its reference now without
	// lookup fields. None gives an empty list.
	nb::list out;
	if (!filters.is_none()) {
		for (nb::handle f : nb::list(filters)) {
			process_lookups(f, out);
			out.append(f);
		}
	}
	return out;
}

// -- the sections ----------------------------------------------------------------------------------

using vesk::problem::ProblemDraft;

// Every call lowers with a new context but takes its scalar ids from the thread's shared source.
// An empty result means the value has no node, and the callers then leave it out or leave the
// field unset.
std::optional<nt::Node> lowered(nb::handle value) {
	Lowering cx{thread_scalar_ids()};
	return lower(cx, value);
}

std::string text_field(nb::handle value) {
	return value.is_none() ? std::string() : field_text(value);
}

// A filter that lowers to nothing is skipped, so the result can be shorter than the input and the
// positions of the two needn't match.
std::vector<nt::Node> lowered_filters(nb::handle filters) {
	std::vector<nt::Node> out;
	for (nb::handle f : nb::list(filters)) {
		if (std::optional<nt::Node> node = lowered(f)) {
			out.push_back(std::move(*node));
		}
	}
	return out;
}

std::string write_problem_draft(const ProblemDraft &draft) {
	// The engine's exception is turned into a Python ValueError with the same message, so callers
	// see the error type the other checks here raise for a bad problem.
	try {
		return vesk::problem::write_problem_text(draft);
	} catch (const vesk::EngineError &e) {
		raise_error(PyExc_ValueError, e.what());
	}
}

std::optional<nt::Node> bound_node(nb::handle bound) {
	// None means the family has no bound on that side, which the draft keeps as an unset node and
	// not as a number.
	return bound.is_none() ? std::nullopt : lowered(bound);
}

// Stand-in reader: the problem-text tests hand in families, objectives and the concepts and members
// in them as plain objects of the same attribute names, so anything that is not ours is read by them.
nb::object family_field(nb::handle var, nb::object ProblemVariable::*field, const char *name) {
	ProblemVariable *v = as_problem_variable(var);
	return v ? v->*field : nb::getattr(var, name);
}

// Stand-in reader: as above.
std::string family_text(nb::handle var, std::string ProblemVariable::*field, const char *name) {
	ProblemVariable *v = as_problem_variable(var);
	return v ? v->*field : text_field(nb::getattr(var, name));
}

// Stand-in reader: as above.
nb::object objective_field(nb::handle objective, nb::object ProblemObjective::*field, const char *name) {
	ProblemObjective *o = as_problem_objective(objective);
	return o ? o->*field : nb::getattr(objective, name);
}

// Stand-in reader: as for the fields above.
ProblemDraft::Family family_draft(nb::handle var) {
	// Has to run after the lookup rewrite, because `where` is lowered as it stands and must
	// already hold the equalities.
	ProblemDraft::Family f;
	f.name = family_text(var, &ProblemVariable::concept_name, "name");
	f.type = family_text(var, &ProblemVariable::var_type, "var_type");
	nb::object base = family_field(var, &ProblemVariable::base_concept, "base_concept");
	Concept *c = as_concept(base);
	f.concept_name = c ? c->concept_name : text_field(base.attr("_concept_name"));
	nb::object prop_ref = family_field(var, &ProblemVariable::prop_ref, "prop_ref");
	PropertyReference *ref = as_property_reference(prop_ref);
	f.property = text_field(ref ? ref->name : nb::object(prop_ref.attr("name")));
	f.lower = bound_node(family_field(var, &ProblemVariable::lower, "lower"));
	f.upper = bound_node(family_field(var, &ProblemVariable::upper, "upper"));
	f.filters = lowered_filters(family_field(var, &ProblemVariable::where, "where"));
	return f;
}

ProblemDraft::Constraint constraint_draft(ProblemConstraint &c) {
	// Reads default_filters after the rewrite, when it also holds the equalities taken out of the
	// constraint's expression.
	ProblemDraft::Constraint d;
	d.name = c.concept_name;
	d.formula = lowered(c.constraint_expr);
	d.filters = lowered_filters(c.default_filters);
	// PyMapping_Keys returns a new reference, hence the steal, or null with a Python error set,
	// which has to be thrown on before the keys are used. Just the keys go into the draft, in the
	// mapping's order.
	nb::object keys = nb::steal(PyMapping_Keys(c.keyed_by.ptr()));
	if (!keys.is_valid()) {
		throw nb::python_error();
	}
	for (nb::handle key : keys) {
		d.keys.push_back(text_field(key));
	}
	return d;
}

ProblemDraft::Objective objective_draft(nb::handle objective) {
	return {text_field(objective_field(objective, &ProblemObjective::sense, "sense")),
	        lowered(objective_field(objective, &ProblemObjective::objective_expr, "objective_expr"))};
}

nb::object objective_expr(nb::handle objective) {
	return objective_field(objective, &ProblemObjective::objective_expr, "objective_expr");
}

} // namespace

// -- references ------------------------------------------------------------------------------------

nb::object concept_type_name(nb::handle node) {
	// A reference is first replaced by the concept it points to, so a concept and a reference to
	// it give the same name.
	nb::handle in_hand = node;
	if (ConceptReference *ref = as_concept_reference(node)) {
		in_hand = ref->cpt;
	}
	if (Concept *c = as_concept(in_hand)) {
		return nb::str(c->concept_name.c_str());
	}
	return nb::none();
}

// Passes when the alias is free, when it already stands for this very node, or when both nodes
// have the same concept name. Two references to one concept may therefore share an alias. If
// either node has no concept name there is nothing to compare, and the alias is accepted.
void check_alias_collision(nb::handle alias, nb::handle node, nb::handle refs) {
	nb::object existing = contains(refs, alias) ? nb::object(refs[alias]) : nb::none();
	if (existing.is_none() || existing.is(node)) {
		return;
	}
	nb::object before = concept_type_name(existing), now = concept_type_name(node);
	if (before.is_none() || now.is_none() || before.equal(now)) {
		return;
	}
	std::string a = text_of(alias);
	raise_error(PyExc_ValueError,
	            "prescriptive solver: alias \"" + a + "\" is ambiguous in this problem -- it refers to both a \"" +
	                text_of(before) + "\" concept and a \"" + text_of(now) +
	                "\" concept (for example, one may be an explicit .ref(\"" + a +
	                "\") alias for a different concept type, while the other is that exact string used elsewhere as "
	                "a concept's own name/alias). Rename one of them (e.g. choose a different .ref(...) alias string) "
	                "to resolve this collision.");
}

namespace {

using Visited = std::unordered_set<const PyObject *>;

void collect(nb::handle node, nb::handle refs, Visited &seen);

void collect_each(nb::handle items, nb::handle refs, Visited &seen) {
	if (items.is_none()) {
		return;
	}
	for (nb::handle item : nb::list(items)) {
		collect(item, refs, seen);
	}
}

// The check comes before the write, since the write replaces the earlier node. With two nodes of
// one concept under one alias the later node stays, at the dict position the alias first got. The
// relationship path of a node is walked too, as it can lead to further concepts.
void register_node(nb::handle alias, nb::handle node, nb::handle refs, Visited &seen) {
	check_alias_collision(alias, node, refs);
	refs[alias] = node;
	nb::object path = dict_field_or_none(node, "relationship_path");
	if (!path.is_none()) {
		collect(path, refs, seen);
	}
}

// Registers the concepts and references below `node` under their aliases. `seen` holds node
// addresses, so a node is entered once per walk and cyclic structures come to an end.
void collect(nb::handle node, nb::handle refs, Visited &seen) {
	if (node.is_none() || !seen.insert(node.ptr()).second) {
		return;
	}
	RecursionGuard guard("the problem's concept references");
	BaseExpression *e = as_expression(node);
	if (!e) {
		// A relationship isn't an expression and contributes the concept it belongs to. Other
		// values, such as literals, name no concept and are passed over.
		if (as_relationship(node)) {
			nb::object target = attr_opt(node, "concept");
			if (target.is_valid() && truthy(target)) {
				collect(target, refs, seen);
			}
		}
		return;
	}
	switch (e->kind) {
	case ExprKind::ConceptReference:
		register_node(static_cast<ConceptReference &>(*e).alias, node, refs, seen);
		return;
	case ExprKind::Concept:
		register_node(get_alias(node), node, refs, seen);
		return;
	case ExprKind::PropertyReference: {
		auto &ref = static_cast<PropertyReference &>(*e);
		// A property brings in its owner first and then, if it has a definition, what that
		// definition mentions. The definition is bound to this reference before the walk, so the
		// nodes found are those for this use of the property.
		collect(ref.concept_ref, refs, seen);
		Property *prop = as_property(ref.prop_obj);
		nb::object definition = prop ? prop->definition : attr_or(ref.prop_obj, "definition", nb::none());
		if (definition.is_valid() && !definition.is_none()) {
			collect(bind_definition(definition, ref.concept_ref), refs, seen);
		}
		return;
	}
	case ExprKind::PropertyReferenceCall: {
		auto &call = static_cast<PropertyReferenceCall &>(*e);
		collect(call.prop_ref, refs, seen);
		collect(call.target, refs, seen);
		return;
	}
	case ExprKind::RelationshipCall: {
		auto &call = static_cast<RelationshipCall &>(*e);
		collect(call.rel, refs, seen);
		collect_each(call.args, refs, seen);
		return;
	}
	case ExprKind::Expression:
	case ExprKind::Exists: {
		auto &x = static_cast<Expression &>(*e);
		collect(x.left, refs, seen);
		collect(x.right, refs, seen);
		return;
	}
	case ExprKind::Aliased:
	case ExprKind::Presence:
	case ExprKind::Negated:
		collect(wrapped_expression(*e), refs, seen);
		return;
	case ExprKind::Distinct:
		collect_each(static_cast<DistinctExpression &>(*e).exprs, refs, seen);
		return;
	case ExprKind::FunctionCall:
		collect_each(static_cast<FunctionCallExpression &>(*e).args, refs, seen);
		return;
	// Unlike the lookup walk, this one enters the whole aggregate: the concepts in its argument,
	// its grouping and its filters need a reference as well.
	case ExprKind::Aggregate: {
		auto &agg = static_cast<AggregateExpression &>(*e);
		collect(agg.arg, refs, seen);
		collect_each(agg.per, refs, seen);
		collect_each(agg.filters, refs, seen);
		return;
	}
	default:
		return;
	}
}

} // namespace

void collect_concept_references(nb::handle node, nb::handle refs, nb::handle visited) {
	if (node.is_none()) {
		return;
	}
	// `visited` holds identities as Python's id() gives them, which in CPython are addresses, so
	// they convert straight into `seen`. Nodes listed there are not walked.
	Visited seen;
	if (!visited.is_none()) {
		for (nb::handle id : visited) {
			seen.insert(reinterpret_cast<const PyObject *>(nb::cast<std::uintptr_t>(id)));
		}
	}
	collect(node, refs, seen);
	// The new identities are written back only after a walk without errors. On an alias collision
	// `visited` stays as it was, while `refs` may already hold part of the nodes. An iterable that
	// isn't a set is read but not updated.
	if (!visited.is_none() && PyAnySet_Check(visited.ptr())) {
		for (const PyObject *p : seen) {
			if (PySet_Add(visited.ptr(), nb::int_(reinterpret_cast<std::uintptr_t>(p)).ptr()) != 0) {
				throw nb::python_error();
			}
		}
	}
}

// Works in three passes whose order matters: lookup conditions are moved into filters, references
// are gathered, and then the draft is lowered and written. Gathering later sees the new
// equalities, and a colliding alias raises before anything is lowered. The first pass changes the
// problem's own objects; serializing again finds the lookup fields empty and keeps the filters
// already there.
nb::object serialize_prescriptive_problem(nb::handle problem) {
	Problem *p = as_problem(problem);
	if (!p) {
		raise_error(PyExc_TypeError, "the problem text is written of a Problem, not " + repr_text(problem));
	}
	nb::list variables(p->variables), constraints(p->constraints), objectives(p->objectives);
	for (nb::handle var : variables) {
		nb::list where = rewritten_filters(family_field(var, &ProblemVariable::where, "where"));
		if (ProblemVariable *v = as_problem_variable(var)) {
			v->where = where;
		} else {
			nb::setattr(var, "where", where);
		}
	}
	for (nb::handle constraint : constraints) {
		ProblemConstraint &c = constraint_of(constraint);
		nb::list filters = rewritten_filters(c.default_filters);
		// Lookups in the formula become conditions of the whole constraint, placed after its own
		// filters: [f] with a lookup {"week": 12} in the formula becomes [f, week = 12].
		process_lookups(c.constraint_expr, filters);
		c.default_filters = filters;
	}
	for (nb::handle o : objectives) {
		// An objective's draft has a sense and an expression but no filters, so this list goes
		// nowhere. The walk still matters for its effect in place: aggregates inside the objective
		// receive the equalities of their own filters.
		nb::list dropped;
		process_lookups(objective_expr(o), dropped);
	}

	nb::dict refs;
	// Each root gets its own `seen`, while `refs` is shared by the whole problem. Alias collisions
	// are thus found between a variable and a constraint too, and a node met again under another
	// root is simply registered again.
	auto gather = [&](nb::handle root) {
		Visited seen;
		if (!root.is_none()) {
			collect(root, refs, seen);
		}
	};
	for (nb::handle var : variables) {
		gather(family_field(var, &ProblemVariable::lower, "lower"));
		gather(family_field(var, &ProblemVariable::upper, "upper"));
		gather(family_field(var, &ProblemVariable::base_concept, "base_concept"));
		for (nb::handle f : nb::list(family_field(var, &ProblemVariable::where, "where"))) {
			gather(f);
		}
	}
	for (nb::handle constraint : constraints) {
		ProblemConstraint &c = constraint_of(constraint);
		gather(c.constraint_expr);
		for (nb::handle f : nb::list(c.default_filters)) {
			gather(f);
		}
	}
	for (nb::handle o : objectives) {
		gather(objective_expr(o));
	}

	ProblemDraft draft;
	for (nb::handle var : variables) {
		draft.families.push_back(family_draft(var));
	}
	for (nb::handle c : constraints) {
		draft.constraints.push_back(constraint_draft(constraint_of(c)));
	}
	for (nb::handle o : objectives) {
		draft.objectives.push_back(objective_draft(o));
	}
	// One reference per alias, in the order the aliases were first met: variables, then
	// constraints, then objectives.
	for (nb::handle node : refs.values()) {
		if (std::optional<nt::Node> ref = lowered(node)) {
			draft.references.push_back(std::move(*ref));
		}
	}
	std::string text = write_problem_draft(draft);
	// The length is passed explicitly, so the string doesn't depend on a terminating zero.
	return nb::str(text.c_str(), text.size());
}

} // namespace kelvo
