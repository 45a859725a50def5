// The matrix products: Gemm over floats, and the INT8 product with its dynamic quantiser.
#include "vesk/infer/op_support.hpp"

#include <cmath>
#include <utility>

namespace vesk::infer::op {

namespace {

// Element (i, j) moves from i * c + j to j * r + i; in a 2 by 3 matrix, (0, 2) goes from position
// 2 to 4. Copying by element size makes it independent of the type. The tensor must have rank 2,
// which op_gemm checks first.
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
	// The more work a row needs, the fewer rows go into the grain: kGrain divided by the k * n
	// multiplications of one row. The inner maximum avoids dividing by zero for an empty matrix,
	// the outer one keeps the grain at one row or more.
	parallel_for(m, std::max<uint64_t>(1, kGrain / std::max<uint64_t>(k * n, 1)), [&](size_t begin, size_t end) {
		for (size_t i = begin; i < end; ++i) {
			float *row = out + i * n;
			std::fill(row, row + n, 0.0f);
			const float *ai = a + i * k;
			// Running over k outside and n inside reads b row by row, in memory order. With k = 0
			// the row keeps the zeros just written.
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

} // namespace

// Computes alpha * A * B + beta * C, with A and B transposed first if the node asks for it. C is
// optional.
std::vector<Tensor> op_gemm(const Node &n, const Inputs &in) {
	const Tensor &a0 = need(n, in, 0), &b0 = need(n, in, 1);
	need_type(n, a0, {DType::Float});
	need_type(n, b0, {DType::Float});
	need_rank2(n, a0, "A");
	need_rank2(n, b0, "B");
	// Both branches produce a new tensor, so A and B are copied even when no transpose is wanted.
	// The shape checks below see the transposed shapes.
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
	// Has to come before C is added, because alpha scales only the product.
	if (alpha != 1.0f) {
		for (size_t i = 0; i < out[0].size(); ++i) {
			po[i] *= alpha;
		}
	}
	// With beta = 0, C is not looked at, not even its type or shape.
	if (in.size() > 2 && in[2] && beta != 0.0f) {
		const Tensor &c = *in[2];
		need_type(n, c, {DType::Float});
		const Shape shape = broadcast(n, out[0].shape, c.shape);
		// Broadcasting may stretch C but not the product: a 1 by 3 product with a 2 by 3 C would
		// give 2 by 3, and is refused.
		if (shape != out[0].shape) {
			refuse(n, "C " + shape_text(c.shape) + " does not broadcast to " + shape_text(out[0].shape));
		}
		const float *pc = c.data<float>();
		broadcast_rows(shape, shape, c.shape,
		               [&](uint64_t o, uint64_t, uint64_t ic, uint64_t count, uint64_t, uint64_t cs) {
			               for (uint64_t j = 0; j < count; ++j) {
				               // ic is where this run starts in C and cs the step between its
				               // values; a step of 0 reuses one value along the run.
				               po[o + j] += beta * pc[ic + j * cs];
			               }
		               });
	}
	return out;
}

namespace {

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
	// The result keeps A's leading dimensions and takes B's column count. A of [4, 5, 8] and B of
	// [8, 3] give 20 rows and the shape [4, 5, 3].
	Shape shape = a.shape;
	shape.back() = b.shape[1];
	return {product(a.shape, 0, a.shape.size() - 1), shape};
}

// Reads anything but Int8 as unsigned, so callers must have limited the type to the two 8-bit
// ones.
int32_t int8_value(const Tensor &t, size_t i) {
	return t.dtype == DType::Int8 ? int32_t(t.data<int8_t>()[i]) : int32_t(t.data<uint8_t>()[i]);
}

} // namespace

// Sums (a - a_zero) * (b - b_zero) in 32-bit integers. Both zero points are optional and count as
// 0 when left out.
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
		// Spreads a single zero point over the columns, so the code below handles one form only.
		for (uint64_t j = 0; j < cols; ++j) {
			b_zero[j] = int8_value(z, z.size() == 1 ? 0 : j);
		}
	}
	// The difference of two 8-bit values lies between -255 and 255, too wide for 8 bits. It is
	// computed once here, and the threads only read it.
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
		// Each call of the lambda has its own buffer, so threads do not overwrite each other's
		// row.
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
					// A product is at most 255 * 255 = 65025 in size and fits an int32_t; only the
					// sum can wrap. A negative product works as its value modulo 2^32: -6 followed
					// by 10 leaves 4.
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
	// Starting both ends at 0 keeps 0 inside the range, so it has a code of its own. NaN compares
	// false and leaves the range unchanged.
	float lo = 0.0f, hi = 0.0f;
	for (size_t i = 0; i < x.size(); ++i) {
		lo = std::min(lo, px[i]);
		hi = std::max(hi, px[i]);
	}
	// An empty or all-zero input has no range; a scale of 1 avoids dividing by zero. For -1, 0 and
	// 4 the scale is 5 / 255 and the zero point 51, giving the codes 0, 51 and 255.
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
	// Scale and zero point are scalars: the empty shape holds one element.
	out[1].data<float>()[0] = scale;
	out[2].data<uint8_t>()[0] = uint8_t(zero_f);
	return out;
}

} // namespace vesk::infer::op
