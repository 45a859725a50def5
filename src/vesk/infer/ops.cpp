// The operator table the interpreter reads, and the checks every operator makes.
#include "vesk/infer/ops.hpp"

#include "vesk/infer/op_support.hpp"

#include <functional>
#include <unordered_map>

namespace vesk::infer {

namespace op {

[[noreturn]] void refuse(const Node &n, const std::string &what) {
	throw EngineError("vesk_gnn_infer: operator " + n.op_type + (n.name.empty() ? "" : " ('" + n.name + "')") + ": " +
	                  what);
}

// An input can be missing in two ways: the list ends before it, or its place holds a null pointer.
// The reference returned is to the caller's tensor.
const Tensor &need(const Node &n, const Inputs &in, size_t i) {
	if (i >= in.size() || !in[i]) {
		refuse(n, "input " + std::to_string(i) + " is missing");
	}
	return *in[i];
}

void need_type(const Node &n, const Tensor &t, std::initializer_list<DType> allowed) {
	for (DType d : allowed) {
		if (t.dtype == d) {
			return;
		}
	}
	refuse(n, std::string("element type ") + dtype_name(int32_t(t.dtype)) + " is not one it runs");
}

// An axis in [-rank, rank); a scalar has none.
int64_t normal_axis(const Node &n, int64_t axis, size_t rank) {
	const int64_t r = int64_t(rank);
	if (rank == 0) {
		refuse(n, "axis " + std::to_string(axis) + " of a scalar, which has no axis");
	}
	if (axis < -r || axis >= r) {
		refuse(n, "axis " + std::to_string(axis) + " is outside a tensor of rank " + std::to_string(rank));
	}
	// For rank 3, axis -1 becomes 2 and axis -3 becomes 0.
	return axis < 0 ? axis + r : axis;
}

// For INT64 the result points into `t`, which must outlive it; otherwise it points into its own
// `owned` vector. Moving the result keeps that pointer good, but a copy would still point into the
// vector it was copied from.
Indices indices_of(const Tensor &t, const char *what) {
	Indices i;
	if (t.dtype == DType::Int64) {
		i.data = t.data<int64_t>();
	} else {
		i.owned = as_int64(t, what);
		i.data = i.owned.data();
	}
	i.size = t.size();
	return i;
}

// Refuses an index outside [-dim, dim).
void check_indices(const Node &n, const Indices &idx, int64_t dim) {
	for (size_t k = 0; k < idx.size; ++k) {
		const int64_t v = idx.data[k];
		// Values are checked but not shifted, so callers still meet negative ones. With a `dim` of
		// 0 every index is refused.
		if (v < -dim || v >= dim) {
			refuse(n, "index " + std::to_string(v) + " is outside an axis of " + std::to_string(dim));
		}
	}
}

// An empty range gives 1, which makes a scalar count as one element.
uint64_t product(const Shape &s, size_t from, size_t to) {
	uint64_t p = 1;
	for (size_t i = from; i < to; ++i) {
		p *= uint64_t(s[i]);
	}
	return p;
}

// Numpy's broadcast of two shapes.
Shape broadcast(const Node &n, const Shape &a, const Shape &b) {
	const size_t r = std::max(a.size(), b.size());
	Shape out(r);
	for (size_t i = 0; i < r; ++i) {
		// Shapes are aligned at their last dimension, and missing leading ones count as 1: [3, 1]
		// and [4] give [3, 4].
		const int64_t da = i + a.size() >= r ? a[i + a.size() - r] : 1;
		const int64_t db = i + b.size() >= r ? b[i + b.size() - r] : 1;
		if (da != db && da != 1 && db != 1) {
			refuse(n, "shapes " + shape_text(a) + " and " + shape_text(b) + " do not broadcast");
		}
		// Taking the other side when one is 1 also lets 0 win over 1, so an empty tensor
		// broadcasts to an empty result.
		out[i] = da == 1 ? db : da;
	}
	return out;
}

// Element strides of `s` read as `out` (0 along a broadcast dimension).
std::vector<uint64_t> broadcast_strides(const Shape &s, const Shape &out) {
	std::vector<uint64_t> st(out.size(), 0);
	uint64_t step = 1;
	for (size_t i = s.size(); i-- > 0;) {
		// Aligns `s` with the end of `out`, so the rank of `s` must not exceed that of `out`.
		// Leading dimensions that `s` lacks keep stride 0. For [2, 1, 3] read as [2, 4, 3] the
		// strides are {3, 0, 1}.
		const size_t o = i + out.size() - s.size();
		st[o] = s[i] == 1 ? 0 : step;
		step *= uint64_t(s[i]);
	}
	return st;
}

} // namespace op

namespace {

using namespace op;

using OpFn = std::function<std::vector<Tensor>(const Node &, const Inputs &)>;

// Built on the first call and shared afterwards. The keys are views of string literals, which last
// as long as the program.
const std::unordered_map<std::string_view, OpFn> &operators() {
	static const std::unordered_map<std::string_view, OpFn> table = {
	    {"Add", [](const Node &n, const Inputs &in) { return op_arith(n, in, Arith::Add); }},
	    {"Sub", [](const Node &n, const Inputs &in) { return op_arith(n, in, Arith::Sub); }},
	    {"Mul", [](const Node &n, const Inputs &in) { return op_arith(n, in, Arith::Mul); }},
	    {"Div", [](const Node &n, const Inputs &in) { return op_arith(n, in, Arith::Div); }},
	    {"Max", op_max},
	    {"Relu", op_relu},
	    {"Gemm", op_gemm},
	    {"Gather", op_gather},
	    {"Reshape", op_reshape},
	    {"Expand", op_expand},
	    {"Shape", op_shape},
	    {"ConstantOfShape", op_constant_of_shape},
	    {"Concat", op_concat},
	    {"ScatterElements", op_scatter_elements},
	    {"Cast", op_cast},
	    {"DynamicQuantizeLinear", op_dynamic_quantize},
	    {"MatMulInteger", op_matmul_integer},
	};
	return table;
}

} // namespace

bool supported_operator(std::string_view op_type) {
	return operators().count(op_type) > 0;
}

// The lookup goes by op_type alone and does not consult the node's domain.
std::vector<Tensor> run_operator(const Node &node, const Inputs &inputs) {
	const auto &table = operators();
	auto it = table.find(node.op_type);
	if (it == table.end()) {
		refuse(node, "the engine does not run this operator");
	}
	return it->second(node, inputs);
}

} // namespace vesk::infer
