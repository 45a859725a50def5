#include "vesk/infer/ops.hpp"

#include "vesk/common/threads.hpp"
#include "vesk/infer/parallel.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <type_traits>
#include <unordered_map>

namespace vesk::infer {

namespace {

constexpr size_t kGrain = 1 << 15;

[[noreturn]] void refuse(const Node &n, const std::string &what) {
	throw EngineError("vesk_gnn_infer: operator " + n.op_type + (n.name.empty() ? "" : " ('" + n.name + "')") + ": " +
	                  what);
}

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
	return axis < 0 ? axis + r : axis;
}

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
		if (v < -dim || v >= dim) {
			refuse(n, "index " + std::to_string(v) + " is outside an axis of " + std::to_string(dim));
		}
	}
}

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
		const int64_t da = i + a.size() >= r ? a[i + a.size() - r] : 1;
		const int64_t db = i + b.size() >= r ? b[i + b.size() - r] : 1;
		if (da != db && da != 1 && db != 1) {
			refuse(n, "shapes " + shape_text(a) + " and " + shape_text(b) + " do not broadcast");
		}
		out[i] = da == 1 ? db : da;
	}
	return out;
}

// Element strides of `s` read as `out` (0 along a broadcast dimension).
std::vector<uint64_t> broadcast_strides(const Shape &s, const Shape &out) {
	std::vector<uint64_t> st(out.size(), 0);
	uint64_t step = 1;
	for (size_t i = s.size(); i-- > 0;) {
		const size_t o = i + out.size() - s.size();
		st[o] = s[i] == 1 ? 0 : step;
		step *= uint64_t(s[i]);
	}
	return st;
}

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

template <class T, class Op>
Tensor binary_typed(const Tensor &a, const Tensor &b, const Shape &shape, Op op) {
	Tensor out(a.dtype, shape);
	const T *pa = a.data<T>(), *pb = b.data<T>();
	T *po = out.data<T>();
	broadcast_rows(shape, a.shape, b.shape,
	               [&](uint64_t o, uint64_t ia, uint64_t ib, uint64_t count, uint64_t as, uint64_t bs) {
		               if (as == 1 && bs == 1) {
			               for (uint64_t j = 0; j < count; ++j) {
				               po[o + j] = op(pa[ia + j], pb[ib + j]);
			               }
		               } else if (as == 1 && bs == 0) {
			               const T y = pb[ib];
			               for (uint64_t j = 0; j < count; ++j) {
				               po[o + j] = op(pa[ia + j], y);
			               }
		               } else {
			               for (uint64_t j = 0; j < count; ++j) {
				               po[o + j] = op(pa[ia + j * as], pb[ib + j * bs]);
			               }
		               }
	               });
	return out;
}

enum class Arith { Add, Sub, Mul, Div, Max };

template <class T>
Tensor arith_typed(const Node &n, Arith kind, const Tensor &a, const Tensor &b, const Shape &shape) {
	switch (kind) {
	case Arith::Add:
		return binary_typed<T>(a, b, shape, wrap_add<T>);
	case Arith::Sub:
		return binary_typed<T>(a, b, shape, wrap_sub<T>);
	case Arith::Mul:
		return binary_typed<T>(a, b, shape, wrap_mul<T>);
	case Arith::Max:
		return binary_typed<T>(a, b, shape, [](T x, T y) {
			if constexpr (std::is_floating_point_v<T>) {
				if (std::isnan(x) || std::isnan(y)) {
					return std::numeric_limits<T>::quiet_NaN();
				}
			}
			return std::max(x, y);
		});
	case Arith::Div:
		if constexpr (std::is_integral_v<T>) {
			for (size_t i = 0; i < b.size(); ++i) {
				if (b.data<T>()[i] == 0) {
					refuse(n, "an integer division by zero");
				}
			}
		}
		return binary_typed<T>(a, b, shape, wrap_div<T>);
	}
	return {};
}

Tensor arith(const Node &n, Arith kind, const Tensor &a, const Tensor &b) {
	need_type(n, a, {DType::Float, DType::Double, DType::Int64, DType::Int32});
	if (a.dtype != b.dtype) {
		refuse(n, std::string("inputs of types ") + dtype_name(int32_t(a.dtype)) + " and " +
		              dtype_name(int32_t(b.dtype)) + " differ");
	}
	const Shape shape = broadcast(n, a.shape, b.shape);
	switch (a.dtype) {
	case DType::Float:
		return arith_typed<float>(n, kind, a, b, shape);
	case DType::Double:
		return arith_typed<double>(n, kind, a, b, shape);
	case DType::Int64:
		return arith_typed<int64_t>(n, kind, a, b, shape);
	default:
		return arith_typed<int32_t>(n, kind, a, b, shape);
	}
}

