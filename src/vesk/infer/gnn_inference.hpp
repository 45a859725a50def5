#pragma once
// Native inference of an exported graph network over the rows of one statement: node rows with
// their row index, id and raw values, edge rows with their two row indices.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::infer {

struct Prediction {
	std::string id;
	double probs = 0;
	int32_t predicted_labels = 0;
	double predicted_value = 0;
};

// The first five arguments of the aggregate, equal on every row.
struct InferenceCall {
	std::string model;
	std::string transformer;
	std::string layout;
	std::string task;
	std::string memory_limit; // as DuckDB's current_setting('memory_limit') gives it: "953.6 MiB"
};

// An amount of memory as DuckDB writes and reads it: a decimal number and a unit (bytes, KB .. PB
// by 1000, KiB .. EiB by 1024, any case; none means bytes). Nothing for any other text.
std::optional<uint64_t> read_memory_amount(std::string_view text);

// What a run's tensors may hold together: the memory limit it is given, never more than the
// machine's physical memory.
uint64_t run_memory_bound(uint64_t memory_limit);

class InferenceRows {
public:
	// A node row: its lists in the layout's order. Every node row has lists of equal lengths.
	void add_node(int64_t idx, std::string id, const std::vector<double> &numeric,
	              std::vector<std::optional<std::string>> category, const std::vector<std::optional<int64_t>> &datetime,
	              std::vector<std::string> text);
	void add_edge(int64_t src, int64_t dst) {
		src_.push_back(src);
		dst_.push_back(dst);
	}
	// Takes the other's rows; the order of rows never changes a prediction.
	void merge(InferenceRows &&other);
	size_t nodes() const {
		return nodes_.size();
	}

	// One prediction per node row, in row-index order.
	std::vector<Prediction> run(const InferenceCall &call) const;

private:
	struct NodeRow {
		int64_t idx;
		std::string id;
	};
	void widths(size_t n, size_t c, size_t d, size_t t);

	std::vector<NodeRow> nodes_;
	std::optional<std::vector<size_t>> widths_; // numeric, category, datetime, text
	std::vector<double> numeric_;
	std::vector<std::optional<std::string>> category_;
	std::vector<std::optional<int64_t>> datetime_;
	std::vector<std::string> text_;
	std::vector<int64_t> src_, dst_;
};

} // namespace vesk::infer
