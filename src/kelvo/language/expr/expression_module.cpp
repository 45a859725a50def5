// kelvo_duckdb.expression: the root node class, its operators and the two-operand nodes.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/gc.hpp"
#include "kelvo/common/core/recursion.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/language/expr/binders.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/schema_hooks.hpp"

namespace kelvo {

// Takes its own references to both operands and turns the operator into a Python string, so the
// new node depends on neither the caller's handles nor the C string. The returned Python object
// owns the node.
nb::object new_expression(nb::handle left, const char *op, nb::handle right) {
	return make_node(new Expression(nb::borrow(left), nb::str(op), nb::borrow(right)));
}

namespace {

// Frame 0 is the code that applied the operator: the operator itself runs as C++, no frame.
nb::object equality(nb::handle self, nb::handle other, bool equal) {
	// An object compared with itself gets a plain bool: x == x is True and x != x is False. A node
	// returned here would raise as soon as Python tested its truth.
	if (self.is(other)) {
		return nb::bool_(equal);
	}
	// Package code comparing a node with a schema declaration wants a yes or no, not a query
	// condition. Identity was ruled out above, so == answers False and != answers True. The same
	// comparison in user code goes on to build a node.
	if (schema_hooks().is_declaration(other) && caller_is_internal(0)) {
		return nb::bool_(!equal);
	}
	// Python's == is stored as "=", while != keeps its spelling.
	return new_expression(self, equal ? "=" : "!=", other);
}

// Accepts lists, tuples, sets and frozensets, their subclasses included. Strings, dicts and
// generators are iterable but are not accepted.
bool is_collection(nb::handle value) {
	return PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()) || PyAnySet_Check(value.ptr());
}

// The error names the type received: isin("abc") ends in "got str".
void require_collection(nb::handle value, const char *method) {
	if (!is_collection(value)) {
		std::string type_name = nb::cast<std::string>(nb::handle(Py_TYPE(value.ptr())).attr("__name__"));
		raise_error(PyExc_TypeError, std::string(method) + "() requires a list/tuple/set/frozenset, got " + type_name);
	}
}

} // namespace

// Looks for the model on the object itself and then, if that gives None, on its concept. On each
// object `_model` is tried before `model`, so a wrapper and a concept can both be answered by the
// same lookup.
nb::object get_model(nb::handle ref) {
	auto model_of = [](nb::handle obj) {
		nb::object own = attr_or(obj, "_model", nb::none());
		// A `_model` that is missing, None or false in a truth test does not end the search; the
		// public `model` attribute is read next.
		if (!own.is_none() && truthy(own)) {
			return own;
		}
		return attr_or(obj, "model", nb::none());
	};
	nb::object m = model_of(ref);
	// The presence test keeps an object without a concept from raising AttributeError; such an
	// object simply yields None.
	if (m.is_none() && PyObject_HasAttrString(ref.ptr(), "concept")) {
		m = model_of(ref.attr("concept"));
	}
	return m;
}

// The concept may be a stand-in of the concept module (a replacement point of the schema's), so its
// model is read as its Python field, which our concepts answer from their typed one.
nb::object build_concept_ref(nb::handle concept_) {
	std::int64_t number = next_ref_number(concept_.attr("model"));
	// The invalid handle given as the default lets a missing name be told apart from a real value,
	// which the check below depends on.
	nb::object name = schema_hooks().concept_name(concept_, nb::handle());
	if (!name.is_valid()) {
		name = concept_.attr("_concept_name"); // raises the host's AttributeError
	}
	// For a concept named Person and the number 3 the alias is "Person_3". The number comes from
	// the model, which keeps variables over the same concept apart.
	nb::object alias = nb::str("{}_{}").attr("format")(name, number);
	nb::object ref = schema_hooks().new_concept_reference(concept_, alias);
	// Marks the alias as generated, so that it can be told from one chosen by the caller. The mark
	// is a Python attribute, not a C++ field.
	ref.attr("_auto_alias") = nb::bool_(true);
	return ref;
}

// Looks one level up only: with C under B and B under A, the pair C and A gives false. Parents are
// matched by identity, because == on concepts can build an expression instead of a bool.
bool declares_direct_supertype(nb::handle child, nb::handle parent) {
	for (nb::handle each : schema_hooks().concept_parents(child)) {
		if (each.is(parent)) {
			return true;
		}
	}
	return false;
}