std::vector<Tensor> op_arith(const Node &n, const Inputs &in, Arith kind) {
	std::vector<Tensor> out;
	out.push_back(arith(n, kind, need(n, in, 0), need(n, in, 1)));
	return out;
}

std::vector<Tensor> op_max(const Node &n, const Inputs &in) {
	std::vector<Tensor> out;
	out.push_back(need(n, in, 0));
	for (size_t i = 1; i < in.size(); ++i) {
		out[0] = arith(n, Arith::Max, out[0], need(n, in, i));
	}
	return out;
}

std::vector<Tensor> op_relu(const Node &n, const Inputs &in) {
	const Tensor &x = need(n, in, 0);
	need_type(n, x, {DType::Float});
	std::vector<Tensor> out;
	out.push_back(x);
	float *p = out[0].data<float>();
	parallel_for(out[0].size(), kGrain, [&](size_t b, size_t e) {
		for (size_t i = b; i < e; ++i) {
			p[i] = p[i] > 0.0f ? p[i] : (std::isnan(p[i]) ? p[i] : 0.0f);
		}
	});
	return out;
}

Tensor transposed(const Tensor &t) {
	const int64_t r = t.shape[0], c = t.shape[1];
	Tensor out(t.dtype, {c, r});
	const size_t es = dtype_size(t.dtype);
	for (int64_t i = 0; i < r; ++i) {
		for (int64_t j = 0; j < c; ++j) {
			copy_bytes(out.bytes.data() + (size_t(j * r + i)) * es, t.bytes.data() + size_t(i * c + j) * es, es);
		}
	}
	return out;
}

// out[m, n] = sum over k of a[m, k] * b[k, n]; rows of `a` split over the cores.
void float_matmul(const float *a, const float *b, float *out, uint64_t m, uint64_t k, uint64_t n) {
	parallel_for(m, std::max<uint64_t>(1, kGrain / std::max<uint64_t>(k * n, 1)), [&](size_t begin, size_t end) {
		for (size_t i = begin; i < end; ++i) {
			float *row = out + i * n;
			std::fill(row, row + n, 0.0f);
			const float *ai = a + i * k;
			for (uint64_t kk = 0; kk < k; ++kk) {
				const float v = ai[kk];
				const float *bk = b + kk * n;
				for (uint64_t j = 0; j < n; ++j) {
					row[j] += v * bk[j];
				}
			}
		}
	});
}

void need_rank2(const Node &n, const Tensor &t, const char *which) {
	if (t.shape.size() != 2) {
		refuse(n, std::string(which) + " of shape " + shape_text(t.shape) + " is not a matrix");
	}
}

std::vector<Tensor> op_gemm(const Node &n, const Inputs &in) {
	const Tensor &a0 = need(n, in, 0), &b0 = need(n, in, 1);
	need_type(n, a0, {DType::Float});
	need_type(n, b0, {DType::Float});
	need_rank2(n, a0, "A");
	need_rank2(n, b0, "B");
	const Tensor a = n.int_attribute("transA", 0) ? transposed(a0) : a0;
	const Tensor b = n.int_attribute("transB", 0) ? transposed(b0) : b0;
	const float alpha = n.float_attribute("alpha", 1.0f), beta = n.float_attribute("beta", 1.0f);
	const int64_t m = a.shape[0], k = a.shape[1], cols = b.shape[1];
	if (b.shape[0] != k) {
		refuse(n, "A " + shape_text(a.shape) + " and B " + shape_text(b.shape) + " do not multiply");
	}
	std::vector<Tensor> out;
	out.emplace_back(DType::Float, Shape{m, cols});
	float *po = out[0].data<float>();
	float_matmul(a.data<float>(), b.data<float>(), po, uint64_t(m), uint64_t(k), uint64_t(cols));
	if (alpha != 1.0f) {
		for (size_t i = 0; i < out[0].size(); ++i) {
			po[i] *= alpha;
		}
	}
	if (in.size() > 2 && in[2] && beta != 0.0f) {
		const Tensor &c = *in[2];
		need_type(n, c, {DType::Float});
		const Shape shape = broadcast(n, out[0].shape, c.shape);
		if (shape != out[0].shape) {
			refuse(n, "C " + shape_text(c.shape) + " does not broadcast to " + shape_text(out[0].shape));
		}
		const float *pc = c.data<float>();
		broadcast_rows(shape, shape, c.shape,
		               [&](uint64_t o, uint64_t, uint64_t ic, uint64_t count, uint64_t, uint64_t cs) {
			               for (uint64_t j = 0; j < count; ++j) {
				               po[o + j] += beta * pc[ic + j * cs];
			               }
		               });
	}
	return out;
}

