"""Fine-tuning through the tabicl package, against a stand-in package that records every call: the
arrays handed over (as the shared array extraction cuts them), the missing-value modes, the options,
the order of the calls, and the refusals before any work."""

import os
import pathlib
import sys
import types

import numpy as np
import pandas as pd
import pytest
from tabicl_standins import Recording, customer_model

from kelvo_duckdb import types as T
from kelvo_duckdb.reasoners.predictive import predictive_data as pdata
from kelvo_duckdb.reasoners.predictive import predictive_tabicl_finetune as pf
from kelvo_duckdb.reasoners.predictive import predictive_tabicl_quantiles as pq

N, LABELED = 30, 20
FEATURES = ["tenure", "spend", "flag", "extra"]


@pytest.fixture
def numeric():
    rng = np.random.default_rng(5)
    frame = pd.DataFrame(
        {
            "id": np.arange(1, N + 1),
            "tenure": rng.integers(1, 40, N),
            "spend": rng.normal(10, 3, N).round(3),
            "flag": rng.integers(0, 2, N).astype(bool),
            "extra": rng.normal(0, 1, N).round(4),
            "value": rng.normal(0, 1, N).round(4),
        }
    )
    frame.loc[[3, 25], "spend"] = np.nan  # one labeled, one unlabeled NULL
    frame.loc[[27], "extra"] = np.nan  # NULL outside the labeled rows only
    frame["flag"] = frame["flag"].astype(object)
    frame.loc[[8], "flag"] = None  # a labeled NULL in a BOOLEAN
    frame.loc[LABELED:, "value"] = np.nan
    columns = [
        ("tenure", "INTEGER", T.Integer),
        ("spend", "DOUBLE", T.Float),
        ("flag", "BOOLEAN", T.Boolean),
        ("extra", "DOUBLE", T.Float),
        ("value", "DOUBLE", T.Float),
    ]
    m, c = customer_model("tuning", frame, columns)
    yield m, c, frame
    m.con.close()


class FakeTabicl:
    """The tabicl package's two fine-tuning estimators; every construction and fit is recorded."""

    def __init__(self, fail_fit=None):
        self.calls = []
        self.module = types.ModuleType("tabicl")
        for name in ["FinetunedTabICLRegressor", "FinetunedTabICLClassifier"]:
            setattr(self.module, name, self._estimator(name, fail_fit))

    def _estimator(self, name, fail_fit):
        calls = self.calls

        class Estimator:
            def __init__(self, **kwargs):
                calls.append(("init", name, kwargs))

            def fit(self, *args, **kwargs):
                calls.append(("fit", args, kwargs))
                if fail_fit:
                    raise fail_fit
                return "ignored"

        Estimator.__name__ = name
        return Estimator


@pytest.fixture
def fake(monkeypatch):
    standin = FakeTabicl()
    monkeypatch.setitem(sys.modules, "tabicl", standin.module)
    return standin


def _expected_xy(m, est, rows_df, mode, feature_order):
    """The arrays as the shared extraction cuts them from a frame filled here by pandas."""
    view = f"vesk_tabicl_ft_{est._tabicl.tabicl_name}"
    data = m.con.execute(f'SELECT * FROM "{view}"').df()
    features = data[["id", *feature_order]].copy()
    features["id"] = features["id"].astype(str)
    labeled = data[data["value"].notna()]
    cols = list(feature_order)
    if mode == "indicator":
        for c in sorted(c for c in feature_order if labeled[c].isna().any()):
            features[c + "_was_null"] = features[c].isna().astype(int)
            cols.append(c + "_was_null")
    means = labeled[feature_order].astype(float).mean().fillna(0.0)
    for c in feature_order:
        features[c] = features[c].astype(float).fillna(means[c])
    return pq._extract_xy(features, rows_df, "id", cols), cols


