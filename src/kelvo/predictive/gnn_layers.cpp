/*
 * Trains a two-layer graph network over several node and edge types, with hand-written forward and
 * backward passes, an Adam optimiser and losses, and exposes it all to Python as numpy arrays.
 * HeteroSAGE runs one AdaptiveConv per edge type in each layer and sums the results by destination
 * type, with a ReLU between the layers; an AdaptiveConv is built from three Linear maps. Layers
 * remember their last forward pass, so backward must follow the forward it belongs to. Weight
 * gradients add up in dW and db until zero_grad, and Adam updates the weights in place through
 * pointers it took at construction. Numeric loops run without the GIL, split so that no two
 * threads write the same row.
 */
#include "kelvo/predictive/gnn_layers.hpp"

#include "kelvo/core/errors.hpp"
#include "kelvo/core/interp.hpp"

#include <nanobind/stl/pair.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

namespace kelvo::gnn {

namespace {

nb::object numpy() {
	return nb::module_::import_("numpy");
}

std::string dims(int64_t rows, int64_t cols) {
	return "(" + std::to_string(rows) + ", " + std::to_string(cols) + ")";
}

// One uniform draw on [-bound, bound) of `shape` from the caller's numpy generator, as float32.
void draw_uniform(nb::handle rng, double bound, std::vector<size_t> shape, std::vector<float> &into) {
	nb::tuple size = shape.size() == 2 ? nb::make_tuple(shape[0], shape[1]) : nb::make_tuple(shape[0]);
	nb::object drawn = rng.attr("uniform")(-bound, bound, size).attr("astype")(numpy().attr("float32"));
	// Passing false turns off implicit conversion, so an array of the wrong type or layout raises
	// here instead of being converted silently.
	auto view = nb::cast<nb::ndarray<const float, nb::c_contig, nb::device::cpu>>(
	    numpy().attr("ascontiguousarray")(drawn), false);
	// The values are copied out because the numpy array dies with this function, while the layer
	// keeps its own buffer.
	into.assign(view.data(), view.data() + view.size());
}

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

// dst += src for two arrays of one shape, dst being one of ours.
void add_array(nb::handle dst, nb::handle src, const char *what) {
	auto d = writable_f32(dst, what);
	Matrix s = f32_matrix(src, what);
	// Only the element counts are compared, so matching row and column order is up to the caller.
	if (static_cast<int64_t>(d.size()) != s.rows * s.cols) {
		raise_error(PyExc_ValueError, std::string(what) + ": gradient shapes differ.");
	}
	add_into(d.data(), s.data, s.rows * s.cols);
}

} // namespace

// For fan_in = 4 the bound is 1 / 2 = 0.5. This equals the Kaiming uniform bound with a negative
// slope of sqrt(5), where sqrt(3) * sqrt(2 / 6) is 1. A layer without inputs gets 0 instead of a
// division by zero.
double kaiming_uniform_bound(int64_t fan_in) {
	return fan_in > 0 ? 1.0 / std::sqrt(static_cast<double>(fan_in)) : 0.0;
}

// ---- _Linear ---------------------------------------------------------------------------------

Linear::Linear(int64_t in_features, int64_t out_features, bool bias, nb::handle rng)
    : in(in_features), out(out_features), has_bias(bias) {
	// This comes before the casts to size_t below, where a negative count would wrap to a huge
	// one.
	if (in < 0 || out < 0) {
		raise_error(PyExc_ValueError, "_Linear: feature counts must not be negative.");
	}
	double bound = kaiming_uniform_bound(in);
	// Weights are drawn before the bias from the shared generator, so swapping the two draws would
	// change the initial values a given seed yields. W is stored row by row, with row o holding
	// the in weights of output o.
	draw_uniform(rng, bound, {static_cast<size_t>(out), static_cast<size_t>(in)}, W);
	dW.assign(W.size(), 0.0f);
	if (has_bias) {
		draw_uniform(rng, bound, {static_cast<size_t>(out)}, b);
		db.assign(b.size(), 0.0f);
	}
}

// Computes x times W transposed, plus the bias, and keeps the input because backward needs it for
// the weight gradient.
nb::object Linear::forward(nb::object x) {
	Matrix m = f32_matrix(x, "_Linear.forward's input");
	if (m.cols != in) {
		raise_error(PyExc_ValueError, "_Linear.forward: the input has " + std::to_string(m.cols) +
		                                  " columns; this layer takes " + std::to_string(in) + ".");
	}
	// The saved input is replaced only after the width check, so a rejected call leaves the state
	// of the previous forward pass in place.
	x_obj = std::move(x);
	x_ = m;
	float *y = nullptr;
	F32Array result = new_f32({static_cast<size_t>(m.rows), static_cast<size_t>(out)}, y);
	{
		// From here to the end of the block only raw pointers and plain integers may be used,
		// since Python objects must not be touched without the GIL.
		nb::gil_scoped_release release;
		const float *w = W.data();
		const float *bias = has_bias ? b.data() : nullptr;
		int64_t n_in = in, n_out = out;
		// One row costs n_in * n_out multiply-adds, which is the second argument. Each row of the
		// result depends on its own input row alone, so the split cannot change the values.
		parallel_rows(m.rows, n_in * n_out, [&](int64_t begin, int64_t end) {
			for (int64_t r = begin; r < end; ++r) {
				const float *xr = m.data + r * n_in;
				float *yr = y + r * n_out;
				for (int64_t o = 0; o < n_out; ++o) {
					const float *wo = w + o * n_in;
					float acc = 0.0f;
					for (int64_t i = 0; i < n_in; ++i) {
						acc += xr[i] * wo[i];
					}
					yr[o] = bias ? acc + bias[o] : acc;
				}
			}
		});
	}
	return nb::cast(result);
}

// Adds dy transposed times x to dW and the column sums of dy to db, then returns dy times W as the
// gradient of the input. Calling it twice without zero_grad sums both gradients.
nb::object Linear::backward(nb::handle dy_obj) {
	// The owner is set by forward alone, so an invalid one means there is no input to
	// differentiate against.
	if (!x_.owner.is_valid()) {
		raise_error(PyExc_RuntimeError, "_Linear.backward needs a forward pass first.");
	}
	Matrix dy = f32_matrix(dy_obj, "_Linear.backward's gradient");
	if (dy.rows != x_.rows || dy.cols != out) {
		raise_error(PyExc_ValueError, "_Linear.backward: the gradient has shape " + dims(dy.rows, dy.cols) +
		                                  "; the last forward pass gave " + dims(x_.rows, out) + ".");
	}
	float *dx = nullptr;
	F32Array result = new_f32({static_cast<size_t>(dy.rows), static_cast<size_t>(in)}, dx);
	{
		nb::gil_scoped_release release;
		int64_t n_in = in, n_out = out, rows = dy.rows;
		const float *x = x_.data;
		// Partial sums of dW and db per fixed block of rows, added in block order: the same bits
		// whatever the thread count and whichever thread ran a block.
		int64_t block_rows = sum_block_rows(n_in * n_out);
		// Rounds up so that a short last block counts too: 10 rows in blocks of 4 give (10 + 3) /
		// 4 = 3 blocks. Zero rows give zero blocks and leave the gradients untouched.
		size_t blocks = static_cast<size_t>((rows + block_rows - 1) / block_rows);
		size_t wsize = static_cast<size_t>(n_in * n_out);
		// Each block has its own slice of both buffers, so no locking is needed; the price is one
		// full copy of the weight gradient per block.
		std::vector<float> partial_w(blocks * wsize, 0.0f), partial_b(blocks * static_cast<size_t>(n_out), 0.0f);
		parallel_blocks(rows, block_rows, n_in * n_out, [&](int64_t block, int64_t begin, int64_t end) {
			float *pw = partial_w.data() + static_cast<size_t>(block) * wsize;
			float *pb = partial_b.data() + static_cast<size_t>(block * n_out);
			for (int64_t r = begin; r < end; ++r) {
				const float *dyr = dy.data + r * n_out;
				const float *xr = x + r * n_in;
				for (int64_t o = 0; o < n_out; ++o) {
					float g = dyr[o];
					pb[o] += g;
					float *pwo = pw + o * n_in;
					for (int64_t i = 0; i < n_in; ++i) {
						pwo[i] += g * xr[i];
					}
				}
			}
		});
		// Runs on one thread on purpose: float addition depends on order, so adding blocks as they
		// finish would make the last bits vary between runs.
		for (size_t k = 0; k < blocks; ++k) {
			add_into(dW.data(), partial_w.data() + k * wsize, n_in * n_out);
			if (has_bias) {
				add_into(db.data(), partial_b.data() + k * static_cast<size_t>(n_out), n_out);
			}
		}
		const float *w = W.data();
		// The input gradient needs no partial sums, because row r of dx is written only from row r
		// of dy. The += relies on new_f32 handing out a zeroed buffer.
		parallel_rows(rows, n_in * n_out, [&](int64_t begin, int64_t end) {
			for (int64_t r = begin; r < end; ++r) {
				const float *dyr = dy.data + r * n_out;
				float *dxr = dx + r * n_in;
				for (int64_t o = 0; o < n_out; ++o) {
					float g = dyr[o];
					const float *wo = w + o * n_in;
					for (int64_t i = 0; i < n_in; ++i) {
						dxr[i] += g * wo[i];
					}
				}
			}
		});
	}
	return nb::cast(result);
}

// Fills in place and never reallocates, because the arrays from params_and_grads and the pointers
// held by Adam refer to these very buffers. Without a bias db is empty and its fill does nothing.
void Linear::zero_grad() {
	std::fill(dW.begin(), dW.end(), 0.0f);
	std::fill(db.begin(), db.end(), 0.0f);
}

// Returns (parameter, gradient) pairs that point into the layer's own vectors, so an optimiser
// writing to them changes the layer itself. That is why the const is cast away, and why self, the
// Python object that owns the vectors, goes along with each view.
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
	// The three maps draw from one generator in this order, which fixes the initial weights for a
	// seed. lin_dst is built even for a low-pass layer, so the draws do not depend on the flag and
	// high_pass can be switched on later.
	lin_src_obj = nb::cast(Linear(in_src, out_features, false, rng));
	lin_dst_obj = nb::cast(Linear(in_dst, out_features, false, rng));
	lin_self_obj = nb::cast(Linear(in_dst, out_features, true, rng));
	// These raw pointers refer to the instances inside the Python objects above, and stay valid as
	// long as the object members hold them.
	lin_src = nb::inst_ptr<Linear>(lin_src_obj);
	lin_dst = nb::inst_ptr<Linear>(lin_dst_obj);
	lin_self = nb::inst_ptr<Linear>(lin_self_obj);
}

