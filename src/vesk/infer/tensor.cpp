/*
 * Describes element types, checks shapes against the engine's bounds and keeps the memory budget
 * that tensors are charged to. Making a Tensor runs element_count first, then charges the bytes to
 * its thread's current RunBudget, and only then allocates. Budgets nest: each remembers the one it
 * replaced and puts it back when destroyed, so they must end in reverse order, on the thread that
 * made them.
 */
#include "vesk/infer/tensor.hpp"

namespace vesk::infer {

bool known_dtype(int32_t code) {
	switch (code) {
	case 1:
	case 2:
	case 3:
	case 6:
	case 7:
	case 9:
	case 11:
		return true;
	default:
		return false;
	}
}

const char *dtype_name(int32_t code) {
	// Indexed by the ONNX number, so the order of the entries matters.
	static const char *const names[] = {"UNDEFINED", "FLOAT",  "UINT8",     "INT8",       "UINT16",  "INT16",
	                                    "INT32",     "INT64",  "STRING",    "BOOL",       "FLOAT16", "DOUBLE",
	                                    "UINT32",    "UINT64", "COMPLEX64", "COMPLEX128", "BFLOAT16"};
	if (code >= 0 && code < int32_t(sizeof(names) / sizeof(names[0]))) {
		return names[code];
	}
	return "an element type of a later ONNX release";
}

size_t dtype_size(DType t) {
	switch (t) {
	case DType::Float:
	case DType::Int32:
		return 4;
	case DType::Int64:
	case DType::Double:
		return 8;
	default:
		return 1;
	}
}

uint64_t element_count(const Shape &shape, DType t) {
	if (shape.size() > kMaxRank) {
		throw EngineError("vesk_gnn_infer: a tensor of rank " + std::to_string(shape.size()) +
		                  " passes the engine's bound of " + std::to_string(kMaxRank));
	}
	uint64_t n = 1;
	// The bound in elements, 2^30 for Float. Dividing it by each dimension keeps n from wrapping:
	// for [65536, 65536] the second step finds 65536 above 2^30 / 65536 = 16384 and refuses. An
	// empty shape, a scalar, counts 1.
	const uint64_t limit = kMaxTensorBytes / dtype_size(t);
	for (int64_t d : shape) {
		if (d < 0) {
			throw EngineError("vesk_gnn_infer: a tensor shape " + shape_text(shape) + " has a negative dimension");
		}
		// A dimension past the bound is refused beside a zero too: shapes are added and multiplied.
		if (uint64_t(d) > limit || (d != 0 && n > limit / uint64_t(d))) {
			throw EngineError("vesk_gnn_infer: a tensor of shape " + shape_text(shape) +
			                  " passes the engine's bound of " + std::to_string(kMaxTensorBytes) + " bytes");
		}
		n *= uint64_t(d);
	}
	return n;
}

namespace {
thread_local RunBudget *current_budget = nullptr;
}

RunBudget::RunBudget(uint64_t limit) : limit_(limit), outer_(current_budget) {
	current_budget = this;
}

RunBudget::~RunBudget() {
	current_budget = outer_;
}

RunBudget *RunBudget::current() {
	return current_budget;
}

void RunBudget::charge(uint64_t bytes) {
	const uint64_t before = held_.load();
	// Written with a subtraction so that no sum can wrap; the first test keeps limit_ - bytes from
	// going below zero. With a limit of 100 and 70 held, 40 more is refused as 70 > 60, and held_
	// stays at 70.
	if (bytes > limit_ || before > limit_ - bytes) {
		throw EngineError("vesk_gnn_infer: " + (making_.empty() ? std::string("the run") : making_) + " needs " +
		                  std::to_string(bytes) + " more bytes of tensors beside the " + std::to_string(before) +
		                  " it holds, past its memory limit of " + std::to_string(limit_) + " bytes");
	}
	held_.fetch_add(bytes);
}

std::string shape_text(const Shape &shape) {
	std::string s = "[";
	for (size_t i = 0; i < shape.size(); ++i) {
		s += (i ? ", " : "") + std::to_string(shape[i]);
	}
	return s + "]";
}

std::vector<int64_t> as_int64(const Tensor &t, const char *what) {
	std::vector<int64_t> out(t.size());
	if (t.dtype == DType::Int64) {
		copy_bytes(out.data(), t.bytes.data(), t.bytes.size());
	} else if (t.dtype == DType::Int32) {
		for (size_t i = 0; i < out.size(); ++i) {
			out[i] = t.data<int32_t>()[i];
		}
	} else {
		throw EngineError(std::string("vesk_gnn_infer: ") + what + " must be an INT64 tensor, not " +
		                  dtype_name(int32_t(t.dtype)));
	}
	return out;
}

} // namespace vesk::infer
