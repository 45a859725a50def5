// kelvo_duckdb.reasoners.predictive.predictive_logic_numpy: Lukasiewicz truth trees over the
// prediction vector for the array backend, each node with its derivative beside its formula,
// and the logic loss over a list of trees.
#include "kelvo/reasoners/predictive/gnn/logic_numpy.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/compile/trees/readers.hpp"
#include "kelvo/language/expr/concept_reference.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/reasoners/predictive/arrays.hpp"
#include "kelvo/reasoners/predictive/register.hpp"

#include <nanobind/stl/pair.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace kelvo::gnn {

using namespace arrays;

namespace {

// A truth tree's value: one float32 per row it ranges over, or one number (what a tree of another
// kind may return) that takes the length of whatever it meets.
struct Values {
	// Holds one element when `scalar` is set; an empty scalar reads as 0.0 wherever it is spread.
	std::vector<float> v;
	bool scalar = false;
};

// What one pass reads and writes (no gradient in a forward pass).
using Pass = LogicVectors;

// A value spread over n rows when it is one number.
std::vector<float> widen(Values value, size_t n) {
	// A vector that is not scalar keeps its own length even when that differs from n, so callers
	// must not assume n rows come back.
	if (value.scalar) {
		return std::vector<float>(n, value.v.empty() ? 0.0f : value.v[0]);
	}
	return std::move(value.v);
}

// How many rows `value` spans once widened to n: the length widen would give, without the copy.
size_t widened_length(const Values &value, size_t n) {
	return value.scalar ? n : value.v.size();
}

// The length two vectors pair up over: numpy's rule for one axis, one value standing for any count.
size_t paired_length(size_t a, size_t b) {
	// Lengths 5 and 1 give 5, 1 and 0 give 0, and 3 and 2 raise. The result can therefore be
	// shorter than the longer side when the other one is empty.
	if (a == b || b == 1) {
		return a;
	}
	if (a == 1) {
		return b;
	}
	raise_error(PyExc_ValueError, "operands could not be broadcast together with shapes (" + std::to_string(a) +
	                                  ",) (" + std::to_string(b) + ",)");
}

// A one-element operand is read at position 0 for each row, so [0.2, 0.7] paired with [0.5] calls
// f(0.2, 0.5) and f(0.7, 0.5).
template <class F>
std::vector<float> zip(const std::vector<float> &a, const std::vector<float> &b, F f) {
	size_t n = paired_length(a.size(), b.size());
	std::vector<float> out(n);
	for (size_t i = 0; i < n; ++i) {
		out[i] = f(a[a.size() == 1 ? 0 : i], b[b.size() == 1 ? 0 : i]);
	}
	return out;
}

// A row index as numpy reads one: negative counts from the end.
size_t row_at(int64_t index, size_t n) {
	// The size is made signed before the comparison, because negating an unsigned length would
	// wrap. For n = 4, index -1 gives 3, -4 gives 0, and 4 or -5 raise.
	int64_t size = static_cast<int64_t>(n);
	if (index < -size || index >= size) {
		raise_error(PyExc_IndexError,
		            "index " + std::to_string(index) + " is out of bounds for axis 0 with size " + std::to_string(n));
	}
	return static_cast<size_t>(index < 0 ? index + size : index);
}

// The result has one value per index, repeats included: values [0.1, 0.8] with indices [1, 1, 0]
// give [0.8, 0.8, 0.1]. Without indices the values pass through in node order.
std::vector<float> select(std::vector<float> values, const std::optional<std::vector<int64_t>> &indices) {
	if (!indices) {
		return values;
	}
	std::vector<float> out(indices->size());
	for (size_t i = 0; i < out.size(); ++i) {
		out[i] = values[row_at((*indices)[i], values.size())];
	}
	return out;
}

// None and an empty array stay distinct: None means every row as it stands, an empty list means no
// rows at all. The indices are copied, so later edits to the caller's array do not reach the node.
std::optional<std::vector<int64_t>> indices_of(nb::handle indices) {
	if (indices.is_none()) {
		return std::nullopt;
	}
	IndexArray rows = i64_array(indices);
	return std::vector<int64_t>(rows.data, rows.data + rows.size);
}

nb::object index_array(const std::optional<std::vector<int64_t>> &indices) {
	if (!indices) {
		return nb::none();
	}
	int64_t *data = nullptr;
	nb::object out = new_i64({indices->size()}, data);
	std::copy(indices->begin(), indices->end(), data);
	return out;
}

// Any value as Values: a zero-dimensional one is a number.
Values values_of(nb::handle value) {
	// An array of several dimensions is flattened here; the shape only decides whether the value
	// counts as one number.
	Dense<float> d = f32_array(value);
	return Values{std::vector<float>(d.data, d.data + d.size), d.array.ndim() == 0};
}

nb::object array_of(const Values &value) {
	if (!value.scalar) {
		return array_copy(value.v);
	}
	float *data = nullptr;
	F32Array out = new_array<float>({}, data);
	*data = value.v.empty() ? 0.0f : value.v[0];
	return nb::cast(out);
}

// The passes raise instead of being pure virtual because the class is also bound with a
// constructor, so Python can create a plain instance.
class Node {
public:
	virtual ~Node() = default;
	virtual Values eval(const Pass & /*pass*/) {
		PyErr_SetNone(PyExc_NotImplementedError);
		throw nb::python_error();
	}
	virtual void push(const std::vector<float> & /*cot*/, const Pass & /*pass*/) {
		PyErr_SetNone(PyExc_NotImplementedError);
		throw nb::python_error();
	}
};

// A subtree: ours, passed through its C++ type, or any object with forward(probs) and
// backward(cot, probs, d_probs), called with numpy arrays.
struct Child {
	// This reference keeps the tree alive, and with it the object that the raw pointer `node`
	// points into.
	nb::object obj;
	Node *node = nullptr;