// Turns the edge list into two groupings, by destination and by source, so that later loops can
// gather everything for one row on one thread.
void AdaptiveConv::index_edges(nb::handle edge_index, int64_t n_src, int64_t n_dst) {
	// The index is reused when the same Python object comes back with the same row counts; the
	// contents are not compared. The reference kept in graph_.edges stops another array from
	// taking over the same identity.
	if (graph_.edges.is_valid() && graph_.edges.is(edge_index) && graph_.n_src == n_src && graph_.n_dst == n_dst) {
		return;
	}
	IndexArray e = i64_array(edge_index, "edge_index");
	if (e.shape.size() != 2 || e.shape[0] != 2) {
		raise_error(PyExc_ValueError, "_AdaptiveConv.forward: edge_index must have shape (2, E); got " +
		                                  repr_text(e.owner.attr("shape")) + ".");
	}
	// Built in a local and moved into graph_ at the end, so an edge that is out of range leaves
	// the previous graph intact.
	Graph g;
	g.count = e.shape[1];
	g.n_src = n_src;
	g.n_dst = n_dst;
	// Row 0 of edge_index holds the source rows and row 1 the destination rows. The data lies in
	// one run, so the destinations start count values in.
	g.u.assign(e.data, e.data + g.count);
	g.v.assign(e.data + g.count, e.data + 2 * g.count);
	for (int64_t k = 0; k < g.count; ++k) {
		// The loops in forward, backward and cache index with u and v unchecked, so each edge has
		// to be proven in range here.
		if (g.u[k] < 0 || g.u[k] >= n_src || g.v[k] < 0 || g.v[k] >= n_dst) {
			raise_error(PyExc_IndexError, "_AdaptiveConv.forward: edge " + std::to_string(k) + " joins source row " +
			                                  std::to_string(g.u[k]) + " to destination row " + std::to_string(g.v[k]) +
			                                  ", outside the " + std::to_string(n_src) + " source and " +
			                                  std::to_string(n_dst) + " destination rows.");
		}
	}
	// A counting sort: the edges of bucket i are order[start[i]] up to, but not including,
	// order[start[i + 1]]. For key {1, 0, 1} and n = 2 the counts become start = {0, 1, 3} and
	// order = {1, 0, 2}. Edges in one bucket keep their original order, which fixes the order of
	// the float sums made over them.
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
		// Holds the next free slot of each bucket; start itself must stay unchanged, as it is part
		// of the result.
		std::vector<int64_t> fill(start.begin(), start.end() - 1);
		for (int64_t k = 0; k < static_cast<int64_t>(key.size()); ++k) {
			order[static_cast<size_t>(fill[static_cast<size_t>(key[static_cast<size_t>(k)])]++)] = k;
		}
	};
	bucket(g.v, n_dst, g.by_dst_start, g.by_dst);
	bucket(g.u, n_src, g.by_src_start, g.by_src);
	g.deg.assign(static_cast<size_t>(n_dst), 0.0f);
	for (int64_t j = 0; j < n_dst; ++j) {
		// The degree is the number of incoming edges, with repeated edges counted each time and
		// any edge mask left out of it.
		g.deg[static_cast<size_t>(j)] =
		    static_cast<float>(g.by_dst_start[static_cast<size_t>(j + 1)] - g.by_dst_start[static_cast<size_t>(j)]);
	}
	g.u_obj = e.owner[0];
	g.v_obj = e.owner[1];
	g.edges = nb::borrow(edge_index);
	graph_ = std::move(g);
}

