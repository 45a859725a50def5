/*
 * Vets a model graph and then executes its nodes in the order they are listed. check_model returns
 * what the caller needs to build the feeds, and belongs before run_model, which takes the first
 * output without testing that one exists. During a run a map from value names to tensors links the
 * nodes: each reads its inputs there or among the model's initializers, and stores its outputs for
 * later ones.
 */
#include "vesk/infer/interpreter.hpp"

#include "vesk/infer/ops.hpp"

#include <memory>
#include <unordered_map>

namespace vesk::infer {

Signature check_model(const Model &model) {
	if (model.opset < 13) {
		throw EngineError("vesk_gnn_infer: the model's operator set " + std::to_string(model.opset) +
		                  " is older than the engine runs (13 or later)");
	}
	Signature sig;
	bool has_x = false;
	for (const auto &in : model.inputs) {
		// ONNX lets a graph list its initializers among the inputs too. Those already have a value
		// and need no feed.
		if (model.initializers.count(in.name)) {
			continue;
		}
		if (in.name == "x") {
			has_x = true;
			if (in.elem_type != int32_t(DType::Float) || (in.has_shape && in.dims.size() != 2)) {
				throw EngineError("vesk_gnn_infer: the model's input x must be a FLOAT matrix");
			}
			// Without a declared shape the width stays unset, and the caller skips its comparison
			// with the rebuilt features.
			if (in.has_shape) {
				sig.width = in.dims[1];
			}
		} else if (in.name == "edge_index") {
			sig.takes_edge_index = true;
		} else {
			throw EngineError("vesk_gnn_infer: the model has an input '" + in.name +
			                  "'; the engine feeds only x and edge_index");
		}
	}
	if (!has_x) {
		throw EngineError("vesk_gnn_infer: the model has no input x");
	}
	if (model.outputs.empty()) {
		throw EngineError("vesk_gnn_infer: the model has no output");
	}
	for (const auto &node : model.nodes) {
		const std::string &d = node.domain;
		// The empty domain and "ai.onnx" both name ONNX's default operator set.
		if (!(d.empty() || d == "ai.onnx") || !supported_operator(node.op_type)) {
			throw EngineError("vesk_gnn_infer: the model uses the operator " + (d.empty() ? "" : d + ":") +
			                  node.op_type + ", which the engine does not run");
		}
		for (const auto &a : node.attributes) {
			if (a.holds_graph) {
				throw EngineError("vesk_gnn_infer: operator " + node.op_type +
				                  " holds a subgraph (control flow), which the engine does not run");
			}
		}
	}
	return sig;
}

Tensor run_model(const Model &model, Tensor x, std::optional<Tensor> edge_index) {
	std::unordered_map<std::string, std::shared_ptr<const Tensor>> values;
	values["x"] = std::make_shared<const Tensor>(std::move(x));
	if (edge_index) {
		values["edge_index"] = std::make_shared<const Tensor>(std::move(*edge_index));
	}
	// Each computed value is freed after the last node that reads it.
	std::unordered_map<std::string, size_t> last_use;
	// Later readers overwrite earlier ones, so a value read by nodes 2 and 5 ends with 5.
	for (size_t i = 0; i < model.nodes.size(); ++i) {
		for (const auto &name : model.nodes[i].inputs) {
			last_use[name] = i;
		}
	}
	const std::string &result = model.outputs[0].name;
	for (size_t i = 0; i < model.nodes.size(); ++i) {
		const Node &node = model.nodes[i];
		Inputs inputs;
		for (const auto &name : node.inputs) {
			// An empty name marks an omitted optional input. The null pointer holds its place, so
			// the inputs after it keep their positions.
			if (name.empty()) {
				inputs.push_back(nullptr);
				continue;
			}
			if (auto it = values.find(name); it != values.end()) {
				// Plain pointers suffice here: the map is not changed until the operator has
				// returned.
				inputs.push_back(it->second.get());
			} else if (auto init = model.initializers.find(name); init != model.initializers.end()) {
				inputs.push_back(&init->second);
			} else {
				throw EngineError("vesk_gnn_infer: operator " + node.op_type + " reads '" + name +
				                  "', which nothing before it makes");
			}
		}
		if (RunBudget *budget = RunBudget::current()) {
			budget->making("operator " + node.op_type + (node.name.empty() ? "" : " ('" + node.name + "')"));
		}
		auto outputs = run_operator(node, inputs);
		for (size_t o = 0; o < node.outputs.size() && o < outputs.size(); ++o) {
			// Outputs without a name are dropped, as no node can refer to them.
			if (!node.outputs[o].empty()) {
				values[node.outputs[o]] = std::make_shared<const Tensor>(std::move(outputs[o]));
			}
		}
		for (const auto &name : node.inputs) {
			// The result is kept even when a node also reads it, or the lookup after the loop
			// would not find it. For an initializer the erase does nothing, since it lives in the
			// model.
			if (!name.empty() && name != result && last_use[name] == i) {
				values.erase(name);
			}
		}
	}
	if (RunBudget *budget = RunBudget::current()) {
		budget->making("the model's output");
	}
	if (auto it = values.find(result); it != values.end()) {
		// The map holds const tensors, so this copies the result instead of moving it.
		return *it->second;
	}
	// Covers a graph whose output is itself an initializer.
	if (auto init = model.initializers.find(result); init != model.initializers.end()) {
		return init->second;
	}
	throw EngineError("vesk_gnn_infer: nothing in the model makes its output '" + result + "'");
}

} // namespace vesk::infer
