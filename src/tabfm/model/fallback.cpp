/*
 * Fits on the context rows and predicts the test rows in a single call, keeping no state between
 * calls. NaN marks a missing cell: the class path leaves it out of its sums, while the regression
 * path fills it before fitting. Both paths gather column moments from the context alone, so test
 * rows never shift the fit. Predictions come back in test row order.
 */
#include "tabfm/model/fallback.hpp"

#include "vesk/infer/ridge_quantiles.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tabfm {

namespace {

struct Moments {
	double count = 0.0, mean = 0.0, m2 = 0.0; // Welford's running sums

	// The deviation is taken before the mean moves and multiplied by the one after it, so the
	// order of these lines matters. Adding 2 then 4 gives mean 3 and m2 = 2 * 1 = 2, a variance of
	// 1.
	void add(double v) {
		count += 1.0;
		const double d = v - mean;
		mean += d / count;
		m2 += d * (v - mean);
	}
	double variance() const {
		return count > 0.0 ? m2 / count : 0.0;
	}
};

// Labels are class codes held as doubles; each must lie in 0 to classes - 1, since it indexes the
// counts and the class-by-predictor moments directly.
std::vector<Prediction> naive_bayes(size_t classes, const Matrix &context, const std::vector<double> &labels,
                                    const Matrix &test) {
	const size_t p = context.cols;
	std::vector<Moments> overall(p), per_class(classes * p);
	std::vector<double> counts(classes, 0.0);
	for (size_t r = 0; r < context.rows; ++r) {
		const size_t k = static_cast<size_t>(labels[r]);
		counts[k] += 1.0;
		for (size_t c = 0; c < p; ++c) {
			const double v = context.at(r, c);
			if (!std::isnan(v)) {
				overall[c].add(v);
				per_class[k * p + c].add(v);
			}
		}
	}
	// A floor on every variance, relative to the widest predictor, keeps constant ones finite.
	double widest = 0.0;
	for (const auto &m : overall) {
		widest = std::max(widest, m.variance());
	}
	// Variances of 4 and 0 give a floor of 4e-9; when none exceeds 1 the floor is 1e-9, so it
	// stays above zero even if every predictor is constant.
	const double floor = 1e-9 * std::max(widest, 1.0);
	std::vector<Prediction> out;
	out.reserve(test.rows);
	std::vector<double> score(classes);
	for (size_t r = 0; r < test.rows; ++r) {
		for (size_t k = 0; k < classes; ++k) {
			score[k] = std::log(counts[k] / static_cast<double>(context.rows));
			for (size_t c = 0; c < p; ++c) {
				const double v = test.at(r, c);
				// A class without values of this predictor borrows the predictor's overall moments.
				const Moments &m = per_class[k * p + c].count > 0.0 ? per_class[k * p + c] : overall[c];
				// Skipping depends only on the cell and the predictor, so it drops the same term
				// from every class and the scores stay comparable.
				if (std::isnan(v) || m.count == 0.0) {
					continue;
				}
				const double var = m.variance() + floor;
				score[k] -= 0.5 * std::log(2.0 * std::numbers::pi * var) + (v - m.mean) * (v - m.mean) / (2.0 * var);
			}
		}
		// Subtracting the best log score before exponentiating avoids underflow: -1000 and -1001
		// become 1 and about 0.37, then about 0.73 and 0.27 once normalised.
		const double top = *std::max_element(score.begin(), score.end());
		std::vector<double> proba(classes);
		double total = 0.0;
		for (size_t k = 0; k < classes; ++k) {
			proba[k] = counts[k] > 0.0 ? std::exp(score[k] - top) : 0.0;
			total += proba[k];
		}
		for (double &v : proba) {
			v /= total;
		}
		out.push_back(classify_row(std::move(proba)));
	}
	return out;
}

// Missing cells take the context's column mean, so the ridge sees complete rows.
vesk::infer::Rows imputed(const Matrix &m, const std::vector<double> &means) {
	vesk::infer::Rows rows{m.rows, m.cols, m.data};
	for (size_t r = 0; r < m.rows; ++r) {
		for (size_t c = 0; c < m.cols; ++c) {
			double &v = rows.data[r * m.cols + c];
			if (std::isnan(v)) {
				v = means[c];
			}
		}
	}
	return rows;
}

std::vector<Prediction> ridge(const Matrix &context, const std::vector<double> &labels, const Matrix &test) {
	std::vector<Moments> columns(context.cols);
	for (size_t r = 0; r < context.rows; ++r) {
		for (size_t c = 0; c < context.cols; ++c) {
			if (!std::isnan(context.at(r, c))) {
				columns[c].add(context.at(r, c));
			}
		}
	}
	std::vector<double> means(context.cols);
	for (size_t c = 0; c < context.cols; ++c) {
		// A column with no values in the context keeps mean 0, so its missing cells become 0.
		means[c] = columns[c].mean;
	}
	const vesk::infer::Rows x = imputed(context, means);
	const vesk::infer::Rows t = imputed(test, means);
	const vesk::infer::ScaledRidge fit = vesk::infer::fit_scaled_ridge(x, labels, {});
	std::vector<Prediction> out(test.rows);
	for (size_t r = 0; r < test.rows; ++r) {
		out[r].value = fit.predict(t.row(r));
	}
	return out;
}

} // namespace

std::vector<Prediction> fallback_fit_predict(const FitOptions &options, const Matrix &context,
                                             const std::vector<double> &labels, const Matrix &test) {
	if (options.task == Task::Regression) {
		return ridge(context, labels, test);
	}
	return naive_bayes(options.classes, context, labels, test);
}

} // namespace tabfm
