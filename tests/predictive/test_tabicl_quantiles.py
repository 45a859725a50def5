"""Numeric feature inputs and quantile predictions: the type check, the fill statistics, the
(X, y) alignment, and the 999 quantiles against a scikit-learn and numpy oracle."""

import math

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import Ridge
from sklearn.model_selection import KFold
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from tabicl_standins import Recording, customer_model

import kelvo_duckdb as kd
from kelvo_duckdb import types as T
from kelvo_duckdb.reasoners.predictive import predictive_tabicl_quantiles as pq

N, LABELED = 30, 20


@pytest.fixture
def numeric():
    rng = np.random.default_rng(3)
    frame = pd.DataFrame(
        {
            "id": np.arange(1, N + 1),
            "tenure": rng.integers(1, 40, N),
            "spend": rng.normal(10, 3, N).round(3),
            "flag": rng.integers(0, 2, N).astype(bool),
            "value": rng.normal(0, 1, N).round(4),
        }
    )
    frame["value"] += 0.5 * frame["tenure"]
    frame.loc[[3, 25], "spend"] = np.nan  # one labeled, one unlabeled NULL
    frame.loc[LABELED:, "value"] = np.nan
    columns = [
        ("tenure", "INTEGER", T.Integer),
        ("spend", "DOUBLE", T.Float),
        ("flag", "BOOLEAN", T.Boolean),
        ("value", "DOUBLE", T.Float),
    ]
    m, c = customer_model("numbers", frame, columns)
    yield m, c, frame
    m.con.close()


@pytest.fixture
def onnx_file(tmp_path):
    path = tmp_path / "it's.onnx"
    path.write_text("weights are never read")
    return str(path)


# ---- numeric inputs ---------------------------------------------------------------------------


class Described:
    """A connection whose DESCRIBE answers the given (name, type) rows."""

    def __init__(self, rows):
        self.rows = rows

    def execute(self, sql):
        assert sql == 'DESCRIBE "v";'
        return self

    def fetchall(self):
        return self.rows


def test_numeric_check():
    con = Described([("a", "DECIMAL(18,3)"), ("b", "double"), ("c", "BOOLEAN"), ("d", "VARCHAR"), ("e", "DATE")])
    assert pq._check_features_are_numeric(con, "v", ["a", "b", "c"], "X") is None
    with pytest.raises(ValueError) as err:
        pq._check_features_are_numeric(con, "v", ["a", "d", "e", "zz"], "TabICLFineTuner", "tabicl's own estimator")
    assert str(err.value) == (
        "TabICLFineTuner: non-numeric feature column(s) [('d', 'VARCHAR'), ('e', 'DATE'), ('zz', '?')] -- unlike "
        "TabICL.predict() (which routes categorical/text features through anofox-tabfm's own encoding), tabicl's own "
        "estimator only accepts numeric features directly. Restrict the schema to numeric properties for this call."
    )
    assert len(pq._NUMERIC_SQL_TYPE_NAMES) == 13 and "BOOLEAN" in pq._NUMERIC_SQL_TYPE_NAMES
    assert pq._SUPPORTED_HANDLE_MISSING == {"error", "mean", "indicator"}


def test_fill_statistics_come_from_the_labeled_rows(numeric):
    m, _, _ = numeric
    m.con.execute(
        "CREATE VIEW fv AS SELECT * FROM (VALUES (1, 1, NULL, 5.0, 'y'), (2, 2, NULL, NULL, 'y'), (3, 9, 4.0, NULL, NULL)) "
        "t(k, a, b, c, y)"
    )
    rec = Recording(m.con)
    means, nulls = pq._compute_train_fill_stats(rec, "fv", "y", ["a", "b", "c"])
    assert len(rec.statements) == 1
    assert means == {"a": 1.5, "b": 0.0, "c": 5.0}
    assert nulls == {"b", "c"}
    assert isinstance(means["a"], float)


def test_extract_xy_alignment_and_refusals():
    full = pd.DataFrame({"k": ["1", "2", "3"], "a": [1.0, 2.0, np.nan], "b": [4, 5, 6]})
    x, y = pq._extract_xy(full, pd.DataFrame({"id": [2, 1], "t": [0.5, np.nan]}), "k", ["b", "a"])
    assert x.dtype == np.float64 and x.tolist() == [[5.0, 2.0], [4.0, 1.0]]
    assert y[0] == 0.5 and math.isnan(y[1])
    with pytest.raises(ValueError, match=r"^TabICLExplainer: some rows in `train`/`validation` had no matching"):
        pq._extract_xy(full, pd.DataFrame({"id": [3, 9], "t": [1, 2]}), "k", ["a"], "TabICLExplainer")
    with pytest.raises(ValueError) as err:
        pq._extract_xy(full, pd.DataFrame({"id": [3], "t": [1]}), "k", ["b", "a"])
    assert str(err.value).startswith("TabICLFineTuner: feature column(s) ['a'] contain a NULL value on an otherwise")


# ---- quantile predictions -----------------------------------------------------------------------