// Each destination row gets lin_self of its own features plus the averaged messages of its
// incoming edges. A message is the mapped source row in low pass, or the mapped destination row
// minus the mapped source row in high pass, times the edge's mask weight if a mask is set.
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
	// Without edges there is nothing to weight, so a mask is neither read nor checked for length.
	if (masked && graph_.count > 0) {
		nb::object m = numpy().attr("ascontiguousarray")(edge_mask, "dtype"_a = numpy().attr("float32"));
		auto view = nb::cast<nb::ndarray<const float, nb::c_contig, nb::device::cpu>>(m, false);
		if (static_cast<int64_t>(view.size()) != graph_.count) {
			raise_error(PyExc_ValueError, "_AdaptiveConv.forward: edge_mask has " + std::to_string(view.size()) +
			                                  " values for " + std::to_string(graph_.count) + " edges.");
		}
		// The mask is copied so that backward differentiates with the weights used here, even if
		// Python changes or clears edge_mask in between.
		mask.assign(view.data(), view.data() + view.size());
	}
	nb::object feat_src = lin_src->forward(nb::borrow(x_src));
	nb::object self_out = lin_self->forward(nb::borrow(x_dst));
	// The destination features are mapped only in high pass; low pass leaves lin_dst without a
	// forward pass, and backward then skips it too.
	nb::object feat_dst = high ? lin_dst->forward(nb::borrow(x_dst)) : nb::none();
	cached_ = true;
	// backward and cache read this copy of the flag, since high_pass itself may be reassigned from
	// Python before they run.
	cached_high_ = high;
	cached_masked_ = masked && graph_.count > 0;
	mask_ = std::move(mask);
	feat_src_ = f32_matrix(feat_src, "lin_src output");
	feat_dst_ = high ? f32_matrix(feat_dst, "lin_dst output") : Matrix{};
	if (graph_.count == 0) {
		return self_out;
	}
	// The messages are added straight into lin_self's output. That does no harm to its backward,
	// which needs the saved input and not the output.
	auto out = writable_f32(self_out, "the self term");
	{
		nb::gil_scoped_release release;
		int64_t width = lin_src->out;
		const Graph &g = graph_;
		const float *fs = feat_src_.data;
		const float *fd = feat_dst_.data;
		const float *m = cached_masked_ ? mask_.data() : nullptr;
		float *o = out.data();
		parallel_rows(num_dst, width * 4, [&](int64_t begin, int64_t end) {
			// One scratch row per chunk of destinations, cleared for each of them, avoids an
			// allocation per row and is not shared between threads.
			std::vector<float> acc(static_cast<size_t>(width));
			for (int64_t j = begin; j < end; ++j) {
				std::fill(acc.begin(), acc.end(), 0.0f);
				float weight_sum = 0.0f;
				for (int64_t p = g.by_dst_start[static_cast<size_t>(j)]; p < g.by_dst_start[static_cast<size_t>(j + 1)];
				     ++p) {
					int64_t e = g.by_dst[static_cast<size_t>(p)];
					float w = m ? m[e] : 1.0f;
					weight_sum += w;
					const float *row = fs + g.u[static_cast<size_t>(e)] * width;
					for (int64_t k = 0; k < width; ++k) {
						acc[static_cast<size_t>(k)] += w * row[k];
					}
				}
				// Divides by the edge count and not by the sum of weights, so masking an edge
				// weakens the message instead of boosting the other edges. The floor of 1 avoids
				// dividing by zero for a row with no incoming edges, whose message is zero anyway.
				float scale = 1.0f / std::max(g.deg[static_cast<size_t>(j)], 1.0f);
				float *oj = o + j * width;
				// The sum of w * (d - s) is rewritten as d * weight_sum minus the sum of w * s, so
				// the destination row is read once and not per edge. With d = 4, sources 1 and 2
				// and weights 1 and 0.5, that is 4 * 1.5 - 2 = 4, the same as 3 + 1; over two
				// edges it adds 2.
				if (high) {
					const float *dj = fd + j * width;
					for (int64_t k = 0; k < width; ++k) {
						oj[k] += (dj[k] * weight_sum - acc[static_cast<size_t>(k)]) * scale;
					}
				} else {
					for (int64_t k = 0; k < width; ++k) {
						oj[k] += acc[static_cast<size_t>(k)] * scale;
					}
				}
			}
		});
	}
	return self_out;
}

