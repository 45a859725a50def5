// kelvo_duckdb.path: PathPattern, PathTraversal, RpqPathResult, PathNodeConceptReference, the walk's
// collections and column accessors, and the stub concepts and names of the two variable kinds.
#include "kelvo/language/paths/path_walks.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/expr/schema_hooks.hpp"
#include "kelvo/language/paths/binders.hpp"

#include <string>
#include <utility>
#include <vector>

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

// Makes an accessor from C++ that takes its own references to the walk and the index. A walk in
// turn holds its `nodes` and `relationship_fields` collections, so the two sides form a reference
// cycle, which visit_refs on both has to report for the garbage collector to free them.
template <class Accessor>
nb::object accessor(nb::handle walk, nb::handle idx = nb::none()) {
	return make_node(new Accessor(nb::borrow(walk), nb::borrow(idx)));
}

// The walk's alias, read each time so that a renamed walk prints its new name.
nb::object walk_alias(nb::handle walk) {
	// The typed field is read directly when the walk is a ConceptReference. The constructors below
	// accept other objects as a walk, and for those the plain Python attribute is used, which
	// raises if it is absent.
	if (ConceptReference *ref = as_concept_reference(walk)) {
		return ref->alias;
	}
	return walk.attr("alias");
}

// Reads the name from the typed field of a walk, or else from the object's `_var_name` attribute.
// The attribute read raises when there is no such name, whereas traversal_var_name answers None
// for the same object.
nb::object walk_var_name(nb::handle walk) {
	if (PathTraversal *t = as_path_traversal(walk)) {
		return t->var_name;
	}
	return walk.attr("_var_name");
}

// Binds an accessor class whose constructor takes just the walk, leaving `idx` as None. The repr
// keeps the `column` pointer for the life of the class, so pass a string literal. With ".step", a
// walk whose alias is path_var_q0_tbl prints as path_var_q0_tbl.step.
template <class Accessor>
void bind_accessor(nb::module_ &m, const char *name, const char *doc, const char *column) {
	nb::class_<Accessor, BaseExpression>(m, name, doc, nb::type_slots(gc_slots<Accessor>()))
	    .def(
	        "__init__", [](Accessor *self, nb::object walk) { new (self) Accessor(std::move(walk)); },
	        "traversal"_a.none())
	    .def_rw("traversal", &Accessor::traversal, nb::arg("value").none())
	    .def("__repr__", [column](Accessor &a) { return Text().str(walk_alias(a.traversal)).lit(column).done(); });
}

using StubSpecs = std::vector<std::pair<const char *, const char *>>;

// Each pair is the property name a query writes, then the column it reads. The node_id column has
// no entry here, so a walk's stub gets no property for it; path_accessor_column names it for the
// node-at accessor.
const StubSpecs kPathStubProps = {
    {"path_id", "path_id"}, {"step", "step"}, {"length", "length"}, {"fidx", "fidx"}, {"field_1", "field_1"}};
// Property and column differ for two entries: `group` reads group_num and `rank` reads rank_num.
// Code that works on columns must therefore take the second item of the pair.
const StubSpecs kRpqStubProps = {{"path_id", "path_id"}, {"length", "length"}, {"src", "src"},
                                 {"dst", "dst"},         {"nodes", "nodes"},   {"labels", "labels"},
                                 {"group", "group_num"}, {"rank", "rank_num"}};

// Turns a layout table into a tuple of (property, column) tuples. The result is both the class's
// `_stub_props` and the tag stored on the stubs, so it is immutable on purpose of being shared.
nb::tuple specs_tuple(const StubSpecs &specs) {
	nb::list out;
	for (auto &[prop, column] : specs) {
		out.append(nb::make_tuple(nb::str(prop), nb::str(column)));
	}
	return nb::tuple(out);
}

