// extract_variables of kelvo_duckdb.compiler.utils: the shared variable walk.
#include "kelvo/compile/trees/readers.hpp"
#include "kelvo/compile/trees/tree_helpers.hpp"

#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/recursion.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/language/data/wrappers.hpp"
#include "kelvo/language/expr/aggregate_expression.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/query/query_objects.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/schema/relationship.hpp"
#include "kelvo/language/std/window_nodes.hpp"

#include <unordered_set>
#include <vector>

namespace kelvo {

namespace {

// A computed member's definition; invalid when the declaration has none.
nb::object definition_of(nb::handle declaration) {
	// The field is passed on as it is, so callers test for both an invalid object and None.
	if (Property *p = as_property(declaration)) {
		return p->definition;
	}
	if (as_relationship(declaration) || declaration.is_none()) {
		return {};
	}
	return attr_or(declaration, "definition", nb::none());
}

// One walk serves one call. Recursion goes through visit, which hands variables to the sink as it
// meets them; visited_ and made_ last for the whole walk, so a node shared by two branches is read
// once.
class Walk {
public:
	// With `members`, the walk records each member it reads instead of reading computed ones
	// through their definitions.
	explicit Walk(VariableSink &sink, std::vector<nb::object> *members = nullptr) : sink_(sink), members_(members) {
	}

	void visit(nb::handle e) {
		// The node is marked before its children are read, which also stops a cycle. Marking is by
		// address: two separate but equal references are both reported.
		if (e.is_none() || !visited_.insert(e.ptr()).second) {
			return;
		}
		WalkGuard guard(" while collecting a query's variables");
		// The path is walked before the node that holds it, so its variables reach the sink first.
		if (nb::object path = dict_field(e, "relationship_path"); path.is_valid() && !path.is_none()) {
			visit(path);
		}
		switch (kind_of(e)) {
		case ExprKind::Concept:
		case ExprKind::ConceptReference:
			sink_.add(e);
			return;
		case ExprKind::PropertyReference: {
			auto &ref = nb::cast<PropertyReference &>(e);
			// When members are being recorded the definition stays invalid, which sends the walk
			// to the reference's owner below.
			nb::object definition = members_ ? nb::object() : definition_of(ref.prop_obj);
			if (members_) {
				members_->push_back(ref.prop_obj);
			}
			// A computed member is replaced by its definition: if C.total is C.a + C.b and is read
			// through c1, the walk goes over c1.a + c1.b and reaches c1 from there. The owner is
			// not visited separately.
			if (definition.is_valid() && !definition.is_none()) {
				// Kept for the walk: a node it made must not share an address with a later one.
				made_.push_back(bind_definition(definition, ref.concept_ref));
				// visit takes a handle by value, so it keeps the object's pointer even if a nested
				// computed member makes made_ grow and move its elements.
				visit(made_.back());
			} else {
				visit(ref.concept_ref);
			}
			return;
		}
		case ExprKind::DataColumnReference:
			if (class_named(e, "DataColumnReference")) {
				// The wrapper goes straight to the sink and is not checked against visited_, so
				// two column nodes over one frame add it twice.
				sink_.add(nb::cast<DataColumnReference &>(e).wrapper);
			}
			return;
		case ExprKind::Expression:
		case ExprKind::Exists: {
			auto &x = nb::cast<Expression &>(e);
			visit(x.left);
			visit(x.right);
			return;
		}
		case ExprKind::PropertyReferenceCall: {
			auto &call = nb::cast<PropertyReferenceCall &>(e);
			// The call's member is recorded but its definition is not followed; the owner is
			// visited before the target, which fixes the order the sink sees.
			if (PropertyReference *ref = as_property_reference(call.prop_ref)) {
				if (members_) {
					members_->push_back(ref->prop_obj);
				}
				visit(ref->concept_ref);
			}
			// A tuple is no node of its own, so its items are visited one by one.
			if (PyTuple_Check(call.target.ptr())) {
				each(call.target);
			} else {
				visit(call.target);
			}
			return;
		}
		case ExprKind::RelationshipCall:
			each(nb::cast<RelationshipCall &>(e).args);
			return;
		case ExprKind::Aliased:
			visit(nb::cast<AliasedExpression &>(e).expr);
			return;
		case ExprKind::Presence:
			visit(nb::cast<PresenceExpression &>(e).expr);
			return;
		case ExprKind::Distinct:
			each(nb::cast<DistinctExpression &>(e).exprs);
			return;
		case ExprKind::Negated:
			visit(nb::cast<NegatedExpression &>(e).expr);
			return;
		case ExprKind::FunctionCall:
			for (const nb::object &arg : items_of(nb::cast<FunctionCallExpression &>(e).args)) {
				// A list argument is opened one level, because visit finds nothing to follow in a
				// plain list.
				if (PyList_Check(arg.ptr())) {
					each(arg);
				} else {
					visit(arg);
				}
			}
			return;
		case ExprKind::UnionColumnReference:
			if (class_named(e, "UnionColumnReference")) {
				sink_.add(union_variable(nb::cast<UnionColumnReference &>(e).union_query));
			}
			return;
		case ExprKind::CaseChain:
			if (class_named(e, "_CaseChain")) {
				each(nb::cast<CaseChain &>(e).arms);
			}
			return;
		case ExprKind::Aggregate:
			if (class_named(e, "AggregateExpression")) {
				auto &a = nb::cast<AggregateExpression &>(e);
				// The argument comes first, then the grouping, then the filters. The function name
				// is not consulted, so a case-arm carrier is walked like any other aggregate.
				visit(a.arg);
				each(a.per);
				each(a.filters);
			}
			return;
		default:
			break;
		}
		if (WindowNode *w = as_window_node(e)) {
			window(e, *w);
			return;
		}
		if (std::optional<EntityCreationFields> entity = entity_creation_fields(e)) {
			// Only the values can hold variables; the keys are property names.
			for (auto &[name, value] : mapping_items(entity->properties)) {
				visit(value);
			}
		}
	}

private:
	void each(nb::handle items) {
		for (const nb::object &item : items_of(items)) {
			visit(item);
		}
	}

