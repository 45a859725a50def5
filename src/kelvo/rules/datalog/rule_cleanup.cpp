// The clean-up walks registration runs on its copies of a rule (rule_cleanup.hpp).
#include "kelvo/rules/datalog/rule_cleanup.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/recursion.hpp"
#include "kelvo/compile/compiler/node_lowering.hpp"
#include "kelvo/language/expr/aggregate_expression.hpp"
#include "kelvo/language/expr/concept_reference.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/query/query_objects.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/member_fields.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/std/window_nodes.hpp"
#include "kelvo/language/types/types.hpp"

#include <string>

namespace kelvo {

namespace {

// Writes into the instance dictionary itself, so no property setter or `__setattr__` of the node's
// class runs.
void set_own_field(nb::handle obj, const char *name, nb::handle value) {
	instance_dict(obj)[name] = value;
}

// -- concept references ---------------------------------------------------------------------------

// Each argument of a function or relationship call, the elements of a list argument one by one.
template <class F>
void for_each_arg(nb::handle call, F &&f) {
	// The argument object is held by a reference of its own, so it stays alive even if the
	// callback gives the call a new list.
	nb::object args = kind_of(call) == ExprKind::FunctionCall ? nb::cast<FunctionCallExpression &>(call).args
	                                                          : nb::cast<RelationshipCall &>(call).args;
	for (nb::handle arg : args) {
		// Opens one level: `[a, [b, c]]` reaches `f` as a, b, c, while a tuple, or a list inside
		// the inner list, is passed on whole.
		if (PyList_Check(arg.ptr())) {
			for (nb::handle item : arg) {
				f(item);
			}
		} else {
			f(arg);
		}
	}
}

// Depth-first walk that hands `visit` the concept references it reaches and goes no deeper than
// them. A query is entered through its filters alone, a union through its projections, and a node
// kind without a case ends its branch. One reference can be met several times, so a visitor has to
// bear repetition, as clearing a cache does.
template <class Visit>
void walk_concept_references(nb::handle node, Visit &visit) {
	if (!node.is_valid() || node.is_none()) {
		return;
	}
	RecursionGuard guard(" while cleaning a rule's concept references");
	if (Query *q = as_query(node)) {
		for (nb::handle f : q->filters) {
			walk_concept_references(f, visit);
		}
		return;
	}
	if (UnionQuery *u = as_union_query(node)) {
		for (nb::handle p : u->projections) {
			walk_concept_references(p, visit);
		}
		return;
	}
	if (PropertyDefinition *d = as_property_definition(node)) {
		walk_concept_references(d->prop_ref, visit);
		return;
	}
	switch (kind_of(node)) {
	case ExprKind::ConceptReference:
		visit(node);
		return;
	case ExprKind::Expression:
	case ExprKind::Exists: {
		auto &e = nb::cast<Expression &>(node);
		walk_concept_references(e.left, visit);
		walk_concept_references(e.right, visit);
		return;
	}
	case ExprKind::FunctionCall:
	case ExprKind::RelationshipCall: {
		for_each_arg(node, [&](nb::handle arg) { walk_concept_references(arg, visit); });
		return;
	}
	case ExprKind::PropertyReference:
		walk_concept_references(as_property_reference(node)->concept_ref, visit);
		return;
	// Follows the target but not `prop_ref`, so the concept reference the member hangs on is not
	// visited from here; `Hoist::walk` follows both.
	case ExprKind::PropertyReferenceCall:
		walk_concept_references(nb::cast<PropertyReferenceCall &>(node).target, visit);
		return;
	default:
		return;
	}
}

// A reference that has no cache field is left without one.
void clear_cache(nb::handle ref) {
	nb::object cache = own_field(ref, "_traversed_targets");
	if (cache.is_valid()) {
		// Anything but a mapping holds no targets worth clearing.
		guard_ordinary([&] { cache.attr("clear")(); }, [](nb::python_error &) {});
	}
}

// The first of `expr`, `exprs`, `arg`, `args` a node has, each element of a list (one level).
template <class F>
void for_first_child(nb::handle node, F &&f) {
	switch (kind_of(node)) {
	case ExprKind::Aliased:
		f(nb::cast<AliasedExpression &>(node).expr);
		return;
	case ExprKind::Presence:
		f(nb::cast<PresenceExpression &>(node).expr);
		return;
	case ExprKind::Negated:
		f(nb::cast<NegatedExpression &>(node).expr);
		return;
	case ExprKind::Distinct:
		for (nb::handle e : nb::cast<DistinctExpression &>(node).exprs) {
			f(e);
		}
		return;
	case ExprKind::Aggregate:
		f(nb::cast<AggregateExpression &>(node).arg);
		return;
	case ExprKind::FunctionCall:
	case ExprKind::RelationshipCall: {
		for_each_arg(node, f);
		return;
	}
	// A window node offers its argument alone. Sort keys and grouping are not offered, so
	// `Unify::scan` finds no bindings in them and `Unify::replace` has to handle them separately.
	default:
		if (WindowNode *w = as_window_node(node)) {
			f(w->arg);
		}
		return;
	}
}

// -- look-ups ---------------------------------------------------------------------------------------

class Hoist {
public:
	// Keeps a borrowed handle, so the caller's filter list must outlive this object.
	explicit Hoist(nb::handle filters) : filters_(filters) {
	}

