#pragma once
// kelvo_duckdb.reasoners.predictive.predictive_metrics: the one table of validation metrics every
// predictive estimator names, the checks on a requested name, and the metrics computed on numpy
// alone. A metric without a value on a split is none, never a made-up number.
#include "kelvo/common/core/python.hpp"

#include <optional>
#include <string>

namespace kelvo::predictive {

inline constexpr const char *kMetricsModule = "kelvo_duckdb.reasoners.predictive.predictive_metrics";

// "regression" or "classification": the two kinds every task type collapses onto.
std::string task_kind(nb::handle task_type);

// The normalised metric name, or none for None; ValueError for a name outside the table or of
// the other kind, naming the arguments as the caller passed them.
std::optional<std::string> validate_eval_metric(nb::handle eval_metric, nb::handle task_type);

// Whether a larger value of the metric is better; KeyError for a name outside the table.
bool metric_higher_is_better(const std::string &name);

// Truth and predictions encoded as integers of one label domain.
nb::object align_classification_labels(nb::handle y_true, nb::handle y_pred);

// The metric `name` on the split, or none when it has no value there.
std::optional<double> compute_metric(const std::string &name, nb::handle y_true, nb::handle y_pred, nb::handle y_score);

// "<name>: <value .6f>", or the not-computable line.
std::string format_metric(const std::string &name, std::optional<double> value);

} // namespace kelvo::predictive
