"""The forecaster and the table autocompletion over plain tables: their feature texts, the recursive
steps read back from the working table, and the write-back of missing cells only."""

import datetime as dt

import pandas as pd
import pytest
from tabicl_standins import Recording

import kelvo_duckdb as kd
from kelvo_duckdb.reasoners.predictive import predictive_autocomplete as pa
from kelvo_duckdb.reasoners.predictive import predictive_forecast as pf

D = dt.date

# A regression stand-in whose prediction is the last known value plus one, so that each step's
# value shows which history it read.
FAKE_REGRESS = """CREATE OR REPLACE TEMP MACRO tabfm_regress(train, target, test := NULL, model := 'tabicl-v2',
    features := [], opts := MAP {}) AS TABLE
  SELECT t."__tabicl_rowid", COALESCE(t.target_lag_1, 0) + 1 AS yhat, NULL AS yhat_score FROM query_table(test) AS t"""

# A classification stand-in for the autocompletion: the label is the row's grade in text.
FAKE_CLASSIFY = """CREATE OR REPLACE TEMP MACRO tabfm_classify(train, target, test := NULL, model := 'tabicl-v2',
    features := [], opts := MAP {}) AS TABLE
  SELECT t."__tabicl_rowid", 'g' || CAST(t.grade AS VARCHAR) AS yhat, 0.9 AS yhat_score,
         MAP {'g' || CAST(t.grade AS VARCHAR): 0.9} AS proba
  FROM query_table(test) AS t"""


@pytest.fixture
def m():
    model = kd.Model("tables")
    model.con.execute(FAKE_REGRESS)
    model.con.execute(FAKE_CLASSIFY)
    yield model
    model.con.close()


def _series(m):
    m.con.execute("CREATE TABLE sales (store VARCHAR, day DATE, units DOUBLE, price DOUBLE)")
    rows = [("a", D(2024, 1, d), float(d), 10.0 + d) for d in range(1, 6)]
    rows += [("b", D(2024, 2, d), 100.0 + d, 20.0 + d) for d in range(1, 4)]
    m.con.executemany("INSERT INTO sales VALUES (?, ?, ?, ?)", rows)


def _forecaster(m, **kwargs):
    f = pf.TabICLForecaster(m, "sales", "units", "day", **kwargs)
    f._tabicl._ext_loaded = True
    return f


# ---- construction and feature names -----------------------------------------------------------


def test_feature_list_defaults_and_order(m):
    f = _forecaster(m, covariate_cols=["price"])
    assert f._feature_columns() == [
        "item_id", "time_col_year", "time_col_month", "time_col_dow",
        "target_lag_1", "price_lag_1", "target_lag_2", "price_lag_2", "target_lag_3", "price_lag_3",
        "target_lag_7", "price_lag_7", "target_rollmean_7", "target_rollmean_28",
    ]  # fmt: skip
    empty = _forecaster(m, covariate_cols=[], lags=[], rolling_windows=[])
    assert (empty.lags, empty.rolling_windows, empty.covariate_cols) == ([1, 2, 3, 7], [7, 28], [])
    assert _forecaster(m, lags=[7, 1])._feature_columns()[4:6] == ["target_lag_7", "target_lag_1"]
    assert f._working_table() == "vesk_" + f._name + "_working" and f._name.startswith("tabicl_forecast_")
    assert f._tabicl.task_type == "regression"


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"freq": "d"}, "freq must be one of ['D', 'H', 'M', 'Q', 'W', 'Y'], got 'd'"),
        (
            {"covariate_cols": ["time_col", "item_id", "price"]},
            "TabICLForecaster: covariate_cols cannot use reserved names ['item_id', 'time_col'].",
        ),
        ({"lags": [1, 0]}, "TabICLForecaster: lags must be positive ints without repeats, got [1, 0]."),
        ({"lags": [2, 2]}, "TabICLForecaster: lags must be positive ints without repeats, got [2, 2]."),
        ({"rolling_windows": [True]}, "TabICLForecaster: rolling_windows must be positive ints without repeats"),
        ({"tabfm_model": "other"}, "tabfm_model must be one of ['tabicl-v2'], got 'other'"),
    ],
)
def test_forecaster_refusals(m, kwargs, message):
    with pytest.raises(ValueError) as err:
        pf.TabICLForecaster(m, "sales", "units", "day", **kwargs)
    assert str(err.value).startswith(message)