	void walk(nb::handle node) {
		if (!node.is_valid() || node.is_none()) {
			return;
		}
		RecursionGuard guard(" while moving a rule head's look-ups into its body");
		if (PropertyDefinition *d = as_property_definition(node)) {
			walk(d->prop_ref);
			return;
		}
		switch (kind_of(node)) {
		case ExprKind::ConceptReference:
			hoist(node);
			return;
		case ExprKind::Concept:
			return;
		case ExprKind::PropertyReference:
			walk(as_property_reference(node)->concept_ref);
			return;
		case ExprKind::Expression:
		case ExprKind::Exists: {
			auto &e = nb::cast<Expression &>(node);
			walk(e.left);
			walk(e.right);
			return;
		}
		case ExprKind::PropertyReferenceCall: {
			auto &call = nb::cast<PropertyReferenceCall &>(node);
			walk(call.prop_ref);
			walk(call.target);
			return;
		}
		default:
			for_first_child(node, [&](nb::handle child) { walk(child); });
			return;
		}
	}

private:
	// Turns the look-up conditions stored on one reference into body filters: `{"id": 7}` on a
	// reference r appends `r.id = 7`. The left side is built on `ref` itself, which ties the
	// filter to the reference the head uses.
	void hoist(nb::handle ref) {
		nb::object fields = own_field(ref, "lookup_fields");
		if (!fields.is_valid() || fields.is_none() || nb::len(fields) == 0) {
			return;
		}
		nb::object members = concept_members(as_concept_reference(ref)->cpt);
		for (nb::handle item : fields.attr("items")()) {
			nb::object name = item[0];
			// A concept without a member table, or a name the table lacks, gives None as the
			// member; the filter is still appended.
			nb::object member = members.is_none() ? nb::none() : members.attr("get")(name, nb::none());
			nb::object left = new_property_reference(ref, name, member);
			filters_.attr("append")(nb::type<Expression>()(left, "=", nb::object(item[1])));
		}
		// A new empty dict makes a second visit to the same reference append nothing. The old dict
		// is not emptied, so another holder of it still sees its conditions.
		set_own_field(ref, "lookup_fields", nb::dict());
	}

	nb::handle filters_;
};

// -- value variables --------------------------------------------------------------------------------

bool is_primitive_ref(nb::handle h) {
	// Both tests must hold: a node of this kind whose class goes by another name is not treated as
	// a value variable.
	return kind_of(h) == ExprKind::PrimitiveReference && class_named(h, "PrimitiveReference");
}

// The window kinds whose `sort_keys` are rewritten by `Unify::replace`; for other window nodes
// that field is left alone.
bool has_sort_keys(ExprKind k) {
	return k == ExprKind::Rank || k == ExprKind::Top || k == ExprKind::Cumsum || k == ExprKind::Cumulative ||
	       k == ExprKind::LagLead || k == ExprKind::ValueWindow;
}

// Works in two phases: `scan` must have seen all the filters before the first `replace`, because a
// filter may use a variable that a later one binds. Substitution is a single step: what a variable
// is bound to is copied in without being searched for variables again, so `x = x + 1` cannot
// expand without end.
class Unify {
public:
	nb::dict bindings; // variable name to what it is bound to

	// Collects bindings without changing a node. When a variable is bound twice, the binding met
	// last wins.
	void scan(nb::handle node) {
		if (!node.is_valid() || node.is_none()) {
			return;
		}
		RecursionGuard guard(" while unifying a rule's value variables");
		switch (kind_of(node)) {
		case ExprKind::PropertyReferenceCall: {
			auto &call = nb::cast<PropertyReferenceCall &>(node);
			PropertyReference *ref = as_property_reference(call.prop_ref);
			// A member that links concepts binds nothing, even when its target is a value
			// variable.
			if (ref && !ref->prop_obj.is_none() && member_links_concepts(ref->prop_obj)) {
				return;
			}
			// The variable must be the whole target; one inside a tuple target gets no binding
			// here.
			if (is_primitive_ref(call.target)) {
				bindings[var_name(call.target)] = call.prop_ref;
			}
			return;
		}
		case ExprKind::Expression:
		case ExprKind::Exists: {
			auto &e = nb::cast<Expression &>(node);
			if (text_is(e.op, "=") || text_is(e.op, "==")) {
				bool l = is_primitive_ref(e.left), r = is_primitive_ref(e.right);
				// Exactly one side has to be a variable, on either side: `5 = x` binds x to 5,
				// while `x = y` binds neither. The sides of an equality are not scanned further in
				// any case.
				if (l != r) {
					bindings[var_name(l ? e.left : e.right)] = l ? e.right : e.left;
				}
				return;
			}
			scan(e.left);
			scan(e.right);
			return;
		}
		case ExprKind::PropertyReference:
			return;
		default:
			for_first_child(node, [&](nb::handle child) { scan(child); });
			return;
		}
	}