// Returns the gradients of x_src and x_dst, adds to the gradients of the Linear maps that took
// part, and fills d_edge_mask when the last forward pass was masked.
nb::object AdaptiveConv::backward(nb::handle d_out_obj, nb::handle x_src_shape, nb::handle x_dst_shape) {
	if (!cached_) {
		raise_error(PyExc_RuntimeError, "_AdaptiveConv.backward needs a forward pass first.");
	}
	auto [src_rows, src_cols] = shape_pair(x_src_shape, "x_src_shape");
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
	float *dxs = nullptr;
	nb::object d_x_src = nb::cast(new_f32({static_cast<size_t>(src_rows), static_cast<size_t>(src_cols)}, dxs));
	// The self term enters the output with factor 1, so lin_self receives the output gradient
	// unchanged. Its result is also the array that the high-pass share is added to at the end.
	nb::object d_x_dst = lin_self->backward(d_out_obj);
	// With no edges the sources had no influence on the output, so their gradient is returned as
	// zeros.
	if (graph_.count == 0) {
		return nb::make_tuple(d_x_src, d_x_dst);
	}
	const Graph &g = graph_;
	bool high = cached_high_;
	const float *m = cached_masked_ ? mask_.data() : nullptr;
	float *dm = nullptr;
	if (m) {
		// A new array is made for each masked pass, so one that Python still holds from an earlier
		// pass is not overwritten.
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
		auto inv = [&](int64_t j) { return 1.0f / std::max(g.deg[static_cast<size_t>(j)], 1.0f); };
		// Per destination: the mask gradient of each incoming edge and, high pass, the
		// destination features' share.
		if (dm || high) {
			// Each edge has exactly one destination, so dm[e] is written by one thread only even
			// though dm is indexed by edge.
			parallel_rows(g.n_dst, width * 4, [&](int64_t begin, int64_t end) {
				for (int64_t j = begin; j < end; ++j) {
					float scale = inv(j);
					const float *gj = go + j * width;
					float weight_sum = 0.0f;
					for (int64_t p = g.by_dst_start[static_cast<size_t>(j)];
					     p < g.by_dst_start[static_cast<size_t>(j + 1)]; ++p) {
						int64_t e = g.by_dst[static_cast<size_t>(p)];
						weight_sum += m ? m[e] : 1.0f;
						if (dm) {
							const float *fu = fs + g.u[static_cast<size_t>(e)] * width;
							float dot = 0.0f;
							// The output changes by scale * msg per unit of the edge's weight, so
							// its gradient is the dot product of that with the output gradient.
							// For gj = (1, 2), scale 0.5 and msg = (3, 1) it is 1.5 + 1 = 2.5.
							for (int64_t k = 0; k < width; ++k) {
								float msg = high ? fd[j * width + k] - fu[k] : fu[k];
								dot += gj[k] * scale * msg;
							}
							dm[e] = dot;
						}
					}
					if (high) {
						float *dj = dfd + j * width;
						for (int64_t k = 0; k < width; ++k) {
							// This is the derivative of the dj * weight_sum * scale term in
							// forward, hence the same weight sum and degree.
							dj[k] = gj[k] * scale * weight_sum;
						}
					}
				}
			});
		}
		// Per source: what its outgoing messages send back, gathered rather than scattered.
		float sign = high ? -1.0f : 1.0f;
		// Walks the edges by source, because going by destination would let two threads add to the
		// same source row whenever it feeds several destinations.
		parallel_rows(g.n_src, width * 4, [&](int64_t begin, int64_t end) {
			for (int64_t i = begin; i < end; ++i) {
				float *di = dfs + i * width;
				for (int64_t p = g.by_src_start[static_cast<size_t>(i)]; p < g.by_src_start[static_cast<size_t>(i + 1)];
				     ++p) {
					int64_t e = g.by_src[static_cast<size_t>(p)];
					int64_t j = g.v[static_cast<size_t>(e)];
					// The scale belongs to the destination of the edge, as in forward, so it
					// differs from edge to edge within one source row.
					float w = sign * (m ? m[e] : 1.0f) * inv(j);
					const float *gj = go + j * width;
					for (int64_t k = 0; k < width; ++k) {
						di[k] += w * gj[k];
					}
				}
			}
		});
	}
	// The GIL is held again from here on, which the Linear backward calls need for creating
	// arrays. These calls also add to the weight gradients of both maps.
	if (high) {
		add_array(d_x_dst, lin_dst->backward(d_feat_dst), "d_x_dst");
	}
	add_array(d_x_src, lin_src->backward(d_feat_src), "d_x_src");
	return nb::make_tuple(d_x_src, d_x_dst);
}