@pytest.mark.parametrize("mode", ["mean", "indicator"])
def test_regression_hands_over_filled_arrays(numeric, fake, tmp_path, mode):
    m, c, frame = numeric
    train = m.select(c.id, c.value).where(c.id <= 15)
    validation = m.select(c.id, c.value).where(c.id > 15).where(c.id <= LABELED)
    ft = pf.TabICLFineTuner(m, train, validation, handle_missing=mode)
    rec = Recording(m.con)
    m.con = rec
    est = ft.finetune(str(tmp_path), epochs=3)

    view = f"vesk_tabicl_ft_{ft._tabicl.tabicl_name}"
    described = [r[0] for r in m.con.execute(f'DESCRIBE "{view}"').fetchall()]
    order = [col for col in described if col in FEATURES]
    assert sorted(order) == sorted(FEATURES)
    reads = [s for s in rec.statements if s.startswith("SELECT ") and f'FROM "{view}";' in s]
    feature_read = "SELECT " + ", ".join(f'"{col}"' for col in ["id", *order]) + f' FROM "{view}";'
    assert reads.count(feature_read) == 1
    assert sum("__mean" in s for s in rec.statements) == 1  # the fill statistics in one statement

    assert [call[0] for call in fake.calls] == ["init", "fit"]
    _, cls, kwargs = fake.calls[0]
    assert cls == "FinetunedTabICLRegressor"
    assert kwargs == {"epochs": 3, "device": "cpu", "random_state": 42}
    _, args, fit_kwargs = fake.calls[1]
    assert set(fit_kwargs) == {"X_val", "y_val", "output_dir"} and fit_kwargs["output_dir"] == str(tmp_path)

    # the rows in each relation's own order
    train_df, val_df = pdata.get_df(ft._tabicl, train), pdata.get_df(ft._tabicl, validation)
    assert sorted(train_df.iloc[:, 0]) == list(range(1, 16)) and sorted(val_df.iloc[:, 0]) == list(range(16, 21))
    (x_train, y_train), cols = _expected_xy(m, ft, train_df, mode, order)
    (x_val, y_val), _ = _expected_xy(m, ft, val_df, mode, order)
    # in name order; extra's only NULL lies outside the labeled rows
    assert cols[len(order) :] == (["flag_was_null", "spend_was_null"] if mode == "indicator" else [])
    np.testing.assert_array_equal(args[0], x_train)
    np.testing.assert_array_equal(args[1], y_train)
    np.testing.assert_array_equal(fit_kwargs["X_val"], x_val)
    np.testing.assert_array_equal(fit_kwargs["y_val"], y_val)
    assert args[0].dtype == np.float64 and args[0].shape == (15, len(cols))
    # the labeled NULL got the mean of the labeled rows 1..15, the other rows their own values
    row = list(train_df.iloc[:, 0]).index(4)
    spend = order.index("spend")
    assert args[0][row, spend] == pytest.approx(frame.loc[:14, "spend"].mean())
    assert args[0][list(train_df.iloc[:, 0]).index(9), order.index("flag")] == pytest.approx(
        frame.loc[:14, "flag"].dropna().astype(float).mean()
    )
    assert list(args[1]) == list(frame.set_index("id").loc[train_df.iloc[:, 0], "value"])
    assert est.checkpoint_path_ == os.path.join(str(tmp_path), "best.ckpt")


def test_classifier_options_and_checkpoint(numeric, fake, tmp_path):
    m, c, frame = numeric
    ft = pf.TabICLFineTuner(
        m, train=m.select(c.id, c.flag).where(c.id <= LABELED), task_type="classification", seed=7, handle_missing="mean"
    )
    assert (ft.task_type, ft.handle_missing, ft._tabicl.seed) == ("classification", "mean", 7)
    out_dir = pathlib.Path(tmp_path) / "run"
    est = ft.finetune(out_dir, device="cuda", learning_rate=1e-5, patience=2)

    (_, cls, kwargs), (_, args, fit_kwargs) = fake.calls
    assert type(est).__name__ == cls == "FinetunedTabICLClassifier"
    assert kwargs == {"device": "cuda", "learning_rate": 1e-5, "patience": 2, "epochs": 5, "random_state": 7}
    assert fit_kwargs["X_val"] is None and fit_kwargs["y_val"] is None
    assert fit_kwargs["output_dir"] is out_dir
    train_df = pdata.get_df(ft._tabicl, ft._tabicl.train_rel)
    labels = [None if pd.isna(v) else bool(v) for v in args[1]]
    assert labels == list(frame.set_index("id").loc[train_df.iloc[:, 0], "flag"])
    assert est.checkpoint_path_ == os.path.join(str(out_dir), "best.ckpt")
    assert not out_dir.exists()  # the package, not the fine-tuner, makes the directory

    ft.finetune(out_dir, epochs=2, random_state=0)
    assert fake.calls[2][2] == {"random_state": 0, "epochs": 2, "device": "cpu"}


def test_shared_inputs_come_from_the_quantile_module(numeric):
    m, c, _ = numeric
    for name in ["_check_features_are_numeric", "_compute_train_fill_stats", "_SUPPORTED_HANDLE_MISSING"]:
        assert getattr(pf, name) is getattr(pq, name)
    ft = pf.TabICLFineTuner(m)
    full = pd.DataFrame({"k": ["1", "2"], "a": [1.0, np.nan]})
    x, y = ft._extract_xy(full, pd.DataFrame({"id": [1], "t": [3]}), "k", ["a"])
    assert x.tolist() == [[1.0]] and list(y) == [3]
    with pytest.raises(ValueError, match=r"^TabICLFineTuner: some rows in `train`/`validation` had no matching"):
        ft._extract_xy(full, pd.DataFrame({"id": [9], "t": [3]}), "k", ["a"])


