/*
 * Turns one call's predictors into numeric matrices, settles which context rows are used, and
 * predicts the test rows from them. TextGatherer first gives the texts of each side codes of their
 * own; encode then replaces these with ranks shared by both sides, so that a code means the same
 * in training and in prediction. context_order and sample_context work on row indexes only and
 * leave the matrix as it is. fit_predict comes last and answers from a constant, the fallback
 * model or LightGBM, with fit_threads bounding the threads of the last.
 */
#include "tabfm/model/model.hpp"

#include "tabfm/model/fallback.hpp"
#include "tabfm/model/lightgbm.hpp"
#include "vesk/common/threads.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace tabfm {

namespace {

// Updates per LightGBM fit; passed to LightGbmFit as an argument of its own, not through the
// parameter text.
constexpr int kRounds = 100;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A text predictor's cells on each side as doubles: the codes of their texts in byte order over both
// sides, NaN for NULL.
void code_texts(const Predictor &p, std::vector<double> &train, std::vector<double> &test) {
	// Each distinct text once, tagged with its side and index there, sorted by its bytes.
	struct Entry {
		// Views into the predictor's dictionaries, which stay unchanged while the entries live.
		std::string_view text;
		bool test_side;
		size_t index;
	};
	std::vector<Entry> entries;
	entries.reserve(p.train_text.dictionary.size() + p.test_text.dictionary.size());
	for (const auto *side : {&p.train_text, &p.test_text}) {
		for (size_t i = 0; i < side->dictionary.size(); ++i) {
			entries.push_back({side->dictionary[i], side == &p.test_text, i});
		}
	}
	// Sorting brings a text found on both sides together, so the loop below gives both entries one
	// code. Train {"b", "a"} and test {"c", "b"} sort to a, b, b, c with codes 0, 1, 1, 2, which
	// makes train_codes {1, 0} and test_codes {2, 1}.
	std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.text < b.text; });
	std::vector<double> train_codes(p.train_text.dictionary.size()), test_codes(p.test_text.dictionary.size());
	double next = -1.0;
	for (size_t e = 0; e < entries.size(); ++e) {
		if (e == 0 || entries[e].text != entries[e - 1].text) {
			++next;
		}
		(entries[e].test_side ? test_codes : train_codes)[entries[e].index] = next;
	}
	auto column = [&](const TextCells &cells, const std::vector<double> &codes, std::vector<double> &out) {
		out.resize(cells.codes.size());
		for (size_t r = 0; r < cells.codes.size(); ++r) {
			// The sign is tested before the cast, since -1 as a size_t would index far outside the
			// codes.
			out[r] = cells.codes[r] < 0 ? kNaN : codes[static_cast<size_t>(cells.codes[r])];
		}
	};
	column(p.train_text, train_codes, train);
	column(p.test_text, test_codes, test);
}

// A short text's first slot among `slots`, a power of two.
template <class Key>
size_t slot_of(const Key &key, size_t slots) {
	// The low bits of a product depend only on the low bits of its factors, so the shift below
	// folds higher bits down before the mask keeps the lowest ones. The mask stands in for a
	// modulo only while `slots` is a power of two.
	const uint64_t h = (key.lo * 0x9E3779B97F4A7C15ULL) ^ (key.hi * 0xC2B2AE3D27D4EB4FULL);
	return static_cast<size_t>((h ^ (h >> 29)) & (slots - 1));
}

// NaN sorts after every number, so the order is total.
int compare_cell(double a, double b) {
	// With a plain `<`, NaN would tie with 1 and with 2 although 1 < 2, which breaks the ordering
	// that the standard sorts require. Two NaNs compare equal here.
	const bool na = std::isnan(a), nb = std::isnan(b);
	if (na || nb) {
		return na == nb ? 0 : (na ? 1 : -1);
	}
	return a < b ? -1 : (a > b ? 1 : 0);
}

} // namespace

// The code is the dictionary's size before the append, hence the new text's index. Callers look
// the text up first; a text added twice would get two codes.
int32_t TextGatherer::new_code(std::string_view text) {
	const auto code = static_cast<int32_t>(cells.dictionary.size());
	cells.dictionary.emplace_back(text);
	return code;
}