	explicit Child(nb::handle tree) : obj(nb::borrow(tree)) {
		if (!nb::try_cast(tree, node)) {
			node = nullptr;
		}
	}
	Values eval(const Pass &pass) const {
		if (node) {
			return node->eval(pass);
		}
		// A tree of another kind sees the numpy array, not the raw pointer. If it returns a
		// zero-dimensional result, that becomes a scalar and the parent decides its length.
		return values_of(obj.attr("forward")(pass.probs_obj));
	}
	void push(const std::vector<float> &cot, const Pass &pass) const {
		if (node) {
			node->push(cot, pass);
			return;
		}
		// The foreign tree adds straight into `grad_obj`, which shares its memory with
		// `pass.grad`, so its share joins the sums written by the C++ nodes.
		obj.attr("backward")(array_copy(cot), pass.probs_obj, pass.grad_obj);
	}
};

class Probs : public Node {
public:
	explicit Probs(nb::handle idx) : indices(indices_of(idx)) {
	}
	Values eval(const Pass &pass) override {
		// The predictions are copied, which lets a parent such as a negation change the returned
		// values in place without touching the caller's vector.
		return Values{select(std::vector<float>(pass.probs, pass.probs + pass.n), indices)};
	}
	void push(const std::vector<float> &cot, const Pass &pass) override {
		if (!indices) {
			// One prediction may not absorb a longer gradient here: n = 1 with three values pairs
			// to 3, which differs from n and raises. A single gradient value is still spread over
			// all predictions.
			size_t n = paired_length(pass.n, cot.size());
			if (n != pass.n) {
				raise_error(PyExc_ValueError, "a gradient of " + std::to_string(cot.size()) +
				                                  " values does not fit the " + std::to_string(pass.n) +
				                                  " predictions.");
			}
			for (size_t i = 0; i < n; ++i) {
				pass.grad[i] += cot[cot.size() == 1 ? 0 : i];
			}
			return;
		}
		// One contribution per occurrence of an index, in order.
		size_t k = paired_length(indices->size(), cot.size());
		// With indices [2, 2] and gradients [0.1, 0.3], row 2 receives 0.4 in total. A single
		// index meeting several gradients takes their sum, the reverse of one value being
		// broadcast to several rows.
		for (size_t i = 0; i < k; ++i) {
			pass.grad[row_at((*indices)[indices->size() == 1 ? 0 : i], pass.n)] += cot[cot.size() == 1 ? 0 : i];
		}
	}
	std::optional<std::vector<int64_t>> indices;
};

class Const : public Node {
public:
	Const(nb::handle v, nb::handle idx) : value(nb::borrow(v)), indices(indices_of(idx)) {
		// A single number is cached once here, while an array is read again on each forward pass.
		// None leaves `number` empty and evaluates to zeros.
		if (!value.is_none()) {
			Dense<float> d = f32_array(value);
			if (d.array.ndim() == 0) {
				number = d.data[0];
			}
		}
	}
	Values eval(const Pass &pass) override {
		std::vector<float> all;
		if (value.is_none()) {
			all.assign(pass.n, 0.0f);
		} else if (number) {
			all.assign(pass.n, *number);
		} else {
			Dense<float> d = f32_array(value);
			all.assign(d.data, d.data + d.size);
		}
		// Even a single number is first laid out over the predictions and then indexed, so
		// out-of-range indices raise for it too and the result has the length of the index list.
		return Values{select(std::move(all), indices)};
	}
	void push(const std::vector<float> &, const Pass &) override {
	}
	// One number whatever the predictions.
	bool uniform() const {
		// A number with indices is excluded because its length is already fixed by the grounded
		// rows; None is excluded because it never sets `number`.
		return !indices && number.has_value();
	}
	nb::object value;
	std::optional<std::vector<int64_t>> indices;
	std::optional<float> number;
};

class Not : public Node {
public:
	explicit Not(nb::handle s) : sub(s) {
	}
	Values eval(const Pass &pass) override {
		Values v = sub.eval(pass);
		for (float &x : v.v) {
			x = 1.0f - x;
		}
		return v;
	}
	void push(const std::vector<float> &cot, const Pass &pass) override {
		// The derivative of 1 - x is -1, so the gradient only changes sign on its way down.
		std::vector<float> flipped(cot.size());
		for (size_t i = 0; i < cot.size(); ++i) {
			flipped[i] = -cot[i];
		}
		sub.push(flipped, pass);
	}
	Child sub;
};

class Ones : public Node {
public:
	// The operand is kept for reading from Python only; neither pass looks at it.
	explicit Ones(nb::handle s) : sub(nb::borrow(s)) {
	}
	Values eval(const Pass &pass) override {
		return Values{std::vector<float>(pass.n, 1.0f)};
	}
	void push(const std::vector<float> &, const Pass &) override {
	}
	nb::object sub;
};

// Whether a node's value is one number whatever the predictions: a literal, or connectives and
// negations of literals only.
bool uniform(const Child &tree);

// The one number of a uniform value, over `rows` rows.
std::vector<float> spread(const Values &value, size_t rows) {
	// A uniform value may arrive as a vector of equal numbers, so its first element stands for all
	// of it. A literal 0.3 laid out over 5 predictions becomes 8 copies when it meets 8 grounded
	// rows, where pairing 5 with 8 would raise.
	return std::vector<float>(rows, value.v.empty() ? 0.0f : value.v[0]);
}

enum class Op { And, Or, Implies, Equal, NotEqual, Other };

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
	// An unknown operator is not an error: its node evaluates to truth 0 and passes no gradient
	// down.
	return Op::Other;
}