// Builds a tuple for inspection from the saved state on each call: source and destination indices,
// the messages before masking, the source feature shape and the degrees. The messages and the
// shape are None when the graph has no edges.
nb::object AdaptiveConv::cache() const {
	if (!cached_) {
		return nb::none();
	}
	const Graph &g = graph_;
	nb::object deg = zeros_f32({static_cast<size_t>(g.n_dst)});
	// The degrees are copied, so writing to the returned array cannot disturb the ones backward
	// divides by.
	std::memcpy(writable_f32(deg, "deg").data(), g.deg.data(), g.deg.size() * sizeof(float));
	if (g.count == 0) {
		return nb::make_tuple(g.u_obj, g.v_obj, nb::none(), nb::none(), deg);
	}
	int64_t width = lin_src->out;
	float *pre = nullptr;
	nb::object pre_mask = nb::cast(new_f32({static_cast<size_t>(g.count), static_cast<size_t>(width)}, pre));
	for (int64_t e = 0; e < g.count; ++e) {
		const float *fu = feat_src_.data + g.u[static_cast<size_t>(e)] * width;
		for (int64_t k = 0; k < width; ++k) {
			pre[e * width + k] = cached_high_ ? feat_dst_.data[g.v[static_cast<size_t>(e)] * width + k] - fu[k] : fu[k];
		}
	}
	return nb::make_tuple(g.u_obj, g.v_obj, pre_mask, nb::make_tuple(g.n_src, width), deg);
}

nb::object AdaptiveConv::modules() const {
	return nb::make_tuple(lin_src_obj, lin_dst_obj, lin_self_obj);
}

// ---- NumpyHeteroSAGE ---------------------------------------------------------------------------

HeteroSAGE::HeteroSAGE(nb::handle feature_dims, nb::handle types, int64_t hidden_channels, int64_t out_channels,
                       nb::handle relation_high_pass, nb::handle seed)
    : edge_types(nb::list(types)),
      node_feature_dims(nb::borrow<nb::dict>(nb::module_::import_("builtins").attr("dict")(feature_dims))),
      hidden(hidden_channels) {
	// One generator serves all layers, so the initial weights depend on the order of the edge
	// types as well as on the seed.
	nb::object rng = numpy().attr("random").attr("default_rng")(seed);
	for (nb::handle key : edge_types) {
		nb::tuple triple = nb::tuple(key);
		if (triple.size() != 3) {
			raise_error(PyExc_ValueError, "NumpyHeteroSAGE: an edge type is a (source, relation, destination) "
			                              "triple; got " +
			                                  repr_text(key) + ".");
		}
		// An edge type missing from relation_high_pass becomes a low-pass relation.
		bool high = truthy(relation_high_pass.attr("get")(key, false));
		int64_t in_src = nb::cast<int64_t>(node_feature_dims[triple[0]]);
		int64_t in_dst = nb::cast<int64_t>(node_feature_dims[triple[2]]);
		nb::object first = nb::cast(AdaptiveConv(in_src, in_dst, hidden_channels, rng, high));
		// Both inputs of the second layer have the hidden width, since it reads the first layer's
		// output for source and destination alike.
		nb::object second = nb::cast(AdaptiveConv(hidden_channels, hidden_channels, out_channels, rng, high));
		conv1[key] = first;
		conv2[key] = second;
		// The raw pointers rely on conv1 and conv2 holding the Python objects. The vector also
		// fixes the order in which the passes visit the relations.
		relations.push_back(Relation{nb::borrow(key), triple[0], triple[2], nb::inst_ptr<AdaptiveConv>(first),
		                             nb::inst_ptr<AdaptiveConv>(second)});
		output_node_types.add(triple[2]);
	}
}

// Runs one layer over all relations and adds up the outputs that share a destination type.
// Relations are visited in a fixed order, which keeps the float sums reproducible.
nb::dict HeteroSAGE::layer_pass(bool second, nb::handle x, nb::handle edge_index_dict, nb::handle counts) {
	nb::dict result;
	for (const Relation &rel : relations) {
		AdaptiveConv *conv = second ? rel.conv2 : rel.conv1;
		nb::object part =
		    conv->forward(x[rel.src], x[rel.dst], edge_index_dict[rel.key], nb::cast<int64_t>(counts[rel.dst]));
		if (result.contains(rel.dst)) {
			add_array(result[rel.dst], part, "layer sum");
		} else {
			// The first output is adopted without a copy. conv->forward returns a new array each
			// time, so adding later parts into it changes no saved state.
			result[rel.dst] = part;
		}
	}
	return result;
}

nb::dict HeteroSAGE::forward(nb::handle x, nb::handle edge_index_dict, nb::handle counts) {
	// Declared outside the if so that the thread limit covers both layers and ends when the
	// function returns, also on an exception.
	std::optional<ThreadBudget> budget;
	if (threads > 0) {
		budget.emplace(threads);
	}
	nb::dict h = layer_pass(false, x, edge_index_dict, counts);
	nb::dict masks, relu;
	for (auto [type, value] : h) {
		auto hv = writable_f32(value, "hidden layer");
		std::vector<size_t> shape{hv.shape(0), hv.shape(1)};
		bool *mask = nullptr;
		float *out = nullptr;
		masks[type] = new_bool(shape, mask);
		relu[type] = nb::cast(new_f32(shape, out));
		for (size_t i = 0; i < hv.size(); ++i) {
			// Zero and NaN both fail this test, so both come out as 0 and pass no gradient back.
			// The mask is stored because backward has to zero exactly the same entries.
			mask[i] = hv.data()[i] > 0.0f;
			out[i] = mask[i] ? hv.data()[i] : 0.0f;
		}
	}
	// A type that is only ever a source has no first-layer output, yet the second layer reads it.
	// It gets zero rows of the hidden width and no mask, which is how backward tells it apart.
	for (const Relation &rel : relations) {
		if (!relu.contains(rel.src)) {
			relu[rel.src] = zeros_f32({nb::cast<size_t>(counts[rel.src]), static_cast<size_t>(hidden)});
		}
	}
	// Saved for backward, which takes the mask and the array shapes from here. x and counts are
	// kept by reference and not copied.
	relu_mask = masks;
	h_relu = relu;
	x_dict = nb::borrow(x);
	node_counts = nb::borrow(counts);
	return layer_pass(true, relu, edge_index_dict, counts);
}