# ---- the working table and the feature queries ------------------------------------------------


def test_feature_query_texts(m):
    f = _forecaster(m, item_id_col="store", covariate_cols=["price"], lags=[2, 1], rolling_windows=[3], freq="Q")
    w = '"' + f._working_table() + '"'
    rec = Recording(m.con)
    m.con = rec
    _series(m)
    f._init_working_table()
    assert rec.statements[-1] == (
        f'CREATE OR REPLACE TABLE {w} AS\nSELECT "store" AS item_id,\n"day" AS time_col,\n"units" AS target_col\n'
        ', "price" AS "price"\nFROM "sales";'
    )
    assert f._historical_features_sql() == (
        "SELECT item_id,\n       item_id || '_' || CAST(time_col AS VARCHAR) AS row_id,\n       target_col,\n"
        "       EXTRACT(year FROM time_col) AS time_col_year,\n       EXTRACT(month FROM time_col) AS time_col_month,\n"
        "       EXTRACT(dow FROM time_col) AS time_col_dow,\n"
        '       LAG(target_col, 2) OVER w AS "target_lag_2",\n       LAG("price", 2) OVER w AS "price_lag_2",\n'
        '       LAG(target_col, 1) OVER w AS "target_lag_1",\n       LAG("price", 1) OVER w AS "price_lag_1",\n'
        "       AVG(target_col) OVER (PARTITION BY item_id ORDER BY time_col ROWS BETWEEN 3 PRECEDING AND 1 "
        'PRECEDING) AS "target_rollmean_3"\n'
        f"FROM {w}\nWINDOW w AS (PARTITION BY item_id ORDER BY time_col)"
    )
    assert f._step_features_sql() == (
        "WITH ranked AS (\n    SELECT *, ROW_NUMBER() OVER (PARTITION BY item_id ORDER BY time_col DESC) AS rn "
        f"FROM {w}\n),\nagg AS (\n"
        "    SELECT item_id,\n           MAX(time_col) FILTER (WHERE rn = 1) + INTERVAL '3 month' AS time_col,\n"
        '           MAX(target_col) FILTER (WHERE rn = 2) AS "target_lag_2",\n'
        '           MAX("price") FILTER (WHERE rn = 2) AS "price_lag_2",\n'
        '           MAX(target_col) FILTER (WHERE rn = 1) AS "target_lag_1",\n'
        '           MAX("price") FILTER (WHERE rn = 1) AS "price_lag_1",\n'
        '           AVG(target_col) FILTER (WHERE rn <= 3) AS "target_rollmean_3"\n'
        "    FROM ranked\n    GROUP BY item_id\n)\n"
        "SELECT item_id,\n       time_col,\n       item_id || '_' || CAST(time_col AS VARCHAR) AS row_id,\n"
        "       CAST(NULL AS DOUBLE) AS target_col,\n       EXTRACT(year FROM time_col) AS time_col_year,\n"
        "       EXTRACT(month FROM time_col) AS time_col_month,\n       EXTRACT(dow FROM time_col) AS time_col_dow,\n"
        '       "target_lag_2",\n       "price_lag_2",\n       "target_lag_1",\n       "price_lag_1",\n'
        '       "target_rollmean_3"\nFROM agg'
    )
    f.freq = "X"
    with pytest.raises(KeyError):
        f._step_features_sql()