// Layout tags compare by value, pair by pair, whatever sequence type holds them.
bool same_specs(nb::handle a, nb::handle b) {
	// None is what a concept without a layout tag gives, and it matches no layout. The sequence
	// test comes before nb::len, which would throw for something like a number instead of
	// reporting a mismatch.
	if (a.is_none() || !PySequence_Check(a.ptr()) || nb::len(a) != nb::len(b)) {
		return false;
	}
	for (size_t i = 0, n = nb::len(b); i < n; ++i) {
		// The outer holder may be a list or a tuple, but the pairs themselves are compared with
		// Python equality, under which ("step", "step") differs from ["step", "step"]. Layouts
		// passed in from Python should therefore hold tuples.
		if (!a[nb::int_(i)].equal(b[nb::int_(i)])) {
			return false;
		}
	}
	return true;
}

// Passes the length along, so a name with a NUL character inside is not cut short.
nb::str text(const std::string &s) {
	return nb::str(s.c_str(), s.size());
}

// Makes the alias for `ref` from a variable name and a suffix: path_var_q0 with "_tbl" gives
// path_var_q0_tbl. The hook is handed the reference that will carry the alias, so the Python
// object must exist first. That is why the constructors below start with a None alias and set it
// afterwards.
nb::object alias_of(const std::string &name, const char *suffix, nb::handle ref) {
	return schema_hooks().callable_string(text(name + suffix), ref);
}

// The stub is pure schema: unsynced, so neither it nor its members issue DDL or register.
nb::object make_stub(nb::handle model, const std::string &name, nb::handle specs) {
	nb::object stub = model.attr("Concept")(text(name), "sync"_a = false);
	// The stub is identified by `path_id` alone, declared with the Python type str.
	nb::dict identity;
	identity["path_id"] = nb::handle(reinterpret_cast<PyObject *>(&PyUnicode_Type));
	// The concept's own (empty) identity map gives the class its identity maps are made of.
	nb::object dict_class = nb::borrow(stub.attr("identify_by").type());
	stub.attr("identify_by") = dict_class(stub, identity);
	nb::object members = stub.attr("properties");
	for (nb::handle pair : nb::iter(specs)) {
		nb::object prop = pair[nb::int_(0)], column = pair[nb::int_(1)];
		// For the concept path_var_q0_tbl and the property length, the reading is
		// "{Concept:path_var_q0_tbl} has length".
		nb::object reading = Text().lit("{Concept:").lit(name.c_str()).lit("} has ").str(prop).done();
		members[prop] = model.attr("Property")(reading, "column_name"_a = column, "short_name"_a = prop);
	}
	// This tag is what traversal_stub compares to decide whether a name can be reused. It is
	// written last, so a stub whose setup threw halfway has no tag and does not pass for a
	// finished one.
	stub.attr("_traversal_stub_props") = specs;
	return stub;
}

// Finds or makes the stub concept for a variable name, looking up path_var_q0_tbl for path_var_q0.
// There are three outcomes: a concept already there with the same layout is reused, one with
// another layout or no tag gives None, and a free name gets a new stub. Callers must handle None
// as a name they cannot use.
nb::object traversal_stub(nb::handle model, const std::string &var_name, nb::handle specs) {
	std::string name = var_name + "_tbl";
	nb::object found = model_concepts(model).attr("get")(text(name));
	if (!found.is_none()) {
		return same_specs(attr_or(found, "_traversal_stub_props", nb::none()), specs) ? found : nb::none();
	}
	return make_stub(model, name, specs);
}