// Takes at most 15 bytes, which code() ensures; the 16th byte is kept for the length. "ab" becomes
// its two bytes, thirteen zeros and a 2, so a text that itself ends in zero bytes still differs
// from its shorter form.
int32_t TextGatherer::short_code(std::string_view text) {
	char bytes[16] = {};
	std::memcpy(bytes, text.data(), text.size());
	bytes[15] = static_cast<char>(text.size());
	Short key;
	std::memcpy(&key.lo, bytes, 8);
	std::memcpy(&key.hi, bytes + 8, 8);
	// The first call finds 0 slots and allocates 64, so slot_of never gets an empty table. 64
	// slots take 32 keys; with those in, the next call doubles the table to 128.
	if (2 * (short_count_ + 1) > short_keys_.size()) {
		// Grown before it is half full, so that a probe ends soon at a free slot.
		std::vector<Short> keys = std::move(short_keys_);
		std::vector<int32_t> codes = std::move(short_codes_);
		short_keys_.assign(std::max<size_t>(64, 2 * keys.size()), Short{});
		short_codes_.assign(short_keys_.size(), -1);
		for (size_t i = 0; i < keys.size(); ++i) {
			if (codes[i] >= 0) {
				// A key's slot depends on the table's size, so each one is placed anew. The old
				// keys are distinct, so a free slot is all this probe looks for.
				size_t at = slot_of(keys[i], short_keys_.size());
				while (short_codes_[at] >= 0) {
					at = (at + 1) & (short_keys_.size() - 1);
				}
				short_keys_[at] = keys[i];
				short_codes_[at] = codes[i];
			}
		}
	}
	// Ends without a bound of its own because the growth above leaves free slots. Reaching one
	// proves the key absent, as keys are never removed singly.
	for (size_t at = slot_of(key, short_keys_.size());; at = (at + 1) & (short_keys_.size() - 1)) {
		if (short_codes_[at] < 0) {
			short_keys_[at] = key;
			short_codes_[at] = new_code(text);
			++short_count_;
			return short_codes_[at];
		}
		if (short_keys_[at] == key) {
			return short_codes_[at];
		}
	}
}

int32_t TextGatherer::code(std::string_view text) {
	if (text.size() <= kShortBytes) {
		return short_code(text);
	}
	// The transparent hash lets the lookup run on the view, without building a string for a text
	// already known.
	auto found = index_.find(text);
	if (found != index_.end()) {
		return found->second;
	}
	const int32_t code = new_code(text);
	// The map keeps its own copy of the text, so the dictionary may move its strings as it grows.
	index_.emplace(cells.dictionary.back(), code);
	return code;
}

void TextGatherer::add(std::string_view text) {
	cells.codes.push_back(code(text));
}

void TextGatherer::merge(TextGatherer &&other) {
	// Each distinct text is looked up once, then the cells are only translated. With {a, b} here
	// and {b, c} there, `moved` is {1, 2}, and the other's cells 0, 1, -1 are appended as 1, 2,
	// -1.
	std::vector<int32_t> moved(other.cells.dictionary.size());
	for (size_t i = 0; i < moved.size(); ++i) {
		moved[i] = code(other.cells.dictionary[i]);
	}
	for (int32_t c : other.cells.codes) {
		cells.codes.push_back(c < 0 ? c : moved[static_cast<size_t>(c)]);
	}
}