// Goes through the layers in reverse and returns nothing; the result is what has been added to the
// gradients of the Linear maps.
void HeteroSAGE::backward(nb::handle d_out_dict) {
	std::optional<ThreadBudget> budget;
	if (threads > 0) {
		budget.emplace(threads);
	}
	if (h_relu.is_none()) {
		raise_error(PyExc_RuntimeError, "NumpyHeteroSAGE.backward needs a forward pass first.");
	}
	nb::dict d_relu;
	// Starts every hidden type at zero, because several relations may add to the same type, both
	// as source and as destination.
	for (auto [type, value] : nb::cast<nb::dict>(h_relu)) {
		d_relu[type] = numpy().attr("zeros_like")(value);
	}
	for (const Relation &rel : relations) {
		// A type without an entry had no part in the loss, so its second-layer convolutions are
		// skipped and their gradients stay as they were.
		if (!contains(d_out_dict, rel.dst)) {
			continue;
		}
		// The layer output is a plain sum over relations, so each relation with this destination
		// gets the same full gradient.
		nb::tuple parts = nb::cast<nb::tuple>(
		    rel.conv2->backward(d_out_dict[rel.dst], h_relu[rel.src].attr("shape"), h_relu[rel.dst].attr("shape")));
		add_array(d_relu[rel.src], parts[0], "hidden gradient");
		add_array(d_relu[rel.dst], parts[1], "hidden gradient");
	}
	nb::dict masks = nb::cast<nb::dict>(relu_mask);
	// This must wait until all second-layer relations have added their share and must come before
	// the first layer reads it: an entry cut off by the ReLU passes nothing back.
	for (auto [type, value] : masks) {
		auto grad = writable_f32(d_relu[type], "hidden gradient");
		auto mask = nb::cast<nb::ndarray<const bool, nb::c_contig, nb::device::cpu>>(value, false);
		for (size_t i = 0; i < grad.size(); ++i) {
			if (!mask.data()[i]) {
				grad.data()[i] = 0.0f;
			}
		}
	}
	for (const Relation &rel : relations) {
		if (!masks.contains(rel.dst)) {
			continue;
		}
		// The returned gradients of the input features are dropped, as only the weight gradients
		// are wanted here.
		rel.conv1->backward(d_relu[rel.dst], x_dict[rel.src].attr("shape"), x_dict[rel.dst].attr("shape"));
	}
}

// Lists all first-layer maps before the second-layer ones, by relation and then source,
// destination, self. Code that matches modules to saved weights by position depends on this order.
nb::list HeteroSAGE::module_list() const {
	nb::list layers;
	for (bool second : {false, true}) {
		for (const Relation &rel : relations) {
			AdaptiveConv *conv = second ? rel.conv2 : rel.conv1;
			layers.append(conv->lin_src_obj);
			layers.append(conv->lin_dst_obj);
			layers.append(conv->lin_self_obj);
		}
	}
	return layers;
}

void HeteroSAGE::zero_grad() {
	for (const Relation &rel : relations) {
		for (AdaptiveConv *conv : {rel.conv1, rel.conv2}) {
			conv->lin_src->zero_grad();
			conv->lin_dst->zero_grad();
			conv->lin_self->zero_grad();
		}
	}
}

// ---- _Adam -------------------------------------------------------------------------------------

constexpr double kBeta1 = 0.9;
constexpr double kBeta2 = 0.999;
constexpr double kAdamEps = 1e-08;

// Takes pairs such as those from params_and_grads and keeps pointers into the arrays, so step
// changes the caller's parameters directly and reads whatever gradients are in them at that
// moment.
Adam::Adam(nb::handle params_and_grads, double rate) : lr(rate) {
	size_t i = 0;
	for (nb::handle pair : params_and_grads) {
		nb::tuple entry = nb::tuple(pair);
		if (entry.size() != 2) {
			raise_error(PyExc_ValueError, "_Adam: each entry is a (parameter, gradient) pair; entry " +
			                                  std::to_string(i) + " is " + repr_text(pair) + ".");
		}
		Slot slot;
		auto param = writable_f32(entry[0], "_Adam's parameter " + std::to_string(i));
		auto grad = writable_f32(entry[1], "_Adam's gradient " + std::to_string(i));
		if (param.size() != grad.size()) {
			raise_error(PyExc_ValueError,
			            "_Adam: parameter " + std::to_string(i) + " and its gradient differ in size.");
		}
		for (size_t d = 0; d < param.ndim(); ++d) {
			slot.shape.push_back(param.shape(d));
		}
		// Holding both objects keeps alive the memory that the raw pointers below refer to.
		slot.param_obj = entry[0];
		slot.grad_obj = entry[1];
		slot.param = param.data();
		slot.grad = grad.data();
		slot.size = param.size();
		// The running averages start at zero and are therefore too small at first, which the
		// correction factors in step make up for.
		slot.m.assign(slot.size, 0.0f);
		slot.v.assign(slot.size, 0.0f);
		slots_.push_back(std::move(slot));
		entries.append(entry);
		++i;
	}
}