namespace {

// Each expression puts parentheses around itself, so nesting stays visible in the text: a sum
// compared with 5 prints as ((a + b) > 5). The guard bounds the recursion that formatting the
// operands sets off.
nb::str expression_text(const Expression &e) {
	WalkGuard guard(" while formatting an expression");
	return Text().lit("(").fmt(e.left).lit(" ").fmt(e.op).lit(" ").fmt(e.right).lit(")").done();
}

// Forwards a call to the aggregate inside an exists node and then returns the exists node, not the
// aggregate's result, so a chained call stays on the outer node. The method is looked up by name
// on whatever object is stored, so that object must have it.
nb::object call_on_aggregate(nb::handle self, const char *method, nb::args args) {
	nb::object fn = nb::cast<ExistsExpression &>(self).agg.attr(method);
	// The argument tuple is passed on whole as positional arguments. The call hands back a new
	// reference, which steal takes over; a null result means a Python error is already set, and
	// the throw carries it onwards.
	nb::object result = nb::steal(PyObject_CallObject(fn.ptr(), args.ptr()));
	if (!result) {
		throw nb::python_error();
	}
	return nb::borrow(self);
}

} // namespace

// Fills the module with its helper functions first and then the root class, whose operators mostly
// build nodes instead of computing values. Derived node classes are bound after this and inherit
// these operators.
void bind_expression_base(nb::module_ &m) {
	m.def("_get_model", &get_model, "ref"_a.none());
	m.def("_build_concept_ref", &build_concept_ref, "concept"_a.none());
	// Called from a Python __eq__/__ne__: frame 0 is that method, frame 1 applied the operator.
	m.def("caller_is_internal_ast_code", [] { return caller_is_internal(1); });
	m.def("declares_direct_supertype", &declares_direct_supertype, "child"_a.none(), "parent"_a.none());

	// Makes a method that puts self on the left: x > 5 becomes Expression(x, ">", 5). The lambda
	// keeps only the pointer to the operator text, so that text has to outlive the binding, as
	// string literals do.
	auto binary = [](const char *op) {
		return [op](nb::handle self, nb::handle other) { return new_expression(self, op, other); };
	};
	// Swaps the operands back into written order. Python evaluates 10 - x as x.__rsub__(10), and
	// without the swap the node would read x - 10.
	auto reflected = [](const char *op) {
		return [op](nb::handle self, nb::handle other) { return new_expression(other, op, self); };
	};

	// Equality builds nodes, so hashing goes by object address and treats each node as distinct.
	// Instances have a __dict__, which is what lets build_concept_ref set _auto_alias on a
	// reference. Truth testing raises, because Python's and, or and not would otherwise silently
	// drop part of a condition.
	nb::class_<BaseExpression>(m, "BaseExpression", nb::dynamic_attr(), nb::is_weak_referenceable(),
	                           nb::type_slots(gc_slots<BaseExpression>()))
	    .def(nb::init<>())
	    .def("__gt__", binary(">"), "other"_a.none())
	    .def("__lt__", binary("<"), "other"_a.none())
	    .def("__ge__", binary(">="), "other"_a.none())
	    .def("__le__", binary("<="), "other"_a.none())
	    .def(
	        "__eq__", [](nb::handle self, nb::handle other) { return equality(self, other, true); }, "other"_a.none())
	    .def(
	        "__ne__", [](nb::handle self, nb::handle other) { return equality(self, other, false); }, "other"_a.none())
	    .def("__hash__", [](nb::handle self) { return reinterpret_cast<intptr_t>(self.ptr()); })
	    .def("__bool__", [](nb::handle) -> bool { raise_error(PyExc_TypeError, kTruthMessage); })
	    .def(
	        "isin",
	        [](nb::handle self, nb::handle collection) {
		        // Without this check a string would be taken as a collection of its characters.
		        require_collection(collection, "isin");
		        return new_expression(self, "in", collection);
	        },
	        "collection"_a.none(),
	        "A condition true where the value is one of the collection's: where(p.status.isin([\"open\", \"late\"])).")
	    .def(
	        "not_in",
	        [](nb::handle self, nb::handle collection) {
		        require_collection(collection, "not_in");
		        // The type check has run by now, so the membership test sees a real collection.
		        // Only not_in refuses None: isin([1, None]) builds a node, not_in([1, None])
		        // raises.
		        if (contains(collection, nb::none())) {
			        raise_error(
			            PyExc_ValueError,
			            "not_in() received a list containing None -- SQL's NOT IN with a NULL in the list matches "
			            "no rows at all (NULL comparisons are UNKNOWN, not False), which is almost never what "
			            "'exclude these values' means. Drop None from the list first, e.g. not_in([v for v in "
			            "values if v is not None]).");
		        }
		        // The operator text has to match the spelling is_boolean_op looks for, or the
		        // result could not be negated with ~ afterwards.
		        return new_expression(self, "not in", collection);
	        },
	        "collection"_a.none(),
	        "A condition true where the value is none of the collection's (None not allowed in it): "
	        "where(p.status.not_in([\"closed\"])).")
	    .def("__add__", binary("+"), "other"_a.none())
	    .def("__sub__", binary("-"), "other"_a.none())
	    .def("__mul__", binary("*"), "other"_a.none())
	    .def("__truediv__", binary("/"), "other"_a.none())
	    .def("__radd__", reflected("+"), "other"_a.none())
	    .def("__rsub__", reflected("-"), "other"_a.none())
	    .def("__rmul__", reflected("*"), "other"_a.none())
	    .def("__rtruediv__", reflected("/"), "other"_a.none())
	    .def("__and__", binary("&"), "other"_a.none())
	    .def("__or__", binary("|"), "other"_a.none())
	    .def("_is_boolean_valued", [](nb::handle self) { return is_boolean_valued(self); })
	    .def("__invert__",
		     [](nb::handle self) {
		         // Through the attribute, so a subclass's own classification counts.
		         if (!truthy(self.attr("_is_boolean_valued")())) {
			         raise_error(
			             PyExc_TypeError,
			             "~ binds tighter than comparison in Python: `~x > 25` parses as `(~x) > 25`, not "
			             "`~(x > 25)` -- always parenthesize: `~(x > 25)`. ~ may only negate an already-boolean "
			             "expression (a comparison, &/|-combination, or Boolean property/relationship) -- not_(...) "
			             "has no precedence trap and is the safer default.");
		         }
		         return new_negation(self, false);
	         })
	    .def(
	        "alias",
	        [](nb::handle self, nb::handle alias_name) {
		        // Wraps the expression in a new node and leaves the original without an alias, so
		        // the original can still be used elsewhere under no name or another one.
		        return make_node(new AliasedExpression(nb::borrow(self), nb::borrow(alias_name)));
	        },
	        "alias_name"_a.none(),
	        "The same expression under a column name of its own: select((o.total * 2).alias(\"double_total\")).")
	    .def(
	        "as_bool", [](nb::handle self) { return make_node(new PresenceExpression(nb::borrow(self))); },
	        "A condition true where the value is present (not NULL): where(c.email.as_bool()).");
}

