// The array backend's training around the network of gnn_layers.hpp, as the estimator drives it.
//
// The file, in order:
//   setup              the feature rows of each node type and the network made for them
//   homophily          how often an edge's two ends share a label, per edge type
//   labels             the labelled nodes of a frame and their rows, for training and validation
//   training           the overlap check, the logic constraints' gradient and the epochs
//   evaluation         predictions and scores of a trained network
//   robust explainer   feature masks learnt against noisy copies of the features
//   the binder         the functions above on the array backend's module
#include "kelvo/reasoners/predictive/gnn/gnn_training.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/interrupts.hpp"
#include "kelvo/common/core/progress.hpp"
#include "kelvo/common/core/pyio.hpp"
#include "kelvo/compile/trees/readers.hpp"
#include "kelvo/reasoners/predictive/gnn/gnn_layers.hpp"
#include "kelvo/reasoners/predictive/gnn/logic_numpy.hpp"

#include <nanobind/stl/pair.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::gnn {

// Turns Python-side features and id pairs into row-numbered arrays, fits a HeteroSAGE on them and
// reads the fitted network back as scores or edge weights. Rows tie the parts together: a node's
// row in its concept's index is also its row in the features, the edge arrays, the label buffers
// and the network's output. Training returns the network with a state dict of the prepared arrays;
// evaluation and explanation run forward on that state, so the two must be kept as a pair.
// Gradients are written in place, because Adam holds pointers to the buffers it was built with.
constexpr const char *kPredictiveLogger = "kelvo_duckdb.reasoners.predictive";

