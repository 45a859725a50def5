#pragma once
// The array backend's network: dense layers, the per-relation adaptive convolution and the
// two-layer heterogeneous network, each with its backward pass written out, plus Adam and the
// losses. Parameters and gradients are C++ buffers that numpy sees as writable views owned by
// their layer; they are never replaced, so an optimiser holding the views updates what the
// layers read. The layers are gnn_layers.cpp's, the network hetero_sage.cpp's, the optimiser
// adam.cpp's and the losses losses.cpp's.
#include "kelvo/reasoners/predictive/arrays.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace kelvo::gnn {

// The buffers and the row loops are the predictive base's, shared with the other estimators.
using namespace arrays;

double kaiming_uniform_bound(int64_t fan_in);
// dst += src for two arrays of one shape, dst being one of ours; ValueError naming `what` otherwise.
void add_array(nb::handle dst, nb::handle src, const char *what);

class Linear {
public:
	Linear(int64_t in_features, int64_t out_features, bool bias, nb::handle rng);

	// Python-facing passes: forward remembers the caller's array as `_x`.
	nb::object forward(nb::object x);
	nb::object backward(nb::handle dy);
	// The pass behind backward: the parameter gradients always, the input gradient only when
	// asked for (None otherwise).
	nb::object backward_rows(const Matrix &dy, bool input_gradient);
	void zero_grad();
	nb::list params_and_grads(nb::handle self) const;

	int64_t in = 0;
	int64_t out = 0;
	bool has_bias = false;
	std::vector<float> W, b, dW, db;
	nb::object x_obj = nb::none();

private:
	Matrix x_;
};

class AdaptiveConv {
public:
	AdaptiveConv(int64_t in_src, int64_t in_dst, int64_t out_features, nb::handle rng, bool high_pass);

	nb::object forward(nb::handle x_src, nb::handle x_dst, nb::handle edge_index, int64_t num_dst);
	nb::object backward(nb::handle d_out, nb::handle x_src_shape, nb::handle x_dst_shape);
	// The pass behind backward; without input gradients it leaves only the parameter gradients
	// and returns None, as the first layer's inputs need none.
	nb::object backward_rows(nb::handle d_out, int64_t src_rows, int64_t src_cols, bool input_gradients);
	nb::object cache() const;
	nb::object modules() const;

	nb::object lin_src_obj, lin_dst_obj, lin_self_obj;
	Linear *lin_src = nullptr;
	Linear *lin_dst = nullptr;
	Linear *lin_self = nullptr;
	bool high_pass = false;
	nb::object edge_mask = nb::none();
	nb::object d_edge_mask = nb::none();

private:
	// The edges of one edge array, indexed both ways once: by destination for the gather and the
	// mean, by source for the gradient that flows back to the sources.
	struct Graph {
		nb::object edges;
		int64_t n_src = -1;
		int64_t n_dst = -1;
		int64_t count = 0;
		std::vector<int64_t> u, v, by_dst_start, by_dst, by_src_start, by_src;
		// The other end of each edge in either order, so the gathers read one index per edge.
		std::vector<int64_t> src_by_dst, dst_by_src;
		std::vector<float> deg, inv_deg;
	};
	void index_edges(nb::handle edge_index, int64_t n_src, int64_t n_dst);

	Graph graph_;
	bool cached_ = false;
	bool cached_high_ = false;
	bool cached_masked_ = false;
	std::vector<float> mask_;
	Matrix feat_src_, feat_dst_;
};

class HeteroSAGE {
public:
	HeteroSAGE(nb::handle node_feature_dims, nb::handle edge_types, int64_t hidden_channels, int64_t out_channels,
	           nb::handle relation_high_pass, nb::handle seed);

	nb::dict forward(nb::handle x_dict, nb::handle edge_index_dict, nb::handle node_counts);
	void backward(nb::handle d_out_dict);
	nb::list module_list() const;
	void zero_grad();

	nb::list edge_types;
	nb::dict node_feature_dims;
	int64_t hidden = 0;
	// The threads its passes run on; 0: the caller's budget, else every core.
	int64_t threads = 0;
	nb::dict conv1, conv2;
	nb::set output_node_types;
	nb::object relu_mask = nb::none();
	nb::object h_relu = nb::none();
	nb::object x_dict = nb::none();
	nb::object node_counts = nb::none();

	struct Relation {
		nb::object key, src, dst;
		AdaptiveConv *conv1 = nullptr;
		AdaptiveConv *conv2 = nullptr;
	};
	std::vector<Relation> relations;

private:
	nb::dict layer_pass(bool second, nb::handle x, nb::handle edge_index_dict, nb::handle counts);
};

// Adam's moment decays and its epsilon, as the Python side reads them too.
inline constexpr double kBeta1 = 0.9;
inline constexpr double kBeta2 = 0.999;
inline constexpr double kAdamEps = 1e-08;

class Adam {
public:
	Adam(nb::handle params_and_grads, double lr);
	void step();
	nb::list moments(nb::handle self, bool second) const;

	nb::list entries;
	double lr = 0.0;
	int64_t t = 0;

private:
	// The arrays are held as objects, their memory through plain pointers: numpy never moves an
	// array's data while the array lives.
	struct Slot {
		nb::object param_obj, grad_obj;
		float *param = nullptr;
		const float *grad = nullptr;
		size_t size = 0;
		std::vector<size_t> shape;
		std::vector<float> m, v;
	};
	std::vector<Slot> slots_;
};

// Each row's softmax, the row maximum taken out first so large scores stay finite.
template <class T>
void softmax_rows(const T *z, size_t rows, size_t cols, T *out) {
	for (size_t r = 0; r < rows; ++r) {
		const T *zr = z + r * cols;
		T *pr = out + r * cols;
		T top = *std::max_element(zr, zr + cols);
		T sum = 0;
		for (size_t c = 0; c < cols; ++c) {
			pr[c] = std::exp(zr[c] - top);
			sum += pr[c];
		}
		for (size_t c = 0; c < cols; ++c) {
			pr[c] /= sum;
		}
	}
}

// The mean cross-entropy of `rows` logit rows against their class indices, the gradient written to
// `grad`; IndexError for a label outside the classes.
template <class T>
double cross_entropy_rows(const T *z, size_t rows, size_t cols, const int64_t *targets, T *grad);
// The mean squared error of n values, the gradient written to `grad`.
template <class T>
double mse_values(const T *pred, const T *target, size_t n, T *grad);

// Row-wise softmax over the last axis, float32 or float64 kept.
nb::object softmax(nb::handle z);
// (mean cross-entropy of logits against class indices, its gradient).
std::pair<double, nb::object> cross_entropy(nb::handle logits, nb::handle targets);
// (mean squared error, its gradient).
std::pair<double, nb::object> mse(nb::handle pred, nb::handle target);

// Binds the classes and functions above on the array backend's module.
void bind_gnn_layers(nb::module_ &m);

} // namespace kelvo::gnn