// numpy's maximum and minimum against a bound: NaN stays NaN.
float at_least_zero(float x) {
	// NaN fails the comparison, so without the second test it would silently become 0.
	return x >= 0.0f || std::isnan(x) ? x : 0.0f;
}

float at_most_one(float x) {
	return x <= 1.0f || std::isnan(x) ? x : 1.0f;
}

float sign_of(float x) {
	// Equal operands give 0, so an equality that holds exactly sends no gradient to either side.
	// NaN falls through to the last branch and is returned as it is.
	return x > 0.0f ? 1.0f : x < 0.0f ? -1.0f : x == 0.0f ? 0.0f : x;
}

// The forward pass stores the factors that the backward pass multiplies by, so `push` belongs to
// the latest `eval` on this node. Running another forward pass with different predictions in
// between would pair the gradient with the wrong factors.
class Binary : public Node {
public:
	Binary(nb::handle o, nb::handle l, nb::handle r) : op(nb::borrow(o)), kind(op_of(op)), left(l), right(r) {
	}
	Values eval(const Pass &pass) override {
		Values va = left.eval(pass), vb = right.eval(pass);
		// A literal beside a variable's rows takes their length, as a number broadcasts in the torch
		// twin; beside another literal, or alone, it spans the prediction vector.
		bool left_uniform = uniform(left), right_uniform = uniform(right);
		// The other side's length is taken before `widen` moves its values out. That side may
		// itself be a scalar from a foreign tree, in which case it counts as n rows.
		if (left_uniform && !right_uniform) {
			va = Values{spread(va, widened_length(vb, pass.n))};
		} else if (right_uniform && !left_uniform) {
			vb = Values{spread(vb, widened_length(va, pass.n))};
		}
		a = widen(std::move(va), pass.n);
		b = widen(std::move(vb), pass.n);
		return combine(*a, *b);
	}
	void push(const std::vector<float> &cot, const Pass &pass) override {
		if (kind == Op::Other) {
			return;
		}
		// A forward pass fills just one of the two: `sign` for the equality operators, `mask` for
		// the others.
		const std::optional<std::vector<float>> &factor = kind == Op::Equal || kind == Op::NotEqual ? sign : mask;
		if (!factor) {
			raise_error(PyExc_TypeError, "a connective's backward pass needs its forward pass first.");
		}
		auto times = [](float x, float y) { return x * y; };
		std::vector<float> to_left, to_right;
		switch (kind) {
		case Op::And:
		case Op::Or:
			// Both x + y - 1 and x + y have slope 1 in each operand, so the two sides receive the
			// same gradient, zeroed where the result was clipped.
			to_left = to_right = zip(cot, *factor, times);
			break;
		case Op::Implies:
			// In 1 - x + y the right side has slope 1 and the left side slope -1, hence one
			// product and its negation.
			to_right = zip(cot, *factor, times);
			to_left = apply(to_right, [](float x) { return -x; });
			break;
		case Op::Equal:
			// The slope of 1 - |x - y| in x is minus the sign. For x = 0.9, y = 0.4 and an
			// incoming gradient of -0.5, the left gets 0.5 and the right -0.5, so a descent step
			// moves the two together.
			to_left = zip(cot, *factor, [](float x, float y) { return -x * y; });
			to_right = apply(to_left, [](float x) { return -x; });
			break;
		case Op::NotEqual:
			to_left = zip(cot, *factor, times);
			to_right = apply(to_left, [](float x) { return -x; });
			break;
		case Op::Other:
			return;
		}
		// A literal carries no gradient, and its own masks span another length.
		if (!uniform(left)) {
			left.push(to_left, pass);
		}
		if (!uniform(right)) {
			right.push(to_right, pass);
		}
	}
	// Must stay declared before `kind`, because members are initialised in declaration order and
	// `kind` is computed from this one.
	nb::object op;
	Op kind;
	Child left, right;
	// All are empty until the first forward pass, and `mask` or `sign` stays empty for operators
	// that use the other.
	std::optional<std::vector<float>> mask, sign, a, b;

private:
	Values combine(const std::vector<float> &va, const std::vector<float> &vb) {
		switch (kind) {
		case Op::And: {
			std::vector<float> raw = zip(va, vb, [](float x, float y) { return x + y - 1.0f; });
			// The mask is taken from the raw sum, since after clipping the test would hold for
			// every number. Truths 0.8 and 0.7 give 0.5 with mask 1; 0.3 and 0.4 give -0.3,
			// clipped to 0 with mask 0. A raw value of exactly 0 still lets the gradient through.
			mask = indicator(raw, [](float x) { return x >= 0.0f; });
			return Values{apply(raw, at_least_zero)};
		}
		case Op::Or: {
			std::vector<float> raw = zip(va, vb, [](float x, float y) { return x + y; });
			// Truths 0.8 and 0.7 sum to 1.5, which is clipped to 1 with mask 0: a disjunction that
			// is already fully true gets no gradient.
			mask = indicator(raw, [](float x) { return x <= 1.0f; });
			return Values{apply(raw, at_most_one)};
		}
		case Op::Implies: {
			std::vector<float> raw = zip(va, vb, [](float x, float y) { return 1.0f - x + y; });
			// Premise 0.9 and conclusion 0.4 give 0.5 with mask 1. Premise 0.2 and conclusion 0.6
			// give 1.4, clipped to 1 with mask 0, so a satisfied implication pushes nothing.
			mask = indicator(raw, [](float x) { return x <= 1.0f; });
			return Values{apply(raw, at_most_one)};
		}
		case Op::Equal:
			sign = zip(va, vb, [](float x, float y) { return sign_of(x - y); });
			return Values{zip(va, vb, [](float x, float y) { return 1.0f - std::fabs(x - y); })};
		case Op::NotEqual:
			sign = zip(va, vb, [](float x, float y) { return sign_of(x - y); });
			return Values{zip(va, vb, [](float x, float y) { return std::fabs(x - y); })};
		case Op::Other:
			break;
		}
		mask = std::vector<float>(va.size(), 0.0f);
		return Values{std::vector<float>(va.size(), 0.0f)};
	}
	template <class F>
	static std::vector<float> apply(const std::vector<float> &x, F f) {
		std::vector<float> out(x.size());
		for (size_t i = 0; i < x.size(); ++i) {
			out[i] = f(x[i]);
		}
		return out;
	}
	template <class F>
	static std::vector<float> indicator(const std::vector<float> &x, F holds) {
		// NaN fails both comparisons used with this, so its mask is 0 even though the truth value
		// itself stays NaN.
		return apply(x, [&](float v) { return holds(v) ? 1.0f : 0.0f; });
	}
};