void Adam::step() {
	// The count must go up first: with t = 0 both correction factors below would be 1 - 1 = 0 and
	// the update would divide by them.
	++t;
	// Scalars in float32, as numpy's arithmetic on float32 arrays with Python floats has them.
	float b1 = static_cast<float>(kBeta1), b2 = static_cast<float>(kBeta2);
	float one_b1 = static_cast<float>(1.0 - kBeta1), one_b2 = static_cast<float>(1.0 - kBeta2);
	// At t = 1 the factor is 0.1 and m is 0.1 * g, so m / bc1 gives back g; likewise v / bc2 gives
	// g squared, and the first step is about the learning rate in size. The power is taken in
	// double, because 1 - 0.999 would lose digits in float32.
	float bc1 = static_cast<float>(1.0 - std::pow(kBeta1, static_cast<double>(t)));
	float bc2 = static_cast<float>(1.0 - std::pow(kBeta2, static_cast<double>(t)));
	// The rate is read on each step, so a new lr set from Python takes effect with the next call.
	float rate = static_cast<float>(lr), eps = static_cast<float>(kAdamEps);
	nb::gil_scoped_release release;
	for (Slot &slot : slots_) {
		float *p = slot.param;
		const float *g = slot.grad;
		float *m = slot.m.data();
		float *v = slot.v.data();
		// Every element is updated from its own entries alone, so the number of threads has no
		// effect on the result.
		parallel_rows(static_cast<int64_t>(slot.m.size()), 8, [&](int64_t begin, int64_t end) {
			for (int64_t i = begin; i < end; ++i) {
				m[i] = b1 * m[i] + one_b1 * g[i];
				v[i] = b2 * v[i] + one_b2 * g[i] * g[i];
				// The small constant is added after the square root; an element whose gradient has
				// always been zero then gives 0 / eps = 0 and not 0 / 0.
				p[i] -= rate * (m[i] / bc1) / (std::sqrt(v[i] / bc2) + eps);
			}
		});
	}
}

// Returns live views of the first or second moments in the order of the parameters, so their
// contents change with each step. The buffers get their size in the constructor and step does not
// resize them.
nb::list Adam::moments(nb::handle self, bool second) const {
	nb::list out;
	for (const Slot &slot : slots_) {
		const std::vector<float> &buffer = second ? slot.v : slot.m;
		out.append(f32_view(const_cast<float *>(buffer.data()), slot.shape, self));
	}
	return out;
}

// ---- losses ------------------------------------------------------------------------------------

namespace {

// An array seen as rows along its last axis, so that one loop handles any number of leading axes:
// shape (2, 3, 4) becomes 6 rows of 4. owner keeps alive the memory that data points to.
template <class T>
struct Rows {
	nb::object owner;
	const T *data = nullptr;
	std::vector<size_t> shape;
	size_t rows = 0, cols = 0;
};

// Going through asarray lets plain lists be tested as well; a list of Python floats counts as
// float64 and so returns false.
bool is_float32(nb::handle arr) {
	return nb::cast<bool>(numpy().attr("asarray")(arr).attr("dtype").attr("__eq__")(numpy().attr("float32")));
}

template <class T>
Rows<T> rows_of(nb::handle obj, const char *what) {
	nb::object dtype = std::is_same_v<T, float> ? numpy().attr("float32") : numpy().attr("float64");
	// numpy copies only if the type or layout does not already match, so data may point into the
	// caller's own array and must only be read.
	nb::object arr = numpy().attr("ascontiguousarray")(obj, "dtype"_a = dtype);
	auto view = nb::cast<nb::ndarray<const T, nb::c_contig, nb::device::cpu>>(arr, false);
	if (view.ndim() == 0) {
		raise_error(PyExc_ValueError, std::string(what) + " needs at least one axis.");
	}
	Rows<T> r{arr, view.data(), {}, 0, 0};
	for (size_t d = 0; d < view.ndim(); ++d) {
		r.shape.push_back(view.shape(d));
	}
	r.cols = r.shape.back();
	// An empty last axis would divide by zero, so such an array counts as having no rows.
	r.rows = r.cols == 0 ? 0 : view.size() / r.cols;
	return r;
}

template <class T>
nb::object new_array(std::vector<size_t> shape, T *&data) {
	size_t n = 1;
	for (size_t d : shape) {
		n *= d;
	}
	// The trailing parentheses zero the values, and at least one element is allocated so that an
	// empty shape still gets a real buffer. The capsule frees it once the last array using it is
	// gone.
	T *buffer = new T[std::max<size_t>(n, 1)]();
	nb::capsule owner(buffer, [](void *p) noexcept { delete[] static_cast<T *>(p); });
	data = buffer;
	return nb::cast(nb::ndarray<nb::numpy, T>(buffer, shape.size(), shape.data(), owner));
}

template <class T>
nb::object softmax_as(nb::handle z) {
	Rows<T> in = rows_of<T>(z, "_softmax's scores");
	T *out = nullptr;
	nb::object result = new_array<T>(in.shape, out);
	softmax_rows(in.data, in.rows, in.cols, out);
	return result;
}

// Returns the mean of -log p over the rows and its gradient for the logits, which is (softmax -
// one-hot) / n.
template <class T>
std::pair<double, nb::object> cross_entropy_as(nb::handle logits, nb::handle targets) {
	Rows<T> z = rows_of<T>(logits, "_cross_entropy's logits");
	IndexArray y = i64_array(targets, "_cross_entropy's targets");
	if (z.shape.size() != 2 || y.shape.size() != 1 || static_cast<size_t>(y.size) != z.rows) {
		raise_error(PyExc_ValueError, "_cross_entropy takes logits (n, C) and n class indices.");
	}
	if (z.rows == 0) {
		raise_error(PyExc_ValueError, "_cross_entropy needs at least one row.");
	}
	T *grad = nullptr;
	nb::object result = new_array<T>(z.shape, grad);
	// The probabilities are written into the gradient buffer and turned into the gradient in
	// place, which saves a second array.
	softmax_rows(z.data, z.rows, z.cols, grad);
	double loss = 0.0;
	for (size_t r = 0; r < z.rows; ++r) {
		int64_t target = y.data[r];
		// The sign is tested first, since casting a negative label to size_t would turn it into a
		// large positive number.
		if (target < 0 || static_cast<size_t>(target) >= z.cols) {
			raise_error(PyExc_IndexError, "_cross_entropy: label " + std::to_string(target) + " of row " +
			                                  std::to_string(r) + " is not a class index below " +
			                                  std::to_string(z.cols) + ".");
		}
		T *row = grad + r * z.cols;
		// The loss must read the probability before the next line subtracts 1 from it. For (0.7,
		// 0.3) and target 0 it adds about 0.357 and the row becomes (-0.3, 0.3). The floor keeps
		// the loss of a row finite, at about 27.6 at most, and does not affect the gradient.
		loss -= std::log(std::max(static_cast<double>(row[target]), 1e-12));
		row[target] -= T(1);
	}
	T n = static_cast<T>(z.rows);
	for (size_t i = 0; i < z.rows * z.cols; ++i) {
		grad[i] /= n;
	}
	return {loss / static_cast<double>(z.rows), result};
}

// Averages over all values and not per row. Prediction (3, 1) against target (1, 1) has
// differences (2, 0), so the loss is 4 / 2 = 2 and the gradient 2 / 2 * (2, 0) = (2, 0).
template <class T>
std::pair<double, nb::object> mse_as(nb::handle pred, nb::handle target) {
	Rows<T> p = rows_of<T>(pred, "_mse's prediction");
	Rows<T> y = rows_of<T>(target, "_mse's target");
	if (p.shape != y.shape) {
		raise_error(PyExc_ValueError, "_mse: prediction and target must have one shape.");
	}
	size_t n = p.rows * p.cols;
	// Without this check an empty input would end in 0 / 0.
	if (n == 0) {
		raise_error(PyExc_ValueError, "_mse needs at least one value.");
	}
	T *grad = nullptr;
	nb::object result = new_array<T>(p.shape, grad);
	// Summed in double even for float32 input, so that many small terms are not lost in a large
	// total.
	double loss = 0.0;
	T scale = static_cast<T>(2.0 / static_cast<double>(n));
	for (size_t i = 0; i < n; ++i) {
		T diff = p.data[i] - y.data[i];
		loss += static_cast<double>(diff) * static_cast<double>(diff);
		grad[i] = scale * diff;
	}
	return {loss / static_cast<double>(n), result};
}

} // namespace