void encode(const std::vector<Predictor> &predictors, Matrix &train, Matrix &test) {
	const size_t cols = predictors.size();
	// The first predictor sets the row count for all; the others must have as many cells, since
	// rows_of reads them unchecked.
	const size_t train_rows =
	    cols ? (predictors[0].text ? predictors[0].train_text.codes.size() : predictors[0].train.size()) : 0;
	const size_t test_rows =
	    cols ? (predictors[0].text ? predictors[0].test_text.codes.size() : predictors[0].test.size()) : 0;
	// Every predictor as one column of doubles first, then the rows written in turn: writing a
	// column at a time into the row-major matrix would touch a cache line per cell.
	std::vector<std::vector<double>> coded_train(cols), coded_test(cols);
	std::vector<const double *> train_columns(cols), test_columns(cols);
	for (size_t c = 0; c < cols; ++c) {
		const Predictor &p = predictors[c];
		if (p.text) {
			code_texts(p, coded_train[c], coded_test[c]);
		}
		// Numeric columns are read in place, coded ones from vectors that are not resized after
		// this point, so the pointers hold until the rows are written.
		train_columns[c] = p.text ? coded_train[c].data() : p.train.data();
		test_columns[c] = p.text ? coded_test[c].data() : p.test.data();
	}
	auto rows_of = [&](size_t rows, const std::vector<const double *> &columns, Matrix &m) {
		m = Matrix{rows, cols, std::vector<double>(rows * cols)};
		double *out = m.data.data();
		for (size_t r = 0; r < rows; ++r) {
			for (size_t c = 0; c < cols; ++c) {
				*out++ = columns[c][r];
			}
		}
	};
	rows_of(train_rows, train_columns, train);
	rows_of(test_rows, test_columns, test);
}

std::vector<size_t> context_order(const Matrix &train, const std::vector<double> &labels,
                                  const std::optional<std::vector<double>> &row_ids) {
	// Expects one label per matrix row. The result lists row indexes: ids {5, NaN, 2} give the
	// order 2, 0, 1.
	std::vector<size_t> order(labels.size());
	std::iota(order.begin(), order.end(), size_t{0});
	auto by_row = [&](size_t a, size_t b) {
		for (size_t c = 0; c < train.cols; ++c) {
			if (int cmp = compare_cell(train.at(a, c), train.at(b, c))) {
				return cmp < 0;
			}
		}
		return compare_cell(labels[a], labels[b]) < 0;
	};
	if (row_ids) {
		const auto &ids = *row_ids;
		std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
			// Equal ids fall through to the row's cells and then its label; rows equal in all of
			// these keep their input order through the stable sort.
			if (int cmp = compare_cell(ids[a], ids[b])) {
				return cmp < 0;
			}
			return by_row(a, b);
		});
	} else {
		std::stable_sort(order.begin(), order.end(), by_row);
	}
	return order;
}

// Advances the caller's state, so successive calls give successive numbers; the unsigned
// arithmetic wraps around by definition.
uint64_t splitmix64_next(uint64_t &state) {
	state += 0x9E3779B97F4A7C15ULL;
	uint64_t z = state;
	z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
	z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
	return z ^ (z >> 31);
}

std::vector<size_t> sample_context(std::vector<size_t> order, uint64_t seed, size_t n) {
	uint64_t state = seed;
	// The shuffle fills positions from the back, so the first n are settled last and it has to run
	// to the end even for a small n. An n at or above the size returns all rows, still shuffled.
	for (size_t i = order.size(); i > 1; --i) {
		// j may equal i - 1, which leaves the entry where it is.
		const size_t j = static_cast<size_t>(splitmix64_next(state) % i);
		std::swap(order[i - 1], order[j]);
	}
	if (n < order.size()) {
		order.resize(n);
	}
	return order;
}

std::string lightgbm_parameters(const FitOptions &options, size_t n) {
	std::string objective;
	if (options.task == Task::Regression) {
		objective = "objective=regression";
	} else if (options.classes <= 2) {
		// Binary yields one value per row and multiclass one per class; fit_predict sizes its
		// outputs by the same split.
		objective = "objective=binary";
	} else {
		objective = "objective=multiclass num_class=" + std::to_string(options.classes);
	}
	// A tenth of the rows, held between 1 and 20: n = 5 gives 1, n = 50 gives 5, n = 1000 gives
	// 20.
	const size_t min_leaf = std::min<size_t>(20, std::max<size_t>(1, n / 10));
	return objective + " learning_rate=0.1 num_leaves=31 min_data_in_leaf=" + std::to_string(min_leaf) +
	       " min_data_in_bin=1 max_bin=255 feature_pre_filter=false deterministic=true force_col_wise=true"
	       " num_threads=" +
	       std::to_string(options.threads) + " seed=" + std::to_string(options.seed) + " verbosity=-1";
}

