// Random ONNX models through native inference: every one must run or be refused with an engine
// error. The models are built node by node from the operators the interpreter runs, over
// initializers of every element type, rank 0 (scalars) included, and attribute values in and past
// each operator's range (axes, casts, shapes, fills of millions of elements); a quarter are such
// models with their bytes edited. Each runs over a small graph under a small memory limit.
// Run under the sanitizer build too, where a crash, an overflow or undefined behaviour ends the
// run. VESK_FUZZ_ONNX_MODELS sets the count; VESK_FUZZ_SEED moves the seed.
#include "onnx_writer.hpp"
#include "vesk/common/error.hpp"
#include "vesk/infer/features.hpp"
#include "vesk/infer/gnn_inference.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace onnx_writer;

// Shape, Gemm and Gather stand twice among the 20 entries, so node() draws each of them 2 times in
// 20 and every other operator once in 20.
constexpr const char *kOperators[] = {"Add",
                                      "Sub",
                                      "Mul",
                                      "Div",
                                      "Max",
                                      "Relu",
                                      "Gemm",
                                      "Gather",
                                      "Reshape",
                                      "Expand",
                                      "Shape",
                                      "Cast",
                                      "Concat",
                                      "Shape",
                                      "Gemm",
                                      "Gather",
                                      "ConstantOfShape",
                                      "ScatterElements",
                                      "DynamicQuantizeLinear",
                                      "MatMulInteger"};
// Float and Int64 are listed twice, which gives each 2 chances in 9 and every other element type 1
// in 9.
constexpr DType kTypes[] = {DType::Float, DType::Float, DType::Int64, DType::Int64, DType::Int32,
                            DType::Uint8, DType::Int8,  DType::Bool,  DType::Double};

// Writes one attribute as a protobuf message: the name, the value in the field for its kind, and
// in field 20 the ONNX code of that kind, which must match the field used (2 goes with the integer
// in field 3). A negative value is sent as its 64-bit two's complement, as protobuf does for
// int64.
std::string attr_int(const std::string &name, int64_t v) {
	std::string a;
	field_bytes(a, 1, name);
	field_varint(a, 3, uint64_t(v));
	field_varint(a, 20, 2);
	return a;
}

std::string attr_float(const std::string &name, float v) {
	std::string a;
	field_bytes(a, 1, name);
	field_float(a, 2, v);
	field_varint(a, 20, 1);
	return a;
}

std::string attr_text(const std::string &name, const std::string &v) {
	std::string a;
	field_bytes(a, 1, name);
	field_bytes(a, 4, v);
	field_varint(a, 20, 3);
	return a;
}

std::string attr_tensor(const std::string &name, const std::string &tensor) {
	std::string a;
	field_bytes(a, 1, name);
	field_bytes(a, 5, tensor);
	field_varint(a, 20, 4);
	return a;
}

// Builds one model at a time from a pool of value names. Each initializer and node adds its
// outputs to the pool, and later nodes draw their inputs from it, so the list of nodes is already
// in an order in which they can run.
class Builder {
public:
	// The generator is held by reference and shared with main, so it must outlive the builder;
	// every draw, here or in byte_mutation, moves all the later models.
	explicit Builder(std::mt19937_64 &rng) : rng_(rng) {
	}

	// Starts the pool afresh, so one builder can make any number of models. Initializers have to
	// come before nodes here, since a node can name only what the pool already holds.
	std::string model() {
		values_ = {"x"};
		const bool edges = pick(2) == 0;
		if (edges) {
			values_.push_back("edge_index");
		}
		std::vector<std::string> inits, nodes;
		for (int i = 0, n = int(pick(5)); i < n; ++i) {
			inits.push_back(initializer("c" + std::to_string(i)));
		}
		for (int i = 0, n = 1 + int(pick(7)); i < n; ++i) {
			nodes.push_back(node(i));
		}
		std::vector<std::string> inputs{value_info("x", DType::Float, {-1, 2})};
		if (edges) {
			inputs.push_back(value_info("edge_index", DType::Int64, {2, -1}));
		}
		// Three times in four the graph's output is the last value made, so that the end of the
		// chain counts; otherwise it is any value, even an input or an initializer. It is declared
		// as a two-column float whatever its real type and shape are.
		const std::string output = pick(4) ? values_.back() : values_[pick(values_.size())];
		return model_proto(nodes, inits, inputs, {value_info(output, DType::Float, {-1, 2})}, pick(8) ? 17 : 13);
	}

private:
	// n must not be zero. Callers pass positive constants or the size of the pool, which holds at
	// least "x". Used as a condition, pick(n) is false once in n.
	uint64_t pick(uint64_t n) {
		return rng_() % n;
	}

	// Gives -3 to 5, which reaches both sides of the valid range for an axis of tensors with at
	// most three dimensions.
	int64_t small() {
		return int64_t(pick(9)) - 3;
	}