bool uniform(const Child &tree) {
	if (tree.node == nullptr) {
		// A foreign tree cannot be inspected, so it is treated as depending on the predictions and
		// gets its gradient.
		return false;
	}
	if (auto *c = dynamic_cast<Const *>(tree.node)) {
		return c->uniform();
	}
	if (auto *n = dynamic_cast<Not *>(tree.node)) {
		return uniform(n->sub);
	}
	if (auto *b = dynamic_cast<Binary *>(tree.node)) {
		return uniform(b->left) && uniform(b->right);
	}
	return false;
}

// The prediction vector as float32, with a numpy array of it for trees of other kinds: the
// caller's own array when it is one already.
struct Preds {
	Dense<float> view;
	nb::object obj;
};

Preds preds_of(nb::handle probs) {
	ReadView<float> own;
	// The cast is tried without conversion, so it tells whether the caller's array can be handed
	// to foreign trees unchanged. Otherwise they get a flat float32 copy.
	bool as_given = nb::try_cast(probs, own, false);
	Preds p{f32_array(probs), nb::borrow(probs)};
	if (!as_given) {
		p.obj = array_copy(std::vector<float>(p.view.data, p.view.data + p.view.size));
	}
	return p;
}

// The Python face of a node's passes.
nb::object node_forward(Node &node, nb::handle probs) {
	if (auto *leaf = dynamic_cast<Probs *>(&node); leaf && !leaf->indices) {
		// A leaf over all predictions returns the caller's own object, unconverted, so writing to
		// the result also changes the predictions.
		return nb::borrow(probs);
	}
	Preds p = preds_of(probs);
	Pass pass{p.obj, p.view.data, static_cast<size_t>(p.view.size), nb::handle(), nullptr};
	return array_of(node.eval(pass));
}

