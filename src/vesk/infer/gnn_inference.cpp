/*
 * Collects the node and edge rows of one statement and turns them into one prediction per node
 * row. Rows gather in flat arrays through add_node and add_edge, and separately filled collections
 * are joined by merge. Then run checks the arguments against each other, rebuilds the features
 * into a matrix addressed by row index, passes it to run_model with the edges, and reads each
 * node's output row. The arrays hold no row boundaries, so everything depends on widths_, the list
 * lengths shared by the node rows.
 */
#include "vesk/infer/gnn_inference.hpp"

#include "vesk/common/error.hpp"
#include "vesk/infer/features.hpp"
#include "vesk/infer/interpreter.hpp"
#include "vesk/infer/parallel.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <numeric>
#include <unistd.h>

namespace vesk::infer {

namespace {

[[noreturn]] void refuse(const std::string &what) {
	throw EngineError("vesk_gnn_infer: " + what);
}

// Moves the elements, so strings change owner without a copy. The source keeps its length but
// holds moved-from elements, so it must not be read afterwards.
template <class T>
void append(std::vector<T> &to, std::vector<T> &&from) {
	to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

enum class Task { Classification, Regression };

// Both classification names give the same task, because run decides how to read the output from
// its column count. An unknown name throws.
Task task_of(const std::string &task) {
	if (task == "binary_classification" || task == "multiclass_classification") {
		return Task::Classification;
	}
	if (task == "regression") {
		return Task::Regression;
	}
	refuse("the task '" + task + "' is none of binary_classification, multiclass_classification and regression");
}

} // namespace

// Reads a number, then an optional unit, and requires that nothing but white space surrounds them.
// "953.6 MiB" gives 953.6 * 1048576 = 999922073.6, truncated to 999922073. A sign is not accepted,
// so "-1" yields nothing.
std::optional<uint64_t> read_memory_amount(std::string_view text) {
	size_t i = 0;
	auto space = [&] {
		while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
			++i;
		}
	};
	space();
	const size_t start = i;
	bool dot = false;
	// A second dot ends the number. "1.2.3" stops after "1.2", finds no unit, and fails the
	// end-of-text check below.
	while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || (text[i] == '.' && !dot))) {
		dot = dot || text[i] == '.';
		++i;
	}
	const std::string number(text.substr(start, i - start));
	if (number.empty() || number == ".") {
		return std::nullopt;
	}
	space();
	std::string unit;
	while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) {
		unit += char(std::tolower(static_cast<unsigned char>(text[i++])));
	}
	space();
	if (i != text.size()) {
		return std::nullopt;
	}
	static const std::pair<const char *, double> units[] = {
	    {"", 1},         {"b", 1},        {"byte", 1},     {"bytes", 1},    {"kb", 1e3},
	    {"mb", 1e6},     {"gb", 1e9},     {"tb", 1e12},    {"pb", 1e15},    {"kib", 0x1p10},
	    {"mib", 0x1p20}, {"gib", 0x1p30}, {"tib", 0x1p40}, {"pib", 0x1p50}, {"eib", 0x1p60}};
	for (const auto &[name, scale] : units) {
		if (unit == name) {
			const double bytes = std::strtod(number.c_str(), nullptr) * scale;
			// Converting a double of 2^64 or more to uint64_t is undefined, so such amounts become
			// the largest value, as with "16 EiB".
			return bytes >= 0x1p64 ? std::numeric_limits<uint64_t>::max() : uint64_t(bytes);
		}
	}
	return std::nullopt;
}

uint64_t run_memory_bound(uint64_t memory_limit) {
	const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
	// sysconf gives -1 when it cannot tell; the given limit then stands alone.
	if (pages <= 0 || page <= 0) {
		return memory_limit;
	}
	return std::min(memory_limit, uint64_t(pages) * uint64_t(page));
}

// The first node row fixes the four lengths and later rows must repeat them, since run finds row
// r's values at r times the width.
void InferenceRows::widths(size_t n, size_t c, size_t d, size_t t) {
	const std::vector<size_t> w{n, c, d, t};
	if (!widths_) {
		widths_ = w;
	} else if (*widths_ != w) {
		refuse("node rows carry lists of different lengths");
	}
}