// Picks the next usable variable name for a prefix and returns it with its stub. Numbers count up
// from the model's counter for that prefix, skipping names that traversal_stub refuses. If a
// model's own concept is called path_var_q0_tbl, index 0 is refused, the walk becomes path_var_q1
// and the counter is left at 2. The loop ends at the first name that is free or has a stub of this
// layout.
nb::tuple claim_traversal_var(nb::handle model, const std::string &prefix, nb::handle specs) {
	nb::dict storage = instance_dict(model);
	// The counters live in the model's own instance dict, keyed by prefix, so models number their
	// variables separately, and path_var and rpq_var do not use up each other's numbers. A stored
	// None counts as no counters yet.
	nb::object gen = storage.contains("_traversal_var_gen") ? nb::object(storage["_traversal_var_gen"]) : nb::none();
	if (gen.is_none()) {
		gen = nb::dict();
		storage["_traversal_var_gen"] = gen;
	}
	nb::str key = text(prefix);
	long index = nb::cast<long>(gen.attr("get")(key, 0));
	while (true) {
		std::string var_name = prefix + "_q" + std::to_string(index);
		nb::object stub = traversal_stub(model, var_name, specs);
		++index;
		if (!stub.is_none()) {
			// Saved once a name is settled, so the next claim starts past it. If making the stub
			// throws, the counter keeps its old value.
			gen[key] = nb::int_(index);
			return nb::make_tuple(text(var_name), stub);
		}
	}
}

nb::object stub_member(nb::handle stub, const char *name) {
	return stub.attr("properties")[name];
}

// Calls the base class's `__getattr__` by name. The walk and the path-query result define their
// own, so an ordinary attribute read on `self` from inside those would come back to them and
// recurse.
nb::object concept_reference_getattr(nb::handle self, nb::handle name) {
	return nb::type<ConceptReference>().attr("__getattr__")(self, name);
}

// The shared steps of a rename: nothing changes for the current name or a name whose stub is not
// of this layout; else the name, the stub and the alias follow. Returns whether it renamed.
template <class Variable>
bool rebind(nb::handle self, Variable &v, nb::handle var_name) {
	// Stopping here for the current name also spares the caller from remaking what hangs off the
	// name, since false means there is nothing to refresh.
	if (v.var_name.equal(var_name)) {
		return false;
	}
	// The layout comes from the Python class of `self`, which lets walks and path-query results
	// share this code while each accepts stubs of its own layout.
	nb::object stub = traversal_stub(v.model, text_of(var_name), nb::handle(self.type()).attr("_stub_props"));
	if (stub.is_none()) {
		return false;
	}
	// The stub is settled before the first assignment, so a refused name leaves the name, the stub
	// and the alias agreeing with each other. The new alias is made from the new name and stays
	// tied to the same reference.
	v.var_name = nb::borrow(var_name);
	v.cpt = stub;
	v.alias = alias_of(text_of(var_name), "_tbl", self);
	return true;
}

// Prints the variable as its identity property, for example path_var_q0_tbl.path_id, and follows a
// rename because it reads the current alias.
nb::str variable_repr(ConceptReference &r) {
	return Text().str(r.alias).lit(".path_id").done();
}

// The message of the AttributeError that the static `ref` raises. The error comes from the call
// and not from the lookup, so hasattr(PathTraversal, "ref") is still true.
constexpr const char *kNoRef =
    "PathTraversal.ref() does not exist because a walk is not bound that way here. all_paths() already RETURNS the "
    "traversal variable, and the endpoints are bound by passing references into model.path() rather than by "
    "p.nodes(0, x):\n"
    "    u, b = Item.lookup(), Item.lookup()\n"
    "    p = model.path(u, Item.connected_to.repeat(1, MAX_HOPS), b).all_paths()\n"
    "    model.select(u.id, b.id, p.path_id, p.length)\n"
    "For two INDEPENDENT traversals over the same pattern, call all_paths() twice -- each call gets its own variable "
    "name, so they never alias. Note that a projection over a path yields one row per NODE, so counting walks means "
    "counting DISTINCT p.path_id.";

// The member `edges` of a path-query result: ["label"] names the labels column.
struct RpqEdgesAccessor : BaseExpression {
	// The result holds this accessor in its `edges`, and the accessor holds the result here.
	// visit_refs must report this field, or the cycle could not be collected.
	nb::object result;

