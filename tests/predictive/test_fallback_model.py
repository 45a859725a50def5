"""The nearest-neighbour model used without a network library, against brute force in NumPy and
scikit-learn's one-nearest-neighbour classifier."""

import math

import numpy as np
import pytest

from kelvo_duckdb.reasoners.predictive.predictive_transformer import FallbackModel

NEVER_FIT = ("FallbackModel was never fit -- the training split was empty (or fit() was never called), so there "
             "is no data to predict from.")


def brute_force(train_X, train_y, X):
    labels, probs = [], []
    for x in X:
        d = np.linalg.norm(train_X - x, axis=1)
        labels.append(train_y[int(np.argmin(d))])
        w = np.exp(-d)
        w = w / w.sum() if w.sum() > 0 else np.full(len(w), 1.0 / len(w))
        p = float(sum(wi for wi, yi in zip(w, train_y) if int(yi) == 1))
        probs.append((1.0 - p, p))
    return np.array(labels), np.array(probs)


@pytest.fixture
def data():
    rng = np.random.default_rng(7)
    return rng.normal(size=(60, 5)), rng.integers(0, 3, size=60), rng.normal(size=(25, 5))


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_predictions_equal_brute_force(data, dtype):
    train_X, train_y, X = (a.astype(dtype) if a.dtype.kind == "f" else a for a in data)
    model = FallbackModel("multiclass_classification")
    assert model.fit(train_X, train_y) is None
    assert model.train_X is train_X and model.train_y is train_y and model.is_fit
    labels, probs = brute_force(train_X, train_y, X)
    got = model.predict(X)
    assert got.dtype == train_y.dtype and got.tolist() == labels.tolist()
    np.testing.assert_allclose(model.predict_proba(X), probs, rtol=1e-5 if dtype == np.float32 else 1e-12)


def test_predict_equals_scikit_learn_one_nearest_neighbour(data):
    neighbors = pytest.importorskip("sklearn.neighbors", reason="scikit-learn is the oracle of this test")
    train_X, train_y, X = data
    oracle = neighbors.KNeighborsClassifier(n_neighbors=1, algorithm="brute").fit(train_X, train_y)
    model = FallbackModel("multiclass_classification")
    model.fit(train_X, train_y)
    assert model.predict(X).tolist() == oracle.predict(X).tolist()


def test_worked_example_and_float_labels():
    model = FallbackModel("regression")
    model.fit(np.array([[0.0, 0.0], [3.0, 4.0]]), np.array([0.0, 1.0]))
    got = model.predict([[2.9, 4.0], [0.1, 0.0]])
    assert got.dtype == np.float64 and got.tolist() == [1.0, 0.0]
    p = math.exp(-5) / (1 + math.exp(-5))
    np.testing.assert_allclose(model.predict_proba(np.array([[0.0, 0.0]])), [[1 - p, p]], rtol=1e-15)


@pytest.mark.parametrize("labels, p", [
    ([1.7, 0.9, 0.0, 1.0], 0.5),  # truncated: 1.7 and 1.0 count, 0.9 does not
    ([2, 2, 2, 2], 0.0),
    ([True, False, True, True], 0.75),
])
def test_far_rows_weigh_alike_and_labels_truncate(labels, p):
    model = FallbackModel("binary_classification")
    model.fit(np.zeros((4, 1)), np.array(labels))
    np.testing.assert_allclose(model.predict_proba([[1000.0]]), [[1 - p, p]])


def test_a_tie_takes_the_earlier_row_and_empty_input_gives_empty_results():
    model = FallbackModel("binary_classification")
    model.fit(np.array([[1.0, 0.0], [0.0, 1.0], [-1.0, 0.0]]), np.array([5, 6, 7]))
    assert model.predict(np.array([[0.0, 0.0]])).tolist() == [5]
    assert model.predict(np.empty((0, 2))).shape == (0,)
    assert model.predict_proba([]).shape == (0, 2)


def test_rows_of_another_width_fail_and_labels_must_convert():
    model = FallbackModel("binary_classification")
    model.fit(np.zeros((2, 3)), np.array(["a", "b"]))
    with pytest.raises(ValueError, match="broadcast"):
        model.predict(np.zeros((1, 2)))
    assert model.predict(np.ones((1, 3))).tolist() == ["a"]
    with pytest.raises(ValueError, match="invalid literal for int"):
        model.predict_proba(np.ones((1, 3)))


@pytest.mark.parametrize("method", ["predict", "predict_proba"])
def test_an_unfitted_model_refuses_to_predict(method):
    model = FallbackModel("regression")
    assert (model.task_type, model.train_X, model.train_y, model.is_fit) == ("regression", None, None, False)
    with pytest.raises(RuntimeError) as err:
        getattr(model, method)(np.zeros((1, 2)))
    assert str(err.value) == NEVER_FIT
