#pragma once
// The stand-in's in-context model, apart from DuckDB: the predictors of one call, their encoding
// into matrices, the context's order and sampling, and the fit-and-predict over them.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tabfm {

enum class Task { Classification, Regression };

// A text predictor's cells on one side: indexes into `dictionary`, the side's distinct texts in
// any order, or -1 for NULL. The byte order of the texts is settled later, over both sides.
struct TextCells {
	std::vector<std::string> dictionary;
	std::vector<int32_t> codes;
};

// Gathers one side's text cells in the order they come, each distinct text kept once: a text is
// looked up by its own bytes and copied only the first time.
class TextGatherer {
public:
	void add(std::string_view text);
	void add_null() {
		cells.codes.push_back(-1);
	}
	// Appends the other's cells, its codes moved onto this dictionary.
	void merge(TextGatherer &&other);

	TextCells cells;

private:
	struct Hash {
		using is_transparent = void;
		size_t operator()(std::string_view s) const {
			return std::hash<std::string_view>()(s);
		}
	};
	// A text of up to 15 bytes as two words, its length in the last byte: a feature's texts are
	// mostly short, and such a key is hashed and compared without reading the text again.
	struct Short {
		uint64_t lo = 0, hi = 0;
		bool operator==(const Short &) const = default;
	};
	static constexpr size_t kShortBytes = 15;
	int32_t code(std::string_view text);
	int32_t short_code(std::string_view text);
	int32_t new_code(std::string_view text);
	std::unordered_map<std::string, int32_t, Hash, std::equal_to<>> index_;
	// Open addressing over short keys, a power of two in size, at most half full; -1 marks a free
	// slot.
	std::vector<Short> short_keys_;
	std::vector<int32_t> short_codes_;
	size_t short_count_ = 0;
};

// One predictor over the context rows and the test rows. Numbers arrive as doubles (NaN for
// NULL); text forms are coded later, over both sides at once.
struct Predictor {
	std::string name;
	bool text = false;
	std::vector<double> train, test;
	TextCells train_text, test_text;
};

struct Matrix {
	size_t rows = 0;
	size_t cols = 0;
	std::vector<double> data; // row-major
	double at(size_t r, size_t c) const {
		return data[r * cols + c];
	}
};

// Text predictors become the codes of their text forms in byte order over both sides; NULL stays
// NaN. The matrices are row-major, one column per predictor in order.
void encode(const std::vector<Predictor> &predictors, Matrix &train, Matrix &test);

// The context's order: ascending row ids when the call carries them, else ascending encoded rows
// (NaN after every number), ties by label.
std::vector<size_t> context_order(const Matrix &train, const std::vector<double> &labels,
                                  const std::optional<std::vector<double>> &row_ids);

uint64_t splitmix64_next(uint64_t &state);

// The first n of a Fisher-Yates shuffle of `order` driven by splitmix64(seed).
std::vector<size_t> sample_context(std::vector<size_t> order, uint64_t seed, size_t n);

class LightGbm;

struct FitOptions {
	Task task = Task::Classification;
	size_t classes = 0; // classification: the number of distinct labels
	int64_t seed = 0;
	int64_t threads = 1;
	const LightGbm *lightgbm = nullptr; // the library the stand-in was prepared with; null: the own model
};

// The threads a fit over `rows` rows runs on: the requested count (the connection's `threads`),
// never more than the machine's cores, one for every kRowsPerThread rows (a few thousand rows fit
// fastest on one), and no more than the system lets start now: LightGBM's OpenMP runtime ends the
// process when it cannot create a thread its team asks for.
constexpr size_t kRowsPerThread = 10'000;
int64_t fit_threads(int64_t requested, size_t rows);

// LightGBM's parameter text for one fit over n context rows.
std::string lightgbm_parameters(const FitOptions &options, size_t n);

struct Prediction {
	int32_t code = 0;
	double value = 0.0;
	std::optional<double> score;
	std::vector<double> proba;
};

// Trains on the context (labels are class indexes or values) and predicts every test row, with
// LightGBM when the options name it, else with the own model of fallback.hpp. A context without
// columns is refused: there is no feature to fit on.
std::vector<Prediction> fit_predict(const FitOptions &options, const Matrix &context, const std::vector<double> &labels,
                                    const Matrix &test);

// The code and score of one row's class probabilities: the first greatest.
Prediction classify_row(std::vector<double> proba);

} // namespace tabfm