@pytest.mark.parametrize("output_dir", [None, ""])
def test_output_dir_is_refused_first(numeric, monkeypatch, output_dir):
    m, c, _ = numeric
    monkeypatch.setitem(sys.modules, "tabicl", None)
    ft = pf.TabICLFineTuner(m, train=m.select(c.id, c.value))
    rec = Recording(m.con)
    m.con = rec
    with pytest.raises(ValueError) as err:
        ft.finetune(output_dir)
    assert str(err.value) == (
        "TabICLFineTuner.finetune(): output_dir is required -- a fine-tuning run can take real wall-clock time, and "
        "without it the resulting weights are never written anywhere."
    )
    assert rec.statements == []


@pytest.mark.parametrize(
    "package",
    [None, types.ModuleType("tabicl")],  # not installed; installed without the fine-tuning estimators
    ids=["absent", "base-only"],
)
def test_missing_package_is_a_runtime_error_before_database_work(numeric, monkeypatch, tmp_path, package):
    m, c, _ = numeric
    monkeypatch.setitem(sys.modules, "tabicl", package)
    ft = pf.TabICLFineTuner(m, train=m.select(c.id, c.value))
    rec = Recording(m.con)
    m.con = rec
    with pytest.raises(RuntimeError, match=r"^TabICLFineTuner\.finetune\(\): .*tabicl\[finetune\].*transformers") as err:
        ft.finetune(tmp_path)
    assert isinstance(err.value.__cause__, ImportError)
    assert rec.statements == []


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"handle_missing": "median"}, "TabICLFineTuner: handle_missing must be one of ['error', 'indicator', 'mean'], got 'median'."),
        ({"handle_missing": None}, "TabICLFineTuner: handle_missing must be one of ['error', 'indicator', 'mean'], got None."),
        ({"task_type": "ranking"}, "task_type"),
    ],
)
def test_construction_refusals(numeric, kwargs, message):
    m, _, _ = numeric
    with pytest.raises(ValueError) as err:
        pf.TabICLFineTuner(m, **kwargs)
    assert message in str(err.value)


@pytest.mark.parametrize("epochs", [0, True, 2.5, "3"])
def test_epochs_must_be_a_positive_int(numeric, fake, tmp_path, epochs):
    m, c, _ = numeric
    ft = pf.TabICLFineTuner(m, train=m.select(c.id, c.value))
    with pytest.raises(ValueError, match=r"^TabICLFineTuner\.finetune\(\): epochs must be a positive int, got "):
        ft.finetune(tmp_path, epochs=epochs)
    assert fake.calls == []


def test_data_refusals_come_before_the_estimator(numeric, fake, tmp_path):
    m, c, _ = numeric
    # "error" mode: the labeled NULL in spend is refused by the array extraction
    with pytest.raises(ValueError) as err:
        pf.TabICLFineTuner(m, train=m.select(c.id, c.value).where(c.id <= LABELED)).finetune(tmp_path)
    assert str(err.value).startswith("TabICLFineTuner: feature column(s) ['spend', 'flag'] contain a NULL value")
    m.con.execute("ALTER TABLE customer ADD COLUMN city VARCHAR DEFAULT 'x'")
    m.Property(f"{c} has {T.String:city}")
    with pytest.raises(ValueError) as err:
        pf.TabICLFineTuner(m, train=m.select(c.id, c.value), handle_missing="mean").finetune(tmp_path)
    assert str(err.value).startswith("TabICLFineTuner: non-numeric feature column(s) [('city', 'VARCHAR')]")
    assert "tabicl's own estimator only accepts numeric features directly" in str(err.value)
    assert fake.calls == []


def test_a_failing_fit_propagates_and_the_view_stays(numeric, monkeypatch, tmp_path):
    m, c, _ = numeric
    standin = FakeTabicl(fail_fit=OSError("disk full"))
    monkeypatch.setitem(sys.modules, "tabicl", standin.module)
    ft = pf.TabICLFineTuner(m, train=m.select(c.id, c.value), handle_missing="mean")
    with pytest.raises(OSError, match="^disk full$"):
        ft.finetune(tmp_path)
    assert [call[0] for call in standin.calls] == ["init", "fit"]
    view = f"vesk_tabicl_ft_{ft._tabicl.tabicl_name}"
    assert m.con.execute(f'SELECT count(*) FROM "{view}"').fetchone() == (N,)
