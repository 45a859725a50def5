// serialize_node's dispatch, and the rules of query variables, concepts, relationships used as
// values, entity creations and path walks.
#include "kelvo/compile/compiler/node_lowering.hpp"
#include "kelvo/compile/compiler/ordered_var_set.hpp"
#include "kelvo/compile/compiler/query_analysis.hpp"
#include "kelvo/compile/trees/tree_helpers.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/recursion.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/language/data/wrappers.hpp"
#include "kelvo/language/expr/aggregate_expression.hpp"
#include "kelvo/language/expr/concept_reference.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/parameter.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/expr/values_expression.hpp"
#include "kelvo/language/paths/path_walks.hpp"
#include "kelvo/language/paths/rpq_patterns.hpp"
#include "kelvo/language/query/query_objects.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/key_column.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/schema/relationship.hpp"
#include "kelvo/language/std/window_nodes.hpp"

namespace kelvo {

namespace {

// A concept's declared name; an object that is no concept of ours answers by its attribute.
std::string concept_name_of(nb::handle cpt) {
	if (Concept *c = as_concept(cpt)) {
		return c->concept_name;
	}
	return field_text(cpt.attr("_concept_name"));
}

nt::Node optional_mark() {
	return nt::Node(nt::Kind::CONSTANT, nt::token("optional"), nt::token("true"));
}

// An integer's digits as a plain field; anything else escaped.
nt::Field count_field(nb::handle value) {
	// The repr of int itself is called, so a subclass with its own repr, such as an enum member of
	// value 3, still gives "3". A bool is also an int in Python and is kept out, since it would
	// not give digits.
	if (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) {
		return nt::token(field_text(nb::steal(PyLong_Type.tp_repr(value.ptr()))));
	}
	return escaped(field_text(value));
}

// What a walk needs to know of the member it follows, in one shape for properties, relationships
// and other objects. An unset name stays distinct from an empty one here.
struct Declaration {
	nb::object model;
	std::optional<std::string> source, target;
};

Declaration declaration_of(nb::handle decl) {
	if (Property *p = as_property(decl)) {
		return {p->model, p->source_concept_name, p->target_concept_name};
	}
	if (Relationship *r = as_relationship(decl)) {
		return {r->model, r->source_concept_name, r->target_concept_name};
	}
	auto optional_text = [&](const char *name) -> std::optional<std::string> {
		nb::object v = decl.attr(name);
		return v.is_none() ? std::nullopt : std::optional<std::string>(field_text(v));
	};
	// A missing model attribute becomes None, but a missing name attribute raises; a name that is
	// None becomes an unset optional.
	return {attr_or(decl, "model", nb::none()), optional_text("source_concept_name"),
	        optional_text("target_concept_name")};
}

std::string relation_name(nb::handle relation) {
	if (PropertyReference *ref = as_property_reference(relation)) {
		return field_text(ref->name);
	}
	if (Relationship *r = as_relationship(relation)) {
		return field_text(r->name);
	}
	if (Property *p = as_property(relation)) {
		return p->name;
	}
	// An object of no known class may carry the name itself or only on the declaration it wraps,
	// and its own name wins.
	nb::object name = attr_opt(relation, "name");
	return field_text(name.is_valid() ? name : relation.attr("prop_obj").attr("name"));
}

} // namespace

WalkEnds implied_walk_ends(nb::handle relation) {
	PropertyReference *ref = as_property_reference(relation);
	nb::object decl = ref ? ref->prop_obj : attr_or(relation, "prop_obj", nb::none());
	// A relation that wraps no declaration is taken as the declaration itself.
	if (decl.is_none()) {
		decl = nb::borrow(relation);
	}
	Declaration d = declaration_of(decl);
	// An unset name becomes an empty string. Both concepts start as None and stay so when the
	// declaration has no model.
	WalkEnds ends{nb::none(), nb::none(), d.source.value_or(""), d.target.value_or("")};
	nb::object concepts = d.model.is_none() ? nb::none() : model_concepts(d.model);
	if (!concepts.is_none()) {
		ends.start = mapping_get(concepts, nb::str(ends.start_name.c_str(), ends.start_name.size()));
		ends.end = mapping_get(concepts, nb::str(ends.end_name.c_str(), ends.end_name.size()));
	}
	return ends;
}

namespace {

// The walk's OPTIONS child: "[16,rel,min,[5,,max][5,,startC][5,,endC][5,,startA][5,,endA]]".
nt::Node path_walk_node(const Lowering &cx, nb::handle traversal) {
	PathTraversal &walk = nb::cast<PathTraversal &>(traversal);
	PathPattern *pattern = as_path_pattern(walk.pattern);
	std::vector<nb::object> args = items_of(pattern ? pattern->args : nb::object(walk.pattern.attr("args")));
	// The count is checked before the pattern is indexed: the repeat is at 0 when it stands alone
	// and at 1 between a start and an end.
	if (args.size() != 1 && args.size() != 3) {
		raise_error(PyExc_ValueError, "vesk: a path walk is made of one repeat pattern or of (start, repeat pattern, "
		                              "end); this one has " +
		                                  std::to_string(args.size()) + " arguments");
	}
	nb::handle repeat = args.size() == 1 ? args[0] : args[1];
	std::optional<RepeatPatternFields> fields = repeat_pattern_fields(repeat);
	nb::object relation = fields ? fields->relation : nb::object(repeat.attr("relation"));
	nb::object min_hops = fields ? fields->min_hops : nb::object(repeat.attr("min_hops"));
	nb::object max_hops = fields ? fields->max_hops : nb::object(repeat.attr("max_hops"));
	std::string start_name, end_name, start_alias, end_alias;
	// A lone repeat pattern names no ends, so they come from the relation's declaration. Where the
	// model has no such concept, the declared name doubles as the alias.
	if (args.size() == 1) {
		WalkEnds ends = implied_walk_ends(relation);
		start_name = ends.start_name;
		end_name = ends.end_name;
		auto alias_for = [](const nb::object &end, const std::string &name) {
			return end.is_none() ? name : field_text(get_alias(end));
		};
		start_alias = alias_for(ends.start, start_name);
		end_alias = alias_for(ends.end, end_name);
		// A query that reads the concept a walk starts and ends at binds the walk's start to it: a
		// condition on the concept chooses where the walk starts, not walks that return there.
		if (end_name == start_name && cx.walk_bound && !ends.start.is_none() && cx.walk_bound->contains(ends.start)) {
			// With a walk from Person to Person both aliases would be the same, which would tie
			// the end to the start's row. The start keeps its alias, the end's becomes empty, and
			// the end's concept name is still written.
			end_alias.clear();
		}
	} else {
		auto concept_of = [](nb::handle end) {
			ConceptReference *r = as_concept_reference(end);
			return r ? nb::object(r->cpt) : nb::borrow(end);
		};
		// With three arguments the ends are given outright, so names and aliases come from them
		// and not from the declaration.
		start_name = concept_name_of(concept_of(args[0]));
		end_name = concept_name_of(concept_of(args[2]));
		start_alias = field_text(get_alias(args[0]));
		end_alias = field_text(get_alias(args[2]));
	}
	std::vector<nt::Node> children;
	children.push_back(leaf(nt::Kind::CONSTANT, "", count_field(max_hops)));
	// Each text gets its leaf even when empty, so a cleared end alias is still the fifth child.
	for (const std::string *text : {&start_name, &end_name, &start_alias, &end_alias}) {
		children.push_back(value_leaf(*text));
	}
	return nt::branch(nt::Kind::OPTIONS, escaped(relation_name(relation)), count_field(min_hops), std::move(children));
}

nt::Node query_variable(Lowering &cx, nb::handle value, ConceptReference &ref) {
	// A variable has at most one child for its path, chosen in this order: a walk, a path-query
	// result, or a stored relationship path. The optional mark comes after it, and a plain
	// variable has no children.
	std::vector<nt::Node> children;
	if (as_path_traversal(value)) {
		children.push_back(path_walk_node(cx, value));
	} else if (as_rpq_path_result(value)) {
		children.push_back(rpq_marker(cx, value));
	} else if (nb::object path = dict_field(value, "relationship_path"); path.is_valid()) {
		lower_into(cx, path, children);
	}
	if (ref.is_optional) {
		children.push_back(optional_mark());
	}
	return nt::attached(nt::Kind::CONCEPT_SOURCE, escaped(field_text(ref.alias)), escaped(concept_name_of(ref.cpt)),
	                    std::move(children));
}

nt::Node concept_node(Lowering &cx, nb::handle value, Concept &c) {
	std::vector<nt::Node> children;
	if (nb::object path = dict_field(value, "relationship_path"); path.is_valid()) {
		lower_into(cx, path, children);
	}
	return nt::attached(nt::Kind::CONCEPT_SOURCE, escaped(field_text(get_alias(value))), escaped(c.concept_name),
	                    std::move(children));
}

nt::Node relationship_value(Lowering &cx, nb::handle value, Relationship &r) {
	// Tries the most specific reading first. A relationship bound to a variable is a column of
	// that variable; one that knows only its concept is written as that concept's node, without
	// the relationship's name; anything else is written as text.
	nb::object ref = dict_field_or_none(value, "concept_ref");
	if (!ref.is_none()) {
		return leaf(nt::Kind::COLUMN, escaped(field_text(r.name)), escaped(variable_alias(ref)));
	}
	nb::object cpt = dict_field_or_none(value, "concept");
	if (!cpt.is_none()) {
		if (std::optional<nt::Node> node = lower(cx, cpt)) {
			return std::move(*node);
		}
	}
	return value_leaf(text_form(value));
}

std::string member_column(nb::handle member, const std::string &field) {
	std::optional<std::string> column;
	if (Property *p = as_property(member)) {
		column = p->column_name;
	} else if (Relationship *r = as_relationship(member)) {
		column = r->column_name;
	} else {
		nb::object own = attr_or(member, "column_name", nb::none());
		if (!own.is_none()) {
			column = field_text(own);
		}
	}
	// An empty column name counts as unset, so a field "age" with no column of its own is written
	// to column "age".
	return column && !column->empty() ? *column : field;
}

nt::Node entity_creation(Lowering &cx, const EntityCreationFields &entity) {
	// Writes one ALIAS node per given property, in the order of the mapping, each named by its
	// column and holding the value as its child.
	Concept *c = as_concept(entity.concept_obj);
	nb::object members = c ? c->properties : nb::object(entity.concept_obj.attr("properties"));
	std::vector<nt::Node> fields;
	for (auto &[name, value] : mapping_items(entity.properties)) {
		std::string field = field_text(name);
		nb::object member = mapping_get(members, name);
		// A field the concept does not declare is kept under its own name and not refused here.
		std::string column = member.is_none() ? field : member_column(member, field);
		std::vector<nt::Node> child;
		ExprKind kind = kind_of(value);
		// A concept or variable as a value means a link to its row, so its key column is written:
		// a variable with alias "p" and key "id" gives column "id" of "p". The general rule would
		// give a source node here.
		if (kind == ExprKind::Concept || kind == ExprKind::ConceptReference) {
			ConceptReference *ref = as_concept_reference(value);
			nb::object target = ref ? ref->cpt : nb::borrow(value);
			std::string alias = ref ? field_text(ref->alias) : field_text(get_alias(value));
			child.push_back(leaf(nt::Kind::COLUMN, escaped(field_text(get_pk_column(target))), escaped(alias)));
		} else {
			// A value of None adds no child, so its ALIAS node is left empty while the column is
			// still named.
			lower_into(cx, value, child);
		}
		fields.push_back(nt::branch(nt::Kind::ALIAS, escaped(column), "", std::move(child)));
	}
	return nt::branch(nt::Kind::ENTITY_CREATION, escaped(concept_name_of(entity.concept_obj)), "", std::move(fields));
}

const char *window_class_name(ExprKind kind) {
	switch (kind) {
	case ExprKind::Rank:
		return "RankExpression";
	case ExprKind::ValueWindow:
		return "ValueWindowExpression";
	case ExprKind::Top:
		return "TopExpression";
	case ExprKind::Cumsum:
		return "CumsumExpression";
	case ExprKind::Cumulative:
		return "CumulativeExpression";
	case ExprKind::WindowAgg:
		return "WindowAggExpression";
	default:
		// The default stands for the lag and lead kind, so this may be called only with a window
		// kind.
		return "LagLeadExpression";
	}
}

} // namespace

std::string variable_alias(nb::handle value) {
	if (ConceptReference *r = as_concept_reference(value)) {
		return field_text(r->alias);
	}
	return field_text(get_alias(value));
}

// The central dispatch, which the rules call again for their children. It first goes by the
// value's kind, and whatever the switch does not settle runs through the type tests below it,
// whose order decides between overlapping forms. None yields no node.
std::optional<nt::Node> lower(Lowering &cx, nb::handle value) {
	if (value.is_none()) {
		return std::nullopt;
	}
	// The guard stays in force until this call returns, and so spans the nested calls made for the
	// children.
	WalkGuard guard(" while writing node text");
	switch (kind_of(value)) {
	case ExprKind::ConceptReference:
		return query_variable(cx, value, *as_concept_reference(value));
	case ExprKind::Concept:
		return concept_node(cx, value, *as_concept(value));
	case ExprKind::PropertyReference:
		return lower_member_reference(cx, value);
	case ExprKind::PropertyReferenceCall:
		return lower_property_call(cx, value);
	case ExprKind::RelationshipCall:
		return lower_relationship_call(cx, value);
	case ExprKind::Expression:
	case ExprKind::Exists:
		// A values expression shares the kind of ordinary operations, so it must be picked out
		// before the general rule takes it.
		if (as_values_expression(value) && class_named(value, "ProblemVariableValuesExpression")) {
			return lower_values_read(cx, value);
		}
		return lower_operation(cx, value);
	case ExprKind::Negated:
		return lower_negation(cx, value);
	case ExprKind::Presence:
		return lower_presence(cx, value);
	case ExprKind::Aliased:
		return lower_alias(cx, value);
	case ExprKind::Aggregate:
		// The kind alone does not settle it: a value under another class name leaves the switch
		// and is tried by the fallbacks. Case chains, windows and parameters follow the same rule.
		if (class_named(value, "AggregateExpression")) {
			return lower_aggregate(cx, value);
		}
		break;
	case ExprKind::FunctionCall:
		return lower_function_call(cx, value);
	case ExprKind::Distinct:
		return lower_distinct(cx, value);
	case ExprKind::CaseChain:
		if (class_named(value, "_CaseChain")) {
			return lower_case_chain(cx, value);
		}
		break;
	case ExprKind::Rank:
	case ExprKind::ValueWindow:
	case ExprKind::Top:
	case ExprKind::Cumsum:
	case ExprKind::Cumulative:
	case ExprKind::WindowAgg:
	case ExprKind::LagLead:
		if (class_named(value, window_class_name(kind_of(value)))) {
			return lower_window(cx, value);
		}
		break;
	case ExprKind::Parameter:
		if (class_named(value, "Parameter")) {
			return nt::parameter_leaf(as_parameter(value)->name);
		}
		break;
	default:
		break;
	}
	// Relationships and entity creations have no case of their own above, so they are recognised
	// by type.
	if (Relationship *r = as_relationship(value)) {
		return relationship_value(cx, value, *r);
	}
	if (std::optional<EntityCreationFields> entity = entity_creation_fields(value)) {
		return entity_creation(cx, *entity);
	}
	// An empty result means only that the value is none of those forms, and the search goes on.
	if (std::optional<nt::Node> node = lower_reference(cx, value)) {
		return node;
	}
	PyObject *v = value.ptr();
	// Sets and frozensets are covered along with lists and tuples. A dict is not, and goes on to
	// the later tests.
	if (PyList_Check(v) || PyTuple_Check(v) || PyAnySet_Check(v)) {
		return list_leaf(cx, value);
	}
	if (std::optional<nt::Node> node = plain_value_leaf(value)) {
		return node;
	}
	// A union under the class name "UnionQuery" was already written by lower_reference, so this
	// catches a union whose class has another name.
	if (as_union_query(value)) {
		return lower_query(cx, value);
	}
	// The last resort writes the value's text, so an unknown object still gets a node instead of
	// vanishing.
	return text_form_leaf(value);
}

// Appends nothing for None, so a parent may end up with fewer children than it has fields.
void lower_into(Lowering &cx, nb::handle value, std::vector<nt::Node> &out) {
	if (std::optional<nt::Node> node = lower(cx, value)) {
		out.push_back(std::move(*node));
	}
}

void lower_each(Lowering &cx, nb::handle items, std::vector<nt::Node> &out) {
	// Items that are None are dropped and later ones move up: a list of a, None and b gives two
	// nodes.
	for (const nb::object &item : items_of(items)) {
		lower_into(cx, item, out);
	}
}

} // namespace kelvo