// MatMulInteger's shapes: a matrix on the right, and on the left leading batch dimensions
// whose rows all multiply it.
std::pair<uint64_t, Shape> left_rows(const Node &n, const Tensor &a, const Tensor &b) {
	if (a.shape.size() < 2 || b.shape.size() != 2) {
		refuse(n, "shapes " + shape_text(a.shape) + " and " + shape_text(b.shape) +
		              " are not a product the engine runs (the right side must be a matrix)");
	}
	if (a.shape.back() != b.shape[0]) {
		refuse(n, "shapes " + shape_text(a.shape) + " and " + shape_text(b.shape) + " do not multiply");
	}
	Shape shape = a.shape;
	shape.back() = b.shape[1];
	return {product(a.shape, 0, a.shape.size() - 1), shape};
}

int32_t int8_value(const Tensor &t, size_t i) {
	return t.dtype == DType::Int8 ? int32_t(t.data<int8_t>()[i]) : int32_t(t.data<uint8_t>()[i]);
}

std::vector<Tensor> op_matmul_integer(const Node &n, const Inputs &in) {
	const Tensor &a = need(n, in, 0), &b = need(n, in, 1);
	need_type(n, a, {DType::Uint8, DType::Int8});
	need_type(n, b, {DType::Uint8, DType::Int8});
	auto [rows, shape] = left_rows(n, a, b);
	const uint64_t k = uint64_t(b.shape[0]), cols = uint64_t(b.shape[1]);
	int32_t a_zero = 0;
	if (in.size() > 2 && in[2]) {
		if (in[2]->size() != 1 || in[2]->dtype != a.dtype) {
			refuse(n, "a_zero_point must be one value of A's type");
		}
		a_zero = int8_value(*in[2], 0);
	}
	std::vector<int32_t> b_zero(cols, 0);
	if (in.size() > 3 && in[3]) {
		const Tensor &z = *in[3];
		if (z.dtype != b.dtype || (z.size() != 1 && z.size() != cols)) {
			refuse(n, "b_zero_point must be one value of B's type or one per column");
		}
		for (uint64_t j = 0; j < cols; ++j) {
			b_zero[j] = int8_value(z, z.size() == 1 ? 0 : j);
		}
	}
	std::vector<int16_t> bw(k * cols);
	for (uint64_t kk = 0; kk < k; ++kk) {
		for (uint64_t j = 0; j < cols; ++j) {
			bw[kk * cols + j] = int16_t(int8_value(b, kk * cols + j) - b_zero[j]);
		}
	}
	std::vector<Tensor> out;
	out.emplace_back(DType::Int32, shape);
	int32_t *po = out[0].data<int32_t>();
	parallel_for(rows, std::max<uint64_t>(1, kGrain / std::max<uint64_t>(k * cols, 1)), [&](size_t begin, size_t end) {
		std::vector<int16_t> arow(k);
		for (size_t i = begin; i < end; ++i) {
			for (uint64_t kk = 0; kk < k; ++kk) {
				arow[kk] = int16_t(int8_value(a, i * k + kk) - a_zero);
			}
			// Sums wrap at 32 bits (long rows can pass the range), so they add as unsigned.
			auto *row = reinterpret_cast<uint32_t *>(po + i * cols);
			std::fill(row, row + cols, 0u);
			for (uint64_t kk = 0; kk < k; ++kk) {
				const int32_t v = arow[kk];
				const int16_t *bk = bw.data() + kk * cols;
				for (uint64_t j = 0; j < cols; ++j) {
					row[j] += uint32_t(v * int32_t(bk[j]));
				}
			}
		}
	});
	return out;
}

