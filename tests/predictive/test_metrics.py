"""The metric table, the checks on a requested metric name, label alignment and the metrics."""

import math

import numpy as np
import pytest
from sklearn import metrics as sk

from kelvo_duckdb.reasoners.predictive import predictive_metrics as pm

CLASSIFICATION = "accuracy, f1, macro_f1, precision, recall, roc_auc"
REGRESSION = "mae, mse, r2, rmse"

# ---- the table and name checks -------------------------------------------------------------------


def test_table_rows_and_directions():
    assert list(pm._METRICS) == [
        "accuracy", "roc_auc", "macro_f1", "f1", "precision", "recall", "rmse", "mse", "mae", "r2",
    ]
    assert {n for n, (kind, _) in pm._METRICS.items() if kind == "regression"} == {"rmse", "mse", "mae", "r2"}
    assert [n for n in pm._METRICS if not pm.higher_is_better(n)] == ["rmse", "mse", "mae"]
    for name in ["RMSE", " rmse", None, "auc"]:
        with pytest.raises(KeyError):
            pm.higher_is_better(name)


@pytest.mark.parametrize(
    "task_type, kind",
    [
        ("regression", "regression"),
        ("logistic_regression", "regression"),
        ("binary_classification", "classification"),
        ("multiclass_classification", "classification"),
        ("classification", "classification"),
        ("Regression", "classification"),
        ("", "classification"),
        (None, "classification"),
    ],
)
def test_task_kind_and_supported_names(task_type, kind):
    assert pm._task_kind(task_type) == kind
    assert ", ".join(pm.supported_metrics(task_type)) == (REGRESSION if kind == "regression" else CLASSIFICATION)


@pytest.mark.parametrize(
    "metric, task_type, expected",
    [
        (None, "no such task", None),
        (" ROC_AUC ", "binary_classification", "roc_auc"),
        ("roc_auc", "multiclass_classification", "roc_auc"),
        ("accuracy", None, "accuracy"),
        ("accuracy", "Regression", "accuracy"),
        ("R2", "regression", "r2"),
    ],
)
def test_validate_accepts_and_normalises(metric, task_type, expected):
    assert pm.validate_eval_metric(metric, task_type) == expected


@pytest.mark.parametrize(
    "metric, task_type, message",
    [
        (
            "auc",
            "binary_classification",
            "eval_metric='auc' is not a supported metric. Supported for task_type='binary_classification': "
            f"{CLASSIFICATION}.",
        ),
        (
            "RMSE",
            "binary_classification",
            "eval_metric='RMSE' is a regression metric, but task_type='binary_classification' is a classification "
            f"task. Supported here: {CLASSIFICATION}.",
        ),
        (
            "r2",
            "classification",
            "eval_metric='r2' is a regression metric, but task_type='classification' is a classification task. "
            f"Supported here: {CLASSIFICATION}.",
        ),
        (
            "auc",
            "regression",
            f"eval_metric='auc' is not a supported metric. Supported for task_type='regression': {REGRESSION}.",
        ),
        (5, None, f"eval_metric=5 is not a supported metric. Supported for task_type=None: {CLASSIFICATION}."),
    ],
)
def test_validate_refusals_are_exact(metric, task_type, message):
    with pytest.raises(ValueError) as info:
        pm.validate_eval_metric(metric, task_type)
    assert str(info.value) == message


# ---- alignment -----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "y_true, y_pred, truth, pred",
    [
        (["1", "0", "1"], [1, 0, 0], [1, 0, 1], [1, 0, 0]),
        (["fraud", "legit", "fraud"], [0, 1, 1], [0, 1, 0], [0, 1, 1]),
        ([0, 1, 1], ["fraud", "legit", "fraud"], [0, 1, 1], [0, 1, 0]),
        (["b", "a"], ["a", "c"], [1, 0], [0, 2]),
        ([0.5, 1.5, 2.5], ["1.0", " 2 ", "1e0"], [0, 2, 2], [1, 2, 1]),
        ([True, False], ["True", "False"], [1, 0], [1, 0]),
        (["B", "a", "10", "9"], [0, 1, 2, 3], [2, 3, 0, 1], [0, 1, 2, 3]),
        (5, [0, 1], None, [0, 1]),  # a truth that cannot be iterated is categorical, and then fails
    ],
)
def test_alignment(y_true, y_pred, truth, pred):
    if truth is None:
        with pytest.raises(TypeError):
            pm.align_classification_labels(y_true, y_pred)
        return
    t, p = pm.align_classification_labels(y_true, y_pred)
    assert isinstance(t, np.ndarray) and t.tolist() == truth and p.tolist() == pred
    assert all(type(v) is int for v in t.tolist())


