// kelvo_duckdb.path (beginning): PathPattern, PathTraversal, RpqPathResult, PathNodeConceptReference
// and the walk's collections and column accessors, with their fields.
#include "kelvo/paths/path_walks.hpp"

#include "kelvo/core/errors.hpp"
#include "kelvo/core/interp.hpp"
#include "kelvo/core/submodules.hpp"
#include "kelvo/paths/binders.hpp"

#include <string>

namespace kelvo {

namespace {

constexpr const char *kPath = "kelvo_duckdb.path";

using NodesCollection = PathAccessor<ExprKind::PathTraversalNodes>;
using NodeIndex = PathAccessor<ExprKind::PathTraversalNodeIndex>;
using NodeAt = PathAccessor<ExprKind::PathTraversalNodeAt>;
using FieldsCollection = PathAccessor<ExprKind::PathRelationshipFields>;
using FieldsIndex = PathAccessor<ExprKind::PathRelationshipFieldsIndex>;
using FieldsFieldIndex = PathAccessor<ExprKind::PathRelationshipFieldsFieldIndex>;
using FieldsField = PathAccessor<ExprKind::PathRelationshipFieldsField>;

// Makes a collection or accessor that holds its own reference to the walk. `idx` matters to NodeAt
// alone; the other kinds leave it None.
template <class Accessor>
nb::object accessor(nb::handle walk, nb::handle idx = nb::none()) {
	return make_node(new Accessor(nb::borrow(walk), nb::borrow(idx)));
}

// The walk's alias, read each time so that a renamed walk prints its new name.
nb::object walk_alias(nb::handle walk) {
	// A native reference is read straight from its field; any other object has to offer an `alias`
	// attribute, or the lookup raises.
	if (ConceptReference *ref = as_concept_reference(walk)) {
		return ref->alias;
	}
	return walk.attr("alias");
}

// Same two routes as walk_alias, but for the name fixed when the walk was built: renaming a walk's
// alias afterwards does not change it.
nb::object walk_var_name(nb::handle walk) {
	if (PathTraversal *t = as_path_traversal(walk)) {
		return t->var_name;
	}
	return walk.attr("_var_name");
}

// Binds an accessor that knows nothing but its walk, so `__init__` takes one argument and `idx` is
// not exposed. The repr lambda keeps the `column` pointer, not a copy of the text, so callers must
// pass a string that lives as long as the module, such as a literal.
template <class Accessor>
void bind_accessor(nb::module_ &m, const char *name, const char *doc, const char *column) {
	nb::class_<Accessor, BaseExpression>(m, name, doc, nb::type_slots(gc_slots<Accessor>()))
	    .def(
	        "__init__", [](Accessor *self, nb::object walk) { new (self) Accessor(std::move(walk)); },
	        "traversal"_a.none())
	    .def_rw("traversal", &Accessor::traversal, nb::arg("value").none())
	    .def("__repr__", [column](Accessor &a) { return Text().str(walk_alias(a.traversal)).lit(column).done(); });
}

// The stub's variable name is the walk alias without its "_tbl" ending.
nb::object var_name_of(nb::handle alias) {
	std::string text = text_of(alias);
	const std::string suffix = "_tbl";
	// The size test is strict, so an alias that is nothing but the ending keeps its text instead
	// of becoming empty. For "walk_tbl", 8 is more than 4 and the last four characters match,
	// which leaves "walk"; "walk" itself comes back unchanged.
	if (text.size() > suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
		text.resize(text.size() - suffix.size());
	}
	return nb::str(text.c_str(), text.size());
}

} // namespace

PathTraversal *as_path_traversal(nb::handle h) {
	// An instance whose `__init__` has not finished has the right Python type but possibly no
	// constructed C++ object behind it. The readiness test keeps such an instance from being read,
	// here and in the three lookups below.
	if (!h.ptr() || !nb::isinstance<PathTraversal>(h) || !nb::inst_ready(h)) {
		return nullptr;
	}
	return nb::inst_ptr<PathTraversal>(h);
}

RpqPathResult *as_rpq_path_result(nb::handle h) {
	if (!h.ptr() || !nb::isinstance<RpqPathResult>(h) || !nb::inst_ready(h)) {
		return nullptr;
	}
	return nb::inst_ptr<RpqPathResult>(h);
}

PathNodeConceptReference *as_path_node_reference(nb::handle h) {
	if (!h.ptr() || !nb::isinstance<PathNodeConceptReference>(h) || !nb::inst_ready(h)) {
		return nullptr;
	}
	return nb::inst_ptr<PathNodeConceptReference>(h);
}

PathPattern *as_path_pattern(nb::handle h) {
	// PathPattern is not a ConceptReference or any other expression, so it is recognised by its
	// Python type and not by a kind tag.
	if (!h.ptr() || !nb::isinstance<PathPattern>(h) || !nb::inst_ready(h)) {
		return nullptr;
	}
	return nb::inst_ptr<PathPattern>(h);
}

nb::object path_accessor_traversal(nb::handle h) {
	switch (kind_of(h)) {
	case ExprKind::PathTraversalNodes:
	case ExprKind::PathTraversalNodeIndex:
	case ExprKind::PathTraversalNodeAt:
	case ExprKind::PathRelationshipFields:
	case ExprKind::PathRelationshipFieldsIndex:
	case ExprKind::PathRelationshipFieldsFieldIndex:
	case ExprKind::PathRelationshipFieldsField:
		// Every one of them is a PathAccessor: the layout is the same whatever the tag.
		return static_cast<NodesCollection *>(as_expression(h))->traversal;
	default:
		// This is a null object and not Python's None, so callers test is_valid() before they use
		// it.
		return {};
	}
}

const char *path_accessor_column(ExprKind kind) {
	switch (kind) {
	// Node positions and relationship-field positions read the same column name. These names also
	// appear, with a leading dot, in the repr texts given in bind_path_walks; the two sets have to
	// stay in step.
	case ExprKind::PathTraversalNodeIndex:
	case ExprKind::PathRelationshipFieldsIndex:
		return "step";
	case ExprKind::PathTraversalNodeAt:
		return "node_id";
	case ExprKind::PathRelationshipFieldsFieldIndex:
		return "fidx";
	case ExprKind::PathRelationshipFieldsField:
		return "field_1";
	default:
		return nullptr;
	}
}

void bind_path_walks(nb::module_ &) {
	nb::module_ m = submodule(kPath);

	nb::class_<PathPattern>(m, "PathPattern", nb::dynamic_attr(), nb::type_slots(gc_slots<PathPattern>()))
	    .def(
	        "__init__",
	        [](PathPattern *self, nb::object model, nb::object args) {
		        // Each pattern starts with a list of its own, so filters added to one pattern
		        // never show up in another.
		        new (self) PathPattern{std::move(model), std::move(args), nb::list()};
	        },
	        "model"_a.none(), "args"_a.none())
	    .def_rw("model", &PathPattern::model, nb::arg("value").none())
	    .def_rw("args", &PathPattern::args, nb::arg("value").none())
	    .def_rw("_where_filters", &PathPattern::where_filters, nb::arg("value").none())
	    .def("where", [](nb::handle self, nb::args filters) {
		    // Appends through the Python method because `_where_filters` can be reassigned from
		    // Python to an object that is not a list. The pattern is changed in place and
		    // returned, so calls can be chained and other holders of the same pattern see the new
		    // filters.
		    for (nb::handle f : filters) {
			    nb::cast<PathPattern &>(self).where_filters.attr("append")(f);
		    }
		    return nb::borrow(self);
	    });

	nb::class_<NodesCollection, BaseExpression>(m, "PathTraversalNodes",
	                                            "Represents all nodes along the path traversal.",
	                                            nb::type_slots(gc_slots<NodesCollection>()))
	    .def(
	        "__init__", [](NodesCollection *self, nb::object walk) { new (self) NodesCollection(std::move(walk)); },
	        "traversal"_a.none())
	    .def_rw("traversal", &NodesCollection::traversal, nb::arg("value").none())
	    .def("__getitem__",
		     [](NodesCollection &c, nb::handle key) {
		         // "index" is the only key the node collection knows; a particular node is reached
		         // by calling the collection, as in nodes(2), and not by subscripting it.
		         if (text_is(key, "index")) {
			         return accessor<NodeIndex>(c.traversal);
		         }
		         raise_key_error(key);
	         })
	    .def(
	        "__call__", [](NodesCollection &c, nb::handle idx) { return accessor<NodeAt>(c.traversal, idx); },
	        "idx"_a.none());
	bind_accessor<NodeIndex>(m, "PathTraversalNodeIndex", "Represents the position/index of nodes along the path.",
	                         ".step");
	// Bound by hand because, unlike the accessors that go through bind_accessor, it takes a
	// position as well and lets Python read and replace it.
	nb::class_<NodeAt, BaseExpression>(m, "PathTraversalNodeAt",
	                                   "Represents the node at a specific path index constraint.",
	                                   nb::type_slots(gc_slots<NodeAt>()))
	    .def(
	        "__init__", [](NodeAt *self, nb::object walk, nb::object idx) { new (self) NodeAt(std::move(walk), idx); },
	        "traversal"_a.none(), "idx"_a.none())
	    .def_rw("traversal", &NodeAt::traversal, nb::arg("value").none())
	    .def_rw("idx", &NodeAt::idx, nb::arg("value").none())
	    .def("__repr__", [](NodeAt &a) { return Text().str(walk_alias(a.traversal)).lit(".node_id").done(); });

	nb::class_<FieldsCollection, BaseExpression>(m, "PathRelationshipFields",
	                                             nb::type_slots(gc_slots<FieldsCollection>()))
	    .def(
	        "__init__", [](FieldsCollection *self, nb::object walk) { new (self) FieldsCollection(std::move(walk)); },
	        "traversal"_a.none())
	    .def_rw("traversal", &FieldsCollection::traversal, nb::arg("value").none())
	    .def("__getitem__", [](FieldsCollection &c, nb::handle key) {
		    // The key names differ from the columns they lead to: "index" gives step,
		    // "field_index" gives fidx and "field" gives field_1.
		    if (text_is(key, "index")) {
			    return accessor<FieldsIndex>(c.traversal);
		    }
		    if (text_is(key, "field_index")) {
			    return accessor<FieldsFieldIndex>(c.traversal);
		    }
		    if (text_is(key, "field")) {
			    return accessor<FieldsField>(c.traversal);
		    }
		    raise_key_error(key);
	    });
	bind_accessor<FieldsIndex>(m, "PathRelationshipFieldsIndex", "", ".step");
	bind_accessor<FieldsFieldIndex>(m, "PathRelationshipFieldsFieldIndex", "", ".fidx");
	bind_accessor<FieldsField>(m, "PathRelationshipFieldsField", "", ".field_1");

	nb::class_<PathTraversal, ConceptReference>(m, "PathTraversal", nb::type_slots(gc_slots<PathTraversal>()))
	    .def(
	        "__init__",
	        [](PathTraversal *self, nb::object cpt, nb::object alias, nb::object pattern) {
		        // `alias` and `pattern` are copied and not moved, because both are read again
		        // below.
		        new (self) PathTraversal(std::move(cpt), alias, pattern);
		        nb::handle me = nb::find(self);
		        // nanobind would mark the instance only after `__init__` returns. Doing it here
		        // makes as_path_traversal accept the walk while its collections are being built,
		        // and has the destructor run if a later step throws. It must follow the
		        // construction above, or an object that does not exist yet would count as usable.
		        nb::inst_mark_ready(me);
		        PathPattern *p = as_path_pattern(pattern);
		        // Read once: a model assigned to the pattern later does not reach walks that
		        // already exist. A `pattern` argument that is no PathPattern leaves the model
		        // None.
		        self->model = p ? p->model : nb::none();
		        self->var_name = var_name_of(alias);
		        // The walk holds both collections and each collection holds the walk, a cycle that
		        // reference counting alone cannot free. Python's collector has to see it, so every
		        // object field must stay listed in visit_refs.
		        self->nodes = accessor<NodesCollection>(me);
		        self->relationship_fields = accessor<FieldsCollection>(me);
	        },
	        "concept"_a.none(), "alias"_a.none(), "pattern"_a.none())
	    .def_rw("pattern", &PathTraversal::pattern, nb::arg("value").none())
	    .def_rw("model", &PathTraversal::model, nb::arg("value").none())
	    .def_rw("_var_name", &PathTraversal::var_name, nb::arg("value").none())
	    .def_rw("nodes", &PathTraversal::nodes, nb::arg("value").none())
	    .def_rw("relationship_fields", &PathTraversal::relationship_fields, nb::arg("value").none());

	nb::class_<RpqPathResult, ConceptReference>(m, "RpqPathResult", nb::type_slots(gc_slots<RpqPathResult>()))
	    .def(nb::init<nb::object, nb::object, nb::object>(), "concept"_a.none(), "alias"_a.none(), "query"_a.none())
	    .def_rw("query", &RpqPathResult::query, nb::arg("value").none());

	nb::class_<PathNodeConceptReference, ConceptReference>(
	    m, "PathNodeConceptReference", "Represents a ConceptReference bound to path node traversal.",
	    nb::type_slots(gc_slots<PathNodeConceptReference>()))
	    .def(
	        "__init__",
	        [](PathNodeConceptReference *self, nb::object cpt, nb::object walk) {
		        // Must be built before `walk` is moved from on the next line. A walk with the
		        // alias "walk_tbl" has the variable name "walk", so its cast nodes get the alias
		        // "walk_node".
		        nb::object alias = Text().str(walk_var_name(walk)).lit("_node").done();
		        new (self) PathNodeConceptReference(std::move(cpt), std::move(alias), std::move(walk));
	        },
	        "concept"_a.none(), "traversal"_a.none())
	    .def_rw("traversal", &PathNodeConceptReference::traversal, nb::arg("value").none());
}

} // namespace kelvo
