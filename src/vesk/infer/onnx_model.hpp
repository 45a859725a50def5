#pragma once
// An ONNX model as the interpreter runs it, read from the protobuf wire format by a reader of the
// engine's own: only the fields below are kept, every other field is skipped by its wire type.
#include "vesk/infer/tensor.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::infer {

struct Attribute {
	std::string name;
	int32_t type = 0; // AttributeProto.AttributeType
	float f = 0;
	int64_t i = 0;
	std::string s;
	std::optional<Tensor> t;
	std::vector<float> floats;
	std::vector<int64_t> ints;
	bool holds_graph = false; // a subgraph: control flow, which the interpreter refuses
};

struct Node {
	std::string op_type;
	std::string domain;
	std::string name;
	std::vector<std::string> inputs;
	std::vector<std::string> outputs;
	std::vector<Attribute> attributes;

	const Attribute *attribute(std::string_view attr_name) const;
	int64_t int_attribute(std::string_view attr_name, int64_t fallback) const;
	float float_attribute(std::string_view attr_name, float fallback) const;
	// The node's inputs at `index`, "" when it is left out.
	const std::string &input(size_t index) const;
};

// A graph input or output: its element type and its dimensions, unknown ones empty.
struct ValueInfo {
	std::string name;
	int32_t elem_type = 0;
	bool has_shape = false;
	std::vector<std::optional<int64_t>> dims;
};

struct Model {
	int64_t ir_version = 0;
	int64_t opset = 0; // of the default domain
	std::vector<Node> nodes;
	std::map<std::string, Tensor, std::less<>> initializers;
	std::vector<ValueInfo> inputs;
	std::vector<ValueInfo> outputs;
};

// Reads a serialised ModelProto. Malformed bytes, external data, sparse initializers and element
// types outside the interpreter's are errors naming what was met.
Model read_onnx_model(std::string_view bytes);

} // namespace vesk::infer
