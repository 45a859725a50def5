#pragma once
// The quantile model behind vesk_onnx_quantile_regress: standardised ridge regression fitted on
// the context rows, and the out-of-fold residuals of that fit spread around each prediction.
#include <cstddef>
#include <vector>

namespace vesk::infer {

// Row-major rows of doubles.
struct Rows {
	size_t rows = 0;
	size_t cols = 0;
	std::vector<double> data;
	const double *row(size_t r) const {
		return data.data() + r * cols;
	}
};

// Features standardised by the fitted rows' mean and population deviation (a constant feature
// keeps scale 1), then ridge with an unpenalised intercept.
struct ScaledRidge {
	std::vector<double> mean, scale, coef;
	double intercept = 0.0;

	double predict(const double *x) const;
};

// Fits on the rows of `x` listed in `use` (all when empty).
ScaledRidge fit_scaled_ridge(const Rows &x, const std::vector<double> &y, const std::vector<size_t> &use,
                             double alpha = 1.0);

// Residuals y - prediction, each from a fit without its fold: min(5, n) contiguous folds, the
// first n % k of them one row longer. One row gives a zero residual.
std::vector<double> out_of_fold_residuals(const Rows &x, const std::vector<double> &y, double alpha = 1.0);

// The residuals' quantiles at i/1000, i = 1..999, interpolated linearly between order statistics.
std::vector<double> residual_quantiles(std::vector<double> residuals);

// Per query row: its prediction from the fit on the whole context plus each residual quantile.
std::vector<std::vector<double>> ridge_quantiles(const Rows &context, const std::vector<double> &y, const Rows &queries,
                                                 double alpha = 1.0);

} // namespace vesk::infer
