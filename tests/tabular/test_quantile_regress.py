"""vesk_onnx_quantile_regress on a model's connection, in the quantile model's call form, against
StandardScaler then Ridge(alpha=1.0) with out-of-fold residuals computed here."""

import duckdb
import numpy as np
import pytest

from kelvo_duckdb import model_connection as mc

ROWID = "__tabicl_rowid"


def features_query(view, cols):
    items = ", ".join('"' + c + '"' for c in cols)
    part = f'SELECT "{ROWID}" AS id, {items} FROM "{view}" WHERE "y" IS {{}} NULL ORDER BY "{ROWID}"'
    return f"({part.format('NOT')}) UNION ALL ({part.format('')})"


def call(con, view, cols, path="'/nowhere/model.onnx'", order="ASC"):
    """The call with `path` as SQL text; the file is never read."""
    targets = f'SELECT "{ROWID}" AS id, "y" FROM "{view}" WHERE "y" IS NOT NULL ORDER BY "{ROWID}" {order}'
    return con.execute(
        f"SELECT id, quantiles FROM vesk_onnx_quantile_regress({path}, $q1${features_query(view, cols)}$q1$, "
        f"$q2${targets}$q2$)"
    ).fetchall()


def oracle(con, view, cols):
    from sklearn.linear_model import Ridge
    from sklearn.model_selection import KFold
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler

    frame = con.execute(f'SELECT * FROM "{view}" ORDER BY "{ROWID}"').df()
    labeled, unlabeled = frame[frame.y.notna()], frame[frame.y.isna()]
    x = labeled[cols].astype(float).to_numpy()
    y = labeled.y.astype(float).to_numpy()
    fit = make_pipeline(StandardScaler(), Ridge(alpha=1.0)).fit(x, y)
    residuals = np.zeros(len(y))
    if len(y) > 1:
        for train, held in KFold(min(5, len(y))).split(x):
            fold = make_pipeline(StandardScaler(), Ridge(alpha=1.0)).fit(x[train], y[train])
            residuals[held] = y[held] - fold.predict(x[held])
    spread = np.quantile(residuals, np.arange(1, 1000) / 1000)
    predictions = fit.predict(unlabeled[cols].astype(float).to_numpy())
    return list(unlabeled[ROWID]), predictions[:, None] + spread[None, :]


@pytest.fixture
def con(model):
    c = model.con
    c.execute(
        f"""CREATE TABLE q AS SELECT range AS "{ROWID}",
               (range * 37 % 23)::INTEGER AS a,
               ((range * 13 % 7) / 4)::DECIMAL(8, 2) AS b,
               range % 3 = 0 AS c,
               sin(range) AS d,
               CASE WHEN range % 5 <> 4 THEN (range * 37 % 23) * 0.8 - (range % 3 = 0)::INTEGER * 2 + cos(range * 7)
               END AS y
           FROM range(57)"""
    )
    return c


@pytest.mark.parametrize("order", ["ASC", "DESC"])  # paired on the id, whatever order the targets come in
def test_quantiles_equal_scaled_ridge_with_out_of_fold_residuals(con, order):
    cols = ["a", "b", "c", "d"]
    rows = call(con, "q", cols, order=order)
    ids, expected = oracle(con, "q", cols)
    assert [r[0] for r in rows] == ids
    got = np.array([r[1] for r in rows])
    assert got.shape == (len(ids), 999)
    assert np.all(np.diff(got, axis=1) >= 0)
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-9)


@pytest.mark.parametrize("labeled", [1, 3])  # one labeled row: a zero residual; three: three folds
def test_small_contexts(con, labeled):
    con.execute(f'CREATE VIEW small AS SELECT * REPLACE (CASE WHEN "{ROWID}" < {labeled} THEN y END AS y) FROM q')
    rows = call(con, "small", ["a", "d"])
    ids, expected = oracle(con, "small", ["a", "d"])
    np.testing.assert_allclose(np.array([r[1] for r in rows]), expected, rtol=0, atol=1e-9)
    if labeled == 1:
        assert all(len(set(r[1])) == 1 for r in rows)


def test_a_registered_frame_inside_an_open_transaction(model, con):
    import pandas as pd

    frame = pd.DataFrame({ROWID: range(30), "a": [float(i % 7) for i in range(30)]})
    frame["y"] = [2.0 * v + (i % 2) if i < 20 else None for i, v in enumerate(frame.a)]
    con.execute("BEGIN")
    mc.prepare_vesk_macros(model)  # a rollback would drop macros made here
    con.register("qframe", frame)
    try:
        rows = call(con, "qframe", ["a"])
        ids, expected = oracle(con, "qframe", ["a"])
    finally:
        con.unregister("qframe")
        con.execute("ROLLBACK")
    np.testing.assert_allclose(np.array([r[1] for r in rows]), expected, rtol=0, atol=1e-9)


@pytest.mark.parametrize(
    "setup, path, message",
    [
        (f'CREATE VIEW bad AS SELECT * REPLACE (CASE WHEN "{ROWID}" = 6 THEN NULL ELSE d END AS d) FROM q', "'p'",
         r"vesk_onnx_quantile_regress: feature 'd' is NULL on the row of id 6"),
        ("CREATE VIEW bad AS SELECT * REPLACE (NULL::DOUBLE AS y) FROM q", "'p'",
         r"vesk_onnx_quantile_regress: the targets query gives no labeled row"),
        ("CREATE VIEW bad AS SELECT * FROM q", "NULL", r"vesk_onnx_quantile_regress: its model path is NULL"),
    ],
)
def test_refusals_name_the_function_and_the_cause(con, setup, path, message):
    con.execute(setup)
    with pytest.raises(duckdb.Error, match=message):
        call(con, "bad", ["a", "d"], path=path)


def test_the_path_must_be_text(con):
    with pytest.raises(duckdb.Error, match="vesk_quantile_fit"):
        call(con, "q", ["a"], path="42")