std::vector<Tensor> op_dynamic_quantize(const Node &n, const Inputs &in) {
	const Tensor &x = need(n, in, 0);
	need_type(n, x, {DType::Float});
	const float *px = x.data<float>();
	float lo = 0.0f, hi = 0.0f;
	for (size_t i = 0; i < x.size(); ++i) {
		lo = std::min(lo, px[i]);
		hi = std::max(hi, px[i]);
	}
	const float scale = hi == lo ? 1.0f : (hi - lo) / 255.0f;
	const float zero_f = std::nearbyint(std::clamp(0.0f - lo / scale, 0.0f, 255.0f));
	std::vector<Tensor> out;
	out.emplace_back(DType::Uint8, x.shape);
	out.emplace_back(DType::Float, Shape{});
	out.emplace_back(DType::Uint8, Shape{});
	uint8_t *py = out[0].data<uint8_t>();
	parallel_for(x.size(), kGrain, [&](size_t b, size_t e) {
		for (size_t i = b; i < e; ++i) {
			py[i] = saturate_to<uint8_t>(std::nearbyint(px[i] / scale) + zero_f); // NaN 0
		}
	});
	out[1].data<float>()[0] = scale;
	out[2].data<uint8_t>()[0] = uint8_t(zero_f);
	return out;
}

std::vector<Tensor> op_gather(const Node &n, const Inputs &in) {
	const Tensor &data = need(n, in, 0), &indices = need(n, in, 1);
	if (data.shape.empty()) {
		refuse(n, "data is a scalar");
	}
	const int64_t axis = normal_axis(n, n.int_attribute("axis", 0), data.shape.size());
	const Indices idx = indices_of(indices, "Gather's indices");
	const int64_t dim = data.shape[size_t(axis)];
	check_indices(n, idx, dim);
	Shape shape(data.shape.begin(), data.shape.begin() + axis);
	shape.insert(shape.end(), indices.shape.begin(), indices.shape.end());
	shape.insert(shape.end(), data.shape.begin() + axis + 1, data.shape.end());
	std::vector<Tensor> out;
	out.emplace_back(data.dtype, shape);
	const uint64_t outer = product(data.shape, 0, size_t(axis));
	const uint64_t inner = product(data.shape, size_t(axis) + 1, data.shape.size());
	const size_t es = dtype_size(data.dtype), slab = inner * es;
	const unsigned char *src = data.bytes.data();
	unsigned char *dst = out[0].bytes.data();
	const uint64_t nq = idx.size;
	for (uint64_t o = 0; o < outer; ++o) {
		parallel_for(nq, std::max<size_t>(1, kGrain / std::max<uint64_t>(inner, 1)), [&](size_t b, size_t e) {
			for (size_t q = b; q < e; ++q) {
				const int64_t v = idx.data[q] < 0 ? idx.data[q] + dim : idx.data[q];
				copy_bytes(dst + (o * nq + q) * slab, src + (o * uint64_t(dim) + uint64_t(v)) * slab, slab);
			}
		});
	}
	return out;
}

std::vector<Tensor> op_reshape(const Node &n, const Inputs &in) {
	const Tensor &data = need(n, in, 0);
	auto want = as_int64(need(n, in, 1), "Reshape's shape");
	const bool allow_zero = n.int_attribute("allowzero", 0) != 0;
	int64_t unknown = -1;
	uint64_t known = 1;
	for (size_t i = 0; i < want.size(); ++i) {
		if (want[i] == 0 && !allow_zero) {
			if (i >= data.shape.size()) {
				refuse(n, "a 0 in the shape past the input's rank");
			}
			want[i] = data.shape[i];
		}
		if (want[i] == -1) {
			if (unknown >= 0) {
				refuse(n, "the shape has two -1");
			}
			unknown = int64_t(i);
		} else if (want[i] < 0) {
			refuse(n, "the shape holds " + std::to_string(want[i]));
		} else if (want[i] != 0 && known > std::numeric_limits<uint64_t>::max() / uint64_t(want[i])) {
			refuse(n, "shape " + shape_text(want) + " holds more elements than any tensor");
		} else {
			known *= uint64_t(want[i]);
		}
	}
	const uint64_t total = data.size();
	if (unknown >= 0) {
		if (known == 0 || total % known) {
			refuse(n, "shape " + shape_text(want) + " does not fit " + std::to_string(total) + " elements");
		}
		want[size_t(unknown)] = int64_t(total / known);
	} else if (known != total) {
		refuse(n, "shape " + shape_text(want) + " does not fit " + std::to_string(total) + " elements");
	}
	element_count(want, data.dtype); // the dimensions' bounds, a zero beside them included
	std::vector<Tensor> out;
	out.push_back(data);
	out[0].shape = want;
	return out;
}