void node_backward(Node &node, nb::handle cot, nb::handle probs, nb::handle d_probs) {
	Preds p = preds_of(probs);
	size_t n = static_cast<size_t>(p.view.size);
	// A gradient of another type takes the pass's float32 sum, added to it in place.
	nb::ndarray<float, nb::c_contig, nb::device::cpu> own;
	// Conversion is switched off because a converted copy would collect the sums and then be
	// dropped, leaving `d_probs` unchanged.
	bool in_place = nb::try_cast(d_probs, own, false);
	float *grad = nullptr;
	nb::object grad_obj = in_place ? nb::borrow(d_probs) : nb::cast(new_f32({n}, grad));
	grad = in_place ? own.data() : grad;
	// Checked before any push, because the nodes write through the raw pointer at positions up to
	// n and would run past a shorter buffer.
	if (in_place && own.size() != n) {
		raise_error(PyExc_ValueError,
		            "d_probs has " + std::to_string(own.size()) + " values for " + std::to_string(n) + " predictions.");
	}
	Dense<float> c = f32_array(cot);
	node.push(std::vector<float>(c.data, c.data + c.size), Pass{p.obj, p.view.data, n, grad_obj, grad});
	if (!in_place) {
		// The array's own += writes the sums into `d_probs` in its own type. The returned object
		// is held only to detect an error and to release the reference.
		nb::object sum = nb::steal(PyNumber_InPlaceAdd(d_probs.ptr(), grad_obj.ptr()));
		if (!sum.is_valid()) {
			throw nb::python_error();
		}
	}
}

// ---- compiling a condition -------------------------------------------------------------------------

