// The elementwise operators: arithmetic over numpy broadcasting, Max, Relu and Cast.
#include "vesk/infer/op_support.hpp"

#include <cmath>
#include <limits>

namespace vesk::infer::op {

namespace {

// Applies op along the runs broadcast_rows hands out: o, ia and ib are where a run starts in the
// output and the inputs, as and bs the steps between an input's elements. Both tensors must hold
// T, which arith checks before it picks the type.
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
			               // A step of 0 repeats one element of b over the run, as for a row plus
			               // a scalar, so it is read once.
			               const T y = pb[ib];
			               for (uint64_t j = 0; j < count; ++j) {
				               po[o + j] = op(pa[ia + j], y);
			               }
		               } else {
			               // Takes the remaining steps, among them a repeated a, where j * 0 keeps
			               // reading the same element.
			               for (uint64_t j = 0; j < count; ++j) {
				               po[o + j] = op(pa[ia + j * as], pb[ib + j * bs]);
			               }
		               }
	               });
	return out;
}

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
				// std::max only asks whether x < y, which is false for NaN, so max(1, NaN) would
				// give 1. The test makes a NaN on either side the result.
				if (std::isnan(x) || std::isnan(y)) {
					return std::numeric_limits<T>::quiet_NaN();
				}
			}
			return std::max(x, y);
		});
	case Arith::Div:
		if constexpr (std::is_integral_v<T>) {
			// The whole divisor is looked through before the output is made, so a zero anywhere in
			// it refuses the node. Floating-point types skip this and divide by zero as their
			// arithmetic does.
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

// There is no promotion between types: the inputs must share one, and the output takes it. The
// shape is worked out once here and handed down.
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
	// Int32, the one type left of the four admitted above.
	default:
		return arith_typed<int32_t>(n, kind, a, b, shape);
	}
}

} // namespace

std::vector<Tensor> op_arith(const Node &n, const Inputs &in, Arith kind) {
	std::vector<Tensor> out;
	out.push_back(arith(n, kind, need(n, in, 0), need(n, in, 1)));
	return out;
}

// Folds the inputs from the left, Max(Max(a, b), c), so the shape may grow by broadcasting at each
// step. A single input is the result itself.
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
	// Each range writes only its own elements, so the threads need no lock.
	parallel_for(out[0].size(), kGrain, [&](size_t b, size_t e) {
		for (size_t i = b; i < e; ++i) {
			// NaN > 0 is false, so without the second test a NaN would turn into 0. Negative
			// values and -0.0 both give 0.
			p[i] = p[i] > 0.0f ? p[i] : (std::isnan(p[i]) ? p[i] : 0.0f);
		}
	});
	return out;
}

namespace {

// A BOOL tensor is read as bytes: a model's data may hold any byte there, and any but 0 is true.
struct BoolByte {
	uint8_t byte;
	// Reduces the byte to 0 or 1, so a stored 7 casts to 1 in a numeric type.
	operator uint8_t() const {
		return byte != 0;
	}
};

// The order of the branches matters: bool counts as an integral type, so a bool target has to be
// picked out before the floating-point to integer case. Otherwise 0.5 would go through saturate_to
// instead of the test against zero.
template <class From, class To>
void cast_values(const Tensor &in, Tensor &out) {
	const From *src = in.data<From>();
	To *dst = out.data<To>();
	for (size_t i = 0; i < in.size(); ++i) {
		if constexpr (std::is_same_v<From, BoolByte>) {
			dst[i] = To(uint8_t(src[i]));
		} else if constexpr (std::is_same_v<To, bool>) {
			// Anything but zero is true, 0.5 and NaN included.
			dst[i] = src[i] != From(0);
		} else if constexpr (std::is_floating_point_v<From> && std::is_integral_v<To>) {
			// A plain conversion of a floating-point value the integer type cannot hold is
			// undefined in C++, hence the helper.
			dst[i] = saturate_to<To>(src[i]);
		} else {
			// Between integers a value too large for the target keeps its low bits: 300 to uint8_t
			// gives 44.
			dst[i] = To(src[i]);
		}
	}
}

// Second half of a double dispatch: op_cast picks the source type, this switch the target. A new
// type needs a case in both.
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

} // namespace

std::vector<Tensor> op_cast(const Node &n, const Inputs &in) {
	const Tensor &x = need(n, in, 0);
	const int64_t to = n.int_attribute("to", 0);
	// Checked before the output is made, so that a type without a case in the switches refuses the
	// node.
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

} // namespace vesk::infer::op