// `t` read as `shape` (numpy broadcast), any element type.
Tensor broadcast_to(const Tensor &t, const Shape &shape) {
	Tensor out(t.dtype, shape);
	const size_t es = dtype_size(t.dtype);
	const unsigned char *src = t.bytes.data();
	unsigned char *dst = out.bytes.data();
	broadcast_rows(shape, t.shape, t.shape,
	               [&](uint64_t o, uint64_t is, uint64_t, uint64_t count, uint64_t step, uint64_t) {
		               if (step == 1) {
			               copy_bytes(dst + o * es, src + is * es, count * es);
		               } else if (step == 0 && es == 8) {
			               uint64_t v;
			               copy_bytes(&v, src + is * es, 8);
			               std::fill_n(reinterpret_cast<uint64_t *>(dst) + o, count, v);
		               } else if (step == 0 && es == 4) {
			               uint32_t v;
			               copy_bytes(&v, src + is * es, 4);
			               std::fill_n(reinterpret_cast<uint32_t *>(dst) + o, count, v);
		               } else {
			               for (uint64_t j = 0; j < count; ++j) {
				               copy_bytes(dst + (o + j) * es, src + (is + j * step) * es, es);
			               }
		               }
	               });
	return out;
}

std::vector<Tensor> op_expand(const Node &n, const Inputs &in) {
	const Tensor &data = need(n, in, 0);
	const auto want = as_int64(need(n, in, 1), "Expand's shape");
	std::vector<Tensor> out;
	out.push_back(broadcast_to(data, broadcast(n, data.shape, want)));
	return out;
}

std::vector<Tensor> op_shape(const Node &n, const Inputs &in) {
	const Tensor &data = need(n, in, 0);
	const int64_t r = int64_t(data.shape.size());
	auto clampi = [r](int64_t v) { return std::clamp(v < 0 ? v + r : v, int64_t(0), r); };
	const int64_t start = clampi(n.int_attribute("start", 0));
	const int64_t end = clampi(n.attribute("end") ? n.int_attribute("end", r) : r);
	std::vector<Tensor> out;
	out.emplace_back(DType::Int64, Shape{std::max<int64_t>(0, end - start)});
	for (int64_t i = start; i < end; ++i) {
		out[0].data<int64_t>()[i - start] = data.shape[size_t(i)];
	}
	return out;
}

std::vector<Tensor> op_constant_of_shape(const Node &n, const Inputs &in) {
	const auto want = as_int64(need(n, in, 0), "ConstantOfShape's shape");
	const Attribute *value = n.attribute("value");
	Tensor fill(DType::Float, Shape{1});
	fill.data<float>()[0] = 0.0f;
	if (value && value->t) {
		fill = *value->t;
	}
	if (fill.size() != 1) {
		refuse(n, "its value must hold one element");
	}
	std::vector<Tensor> out;
	out.emplace_back(fill.dtype, want);
	const size_t es = dtype_size(fill.dtype);
	for (size_t i = 0; i < out[0].size(); ++i) {
		copy_bytes(out[0].bytes.data() + i * es, fill.bytes.data(), es);
	}
	return out;
}

std::vector<Tensor> op_concat(const Node &n, const Inputs &in) {
	const Tensor &first = need(n, in, 0);
	const int64_t axis = normal_axis(n, n.int_attribute("axis", 0), first.shape.size());
	Shape shape = first.shape;
	shape[size_t(axis)] = 0;
	for (size_t i = 0; i < in.size(); ++i) {
		const Tensor &t = need(n, in, i);
		if (t.dtype != first.dtype || t.shape.size() != first.shape.size()) {
			refuse(n, "inputs of different types or ranks");
		}
		for (size_t d = 0; d < shape.size(); ++d) {
			if (int64_t(d) != axis && t.shape[d] != first.shape[d]) {
				refuse(n, "shapes " + shape_text(first.shape) + " and " + shape_text(t.shape) + " do not concatenate");
			}
		}
		shape[size_t(axis)] += t.shape[size_t(axis)];
	}
	std::vector<Tensor> out;
	out.emplace_back(first.dtype, shape);
	const uint64_t outer = product(shape, 0, size_t(axis));
	const size_t es = dtype_size(first.dtype);
	unsigned char *dst = out[0].bytes.data();
	for (uint64_t o = 0; o < outer; ++o) {
		for (const Tensor *t : in) {
			const size_t slab = product(t->shape, size_t(axis), t->shape.size()) * es;
			copy_bytes(dst, t->bytes.data() + o * slab, slab);
			dst += slab;
		}
	}
	return out;
}

