// kelvo_duckdb.reasoners.predictive.predictive_logic_numpy: Lukasiewicz truth trees over the
// prediction vector for the array backend, each node with its derivative beside its formula,
// and the logic loss over a list of trees.
#include "kelvo/predictive/logic_numpy.hpp"

#include "kelvo/core/errors.hpp"
#include "kelvo/core/interp.hpp"
#include "kelvo/core/submodules.hpp"
#include "kelvo/expr/concept_reference.hpp"
#include "kelvo/expr/nodes.hpp"
#include "kelvo/expr/property_reference.hpp"
#include "kelvo/predictive/register.hpp"
#include "kelvo/schema/concept.hpp"
#include "kelvo/schema/property.hpp"

#include <nanobind/stl/pair.h>

#include <string>

namespace kelvo::gnn {

namespace {

nb::object numpy() {
	return nb::module_::import_("numpy");
}

// Every array built here is held to this type. Python floats mixed into the arithmetic, such as
// the 1.0 in the connectives, do not widen a float32 array.
nb::object float32() {
	return numpy().attr("float32");
}

// An input that is already a float32 array comes back as the same object, not a copy, so a result
// of this may share memory with the caller's data and must not be written into.
nb::object as_f32(nb::handle value) {
	return numpy().attr("asarray")(value, "dtype"_a = float32());
}

// The integer type is forced because numpy would turn an empty list into a float64 array, which it
// refuses as an index. None stays None and means the whole vector, which differs from an empty
// list, meaning no rows.
nb::object indices_of(nb::handle indices) {
	return indices.is_none() ? nb::none() : numpy().attr("asarray")(indices, "dtype"_a = numpy().attr("int64"));
}

// Indexing by an integer array gathers rows in the order given and repeats them for repeated
// indices: values [0.1, 0.2, 0.3] under [2, 0, 2] give [0.3, 0.1, 0.3]. With None the input itself
// is returned.
nb::object select(nb::object values, nb::handle indices) {
	return indices.is_none() ? values : values.attr("__getitem__")(indices);
}

// 1.0 where `test` holds, else 0.0, as float32.
nb::object indicator(nb::handle test) {
	return test.attr("astype")(float32());
}

// The contract of a tree node: forward returns truth values for the predictions, and backward
// takes the loss's derivative with respect to those values and adds its share into d_probs in
// place. Contributions are added, never assigned, because several leaves and several trees write
// to the same array.
class Node {
public:
	virtual ~Node() = default;
	virtual nb::object forward(nb::handle probs) {
		// The Python error has to be set before the throw, since python_error picks up whatever
		// error is current.
		PyErr_SetNone(PyExc_NotImplementedError);
		throw nb::python_error();
	}
	virtual void backward(nb::handle cot, nb::handle probs, nb::handle d_probs) {
		PyErr_SetNone(PyExc_NotImplementedError);
		throw nb::python_error();
	}
};

// A tree's passes: ours directly, any other object with the two methods through them.
nb::object forward_of(nb::handle tree, nb::handle probs) {
	Node *node = nullptr;
	if (nb::try_cast(tree, node) && node != nullptr) {
		return node->forward(probs);
	}
	return tree.attr("forward")(probs);
}

void backward_of(nb::handle tree, nb::handle cot, nb::handle probs, nb::handle d_probs) {
	Node *node = nullptr;
	if (nb::try_cast(tree, node) && node != nullptr) {
		node->backward(cot, probs, d_probs);
		return;
	}
	tree.attr("backward")(cot, probs, d_probs);
}

class Probs : public Node {
public:
	explicit Probs(nb::handle idx) : indices(indices_of(idx)) {
	}
	nb::object forward(nb::handle probs) override {
		return select(nb::borrow(probs), indices);
	}
	// With indices [2, 0, 2] and cotangents [0.1, 0.2, 0.3], position 2 receives 0.4 and position
	// 0 receives 0.2. An ordinary indexed += would write position 2 only once and lose the 0.1.
	void backward(nb::handle cot, nb::handle probs, nb::handle d_probs) override {
		if (indices.is_none()) {
			// Called for its effect on the array: numpy adds in place, so the caller's d_probs
			// changes and the returned reference can be dropped.
			d_probs.attr("__iadd__")(cot);
		} else {
			// One contribution per occurrence of an index.
			numpy().attr("add").attr("at")(d_probs, indices, cot);
		}
	}
	nb::object indices;
};

class Const : public Node {
public:
	Const(nb::handle v, nb::handle idx) : value(nb::borrow(v)), indices(indices_of(idx)) {
	}
	// A missing value reads as truth 0 for every prediction, and a single number is spread over
	// the prediction vector before rows are picked, so the indices always apply to a full array.
	// Per-row values keep their own length.
	nb::object forward(nb::handle probs) override {
		nb::object all = value.is_none() ? numpy().attr("zeros_like")(probs) : as_array(value, probs);
		return select(all, indices);
	}
	void backward(nb::handle, nb::handle, nb::handle) override {
	}
	nb::object value, indices;
};

class Not : public Node {
public:
	explicit Not(nb::handle s) : sub(nb::borrow(s)) {
	}
	nb::object forward(nb::handle probs) override {
		return nb::float_(1.0) - forward_of(sub, probs);
	}
	// The derivative of 1 - x is -1, so the cotangent only changes sign on its way down.
	void backward(nb::handle cot, nb::handle probs, nb::handle d_probs) override {
		backward_of(sub, -nb::borrow(cot), probs, d_probs);
	}
	nb::object sub;
};

// Truth 1 everywhere, so alone it adds no loss. The operand is kept for reading from Python but is
// neither evaluated nor given a gradient.
class Ones : public Node {
public:
	explicit Ones(nb::handle s) : sub(nb::borrow(s)) {
	}
	nb::object forward(nb::handle probs) override {
		return numpy().attr("ones_like")(probs);
	}
	void backward(nb::handle, nb::handle, nb::handle) override {
	}
	nb::object sub;
};

// Whether a node's value is one number whatever the predictions: a literal, or connectives and
// negations of literals only.
bool uniform(nb::handle tree);

// The one number of a uniform value, over the shape of `like`.
nb::object spread(nb::handle value, nb::handle like) {
	nb::object flat = as_f32(value).attr("ravel")();
	if (nb::len(flat) == 0) {
		return numpy().attr("zeros_like")(like);
	}
	return numpy().attr("full_like")(like, flat[0], "dtype"_a = float32());
}

enum class Op { And, Or, Implies, Equal, NotEqual, Other };

// Both spellings of equality map to one case. An operator not listed becomes Other, which
// evaluates to truth 0 and passes no gradient, rather than raising.
Op op_of(const nb::object &op) {
	if (text_is(op, "&")) {
		return Op::And;
	}
	if (text_is(op, "|")) {
		return Op::Or;
	}
	if (text_is(op, "implies")) {
		return Op::Implies;
	}
	if (text_is(op, "=") || text_is(op, "==")) {
		return Op::Equal;
	}
	if (text_is(op, "!=")) {
		return Op::NotEqual;
	}
	return Op::Other;
}

// Forward leaves its mask or sign on the node and backward reads it, so each backward must follow
// a forward of the same node over the same predictions, with no other forward between them.
class Binary : public Node {
public:
	Binary(nb::handle o, nb::handle l, nb::handle r) : op(nb::borrow(o)), left(nb::borrow(l)), right(nb::borrow(r)) {
	}
	nb::object forward(nb::handle probs) override {
		nb::object np = numpy();
		nb::object one = nb::float_(1.0);
		nb::object va = forward_of(left, probs), vb = forward_of(right, probs);
		// A literal beside a variable's rows takes their shape, as a number broadcasts in the torch
		// twin; beside another literal, or alone, it spans the prediction vector.
		bool left_uniform = uniform(left), right_uniform = uniform(right);
		// With ten predictions and a variable covering three rows, the literal arrives with ten
		// elements and the other side with three, which numpy cannot broadcast. Spreading the
		// literal brings it to three.
		if (left_uniform && !right_uniform) {
			va = spread(va, as_array(vb, probs));
		} else if (right_uniform && !left_uniform) {
			vb = spread(vb, as_array(va, probs));
		}
		a = as_array(va, probs);
		b = as_array(vb, probs);
		switch (op_of(op)) {
		case Op::And: {
			// Truths 0.7 and 0.6 give 0.3 with mask 1. Truths 0.3 and 0.4 give -0.3, clipped to 0
			// with mask 0, so neither side gets a gradient there. The exact boundary counts as
			// unclipped.
			nb::object raw = a + b - one;
			mask = indicator(np.attr("greater_equal")(raw, 0.0));
			return np.attr("maximum")(raw, 0.0);
		}
		case Op::Or: {
			// Truths 0.7 and 0.6 sum to 1.3, which is clipped to 1 with mask 0: a satisfied
			// disjunction pushes on neither side.
			nb::object raw = a + b;
			mask = indicator(np.attr("less_equal")(raw, 1.0));
			return np.attr("minimum")(raw, 1.0);
		}
		case Op::Implies: {
			// Clipped to 1 once the right side is at least as true as the left. With 0.9 implying
			// 0.4 the truth is 0.5, and the gradient flows to both sides with opposite signs.
			nb::object raw = one - a + b;
			mask = indicator(np.attr("less_equal")(raw, 1.0));
			return np.attr("minimum")(raw, 1.0);
		}
		case Op::Equal:
			// The sign is 0 where both sides are equal, so no gradient flows from such an element.
			sign = np.attr("sign")(a - b);
			return one - np.attr("abs")(a - b);
		case Op::NotEqual:
			sign = np.attr("sign")(a - b);
			return np.attr("abs")(a - b);
		case Op::Other:
			break;
		}
		// Truth 0 makes each element of an unknown operator cost the full loss of 1 when it stands
		// at the top of a tree.
		mask = np.attr("zeros_like")(a);
		return np.attr("zeros_like")(a);
	}
	void backward(nb::handle cot_h, nb::handle probs, nb::handle d_probs) override {
		nb::object cot = nb::borrow(cot_h);
		Op kind = op_of(op);
		if (kind == Op::Other) {
			return;
		}
		nb::object to_left, to_right;
		switch (kind) {
		case Op::And:
		case Op::Or:
			to_left = to_right = cot * mask;
			break;
		case Op::Implies:
			to_right = cot * mask;
			to_left = -to_right;
			break;
		case Op::Equal:
			// For truths 0.8 and 0.3 the sign is 1, so the left side gets -cot and the right side
			// +cot: raising the left lowers the equality, raising the right restores it.
			to_left = (-cot) * sign;
			to_right = -to_left;
			break;
		case Op::NotEqual:
			to_left = cot * sign;
			to_right = -to_left;
			break;
		case Op::Other:
			return;
		}
		// A literal carries no gradient, and its own masks span another shape.
		if (!uniform(left)) {
			backward_of(left, to_left, probs, d_probs);
		}
		if (!uniform(right)) {
			backward_of(right, to_right, probs, d_probs);
		}
	}
	nb::object op, left, right;
	nb::object mask = nb::none(), sign = nb::none(), a = nb::none(), b = nb::none();
};

bool uniform(nb::handle tree) {
	Node *node = nullptr;
	if (!nb::try_cast(tree, node) || node == nullptr) {
		return false;
	}
	if (auto *c = dynamic_cast<Const *>(node)) {
		// A literal with indices takes the shape of its rows, and a missing value or an array is
		// not a single number, so none of these may be respread.
		return c->indices.is_none() && !c->value.is_none() && nb::cast<int64_t>(as_f32(c->value).attr("ndim")) == 0;
	}
	if (auto *n = dynamic_cast<Not *>(node)) {
		return uniform(n->sub);
	}
	if (auto *b = dynamic_cast<Binary *>(node)) {
		return uniform(b->left) && uniform(b->right);
	}
	return false;
}

// ---- compiling a condition -------------------------------------------------------------------------

nb::object make_leaf(const MemberLeaf &leaf, nb::handle target_prop_name, nb::handle node_values,
                     nb::handle var_to_indices) {
	// Indices stay None, meaning the whole vector, when no map is given, the leaf has no variable
	// key, or the map lacks that key.
	nb::object indices = nb::none();
	if (truthy(var_to_indices) && !leaf.key.is_none() && contains(var_to_indices, leaf.key)) {
		indices = var_to_indices[leaf.key];
	}
	// Only the predicted property becomes a leaf that receives gradient; any other property is a
	// fixed input looked up by name, and a lookup that yields None later evaluates to truth 0.
	if (leaf.name.equal(target_prop_name)) {
		return nb::cast(Probs(indices));
	}
	nb::object values = node_values.is_none() ? nb::none() : node_values.attr("get")(leaf.name);
	return nb::cast(Const(values, indices));
}

// Builds the tree bottom up, passing the same lookups to each operand. Members are tested before
// the switch, so property references and their calls become leaves rather than falling through to
// the literal case.
nb::object compile_expr(nb::handle expr_in, nb::handle target_prop_name, nb::handle node_values,
                        nb::handle var_to_indices) {
	nb::handle expr = expr_in;
	ExprKind kind = kind_of(expr);
	// One unwrapping of an alias: negations and presence tests keep their operand.
	if (kind == ExprKind::Aliased) {
		expr = static_cast<AliasedExpression *>(as_expression(expr))->expr;
		kind = kind_of(expr);
	}
	if (std::optional<MemberLeaf> leaf = member_leaf(expr)) {
		return make_leaf(*leaf, target_prop_name, node_values, var_to_indices);
	}
	switch (kind) {
	case ExprKind::Negated:
		return nb::cast(Not(compile_expr(static_cast<NegatedExpression *>(as_expression(expr))->expr, target_prop_name,
		                                 node_values, var_to_indices)));
	// The operand of a presence test is not compiled at all, so its contents cannot affect the
	// loss.
	case ExprKind::Presence:
		return nb::cast(Ones(nb::none()));
	case ExprKind::Expression:
	case ExprKind::Exists: {
		// Both kinds are read through the same cast, so an Exists node must remain an Expression
		// for this to hold.
		auto *e = static_cast<Expression *>(as_expression(expr));
		nb::object left = compile_expr(e->left, target_prop_name, node_values, var_to_indices);
		nb::object right = compile_expr(e->right, target_prop_name, node_values, var_to_indices);
		return nb::cast(Binary(e->op, left, right));
	}
	default:
		break;
	}
	// Anything else is a number literal or the constant truth 0, fully violated.
	bool number = nb::isinstance<nb::int_>(expr) || nb::isinstance<nb::float_>(expr) || nb::isinstance<nb::bool_>(expr);
	return nb::cast(Const(nb::float_(number ? nb::cast<double>(expr) : 0.0), nb::none()));
}

} // namespace

// An alias takes precedence over the concept's name, so two aliased references to one concept have
// separate keys, while unaliased references to it share one. The index map given to the compiler
// has to use these same keys.
nb::object variable_key(nb::handle variable) {
	if (ConceptReference *ref = as_concept_reference(variable)) {
		if (truthy(ref->alias)) {
			return str_of(ref->alias);
		}
		if (Concept *c = as_concept(ref->cpt)) {
			return nb::str(c->concept_name.c_str(), c->concept_name.size());
		}
		return nb::none();
	}
	if (Concept *c = as_concept(variable)) {
		return nb::str(c->concept_name.c_str(), c->concept_name.size());
	}
	return nb::none();
}

std::optional<MemberLeaf> member_leaf(nb::handle expr) {
	nb::handle member = expr;
	// A call of a member reads as the member itself.
	if (kind_of(member) == ExprKind::PropertyReferenceCall) {
		member = static_cast<PropertyReferenceCall *>(as_expression(member))->prop_ref;
	}
	if (PropertyReference *ref = as_property_reference(member)) {
		Property *prop = as_property(ref->prop_obj);
		// The reference's own name wins; the property's name fills in only when that is None.
		nb::object name = ref->name.is_none() && prop ? nb::object(nb::str(prop->name.c_str())) : ref->name;
		return MemberLeaf{name, variable_key(ref->concept_ref), ref->concept_ref};
	}
	if (Property *prop = as_property(member)) {
		// A bare property names no variable, so its leaf gets no key and spans the whole vector.
		return MemberLeaf{nb::str(prop->name.c_str(), prop->name.size()), nb::none(), nb::none()};
	}
	return std::nullopt;
}

// Only a single number takes the shape of the second argument. An array is returned with its own
// shape, even if that differs, as it does for a variable's selected rows.
nb::object as_array(nb::handle value, nb::handle like) {
	nb::object arr = as_f32(value);
	if (nb::cast<int64_t>(arr.attr("ndim")) == 0) {
		return numpy().attr("full_like")(like, nb::float_(arr), "dtype"_a = float32());
	}
	return arr;
}

// For one negated prediction leaf over [0.2, 0.6], the truths are [0.8, 0.4] and the loss is 0.4.
// Each element starts with cotangent -0.5, which the negation flips, so the gradient is [0.5,
// 0.5]. Losses and gradients are summed over the trees without weights.
std::pair<double, nb::object> logic_loss_and_grad(nb::handle nodes, nb::handle probs_in) {
	nb::object np = numpy();
	nb::object probs = as_f32(probs_in);
	nb::object d_probs = np.attr("zeros_like")(probs);
	double total = 0.0;
	for (nb::handle tree : nodes) {
		nb::object truth = as_array(forward_of(tree, probs), probs);
		int64_t k = nb::cast<int64_t>(truth.attr("size"));
		if (k == 0) {
			continue; // a term over no elements has no mean to add
		}
		total += nb::cast<double>(np.attr("mean")(nb::float_(1.0) - truth));
		// Run before the next tree's forward, because the nodes hold the state of their latest
		// evaluation and a subtree may be shared. The value -1/k is the derivative of the mean of
		// 1 - truth over k elements.
		backward_of(tree, np.attr("full_like")(truth, -1.0 / static_cast<double>(k)), probs, d_probs);
	}
	return {total, d_probs};
}

namespace {

void bind_logic_nodes(nb::module_ &m) {
	// The base is registered first, since nanobind needs it known before a class can be declared
	// as derived from it.
	nb::class_<Node>(m, "_Node")
	    .def(nb::init<>())
	    .def("forward", &Node::forward, "probs"_a)
	    .def("backward", &Node::backward, "cot"_a, "probs"_a, "d_probs"_a);
	nb::class_<Probs, Node>(m, "_Probs")
	    .def(nb::init<nb::handle>(), "indices"_a.none() = nb::none())
	    .def_ro("indices", &Probs::indices);
	nb::class_<Const, Node>(m, "_Const")
	    .def(nb::init<nb::handle, nb::handle>(), "value"_a.none(), "indices"_a.none() = nb::none())
	    .def_ro("value", &Const::value)
	    .def_ro("indices", &Const::indices);
	nb::class_<Not, Node>(m, "_Not").def(nb::init<nb::handle>(), "sub"_a).def_ro("sub", &Not::sub);
	nb::class_<Ones, Node>(m, "_Ones")
	    .def(nb::init<nb::handle>(), "sub"_a.none() = nb::none())
	    .def_ro("sub", &Ones::sub);
	nb::class_<Binary, Node>(m, "_Binary")
	    .def(nb::init<nb::handle, nb::handle, nb::handle>(), "op"_a, "left"_a, "right"_a)
	    .def_ro("op", &Binary::op)
	    .def_ro("left", &Binary::left)
	    .def_ro("right", &Binary::right)
	    .def_ro("_mask", &Binary::mask)
	    .def_ro("_sign", &Binary::sign)
	    .def_ro("_a", &Binary::a)
	    .def_ro("_b", &Binary::b);
	m.def("compile_expr_numpy", &compile_expr, "expr"_a.none(), "target_prop_name"_a, "node_values"_a.none(),
	      "var_to_indices"_a.none() = nb::none());
}

} // namespace

} // namespace kelvo::gnn

namespace kelvo {

void register_predictive_logic_numpy() {
	nb::module_ m = submodule("kelvo_duckdb.reasoners.predictive.predictive_logic_numpy");
	m.attr("_DTYPE") = nb::module_::import_("numpy").attr("float32");
	m.def("_as_array", &gnn::as_array, "v"_a, "like"_a);
	m.def("logic_loss_and_grad", &gnn::logic_loss_and_grad, "nodes"_a, "probs"_a);
	// The compiler returns these nodes as Python objects, so their classes must be registered
	// before it is called.
	gnn::bind_logic_nodes(m);
}

} // namespace kelvo