nb::object make_leaf(const MemberLeaf &leaf, nb::handle target_prop_name, nb::handle node_values,
                     nb::handle var_to_indices) {
	nb::object indices = nb::none();
	// A variable missing from the index map leaves `indices` as None, so its leaf ranges over all
	// nodes in order.
	if (truthy(var_to_indices) && !leaf.key.is_none() && contains(var_to_indices, leaf.key)) {
		indices = var_to_indices[leaf.key];
	}
	// The name alone decides here: a member called like the target reads the predictions, through
	// whichever variable it is reached. Other names read their stored node values.
	if (leaf.name.equal(target_prop_name)) {
		return nb::cast(Probs(indices));
	}
	return nb::cast(Const(mapping_get(node_values, leaf.name), indices));
}

nb::object compile_expr(nb::handle expr_in, nb::handle target_prop_name, nb::handle node_values,
                        nb::handle var_to_indices) {
	nb::handle expr = expr_in;
	ExprKind kind = kind_of(expr);
	// One unwrapping of an alias: negations and presence tests keep their operand.
	if (kind == ExprKind::Aliased) {
		expr = static_cast<AliasedExpression *>(as_expression(expr))->expr;
		kind = kind_of(expr);
	}
	// Tested before the switch so that references, calls and declarations become leaves and do not
	// fall through to the constant at the end.
	if (std::optional<MemberLeaf> leaf = member_leaf(expr)) {
		return make_leaf(*leaf, target_prop_name, node_values, var_to_indices);
	}
	switch (kind) {
	case ExprKind::Negated:
		return nb::cast(Not(compile_expr(static_cast<NegatedExpression *>(as_expression(expr))->expr, target_prop_name,
		                                 node_values, var_to_indices)));
	case ExprKind::Presence:
		// A presence test is truth 1 on every prediction row; its operand is not compiled.
		return nb::cast(Ones(nb::none()));
	case ExprKind::Expression:
	case ExprKind::Exists: {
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
	// True becomes 1.0 and 0.3 stays 0.3, while a string or None becomes 0.0. Having no indices,
	// the constant is uniform and takes the length of what it is compared with.
	return nb::cast(Const(nb::float_(number ? nb::cast<double>(expr) : 0.0), nb::none()));
}

} // namespace

nb::object variable_key(nb::handle variable) {
	if (ConceptReference *ref = as_concept_reference(variable)) {
		// The alias comes first so that two variables over the same concept get different keys,
		// and with them separate index lists.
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
		// A reference without a name of its own falls back to the name of the property it points
		// to; if there is no property either, the name stays None.
		nb::object name = ref->name.is_none() && prop ? nb::object(nb::str(prop->name.c_str())) : ref->name;
		return MemberLeaf{name, variable_key(ref->concept_ref), ref->concept_ref};
	}
	if (Property *prop = as_property(member)) {
		// A bare declaration has no variable, so its None key makes `make_leaf` skip the index
		// map.
		return MemberLeaf{nb::str(prop->name.c_str(), prop->name.size()), nb::none(), nb::none()};
	}
	return std::nullopt;
}

nb::object as_array(nb::handle value, nb::handle like) {
	Dense<float> arr = f32_array(value);
	if (arr.array.ndim() == 0) {
		// `like` is read only for its shape; its values are not used.
		Dense<float> shape = f32_array(like);
		float *data = nullptr;
		F32Array out = new_array<float>(std::vector<size_t>(shape.shape.begin(), shape.shape.end()), data);
		std::fill(data, data + shape.size, arr.data[0]);
		return nb::cast(out);
	}
	ReadView<float> own;
	if (nb::try_cast(value, own, false)) {
		// An array that is already float32 comes back as the same object, so the result may share
		// memory with the caller's input. Other types give a new array of the same shape.
		return nb::borrow(value);
	}
	float *data = nullptr;
	F32Array out = new_array<float>(std::vector<size_t>(arr.shape.begin(), arr.shape.end()), data);
	std::copy(arr.data, arr.data + arr.size, data);
	return nb::cast(out);
}

double logic_loss_into(nb::handle nodes, const LogicVectors &pass) {
	double total = 0.0;
	for (nb::handle tree : nodes) {
		// Each tree runs forward and then backward before the next one starts, so connectives
		// shared between trees still hold the factors of the current tree when the gradient is
		// pushed.
		Child term(tree);
		std::vector<float> truth = widen(term.eval(pass), pass.n);
		size_t k = truth.size();
		if (k == 0) {
			continue; // a term over no elements has no mean to add
		}
		double falsity = 0.0;
		for (float t : truth) {
			falsity += static_cast<double>(1.0f - t);
		}
		// Taking the mean per tree keeps a condition grounded into many rows from outweighing one
		// with few. Truths [1, 0.5, 0.5, 1] add 1.0 / 4 = 0.25.
		total += falsity / static_cast<double>(k);
		// The slope of the mean of 1 - t in each truth is -1/k, so four rows each start with
		// -0.25. Gradients of all trees add up in the same vector.
		term.push(std::vector<float>(k, static_cast<float>(-1.0 / static_cast<double>(k))), pass);
	}
	return total;
}

std::pair<double, nb::object> logic_loss_and_grad(nb::handle nodes, nb::handle probs_in) {
	Preds p = preds_of(probs_in);
	size_t n = static_cast<size_t>(p.view.size);
	float *grad = nullptr;
	// The gradient takes the shape of the given predictions, while the trees address both as flat
	// vectors of n values.
	nb::object grad_obj =
	    nb::cast(new_array<float>(std::vector<size_t>(p.view.shape.begin(), p.view.shape.end()), grad));
	double total = logic_loss_into(nodes, LogicVectors{p.obj, p.view.data, n, grad_obj, grad});
	return {total, grad_obj};
}

namespace {

void bind_logic_nodes(nb::module_ &m) {
	// Builds a getter for one of the stored vectors: None before the first forward pass,
	// afterwards a fresh copy, so edits in Python do not reach the node.
	auto optional_values = [](std::optional<std::vector<float>> Binary::*field) {
		return [field](Binary &self) { return (self.*field) ? array_copy(*(self.*field)) : nb::none(); };
	};
	// The base has to be registered before the classes below, which name it as their parent.
	nb::class_<Node>(m, "_Node")
	    .def(nb::init<>())
	    .def("forward", &node_forward, "probs"_a)
	    .def("backward", &node_backward, "cot"_a, "probs"_a, "d_probs"_a);
	nb::class_<Probs, Node>(m, "_Probs")
	    .def(nb::init<nb::handle>(), "indices"_a.none() = nb::none())
	    .def_prop_ro("indices", [](Probs &self) { return index_array(self.indices); });
	nb::class_<Const, Node>(m, "_Const")
	    .def(nb::init<nb::handle, nb::handle>(), "value"_a.none(), "indices"_a.none() = nb::none())
	    .def_ro("value", &Const::value)
	    .def_prop_ro("indices", [](Const &self) { return index_array(self.indices); });
	nb::class_<Not, Node>(m, "_Not").def(nb::init<nb::handle>(), "sub"_a).def_prop_ro("sub", [](Not &self) {
		return self.sub.obj;
	});
	nb::class_<Ones, Node>(m, "_Ones")
	    .def(nb::init<nb::handle>(), "sub"_a.none() = nb::none())
	    .def_ro("sub", &Ones::sub);
	nb::class_<Binary, Node>(m, "_Binary")
	    .def(nb::init<nb::handle, nb::handle, nb::handle>(), "op"_a, "left"_a, "right"_a)
	    .def_ro("op", &Binary::op)
	    .def_prop_ro("left", [](Binary &self) { return self.left.obj; })
	    .def_prop_ro("right", [](Binary &self) { return self.right.obj; })
	    .def_prop_ro("_mask", optional_values(&Binary::mask))
	    .def_prop_ro("_sign", optional_values(&Binary::sign))
	    .def_prop_ro("_a", optional_values(&Binary::a))
	    .def_prop_ro("_b", optional_values(&Binary::b));
	m.def("compile_expr_numpy", &compile_expr, "expr"_a.none(), "target_prop_name"_a, "node_values"_a.none(),
	      "var_to_indices"_a.none() = nb::none());
}

} // namespace

} // namespace kelvo::gnn

namespace kelvo {

void register_predictive_logic_numpy() {
	nb::module_ m = submodule("kelvo_duckdb.reasoners.predictive.predictive_logic_numpy");
	nb::setattr(m, "_DTYPE", arrays::float32_type());
	m.def("_as_array", &gnn::as_array, "v"_a, "like"_a);
	m.def("logic_loss_and_grad", &gnn::logic_loss_and_grad, "nodes"_a, "probs"_a);
	gnn::bind_logic_nodes(m);
}

} // namespace kelvo