namespace {

constexpr const char *kFailed = "GNN training failed: ";
constexpr int kExplainSteps = 20;
// The variance term needs at least two samples to say anything. The agreement gradients in
// explain_gnn_numpy divide by a literal 5.0f, which has to equal this count for them to be a mean
// over the samples.
constexpr int kExplainSamples = 5;
constexpr double kExplainLr = 0.1;
constexpr float kSparsityWeight = 0.05f;

// The fallback stands in for an absent key or for a mapping that is None. A key present with the
// value None returns that None, which the caller then has to cast.
nb::object get_or(nb::handle mapping, const char *key, nb::handle fallback) {
	nb::str name(key);
	if (mapping.is_none() || !contains(mapping, name)) {
		return nb::borrow(fallback);
	}
	return mapping[name];
}

// A dict with the items of any mapping, in its order.
nb::dict dict_copy(nb::handle mapping) {
	nb::dict copy;
	copy.update(mapping);
	return copy;
}

// Edge types are keyed by a sequence whose entry 0 is the source type and entry 2 the destination
// type; callers here pass only those two positions.
nb::object edge_end(nb::handle edge_type, size_t at) {
	return nb::tuple(edge_type)[at];
}

std::vector<size_t> sizes(std::initializer_list<int64_t> shape) {
	std::vector<size_t> out;
	for (int64_t d : shape) {
		out.push_back(static_cast<size_t>(d));
	}
	return out;
}

// A row of numpy's indexing: negative counts from the end, anything outside is an IndexError.
int64_t checked_row(int64_t row, int64_t n) {
	// With n = 5, row -1 becomes 4, while 5 and -6 raise. The check has to come before any vector
	// is indexed, since operator[] on the label buffers does no checking of its own.
	if (row < -n || row >= n) {
		raise_error(PyExc_IndexError,
		            "index " + std::to_string(row) + " is out of bounds for axis 0 with size " + std::to_string(n));
	}
	return row < 0 ? row + n : row;
}

// Column `at` of a split; a split without that column (or none at all) gives none.
nb::list split_column(nb::handle frame, size_t at) {
	return frame_width(frame) > at ? frame_column(frame, at) : nb::list();
}

// ---- setup ---------------------------------------------------------------------------------------

// The float32 matrix of one node type's features, the caller's own array when it is one already.
nb::object feature_rows(nb::handle features, const Dense<float> &x, int64_t count, nb::handle type) {
	// The view is used only as a test: with conversion switched off, the cast succeeds just when
	// the caller's object already fits, and then that same object is returned uncopied. Otherwise
	// the values converted in `x` are copied into a new array of the same shape.
	ReadView<float> own;
	int64_t rows = x.shape[0];
	if (rows >= count) {
		if (nb::try_cast(features, own, false)) {
			return nb::borrow(features);
		}
		float *data = nullptr;
		nb::object copy = nb::cast(new_array<float>(std::vector<size_t>(x.shape.begin(), x.shape.end()), data));
		std::copy(x.data, x.data + x.size, data);
		return copy;
	}
	// Padding appends whole rows, so the data must be row-major with a known column count. For 3
	// rows of 2 features and a count of 5, the 6 given values fill rows 0 to 2, and rows 3 and 4
	// stand for nodes without features.
	if (x.shape.size() != 2) {
		raise_error(PyExc_ValueError, "build_numpy_gnn: the features of " + repr_text(type) + " must be a 2-D matrix.");
	}
	// Nodes past the features' rows read zeros.
	float *data = nullptr;
	nb::object padded = nb::cast(new_f32(sizes({count, x.shape[1]}), data));
	std::copy(x.data, x.data + x.size, data);
	return padded;
}

// Works in three passes: collect the node types and edge arrays, settle each type's node count,
// then make the feature matrices. The counts must be final before the last pass, because an edge
// may name a row beyond the features or the index. Returns (features, edge arrays, counts), all
// keyed by the types or edge types that take part.
nb::tuple build_numpy_gnn(nb::handle features_dict, nb::handle edge_index_dict, nb::handle node_to_idx,
                          nb::handle train_cname) {
	nb::dict covered; // an ordered set: types in the order first met
	nb::dict edge_arrays;
	if (truthy(train_cname)) {
		covered[train_cname] = nb::none();
	}
	for (auto [edge_type, pairs] : dict_copy(edge_index_dict)) {
		// An edge type without pairs is left out entirely: it gets no edge array, and its two ends
		// are not covered on its account. That is why the trainer can detect a graph with no edges
		// by an empty edge_arrays.
		if (nb::len(pairs) == 0) {
			continue;
		}
		covered[edge_end(edge_type, 0)] = nb::none();
		covered[edge_end(edge_type, 2)] = nb::none();
		IndexArray p = i64_array(pair_array(pairs));
		if (p.shape.size() != 2 || p.shape[1] != 2) {
			raise_error(PyExc_ValueError, "build_numpy_gnn: the edges of " + repr_text(edge_type) +
			                                  " must be (source row, destination row) pairs.");
		}
		int64_t n = p.shape[0];
		int64_t *ends = nullptr;
		// The pairs are transposed from (n, 2) to (2, n), all sources first and then all
		// destinations. The pairs (0, 1), (2, 3) become 0, 2, 1, 3, so edge e reads its ends at e
		// and n + e.
		nb::object arr = new_i64(sizes({2, n}), ends);
		for (int64_t e = 0; e < n; ++e) {
			ends[e] = p.data[2 * e];
			ends[n + e] = p.data[2 * e + 1];
		}
		edge_arrays[edge_type] = arr;
	}
	std::vector<std::optional<Dense<float>>> features;
	nb::dict counts;
	for (nb::handle type : covered.keys()) {
		// The starting count comes from the features' rows, else from the size of the type's
		// index, else it is 1. The edges may raise it below but never lower it.
		int64_t count = 1;
		features.emplace_back();
		if (contains(features_dict, type)) {
			features.back() = f32_array(features_dict[type]);
			count = features.back()->shape[0];
		} else if (truthy(node_to_idx) && contains(node_to_idx, type)) {
			count = static_cast<int64_t>(nb::len(nb::object(node_to_idx[type])));
		}
		counts[type] = count;
	}
	for (auto [edge_type, arr] : edge_arrays) {
		IndexArray e = i64_array(arr);
		int64_t n = e.shape[1];
		for (size_t end = 0; end < 2; ++end) {
			// max_element on an empty range returns its end, which must not be dereferenced.
			if (n == 0) {
				continue;
			}
			// The highest row an edge names forces the count to at least one more. Three feature
			// rows and an edge into row 4 give a count of 5, and feature_rows then pads two rows.
			int64_t top = *std::max_element(e.data + end * n, e.data + (end + 1) * n);
			nb::object type = edge_end(edge_type, end == 0 ? 0 : 2);
			counts[type] = std::max(nb::cast<int64_t>(counts[type]), top + 1);
		}
	}
	nb::dict x_dict;
	size_t at = 0;
	for (nb::handle type : covered.keys()) {
		int64_t count = nb::cast<int64_t>(counts[type]);
		// `features` was filled in the order of `covered`, one entry per type, so `at` has to
		// advance for every type, including those without features.
		const std::optional<Dense<float>> &x = features[at++];
		if (!x) {
			// A type without features gets one constant column of ones, so its nodes still send a
			// nonzero input into the first layer and can be told apart by their edges alone.
			float *data = nullptr;
			F32Array ones = new_f32(sizes({count, 1}), data);
			std::fill(data, data + count, 1.0f);
			x_dict[type] = nb::cast(ones);
			continue;
		}
		x_dict[type] = feature_rows(features_dict[type], *x, count, type);
	}
	return nb::make_tuple(x_dict, edge_arrays, counts);
}

// ---- homophily -------------------------------------------------------------------------------------

// The labels of one node type by row, negative where a node has none.
struct NodeLabels {
	IndexArray labels;
	int64_t at(int64_t row) const {
		// A row outside the label array counts as unlabelled, so edges may name nodes the labels
		// do not reach.
		return row >= 0 && row < labels.size ? labels.data[row] : -1;
	}
};

// The edge homophily of one relation: the share of its edges whose two ends carry one label, among
// the edges whose two ends both carry one; nullopt when no edge has two labelled ends.
std::optional<double> label_agreement(const NodeLabels &src, const NodeLabels &dst, nb::handle pairs) {
	IndexArray p = i64_array(pair_array(pairs));
	if (p.shape.size() != 2 || p.shape[1] != 2) {
		raise_error(PyExc_ValueError, "classify_relationship_homophily_numpy: edges must be (source, destination) "
		                              "pairs.");
	}
	// With labels 0, 1, -1 at both ends, the edges (0, 0), (0, 1) and (2, 0) give both = 2 and
	// alike = 1, a share of 0.5; the third edge has an unlabelled source and enters neither count.
	int64_t both = 0, alike = 0;
	for (int64_t e = 0; e < p.shape[0]; ++e) {
		int64_t a = src.at(p.data[2 * e]), b = dst.at(p.data[2 * e + 1]);
		if (a >= 0 && b >= 0) {
			++both;
			alike += a == b ? 1 : 0;
		}
	}
	if (both == 0) {
		return std::nullopt;
	}
	return static_cast<double>(alike) / static_cast<double>(both);
}

// Every edge type with pairs gets an entry. Where label_agreement has nothing to measure, or the
// labels of either end's type are not given at all, the entry is 1.0, the same value as full
// agreement.
nb::dict classify_homophily(nb::handle node_labels, nb::handle edge_index_dict) {
	nb::dict result;
	for (auto [edge_type, pairs] : dict_copy(edge_index_dict)) {
		if (nb::len(pairs) == 0) {
			continue;
		}
		nb::object src = edge_end(edge_type, 0);
		nb::object dst = edge_end(edge_type, 2);
		std::optional<double> share;
		if (!node_labels.is_none() && contains(node_labels, src) && contains(node_labels, dst)) {
			NodeLabels ls{i64_array(node_labels[src])};
			NodeLabels ld{i64_array(node_labels[dst])};
			share = label_agreement(ls, ld, pairs);
		}
		result[edge_type] = share.value_or(1.0);
	}
	return result;
}

// ---- labels ----------------------------------------------------------------------------------------

// One labelled node of a split: its row in the concept's index and its label.
struct Labelled {
	nb::object row;
	nb::object label;
};

// The split's ids found in the concept's index whose label is not missing, in split order.
std::vector<Labelled> labelled_nodes(nb::handle node_to_idx, nb::handle src_cname, nb::handle ids, nb::handle labels) {
	std::vector<Labelled> out;
	if (!truthy(src_cname)) {
		return out;
	}
	// A concept missing from the index gives an empty dict, so each id is then dropped as unknown
	// instead of the lookup raising.
	nb::object index = contains(node_to_idx, src_cname) ? nb::borrow(node_to_idx[src_cname]) : nb::dict();
	nb::iterator id_it = nb::iter(ids), label_it = nb::iter(labels);
	// Ids and labels are read in step, ending with the shorter of the two. An id given twice
	// yields two entries, and the writers below apply them in order, so the later label wins.
	for (; id_it != nb::iterator::sentinel() && label_it != nb::iterator::sentinel(); ++id_it, ++label_it) {
		nb::handle id = *id_it, label = *label_it;
		if (!contains(index, id) || missing_value(label)) {
			continue;
		}
		// The row and the label are stored as owning references, because the handles taken from
		// the iterators are only borrowed for the current step.
		out.push_back(Labelled{index[id], nb::borrow(label)});
	}
	return out;
}

// Writes through Python item assignment, so `mask` and `y` may be any objects that accept it. Rows
// that labelled_nodes does not yield keep what the caller put there. A class label goes through
// Python's int, which cuts 2.7 to 2.
void assign_node_labels(nb::handle node_to_idx, nb::handle src_cname, nb::handle ids, nb::handle labels,
                        nb::handle mask, nb::handle y, nb::handle is_regression) {
	bool regression = truthy(is_regression);
	for (const Labelled &node : labelled_nodes(node_to_idx, src_cname, ids, labels)) {
		mask[node.row] = true;
		y[node.row] = regression ? nb::object(nb::float_(node.label)) : nb::object(nb::int_(node.label));
	}
}

// The labels of the training concept's rows: a class index, or a value for a regression.
struct RowLabels {
	std::vector<bool> trained; // rows the training split labels
	std::vector<int64_t> classes;
	std::vector<float> values;
};

// Writes one split's labels into `out`, marking its rows as trained when `training`.
void take_labels(RowLabels &out, bool regression, bool training, const std::vector<Labelled> &nodes) {
	// `trained` has one entry per row in both tasks, whereas only one of `classes` and `values` is
	// sized, the one matching `regression`. The caller must size that one to the same length
	// before calling.
	int64_t n = static_cast<int64_t>(out.trained.size());
	for (const Labelled &node : nodes) {
		size_t row = static_cast<size_t>(checked_row(nb::cast<int64_t>(node.row), n));
		if (training) {
			out.trained[row] = true;
		}
		if (regression) {
			out.values[row] = static_cast<float>(nb::cast<double>(nb::float_(node.label)));
		} else {
			out.classes[row] = nb::cast<int64_t>(nb::int_(node.label));
		}
	}
}

// The training split's labels of the training concept by row, -1 where a node has none; empty for
// a regression, whose values share no label.
nb::dict training_node_labels(nb::handle node_to_idx, nb::handle src_cname, nb::handle train_df, nb::handle task_type) {
	nb::dict out;
	// Passed on to classify_homophily, the empty dict makes each edge type that has pairs score
	// 1.0.
	if (text_is(task_type, "regression") || !truthy(src_cname) || node_to_idx.is_none() ||
	    !contains(node_to_idx, src_cname)) {
		return out;
	}
	size_t n = nb::len(nb::object(node_to_idx[src_cname]));
	RowLabels rows{std::vector<bool>(n, false), std::vector<int64_t>(n, 0), {}};
	take_labels(rows, false, true,
	            labelled_nodes(node_to_idx, src_cname, split_column(train_df, 0), split_column(train_df, 1)));
	int64_t *labels = nullptr;
	nb::object array = new_i64({n}, labels);
	for (size_t r = 0; r < n; ++r) {
		// An unlabelled row holds 0 in `classes`, the same as a real class 0, so only `trained`
		// can tell the two apart.
		labels[r] = rows.trained[r] ? rows.classes[r] : -1;
	}
	out[src_cname] = array;
	return out;
}

// ---- training --------------------------------------------------------------------------------------

void check_overlap(const nb::list &train_ids, const nb::list &val_ids, nb::handle src) {
	// Ids are compared by their text, so the number 1 and the string "1" count as shared. The sets
	// count a repeated id once. The columns are compared whole, before ids unknown to the index or
	// without a label are dropped.
	nb::set train_text, shared;
	for (nb::handle id : train_ids) {
		train_text.add(str_of(id));
	}
	for (nb::handle id : val_ids) {
		nb::object text = str_of(id);
		if (train_text.contains(text)) {
			shared.add(text);
		}
	}
	if (nb::len(shared) == 0) {
		return;
	}
	nb::list sorted = sorted_list(shared);
	nb::list first;
	for (size_t i = 0; i < std::min<size_t>(5, nb::len(sorted)); ++i) {
		first.append(sorted[i]);
	}
	// One level above this call is already the caller of train_gnn_numpy: no Python frame of ours.
	py_warn("vesk GNN: " + std::to_string(nb::len(shared)) +
	            " id(s) appear in BOTH the training and validation splits for concept '" + text_of(src) + "' (e.g. " +
	            repr_text(first) +
	            "). Their validation label overwrites their training label, and the validation score is computed "
	            "on rows the model trained on. Make the splits disjoint.",
	        PyExc_RuntimeWarning, 1);
}

// The logic terms' gradient with respect to the prediction vector, carried back to the outputs.
void add_logic_gradient(const Matrix &pred, float *d_pred, nb::handle logic_losses, double weight, bool regression) {
	// Has three steps: turn each output row into one number, let logic_loss_into fill the gradient
	// for those numbers, then apply the chain rule back to the columns. The number is the raw
	// value for a regression, the class 1 probability for several columns, and the sigmoid of the
	// score for one.
	int64_t n = pred.rows, c = pred.cols;
	float *probs = nullptr;
	nb::object probs_obj = nb::cast(new_f32({static_cast<size_t>(n)}, probs));
	float *grad = nullptr;
	nb::object grad_obj = nb::cast(new_f32({static_cast<size_t>(n)}, grad));
	std::vector<float> sm;
	if (regression) {
		for (int64_t i = 0; i < n; ++i) {
			probs[i] = pred.data[i * c];
		}
	} else if (c > 1) {
		sm.resize(static_cast<size_t>(n * c));
		softmax_rows(pred.data, static_cast<size_t>(n), static_cast<size_t>(c), sm.data());
		for (int64_t i = 0; i < n; ++i) {
			probs[i] = sm[static_cast<size_t>(i * c + 1)];
		}
	} else {
		for (int64_t i = 0; i < n; ++i) {
			probs[i] = 1.0f / (1.0f + std::exp(-pred.data[i * c]));
		}
	}
	logic_loss_into(logic_losses, LogicVectors{probs_obj, probs, static_cast<size_t>(n), grad_obj, grad});
	float w = static_cast<float>(weight);
	// Adds to d_pred, so it must run after training_loss, which assigns its rows and would
	// overwrite this share. All rows get a logic gradient, not just the labelled ones.
	for (int64_t i = 0; i < n; ++i) {
		float g = w * grad[i];
		float *row = d_pred + i * c;
		if (regression) {
			row[0] += g;
		} else if (c > 1) {
			// The derivative of the class 1 softmax by score j is p1 * ((j == 1) - pj). With p =
			// (0.25, 0.75) and g = 1, column 0 gets -0.1875 and column 1 gets 0.1875.
			const float *p = sm.data() + i * c;
			for (int64_t j = 0; j < c; ++j) {
				row[j] += g * p[1] * ((j == 1 ? 1.0f : 0.0f) - p[j]);
			}
		} else {
			row[0] += g * probs[i] * (1.0f - probs[i]);
		}
	}
}

// The task's loss on the training rows of the output, its gradient written at those rows.
double training_loss(const Matrix &pred, const std::vector<int64_t> &rows, const RowLabels &labels, bool regression,
                     float *d_pred) {
	// The labelled rows are gathered into a dense block, scored, and the gradient scattered back,
	// so the mean runs over the k training rows and not over all nodes. With rows {1, 3}, block
	// row 1 is output row 3. The remaining rows of d_pred are not touched and must already be zero
	// for unlabelled nodes to add nothing.
	size_t k = rows.size(), c = static_cast<size_t>(pred.cols);
	if (regression) {
		std::vector<float> p(k), target(k), grad(k);
		for (size_t r = 0; r < k; ++r) {
			p[r] = pred.data[rows[r] * pred.cols];
			target[r] = labels.values[static_cast<size_t>(rows[r])];
		}
		double loss = mse_values(p.data(), target.data(), k, grad.data());
		for (size_t r = 0; r < k; ++r) {
			d_pred[rows[r] * pred.cols] = grad[r];
		}
		return loss;
	}
	std::vector<float> z(k * c), grad(k * c);
	std::vector<int64_t> classes(k);
	for (size_t r = 0; r < k; ++r) {
		std::copy(pred.data + rows[r] * pred.cols, pred.data + (rows[r] + 1) * pred.cols, z.data() + r * c);
		classes[r] = labels.classes[static_cast<size_t>(rows[r])];
	}
	double loss = cross_entropy_rows(z.data(), k, c, classes.data(), grad.data());
	for (size_t r = 0; r < k; ++r) {
		std::copy(grad.data() + r * c, grad.data() + (r + 1) * c, d_pred + rows[r] * pred.cols);
	}
	return loss;
}

nb::tuple train_gnn_numpy(nb::handle features_dict, nb::handle edge_index_dict, nb::handle train_df, nb::handle val_df,
                          nb::handle train_cname, nb::handle task_type, nb::handle node_to_idx, nb::handle hyperparams,
                          nb::handle id_to_concept, nb::handle relation_high_pass, nb::handle seed,
                          nb::handle logic_losses, double logic_weight, int64_t threads) {
	// Has to come first: the budget covers everything below it until the function returns, and
	// worker_count is read under it when the model is given its thread count.
	ThreadBudget budget(threads);
	int64_t hidden = nb::cast<int64_t>(get_or(hyperparams, "hidden_channels", nb::int_(32)));
	int64_t n_epochs = nb::cast<int64_t>(get_or(hyperparams, "n_epochs", nb::int_(10)));
	double lr = nb::cast<double>(get_or(hyperparams, "lr", nb::float_(0.01)));
	bool regression = text_is(task_type, "regression");
	nb::object high_pass = truthy(relation_high_pass) ? nb::borrow(relation_high_pass) : nb::dict();

	nb::tuple setup = build_numpy_gnn(features_dict, edge_index_dict, node_to_idx, train_cname);
	nb::dict x_dict = nb::cast<nb::dict>(setup[0]);
	nb::dict edge_arrays = nb::cast<nb::dict>(setup[1]);
	nb::dict counts = nb::cast<nb::dict>(setup[2]);
	if (nb::len(edge_arrays) == 0) {
		raise_error(PyExc_ValueError, std::string(kFailed) +
		                                  "the graph has no edges, so there is nothing for message passing to "
		                                  "propagate along. Check that the Graph's edge relationships actually "
		                                  "matched rows.");
	}
	nb::object src;
	if (truthy(train_cname)) {
		src = nb::borrow(train_cname);
	} else {
		if (node_to_idx.is_none() || nb::len(node_to_idx) == 0) {
			raise_error(PyExc_ValueError, std::string(kFailed) + "no training concept is named and the node index "
			                                                     "is empty, so there is no concept to train on.");
		}
		src = nb::borrow(*nb::iter(node_to_idx));
	}
	// Taken from the final counts, not from the index's length, since features or edges can reach
	// further than the index. The label buffers then match the rows of the network's output.
	size_t num_nodes = nb::cast<size_t>(counts[src]);

	RowLabels labels{std::vector<bool>(num_nodes, false), {}, {}};
	if (regression) {
		labels.values.resize(num_nodes);
	} else {
		labels.classes.resize(num_nodes);
	}
	nb::list train_ids = split_column(train_df, 0);
	take_labels(labels, regression, true, labelled_nodes(node_to_idx, src, train_ids, split_column(train_df, 1)));
	// Collected by scanning the marks, so the rows are ascending and an id listed twice in the
	// split weighs only once in the loss.
	std::vector<int64_t> rows;
	for (size_t r = 0; r < num_nodes; ++r) {
		if (labels.trained[r]) {
			rows.push_back(static_cast<int64_t>(r));
		}
	}
	if (rows.empty()) {
		raise_error(PyExc_ValueError,
		            std::string(kFailed) + "the training relationship for concept '" + text_of(src) +
		                "' matched zero nodes (train_mask is entirely False). This happens when the training "
		                "relationship matches zero rows (e.g. an over-restrictive .where() filter) or when every "
		                "matched training id failed to resolve against the graph's node index for this concept.");
	}
	nb::list val_ids = split_column(val_df, 0);
	check_overlap(train_ids, val_ids, src);
	// Validation labels are written without marking rows as trained. The loss reads labels only at
	// `rows`, so they reach it just where an id is in both splits, which is the case check_overlap
	// warns about.
	take_labels(labels, regression, false, labelled_nodes(node_to_idx, src, val_ids, split_column(val_df, 1)));

	int64_t out_channels = 1;
	if (!regression) {
		// One column per class up to the highest label: labels 0 and 2 give three columns. This is
		// read after the validation labels are taken, because a shared row now carries its
		// validation label and cross_entropy_rows raises for a label outside the columns.
		int64_t top = labels.classes[static_cast<size_t>(rows[0])];
		for (int64_t r : rows) {
			top = std::max(top, labels.classes[static_cast<size_t>(r)]);
		}
		out_channels = top + 1;
	}

	nb::dict dims;
	for (auto [type, x] : x_dict) {
		dims[type] = f32_matrix(x, "node features").cols;
	}
	nb::object model_obj =
	    nb::cast(HeteroSAGE(dims, nb::list(edge_arrays.keys()), hidden, out_channels, high_pass, seed));
	// The reference points into the Python object that is returned at the end, so the thread count
	// set here stays with the model for later evaluation and explanation.
	HeteroSAGE &model = nb::cast<HeteroSAGE &>(model_obj);
	model.threads = static_cast<int64_t>(worker_count());
	// Without this check, the lookup of the output for `src` in the epoch loop would find no
	// entry.
	if (!model.output_node_types.contains(src)) {
		raise_error(PyExc_ValueError,
		            std::string(kFailed) + "concept '" + text_of(src) +
		                "' is never the destination of any edge, so message passing produces no representation for "
		                "it. Give the graph an edge whose target is this concept (an undirected graph, or the "
		                "reverse relationship, is usually what is wanted).");
	}
	// The second layer reads the first layer's output for each source type, and a type exists
	// there only if some edge ends in it. All such types are gathered before raising, so the
	// message names them together in sorted order.
	nb::set source_only;
	for (const HeteroSAGE::Relation &rel : model.relations) {
		if (!model.output_node_types.contains(rel.src)) {
			source_only.add(rel.src);
		}
	}
	if (nb::len(source_only) > 0) {
		nb::list sorted = sorted_list(source_only);
		std::string names;
		for (nb::handle name : sorted) {
			names += (names.empty() ? "" : ", ") + repr_text(name);
		}
		raise_error(PyExc_ValueError,
		            std::string(kFailed) + "concept(s) " + names +
		                " are the source of an edge but never the destination of one, so message passing produces "
		                "no layer-1 representation for them and their contribution to the next layer is zero. Give "
		                "each an incoming edge (an undirected graph, or the reverse relationship, is usually what is "
		                "wanted), or drop the relation. The torch backend rejects this same graph outright rather "
		                "than training on it.");
	}

	nb::list pairs;
	for (nb::handle layer : model.module_list()) {
		// Each layer's handle is passed along with its reference so that the buffer views can name
		// the Python object that owns their memory. The optimiser then updates the weights the
		// layers read, with no copying back.
		for (nb::handle pair : nb::cast<Linear &>(layer).params_and_grads(layer)) {
			pairs.append(pair);
		}
	}
	Adam optimiser(pairs, lr);
	bool with_logic = !logic_losses.is_none() && nb::len(logic_losses) > 0;
	// A negative epoch count is clamped, as the cast to size_t would turn it into a huge total.
	// The loop below does not run either, and the network is returned with its initial weights.
	Progress progress(kPredictiveLogger, "training the graph network (array backend)",
	                  static_cast<std::size_t>(std::max<int64_t>(n_epochs, 0)));
	for (int64_t epoch = 0; epoch < n_epochs; ++epoch) {
		check_interrupt(); // an epoch runs in C++ throughout
		// The order within an epoch is fixed: clear the gradients, run forward so the layers hold
		// what backward needs, write d_pred, run backward, and only then step, since the optimiser
		// reads the gradient buffers as they stand.
		model.zero_grad();
		nb::dict out = model.forward(x_dict, edge_arrays, counts);
		Matrix pred = f32_matrix(out[src], "the network's output");
		float *d_pred = nullptr;
		nb::object d_pred_obj = nb::cast(new_f32(sizes({pred.rows, pred.cols}), d_pred));
		double epoch_loss = training_loss(pred, rows, labels, regression, d_pred);
		if (with_logic) {
			add_logic_gradient(pred, d_pred, logic_losses, logic_weight, regression);
		}
		// Only the training concept's output carries a loss, so it is the only entry; other node
		// types are trained through the messages they send to it.
		nb::dict grads;
		grads[src] = d_pred_obj;
		model.backward(grads);
		optimiser.step();
		// The text is built only when rounds are logged. The loss shown is the task's alone; the
		// logic terms contribute a gradient but are not added to it.
		if (progress.rounds_logged()) {
			progress.round("loss " + std::to_string(epoch_loss));
		} else {
			progress.round();
		}
	}
	progress.end();
	// These are the prepared arrays, with padded features and transposed edges, not the caller's
	// inputs. A later forward needs exactly these shapes and counts.
	nb::dict state;
	state["x_dict"] = x_dict;
	state["edge_arrays"] = edge_arrays;
	state["node_counts"] = counts;
	state["src_cname"] = src;
	state["task_type"] = task_type;
	return nb::make_tuple(model_obj, state);
}

// ---- evaluation ------------------------------------------------------------------------------------

nb::tuple evaluate_gnn_numpy(nb::handle model_obj, nb::handle state, nb::handle ids, nb::handle node_to_idx,
                             nb::handle src_cname, nb::handle task_type) {
	// One forward pass covers the whole graph, and each id then just reads its row. The three
	// lists stay parallel to `ids`, with one entry appended to each list per id.
	nb::list probs, labels, values;
	if (model_obj.is_none() || state.is_none()) {
		return nb::make_tuple(probs, labels, values);
	}
	HeteroSAGE &model = nb::cast<HeteroSAGE &>(model_obj);
	nb::dict out = model.forward(state["x_dict"], state["edge_arrays"], state["node_counts"]);
	Matrix preds = f32_matrix(out[src_cname], "the network's output");
	nb::object index = node_to_idx[src_cname];
	bool regression = text_is(task_type, "regression");
	std::vector<float> p(static_cast<size_t>(preds.cols));
	for (nb::handle id : ids) {
		nb::object idx = mapping_get(index, id);
		int64_t row = idx.is_none() ? -1 : nb::cast<int64_t>(idx);
		// An id that is unknown, or whose row is not in the output, gets zeros in all three lists
		// and not an error, which keeps later ids at their positions.
		if (row < 0 || row >= preds.rows) {
			probs.append(0.0);
			labels.append(0);
			values.append(0.0);
			continue;
		}
		const float *z = preds.data + row * preds.cols;
		if (regression) {
			// The network's own value: a regression target may be negative.
			double value = static_cast<double>(z[0]);
			probs.append(1.0);
			labels.append(value);
			values.append(value);
			continue;
		}
		// The probability is that of class 1, while the label is the highest-scoring class. Scores
		// (0, 1, 3) give a probability of about 0.114 and the label 2. On a tie, max_element picks
		// the lower class.
		softmax_rows(z, 1, p.size(), p.data());
		probs.append(static_cast<double>(p[preds.cols > 1 ? 1 : 0]));
		labels.append(static_cast<int64_t>(std::max_element(z, z + preds.cols) - z));
		values.append(0.0);
	}
	return nb::make_tuple(probs, labels, values);
}

// ---- robust explainer -------------------------------------------------------------------------------

float sigmoid(float z) {
	return 1.0f / (1.0f + std::exp(-z));
}

// Clears every convolution's edge mask on every way out, as the explanation borrowed them.
struct MaskReset {
	HeteroSAGE &model;
	// Both layers are cleared because the explanation sets the same mask on both. It is called
	// before the first forward, so that the original prediction is made unmasked, and again by the
	// destructor if an exception cuts the work short.
	void clear() {
		for (const HeteroSAGE::Relation &rel : model.relations) {
			rel.conv1->edge_mask = nb::none();
			rel.conv2->edge_mask = nb::none();
		}
	}
	~MaskReset() {
		clear();
	}
};

std::vector<float> output_row(const nb::dict &out, nb::handle src, int64_t row) {
	Matrix m = f32_matrix(out[src], "the network's output");
	if (row < 0 || row >= m.rows) {
		raise_error(PyExc_IndexError, "explain_gnn_numpy: node row " + std::to_string(row) + " is outside the " +
		                                  std::to_string(m.rows) + " output rows.");
	}
	// Returns a copy, as callers pass a temporary output dict and keep the row long after it is
	// gone.
	return std::vector<float>(m.data + row * m.cols, m.data + (row + 1) * m.cols);
}

// x + noise of the generator's normal draws, rounded to float32 as numpy's astype rounds them.
nb::object noisy_features(nb::handle rng, const Matrix &x, double noise_std) {
	// Each call advances the shared generator, so the result for a seed depends on the order of
	// calls: by step, then by sample, then by node type in the state's order.
	Dense<double> draw = f64_array(rng.attr("normal")(0.0, noise_std, nb::make_tuple(x.rows, x.cols)));
	float *out = nullptr;
	nb::object noisy = nb::cast(new_f32(sizes({x.rows, x.cols}), out));
	for (int64_t i = 0; i < draw.size; ++i) {
		out[i] = x.data[i] + static_cast<float>(draw.data[i]);
	}
	return noisy;
}

// Learns one logit per edge by gradient descent so that the masked network, fed noisy features,
// keeps its original prediction for the target with little variance and small edge weights. The
// network's own parameters are not updated. Returns (node, weight) and (source, destination,
// weight) lists, both empty when there is no model, no state or no index entry for the target.
nb::tuple explain_gnn_numpy(nb::handle model_obj, nb::handle state, nb::handle target_id, nb::handle node_to_idx,
                            nb::handle idx_to_node, nb::handle src_cname, nb::handle task_type, nb::handle top_k,
                            double noise_std, nb::handle seed) {
	nb::list node_weights, edge_weights;
	if (model_obj.is_none() || state.is_none()) {
		return nb::make_tuple(node_weights, edge_weights);
	}
	nb::object found = mapping_get(node_to_idx[src_cname], target_id);
	if (found.is_none()) {
		return nb::make_tuple(node_weights, edge_weights);
	}
	int64_t target = nb::cast<int64_t>(found);
	HeteroSAGE &model = nb::cast<HeteroSAGE &>(model_obj);
	nb::object rng = default_rng(seed);
	nb::object x_dict = state["x_dict"];
	nb::object edges = state["edge_arrays"];
	nb::object counts = state["node_counts"];
	bool regression = text_is(task_type, "regression");
	MaskReset reset{model};
	reset.clear();
	std::vector<float> orig = output_row(model.forward(x_dict, edges, counts), src_cname, target);
	size_t width = orig.size();
	// Stays -1 for a regression and for a single-column output, which is how the gradient step
	// below tells those cases from the several-class one.
	int64_t target_label = -1;
	if (!regression && width > 1) {
		target_label = std::max_element(orig.begin(), orig.end()) - orig.begin();
	}

	// The pointers lead into the numpy arrays, not into this struct, so they survive copies of it
	// and growth of the vector. The optimiser moves `logits` in place using `grads`.
	struct EdgeLogits {
		nb::object logits_obj, grads_obj;
		float *logits = nullptr;
		float *grads = nullptr;
		int64_t count = 0;
	};
	std::vector<EdgeLogits> masks;
	nb::list pairs;
	for (const HeteroSAGE::Relation &rel : model.relations) {
		EdgeLogits e;
		e.count = i64_array(edges[rel.key]).shape[1];
		e.logits_obj = nb::cast(new_f32({static_cast<size_t>(e.count)}, e.logits));
		e.grads_obj = nb::cast(new_f32({static_cast<size_t>(e.count)}, e.grads));
		pairs.append(nb::make_tuple(e.logits_obj, e.grads_obj));
		masks.push_back(e);
	}
	Adam optimiser(pairs, kExplainLr);
	std::vector<std::pair<nb::object, Matrix>> features;
	for (nb::handle type : x_dict) {
		features.emplace_back(nb::borrow(type), f32_matrix(x_dict[type], "node features"));
	}
	for (int step = 0; step < kExplainSteps; ++step) {
		std::vector<std::vector<float>> sigs;
		for (size_t r = 0; r < masks.size(); ++r) {
			EdgeLogits &e = masks[r];
			// The samples add to these gradients, so they are cleared once per step. They are
			// filled in place because the optimiser keeps the pointer to this buffer.
			std::fill(e.grads, e.grads + e.count, 0.0f);
			float *sig = nullptr;
			nb::object sig_obj = nb::cast(new_f32({static_cast<size_t>(e.count)}, sig));
			for (int64_t k = 0; k < e.count; ++k) {
				sig[k] = sigmoid(e.logits[k]);
			}
			sigs.emplace_back(sig, sig + e.count);
			const HeteroSAGE::Relation &rel = model.relations[r];
			// Both layers share one mask array, so an edge has a single weight throughout the
			// network, but each layer gets its own gradient array for the two to be summed later.
			for (AdaptiveConv *conv : {rel.conv1, rel.conv2}) {
				conv->edge_mask = sig_obj;
				conv->d_edge_mask = zeros_f32({static_cast<size_t>(e.count)});
			}
		}
		// The samples run forward twice. The first round collects the predictions, as the variance
		// gradient of any sample needs the mean of all; the second repeats each forward, since
		// backward works from the state of the latest one. With 5 samples, that is 10 forward and
		// 5 backward passes per step.
		std::vector<nb::dict> perturbed;
		std::vector<std::vector<float>> preds;
		for (int s = 0; s < kExplainSamples; ++s) {
			nb::dict noisy;
			for (const auto &[type, x] : features) {
				noisy[type] = noisy_features(rng, x, noise_std);
			}
			preds.push_back(output_row(model.forward(noisy, edges, counts), src_cname, target));
			perturbed.push_back(noisy);
		}
		size_t n_out = width == 0 ? 1 : width;
		std::vector<double> mean(width, 0.0);
		for (const auto &p : preds) {
			for (size_t k = 0; k < width; ++k) {
				mean[k] += static_cast<double>(p[k]) / kExplainSamples;
			}
		}
		// The factor from differentiating the sample variance, averaged over the outputs. With 5
		// samples and 2 outputs, it is 2 / (4 * 2) = 0.25, so a prediction 0.4 above the mean adds
		// 0.1 to its gradient.
		double var_scale = 2.0 / (static_cast<double>(std::max(kExplainSamples - 1, 1)) * static_cast<double>(n_out));
		for (size_t i = 0; i < perturbed.size(); ++i) {
			// backward also fills the parameter gradients, which are cleared here and otherwise
			// ignored, as this optimiser holds only the edge logits.
			model.zero_grad();
			nb::dict out = model.forward(perturbed[i], edges, counts);
			Matrix pred = f32_matrix(out[src_cname], "the network's output");
			std::vector<float> row = output_row(out, src_cname, target);
			float *grad = nullptr;
			nb::object d_pred = nb::cast(new_f32(sizes({pred.rows, pred.cols}), grad));
			// Only the target's row is written, so the gradient that flows back concerns this one
			// node's prediction.
			float *g = grad + target * static_cast<int64_t>(width);
			if (regression) {
				float scale = 2.0f / static_cast<float>(std::max<size_t>(width, 1));
				for (size_t k = 0; k < width; ++k) {
					// Squared error against the original output, averaged over outputs and
					// samples: with one output, 1.5 against an original 1.0 gives 2 * 0.5 / 5 =
					// 0.2.
					g[k] = scale * (row[k] - orig[k]) / 5.0f;
				}
			} else if (target_label >= 0) {
				// The cross-entropy gradient against the originally predicted class, built in
				// place from the softmax. Probabilities (0.3, 0.7) with class 1 predicted give
				// (0.06, -0.06) after the division by 5.
				softmax_rows(row.data(), 1, width, g);
				for (size_t k = 0; k < width; ++k) {
					g[k] = (g[k] - (static_cast<int64_t>(k) == target_label ? 1.0f : 0.0f)) / 5.0f;
				}
			} else if (width > 0) {
				// With a single score, the original's sign serves as the target class, 1 above
				// zero and 0 otherwise. An original of 2.0 and a noisy score of 0 give (0.5 - 1) /
				// 5 = -0.1.
				float sign = orig[0] > 0.0f ? 1.0f : 0.0f;
				g[0] = (sigmoid(row[0]) - sign) / 5.0f;
			}
			for (size_t k = 0; k < width; ++k) {
				g[k] += static_cast<float>(var_scale * (static_cast<double>(preds[i][k]) - mean[k]));
			}
			nb::dict grads;
			grads[src_cname] = d_pred;
			model.backward(grads);
			for (size_t r = 0; r < masks.size(); ++r) {
				const HeteroSAGE::Relation &rel = model.relations[r];
				Dense<float> d1 = f32_array(rel.conv1->d_edge_mask);
				Dense<float> d2 = f32_array(rel.conv2->d_edge_mask);
				const std::vector<float> &sig = sigs[r];
				for (int64_t k = 0; k < masks[r].count; ++k) {
					// Chain rule from the mask to the logit: both layers use the same weight, so
					// their gradients add, times the sigmoid's slope s * (1 - s). Gradients 0.2
					// and 0.1 at s = 0.5 add 0.075.
					masks[r].grads[k] += (d1.data[k] + d2.data[k]) * sig[k] * (1.0f - sig[k]);
				}
			}
		}
		for (size_t r = 0; r < masks.size(); ++r) {
			const std::vector<float> &sig = sigs[r];
			// The gradient of kSparsityWeight times the mean edge weight, which pulls all weights
			// down. It is added once per step, outside the sample loop. With 10 edges at s = 0.5,
			// each logit gets 0.005 * 0.25 = 0.00125.
			float scale = kSparsityWeight / static_cast<float>(std::max<int64_t>(masks[r].count, 1));
			for (int64_t k = 0; k < masks[r].count; ++k) {
				masks[r].grads[k] += scale * (sig[k] * (1.0f - sig[k]));
			}
		}
		optimiser.step();
	}
	reset.clear();

	// Follows Python's slicing: None keeps all edges, and -1 drops the lightest. The cut is
	// applied to each relation separately, so a top_k of 3 over two relations can return six
	// edges.
	nb::slice cut(nb::none(), top_k, nb::none());
	for (size_t r = 0; r < masks.size(); ++r) {
		const HeteroSAGE::Relation &rel = model.relations[r];
		float *weights = nullptr;
		nb::object weights_obj = nb::cast(new_f32({static_cast<size_t>(masks[r].count)}, weights));
		for (int64_t k = 0; k < masks[r].count; ++k) {
			// Computed afresh from the logits, since the masks of the last step were made before
			// its optimiser step.
			weights[k] = sigmoid(masks[r].logits[k]);
		}
		// numpy's own sort, so that equal weights keep the order earlier explanations gave them.
		IndexArray order = i64_array(numpy().attr("argsort")(weights_obj));
		auto [start, stop, stride, taken] = cut.compute(static_cast<size_t>(order.size));
		IndexArray e = i64_array(edges[rel.key]);
		nb::object src_names = mapping_get(idx_to_node, rel.src);
		nb::object dst_names = mapping_get(idx_to_node, rel.dst);
		for (size_t c = 0; c < taken; ++c) {
			// Heaviest first: the ascending order read from its end.
			int64_t at = order.data[order.size - 1 - (start + static_cast<Py_ssize_t>(c) * stride)];
			double w = static_cast<double>(weights[at]);
			// A very negative logit underflows to a weight of 0 and is left out. Edges skipped
			// here or for a missing name are not replaced by lighter ones, so fewer than top_k may
			// come back.
			if (w <= 0.0) {
				continue;
			}
			nb::object source = mapping_get(src_names, nb::int_(e.data[at]));
			nb::object dest = mapping_get(dst_names, nb::int_(e.data[masks[r].count + at]));
			if (source.is_none() || dest.is_none()) {
				continue;
			}
			// Each kept edge adds its weight to both ends as separate entries. A node on several
			// edges appears several times, and merging those is left to the caller.
			edge_weights.append(nb::make_tuple(source, dest, w));
			node_weights.append(nb::make_tuple(source, w));
			node_weights.append(nb::make_tuple(dest, w));
		}
	}
	return nb::make_tuple(node_weights, edge_weights);
}

} // namespace