	// Copies a bound value for one place of use. `bindings` points at nodes that still sit in the
	// filters, and `replace` edits nodes in place, so inserting the bound node itself would let a
	// change at one place show at another. The copy covers variables, member references, member
	// calls and plain expressions.
	nb::object clone(nb::handle node) {
		if (!node.is_valid() || node.is_none()) {
			return nb::none();
		}
		RecursionGuard guard(" while unifying a rule's value variables");
		if (is_primitive_ref(node)) {
			auto &p = nb::cast<PrimitiveReference &>(node);
			return nb::type<PrimitiveReference>()(p.type_obj, p.var_name);
		}
		if (kind_of(node) == ExprKind::PropertyReference && class_named(node, "PropertyReference")) {
			PropertyReference &ref = *as_property_reference(node);
			nb::object copy = new_property_reference(ref.concept_ref, ref.name, ref.prop_obj);
			// The copy is a new object without the original's instance fields, so the path has to
			// be carried over by hand: the node's own first, else that of its concept reference. A
			// path of None counts as present and is carried too.
			nb::object path = own_field(node, "relationship_path");
			if (!path.is_valid()) {
				path = own_field(ref.concept_ref, "relationship_path");
			}
			if (path.is_valid()) {
				set_own_field(copy, "relationship_path", path);
			}
			return copy;
		}
		if (kind_of(node) == ExprKind::PropertyReferenceCall && class_named(node, "PropertyReferenceCall")) {
			auto &call = nb::cast<PropertyReferenceCall &>(node);
			nb::object target;
			if (PyTuple_Check(call.target.ptr())) {
				nb::list items;
				for (nb::handle t : call.target) {
					items.append(clone(t));
				}
				target = nb::tuple(items);
			} else {
				target = clone(call.target);
			}
			return nb::type<PropertyReferenceCall>()(clone(call.prop_ref), target);
		}
		if (kind_of(node) == ExprKind::Expression && class_named(node, "Expression")) {
			auto &e = nb::cast<Expression &>(node);
			return nb::type<Expression>()(clone(e.left), e.op, clone(e.right));
		}
		// Other kinds, concept references and constants among them, are shared between the places
		// of use.
		return nb::borrow(node);
	}

	// Returns the node the caller must store in place of `node`. A bound variable gives a new copy
	// of its value; other nodes are edited in place and returned themselves. An empty field comes
	// back as None.
	nb::object replace(nb::handle node) {
		if (!node.is_valid() || node.is_none()) {
			return nb::none();
		}
		RecursionGuard guard(" while unifying a rule's value variables");
		ExprKind kind = kind_of(node);
		if (is_primitive_ref(node)) {
			// The look-up returns null both for a missing key and for a failed hash or comparison,
			// so the error state is tested before the variable is taken as unbound and kept.
			PyObject *bound = PyDict_GetItemWithError(bindings.ptr(), var_name(node).ptr());
			if (bound) {
				return clone(bound);
			}
			if (PyErr_Occurred()) {
				throw nb::python_error();
			}
			return nb::borrow(node);
		}
		if (kind == ExprKind::PropertyReferenceCall) {
			auto &call = nb::cast<PropertyReferenceCall &>(node);
			// Tuples cannot be changed in place, so a new one is built from the replaced elements.
			if (PyTuple_Check(call.target.ptr())) {
				nb::list items;
				for (nb::handle t : call.target) {
					items.append(replace(t));
				}
				call.target = nb::tuple(items);
			} else {
				call.target = replace(call.target);
			}
			call.prop_ref = replace(call.prop_ref);
			return nb::borrow(node);
		}
		if (kind == ExprKind::PropertyReference) {
			return nb::borrow(node);
		}
		// Keys stay and values are replaced, in a new dict that is written back once all of them
		// are done.
		if (std::optional<EntityCreationFields> creation = entity_creation_fields(node)) {
			nb::dict fields;
			for (auto [k, v] : nb::borrow<nb::dict>(creation->properties)) {
				fields[k] = replace(v);
			}
			set_entity_creation_fields(node, fields);
			return nb::borrow(node);
		}
		if (kind == ExprKind::Expression || kind == ExprKind::Exists) {
			auto &e = nb::cast<Expression &>(node);
			e.left = replace(e.left);
			e.right = replace(e.right);
		} else {
			replace_first_child(node);
		}
		// The window's argument was already replaced by `replace_first_child`; what remains are
		// the sort keys and the grouping.
		if (WindowNode *w = as_window_node(node)) {
			if (has_sort_keys(kind)) {
				nb::list keys;
				for (nb::handle key : w->sort_keys) {
					// A `SortKey` wrapper is kept and only its expression changes, so whatever
					// else it carries survives; a bare key is replaced as a node.
					if (SortKey *sk = as_sort_key(key)) {
						sk->expr = replace(sk->expr);
						keys.append(key);
					} else {
						keys.append(replace(key));
					}
				}
				w->sort_keys = keys;
			}
			nb::list grouping;
			for (nb::handle g : w->grouping) {
				grouping.append(replace(g));
			}
			w->grouping = grouping;
		}
		return nb::borrow(node);
	}

private:
	static nb::object var_name(nb::handle ref) {
		return nb::cast<PrimitiveReference &>(ref).var_name;
	}

