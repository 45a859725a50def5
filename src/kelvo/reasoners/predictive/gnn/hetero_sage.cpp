// The two-layer heterogeneous network of the array backend: one adaptive convolution per
// relation and layer, each destination type's messages summed, and the backward pass through both.
#include "kelvo/reasoners/predictive/gnn/gnn_layers.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/compile/trees/readers.hpp"

#include <string>

namespace kelvo::gnn {

// Builds two convolutions for each edge type and runs them forward and backward over dictionaries
// keyed by node type. The constructor fills `relations`, and the other methods loop over it in
// that order. A forward pass runs layer one, a ReLU and layer two, and stores the rectified rows,
// the masks, the inputs and the counts. The backward pass reads that stored state, so it must
// follow a forward pass, and it takes the layers in reverse.
HeteroSAGE::HeteroSAGE(nb::handle feature_dims, nb::handle types, int64_t hidden_channels, int64_t out_channels,
                       nb::handle relation_high_pass, nb::handle seed)
    : edge_types(nb::list(types)),
      node_feature_dims(
          nb::steal<nb::dict>(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyDict_Type), feature_dims.ptr()))),
      hidden(hidden_channels) {
	nb::object rng = default_rng(seed);
	for (nb::handle key : edge_types) {
		nb::tuple triple = nb::tuple(key);
		if (triple.size() != 3) {
			raise_error(PyExc_ValueError, "NumpyHeteroSAGE: an edge type is a (source, relation, destination) "
			                              "triple; got " +
			                                  repr_text(key) + ".");
		}
		bool high = truthy(mapping_get(relation_high_pass, key));
		int64_t in_src = nb::cast<int64_t>(node_feature_dims[triple[0]]);
		int64_t in_dst = nb::cast<int64_t>(node_feature_dims[triple[2]]);
		// Both convolutions get the one generator, so what they draw from it depends on the order
		// of the edge types. With 8 source features, 5 destination features, 16 hidden and 2
		// output channels, the first maps (8, 5) to 16 and the second (16, 16) to 2.
		nb::object first = nb::cast(AdaptiveConv(in_src, in_dst, hidden_channels, rng, high));
		nb::object second = nb::cast(AdaptiveConv(hidden_channels, hidden_channels, out_channels, rng, high));
		conv1[key] = first;
		conv2[key] = second;
		// The relation keeps bare pointers; the references in conv1 and conv2 are what holds the
		// convolutions, so those entries must stay in place.
		relations.push_back(Relation{nb::borrow(key), triple[0], triple[2], nb::inst_ptr<AdaptiveConv>(first),
		                             nb::inst_ptr<AdaptiveConv>(second)});
		output_node_types.add(triple[2]);
	}
}

nb::dict HeteroSAGE::layer_pass(bool second, nb::handle x, nb::handle edge_index_dict, nb::handle counts) {
	nb::dict result;
	for (const Relation &rel : relations) {
		AdaptiveConv *conv = second ? rel.conv2 : rel.conv1;
		nb::object part =
		    conv->forward(x[rel.src], x[rel.dst], edge_index_dict[rel.key], nb::cast<int64_t>(counts[rel.dst]));
		// The first relation into a type supplies the array and later ones are added into it. A
		// type that is no relation's destination gets no entry.
		if (result.contains(rel.dst)) {
			add_array(result[rel.dst], part, "layer sum");
		} else {
			result[rel.dst] = part;
		}
	}
	return result;
}

nb::dict HeteroSAGE::forward(nb::handle x, nb::handle edge_index_dict, nb::handle counts) {
	// Declared outside the `if` so that the budget lasts until the function returns.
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
		const float *in = hv.data();
		// The lock is released only after both arrays exist, since the loop touches nothing but
		// raw pointers, and it is taken again before the dictionary's next step.
		nb::gil_scoped_release release;
		parallel_rows(static_cast<int64_t>(hv.size()), 2, [&](int64_t begin, int64_t end) {
			for (int64_t i = begin; i < end; ++i) {
				mask[i] = in[i] > 0.0f;
				out[i] = mask[i] ? in[i] : 0.0f;
			}
		});
	}
	for (const Relation &rel : relations) {
		// A type that only sends messages has no layer-one result, yet layer two looks it up as a
		// source. It gets zero rows here and no mask.
		if (!relu.contains(rel.src)) {
			relu[rel.src] = zeros_f32({nb::cast<size_t>(counts[rel.src]), static_cast<size_t>(hidden)});
		}
	}
	relu_mask = masks;
	h_relu = relu;
	x_dict = nb::borrow(x);
	node_counts = nb::borrow(counts);
	return layer_pass(true, relu, edge_index_dict, counts);
}

void HeteroSAGE::backward(nb::handle d_out_dict) {
	std::optional<ThreadBudget> budget;
	if (threads > 0) {
		budget.emplace(threads);
	}
	if (h_relu.is_none()) {
		raise_error(PyExc_RuntimeError, "NumpyHeteroSAGE.backward needs a forward pass first.");
	}
	nb::dict hidden_rows = nb::cast<nb::dict>(h_relu);
	nb::dict d_relu;
	for (auto [type, value] : hidden_rows) {
		Matrix h = f32_matrix(value, "hidden layer");
		// Source-only types get a zero gradient too, so each addition below finds its target.
		d_relu[type] = zeros_f32({static_cast<size_t>(h.rows), static_cast<size_t>(h.cols)});
	}
	for (const Relation &rel : relations) {
		// A destination without an output gradient contributes nothing through its relations.
		if (!contains(d_out_dict, rel.dst)) {
			continue;
		}
		Matrix src = f32_matrix(hidden_rows[rel.src], "hidden layer");
		nb::tuple parts = nb::cast<nb::tuple>(rel.conv2->backward_rows(d_out_dict[rel.dst], src.rows, src.cols, true));
		add_array(d_relu[rel.src], parts[0], "hidden gradient");
		add_array(d_relu[rel.dst], parts[1], "hidden gradient");
	}
	nb::dict masks = nb::cast<nb::dict>(relu_mask);
	for (auto [type, value] : masks) {
		auto grad = writable_f32(d_relu[type], "hidden gradient");
		Dense<bool> mask = bool_array(value);
		float *g = grad.data();
		nb::gil_scoped_release release;
		parallel_rows(static_cast<int64_t>(grad.size()), 2, [&](int64_t begin, int64_t end) {
			for (int64_t i = begin; i < end; ++i) {
				// Entries that the ReLU set to zero pass no gradient back to layer one.
				if (!mask.data[i]) {
					g[i] = 0.0f;
				}
			}
		});
	}
	// The first layer's input gradients reach no parameter: only its weight gradients are taken.
	for (const Relation &rel : relations) {
		if (!masks.contains(rel.dst)) {
			continue;
		}
		Matrix src = f32_matrix(nb::handle(x_dict)[rel.src], "node features");
		rel.conv1->backward_rows(d_relu[rel.dst], src.rows, src.cols, false);
	}
}

nb::list HeteroSAGE::module_list() const {
	nb::list layers;
	// All first-layer modules come before the second-layer ones. With two relations the list has
	// 12 entries: 0 to 5 from layer one, 6 to 11 from layer two.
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

} // namespace kelvo::gnn
