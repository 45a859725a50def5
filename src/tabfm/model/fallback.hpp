#pragma once
// The stand-in's own model for a machine without LightGBM: Gaussian naive Bayes over the
// predictors for classes, standardised ridge regression for values. Deterministic, one pass.
#include "tabfm/model/model.hpp"

namespace tabfm {

std::vector<Prediction> fallback_fit_predict(const FitOptions &options, const Matrix &context,
                                             const std::vector<double> &labels, const Matrix &test);

} // namespace tabfm