	// Mostly small dimensions, now and then millions.
	int64_t dim() {
		switch (pick(48)) {
		case 0:
			// Gives a power of two from 1 << 20 to 1 << 31.
			return int64_t(1) << (20 + pick(12));
		case 1:
			return 0;
		default:
			return int64_t(1 + pick(4));
		}
	}

	std::string initializer(const std::string &name) {
		const DType t = kTypes[pick(sizeof(kTypes) / sizeof(kTypes[0]))];
		// The rank is 0 to 3. At rank 0 the loop below does not run and n stays 1, the single
		// element of a scalar.
		Shape shape(pick(4));
		uint64_t n = 1;
		for (auto &d : shape) {
			d = dim();
			// The cap after every step keeps the product from overflowing: n is at most 1 << 32
			// and a dimension at most 1 << 31, so it stays within 1 << 63. A zero dimension makes
			// n zero for good.
			n = std::min<uint64_t>(n * uint64_t(d), uint64_t(1) << 32);
		}
		const size_t width =
		    t == DType::Float || t == DType::Int32 ? 4 : (t == DType::Int64 || t == DType::Double ? 8 : 1);
		// The data of a large declared shape falls short of it, which the reader refuses.
		std::string raw(n <= 4096 ? n * width : 16, '\0');
		for (size_t i = 0; i < raw.size(); i += width) {
			const int64_t v = small();
			if (t == DType::Float) {
				const float f = float(v);
				std::memcpy(&raw[i], &f, 4);
			} else if (t == DType::Double) {
				const double d = double(v);
				std::memcpy(&raw[i], &d, 8);
			} else {
				// Copies the first width bytes of v, the low ones on a little-endian machine: -3
				// becomes 253 as Uint8, and a Bool can hold bytes other than 0 and 1.
				std::memcpy(&raw[i], &v, width);
			}
		}
		values_.push_back(name);
		return tensor_proto(name, t, shape, raw);
	}

	// Mostly the latest values, now and then an early one, rarely one nothing makes.
	std::string input() {
		if (pick(40) == 0) {
			return "missing";
		}
		const size_t recent = std::min<size_t>(values_.size(), 4);
		// Two times in three this takes one of the last four values; with six in the pool, that is
		// index 2 to 5. Since recent is never above the pool's size, the index cannot go below
		// zero.
		return pick(3) ? values_[values_.size() - 1 - pick(recent)] : values_[pick(values_.size())];
	}

	// How many inputs an operator takes: its own count, and once in a while one fewer or more.
	size_t arity(const std::string &op) {
		size_t n = 2;
		if (op == "Relu" || op == "Shape" || op == "Cast" || op == "DynamicQuantizeLinear" || op == "ConstantOfShape") {
			n = 1;
		} else if (op == "ScatterElements") {
			n = 3;
		} else if (op == "Gemm" || op == "Concat" || op == "Max") {
			n = 1 + pick(3);
		} else if (op == "MatMulInteger") {
			n = 2 + pick(3);
		}
		if (pick(20) == 0) {
			// An operator with one input keeps it when the draw says fewer, so a node is never
			// left without inputs.
			n = pick(2) ? n + 1 : (n > 1 ? n - 1 : n);
		}
		return n;
	}

	std::string node(int index) {
		const std::string op = kOperators[pick(sizeof(kOperators) / sizeof(kOperators[0]))];
		std::vector<std::string> in;
		// Inputs are drawn before the node's own outputs join the pool, so a node cannot read
		// itself.
		for (size_t i = 0, n = arity(op); i < n; ++i) {
			in.push_back(input());
		}
		std::vector<std::string> attributes;
		// Two nodes in three get an axis whatever their operator, so operators that know no such
		// attribute meet one too.
		if (pick(3)) {
			attributes.push_back(attr_int("axis", small()));
		}
		if (op == "Gemm") {
			attributes.push_back(attr_int("transA", int64_t(pick(2))));
			attributes.push_back(attr_int("transB", int64_t(pick(2))));
			attributes.push_back(attr_float("alpha", float(small())));
		} else if (op == "Cast") {
			// The codes 0 and 99 name no type a tensor can be cast to, so these casts have to be
			// refused. The pick below must match the length of this list.
			static const int64_t to[] = {1, 2, 3, 6, 7, 9, 10, 11, 0, 99};
			attributes.push_back(attr_int("to", to[pick(10)]));
		} else if (op == "ScatterElements") {
			attributes.push_back(attr_text("reduction", pick(4) ? "add" : "none"));
		} else if (op == "Reshape") {
			attributes.push_back(attr_int("allowzero", int64_t(pick(2))));
		} else if (op == "Shape") {
			attributes.push_back(attr_int("start", small()));
			if (pick(2)) {
				attributes.push_back(attr_int("end", small()));
			}
		} else if (op == "ConstantOfShape" && pick(2)) {
			const DType t = pick(2) ? DType::Float : DType::Int64;
			const std::string raw =
			    t == DType::Float ? raw_of(std::vector<float>{1.5f}) : raw_of(std::vector<int64_t>{7});
			// The fill value comes as a scalar or as a tensor of one element; when this branch is
			// not taken, the operator has to fall back on its default.
			attributes.push_back(attr_tensor("value", tensor_proto("", t, pick(2) ? Shape{} : Shape{1}, raw)));
		}
		const std::string out = "v" + std::to_string(index);
		std::vector<std::string> outs{out};
		// This operator has three outputs. The two extra names go into the pool before the main
		// one, so the main output is still the last value, which model() prefers as the graph's
		// output.
		if (op == "DynamicQuantizeLinear") {
			outs.push_back(out + "_scale");
			outs.push_back(out + "_zero");
			values_.push_back(out + "_scale");
			values_.push_back(out + "_zero");
		}
		values_.push_back(out);
		return node_proto(op, in, outs, attributes);
	}

