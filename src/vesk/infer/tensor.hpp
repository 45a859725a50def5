#pragma once
// A dense tensor of the interpreter: an element type, a shape and its bytes in row-major order.
#include "vesk/common/error.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vesk::infer {

// memcpy for tensor buffers: an empty tensor's buffer may be null, which memcpy must not see even
// for no bytes.
inline void copy_bytes(void *dst, const void *src, std::size_t n) {
	if (n != 0) {
		std::memcpy(dst, src, n);
	}
}

// Element types by their ONNX numbers; only these are read or computed.
enum class DType : int32_t { Float = 1, Uint8 = 2, Int8 = 3, Int32 = 6, Int64 = 7, Bool = 9, Double = 11 };

// Whether `code` is one of the types above.
bool known_dtype(int32_t code);
const char *dtype_name(int32_t code);
size_t dtype_size(DType t);

// Bounds on what one model can make the engine allocate.
constexpr uint64_t kMaxModelBytes = uint64_t(1) << 30;
constexpr uint64_t kMaxTensorBytes = uint64_t(1) << 32;
constexpr size_t kMaxRank = 8;

using Shape = std::vector<int64_t>;

// Elements of `shape`, refused when a dimension is negative or the bytes pass the bound.
uint64_t element_count(const Shape &shape, DType t);
std::string shape_text(const Shape &shape);

// Leaves new bytes uninitialised: every operator writes all of its output, and zeroing hundreds
// of megabytes first would cost a pass of its own.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
	template <class U>
	struct rebind {
		using other = UninitializedAllocator<U>;
	};
	template <class U>
	void construct(U *p) noexcept {
		::new (static_cast<void *>(p)) U;
	}
	template <class U, class... A>
	void construct(U *p, A &&...a) {
		::new (static_cast<void *>(p)) U(std::forward<A>(a)...);
	}
};

struct Tensor {
	DType dtype = DType::Float;
	Shape shape;
	std::vector<unsigned char, UninitializedAllocator<unsigned char>> bytes;

	Tensor() = default;
	// The bytes are not set.
	Tensor(DType t, Shape s) : dtype(t), shape(std::move(s)) {
		bytes.resize(element_count(shape, dtype) * dtype_size(dtype));
	}
	size_t size() const {
		return bytes.size() / dtype_size(dtype);
	}
	template <class T>
	T *data() {
		return reinterpret_cast<T *>(bytes.data());
	}
	template <class T>
	const T *data() const {
		return reinterpret_cast<const T *>(bytes.data());
	}
};

// A float to an integer type, saturating at its ends and NaN 0, where a C++ cast is undefined.
template <class T, class F>
T saturate_to(F v) {
	if (std::isnan(v)) {
		return 0;
	}
	if (v <= F(std::numeric_limits<T>::min())) {
		return std::numeric_limits<T>::min();
	}
	if (v >= F(std::numeric_limits<T>::max())) {
		return std::numeric_limits<T>::max();
	}
	return T(v);
}

// A tensor's values as 64-bit integers (shape inputs: Reshape, Expand, ConstantOfShape).
std::vector<int64_t> as_int64(const Tensor &t, const char *what);

} // namespace vesk::infer
