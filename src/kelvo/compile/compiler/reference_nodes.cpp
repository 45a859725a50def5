// The nodes of the other sources and their columns: value variables, wrapped frames and their
// columns, a walk's column accessors, and queries embedded as expressions with their columns.
#include "kelvo/compile/compiler/node_lowering.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/language/data/wrappers.hpp"
#include "kelvo/language/expr/concept_reference.hpp"
#include "kelvo/language/paths/path_walks.hpp"
#include "kelvo/language/query/query_objects.hpp"
#include "kelvo/language/types/types.hpp"

namespace kelvo {

namespace {

// Null means that the kind is no walk accessor; the caller tests for it before it compares class
// names.
const char *accessor_class_name(ExprKind kind) {
	switch (kind) {
	case ExprKind::PathTraversalNodeIndex:
		return "PathTraversalNodeIndex";
	case ExprKind::PathTraversalNodeAt:
		return "PathTraversalNodeAt";
	case ExprKind::PathRelationshipFieldsIndex:
		return "PathRelationshipFieldsIndex";
	case ExprKind::PathRelationshipFieldsFieldIndex:
		return "PathRelationshipFieldsFieldIndex";
	case ExprKind::PathRelationshipFieldsField:
		return "PathRelationshipFieldsField";
	default:
		return nullptr;
	}
}

// An output column's name: a value variable's own name, else col_<idx>.
std::string column_name(nb::handle projections, nb::handle idx) {
	// The name depends on what stands at that position: an expression at index 2 gives "col_2",
	// while a value variable there gives its own name.
	nb::object projection = projections[idx];
	if (kind_of(projection) == ExprKind::PrimitiveReference) {
		return field_text(nb::cast<PrimitiveReference &>(projection).var_name);
	}
	return "col_" + text_form(idx);
}

nt::Node column(const std::string &name, const std::string &owner) {
	return leaf(nt::Kind::COLUMN, escaped(name), escaped(owner));
}

} // namespace

// Tries each source and column form in turn and returns nothing when none fits, which lets lower
// go on to its later fallbacks. The branches test the class name as well as the kind or type, so a
// value of a fitting kind under another class name also falls through.
std::optional<nt::Node> lower_reference(Lowering &cx, nb::handle value) {
	ExprKind kind = kind_of(value);
	if (kind == ExprKind::PrimitiveReference && class_named(value, "PrimitiveReference")) {
		return leaf(nt::Kind::CONCEPT_SOURCE, escaped(field_text(nb::cast<PrimitiveReference &>(value).var_name)),
		            nt::token("Primitive"));
	}
	if (nb::isinstance<DataFrameWrapper>(value) && class_named(value, "DataFrameWrapper")) {
		// The display name serves as both alias and source name. The columns of the frame use the
		// same name as their owner, which is what ties them to this source.
		std::string name = field_text(wrapper_display_name(value));
		return leaf(nt::Kind::CONCEPT_SOURCE, escaped(name), escaped(name));
	}
	if (kind == ExprKind::DataColumnReference && class_named(value, "DataColumnReference")) {
		auto &c = nb::cast<DataColumnReference &>(value);
		return column(field_text(c.name), field_text(wrapper_display_name(c.wrapper)));
	}
	if (const char *name = accessor_class_name(kind); name && class_named(value, name)) {
		nb::object walk = path_accessor_traversal(value);
		ConceptReference *ref = as_concept_reference(walk);
		std::string alias = field_text(ref ? ref->alias : nb::object(walk.attr("alias")));
		std::optional<nb::object> idx = path_node_at_index(value);
		// Without an index the accessor stands for its whole column, so the node gets no child.
		if (!idx || idx->is_none()) {
			return column(path_accessor_column(kind), alias);
		}
		// The node at step i: the index rides on the column, negative counting from the walk's end.
		if (!PyLong_Check(idx->ptr()) || PyBool_Check(idx->ptr())) {
			// Python's bool is a subclass of int, so without its own test nodes(True) would be
			// read as step 1.
			raise_error(PyExc_TypeError, "nodes(i) takes an integer step index, got " +
			                                 field_text(nb::handle(idx->type()).attr("__name__")));
		}
		// For nodes(-1) the column node carries one child with the text "-1"; the column name and
		// alias stay the same as without an index.
		std::vector<nt::Node> at;
		at.push_back(value_leaf(text_form(*idx)));
		return nt::attached(nt::Kind::COLUMN, escaped(path_accessor_column(kind)), escaped(alias), std::move(at));
	}
	// An embedded query is written in full with the same lowering state as the query around it.
	if ((as_union_query(value) && class_named(value, "UnionQuery")) ||
	    (as_query(value) && class_named(value, "Query"))) {
		return lower_query(cx, value);
	}
	if (kind == ExprKind::UnionColumnReference && class_named(value, "UnionColumnReference")) {
		auto &r = nb::cast<UnionColumnReference &>(value);
		UnionQuery *u = as_union_query(r.union_query);
		nb::object queries = u ? u->queries : nb::object(r.union_query.attr("queries"));
		// A union's columns take their names from its first member query, while the owner is the
		// union's own alias. The index counts positions in that first query's projections.
		nb::object first = queries[nb::int_(0)];
		Query *q = as_query(first);
		nb::object projections = q ? q->projections : nb::object(first.attr("projections"));
		nb::object alias = u ? u->alias : nb::object(r.union_query.attr("alias"));
		return column(column_name(projections, r.idx), field_text(alias));
	}
	if (kind == ExprKind::QueryColumnReference && class_named(value, "QueryColumnReference")) {
		auto &r = nb::cast<QueryColumnReference &>(value);
		// The naming rule is the same as for a union, but projections and alias come from the one
		// query. An object that is no query of ours answers by its attributes.
		Query *q = as_query(r.query);
		nb::object projections = q ? q->projections : nb::object(r.query.attr("projections"));
		nb::object alias = q ? q->alias : nb::object(r.query.attr("alias"));
		return column(column_name(projections, r.idx), field_text(alias));
	}
	return std::nullopt;
}

} // namespace kelvo
