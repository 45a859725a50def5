/*
 * Predicts 999 quantiles for each query row from labelled context rows. One ridge regression on
 * all the context gives the point prediction, and further fits that each leave out a block of rows
 * give residuals on rows the model has not seen. The quantiles of those residuals are added to
 * every prediction, so all queries share one spread and differ only by a shift. Labels and context
 * rows are matched by index.
 */
#include "vesk/infer/ridge_quantiles.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace vesk::infer {

namespace {

// Solves the symmetric positive definite system a x = b in place (a is n x n, row-major).
std::vector<double> cholesky_solve(std::vector<double> a, std::vector<double> b, size_t n) {
	// Builds the factor L of a = L * L^T column by column in the lower triangle; the upper one is
	// never read. For [[4, 2], [2, 5]] the factor is [[2, 0], [1, 2]].
	for (size_t j = 0; j < n; ++j) {
		double d = a[j * n + j];
		for (size_t k = 0; k < j; ++k) {
			d -= a[j * n + k] * a[j * n + k];
		}
		if (d <= 0.0) {
			throw std::runtime_error("the ridge system is not positive definite");
		}
		d = std::sqrt(d);
		a[j * n + j] = d;
		for (size_t i = j + 1; i < n; ++i) {
			double s = a[i * n + j];
			for (size_t k = 0; k < j; ++k) {
				s -= a[i * n + k] * a[j * n + k];
			}
			a[i * n + j] = s / d;
		}
	}
	// Forward substitution solves L * y = b, leaving y in b.
	for (size_t i = 0; i < n; ++i) {
		double s = b[i];
		for (size_t k = 0; k < i; ++k) {
			s -= a[i * n + k] * b[k];
		}
		b[i] = s / a[i * n + i];
	}
	// Back substitution solves L^T * x = y. The transpose is read from the lower triangle by
	// swapping the indices, and going from the last row up means each b[k] used is already final.
	for (size_t i = n; i-- > 0;) {
		double s = b[i];
		for (size_t k = i + 1; k < n; ++k) {
			s -= a[k * n + i] * b[k];
		}
		b[i] = s / a[i * n + i];
	}
	return b;
}

} // namespace

double ScaledRidge::predict(const double *x) const {
	double v = intercept;
	for (size_t c = 0; c < coef.size(); ++c) {
		v += coef[c] * (x[c] - mean[c]) / scale[c];
	}
	return v;
}

ScaledRidge fit_scaled_ridge(const Rows &x, const std::vector<double> &y, const std::vector<size_t> &use,
                             double alpha) {
	// An empty `use` selects every row, so a caller with a subset must make sure that it is not
	// empty.
	std::vector<size_t> rows = use;
	if (rows.empty()) {
		rows.resize(x.rows);
		std::iota(rows.begin(), rows.end(), size_t{0});
	}
	const size_t n = rows.size(), p = x.cols;
	const double count = static_cast<double>(n);
	ScaledRidge m;
	m.mean.assign(p, 0.0);
	m.scale.assign(p, 1.0);
	for (size_t r : rows) {
		for (size_t c = 0; c < p; ++c) {
			m.mean[c] += x.row(r)[c];
		}
	}
	for (double &v : m.mean) {
		v /= count;
	}
	for (size_t c = 0; c < p; ++c) {
		double var = 0.0;
		for (size_t r : rows) {
			const double d = x.row(r)[c] - m.mean[c];
			var += d * d;
		}
		var /= count;
		// Deviations within rounding of a constant column are no spread.
		const double bound = count * DBL_EPSILON * var + std::pow(count * m.mean[c] * DBL_EPSILON, 2);
		// A constant column keeps scale 1, which avoids dividing by about zero and blowing
		// rounding noise up into a feature.
		m.scale[c] = var <= bound ? 1.0 : std::sqrt(var);
	}
	// Standardised columns, centred again as the ridge fit does.
	std::vector<double> z(n * p);
	std::vector<double> z_mean(p, 0.0);
	double y_mean = 0.0;
	for (size_t i = 0; i < n; ++i) {
		for (size_t c = 0; c < p; ++c) {
			z[i * p + c] = (x.row(rows[i])[c] - m.mean[c]) / m.scale[c];
			z_mean[c] += z[i * p + c];
		}
		y_mean += y[rows[i]];
	}
	for (double &v : z_mean) {
		v /= count;
	}
	y_mean /= count;
	std::vector<double> gram(p * p, 0.0), rhs(p, 0.0);
	for (size_t i = 0; i < n; ++i) {
		const double yc = y[rows[i]] - y_mean;
		for (size_t a = 0; a < p; ++a) {
			const double za = z[i * p + a] - z_mean[a];
			rhs[a] += za * yc;
			// The matrix is symmetric, so only its lower half is summed here and mirrored below.
			for (size_t b = 0; b <= a; ++b) {
				gram[a * p + b] += za * (z[i * p + b] - z_mean[b]);
			}
		}
	}
	for (size_t a = 0; a < p; ++a) {
		for (size_t b = 0; b < a; ++b) {
			gram[b * p + a] = gram[a * p + b];
		}
		// A positive alpha keeps the system positive definite even when columns are constant or
		// depend on one another. The intercept is not penalised, as it stays out of the system.
		gram[a * p + a] += alpha;
	}
	m.coef = p ? cholesky_solve(std::move(gram), std::move(rhs), p) : std::vector<double>();
	// Undoes the second centring, so that predict() needs only the mean and scale of the original
	// columns.
	m.intercept = y_mean;
	for (size_t c = 0; c < p; ++c) {
		m.intercept -= z_mean[c] * m.coef[c];
	}
	return m;
}

