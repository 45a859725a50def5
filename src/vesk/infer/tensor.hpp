#pragma once
// A dense tensor of the interpreter: an element type, a shape and its bytes in row-major order.
#include "vesk/common/error.hpp"

#include <atomic>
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

// Elements of `shape`, refused when a dimension is negative, a dimension or the bytes pass the
// bound (a zero elsewhere in the shape included).
uint64_t element_count(const Shape &shape, DType t);
std::string shape_text(const Shape &shape);

// The bytes the tensors of one run may hold together. While one lives it is its thread's budget:
// every tensor made on that thread is charged before its bytes are allocated, and one that would
// take the total past the limit is refused, naming what was being made.
class RunBudget {
public:
	explicit RunBudget(uint64_t limit);
	~RunBudget();
	RunBudget(const RunBudget &) = delete;
	RunBudget &operator=(const RunBudget &) = delete;

	// The calling thread's budget, or null outside a run.
	static RunBudget *current();
	// What the next allocations make ("the feature matrix", "operator Add"), for the refusal.
	void making(std::string what) {
		making_ = std::move(what);
	}
	void charge(uint64_t bytes);
	void release(uint64_t bytes) {
		held_.fetch_sub(bytes);
	}
	uint64_t held() const {
		return held_.load();
	}
	uint64_t limit() const {
		return limit_;
	}

private:
	uint64_t limit_;
	std::atomic<uint64_t> held_{0};
	std::string making_;
	RunBudget *outer_;
};

// One tensor's share of its budget: a copy is charged anew, a move takes the share along, and the
// bytes go back when the share goes.
class Charge {
public:
	Charge() = default;
	explicit Charge(uint64_t bytes) : budget_(RunBudget::current()), bytes_(bytes) {
		if (budget_) {
			budget_->charge(bytes_);
		}
	}
	Charge(const Charge &other) : Charge(other.bytes_) {
	}
	Charge(Charge &&other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
		other.budget_ = nullptr;
		other.bytes_ = 0;
	}
	// By value: a copy is charged before the old share is given back.
	Charge &operator=(Charge other) noexcept {
		std::swap(budget_, other.budget_);
		std::swap(bytes_, other.bytes_);
		return *this;
	}
	~Charge() {
		if (budget_) {
			budget_->release(bytes_);
		}
	}
	uint64_t bytes() const {
		return bytes_;
	}

private:
	RunBudget *budget_ = nullptr;
	uint64_t bytes_ = 0;
};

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
	Charge charge; // before the bytes, so that a refused charge allocates nothing
	std::vector<unsigned char, UninitializedAllocator<unsigned char>> bytes;

	Tensor() = default;
	// The bytes are not set.
	Tensor(DType t, Shape s) : dtype(t), shape(std::move(s)), charge(element_count(shape, dtype) * dtype_size(dtype)) {
		bytes.resize(charge.bytes());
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