void InferenceRows::add_node(int64_t idx, std::string id, const std::vector<double> &numeric,
                             std::vector<std::optional<std::string>> category,
                             const std::vector<std::optional<int64_t>> &datetime, std::vector<std::string> text) {
	// Checked before anything is appended, so a refused row leaves no partial data behind.
	widths(numeric.size(), category.size(), datetime.size(), text.size());
	nodes_.push_back({idx, std::move(id)});
	numeric_.insert(numeric_.end(), numeric.begin(), numeric.end());
	append(category_, std::move(category));
	datetime_.insert(datetime_.end(), datetime.begin(), datetime.end());
	append(text_, std::move(text));
}

void InferenceRows::merge(InferenceRows &&other) {
	// A collection without node rows has no widths to compare, but its edges are still taken
	// below. Every array is appended in the same order, so a node's position still matches its
	// values.
	if (other.widths_) {
		const auto &w = *other.widths_;
		widths(w[0], w[1], w[2], w[3]);
	}
	append(nodes_, std::move(other.nodes_));
	append(numeric_, std::move(other.numeric_));
	append(category_, std::move(other.category_));
	append(datetime_, std::move(other.datetime_));
	append(text_, std::move(other.text_));
	append(src_, std::move(other.src_));
	append(dst_, std::move(other.dst_));
}