def _oracle(x_ctx, y_ctx, x_new):
    """StandardScaler then Ridge(alpha=1), residuals out of contiguous folds, quantiles at i/1000."""

    def fit(x, y):
        return make_pipeline(StandardScaler(), Ridge(alpha=1.0)).fit(x, y)

    residuals = np.zeros(len(y_ctx))
    for train, test in KFold(n_splits=min(5, len(y_ctx))).split(x_ctx):
        residuals[test] = y_ctx[test] - fit(x_ctx[train], y_ctx[train]).predict(x_ctx[test])
    levels = np.arange(1, 1000) / 1000
    return fit(x_ctx, y_ctx).predict(x_new)[:, None] + np.quantile(residuals, levels)[None, :]


@pytest.mark.parametrize("mode", ["mean", "indicator"])
def test_quantiles_match_the_oracle(numeric, onnx_file, mode):
    m, c, frame = numeric
    est = pq.TabICLQuantiles(m, train=m.select(c.id, c.value), onnx_model_path=onnx_file, handle_missing=mode)
    rec = Recording(m.con)
    m.con = rec
    out = est.predict()
    assert list(out.columns) == ["id", "predicted_value", "quantiles"] and list(out.index) == list(range(N - LABELED))
    call = next(s for s in rec.statements if "FROM vesk_onnx_quantile_regress(" in s)
    assert "'" + onnx_file.replace("'", "''") + "'" in call
    assert ("spend_was_null" in call) == (mode == "indicator")  # a NULL among the labeled rows
    labeled, unlabeled = frame.iloc[:LABELED], frame.iloc[LABELED:]
    cols = ["tenure", "spend", "flag"]
    means = labeled[cols].astype(float).mean()

    def design(rows):
        x = rows[cols].astype(float).fillna(means)
        if mode == "indicator":
            x["spend_was_null"] = rows["spend"].isna().astype(float)
        return x.to_numpy()

    # the context in row-id order, as the engine folds it
    rowids = dict(m.con.execute(f'SELECT id, "__tabicl_rowid" FROM "vesk_tabicl_qdata_{est._tabicl.tabicl_name}"').fetchall())
    ctx = labeled.assign(r=labeled["id"].map(rowids)).sort_values("r")
    expected = _oracle(design(ctx), ctx["value"].to_numpy(), design(unlabeled))
    got = out.set_index("id").loc[unlabeled["id"]]
    assert np.array([np.asarray(q) for q in got["quantiles"]]) == pytest.approx(expected, abs=1e-9)
    assert got["predicted_value"].to_numpy() == pytest.approx(expected.mean(axis=1), abs=1e-9)
    domain = est.predict(domain=m.select(c.id).where(c.id > N - 3))
    assert sorted(domain["id"]) == [N - 2, N - 1, N] and list(domain.index) == [0, 1, 2]


def test_quantile_refusals(numeric, onnx_file, tmp_path):
    m, c, _ = numeric
    with pytest.raises(ValueError) as err:
        pq.TabICLQuantiles(m, handle_missing="median")
    assert str(err.value) == "TabICLQuantiles: handle_missing must be one of ['error', 'indicator', 'mean'], got 'median'."
    assert pq.TabICLQuantiles(m, onnx_model_path="").onnx_model_path == pq._DEFAULT_ONNX_MODEL_PATH
    assert pq._DEFAULT_ONNX_MODEL_PATH.endswith("/.cache/vesk/tabicl_quantile_regress.onnx")
    missing = str(tmp_path / "none.onnx")
    rec = Recording(m.con)
    m.con = rec
    with pytest.raises(RuntimeError, match=r"^TabICLQuantiles: no ONNX model found at '.*none\.onnx' -- "):
        pq.TabICLQuantiles(m, train=m.select(c.id, c.value), onnx_model_path=missing).predict()
    assert rec.statements == []
    # mode "error" hands the NULL feature on, and the engine refuses it naming the column
    with pytest.raises(Exception, match="spend"):
        pq.TabICLQuantiles(m, train=m.select(c.id, c.value), onnx_model_path=onnx_file).predict()


def test_a_key_named_like_an_output_is_refused(onnx_file):
    m = kd.Model("q")
    m.con.execute("CREATE TABLE thing (quantiles INTEGER, x DOUBLE, y DOUBLE)")
    m.con.execute("INSERT INTO thing VALUES (1, 1.0, 2.0), (2, 2.0, NULL)")
    t = m.Concept("Thing", identify_by={"quantiles": T.Integer})
    m.Property(f"{t} has {T.Float:x}")
    m.Property(f"{t} has {T.Float:y}")
    with pytest.raises(ValueError) as err:
        pq.TabICLQuantiles(m, train=m.select(t.quantiles, t.y), onnx_model_path=onnx_file).predict()
    assert str(err.value) == (
        "TabICLQuantiles.predict(): the root concept's PK column is named 'quantiles', which collides with this "
        "function's own output/internal column name(s) (['predicted_value', 'quantiles']) -- rename the PK property "
        "to something else."
    )
    m.con.close()
