/*
 * Serializes ONNX messages by hand as protobuf bytes held in std::string. The field helpers append
 * a tag and a value. The tensor, value and node builders use them to return a bare message body,
 * without a tag or length of its own. model_proto then embeds those bodies as length-delimited
 * graph fields, so parts must be built before the model that holds them.
 */
#pragma once
// A protobuf writer for ONNX models in tests: the fields the engine's reader keeps, written by
// number, so that a test can build any model, well-formed or not.
#include "vesk/infer/tensor.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace onnx_writer {

using vesk::infer::DType;
using vesk::infer::Shape;

inline void varint(std::string &out, uint64_t v) {
	// Seven bits go out per byte, lowest first, with the top bit set while more follow: 300 is
	// written as 0xac 0x02.
	while (v >= 0x80) {
		out += char((v & 0x7f) | 0x80);
		v >>= 7;
	}
	out += char(v);
}
inline void field_varint(std::string &out, int field, uint64_t v) {
	// The low three bits of a tag are the wire type; varint is type 0, so nothing is added here,
	// while the helpers below add 2 for length-delimited and 5 for four-byte values.
	varint(out, uint64_t(field) << 3);
	varint(out, v);
}
inline void field_bytes(std::string &out, int field, const std::string &bytes) {
	varint(out, (uint64_t(field) << 3) | 2);
	varint(out, bytes.size());
	out += bytes;
}
inline void field_float(std::string &out, int field, float f) {
	varint(out, (uint64_t(field) << 3) | 5);
	char b[4];
	std::memcpy(b, &f, 4);
	out.append(b, 4);
}

inline std::string tensor_proto(const std::string &name, DType t, const Shape &dims, const std::string &raw) {
	std::string s;
	for (int64_t d : dims) {
		// Each dimension gets a tag of its own rather than one packed run. A negative one converts
		// to a huge unsigned value and takes ten bytes. Nothing compares the dimensions with the
		// size of the raw data.
		field_varint(s, 1, uint64_t(d));
	}
	field_varint(s, 2, uint64_t(t));
	field_bytes(s, 8, name);
	field_bytes(s, 9, raw);
	return s;
}

template <class T>
inline std::string raw_of(const std::vector<T> &v) {
	return std::string(reinterpret_cast<const char *>(v.data()), v.size() * sizeof(T));
}

inline std::string value_info(const std::string &name, DType t, const std::vector<int64_t> &dims) {
	std::string shape;
	for (int64_t d : dims) {
		std::string dim;
		// A negative size stands for an unknown dimension and is written as a symbolic name; all
		// of them share the name "n".
		if (d >= 0) {
			field_varint(dim, 1, uint64_t(d));
		} else {
			field_bytes(dim, 2, "n");
		}
		field_bytes(shape, 1, dim);
	}
	std::string tensor;
	field_varint(tensor, 1, uint64_t(t));
	field_bytes(tensor, 2, shape);
	std::string type;
	field_bytes(type, 1, tensor);
	std::string v;
	field_bytes(v, 1, name);
	field_bytes(v, 2, type);
	return v;
}

inline std::string node_proto(const std::string &op, const std::vector<std::string> &in,
                              const std::vector<std::string> &out, const std::vector<std::string> &attributes = {}) {
	std::string s;
	for (const auto &i : in) {
		field_bytes(s, 1, i);
	}
	for (const auto &o : out) {
		field_bytes(s, 2, o);
	}
	field_bytes(s, 4, op);
	for (const auto &a : attributes) {
		field_bytes(s, 5, a);
	}
	return s;
}

inline std::string model_proto(const std::vector<std::string> &nodes, const std::vector<std::string> &initializers,
                               const std::vector<std::string> &inputs, const std::vector<std::string> &outputs,
                               int64_t opset = 17) {
	std::string g;
	for (const auto &n : nodes) {
		field_bytes(g, 1, n);
	}
	for (const auto &t : initializers) {
		field_bytes(g, 5, t);
	}
	for (const auto &i : inputs) {
		field_bytes(g, 11, i);
	}
	for (const auto &o : outputs) {
		field_bytes(g, 12, o);
	}
	std::string m;
	field_varint(m, 1, 8);
	field_bytes(m, 7, g);
	std::string op;
	field_bytes(op, 1, "");
	field_varint(op, 2, uint64_t(opset));
	field_bytes(m, 8, op);
	return m;
}

// x [n, 2] plus a bias: the smallest network with a fixed width.
inline std::string bias_model(const std::vector<float> &bias, int64_t width = 2) {
	// The width changes only the declared input. The bias takes its dimension from the vector and
	// the declared output stays two wide, so a caller can make the three disagree.
	return model_proto({node_proto("Add", {"x", "b"}, {"logits"})},
	                   {tensor_proto("b", DType::Float, {int64_t(bias.size())}, raw_of(bias))},
	                   {value_info("x", DType::Float, {-1, width})}, {value_info("logits", DType::Float, {-1, 2})});
}

} // namespace onnx_writer