	std::mt19937_64 &rng_;
	std::vector<std::string> values_;
};

// The table has a zero byte inside, so its length must come from sizeof, less one for the null
// that closes the literal.
constexpr char kBytes[] = "\x00\x01\x02\x07\x08\x0a\x12\x1a\x22\x2a\x3a\x42\x7f\x80\xff";

// Makes one to four edits: a byte replaced, one to three erased, one inserted, or a single bit
// flipped. It stops early if the erasures leave nothing, since the position is drawn modulo the
// size.
std::string byte_mutation(std::string bytes, std::mt19937_64 &rng) {
	for (int e = 0, edits = 1 + int(rng() % 4); e < edits && !bytes.empty(); ++e) {
		const size_t at = rng() % bytes.size();
		switch (rng() % 4) {
		case 0:
			bytes[at] = kBytes[rng() % (sizeof(kBytes) - 1)];
			break;
		case 1:
			bytes.erase(at, 1 + rng() % 3);
			break;
		case 2:
			bytes.insert(at, 1, kBytes[rng() % (sizeof(kBytes) - 1)]);
			break;
		default:
			bytes[at] = char(uint8_t(bytes[at]) ^ (1u << (rng() % 8)));
		}
	}
	return bytes;
}

} // namespace

int main() {
	using namespace vesk::infer;
	long models = 20'000;
	if (const char *n = std::getenv("VESK_FUZZ_ONNX_MODELS")) {
		// Text that is no number reads as 0, and the run then ends successfully without trying a
		// model.
		models = std::atol(n);
	}
	uint64_t seed = 20250301;
	if (const char *s = std::getenv("VESK_FUZZ_SEED")) {
		seed = std::strtoull(s, nullptr, 10);
	}
	std::mt19937_64 rng(seed);
	Builder builder(rng);
	InferenceRows rows;
	// Five nodes carry two numbers each, in line with the two names in the layout below and the
	// two columns declared for "x".
	for (int64_t i = 0; i < 5; ++i) {
		rows.add_node(i, "n" + std::to_string(i), {double(i), -1.5}, {}, {}, {});
	}
	// The edges hold a cycle (0, 1, 2), a self-loop on 4 and a link between the two groups, and
	// they touch every node.
	for (auto [a, b] : {std::pair{0, 1}, {1, 2}, {2, 0}, {3, 4}, {4, 4}, {1, 3}}) {
		rows.add_edge(a, b);
	}
	const std::string layout = write_layout(Layout{"P", {"a", "b"}, {}, {}, {}});
	long ran = 0, refused = 0;
	const auto start = std::chrono::steady_clock::now();
	for (long i = 0; i < models; ++i) {
		std::string model = builder.model();
		// Steps of 4 for the edits and 3 for the task share no factor, so edited models meet both
		// tasks: model 0 is edited and runs as regression, model 4 is edited and runs as
		// classification.
		if (i % 4 == 0) {
			model = byte_mutation(std::move(model), rng);
		}
		const char *task = i % 3 ? "multiclass_classification" : "regression";
		try {
			rows.run(InferenceCall{model, R"({"continuous_stats": {}})", layout, task, "16 MiB"});
			++ran;
		} catch (const vesk::EngineError &) {
			++refused;
		} catch (const std::exception &e) {
			// All models come from one stream of draws, so repeating model i takes the same seed
			// and a run through the models before it.
			std::fprintf(stderr, "model %ld: not an engine error: %s\n", i, e.what());
			return 1;
		}
	}
	const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	std::printf("%ld models in %.1f s: %ld ran, %ld refused\n", models, seconds, ran, refused);
	return 0;
}
