// The operators that move elements without computing them (Gather, Reshape, Expand, Shape,
// ConstantOfShape, Concat), and ScatterElements, which adds updates into place.
#include "vesk/infer/op_support.hpp"

#include "vesk/common/threads.hpp"

#include <limits>

namespace vesk::infer::op {

// The result's shape is data's with the axis dimension replaced by the whole shape of the indices,
// and each index copies one slab. For data [2, 3, 4], axis 1 and indices [5], the result is [2, 5,
// 4]; at o = 1, q = 1 an index of 2 copies 4 elements from element (1 * 3 + 2) * 4 = 20 to (1 * 5
// + 1) * 4 = 24.
std::vector<Tensor> op_gather(const Node &n, const Inputs &in) {
	const Tensor &data = need(n, in, 0), &indices = need(n, in, 1);
	if (data.shape.empty()) {
		refuse(n, "data is a scalar");
	}
	const int64_t axis = normal_axis(n, n.int_attribute("axis", 0), data.shape.size());
	const Indices idx = indices_of(indices, "Gather's indices");
	const int64_t dim = data.shape[size_t(axis)];
	// Must come before the copy, which adds dim once to a negative index and tests nothing: a
	// value outside [-dim, dim) would read outside its block.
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
		// A chunk takes about kGrain elements and at least one index; the inner max keeps an empty
		// slab from dividing by zero. Each q writes its own slab, so chunks need no lock.
		parallel_for(nq, std::max<size_t>(1, kGrain / std::max<uint64_t>(inner, 1)), [&](size_t b, size_t e) {
			for (size_t q = b; q < e; ++q) {
				const int64_t v = idx.data[q] < 0 ? idx.data[q] + dim : idx.data[q];
				copy_bytes(dst + (o * nq + q) * slab, src + (o * uint64_t(dim) + uint64_t(v)) * slab, slab);
			}
		});
	}
	return out;
}

// The elements stay in order and only the shape changes. For data [2, 3, 4] and a wanted [0, -1],
// the 0 becomes 2, known ends at 2 and the -1 becomes 24 / 2 = 12.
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
			// The test divides rather than multiplies, so that known cannot wrap round to a count
			// that happens to match; a 0 is let past it, as it cannot be divided by.
			refuse(n, "shape " + shape_text(want) + " holds more elements than any tensor");
		} else {
			known *= uint64_t(want[i]);
		}
	}
	const uint64_t total = data.size();
	if (unknown >= 0) {
		// known is tested before the remainder is taken, which by zero is undefined. Beside a 0
		// every value of the -1 would give zero elements, so none can be inferred.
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

namespace {

// `t` read as `shape` (numpy broadcast), any element type.
Tensor broadcast_to(const Tensor &t, const Shape &shape) {
	Tensor out(t.dtype, shape);
	const size_t es = dtype_size(t.dtype);
	const unsigned char *src = t.bytes.data();
	unsigned char *dst = out.bytes.data();
	// broadcast_rows walks two operands, so t is given twice and the second's offset and step go
	// unused. Offsets, count and step are in elements, hence the factor es.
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

} // namespace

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
	// Negative bounds count from the rank, and what still lies outside is clamped, not refused: at
	// rank 4 a start of -2 becomes 2 and an end of 9 becomes 4, which returns the last two
	// dimensions.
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

// Each step of the outer loop appends one slab of every input in turn, so dst only moves forward.
// Inputs [2, 3] and [2, 1] on axis 1 give [2, 4]: outer is 2, and each step copies 3 elements,
// then 1.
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

namespace {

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
	// Gives each owner a contiguous range of targets: with dim 10 and 4 owners the targets split
	// as 0-2, 3-4, 5-7 and 8-9.
	auto owner = [&](int64_t t) { return size_t(uint64_t(t) * owners / uint64_t(dim)); };
	// A counting sort by owner: counts go in one place up, so that after the running sum owner o's
	// rows fill order from start[o] up to, not including, start[o + 1]. Rows owned by 1, 0, 1 give
	// start [0, 1, 3] and order [1, 0, 2].
	std::vector<size_t> start(owners + 1, 0);
	for (int64_t t : target) {
		++start[owner(t) + 1];
	}
	for (size_t o = 0; o < owners; ++o) {
		start[o + 1] += start[o];
	}
	std::vector<int64_t> order(static_cast<size_t>(rows));
	// A copy of the starts moves along as rows are placed, since start is still needed for the
	// bounds. Taking rows in ascending order keeps the update order within each owner, on which
	// float sums depend.
	std::vector<size_t> at(start.begin(), start.end() - 1);
	for (int64_t r = 0; r < rows; ++r) {
		order[at[owner(target[size_t(r)])]++] = r;
	}
	parallel_for(owners, rows * cols < int64_t(kGrain) ? owners : 1, [&](size_t b, size_t e) {
		for (size_t o = b; o < e; ++o) {
			for (size_t k = start[o]; k < start[o + 1]; ++k) {
				const int64_t r = order[k];
				// A target row is width long and an update row only cols, which
				// op_scatter_elements has checked to be no more. No other owner writes this
				// target, so the sum needs no lock.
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

// Expects out to hold a copy of data already. The row path is tried first and writes nothing when
// it returns false, so the general walk can start afresh.
template <class T>
void scatter_add(const Tensor &indices_t, const Indices &idx, const Tensor &updates, Tensor &out, int64_t axis) {
	const T *pu = updates.data<T>();
	T *po = out.data<T>();
	const Shape &is = indices_t.shape, &ds = out.shape;
	const int64_t dim = ds[size_t(axis)];
	if (is.size() == 2 && axis == 0 && is[1] > 0 && scatter_rows(idx.data, pu, po, is[0], is[1], ds[1], dim)) {
		return;
	}
	// Strides count elements and come from out's shape, not the indices', which may be smaller:
	// [4, 3, 2] gives [6, 2, 1].
	std::vector<uint64_t> stride(ds.size(), 1);
	for (size_t d = ds.size() - 1; d-- > 0;) {
		stride[d] = stride[d + 1] * uint64_t(ds[d + 1]);
	}
	std::vector<int64_t> pos(is.size(), 0);
	for (size_t i = 0; i < idx.size; ++i) {
		uint64_t off = 0;
		for (size_t d = 0; d < is.size(); ++d) {
			// The index replaces the position on the axis alone. In data [2, 3] on axis 1, the
			// update at [1, 0] with index -1 lands on column 2, at offset 1 * 3 + 2 = 5.
			const int64_t v = int64_t(d) == axis ? (idx.data[i] < 0 ? idx.data[i] + dim : idx.data[i]) : pos[d];
			off += uint64_t(v) * stride[d];
		}
		po[off] = wrap_add(po[off], pu[i]);
		// Steps pos to the next update in row-major order, in line with i: the last dimension
		// moves first, and one that reaches its end returns to 0 and carries to the left.
		for (size_t d = is.size(); d-- > 0;) {
			if (++pos[d] < is[d]) {
				break;
			}
			pos[d] = 0;
		}
	}
}

} // namespace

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
	// Off the axis an update's own position is its place in data, so it must fit there. On the
	// axis the index chooses the place, so the indices may be longer than data.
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

} // namespace vesk::infer::op