int64_t fit_threads(int64_t requested, size_t rows) {
	// 25,000 rows allow 2 threads however many are requested; below 10,000 the division gives 0,
	// which is raised to 1 and returns without a probe.
	const unsigned want = std::min<unsigned>(vesk::thread_count(requested),
	                                         static_cast<unsigned>(std::max<size_t>(1, rows / kRowsPerThread)));
	if (want <= 1) {
		return 1;
	}
	// The probe's threads wait until all have started, so that they count what can run at once.
	std::mutex mutex;
	std::condition_variable started_all;
	bool go = false;
	std::vector<std::thread> probe;
	// One fewer than wanted, because the calling thread counts as well; it is added back in the
	// result.
	const unsigned started = vesk::start_threads(probe, want - 1, [&](unsigned) {
		return [&] {
			std::unique_lock<std::mutex> lock(mutex);
			started_all.wait(lock, [&] { return go; });
		};
	});
	{
		// Set under the mutex, so a probe thread cannot check the flag, miss the change and then
		// sleep past the notification.
		std::lock_guard<std::mutex> lock(mutex);
		go = true;
	}
	started_all.notify_all();
	for (auto &t : probe) {
		t.join();
	}
	return static_cast<int64_t>(started) + 1;
}

Prediction classify_row(std::vector<double> proba) {
	Prediction p;
	size_t best = 0;
	for (size_t k = 1; k < proba.size(); ++k) {
		// The strict comparison keeps the lowest index on a tie: {0.4, 0.4, 0.2} gives code 0.
		if (proba[k] > proba[best]) {
			best = k;
		}
	}
	p.code = static_cast<int32_t>(best);
	// Read before `proba` is moved away below. Without probabilities the code is 0 and the score
	// 0.0.
	p.score = proba.empty() ? 0.0 : proba[best];
	p.value = static_cast<double>(best);
	p.proba = std::move(proba);
	return p;
}

std::vector<Prediction> fit_predict(const FitOptions &options, const Matrix &context, const std::vector<double> &labels,
                                    const Matrix &test) {
	std::vector<Prediction> out;
	out.reserve(test.rows);
	if (context.cols == 0 || test.cols != context.cols) {
		throw std::runtime_error("no feature to fit on");
	}
	// A single class leaves nothing to learn, so each test row gets it with probability 1,
	// whichever model the options name.
	if (options.task == Task::Classification && options.classes == 1) {
		for (size_t r = 0; r < test.rows; ++r) {
			out.push_back(classify_row({1.0}));
		}
		return out;
	}
	if (!options.lightgbm) {
		return fallback_fit_predict(options, context, labels, test);
	}
	std::vector<float> y(labels.begin(), labels.end());
	FitOptions sized = options;
	// Sized by the larger matrix, as training and prediction share the one thread count.
	sized.threads = fit_threads(options.threads, std::max(context.rows, test.rows));
	const Matrix &x = context, &t = test;
	LightGbmFit fit(*options.lightgbm, lightgbm_parameters(sized, x.rows), x.data, x.rows, x.cols, y, kRounds,
	                sized.threads);
	if (options.task == Task::Regression) {
		// Regression fills in the value alone; score and probabilities stay empty.
		for (double v : fit.predict(t.data, t.rows, t.cols, 1)) {
			Prediction p;
			p.value = v;
			out.push_back(std::move(p));
		}
		return out;
	}
	const size_t k = options.classes;
	const size_t outputs = k == 2 ? 1 : k;
	const std::vector<double> raw = fit.predict(t.data, t.rows, t.cols, outputs);
	for (size_t r = 0; r < test.rows; ++r) {
		if (k == 2) {
			// The single output is the probability of class 1: 0.3 becomes {0.7, 0.3}, so code 0
			// with score 0.7.
			out.push_back(classify_row({1.0 - raw[r], raw[r]}));
		} else {
			// Row r owns k neighbouring values; with k = 3, row 2 takes those at 6 to 8.
			out.push_back(classify_row(std::vector<double>(raw.begin() + r * k, raw.begin() + (r + 1) * k)));
		}
	}
	return out;
}

} // namespace tabfm