	explicit RpqEdgesAccessor(nb::object r) : BaseExpression(ExprKind::Other), result(std::move(r)) {
	}
	~RpqEdgesAccessor() override {
		release_children();
	}
	void visit_refs(RefVisitor f) override {
		f(result);
	}
};

} // namespace

PathTraversal *as_path_traversal(nb::handle h) {
	// The ready test turns away an object made with `__new__` whose `__init__` has not run: its
	// type is right, but its C++ part is not constructed yet. The three casts that follow make the
	// same test for the same reason.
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
		// An empty handle and not Python None, because None can be the walk of a real accessor:
		// the constructors accept it.
		return {};
	}
}

// Maps an accessor's tag to its column. The position of a node and the position of a
// relationship's fields both read `step`, while the field index has its own column, `fidx`. The
// reprs bound in bind_path_walks spell the same names with a leading dot, so the two places have
// to change together.
const char *path_accessor_column(ExprKind kind) {
	switch (kind) {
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
		// The two collections end here as well: they name no column until they are indexed or
		// called.
		return nullptr;
	}
}

void bind_path_walks(nb::module_ &) {
	// The same Python module that bind_path puts RepeatPattern into. The classes below derive from
	// BaseExpression and ConceptReference, and nanobind needs a base class registered before a
	// class derived from it.
	nb::module_ m = submodule(kPath);

	nb::class_<PathPattern>(m, "PathPattern", "Represents a path pattern before calling .all_paths().",
	                        nb::dynamic_attr(), nb::type_slots(gc_slots<PathPattern>()))
	    .def(
	        "__init__",
	        [](PathPattern *self, nb::object model, nb::object args) {
		        // The filters start as a new list for this pattern; the model and the arguments
		        // are kept as they were given.
		        new (self) PathPattern{std::move(model), std::move(args), nb::list()};
	        },
	        "model"_a.none(), "args"_a.none())
	    .def_rw("model", &PathPattern::model, nb::arg("value").none())
	    .def_rw("args", &PathPattern::args, nb::arg("value").none())
	    .def_rw("_where_filters", &PathPattern::where_filters, nb::arg("value").none())
	    .def("where",
		     [](nb::handle self, nb::args filters) {
		         // Filters are appended to the pattern itself, and the same pattern is returned so
		         // that calls can be chained. A walk keeps a reference to its pattern and not a
		         // copy, so a filter added after all_paths() also shows on the pattern of walks
		         // already made.
		         for (nb::handle f : filters) {
			         nb::cast<PathPattern &>(self).where_filters.attr("append")(f);
		         }
		         return nb::borrow(self);
	         })
	    // A new traversal, with a name of its own, on every call.
	    .def("all_paths", [](nb::handle self) { return nb::type<PathTraversal>()(self); });

	nb::class_<NodesCollection, BaseExpression>(m, "PathTraversalNodes",
	                                            "Represents all nodes along the path traversal.",
	                                            nb::type_slots(gc_slots<NodesCollection>()))
	    .def(
	        "__init__", [](NodesCollection *self, nb::object walk) { new (self) NodesCollection(std::move(walk)); },
	        "traversal"_a.none())
	    .def_rw("traversal", &NodesCollection::traversal, nb::arg("value").none())
	    .def("__getitem__",
		     [](NodesCollection &c, nb::handle key) {
		         // Indexing a walk's nodes accepts the key "index" and raises KeyError for
		         // anything else; a particular node is reached by calling the collection, as in
		         // nodes(0).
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
	// Bound by hand and not through bind_accessor because its constructor takes an index too. The
	// repr leaves the index out, so nodes(0) and nodes(3) of one walk print alike.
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
		    // Three keys lead to three columns: "index" to step, "field_index" to fidx and "field"
		    // to field_1. Other keys raise KeyError.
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

	// The constructors capture these tuples, while a rename reads `_stub_props` from the class.
	// Replacing the class attribute from Python would thus change the layout that renames accept
	// but not the one new variables claim.
	nb::tuple path_specs = specs_tuple(kPathStubProps), rpq_specs = specs_tuple(kRpqStubProps);
	m.attr("_PATH_STUB_PROPS") = path_specs;
	m.attr("_RPQ_STUB_PROPS") = rpq_specs;
	// Python callers get None when the name belongs to a concept of another layout, just as the
	// C++ callers do.
	m.def(
	    "_traversal_stub",
	    [](nb::handle model, const std::string &var_name, nb::handle specs) {
		    return traversal_stub(model, var_name, specs);
	    },
	    "model"_a, "var_name"_a, "prop_specs"_a);
	// Returns the pair (variable name, stub) and advances the model's counter for the prefix, so
	// two calls give two names.
	m.def(
	    "_claim_traversal_var",
	    [](nb::handle model, const std::string &prefix, nb::handle specs) {
		    return claim_traversal_var(model, prefix, specs);
	    },
	    "model"_a, "prefix"_a, "prop_specs"_a);

	nb::class_<PathTraversal, ConceptReference> walk(
	    m, "PathTraversal", "Represents the queryable path traversal instance returned by all_paths().",
	    nb::type_slots(gc_slots<PathTraversal>()));
	// The constructor passes this prefix as a literal of its own and does not read the attribute,
	// so a change here has to be made there too.
	walk.attr("_var_prefix") = "path_var";
	walk.attr("_stub_props") = path_specs;
	walk.def_static("ref", [](nb::args) -> nb::object { raise_error(PyExc_AttributeError, kNoRef); })
	    .def(
	        "__init__",
	        [path_specs](PathTraversal *self, nb::object pattern) {
		        // A pattern that is not a PathPattern will do as long as it has a `model`
		        // attribute. The name and stub are claimed before the C++ object is built, so a
		        // failure up to that point leaves nothing to destroy.
		        PathPattern *p = as_path_pattern(pattern);
		        nb::object model = p ? p->model : nb::object(pattern.attr("model"));
		        nb::tuple claimed = claim_traversal_var(model, "path_var", path_specs);
		        nb::object name = claimed[0], stub = claimed[1];
		        new (self) PathTraversal(stub, std::move(pattern), std::move(model), name);
		        nb::handle me = nb::find(self);
		        // The lines below hand this object out as a Python object, and casts such as
		        // as_path_traversal refuse it until it is ready. nanobind would otherwise mark it
		        // ready after this function returns, which is too late.
		        nb::inst_mark_ready(me);
		        self->alias = alias_of(text_of(name), "_tbl", me);
		        self->nodes = accessor<NodesCollection>(me);
		        // A reference to the stub's `length` property, read through this walk. It names
		        // one particular stub's property, so `_rebind_traversal_var` has to make it again.
		        self->length = new_property_reference(me, nb::str("length"), stub_member(stub, "length"));
		        self->relationship_fields = accessor<FieldsCollection>(me);
	        },
	        "pattern"_a.none())
	    .def(
	        "_rebind_traversal_var",
	        [](nb::handle self, nb::handle var_name) {
		        auto &t = nb::cast<PathTraversal &>(self);
		        if (!rebind(self, t, var_name)) {
			        return;
		        }
		        // The old reference still points at the property of the previous stub. The two
		        // collections need no such refresh: they hold the walk and read its alias when
		        // asked.
		        t.length = new_property_reference(self, nb::str("length"), stub_member(t.cpt, "length"));
		        nb::dict own = instance_dict(self);
		        // Casts of the walk's nodes have aliases made from its name, so they follow the
		        // rename: from path_var_q1 to path_var_q4, path_var_q1_node becomes
		        // path_var_q4_node. The map must hold nothing but concept references, which is
		        // what path_node_reference puts there.
		        if (own.contains("_node_concept_refs")) {
			        for (nb::handle ref : own["_node_concept_refs"].attr("values")()) {
				        as_concept_reference(ref)->alias = alias_of(text_of(var_name), "_node", ref);
			        }
		        }
	        },
	        "var_name"_a.none())
	    .def("__getattr__",
		     [](nb::handle self, nb::handle name) -> nb::object {
		         // These names are answered before the base lookup. `length` is also a property of
		         // the stub, and the reference stored on the walk has to win over one found
		         // through the concept.
		         auto &t = nb::cast<PathTraversal &>(self);
		         if (text_is(name, "nodes")) {
			         return t.nodes;
		         }
		         if (text_is(name, "length")) {
			         return t.length;
		         }
		         if (text_is(name, "relationship_fields")) {
			         return t.relationship_fields;
		         }
		         return concept_reference_getattr(self, name);
	         })
	    .def("__getitem__", [](nb::handle self, nb::handle key) { return nb::getattr(self, key); })
	    .def("__repr__", [](PathTraversal &t) { return variable_repr(t); })
	    .def_rw("pattern", &PathTraversal::pattern, nb::arg("value").none())
	    .def_rw("model", &PathTraversal::model, nb::arg("value").none())
	    .def_rw("_var_name", &PathTraversal::var_name, nb::arg("value").none())
	    .def_rw("nodes", &PathTraversal::nodes, nb::arg("value").none())
	    .def_rw("length", &PathTraversal::length, nb::arg("value").none())
	    .def_rw("relationship_fields", &PathTraversal::relationship_fields, nb::arg("value").none());

	nb::class_<RpqEdgesAccessor, BaseExpression>(m, "RpqEdgesAccessor", nb::type_slots(gc_slots<RpqEdgesAccessor>()))
	    .def(
	        "__init__",
	        [](RpqEdgesAccessor *self, nb::object result) { new (self) RpqEdgesAccessor(std::move(result)); },
	        "result"_a.none())
	    .def_rw("result", &RpqEdgesAccessor::result, nb::arg("value").none())
	    .def("__getitem__", [](RpqEdgesAccessor &e, nb::handle key) {
		    if (!text_is(key, "label")) {
			    raise_key_error(key);
		    }
		    // `labels` is not a field of the result, so it is looked up through the result on
		    // every access, and this accessor needs no update when the result is renamed.
		    return nb::getattr(e.result, "labels");
	    });

	// Built along the same lines as the walk, but it stores no property references of its own.
	// That is why its `_rebind_traversal_var` can ignore what rebind returns: nothing is left to
	// refresh.
	nb::class_<RpqPathResult, ConceptReference> result(m, "RpqPathResult", nb::type_slots(gc_slots<RpqPathResult>()));
	result.attr("_var_prefix") = "rpq_var";
	result.attr("_stub_props") = rpq_specs;
	result
	    .def(
	        "__init__",
	        [rpq_specs](RpqPathResult *self, nb::object query) {
		        // The query is reached through its Python attribute, so any object with a `model`
		        // will serve.
		        nb::object model = query.attr("model");
		        nb::tuple claimed = claim_traversal_var(model, "rpq_var", rpq_specs);
		        nb::object name = claimed[0], stub = claimed[1];
		        new (self) RpqPathResult(stub, std::move(query), std::move(model), name);
		        nb::handle me = nb::find(self);
		        // Marked ready early for the same reason as in the walk's constructor.
		        nb::inst_mark_ready(me);
		        self->alias = alias_of(text_of(name), "_tbl", me);
		        self->edges = make_node(new RpqEdgesAccessor(nb::borrow(me)));
	        },
	        "query"_a.none())
	    .def(
	        "_rebind_traversal_var",
	        [](nb::handle self, nb::handle var_name) { rebind(self, nb::cast<RpqPathResult &>(self), var_name); },
	        "var_name"_a.none())
	    .def("__getattr__",
		     [](nb::handle self, nb::handle name) -> nb::object {
		         if (text_is(name, "edges")) {
			         return nb::cast<RpqPathResult &>(self).edges;
		         }
		         return concept_reference_getattr(self, name);
	         })
	    .def("__repr__", [](RpqPathResult &r) { return variable_repr(r); })
	    .def_rw("query", &RpqPathResult::query, nb::arg("value").none())
	    .def_rw("model", &RpqPathResult::model, nb::arg("value").none())
	    .def_rw("_var_name", &RpqPathResult::var_name, nb::arg("value").none())
	    .def_rw("edges", &RpqPathResult::edges, nb::arg("value").none());

	nb::class_<PathNodeConceptReference, ConceptReference>(
	    m, "PathNodeConceptReference", "Represents a ConceptReference bound to path node traversal.",
	    nb::type_slots(gc_slots<PathNodeConceptReference>()))
	    .def(
	        "__init__",
	        [](PathNodeConceptReference *self, nb::object cpt, nb::object walk) {
		        // The name is read while `walk` is still held, since the construction below moves
		        // it into the reference.
		        nb::object name = walk_var_name(walk);
		        new (self) PathNodeConceptReference(std::move(cpt), nb::none(), std::move(walk));
		        nb::handle me = nb::find(self);
		        nb::inst_mark_ready(me);
		        // The alias is stored here, while the repr asks the walk for its name each time. A
		        // rename reaches the alias through the walk's `_node_concept_refs`, where
		        // path_node_reference enters the references it makes.
		        self->alias = alias_of(text_of(name), "_node", me);
	        },
	        "concept"_a.none(), "traversal"_a.none())
	    .def("__repr__",
		     [](PathNodeConceptReference &r) { return Text().str(walk_var_name(r.traversal)).lit("_node").done(); })
	    .def_rw("traversal", &PathNodeConceptReference::traversal, nb::arg("value").none());
}

nb::object new_path_pattern(nb::handle model, nb::handle args) {
	return nb::type<PathPattern>()(model, args);
}

nb::object path_node_reference(nb::handle cpt, const std::string &concept_name, nb::handle nodes) {
	// `nodes` must be one of a walk's collections or accessors; for anything else the walk comes
	// back empty and the attribute read below has nothing to work on.
	nb::object traversal = path_accessor_traversal(nodes);
	nb::object refs = attr_or(traversal, "_node_concept_refs", nb::none());
	if (refs.is_none()) {
		refs = nb::dict();
		nb::setattr(traversal, "_node_concept_refs", refs);
	}
	nb::str name = text(concept_name);
	// The key is the concept's name, so a second cast to that name returns the first reference,
	// made with the first `cpt`, and both uses mean the same node. Casts to two different concepts
	// give two references, but their aliases are the same, since the alias depends on the walk
	// alone.
	if (!nb::cast<bool>(refs.attr("__contains__")(name))) {
		refs[name] = nb::type<PathNodeConceptReference>()(cpt, traversal);
	}
	return refs[name];
}

nb::object traversal_var_name(nb::handle h) {
	if (PathTraversal *t = as_path_traversal(h)) {
		return t->var_name;
	}
	if (RpqPathResult *r = as_rpq_path_result(h)) {
		return r->var_name;
	}
	// Looks in the instance's own dict, so a `_var_name` that sits on the class or is answered by
	// a `__getattr__` does not make an object a traversal variable.
	nb::object dict = generic_attr_opt(h, "__dict__");
	if (dict.is_valid() && PyDict_Check(dict.ptr())) {
		// PyDict_GetItemString lends its result, so the borrow takes a reference of our own before
		// returning it.
		if (PyObject *n = PyDict_GetItemString(dict.ptr(), "_var_name")) {
			return nb::borrow(n);
		}
	}
	return nb::none();
}

std::optional<nb::object> path_node_at_index(nb::handle h) {
	// The tag is a template argument of PathAccessor, so a match fixes the exact type that the
	// cast below names.
	if (kind_of(h) != ExprKind::PathTraversalNodeAt) {
		return std::nullopt;
	}
	return static_cast<NodeAt *>(as_expression(h))->idx;
}

} // namespace kelvo