def test_feature_values_read_the_history(m):
    _series(m)
    f = _forecaster(m, item_id_col="store")
    f._init_working_table()
    f._init_working_table()  # replaced, not appended to
    assert m.con.execute(f'SELECT COUNT(*) FROM "{f._working_table()}"').fetchone() == (8,)
    hist = m.con.execute(f._historical_features_sql()).df().sort_values("row_id").reset_index(drop=True)
    a = hist[hist["item_id"] == "a"].reset_index(drop=True)
    assert a.loc[0, ["target_lag_1", "target_lag_7", "target_rollmean_7"]].isna().all()
    assert (a.loc[1, "target_lag_1"], a.loc[1, "target_rollmean_7"]) == (1.0, 1.0)
    assert a.loc[0, "row_id"] == "a_2024-01-01"
    step = m.con.execute(f._step_features_sql()).df().set_index("item_id")
    assert step.loc["b", "time_col"] == pd.Timestamp(2024, 2, 4)
    assert pd.isna(step.loc["b", "target_lag_7"]) and step.loc["b", "target_lag_1"] == 103.0
    assert step.loc["b", "target_rollmean_7"] == pytest.approx(102.0)


# ---- forecasting ------------------------------------------------------------------------------


def test_forecast_three_steps_over_two_series(m):
    _series(m)
    f = _forecaster(m, item_id_col="store", covariate_cols=["price"], lags=[1, 2])
    out = f.forecast(3)
    assert list(out.columns) == ["item_id", "time_col", "predicted_value", "step"]
    assert list(out.index) == list(range(6))
    got = {(r.item_id, r.step): (r.time_col.date(), r.predicted_value) for r in out.itertuples()}
    assert got == {
        ("a", 1): (D(2024, 1, 6), 6.0),
        ("a", 2): (D(2024, 1, 7), 7.0),
        ("a", 3): (D(2024, 1, 8), 8.0),
        ("b", 1): (D(2024, 2, 4), 104.0),
        ("b", 2): (D(2024, 2, 5), 105.0),
        ("b", 3): (D(2024, 2, 6), 106.0),
    }
    assert list(out["step"]) == sorted(out["step"])
    working = m.con.execute(f'SELECT * FROM "{f._working_table()}" WHERE time_col > DATE \'2024-01-05\' AND item_id = \'a\' ORDER BY time_col').df()
    assert len(working) == 3 and working["price"].isna().all()
    # the covariate's lag 1 at step 2 reads the predicted row's NULL, its lag 2 the last source value
    m.con.execute(f'DELETE FROM "{f._working_table()}" WHERE time_col > DATE \'2024-01-06\'')
    step = m.con.execute(f._step_features_sql()).df().set_index("item_id")
    assert pd.isna(step.loc["a", "price_lag_1"]) and step.loc["a", "price_lag_2"] == 15.0
    registered = set(m.con.execute("SHOW TABLES").df()["name"])
    assert f"vesk_{f._name}_step_insert" not in registered
    # a second forecast starts again from the source table (rows within a step come in any order)
    key = ["step", "item_id"]
    again = f.forecast(3).sort_values(key).reset_index(drop=True)
    pd.testing.assert_frame_equal(again, out.sort_values(key).reset_index(drop=True))


def test_single_series_and_refusals(m):
    _series(m)
    m.con.execute("CREATE TABLE one AS SELECT day, units FROM sales WHERE store = 'a'")
    f = pf.TabICLForecaster(m, "one", "units", "day", lags=[1])
    f._tabicl._ext_loaded = True
    out = f.forecast(1)
    assert list(out["item_id"]) == ["__single_series__"] and list(out["predicted_value"]) == [6.0]
    with pytest.raises(ValueError, match=r"^prediction_length must be >= 1, got -3$"):
        _forecaster(m).forecast(-3)
    m.con.execute("INSERT INTO sales VALUES ('a', DATE '2024-01-02', 9.0, 1.0)")
    dup = _forecaster(m, item_id_col="store")
    with pytest.raises(ValueError, match=r"more than one row of series 'a' at 2024-01-02"):
        dup.forecast(1)


# ---- autocompletion -----------------------------------------------------------------------------