std::vector<Prediction> InferenceRows::run(const InferenceCall &call) const {
	const Task task = task_of(call.task);
	const auto memory_limit = read_memory_amount(call.memory_limit);
	if (!memory_limit) {
		refuse("its argument 'memory_limit' ('" + call.memory_limit +
		       "') is not an amount of memory, such as current_setting('memory_limit') gives");
	}
	// First, so that it outlives every tensor of the run.
	RunBudget budget(run_memory_bound(*memory_limit));
	budget.making("the model's initializers");
	const Model model = read_onnx_model(call.model);
	const Signature sig = check_model(model);
	const Layout layout = read_layout(call.layout);
	const FeatureRebuild features(call.transformer, layout);
	const std::vector<size_t> want{layout.numeric.size(), layout.category.size(), layout.datetime.size(),
	                               layout.text.size()};
	// Without node rows widths_ is unset and there is nothing to compare. Otherwise the lengths
	// must equal the layout's, because want supplies the strides into the flat arrays below.
	if (widths_ && *widths_ != want) {
		refuse("node rows carry lists of lengths " + std::to_string((*widths_)[0]) + ", " +
		       std::to_string((*widths_)[1]) + ", " + std::to_string((*widths_)[2]) + ", " +
		       std::to_string((*widths_)[3]) + " where the layout names " + std::to_string(want[0]) + ", " +
		       std::to_string(want[1]) + ", " + std::to_string(want[2]) + ", " + std::to_string(want[3]) + " columns");
	}
	if (sig.width && *sig.width != int64_t(features.width())) {
		refuse("the model takes " + std::to_string(*sig.width) + " features a node, but the transformer rebuilds " +
		       std::to_string(features.width()) + " for " + layout.concept_name);
	}

	// Row indices: x has one row per index up to the largest, a missing one (a deleted node) zero.
	std::vector<size_t> order(nodes_.size());
	// Sorts positions instead of rows, so the flat arrays stay as they are. Indices 5, 0, 2 give
	// order {1, 2, 0}; x then has 6 rows, and rows 1, 3 and 4 stay zero.
	std::iota(order.begin(), order.end(), size_t(0));
	std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return nodes_[a].idx < nodes_[b].idx; });
	// Sorting puts equal indices side by side, so comparing neighbours finds every duplicate. A
	// negative index would write before the start of x.
	for (size_t i = 0; i < order.size(); ++i) {
		const int64_t idx = nodes_[order[i]].idx;
		if (idx < 0) {
			refuse("a node row has the negative index " + std::to_string(idx));
		}
		if (i && nodes_[order[i - 1]].idx == idx) {
			refuse("the index " + std::to_string(idx) + " is given to two node rows ('" + nodes_[order[i - 1]].id +
			       "' and '" + nodes_[order[i]].id + "')");
		}
	}
	const int64_t rows = order.empty() ? 0 : nodes_[order.back()].idx + 1;
	const size_t width = features.width();
	budget.making("the feature matrix x");
	Tensor x(DType::Float, Shape{rows, int64_t(width)});
	float *px = x.data<float>();
	std::fill_n(px, x.size(), 0.0f);
	// Unique indices mean each step writes its own row of x, so the threads need no lock.
	parallel_for(order.size(), 256, [&](size_t b, size_t e) {
		for (size_t i = b; i < e; ++i) {
			// r is the position at which the row was added and locates its raw values; the node's
			// idx locates its row in x. The two differ in general.
			const size_t r = order[i];
			const RawValues v{numeric_.data() + r * want[0], category_.data() + r * want[1],
			                  datetime_.data() + r * want[2], text_.data() + r * want[3]};
			features.row(v, px + size_t(nodes_[r].idx) * width);
		}
	});

	std::optional<Tensor> edge_index;
	// A model that does not declare edge_index gets none; the collected edges are then neither
	// checked nor used.
	if (sig.takes_edge_index) {
		const int64_t e = int64_t(src_.size());
		budget.making("the edge index");
		edge_index.emplace(DType::Int64, Shape{2, e});
		int64_t *pe = edge_index->data<int64_t>();
		for (int64_t k = 0; k < e; ++k) {
			// The limit is the row count of x, not the number of node rows, so an edge may name a
			// missing index and reach its zero row.
			if (src_[size_t(k)] < 0 || src_[size_t(k)] >= rows || dst_[size_t(k)] < 0 || dst_[size_t(k)] >= rows) {
				refuse("the edge (" + std::to_string(src_[size_t(k)]) + ", " + std::to_string(dst_[size_t(k)]) +
				       ") names a row index outside the " + std::to_string(rows) + " node rows");
			}
			// Sources fill the first e cells and destinations the next e: edges (0, 2) and (1, 2)
			// are stored as 0, 1, 2, 2.
			pe[k] = src_[size_t(k)];
			pe[e + k] = dst_[size_t(k)];
		}
	}

	const Tensor logits = run_model(model, std::move(x), std::move(edge_index));
	// The loop below indexes the output as a float matrix by row index, so its type, rank and row
	// count must hold first.
	if (logits.dtype != DType::Float || logits.shape.size() != 2 || logits.shape[0] != rows) {
		refuse("the model's output has shape " + shape_text(logits.shape) + "; one row per node (" +
		       std::to_string(rows) + ") was expected");
	}
	const size_t out_width = size_t(logits.shape[1]);
	if (out_width == 0) {
		refuse("the model's output has no columns");
	}
	const float *pl = logits.data<float>();
	// Follows the sorted order, so gaps in x get no prediction.
	std::vector<Prediction> out(order.size());
	for (size_t i = 0; i < order.size(); ++i) {
		const auto &node = nodes_[order[i]];
		const float *row = pl + size_t(node.idx) * out_width;
		Prediction &p = out[i];
		p.id = node.id;
		// Only the first output column is read, and probs is fixed at 1.
		if (task == Task::Regression) {
			p.probs = 1.0;
			p.predicted_value = double(row[0]);
			p.predicted_labels = saturate_to<int32_t>(p.predicted_value); // truncated toward zero
			continue;
		}
		// Softmax's class 1 and the first largest output, as the evaluators in the library give them.
		size_t best = 0;
		for (size_t j = 1; j < out_width; ++j) {
			// The strict comparison keeps the earlier class on a tie: outputs 1, 3, 3 give label
			// 1.
			if (row[j] > row[best]) {
				best = j;
			}
		}
		p.predicted_labels = int32_t(best);
		// With one column there is no class 1, and row[1] would lie outside the row.
		if (out_width == 1) {
			p.probs = 1.0;
		} else {
			// Subtracting the largest output keeps finite exponents at or below zero, so exp
			// cannot overflow. Outputs 1000 and 1001 give a total of about 0.368 + 1, and probs is
			// 1 / 1.368, about 0.731. With more than two classes probs still belongs to class 1,
			// whichever label wins.
			double total = 0;
			for (size_t j = 0; j < out_width; ++j) {
				total += std::exp(double(row[j]) - double(row[best]));
			}
			p.probs = std::exp(double(row[1]) - double(row[best])) / total;
		}
	}
	return out;
}

} // namespace vesk::infer