// Message passing: when every row of indices names one target (an expanded column), whole rows
// add. The targets split into ranges, one a core, and each core adds its rows in update order, so
// every sum is the sequential one. False when some row names several targets.
template <class T>
bool scatter_rows(const int64_t *idx, const T *pu, T *po, int64_t rows, int64_t cols, int64_t width, int64_t dim) {
	std::vector<int64_t> target(static_cast<size_t>(rows));
	bool whole = true;
	for (int64_t r = 0; r < rows && whole; ++r) {
		const int64_t *ir = idx + r * cols;
		for (int64_t c = 1; c < cols; ++c) {
			if (ir[c] != ir[0]) {
				whole = false;
				break;
			}
		}
		target[size_t(r)] = ir[0] < 0 ? ir[0] + dim : ir[0];
	}
	if (!whole) {
		return false;
	}
	const size_t owners = std::max<size_t>(1, std::min<size_t>(thread_count(0), size_t(dim)));
	auto owner = [&](int64_t t) { return size_t(uint64_t(t) * owners / uint64_t(dim)); };
	std::vector<size_t> start(owners + 1, 0);
	for (int64_t t : target) {
		++start[owner(t) + 1];
	}
	for (size_t o = 0; o < owners; ++o) {
		start[o + 1] += start[o];
	}
	std::vector<int64_t> order(static_cast<size_t>(rows));
	std::vector<size_t> at(start.begin(), start.end() - 1);
	for (int64_t r = 0; r < rows; ++r) {
		order[at[owner(target[size_t(r)])]++] = r;
	}
	parallel_for(owners, rows * cols < int64_t(kGrain) ? owners : 1, [&](size_t b, size_t e) {
		for (size_t o = b; o < e; ++o) {
			for (size_t k = start[o]; k < start[o + 1]; ++k) {
				const int64_t r = order[k];
				T *dst = po + target[size_t(r)] * width;
				const T *src = pu + r * cols;
				for (int64_t c = 0; c < cols; ++c) {
					dst[c] = wrap_add(dst[c], src[c]);
				}
			}
		}
	});
	return true;
}

template <class T>
void scatter_add(const Tensor &indices_t, const Indices &idx, const Tensor &updates, Tensor &out, int64_t axis) {
	const T *pu = updates.data<T>();
	T *po = out.data<T>();
	const Shape &is = indices_t.shape, &ds = out.shape;
	const int64_t dim = ds[size_t(axis)];
	if (is.size() == 2 && axis == 0 && is[1] > 0 && scatter_rows(idx.data, pu, po, is[0], is[1], ds[1], dim)) {
		return;
	}
	std::vector<uint64_t> stride(ds.size(), 1);
	for (size_t d = ds.size() - 1; d-- > 0;) {
		stride[d] = stride[d + 1] * uint64_t(ds[d + 1]);
	}
	std::vector<int64_t> pos(is.size(), 0);
	for (size_t i = 0; i < idx.size; ++i) {
		uint64_t off = 0;
		for (size_t d = 0; d < is.size(); ++d) {
			const int64_t v = int64_t(d) == axis ? (idx.data[i] < 0 ? idx.data[i] + dim : idx.data[i]) : pos[d];
			off += uint64_t(v) * stride[d];
		}
		po[off] = wrap_add(po[off], pu[i]);
		for (size_t d = is.size(); d-- > 0;) {
			if (++pos[d] < is[d]) {
				break;
			}
			pos[d] = 0;
		}
	}
}