def _people(m):
    m.con.execute("CREATE TABLE people (pid INTEGER, grade INTEGER, label VARCHAR, note VARCHAR)")
    m.con.executemany(
        "INSERT INTO people VALUES (?, ?, ?, ?)",
        [(1, 1, "g1", "x"), (2, 2, None, "y"), (3, 3, "set", None), (4, 1, None, None), (5, 2, "g2", "z")],
    )


def _completer(m, **kwargs):
    a = pa.TabICLAutocomplete(m, "people", "label", "pid", **kwargs)
    a._tabicl._ext_loaded = True
    return a


def test_autocomplete_fills_only_missing_cells(m):
    _people(m)
    a = _completer(m)
    assert a._resolve_feature_cols() == ["grade", "note"]
    rec = Recording(m.con)
    m.con = rec
    preview = a.autocomplete(write_back=False)
    view = a._working_view()
    assert rec.statements[0] == 'DESCRIBE "people";'
    assert rec.statements[1] == (
        f'\n            CREATE OR REPLACE VIEW "{view}" AS\n            SELECT "pid", "label", "grade", "note", '
        'ROW_NUMBER() OVER (ORDER BY hash("pid")) AS "__tabicl_rowid"\n            FROM "people";\n            '
    )
    assert rec.statements[2] == 'SELECT "pid" FROM "people" WHERE "label" IS NULL;'
    assert list(preview.columns) == ["pid", "predicted_label", "confidence"]
    assert dict(zip(preview["pid"], preview["predicted_label"])) == {2: "g2", 4: "g1"}
    assert preview["confidence"].dtype == "float64"
    assert m.con.execute("SELECT COUNT(*) FROM people WHERE label IS NULL").fetchone() == (2,)
    out = a.autocomplete()
    pd.testing.assert_frame_equal(out, preview)
    assert rec.statements[-1] == (
        '\n                UPDATE "people"\n                SET "label" = w."predicted_label"\n                FROM "'
        f'vesk_{a._name}_writeback" AS w\n                WHERE "people"."pid" = w."pid" AND "people"."label" '
        "IS NULL;\n                "
    )
    assert m.con.execute("SELECT pid, label FROM people ORDER BY pid").fetchall() == [
        (1, "g1"),
        (2, "g2"),
        (3, "set"),
        (4, "g1"),
        (5, "g2"),
    ]
    # nothing left to fill: an empty frame of the task's columns and no model call
    calls = len(rec.statements)
    empty = a.autocomplete()
    assert list(empty.columns) == ["pid", "predicted_label", "confidence"] and len(empty) == 0
    assert not any("tabfm_classify" in s for s in rec.statements[calls:])


def test_autocomplete_regression_and_feature_refusal(m):
    _people(m)
    m.con.execute("ALTER TABLE people ADD COLUMN score DOUBLE")
    m.con.execute("UPDATE people SET score = pid WHERE pid <> 3")
    m.con.execute(
        """CREATE OR REPLACE TEMP MACRO tabfm_regress(train, target, test := NULL, model := 'tabicl-v2',
           features := [], opts := MAP {}) AS TABLE
           SELECT t."__tabicl_rowid", t.grade * 1.5 AS yhat, NULL AS yhat_score FROM query_table(test) AS t"""
    )
    a = pa.TabICLAutocomplete(m, "people", "score", "pid", feature_cols=["grade"], task_type="regression")
    a._tabicl._ext_loaded = True
    out = a.autocomplete()
    assert list(out.columns) == ["pid", "predicted_value"] and out.to_dict("list") == {"pid": [3], "predicted_value": [4.5]}
    assert m.con.execute("SELECT score FROM people WHERE pid = 3").fetchone() == (4.5,)
    bad = _completer(m, feature_cols=["grade", "pid", "label"])
    with pytest.raises(ValueError) as err:
        bad.autocomplete()
    assert str(err.value) == "TabICLAutocomplete: feature_cols cannot include id_col/target_col (['label', 'pid'])."