	// The writing counterpart of `for_first_child`. Both must pick the same child for a kind, or a
	// variable could be bound from a field that is never rewritten, or the reverse.
	void replace_first_child(nb::handle node) {
		switch (kind_of(node)) {
		case ExprKind::Aliased: {
			auto &n = nb::cast<AliasedExpression &>(node);
			n.expr = replace(n.expr);
			return;
		}
		case ExprKind::Presence: {
			auto &n = nb::cast<PresenceExpression &>(node);
			n.expr = replace(n.expr);
			return;
		}
		case ExprKind::Negated: {
			auto &n = nb::cast<NegatedExpression &>(node);
			n.expr = replace(n.expr);
			return;
		}
		case ExprKind::Distinct: {
			auto &n = nb::cast<DistinctExpression &>(node);
			nb::list out;
			for (nb::handle e : n.exprs) {
				out.append(replace(e));
			}
			n.exprs = out;
			return;
		}
		case ExprKind::Aggregate: {
			auto &n = nb::cast<AggregateExpression &>(node);
			n.arg = replace(n.arg);
			return;
		}
		case ExprKind::FunctionCall:
		case ExprKind::RelationshipCall: {
			nb::object &args = kind_of(node) == ExprKind::FunctionCall ? nb::cast<FunctionCallExpression &>(node).args
			                                                           : nb::cast<RelationshipCall &>(node).args;
			// The new list is stored after the loop, so the old one is not changed while it is
			// iterated, and stays in place if a replacement throws.
			nb::list out;
			for (nb::handle arg : args) {
				if (PyList_Check(arg.ptr())) {
					nb::list inner;
					for (nb::handle item : arg) {
						inner.append(replace(item));
					}
					out.append(inner);
				} else {
					out.append(replace(arg));
				}
			}
			args = out;
			return;
		}
		default:
			if (WindowNode *w = as_window_node(node)) {
				w->arg = replace(w->arg);
			}
			return;
		}
	}
};

} // namespace

void clear_traversed_targets_only(nb::handle node) {
	auto visit = [](nb::handle ref) { clear_cache(ref); };
	walk_concept_references(node, visit);
}

void clean_query_concept_references(nb::handle node) {
	auto visit = [](nb::handle ref) {
		// The path is set to None rather than removed, so from then on the field exists on the
		// reference.
		set_own_field(ref, "relationship_path", nb::none());
		clear_cache(ref);
	};
	walk_concept_references(node, visit);
}

void hoist_consequence_lookups(nb::handle node, nb::handle body_filters) {
	Hoist(body_filters).walk(node);
}

// With the filters `x = p.age` and `x > 18`, x is bound to `p.age`; the filters become `p.age =
// p.age` and `p.age > 18`, and a consequence that writes x writes `p.age`. `q` must be a query,
// and both its nodes and those of `consequences` are edited in place, so callers pass copies they
// own.
nb::object unify_rule_primitives(nb::handle q, nb::handle consequences) {
	Query &query = nb::cast<Query &>(q);
	Unify u;
	for (nb::handle f : query.filters) {
		u.scan(f);
	}
	// Without bindings the query stays untouched and the caller gets its own list back, not a
	// copy.
	if (nb::len(u.bindings) == 0) {
		return nb::borrow(consequences);
	}
	nb::list filters;
	for (nb::handle f : query.filters) {
		filters.append(u.replace(f));
	}
	query.filters = filters;
	nb::list out;
	for (nb::handle c : consequences) {
		out.append(u.replace(c));
	}
	return out;
}

} // namespace kelvo