std::vector<Tensor> op_scatter_elements(const Node &n, const Inputs &in) {
	const Tensor &data = need(n, in, 0), &indices = need(n, in, 1), &updates = need(n, in, 2);
	const Attribute *reduction = n.attribute("reduction");
	const std::string how = reduction ? reduction->s : "none";
	if (how != "add") {
		refuse(n, "reduction '" + how + "' is not one it runs (only 'add')");
	}
	need_type(n, data, {DType::Float, DType::Double, DType::Int64});
	if (updates.dtype != data.dtype || updates.shape != indices.shape || indices.shape.size() != data.shape.size()) {
		refuse(n, "data " + shape_text(data.shape) + ", indices " + shape_text(indices.shape) + " and updates " +
		              shape_text(updates.shape) + " do not agree");
	}
	const int64_t axis = normal_axis(n, n.int_attribute("axis", 0), data.shape.size());
	for (size_t d = 0; d < data.shape.size(); ++d) {
		if (int64_t(d) != axis && indices.shape[d] > data.shape[d]) {
			refuse(n, "indices " + shape_text(indices.shape) + " pass data " + shape_text(data.shape));
		}
	}
	const Indices idx = indices_of(indices, "ScatterElements' indices");
	const int64_t dim = data.shape[size_t(axis)];
	check_indices(n, idx, dim);
	std::vector<Tensor> out;
	out.push_back(data);
	if (data.dtype == DType::Float) {
		scatter_add<float>(indices, idx, updates, out[0], axis);
	} else if (data.dtype == DType::Double) {
		scatter_add<double>(indices, idx, updates, out[0], axis);
	} else {
		scatter_add<int64_t>(indices, idx, updates, out[0], axis);
	}
	return out;
}

// A BOOL tensor is read as bytes: a model's data may hold any byte there, and any but 0 is true.
struct BoolByte {
	uint8_t byte;
	operator uint8_t() const {
		return byte != 0;
	}
};

template <class From, class To>
void cast_values(const Tensor &in, Tensor &out) {
	const From *src = in.data<From>();
	To *dst = out.data<To>();
	for (size_t i = 0; i < in.size(); ++i) {
		if constexpr (std::is_same_v<From, BoolByte>) {
			dst[i] = To(uint8_t(src[i]));
		} else if constexpr (std::is_same_v<To, bool>) {
			dst[i] = src[i] != From(0);
		} else if constexpr (std::is_floating_point_v<From> && std::is_integral_v<To>) {
			dst[i] = saturate_to<To>(src[i]);
		} else {
			dst[i] = To(src[i]);
		}
	}
}

template <class From>
void cast_from(const Tensor &in, Tensor &out) {
	switch (out.dtype) {
	case DType::Float:
		return cast_values<From, float>(in, out);
	case DType::Double:
		return cast_values<From, double>(in, out);
	case DType::Int64:
		return cast_values<From, int64_t>(in, out);
	case DType::Int32:
		return cast_values<From, int32_t>(in, out);
	case DType::Int8:
		return cast_values<From, int8_t>(in, out);
	case DType::Uint8:
		return cast_values<From, uint8_t>(in, out);
	case DType::Bool:
		return cast_values<From, bool>(in, out);
	}
}

std::vector<Tensor> op_cast(const Node &n, const Inputs &in) {
	const Tensor &x = need(n, in, 0);
	const int64_t to = n.int_attribute("to", 0);
	if (!known_dtype(int32_t(to))) {
		refuse(n, std::string("a cast to ") + dtype_name(int32_t(to)) + ", which the engine does not run");
	}
	std::vector<Tensor> out;
	out.emplace_back(DType(to), x.shape);
	switch (x.dtype) {
	case DType::Float:
		cast_from<float>(x, out[0]);
		break;
	case DType::Double:
		cast_from<double>(x, out[0]);
		break;
	case DType::Int64:
		cast_from<int64_t>(x, out[0]);
		break;
	case DType::Int32:
		cast_from<int32_t>(x, out[0]);
		break;
	case DType::Int8:
		cast_from<int8_t>(x, out[0]);
		break;
	case DType::Uint8:
		cast_from<uint8_t>(x, out[0]);
		break;
	case DType::Bool:
		cast_from<BoolByte>(x, out[0]);
		break;
	}
	return out;
}

using OpFn = std::function<std::vector<Tensor>(const Node &, const Inputs &)>;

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

std::vector<Tensor> run_operator(const Node &node, const Inputs &inputs) {
	const auto &table = operators();
	auto it = table.find(node.op_type);
	if (it == table.end()) {
		refuse(node, "the engine does not run this operator");
	}
	return it->second(node, inputs);
}

} // namespace vesk::infer
