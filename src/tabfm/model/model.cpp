#include "tabfm/model/model.hpp"

#include "tabfm/model/fallback.hpp"
#include "tabfm/model/lightgbm.hpp"
#include "vesk/common/threads.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace tabfm {

namespace {

constexpr int kRounds = 100;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void code_texts(const Predictor &p, size_t col, Matrix &train, Matrix &test) {
	// Each distinct text once, tagged with its side and index there, sorted by its bytes.
	struct Entry {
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
	std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.text < b.text; });
	std::vector<double> train_codes(p.train_text.dictionary.size()), test_codes(p.test_text.dictionary.size());
	double next = -1.0;
	for (size_t e = 0; e < entries.size(); ++e) {
		if (e == 0 || entries[e].text != entries[e - 1].text) {
			++next;
		}
		(entries[e].test_side ? test_codes : train_codes)[entries[e].index] = next;
	}
	auto fill = [&](const TextCells &cells, const std::vector<double> &codes, Matrix &m) {
		for (size_t r = 0; r < cells.codes.size(); ++r) {
			m.data[r * m.cols + col] = cells.codes[r] < 0 ? kNaN : codes[static_cast<size_t>(cells.codes[r])];
		}
	};
	fill(p.train_text, train_codes, train);
	fill(p.test_text, test_codes, test);
}

// NaN sorts after every number, so the order is total.
int compare_cell(double a, double b) {
	const bool na = std::isnan(a), nb = std::isnan(b);
	if (na || nb) {
		return na == nb ? 0 : (na ? 1 : -1);
	}
	return a < b ? -1 : (a > b ? 1 : 0);
}

} // namespace

int32_t TextGatherer::code(std::string_view text) {
	auto found = index_.find(text);
	if (found != index_.end()) {
		return found->second;
	}
	const auto code = static_cast<int32_t>(cells.dictionary.size());
	cells.dictionary.emplace_back(text);
	index_.emplace(cells.dictionary.back(), code);
	return code;
}

void TextGatherer::add(std::string_view text) {
	cells.codes.push_back(code(text));
}

void TextGatherer::merge(TextGatherer &&other) {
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
	const size_t train_rows =
	    cols ? (predictors[0].text ? predictors[0].train_text.codes.size() : predictors[0].train.size()) : 0;
	const size_t test_rows =
	    cols ? (predictors[0].text ? predictors[0].test_text.codes.size() : predictors[0].test.size()) : 0;
	train = Matrix{train_rows, cols, std::vector<double>(train_rows * cols)};
	test = Matrix{test_rows, cols, std::vector<double>(test_rows * cols)};
	for (size_t c = 0; c < cols; ++c) {
		const Predictor &p = predictors[c];
		if (p.text) {
			code_texts(p, c, train, test);
			continue;
		}
		for (size_t r = 0; r < train_rows; ++r) {
			train.data[r * cols + c] = p.train[r];
		}
		for (size_t r = 0; r < test_rows; ++r) {
			test.data[r * cols + c] = p.test[r];
		}
	}
}

std::vector<size_t> context_order(const Matrix &train, const std::vector<double> &labels,
                                  const std::optional<std::vector<double>> &row_ids) {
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

uint64_t splitmix64_next(uint64_t &state) {
	state += 0x9E3779B97F4A7C15ULL;
	uint64_t z = state;
	z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
	z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
	return z ^ (z >> 31);
}

std::vector<size_t> sample_context(std::vector<size_t> order, uint64_t seed, size_t n) {
	uint64_t state = seed;
	for (size_t i = order.size(); i > 1; --i) {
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
		objective = "objective=binary";
	} else {
		objective = "objective=multiclass num_class=" + std::to_string(options.classes);
	}
	const size_t min_leaf = std::min<size_t>(20, std::max<size_t>(1, n / 10));
	return objective + " learning_rate=0.1 num_leaves=31 min_data_in_leaf=" + std::to_string(min_leaf) +
	       " min_data_in_bin=1 max_bin=255 feature_pre_filter=false deterministic=true force_col_wise=true"
	       " num_threads=" +
	       std::to_string(options.threads) + " seed=" + std::to_string(options.seed) + " verbosity=-1";
}

int64_t fit_threads(int64_t requested, size_t rows) {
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
	const unsigned started = vesk::start_threads(probe, want - 1, [&](unsigned) {
		return [&] {
			std::unique_lock<std::mutex> lock(mutex);
			started_all.wait(lock, [&] { return go; });
		};
	});
	{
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
		if (proba[k] > proba[best]) {
			best = k;
		}
	}
	p.code = static_cast<int32_t>(best);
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
	sized.threads = fit_threads(options.threads, std::max(context.rows, test.rows));
	const Matrix &x = context, &t = test;
	LightGbmFit fit(*options.lightgbm, lightgbm_parameters(sized, x.rows), x.data, x.rows, x.cols, y, kRounds,
	                sized.threads);
	if (options.task == Task::Regression) {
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
			out.push_back(classify_row({1.0 - raw[r], raw[r]}));
		} else {
			out.push_back(classify_row(std::vector<double>(raw.begin() + r * k, raw.begin() + (r + 1) * k)));
		}
	}
	return out;
}

} // namespace tabfm