	void window(nb::handle e, WindowNode &w) {
		static const char *names[] = {"RankExpression",       "TopExpression",       "CumsumExpression",
		                              "CumulativeExpression", "WindowAggExpression", "LagLeadExpression",
		                              "ValueWindowExpression"};
		// The class name must be one of those listed; a window node of another name adds nothing.
		bool named = false;
		for (const char *name : names) {
			named = named || class_named(e, name);
		}
		if (!named) {
			return;
		}
		visit(w.arg);
		for (const nb::object &key : items_of(w.sort_keys)) {
			// A sort key is unwrapped to its expression, while a bare expression used as a key is
			// visited directly.
			SortKey *k = as_sort_key(key);
			visit(k ? nb::handle(k->expr) : nb::handle(key));
		}
		each(w.grouping);
	}

	// The concept registered under the set operation's alias, else the set operation itself.
	nb::object union_variable(nb::handle union_query) {
		UnionQuery *u = as_union_query(union_query);
		nb::object queries = u ? u->queries : nb::object(union_query.attr("queries"));
		nb::object alias = u ? u->alias : nb::object(union_query.attr("alias"));
		// The model is taken from the first member query, so the set operation needs at least one.
		nb::object first = queries[nb::int_(0)];
		Query *q = as_query(first);
		nb::object concepts = model_concepts(q ? q->model : nb::object(first.attr("model")));
		// Testing before indexing lets an unregistered alias fall through to the set operation
		// itself.
		if (!concepts.is_none() && contains(concepts, alias)) {
			return concepts[alias];
		}
		return nb::borrow(union_query);
	}

	VariableSink &sink_;
	std::vector<nb::object> *members_;
	// These pointers own nothing. They stay unique only while the nodes live, which the source
	// tree ensures for its own nodes and made_ for the bound definitions.
	std::unordered_set<const PyObject *> visited_;
	std::vector<nb::object> made_;
};

} // namespace

void extract_variables(nb::handle expr, VariableSink &sink) {
	Walk(sink).visit(expr);
}

namespace {
struct Ignored final : VariableSink {
	// members_read wants only the recorded members, so the variables are dropped.
	void add(nb::handle) override {
	}
};
} // namespace

std::vector<nb::object> members_read(nb::handle expr) {
	Ignored ignored;
	std::vector<nb::object> members;
	// Passing the vector switches the walk to recording. A member read through two separate
	// reference nodes is listed twice.
	Walk(ignored, &members).visit(expr);
	return members;
}

nb::object computed_definition(nb::handle member) {
	nb::object definition = definition_of(member);
	// Both forms of absence, invalid and None, leave here as None.
	return definition.is_valid() ? definition : nb::none();
}

} // namespace kelvo