def test_alignment_refuses_nan_and_infinite_numeric_labels_and_keeps_empty_sides_float():
    with pytest.raises(ValueError):
        pm.align_classification_labels([1.0, float("nan")], [1, 0])
    with pytest.raises(OverflowError):
        pm.align_classification_labels([1, 0], ["inf", 0])
    t, p = pm.align_classification_labels([], [])
    assert t.dtype == np.float64 and p.size == 0


# ---- metrics against scikit-learn ---------------------------------------------------------------


def sk_prf(fn):
    return lambda t, p, s: fn(t, p, labels=[max(set(t) | set(p))], average="macro", zero_division=0)


ORACLES = {
    "accuracy": lambda t, p, s: sk.accuracy_score(t, p),
    "macro_f1": lambda t, p, s: sk.f1_score(t, p, average="macro", labels=sorted(set(t) | set(p)), zero_division=0),
    "f1": sk_prf(sk.f1_score),
    "precision": sk_prf(sk.precision_score),
    "recall": sk_prf(sk.recall_score),
    "roc_auc": lambda t, p, s: sk.roc_auc_score(t, s),
    "mse": lambda t, p, s: sk.mean_squared_error(t, p),
    "rmse": lambda t, p, s: math.sqrt(sk.mean_squared_error(t, p)),
    "mae": lambda t, p, s: sk.mean_absolute_error(t, p),
    "r2": lambda t, p, s: sk.r2_score(t, p),
}

LABELS3 = ([0, 1, 2, 2, 1], [0, 2, 2, 1, 1])
UNSEEN = ([0, 0, 1], [0, 3, 1])
REG = ([3, 5, 7], [2, 5, 9])


@pytest.mark.parametrize(
    "name, y_true, y_pred, y_score, expected",
    [
        ("accuracy", [0, 1, 1], [0, 1, 0], None, 2 / 3),
        ("macro_f1", *LABELS3, None, 2 / 3),
        ("f1", *LABELS3, None, 0.5),
        ("precision", *LABELS3, None, 0.5),
        ("recall", *LABELS3, None, 0.5),
        ("macro_f1", *UNSEEN, None, 5 / 9),
        ("precision", *UNSEEN, None, 0.0),
        ("roc_auc", [0, 0, 1, 1], None, [0.1, 0.4, 0.35, 0.8], 0.75),
        ("roc_auc", [0, 1, 0, 1], None, [0.5, 0.5, 0.2, 0.9], 0.875),
        ("roc_auc", [1, 0, 1, 0, 0], None, [0.3] * 5, 0.5),
        ("roc_auc", ["no", "yes", "no", "yes"], None, [0.9, 0.2, 0.1, 0.3], 0.5),
        ("mse", *REG, None, 5 / 3),
        ("rmse", *REG, None, math.sqrt(5 / 3)),
        ("mae", *REG, None, 1.0),
        ("r2", *REG, None, 0.375),
        ("r2", [1.0, 2.0, 3.0], [3.0, 1.0, 0.0], None, -6.0),
        ("mae", ["1", "2"], [1, 4], None, 1.0),
    ],
)
def test_metric_values_match_scikit_learn(name, y_true, y_pred, y_score, expected):
    got = pm.compute_metric(name, y_true, y_pred=y_pred, y_score=y_score)
    assert type(got) is float and got == pytest.approx(expected, abs=1e-12)
    if all(not isinstance(v, str) for v in y_true):
        assert got == pytest.approx(ORACLES[name](y_true, y_pred, y_score), abs=1e-12)