// The argument names and defaults given here form the Python signature; the C++ functions declare
// no defaults themselves. edge_pairs_array exposes the same conversion that the setup and the
// homophily test apply to their pairs.
void bind_gnn_training(nb::module_ &m) {
	m.def("build_numpy_gnn", &build_numpy_gnn, "features_dict"_a, "edge_index_dict"_a, "node_to_idx"_a.none(),
	      "train_cname"_a.none());
	m.def("edge_pairs_array", &pair_array, "pairs"_a, "Edge pairs as an int64 array of shape (E, 2); (0, 2) for none.");
	m.def("classify_relationship_homophily_numpy", &classify_homophily, "node_labels"_a.none(), "edge_index_dict"_a,
	      "The edge homophily of each edge type with edges: the share of its edges whose two ends carry one "
	      "label, among those whose two ends both carry one (node_labels: concept name to labels by row, "
	      "negative for none); 1.0 where no edge has two labelled ends.");
	m.def("training_node_labels", &training_node_labels, "node_to_idx"_a.none(), "src_cname"_a.none(), "train_df"_a,
	      "task_type"_a,
	      "The training split's labels of src_cname by row, -1 where a node has none, as the homophily test "
	      "reads them; empty for a regression.");
	m.def("assign_node_labels", &assign_node_labels, "node_to_idx"_a, "src_cname"_a.none(), "ids"_a, "labels"_a,
	      "mask"_a, "y"_a, "is_regression"_a);
	m.def("train_gnn_numpy", &train_gnn_numpy, "features_dict"_a, "edge_index_dict"_a, "train_df"_a, "val_df"_a.none(),
	      "train_cname"_a.none(), "task_type"_a, "node_to_idx"_a.none(), "hyperparams"_a.none(),
	      "id_to_concept"_a.none() = nb::none(), "relation_high_pass"_a.none() = nb::none(), "seed"_a = 42,
	      "logic_losses"_a.none() = nb::none(), "logic_weight"_a = 0.1, "threads"_a = 0,
	      "Train the array network on the training split; `threads` (0: every core) is the count its passes "
	      "run on, here and in its later use, and the result is the same at any count.");
	m.def("explain_gnn_numpy", &explain_gnn_numpy, "model"_a.none(), "state"_a.none(), "target_id"_a, "node_to_idx"_a,
	      "idx_to_node"_a, "src_cname"_a, "task_type"_a, "top_k"_a.none(), "noise_std"_a = 0.1, "seed"_a = 42);
	m.def("evaluate_gnn_numpy", &evaluate_gnn_numpy, "model"_a.none(), "state"_a.none(), "ids"_a, "node_to_idx"_a,
	      "src_cname"_a, "task_type"_a);
}

} // namespace kelvo::gnn
