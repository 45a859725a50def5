/*
 * Trains a dense layer and a graph convolution by hand-written forward and backward passes over
 * float32 buffers, and registers them for Python together with the model, optimiser and loss
 * functions. The convolution owns three dense layers: one transforms the destination rows into a
 * self term, and the others produce the features from which each destination's messages are summed
 * and divided by its edge count. A forward pass keeps its inputs, features, mask and edge index,
 * and the backward pass reads them, so forward has to run first and the incoming gradient has to
 * match its output shape. Weight gradients add up across backward calls until zero_grad clears
 * them. Shapes and Python objects are handled with the GIL held; the kernels then run on raw
 * pointers with it released.
 */
#include "kelvo/reasoners/predictive/gnn/gnn_layers.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/compile/trees/readers.hpp"

#include <nanobind/stl/pair.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>

namespace kelvo::gnn {

namespace {

std::string dims(int64_t rows, int64_t cols) {
	return "(" + std::to_string(rows) + ", " + std::to_string(cols) + ")";
}

// A shape as Python writes a tuple of it.
std::string shape_text(const std::vector<int64_t> &shape) {
	std::string out = "(";
	for (size_t d = 0; d < shape.size(); ++d) {
		out += (d ? ", " : "") + std::to_string(shape[d]);
	}
	return out + (shape.size() == 1 ? ",)" : ")");
}

// One uniform draw on [-bound, bound) of `shape` from the caller's numpy generator, rounded to
// float32 as numpy's astype rounds it.
void draw_uniform(nb::handle rng, double bound, std::vector<size_t> shape, std::vector<float> &into) {
	// `shape` must have one or two entries, as only these two forms are built. The one-entry case
	// still passes a tuple, so the generator sees a size of the same kind either way.
	nb::tuple size = shape.size() == 2 ? nb::make_tuple(shape[0], shape[1]) : nb::make_tuple(shape[0]);
	Dense<double> drawn = f64_array(rng.attr("uniform")(-bound, bound, size));
	into.assign(static_cast<size_t>(drawn.size), 0.0f);
	for (int64_t i = 0; i < drawn.size; ++i) {
		into[static_cast<size_t>(i)] = static_cast<float>(drawn.data[i]);
	}
}

// Converting to a tuple first lets a caller pass a list or another iterable as well. `what` only
// names the argument in the error.
std::pair<int64_t, int64_t> shape_pair(nb::handle shape, const char *what) {
	nb::tuple t = nb::tuple(shape);
	if (t.size() != 2) {
		raise_error(PyExc_ValueError, std::string(what) + " must be a (rows, columns) shape; got " + repr_text(shape));
	}
	return {nb::cast<int64_t>(t[0]), nb::cast<int64_t>(t[1])};
}

void add_into(float *dst, const float *src, int64_t n) {
	for (int64_t i = 0; i < n; ++i) {
		dst[i] += src[i];
	}
}

// ---- kernels -----------------------------------------------------------------------------------
// Every output element is summed in the order of the plain loop (from zero, over its terms in
// index order), so the bits do not depend on the tiling; a tile of outputs is the vector lane and
// stays in registers while its terms stream past.

constexpr int64_t kLanes = 16;

// y[r][o] = sum over i of x[r][i] * wt[i][o], for the rows [begin, end), then + bias[o].
void dense_rows(const float *x, const float *wt, const float *bias, int64_t n_in, int64_t n_out, int64_t begin,
                int64_t end, float *y) {
	int64_t r = begin;
	// Rows go in pairs so that one pass over the weights serves two of them. No sum mixes the two
	// rows, so where a pair begins does not change the order of any sum.
	for (; r + 2 <= end; r += 2) {
		const float *x0 = x + r * n_in;
		const float *x1 = x0 + n_in;
		float *y0 = y + r * n_out;
		float *y1 = y0 + n_out;
		int64_t o = 0;
		// With n_out = 35 the tiles start at 0 and 16, the loop stops at o = 32, and the scalar
		// loop below finishes outputs 32 to 34.
		for (; o + kLanes <= n_out; o += kLanes) {
			float a0[kLanes] = {}, a1[kLanes] = {};
			for (int64_t i = 0; i < n_in; ++i) {
				const float *w = wt + i * n_out + o;
				float v0 = x0[i], v1 = x1[i];
				for (int64_t t = 0; t < kLanes; ++t) {
					a0[t] += v0 * w[t];
					a1[t] += v1 * w[t];
				}
			}
			for (int64_t t = 0; t < kLanes; ++t) {
				// The bias is added last, after the complete sum. Starting the accumulator from
				// the bias would change the order of the additions and so the rounding.
				y0[o + t] = bias ? a0[t] + bias[o + t] : a0[t];
				y1[o + t] = bias ? a1[t] + bias[o + t] : a1[t];
			}
		}
		for (; o < n_out; ++o) {
			float a0 = 0.0f, a1 = 0.0f;
			for (int64_t i = 0; i < n_in; ++i) {
				a0 += x0[i] * wt[i * n_out + o];
				a1 += x1[i] * wt[i * n_out + o];
			}
			y0[o] = bias ? a0 + bias[o] : a0;
			y1[o] = bias ? a1 + bias[o] : a1;
		}
	}
	// At most one row is left here, when end - begin is odd.
	for (; r < end; ++r) {
		const float *xr = x + r * n_in;
		float *yr = y + r * n_out;
		for (int64_t o = 0; o < n_out; ++o) {
			float acc = 0.0f;
			for (int64_t i = 0; i < n_in; ++i) {
				acc += xr[i] * wt[i * n_out + o];
			}
			yr[o] = bias ? acc + bias[o] : acc;
		}
	}
}

// out[i] = sum over k in [0, count) of s[k * s_stride] * rows[k * row_stride + i], k in order, for
// i in [0, n): a weighted sum of rows, the form of both gradients of a dense layer. Inlined into
// each caller, where its strides are known: called apart it cost a fifth of an epoch.
[[gnu::always_inline]] inline void weighted_rows(const float *s, int64_t s_stride, const float *rows,
                                                 int64_t row_stride, int64_t count, int64_t n, float *out) {
	int64_t i = 0;
	for (; i + kLanes <= n; i += kLanes) {
		float acc[kLanes] = {};
		for (int64_t k = 0; k < count; ++k) {
			float g = s[k * s_stride];
			const float *row = rows + k * row_stride + i;
			for (int64_t t = 0; t < kLanes; ++t) {
				acc[t] += g * row[t];
			}
		}
		for (int64_t t = 0; t < kLanes; ++t) {
			out[i + t] = acc[t];
		}
	}
	for (; i < n; ++i) {
		float acc = 0.0f;
		for (int64_t k = 0; k < count; ++k) {
			acc += s[k * s_stride] * rows[k * row_stride + i];
		}
		out[i] = acc;
	}
}

// The partial weight and bias gradients of the rows [begin, end): pw[o][i] = sum over r of
// dy[r][o] * x[r][i] and pb[o] = sum over r of dy[r][o], rows in order.
void weight_grad_rows(const float *dy, const float *x, int64_t n_in, int64_t n_out, int64_t begin, int64_t end,
                      float *pw, float *pb) {
	for (int64_t o = 0; o < n_out; ++o) {
		// Starting at column o and stepping by n_out walks down one column of dy, so each row of x
		// is weighted by its gradient for output o. With n_out = 3, o = 1 and begin = 2 the first
		// weights read are dy[7] and dy[10]. The result overwrites row o of pw, so pw needs no
		// clearing.
		weighted_rows(dy + begin * n_out + o, n_out, x + begin * n_in, n_in, end - begin, n_in, pw + o * n_in);
		float acc = 0.0f;
		for (int64_t r = begin; r < end; ++r) {
			acc += dy[r * n_out + o];
		}
		pb[o] = acc;
	}
}

// dx[r][i] = sum over o of dy[r][o] * w[o][i], for the rows [begin, end).
void input_grad_rows(const float *dy, const float *w, int64_t n_in, int64_t n_out, int64_t begin, int64_t end,
                     float *dx) {
	for (int64_t r = begin; r < end; ++r) {
		// Here the weights are one contiguous row of dy, hence stride 1, and the summed rows are
		// the rows of w, one per output.
		weighted_rows(dy + r * n_out, 1, w, n_in, n_out, n_in, dx + r * n_in);
	}
}

// Calls f with the row width as a compile-time constant where the layers have one, which keeps
// a row's running sum in registers; 0 where the width is read at run time.
template <class F>
void at_width(int64_t width, F &&f) {
	// Each case hands f a different type, so the body of f is compiled once per width. Adding a
	// width means adding a case; a width without one still works through 0.
	switch (width) {
	case 32:
		return f(std::integral_constant<int64_t, 32>{});
	case 16:
		return f(std::integral_constant<int64_t, 16>{});
	case 2:
		return f(std::integral_constant<int64_t, 2>{});
	default:
		return f(std::integral_constant<int64_t, 0>{});
	}
}

// The running sum of one gathered row, W wide (0: `width` wide).
template <int64_t W>
struct RowSum {
	// With W set, spill stays empty and `width` is ignored, so W and the real width must agree;
	// at_width ensures that. `fixed` is left uninitialised, so clear has to run before the first
	// addition.
	explicit RowSum(int64_t width) : n(W ? W : width), spill(W ? 0 : static_cast<size_t>(width)) {
	}
	float *data() {
		return W ? fixed : spill.data();
	}
	void clear() {
		std::fill(data(), data() + n, 0.0f);
	}
	const int64_t n;
	float fixed[W ? W : 1];
	std::vector<float> spill;
};

// The rows an edge list reads, fetched a few edges ahead: their order is random.
constexpr int64_t kAhead = 8;

// out[j] += scale[j] * (sum over the edges p into j of w_p * rows[src[p]]), the edges of j being
// [start[j], start[j + 1]); high pass: out[j] += scale[j] * (dst[j] * sum of w_p - that sum).
template <int64_t W>
void gather_rows(const int64_t *start, const int64_t *src, const int64_t *edge, const float *mask, const float *rows,
                 const float *dst, const float *scale, int64_t width, int64_t begin, int64_t end, float *out) {
	RowSum<W> sum(width);
	float *acc = sum.data();
	const int64_t n = sum.n;
	// The prefetch looks no further than the last edge of this block of rows, which keeps src[p +
	// kAhead] in range. With last = 20, edge 11 fetches for edge 19 and edge 12 fetches nothing.
	int64_t last = start[end];
	for (int64_t j = begin; j < end; ++j) {
		sum.clear();
		float weight_sum = 0.0f;
		for (int64_t p = start[j]; p < start[j + 1]; ++p) {
			if (p + kAhead < last) {
				__builtin_prefetch(rows + src[p + kAhead] * n);
			}
			const float *row = rows + src[p] * n;
			if (mask) {
				// p is a position in the grouped order, while the mask is in the caller's edge
				// order; edge[p] translates between them.
				float w = mask[edge[p]];
				weight_sum += w;
				for (int64_t k = 0; k < n; ++k) {
					acc[k] += w * row[k];
				}
			} else {
				// An unmasked edge counts as weight 1, so weight_sum ends as the number of edges
				// into j.
				weight_sum += 1.0f;
				for (int64_t k = 0; k < n; ++k) {
					acc[k] += row[k];
				}
			}
		}
		float s = scale[j];
		float *oj = out + j * n;
		if (dst) {
			const float *dj = dst + j * n;
			for (int64_t k = 0; k < n; ++k) {
				// The destination row is multiplied by the weight sum once instead of being
				// subtracted edge by edge. With a destination value of 3, unmasked sources 1 and 2
				// and s = 0.5, this adds (3 * 2 - 3) * 0.5 = 1.5, the mean of the differences 2
				// and 1.
				oj[k] += (dj[k] * weight_sum - acc[k]) * s;
			}
		} else {
			for (int64_t k = 0; k < n; ++k) {
				oj[k] += acc[k] * s;
			}
		}
	}
}

// out[i] = sum over the edges p out of i of (sign * w_p * scale[dst[p]]) * rows[dst[p]], the edges
// of i being [start[i], start[i + 1]).
template <int64_t W>
void gather_weighted_rows(const int64_t *start, const int64_t *dst, const int64_t *edge, const float *mask,
                          const float *rows, const float *scale, float sign, int64_t width, int64_t begin, int64_t end,
                          float *out) {
	RowSum<W> sum(width);
	float *acc = sum.data();
	const int64_t n = sum.n;
	int64_t last = start[end];
	for (int64_t i = begin; i < end; ++i) {
		sum.clear();
		for (int64_t p = start[i]; p < start[i + 1]; ++p) {
			if (p + kAhead < last) {
				__builtin_prefetch(rows + dst[p + kAhead] * n);
			}
			int64_t j = dst[p];
			// The scale belongs to the edge's destination, so it differs from edge to edge and
			// must enter the weight inside the sum, unlike in gather_rows. A high-pass edge with
			// mask 0.5 into a destination of scale 0.25 gets -0.125.
			float w = sign * (mask ? mask[edge[p]] : 1.0f) * scale[j];
			const float *row = rows + j * n;
			for (int64_t k = 0; k < n; ++k) {
				acc[k] += w * row[k];
			}
		}
		float *oi = out + i * n;
		for (int64_t k = 0; k < n; ++k) {
			// This assigns where gather_rows adds, so a row with no outgoing edges becomes zero.
			oi[k] = acc[k];
		}
	}
}

} // namespace

// dst += src for two arrays of one shape, dst being one of ours.
void add_array(nb::handle dst, nb::handle src, const char *what) {
	// Both arrays are resolved and their element counts compared before the GIL is released; the
	// loop after that touches raw pointers only.
	auto d = writable_f32(dst, what);
	Matrix s = f32_matrix(src, what);
	if (static_cast<int64_t>(d.size()) != s.rows * s.cols) {
		raise_error(PyExc_ValueError, std::string(what) + ": gradient shapes differ.");
	}
	float *out = d.data();
	nb::gil_scoped_release release;
	parallel_rows(s.rows, s.cols, [&](int64_t begin, int64_t end) {
		add_into(out + begin * s.cols, s.data + begin * s.cols, (end - begin) * s.cols);
	});
}

// The bound is 1 / sqrt(fan_in), so a fan-in of 4 gives 0.5. A layer with no inputs gets 0 instead
// of a division by zero.
double kaiming_uniform_bound(int64_t fan_in) {
	return fan_in > 0 ? 1.0 / std::sqrt(static_cast<double>(fan_in)) : 0.0;
}

// ---- _Linear ---------------------------------------------------------------------------------

Linear::Linear(int64_t in_features, int64_t out_features, bool bias, nb::handle rng)
    : in(in_features), out(out_features), has_bias(bias) {
	if (in < 0 || out < 0) {
		raise_error(PyExc_ValueError, "_Linear: feature counts must not be negative.");
	}
	double bound = kaiming_uniform_bound(in);
	// The weights are drawn before the bias, and both come from the same generator. Swapping the
	// draws would give different starting values for the same seed.
	draw_uniform(rng, bound, {static_cast<size_t>(out), static_cast<size_t>(in)}, W);
	// Gradients start at zero because backward_rows adds to them and does not overwrite them.
	dW.assign(W.size(), 0.0f);
	if (has_bias) {
		draw_uniform(rng, bound, {static_cast<size_t>(out)}, b);
		db.assign(b.size(), 0.0f);
	}
}

// Multiplies the rows of x by the weights, adds the bias if there is one, and remembers x for
// backward_rows. The result is a new array that the layer does not keep.
nb::object Linear::forward(nb::object x) {
	Matrix m = f32_matrix(x, "_Linear.forward's input");
	if (m.cols != in) {
		raise_error(PyExc_ValueError, "_Linear.forward: the input has " + std::to_string(m.cols) +
		                                  " columns; this layer takes " + std::to_string(in) + ".");
	}
	// The input is remembered only after its width has passed the check, so a rejected call leaves
	// the previous forward pass usable by backward.
	x_obj = std::move(x);
	x_ = m;
	float *y = nullptr;
	F32Array result = new_f32({static_cast<size_t>(m.rows), static_cast<size_t>(out)}, y);
	{
		nb::gil_scoped_release release;
		int64_t n_in = in, n_out = out;
		// W is stored by output and dense_rows reads by input, so a transposed copy is made: with
		// 3 inputs and 2 outputs, W[3] (output 1, input 0) goes to wt[1]. It is rebuilt on each
		// call because the weights can change between calls through the arrays handed to Python.
		std::vector<float> wt(W.size());
		for (int64_t o = 0; o < n_out; ++o) {
			for (int64_t i = 0; i < n_in; ++i) {
				wt[static_cast<size_t>(i * n_out + o)] = W[static_cast<size_t>(o * n_in + i)];
			}
		}
		// A null bias tells dense_rows to skip the addition.
		const float *bias = has_bias ? b.data() : nullptr;
		parallel_rows(m.rows, n_in * n_out, [&](int64_t begin, int64_t end) {
			dense_rows(m.data, wt.data(), bias, n_in, n_out, begin, end, y);
		});
	}
	return nb::cast(result);
}

nb::object Linear::backward(nb::handle dy_obj) {
	return backward_rows(f32_matrix(dy_obj, "_Linear.backward's gradient"), true);
}

// Adds the weight and bias gradients of dy to dW and db, using the x remembered by forward. With
// input_gradient false it skips the gradient for x and returns None, which saves that work when
// nobody needs it.
nb::object Linear::backward_rows(const Matrix &dy, bool input_gradient) {
	if (!x_.valid()) {
		raise_error(PyExc_RuntimeError, "_Linear.backward needs a forward pass first.");
	}
	// The kernels index dy and x by the same row numbers without bounds checks, so the row counts
	// have to agree here.
	if (dy.rows != x_.rows || dy.cols != out) {
		raise_error(PyExc_ValueError, "_Linear.backward: the gradient has shape " + dims(dy.rows, dy.cols) +
		                                  "; the last forward pass gave " + dims(x_.rows, out) + ".");
	}
	float *dx = nullptr;
	nb::object result = nb::none();
	if (input_gradient) {
		result = nb::cast(new_f32({static_cast<size_t>(dy.rows), static_cast<size_t>(in)}, dx));
	}
	nb::gil_scoped_release release;
	int64_t n_in = in, n_out = out, rows = dy.rows;
	const float *x = x_.data;
	// Partial sums of dW and db per fixed block of rows, added in block order: the same bits
	// whatever the thread count and whichever thread ran a block.
	int64_t block_rows = sum_block_rows(n_in * n_out);
	// Rounds up so that a short last block gets its own slot: 10 rows in blocks of 4 give (10 + 3)
	// / 4 = 3.
	size_t blocks = static_cast<size_t>((rows + block_rows - 1) / block_rows);
	size_t wsize = static_cast<size_t>(n_in * n_out);
	// Each block has its own slice of both buffers, so threads never write to the same place. They
	// start at zero size-by-size with the layer, at a cost of one full weight matrix per block.
	std::vector<float> partial_w(blocks * wsize), partial_b(blocks * static_cast<size_t>(n_out));
	parallel_blocks(rows, block_rows, n_in * n_out, [&](int64_t block, int64_t begin, int64_t end) {
		weight_grad_rows(dy.data, x, n_in, n_out, begin, end, partial_w.data() + static_cast<size_t>(block) * wsize,
		                 partial_b.data() + static_cast<size_t>(block * n_out));
	});
	for (size_t k = 0; k < blocks; ++k) {
		add_into(dW.data(), partial_w.data() + k * wsize, n_in * n_out);
		// The kernel fills the bias part in any case; without a bias, db is empty and must not be
		// written.
		if (has_bias) {
			add_into(db.data(), partial_b.data() + k * static_cast<size_t>(n_out), n_out);
		}
	}
	// dx stays null when the input gradient was not requested.
	if (dx) {
		const float *w = W.data();
		parallel_rows(rows, n_in * n_out,
		              [&](int64_t begin, int64_t end) { input_grad_rows(dy.data, w, n_in, n_out, begin, end, dx); });
	}
	return result;
}

// Clears the buffers in place, so arrays handed out over them see the zeros. Without a bias db is
// empty and the second fill does nothing.
void Linear::zero_grad() {
	std::fill(dW.begin(), dW.end(), 0.0f);
	std::fill(db.begin(), db.end(), 0.0f);
}

// Pairs each parameter with its gradient as arrays over the layer's own memory, so writing to them
// changes the layer. `self` must be the Python object of this same layer, as it is passed along as
// the owner of that memory. The buffers must therefore not be reallocated while such arrays exist.
nb::list Linear::params_and_grads(nb::handle self) const {
	nb::list pairs;
	auto view = [&](const std::vector<float> &buffer, std::vector<size_t> shape) {
		return f32_view(const_cast<float *>(buffer.data()), std::move(shape), self);
	};
	std::vector<size_t> w_shape{static_cast<size_t>(out), static_cast<size_t>(in)};
	pairs.append(nb::make_tuple(view(W, w_shape), view(dW, w_shape)));
	if (has_bias) {
		std::vector<size_t> b_shape{static_cast<size_t>(out)};
		pairs.append(nb::make_tuple(view(b, b_shape), view(db, b_shape)));
	}
	return pairs;
}

// ---- _AdaptiveConv -----------------------------------------------------------------------------

AdaptiveConv::AdaptiveConv(int64_t in_src, int64_t in_dst, int64_t out_features, nb::handle rng, bool high)
    : high_pass(high) {
	// The three layers draw from one generator in this order. lin_dst is built for a low-pass
	// convolution too, which keeps lin_self's draws the same in both modes and lets high_pass be
	// switched on later.
	lin_src_obj = nb::cast(Linear(in_src, out_features, false, rng));
	lin_dst_obj = nb::cast(Linear(in_dst, out_features, false, rng));
	lin_self_obj = nb::cast(Linear(in_dst, out_features, true, rng));
	// These raw pointers reach into the Python objects created above and stay valid because the
	// convolution holds on to those objects.
	lin_src = nb::inst_ptr<Linear>(lin_src_obj);
	lin_dst = nb::inst_ptr<Linear>(lin_dst_obj);
	lin_self = nb::inst_ptr<Linear>(lin_self_obj);
}

// Checks the edge list and groups it twice, by destination for the forward sums and by source for
// the backward ones. Thus each output row can be computed by a single thread without locks.
void AdaptiveConv::index_edges(nb::handle edge_index, int64_t n_src, int64_t n_dst) {
	// The grouping is reused if the same object comes with the same row counts. Identity decides
	// and the contents are not compared, so changed edges have to arrive as a new array.
	if (graph_.edges.is_valid() && graph_.edges.is(edge_index) && graph_.n_src == n_src && graph_.n_dst == n_dst) {
		return;
	}
	IndexArray e = i64_array(edge_index);
	if (e.shape.size() != 2 || e.shape[0] != 2) {
		raise_error(PyExc_ValueError,
		            "_AdaptiveConv.forward: edge_index must have shape (2, E); got " + shape_text(e.shape) + ".");
	}
	// Everything is built in a local and moved into place at the end, so an edge out of range
	// leaves the current graph as it was.
	Graph g;
	g.count = e.shape[1];
	g.n_src = n_src;
	g.n_dst = n_dst;
	g.u.assign(e.data, e.data + g.count);
	g.v.assign(e.data + g.count, e.data + 2 * g.count);
	for (int64_t k = 0; k < g.count; ++k) {
		// The grouping and the kernels use these numbers as unchecked indexes, so both ends of
		// each edge are checked first.
		if (g.u[k] < 0 || g.u[k] >= n_src || g.v[k] < 0 || g.v[k] >= n_dst) {
			raise_error(PyExc_IndexError, "_AdaptiveConv.forward: edge " + std::to_string(k) + " joins source row " +
			                                  std::to_string(g.u[k]) + " to destination row " + std::to_string(g.v[k]) +
			                                  ", outside the " + std::to_string(n_src) + " source and " +
			                                  std::to_string(n_dst) + " destination rows.");
		}
	}
	// A counting sort that keeps edges with equal keys in their original order. For keys {2, 0, 2}
	// and n = 3, the counts turn into start = {0, 1, 1, 3} and order = {1, 0, 2}: row 0 owns edge
	// 1, row 1 owns none and row 2 owns edges 0 and 2.
	auto bucket = [&](const std::vector<int64_t> &key, int64_t n, std::vector<int64_t> &start,
	                  std::vector<int64_t> &order) {
		start.assign(static_cast<size_t>(n + 1), 0);
		for (int64_t k : key) {
			++start[static_cast<size_t>(k + 1)];
		}
		for (int64_t i = 0; i < n; ++i) {
			start[static_cast<size_t>(i + 1)] += start[static_cast<size_t>(i)];
		}
		order.assign(key.size(), 0);
		// A copy of the starts serves as the write cursors, since start itself has to survive for
		// the readers.
		std::vector<int64_t> fill(start.begin(), start.end() - 1);
		for (int64_t k = 0; k < static_cast<int64_t>(key.size()); ++k) {
			order[static_cast<size_t>(fill[static_cast<size_t>(key[static_cast<size_t>(k)])]++)] = k;
		}
	};
	bucket(g.v, n_dst, g.by_dst_start, g.by_dst);
	bucket(g.u, n_src, g.by_src_start, g.by_src);
	g.src_by_dst.resize(g.by_dst.size());
	g.dst_by_src.resize(g.by_src.size());
	// Both orders hold one entry per edge, so one loop fills the far end of each edge for both
	// groupings. This spares the kernels a second lookup through the edge number.
	for (size_t p = 0; p < g.by_dst.size(); ++p) {
		g.src_by_dst[p] = g.u[static_cast<size_t>(g.by_dst[p])];
		g.dst_by_src[p] = g.v[static_cast<size_t>(g.by_src[p])];
	}
	g.deg.assign(static_cast<size_t>(n_dst), 0.0f);
	g.inv_deg.assign(static_cast<size_t>(n_dst), 0.0f);
	for (int64_t j = 0; j < n_dst; ++j) {
		float deg =
		    static_cast<float>(g.by_dst_start[static_cast<size_t>(j + 1)] - g.by_dst_start[static_cast<size_t>(j)]);
		g.deg[static_cast<size_t>(j)] = deg;
		// The divisor is the plain edge count, whatever the mask says, so masking an edge lowers
		// the sum but not the divisor. Four edges give 0.25, and a row without edges gets 1
		// instead of infinity.
		g.inv_deg[static_cast<size_t>(j)] = 1.0f / std::max(deg, 1.0f);
	}
	// Holding a reference keeps the array alive, so no new object can take its address and pass
	// the identity test above.
	g.edges = nb::borrow(edge_index);
	graph_ = std::move(g);
}

// Computes the self term from x_dst and adds to each destination row its scaled messages. A
// message is the transformed source row or, high pass, the transformed destination row minus it.
nb::object AdaptiveConv::forward(nb::handle x_src, nb::handle x_dst, nb::handle edge_index, int64_t num_dst) {
	Matrix xs = f32_matrix(x_src, "_AdaptiveConv.forward's x_src");
	Matrix xd = f32_matrix(x_dst, "_AdaptiveConv.forward's x_dst");
	if (xd.rows != num_dst) {
		raise_error(PyExc_ValueError, "_AdaptiveConv.forward: x_dst has " + std::to_string(xd.rows) +
		                                  " rows; num_dst is " + std::to_string(num_dst) + ".");
	}
	index_edges(edge_index, xs.rows, num_dst);
	bool high = high_pass;
	std::vector<float> mask;
	bool masked = !edge_mask.is_none();
	if (masked && graph_.count > 0) {
		Dense<float> view = f32_array(edge_mask);
		if (view.size != graph_.count) {
			raise_error(PyExc_ValueError, "_AdaptiveConv.forward: edge_mask has " + std::to_string(view.size) +
			                                  " values for " + std::to_string(graph_.count) + " edges.");
		}
		// The mask is copied so that backward uses the values of this pass even if edge_mask is
		// replaced or edited in between.
		mask.assign(view.data, view.data + view.size);
	}
	nb::object feat_src = lin_src->forward(nb::borrow(x_src));
	nb::object self_out = lin_self->forward(nb::borrow(x_dst));
	nb::object feat_dst = high ? lin_dst->forward(nb::borrow(x_dst)) : nb::none();
	cached_ = true;
	// high_pass is writable from Python, so the mode of this pass is recorded for backward and
	// cache.
	cached_high_ = high;
	cached_masked_ = masked && graph_.count > 0;
	mask_ = std::move(mask);
	feat_src_ = f32_matrix(feat_src, "lin_src output");
	feat_dst_ = high ? f32_matrix(feat_dst, "lin_dst output") : Matrix{};
	if (graph_.count == 0) {
		return self_out;
	}
	// The messages are added straight into lin_self's output. That is harmless to its backward
	// pass, which needs the remembered input and not the output.
	auto out = writable_f32(self_out, "the self term");
	{
		nb::gil_scoped_release release;
		int64_t width = lin_src->out;
		const Graph &g = graph_;
		const float *m = cached_masked_ ? mask_.data() : nullptr;
		const float *fd = high ? feat_dst_.data : nullptr;
		float *o = out.data();
		// A width of 32 runs gather_rows<32>, while 24 runs gather_rows<0>, which reads the width
		// at run time.
		at_width(width, [&](auto w) {
			parallel_rows(num_dst, width * 4, [&](int64_t begin, int64_t end) {
				gather_rows<decltype(w)::value>(g.by_dst_start.data(), g.src_by_dst.data(), g.by_dst.data(), m,
				                                feat_src_.data, fd, g.inv_deg.data(), width, begin, end, o);
			});
		});
	}
	return self_out;
}

// The shape of x_dst is accepted but not used; lin_self already knows its input from the forward
// pass.
nb::object AdaptiveConv::backward(nb::handle d_out_obj, nb::handle x_src_shape, nb::handle /*x_dst_shape*/) {
	auto [src_rows, src_cols] = shape_pair(x_src_shape, "x_src_shape");
	return backward_rows(d_out_obj, src_rows, src_cols, true);
}

// Runs the convolution backwards: the gradient goes whole to lin_self, and through the edges to
// the feature gradients, which then go through lin_src and, high pass, lin_dst. With
// input_gradients false the weight gradients still accumulate but None is returned.
nb::object AdaptiveConv::backward_rows(nb::handle d_out_obj, int64_t src_rows, int64_t src_cols, bool input_gradients) {
	if (!cached_) {
		raise_error(PyExc_RuntimeError, "_AdaptiveConv.backward needs a forward pass first.");
	}
	Matrix d_out = f32_matrix(d_out_obj, "_AdaptiveConv.backward's gradient");
	int64_t width = lin_src->out;
	if (d_out.rows != graph_.n_dst || d_out.cols != width) {
		raise_error(PyExc_ValueError, "_AdaptiveConv.backward: the gradient has shape " + dims(d_out.rows, d_out.cols) +
		                                  "; the last forward pass gave " + dims(graph_.n_dst, width) + ".");
	}
	if (src_rows != graph_.n_src || src_cols != lin_src->in) {
		raise_error(PyExc_ValueError, "_AdaptiveConv.backward: x_src_shape " + dims(src_rows, src_cols) +
		                                  " is not the last forward pass's " + dims(graph_.n_src, lin_src->in) + ".");
	}
	nb::object d_x_src = nb::none();
	if (input_gradients) {
		float *dxs = nullptr;
		// This array has to start as zeros: without edges it is returned untouched, and otherwise
		// add_array adds to it.
		d_x_src = nb::cast(new_f32({static_cast<size_t>(src_rows), static_cast<size_t>(src_cols)}, dxs));
	}
	// The output is the self term plus the messages, so d_out reaches lin_self unchanged.
	nb::object d_x_dst = lin_self->backward_rows(d_out, input_gradients);
	if (graph_.count == 0) {
		return input_gradients ? nb::object(nb::make_tuple(d_x_src, d_x_dst)) : nb::none();
	}
	const Graph &g = graph_;
	bool high = cached_high_;
	const float *m = cached_masked_ ? mask_.data() : nullptr;
	float *dm = nullptr;
	// d_edge_mask is replaced only after a masked pass with edges; otherwise it keeps its earlier
	// value.
	if (m) {
		d_edge_mask = nb::cast(new_f32({static_cast<size_t>(g.count)}, dm));
	}
	float *dfs = nullptr;
	nb::object d_feat_src = nb::cast(new_f32({static_cast<size_t>(g.n_src), static_cast<size_t>(width)}, dfs));
	float *dfd = nullptr;
	nb::object d_feat_dst =
	    high ? nb::cast(new_f32({static_cast<size_t>(g.n_dst), static_cast<size_t>(width)}, dfd)) : nb::none();
	{
		nb::gil_scoped_release release;
		const float *go = d_out.data;
		const float *fs = feat_src_.data;
		const float *fd = feat_dst_.data;
		const float *inv = g.inv_deg.data();
		// Per destination: the mask gradient of each incoming edge and, high pass, the
		// destination features' share.
		if (dm || high) {
			// An edge has one destination, so each dm[e] is written by one thread only, although e
			// jumps around in the caller's order.
			parallel_rows(g.n_dst, width * 4, [&](int64_t begin, int64_t end) {
				for (int64_t j = begin; j < end; ++j) {
					float scale = inv[j];
					const float *gj = go + j * width;
					float weight_sum = 0.0f;
					for (int64_t p = g.by_dst_start[static_cast<size_t>(j)];
					     p < g.by_dst_start[static_cast<size_t>(j + 1)]; ++p) {
						int64_t e = g.by_dst[static_cast<size_t>(p)];
						weight_sum += m ? m[e] : 1.0f;
						if (dm) {
							const float *fu = fs + g.src_by_dst[static_cast<size_t>(p)] * width;
							float dot = 0.0f;
							for (int64_t k = 0; k < width; ++k) {
								float msg = high ? fd[j * width + k] - fu[k] : fu[k];
								dot += gj[k] * scale * msg;
							}
							// The derivative for an edge's weight is its message, scaled and
							// dotted with the destination's gradient. For a gradient of (1, 2),
							// scale 0.5 and message (4, 1) it is 2 + 1 = 3. The weight itself does
							// not appear.
							dm[e] = dot;
						}
					}
					if (high) {
						float *dj = dfd + j * width;
						for (int64_t k = 0; k < width; ++k) {
							// The destination's features enter its output weight_sum times in all,
							// so one multiplication covers all its edges.
							dj[k] = gj[k] * scale * weight_sum;
						}
					}
				}
			});
		}
		// Per source: what its outgoing messages send back, gathered rather than scattered.
		float sign = high ? -1.0f : 1.0f;
		// The sign is negative for high pass because the source row is subtracted there. The rows
		// gathered are those of d_out, each scaled by its own destination's inverse degree.
		at_width(width, [&](auto w) {
			parallel_rows(g.n_src, width * 4, [&](int64_t begin, int64_t end) {
				gather_weighted_rows<decltype(w)::value>(g.by_src_start.data(), g.dst_by_src.data(), g.by_src.data(), m,
				                                         go, inv, sign, width, begin, end, dfs);
			});
		});
	}
	// The GIL is held again here, as the dense layers create Python arrays and release it
	// themselves.
	nb::object dx_feat_dst =
	    high ? lin_dst->backward_rows(f32_matrix(d_feat_dst, "d_feat_dst"), input_gradients) : nb::none();
	nb::object dx_feat_src = lin_src->backward_rows(f32_matrix(d_feat_src, "d_feat_src"), input_gradients);
	if (!input_gradients) {
		return nb::none();
	}
	// x_dst feeds both lin_self and lin_dst in high pass, so its gradient is the sum of the two.
	if (high) {
		add_array(d_x_dst, dx_feat_dst, "d_x_dst");
	}
	add_array(d_x_src, dx_feat_src, "d_x_src");
	return nb::make_tuple(d_x_src, d_x_dst);
}

// Rebuilds a tuple from the last forward pass: source ends, destination ends, messages, the source
// feature shape and the degrees. It is computed afresh on each read. Without edges, the messages
// and the shape are None.
nb::object AdaptiveConv::cache() const {
	if (!cached_) {
		return nb::none();
	}
	const Graph &g = graph_;
	auto ends = [&](const std::vector<int64_t> &end) {
		int64_t *data = nullptr;
		nb::object out = new_i64({end.size()}, data);
		std::copy(end.begin(), end.end(), data);
		return out;
	};
	nb::object deg = array_copy(g.deg);
	if (g.count == 0) {
		return nb::make_tuple(ends(g.u), ends(g.v), nb::none(), nb::none(), deg);
	}
	int64_t width = lin_src->out;
	float *pre = nullptr;
	// One row per edge in the caller's order, before any mask weight or scale is applied.
	nb::object pre_mask = nb::cast(new_f32({static_cast<size_t>(g.count), static_cast<size_t>(width)}, pre));
	for (int64_t e = 0; e < g.count; ++e) {
		const float *fu = feat_src_.data + g.u[static_cast<size_t>(e)] * width;
		for (int64_t k = 0; k < width; ++k) {
			pre[e * width + k] = cached_high_ ? feat_dst_.data[g.v[static_cast<size_t>(e)] * width + k] - fu[k] : fu[k];
		}
	}
	return nb::make_tuple(ends(g.u), ends(g.v), pre_mask, nb::make_tuple(g.n_src, width), deg);
}

nb::object AdaptiveConv::modules() const {
	return nb::make_tuple(lin_src_obj, lin_dst_obj, lin_self_obj);
}

// ---- bindings ----------------------------------------------------------------------------------

void bind_gnn_layers(nb::module_ &m) {
	// The layer classes have to be registered before a convolution can be built, because its
	// constructor turns Linear values into Python objects.
	m.def("_kaiming_uniform_bound", &kaiming_uniform_bound, "fan_in"_a);

	auto buffer_property = [](std::vector<float> Linear::*field, bool weight) {
		// The field and flag are captured by value, since the getter outlives this function.
		return [field, weight](Linear &self) -> nb::object {
			if (!weight && !self.has_bias) {
				return nb::none();
			}
			std::vector<size_t> shape =
			    weight ? std::vector<size_t>{static_cast<size_t>(self.out), static_cast<size_t>(self.in)}
				       : std::vector<size_t>{static_cast<size_t>(self.out)};
			// nb::find looks up the Python object that already wraps this layer, so the array can
			// name it as owner.
			return f32_view((self.*field).data(), shape, nb::find(&self));
		};
	};
	// Assignment copies into the layer's buffer, so arrays handed out earlier stay live.
	auto buffer_setter = [buffer_property](std::vector<float> Linear::*field, bool weight, const char *name) {
		return [getter = buffer_property(field, weight), name](Linear &self, nb::handle value) {
			nb::object view = getter(self);
			// The getter returns None only for the bias of a layer without one, so there is no
			// buffer to assign to.
			if (view.is_none()) {
				raise_error(PyExc_AttributeError, std::string("_Linear.") + name + ": this layer has no bias.");
			}
			view[nb::ellipsis()] = value;
		};
	};
	nb::class_<Linear>(m, "_Linear")
	    .def(nb::init<int64_t, int64_t, bool, nb::handle>(), "in_features"_a, "out_features"_a, "bias"_a, "rng"_a)
	    .def_prop_rw("W", buffer_property(&Linear::W, true), buffer_setter(&Linear::W, true, "W"))
	    .def_prop_rw("b", buffer_property(&Linear::b, false), buffer_setter(&Linear::b, false, "b"))
	    .def_prop_rw("dW", buffer_property(&Linear::dW, true), buffer_setter(&Linear::dW, true, "dW"))
	    .def_prop_rw("db", buffer_property(&Linear::db, false), buffer_setter(&Linear::db, false, "db"))
	    .def_prop_ro("_x", [](Linear &self) { return self.x_obj; })
	    .def("forward", &Linear::forward, "x"_a)
	    .def("backward", &Linear::backward, "dy"_a)
	    .def("zero_grad", &Linear::zero_grad)
	    .def("params_and_grads",
		     [](nb::handle self) { return nb::iter(nb::cast<Linear &>(self).params_and_grads(self)); });

	nb::class_<AdaptiveConv>(m, "_AdaptiveConv")
	    .def(nb::init<int64_t, int64_t, int64_t, nb::handle, bool>(), "in_src"_a, "in_dst"_a, "out_features"_a, "rng"_a,
		     "high_pass"_a = false)
	    .def_prop_ro("lin_src", [](AdaptiveConv &self) { return self.lin_src_obj; })
	    .def_prop_ro("lin_dst", [](AdaptiveConv &self) { return self.lin_dst_obj; })
	    .def_prop_ro("lin_self", [](AdaptiveConv &self) { return self.lin_self_obj; })
	    .def_rw("high_pass", &AdaptiveConv::high_pass)
	    .def_rw("edge_mask", &AdaptiveConv::edge_mask, nb::arg("value").none())
	    .def_rw("d_edge_mask", &AdaptiveConv::d_edge_mask, nb::arg("value").none())
	    .def_prop_ro("_cache", &AdaptiveConv::cache)
	    .def("forward", &AdaptiveConv::forward, "x_src"_a, "x_dst"_a, "edge_index"_a, "num_dst"_a)
	    .def("backward", &AdaptiveConv::backward, "d_out"_a, "x_src_shape"_a, "x_dst_shape"_a)
	    .def("modules", &AdaptiveConv::modules);

	nb::class_<HeteroSAGE>(m, "NumpyHeteroSAGE")
	    .def(nb::init<nb::handle, nb::handle, int64_t, int64_t, nb::handle, nb::handle>(), "node_feature_dims"_a,
		     "edge_types"_a, "hidden_channels"_a, "out_channels"_a, "relation_high_pass"_a, "seed"_a = 42)
	    .def_ro("edge_types", &HeteroSAGE::edge_types)
	    .def_ro("node_feature_dims", &HeteroSAGE::node_feature_dims)
	    .def_ro("_hidden", &HeteroSAGE::hidden)
	    .def_rw("threads", &HeteroSAGE::threads,
		        "The threads its passes run on; 0 takes the caller's count, else every core. Its results are "
		        "the same bits at any count.")
	    .def_ro("conv1", &HeteroSAGE::conv1)
	    .def_ro("conv2", &HeteroSAGE::conv2)
	    .def_ro("output_node_types", &HeteroSAGE::output_node_types)
	    .def_ro("_relu_mask", &HeteroSAGE::relu_mask)
	    .def_ro("_h_relu", &HeteroSAGE::h_relu)
	    .def_ro("_x_dict", &HeteroSAGE::x_dict)
	    .def_ro("_node_counts", &HeteroSAGE::node_counts)
	    .def("forward", &HeteroSAGE::forward, "x_dict"_a, "edge_index_dict"_a, "node_counts"_a)
	    .def("backward", &HeteroSAGE::backward, "d_out_dict"_a)
	    .def("modules", [](HeteroSAGE &self) { return nb::iter(self.module_list()); })
	    .def("zero_grad", &HeteroSAGE::zero_grad);

	// Both moment lists come from one method, with the flag choosing between them. The lambdas
	// take the Python object itself because moments needs it beside the C++ reference.
	nb::class_<Adam>(m, "_Adam")
	    .def(nb::init<nb::handle, double>(), "params_and_grads"_a, "lr"_a)
	    .def_ro("entries", &Adam::entries)
	    .def_rw("lr", &Adam::lr)
	    .def_prop_ro("m", [](nb::handle self) { return nb::cast<Adam &>(self).moments(self, false); })
	    .def_prop_ro("v", [](nb::handle self) { return nb::cast<Adam &>(self).moments(self, true); })
	    .def_ro("t", &Adam::t)
	    .def("step", &Adam::step);

	m.def("_softmax", &softmax, "z"_a);
	m.def("_cross_entropy", &cross_entropy, "logits"_a, "targets"_a);
	m.def("_mse", &mse, "pred"_a, "target"_a);
	// The constants are published from the C++ values, so Python code reads the same numbers and
	// cannot drift from them.
	nb::setattr(m, "_DTYPE", float32_type());
	nb::setattr(m, "_ADAM_BETAS", nb::make_tuple(kBeta1, kBeta2));
	nb::setattr(m, "_ADAM_EPS", nb::float_(kAdamEps));
}

} // namespace kelvo::gnn