// Binds Expression before ExistsExpression, which names it as its base. The operands and the
// operator can be reassigned from Python, None included, so C++ code reading them cannot assume
// they still hold what the constructor was given.
void bind_two_operand_nodes(nb::module_ &m) {
	nb::class_<Expression, BaseExpression>(m, "Expression", nb::type_slots(gc_slots<Expression>()))
	    .def(nb::init<nb::object, nb::object, nb::object>(), "left"_a.none(), "op"_a.none(), "right"_a.none())
	    .def_rw("left", &Expression::left, nb::arg("value").none())
	    .def_rw("op", &Expression::op, nb::arg("value").none())
	    .def_rw("right", &Expression::right, nb::arg("value").none())
	    .def("__repr__", &expression_text);

	// Being derived from Expression, this class also takes over the left, op and right attributes
	// and the text form bound above.
	nb::class_<ExistsExpression, Expression>(m, "ExistsExpression", nb::type_slots(gc_slots<ExistsExpression>()))
	    .def(
	        "__init__",
	        [](ExistsExpression *self, nb::object agg, nb::object negate) {
		        // Constructs in place in the memory nanobind has set aside for the instance.
		        // Negate may be any Python value and is reduced to a bool by its truth, so None
		        // and 0 mean not negated.
		        new (self) ExistsExpression(std::move(agg), truthy(negate));
	        },
	        "agg"_a.none(), "negate"_a.none())
	    .def_rw("_agg", &ExistsExpression::agg, nb::arg("value").none())
	    .def("where", [](nb::handle self, nb::args filters) { return call_on_aggregate(self, "where", filters); })
	    .def("per", [](nb::handle self, nb::args grouping) { return call_on_aggregate(self, "per", grouping); });
}

} // namespace kelvo
