#pragma once
// What the operator files share (ops.cpp tables the operators and holds the checks; the operators
// themselves in elementwise_ops.cpp, matrix_ops.cpp and shape_ops.cpp): the refusals and input
// checks every operator makes, integer arithmetic that wraps, index tensors, numpy broadcasting,
// and each operator's entry.
#include "vesk/infer/ops.hpp"
#include "vesk/infer/parallel.hpp"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <vector>

namespace vesk::infer::op {

// Elements a core takes at a time.
constexpr size_t kGrain = 1 << 15;

// An error naming the operator (and the node, where it is named).
[[noreturn]] void refuse(const Node &n, const std::string &what);
// Input i, refused when it is missing.
const Tensor &need(const Node &n, const Inputs &in, size_t i);
void need_type(const Node &n, const Tensor &t, std::initializer_list<DType> allowed);
// An axis in [-rank, rank); a scalar has none.
int64_t normal_axis(const Node &n, int64_t axis, size_t rank);

// Integer arithmetic wraps, as ONNX Runtime's does, where C++'s signed overflow is undefined.
template <class T>
T wrap_add(T x, T y) {
	if constexpr (std::is_integral_v<T>) {
		using U = std::make_unsigned_t<T>;
		return T(U(x) + U(y));
	} else {
		return x + y;
	}
}
template <class T>
T wrap_sub(T x, T y) {
	if constexpr (std::is_integral_v<T>) {
		using U = std::make_unsigned_t<T>;
		return T(U(x) - U(y));
	} else {
		return x - y;
	}
}
template <class T>
T wrap_mul(T x, T y) {
	if constexpr (std::is_integral_v<T>) {
		using U = std::make_unsigned_t<T>;
		return T(U(x) * U(y));
	} else {
		return x * y;
	}
}
// The smallest integer over -1 overflows (and traps on x86): its quotient wraps to itself.
template <class T>
T wrap_div(T x, T y) {
	if constexpr (std::is_integral_v<T>) {
		return y == T(-1) ? wrap_sub(T(0), x) : T(x / y);
	} else {
		return x / y;
	}
}

// A tensor of indices read in place when it is INT64, converted otherwise.
struct Indices {
	const int64_t *data = nullptr;
	size_t size = 0;
	std::vector<int64_t> owned;
};

Indices indices_of(const Tensor &t, const char *what);
// Refuses an index outside [-dim, dim).
void check_indices(const Node &n, const Indices &idx, int64_t dim);
uint64_t product(const Shape &s, size_t from, size_t to);
// Numpy's broadcast of two shapes.
Shape broadcast(const Node &n, const Shape &a, const Shape &b);
// Element strides of `s` read as `out` (0 along a broadcast dimension).
std::vector<uint64_t> broadcast_strides(const Shape &s, const Shape &out);

// Visits every element of `out` by rows of its last dimension: f(out_offset, a_offset, b_offset,
// count, a_step, b_step).
template <class F>
void broadcast_rows(const Shape &out, const Shape &a, const Shape &b, F f) {
	const size_t r = out.size();
	const uint64_t total = product(out, 0, r);
	if (total == 0) {
		return;
	}
	if (r == 0) {
		f(0, 0, 0, 1, 0, 0);
		return;
	}
	const auto sa = broadcast_strides(a, out), sb = broadcast_strides(b, out);
	const uint64_t inner = uint64_t(out[r - 1]);
	const uint64_t as = sa[r - 1], bs = sb[r - 1];
	const uint64_t rows = total / inner;
	parallel_for(rows, std::max<size_t>(1, kGrain / std::max<uint64_t>(inner, 1)), [&](size_t begin, size_t end) {
		for (size_t row = begin; row < end; ++row) {
			uint64_t ia = 0, ib = 0, rest = row;
			for (size_t d = r - 1; d-- > 0;) {
				const uint64_t k = rest % uint64_t(out[d]);
				rest /= uint64_t(out[d]);
				ia += k * sa[d];
				ib += k * sb[d];
			}
			f(row * inner, ia, ib, inner, as, bs);
		}
	});
}

// ---- elementwise_ops.cpp
enum class Arith { Add, Sub, Mul, Div, Max };
std::vector<Tensor> op_arith(const Node &n, const Inputs &in, Arith kind);
std::vector<Tensor> op_max(const Node &n, const Inputs &in);
std::vector<Tensor> op_relu(const Node &n, const Inputs &in);
std::vector<Tensor> op_cast(const Node &n, const Inputs &in);

// ---- matrix_ops.cpp
std::vector<Tensor> op_gemm(const Node &n, const Inputs &in);
std::vector<Tensor> op_matmul_integer(const Node &n, const Inputs &in);
std::vector<Tensor> op_dynamic_quantize(const Node &n, const Inputs &in);

// ---- shape_ops.cpp
std::vector<Tensor> op_gather(const Node &n, const Inputs &in);
std::vector<Tensor> op_reshape(const Node &n, const Inputs &in);
std::vector<Tensor> op_expand(const Node &n, const Inputs &in);
std::vector<Tensor> op_shape(const Node &n, const Inputs &in);
std::vector<Tensor> op_constant_of_shape(const Node &n, const Inputs &in);
std::vector<Tensor> op_concat(const Node &n, const Inputs &in);
std::vector<Tensor> op_scatter_elements(const Node &n, const Inputs &in);

} // namespace vesk::infer::op