std::vector<double> out_of_fold_residuals(const Rows &x, const std::vector<double> &y, double alpha) {
	const size_t n = y.size();
	std::vector<double> residuals(n, 0.0);
	// One row leaves nothing to train on, and an empty training list would mean all rows to
	// fit_scaled_ridge. From two rows on there are at least two folds, so `train` is never empty.
	if (n < 2) {
		return residuals;
	}
	const size_t k = std::min<size_t>(5, n);
	size_t start = 0;
	for (size_t f = 0; f < k; ++f) {
		// Folds are contiguous blocks, and the first n % k take one row more: 12 rows split into
		// 3, 3, 2, 2, 2.
		const size_t len = n / k + (f < n % k ? 1 : 0);
		std::vector<size_t> train;
		train.reserve(n - len);
		for (size_t r = 0; r < n; ++r) {
			if (r < start || r >= start + len) {
				train.push_back(r);
			}
		}
		const ScaledRidge m = fit_scaled_ridge(x, y, train, alpha);
		for (size_t r = start; r < start + len; ++r) {
			residuals[r] = y[r] - m.predict(x.row(r));
		}
		start += len;
	}
	return residuals;
}

std::vector<double> residual_quantiles(std::vector<double> residuals) {
	std::sort(residuals.begin(), residuals.end());
	std::vector<double> out(999, 0.0);
	if (residuals.empty()) {
		return out;
	}
	const double last = static_cast<double>(residuals.size() - 1);
	for (int i = 1; i <= 999; ++i) {
		// Interpolates linearly between sorted residuals, with out[i - 1] holding the quantile i /
		// 1000. With five residuals, i = 100 gives h = 0.4, four tenths of the way from the first
		// to the second. The clamp on `hi` matters for a single residual, where lo + 1 is past the
		// end.
		const double h = last * (i / 1000.0);
		const size_t lo = static_cast<size_t>(std::floor(h));
		const size_t hi = std::min(lo + 1, residuals.size() - 1);
		const double t = h - static_cast<double>(lo);
		out[i - 1] = residuals[lo] + (residuals[hi] - residuals[lo]) * t;
	}
	return out;
}

std::vector<std::vector<double>> ridge_quantiles(const Rows &context, const std::vector<double> &y, const Rows &queries,
                                                 double alpha) {
	if (y.empty()) {
		throw std::runtime_error("no context row has a label");
	}
	const ScaledRidge m = fit_scaled_ridge(context, y, {}, alpha);
	// Residuals of the full fit on its own training rows would tend to understate the error, hence
	// the held-out ones. With a single context row they are all zero, and each quantile equals the
	// prediction.
	const std::vector<double> q = residual_quantiles(out_of_fold_residuals(context, y, alpha));
	std::vector<std::vector<double>> out(queries.rows);
	for (size_t r = 0; r < queries.rows; ++r) {
		const double p = m.predict(queries.row(r));
		out[r].resize(q.size());
		for (size_t i = 0; i < q.size(); ++i) {
			out[r][i] = p + q[i];
		}
	}
	return out;
}

} // namespace vesk::infer