@pytest.mark.parametrize(
    "name, y_true, y_pred, y_score",
    [
        ("roc_auc", [1, 1, 1], None, [0.1, 0.2, 0.3]),
        ("roc_auc", [0, 1, 2], None, [0.1, 0.2, 0.3]),
        ("roc_auc", [0, 1], [0, 1], None),
        ("roc_auc", [0, 1, float("nan")], None, [0.1, 0.2, 0.3]),
        ("accuracy", [0, 1], None, [0.1, 0.2]),
        ("macro_f1", [0, 1], None, None),
        ("mse", [1, 2], None, None),
        ("r2", [4, 4, 4], [2, 5, 9], None),
        ("auc", [0, 1], [0, 1], [0.1, 0.2]),
        ("ROC_AUC", [0, 1], [0, 1], [0.1, 0.2]),
    ]
    + [(name, [], [], []) for name in pm._METRICS],
)
def test_metrics_without_a_value_are_none(name, y_true, y_pred, y_score):
    assert pm.compute_metric(name, y_true, y_pred=y_pred, y_score=y_score) is None


@pytest.mark.parametrize(
    "name, y_true, y_pred, expected",
    [
        ("macro_f1", ["a", "b", "a"], ["a", "a", "a"], 0.4),
        ("accuracy", ["1", "0"], [1, 0], 0.0),  # a text is never a number
        ("macro_f1", [0, 1], ["0", "1"], 0.0),  # ... though the classes are written alike
        ("accuracy", [None, "a", 1], [None, "b", 1.0], 2 / 3),  # other objects compare as the host compares them
        ("accuracy", np.array([1, 2], np.uint8), [1.0, 3.0], 0.5),
    ],
)
def test_labels_of_each_kind(name, y_true, y_pred, expected):
    assert pm.compute_metric(name, y_true, y_pred=y_pred) == pytest.approx(expected, abs=1e-12)


@pytest.mark.parametrize(
    "name, y_true, y_pred",
    [
        ("f1", ["a", "b"], ["a", "a"]),  # text classes have no largest one
        ("macro_f1", [None, "a"], ["a", "a"]),  # None and a text have no order
    ],
)
def test_labels_without_the_order_a_metric_needs_are_refused(name, y_true, y_pred):
    with pytest.raises(TypeError):
        pm.compute_metric(name, y_true, y_pred=y_pred)


def test_constant_truth_keeps_the_error_metrics_and_nan_stays_a_number():
    for name in ["mse", "rmse", "mae"]:
        assert pm.compute_metric(name, [4, 4, 4], [2, 5, 9]) == pytest.approx(ORACLES[name]([4, 4, 4], [2, 5, 9], None))
    for name in ["mse", "rmse", "mae", "r2"]:
        assert math.isnan(pm.compute_metric(name, [1.0, float("nan"), 3.0], [1.0, 2.0, 2.0]))
    assert pm.compute_metric("accuracy", [float("nan"), 1.0], [float("nan"), 1.0]) == 0.5


def test_auc_ties_are_averaged_whatever_the_row_order():
    rng = np.random.default_rng(3)
    y = rng.integers(0, 2, 200)
    s = rng.integers(0, 5, 200) / 4.0  # heavy ties
    assert pm.compute_metric("roc_auc", y, y_score=s) == pytest.approx(sk.roc_auc_score(y, s), abs=1e-12)
    order = np.argsort(-s, kind="stable")
    assert pm._binary_roc_auc(y[order], s[order]) == pytest.approx(sk.roc_auc_score(y, s), abs=1e-12)
    assert pm.compute_metric("roc_auc", [0, 1], y_score=[float("nan"), 0.5]) == 0.0


def test_scalar_truth_and_unconvertible_values_raise():
    with pytest.raises(TypeError):
        pm.compute_metric("accuracy", 3, [1])
    with pytest.raises(ValueError):
        pm.compute_metric("mse", ["a", "b"], [1, 2])


def test_prf_never_divides_by_zero():
    assert pm._prf(np.array([0, 0]), np.array([0, 0]), 1) == (0.0, 0.0, 0.0)
    assert pm._prf(np.array([1, 0, 1]), np.array([1, 1, 0]), 1) == (0.5, 0.5, 0.5)
    assert pm._prf([1, 0, 1], [1, 1, 0], 1) == (0.5, 0.5, 0.5)  # a list is read as its labels


@pytest.mark.parametrize(
    "name, value, line",
    [
        ("accuracy", 2 / 3, "accuracy: 0.666667"),
        ("accuracy", 0.5, "accuracy: 0.500000"),
        ("r2", 1, "r2: 1.000000"),
        ("mse", float("nan"), "mse: nan"),
        ("rmse", None, "rmse: not computable on this validation split"),
    ],
)
def test_format_metric(name, value, line):
    assert pm.format_metric(name, value) == line