nb::object softmax(nb::handle z) {
	// Anything other than float32, including lists and integers, is computed in float64.
	return is_float32(z) ? softmax_as<float>(z) : softmax_as<double>(z);
}

std::pair<double, nb::object> cross_entropy(nb::handle logits, nb::handle targets) {
	return is_float32(logits) ? cross_entropy_as<float>(logits, targets) : cross_entropy_as<double>(logits, targets);
}

std::pair<double, nb::object> mse(nb::handle pred, nb::handle target) {
	// The prediction alone decides the precision; the target is converted to match it, as is the
	// gradient that comes back.
	return is_float32(pred) ? mse_as<float>(pred, target) : mse_as<double>(pred, target);
}

// ---- bindings ----------------------------------------------------------------------------------

void bind_gnn_layers(nb::module_ &m) {
	m.def("_kaiming_uniform_bound", &kaiming_uniform_bound, "fan_in"_a);

	// Builds the getters for all four buffers from a member pointer; weight selects the (out, in)
	// shape over (out). nb::find looks up the Python object that wraps self, which the view needs
	// as the owner of its memory. A bias buffer reads as None when the layer has none.
	auto buffer_property = [](std::vector<float> Linear::*field, bool weight) {
		return [field, weight](Linear &self) -> nb::object {
			if (!weight && !self.has_bias) {
				return nb::none();
			}
			std::vector<size_t> shape =
			    weight ? std::vector<size_t>{static_cast<size_t>(self.out), static_cast<size_t>(self.in)}
				       : std::vector<size_t>{static_cast<size_t>(self.out)};
			return f32_view((self.*field).data(), shape, nb::find(&self));
		};
	};
	// Assignment copies into the layer's buffer, so arrays handed out earlier stay live.
	auto buffer_setter = [buffer_property](std::vector<float> Linear::*field, bool weight, const char *name) {
		return [getter = buffer_property(field, weight), name](Linear &self, nb::handle value) {
			nb::object view = getter(self);
			if (view.is_none()) {
				raise_error(PyExc_AttributeError, std::string("_Linear.") + name + ": this layer has no bias.");
			}
			// Assigning through numpy's view[...] = value leaves casting and broadcasting to
			// numpy, which also raises if the shapes do not fit.
			view.attr("__setitem__")(nb::ellipsis(), value);
		};
	};
	// params_and_grads is bound through a lambda on the handle because the method needs the Python
	// object itself for its views. It hands out an iterator, which can be walked only once.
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

	// edge_mask and d_edge_mask accept None, and setting edge_mask to None switches masking off
	// from the next forward pass. Changes to the flag or the mask do not reach a backward pass
	// that is still due.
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
	m.attr("_DTYPE") = numpy().attr("float32");
	// Exported from the same constants that step uses, so Python code comparing against them
	// cannot drift from the optimiser.
	m.attr("_ADAM_BETAS") = nb::make_tuple(kBeta1, kBeta2);
	m.attr("_ADAM_EPS") = kAdamEps;
}

} // namespace kelvo::gnn
