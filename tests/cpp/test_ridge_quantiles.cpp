// The quantile model's math: the standardised ridge fit, its out-of-fold residuals over
// contiguous folds and the residual quantiles added to each prediction.
#include "vesk/infer/ridge_quantiles.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

using namespace vesk::infer;

TEST(RidgeQuantiles, ScaledRidgeMatchesItsClosedForm) {
	// x = 1..5, y = 2x + 1: z = (x - 3) / sqrt(2), coef = sum(z * (y - 7)) / (n + alpha).
	Rows x{5, 1, {1, 2, 3, 4, 5}};
	const std::vector<double> y = {3, 5, 7, 9, 11};
	const ScaledRidge m = fit_scaled_ridge(x, y, {});
	EXPECT_NEAR(m.coef[0], 10.0 * std::sqrt(2.0) / 6.0, 1e-12);
	const double at_six = 6.0;
	EXPECT_NEAR(m.predict(&at_six), 7.0 + 10.0 / 6.0 * 3.0, 1e-12);
}

TEST(RidgeQuantiles, ConstantColumnsKeepUnitScaleAndTwoFeaturesSolveJointly) {
	Rows x{4, 2, {1, 7, 2, 7, 3, 7, 4, 7}};
	const ScaledRidge m = fit_scaled_ridge(x, {1, 2, 3, 4}, {});
	EXPECT_EQ(m.scale[1], 1.0);
	EXPECT_NEAR(m.coef[1], 0.0, 1e-15);
	EXPECT_NEAR(m.intercept, 2.5, 1e-12);
}

TEST(RidgeQuantiles, FoldsAreContiguousAndEachRowIsPredictedWithoutItself) {
	// Two rows, two folds: each fit sees one row, a constant, so it predicts that row's label.
	Rows two{2, 1, {0, 1}};
	EXPECT_EQ(out_of_fold_residuals(two, {3, 8}), (std::vector<double>{-5, 5}));
	// Seven rows give folds of 2, 2, 1, 1, 1: a label pattern that only those folds leave at zero.
	Rows seven{7, 0, {}};
	const auto r = out_of_fold_residuals(seven, {1, 1, 2, 2, 3, 3, 3});
	// Fold 0 (rows 0-1) is predicted by the mean of rows 2..6 = 13/5.
	EXPECT_NEAR(r[0], 1 - 13.0 / 5, 1e-12);
	EXPECT_NEAR(r[1], 1 - 13.0 / 5, 1e-12);
	// Fold 2 is row 4 alone: the mean of the other six = 12/6.
	EXPECT_NEAR(r[4], 3 - 12.0 / 6, 1e-12);
	Rows one{1, 1, {4}};
	EXPECT_EQ(out_of_fold_residuals(one, {2}), std::vector<double>{0.0});
}

TEST(RidgeQuantiles, QuantilesInterpolateBetweenOrderStatistics) {
	const auto q = residual_quantiles({10, 0});
	ASSERT_EQ(q.size(), 999u);
	EXPECT_NEAR(q[0], 0.01, 1e-12);
	EXPECT_NEAR(q[499], 5.0, 1e-12);
	EXPECT_NEAR(q[998], 9.99, 1e-12);
	const auto three = residual_quantiles({-1, 2, 0});
	EXPECT_NEAR(three[249], -0.5, 1e-12); // h = 0.5 between -1 and 0
	EXPECT_NEAR(three[749], 1.0, 1e-12);  // h = 1.5 between 0 and 2
}

TEST(RidgeQuantiles, EachQueryGetsItsPredictionPlusTheResidualQuantiles) {
	Rows context{1, 1, {4}};
	Rows queries{2, 1, {0, 9}};
	const auto out = ridge_quantiles(context, {2.5}, queries);
	ASSERT_EQ(out.size(), 2u);
	for (const auto &q : out) {
		ASSERT_EQ(q.size(), 999u);
		EXPECT_EQ(q.front(), 2.5);
		EXPECT_EQ(q.back(), 2.5);
	}
	EXPECT_THROW(ridge_quantiles(Rows{0, 1, {}}, {}, queries), std::runtime_error);
}
