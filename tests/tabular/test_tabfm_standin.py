"""The anofox_tabfm stand-in on a model's connection: its loader, the tabfm_classify and
tabfm_regress macros in the estimator's call form, and their results against lightgbm.train run
here on the same encoding."""

import importlib.util
import os

import duckdb
import numpy as np
import pytest

from kelvo_duckdb import model_connection as mc
from kelvo_duckdb.model import Model

HAS_LIGHTGBM = importlib.util.find_spec("lightgbm") is not None
needs_lightgbm = pytest.mark.skipif(not HAS_LIGHTGBM, reason="lightgbm is not installed (extra 'tabular')")
ROWID = "__tabicl_rowid"


def call_text(function, train, target, test, features, opts="MAP {'seed': '42'}", model="tabicl-v2"):
    """The estimator's call text: two positional and four named arguments."""
    proba = ", proba" if function == "tabfm_classify" else ""
    names = "[" + ", ".join("'" + f.replace("'", "''") + "'" for f in features + [ROWID]) + "]"
    return (
        f'SELECT "{ROWID}", yhat, yhat_score{proba} FROM {function}(\'{train}\', \'{target}\', test := \'{test}\', '
        f"model := '{model}', features := {names}, opts := {opts})"
    )


def one_thread(con):
    # LightGBM's OpenMP workers spin while they wait: on a shared machine every small fit with
    # the default thread count takes seconds. The reference reads the same setting.
    con.execute("SET threads = 1")


@pytest.fixture
def tab_model():
    m = Model("tabfm")
    one_thread(m.con)
    assert mc.load_anofox_tabfm_extension(m) is True
    yield m
    m.con.close()


def make_views(con, table, target):
    con.execute(f'CREATE OR REPLACE VIEW {table}_train AS SELECT * FROM {table} WHERE "{target}" IS NOT NULL')
    con.execute(f'CREATE OR REPLACE VIEW {table}_test AS SELECT * EXCLUDE ("{target}") FROM {table}')


# --- the reference: LightGBM called here on the encoding the stand-in documents ----------------


def splitmix_shuffle(order, seed):
    mask = (1 << 64) - 1
    state = seed & mask
    order = list(order)
    for i in range(len(order), 1, -1):
        state = (state + 0x9E3779B97F4A7C15) & mask
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & mask
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & mask
        z ^= z >> 31
        j = z % i
        order[i - 1], order[j] = order[j], order[i - 1]
    return order


def encoded(con, view, features):
    """Each predictor as DOUBLE or text, by its declared type in `view`; nested and BLOB unused."""
    types = {name: kind for name, kind, *_ in con.execute(f"DESCRIBE {view}").fetchall()}
    exprs, text = [], []
    for f in features:
        kind = types[f]
        q = '"' + f + '"'
        if kind in ("VARCHAR", "UUID") or kind.startswith("ENUM"):
            exprs.append(f"CAST({q} AS VARCHAR)")
            text.append(True)
        elif kind == "DATE":
            exprs.append(f"CAST({q} - DATE '1970-01-01' AS DOUBLE)")
            text.append(False)
        elif kind.startswith("TIMESTAMP"):
            exprs.append(f"epoch_us({q}) / 1e6")
            text.append(False)
        elif kind.endswith("[]") or kind.startswith(("STRUCT", "MAP")) or kind == "BLOB":
            continue
        else:
            exprs.append(f"CAST({q} AS DOUBLE)")
            text.append(False)
    return exprs, text


def reference(con, train, target, test, features, task, seed=42, context_rows=None):
    import lightgbm

    tr_exprs, tr_text = encoded(con, train, features)
    te_exprs, _ = encoded(con, test, features)
    labeled = con.execute(
        f'SELECT "{ROWID}", "{target}"' + "".join(", " + e for e in tr_exprs) + f" FROM {train} "
        f'WHERE "{target}" IS NOT NULL ORDER BY "{ROWID}"'
    ).fetchall()
    rows = con.execute(
        f'SELECT "{ROWID}"' + "".join(", " + e for e in te_exprs) + f' FROM {test} ORDER BY "{ROWID}"'
    ).fetchall()
    codes = []
    for c, is_text in enumerate(tr_text):
        values = {r[2 + c] for r in labeled} | {r[1 + c] for r in rows}
        if not is_text:
            codes.append(None)
            continue
        ordered = sorted((v for v in values if v is not None), key=str.encode)  # byte order
        codes.append({v: float(i) for i, v in enumerate(ordered)})

    def matrix(tuples, first):
        out = np.empty((len(tuples), len(tr_text)))
        for i, r in enumerate(tuples):
            for c in range(len(tr_text)):
                v = r[first + c]
                out[i, c] = np.nan if v is None else (codes[c][v] if codes[c] else float(v))
        return out

    x = matrix(labeled, 2)
    classes = sorted({r[1] for r in labeled})
    y = np.array([classes.index(r[1]) if task != "regression" else float(r[1]) for r in labeled], dtype=float)
    if context_rows is not None:
        keep = splitmix_shuffle(range(len(y)), seed)[:context_rows]
        x, y = x[keep], y[keep]
    if x.shape[1] == 0:
        x = np.zeros((len(y), 1))
    params = {
        "learning_rate": 0.1,
        "num_leaves": 31,
        "min_data_in_leaf": min(20, max(1, len(y) // 10)),
        "min_data_in_bin": 1,
        "max_bin": 255,
        "feature_pre_filter": False,
        "deterministic": True,
        "force_col_wise": True,
        "num_threads": con.execute("SELECT current_setting('threads')").fetchone()[0],
        "seed": seed,
        "verbosity": -1,
    }
    if task == "regression":
        params["objective"] = "regression"
    elif len(classes) == 2:
        params["objective"] = "binary"
    else:
        params.update(objective="multiclass", num_class=len(classes))
    booster = lightgbm.train(params, lightgbm.Dataset(x, label=y), num_boost_round=100)
    xt = matrix(rows, 1) if len(tr_text) else np.zeros((len(rows), 1))
    pred = booster.predict(xt)
    ids = [r[0] for r in rows]
    if task == "regression":
        return classes, dict(zip(ids, pred))
    if len(classes) == 2:
        pred = np.column_stack([1 - pred, pred])
    return classes, {i: list(p) for i, p in zip(ids, pred)}


# --- the loader -----------------------------------------------------------------------------


def macro_names(con):
    rows = con.execute("SELECT function_name FROM duckdb_functions() WHERE function_type = 'table_macro'")
    return {r[0] for r in rows.fetchall()}


def test_loading_the_standin_creates_both_macros_and_a_rollback_drops_them(tab_model, capsys):
    con = tab_model.con
    assert con.execute("SELECT tabfm_standin_version()").fetchone()[0].startswith("kelvo-standin ")
    assert {"tabfm_classify", "tabfm_regress"} <= macro_names(con)
    lib = con.execute("SELECT unnest(tabfm_macro_ddl('/x/lib_''q.so'))").fetchall()
    assert len(lib) == 2 and all("'/x/lib_''q.so'" in s for (s,) in lib)
    # Macros made inside a transaction that rolls back are gone: callers prepare before each call.
    con.execute("DROP MACRO TABLE tabfm_classify")
    con.execute("BEGIN")
    assert mc.prepare_tabfm_macros(tab_model) is True
    con.execute("ROLLBACK")
    assert "tabfm_classify" not in macro_names(con)
    assert mc.prepare_tabfm_macros(tab_model) is True
    assert "tabfm_classify" in macro_names(con)


def test_a_connection_without_the_standin_gets_no_macros(model):
    assert mc.prepare_tabfm_macros(model) is False
    assert not {"tabfm_classify", "tabfm_regress"} & macro_names(model.con)


def test_the_macros_carry_the_installed_lightgbm_library(tab_model):
    (ddl,) = tab_model.con.execute(
        "SELECT macro_definition FROM duckdb_functions() WHERE function_name = 'tabfm_regress'"
    ).fetchone()
    spec = importlib.util.find_spec("lightgbm")
    lib = os.path.join(os.path.dirname(spec.origin), "lib", "lib_lightgbm.so") if spec else ""
    assert ("'" + lib.replace("'", "''") + "'") in ddl if os.path.exists(lib) else "''" in ddl


# --- classification and regression against the reference --------------------------------------


@pytest.fixture
def customers(tab_model):
    con = tab_model.con
    con.execute(
        """CREATE TABLE cust AS SELECT range AS "__tabicl_rowid",
               (range * 7919 % 97)::INTEGER AS age,
               CASE WHEN range % 11 = 0 THEN NULL ELSE (range * 31 % 53) / 7.0 END AS spend,
               CASE WHEN range % 13 = 0 THEN NULL ELSE 'plan_' || (range % 3) END AS plan,
               range % 2 = 0 AS active,
               CASE WHEN range < 150 THEN (range * 7919 % 97) > 45 OR range % 5 = 0 END AS churn,
               CASE WHEN range < 150 THEN (range * 7919 % 97)::BIGINT % 4 END AS tier,
               CASE WHEN range < 150 THEN ['bronze', 'silver', 'gold'][range * 7919 % 97 % 3 + 1] END AS grade,
               CASE WHEN range < 150 THEN (range * 7919 % 97) * 1.5 + range % 7 END AS value
           FROM range(200)"""
    )
    return con


@needs_lightgbm
@pytest.mark.parametrize(
    "target, sql_type, classes",
    [
        ("churn", "BOOLEAN", [False, True]),
        ("tier", "BIGINT", [0, 1, 2, 3]),
        ("grade", "VARCHAR", ["bronze", "gold", "silver"]),
    ],
)
def test_classification_is_typed_and_equals_lightgbm(customers, target, sql_type, classes):
    con = customers
    con.execute(f'CREATE OR REPLACE VIEW c_data AS SELECT "{ROWID}", age, spend, plan, active, {target} FROM cust')
    make_views(con, "c_data", target)
    sql = call_text("tabfm_classify", "c_data_train", target, "c_data_test", ["age", "spend", "plan", "active"])
    types = dict(con.execute(f"SELECT column_name, column_type FROM (DESCRIBE {sql})").fetchall())
    assert types["yhat"] == sql_type and types["proba"] == f"MAP({sql_type}, DOUBLE)"
    rows = con.execute(sql).fetchall()
    assert [r[0] for r in rows] == list(range(200))  # every test row, in the test view's order here
    feats = ["age", "spend", "plan", "active"]
    expected_classes, expected = reference(con, "c_data_train", target, "c_data_test", feats, "classification")
    assert expected_classes == classes
    for rowid, yhat, score, proba in rows:
        assert list(proba.keys()) == classes
        assert list(proba.values()) == expected[rowid]  # exactly
        assert sum(proba.values()) == pytest.approx(1.0)
        best = int(np.argmax(expected[rowid]))
        assert yhat == classes[best] and score == expected[rowid][best]


@needs_lightgbm
def test_regression_equals_lightgbm_and_has_no_proba(customers):
    con = customers
    con.execute(f'CREATE OR REPLACE VIEW r_data AS SELECT "{ROWID}", age, spend, plan, value FROM cust')
    make_views(con, "r_data", "value")
    sql = call_text("tabfm_regress", "r_data_train", "value", "r_data_test", ["age", "spend", "plan"])
    cols = dict(con.execute(f"SELECT column_name, column_type FROM (DESCRIBE {sql})").fetchall())
    assert cols["yhat"] == "DOUBLE" and "proba" not in cols
    _, expected = reference(con, "r_data_train", "value", "r_data_test", ["age", "spend", "plan"], "regression")
    rows = con.execute(sql).fetchall()
    assert len(rows) == 200
    assert all(yhat == expected[rowid] and score is None for rowid, yhat, score in rows)


@needs_lightgbm
def test_every_feature_type_with_nulls_and_integer_against_double(tab_model):
    con = tab_model.con
    con.execute("CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy')")
    con.execute(
        """CREATE TABLE t AS SELECT range AS "__tabicl_rowid",
               CASE WHEN range % 7 = 1 THEN NULL ELSE (range % 10)::INTEGER END AS n,
               CASE WHEN range % 7 = 2 THEN NULL ELSE (range * 13 % 17)::DECIMAL(10, 3) / 4 END AS dec,
               CASE WHEN range % 7 = 3 THEN NULL ELSE range % 3 = 0 END AS flag,
               CASE WHEN range % 7 = 4 THEN NULL ELSE DATE '2024-01-01' + (range * 5 % 40)::INTEGER END AS day,
               CASE WHEN range % 7 = 5 THEN NULL
                    ELSE TIMESTAMP '2024-01-01 00:00:00' + to_seconds(range * 977) END AS at,
               CASE WHEN range % 7 = 6 THEN NULL ELSE ['sad', 'ok', 'happy'][range % 3 + 1]::mood END AS m,
               CASE WHEN range % 9 = 0 THEN NULL ELSE ['b', 'A', 'é', 'a'][range % 4 + 1] END AS txt,
               ('0000000' || (range % 4) || '-0000-4000-8000-000000000000')::UUID AS u,
               [range, range + 1] AS nested,
               'x'::BLOB AS raw,
               CASE WHEN range < 80 THEN (range % 10) > 4 END AS y
           FROM range(120)"""
    )
    feats = ["n", "dec", "flag", "day", "at", "m", "txt", "u", "nested", "raw"]
    con.execute("CREATE VIEW t_train AS SELECT * REPLACE (n::INTEGER AS n) FROM t WHERE y IS NOT NULL")
    con.execute("CREATE VIEW t_test AS SELECT * EXCLUDE (y) REPLACE (n::DOUBLE AS n) FROM t")
    sql = call_text("tabfm_classify", "t_train", "y", "t_test", feats)
    sql = "SELECT *" + sql[sql.index(" FROM ") :]
    out = con.execute(sql).df()
    types = dict(con.execute(f"SELECT column_name, column_type FROM (DESCRIBE {sql})").fetchall())
    test_types = dict(con.execute("SELECT column_name, column_type FROM (DESCRIBE t_test)").fetchall())
    assert {k: types[k] for k in feats + [ROWID]} == {k: test_types[k] for k in feats + [ROWID]}
    assert types["n"] == "DOUBLE"  # the test view's own type
    assert out["nested"].iloc[3].tolist() == [3, 4]
    _, expected = reference(con, "t_train", "y", "t_test", feats, "classification")
    got = {r: list(p.values()) for r, p in zip(out[ROWID], out["proba"])}
    assert got == expected


# --- context sampling, one class, transactions, frames and read-only databases --------------


@needs_lightgbm
def test_context_rows_samples_the_same_rows_every_time(customers):
    con = customers
    con.execute(f'CREATE OR REPLACE VIEW s_data AS SELECT "{ROWID}", age, plan, churn FROM cust')
    make_views(con, "s_data", "churn")
    opts = "MAP {'seed': '7', 'context_rows': '40'}"
    sql = call_text("tabfm_classify", "s_data_train", "churn", "s_data_test", ["age", "plan"], opts=opts)
    first, second = con.execute(sql).fetchall(), con.execute(sql).fetchall()
    assert first == second
    _, expected = reference(
        con, "s_data_train", "churn", "s_data_test", ["age", "plan"], "classification", seed=7, context_rows=40
    )
    assert {r[0]: list(r[3].values()) for r in first} == expected
    full = con.execute(sql.replace(", 'context_rows': '40'", "")).fetchall()
    assert [r[3] for r in full] != [r[3] for r in first]


def test_one_class_needs_no_fit(tab_model):
    con = tab_model.con
    con.execute(
        f'CREATE TABLE one AS SELECT range AS "{ROWID}", range AS x, '
        "CASE WHEN range < 5 THEN 'only' END AS y FROM range(8)"
    )
    make_views(con, "one", "y")
    rows = con.execute(call_text("tabfm_classify", "one_train", "y", "one_test", ["x"])).fetchall()
    assert rows == [(i, "only", 1.0, {"only": 1.0}) for i in range(8)]


@needs_lightgbm
def test_an_open_transaction_sees_its_uncommitted_labels(customers):
    con = customers
    con.execute(f'CREATE OR REPLACE VIEW u_data AS SELECT "{ROWID}", age, churn FROM cust WHERE "{ROWID}" >= 150')
    make_views(con, "u_data", "churn")
    sql = call_text("tabfm_classify", "u_data_train", "churn", "u_data_test", ["age"])
    with pytest.raises(duckdb.Error, match="has no context row"):
        con.execute(sql)
    con.execute("BEGIN")
    con.execute(f'UPDATE cust SET churn = age > 50 WHERE "{ROWID}" >= 150')
    rows = con.execute(sql).fetchall()
    _, expected = reference(con, "u_data_train", "churn", "u_data_test", ["age"], "classification")
    con.execute("ROLLBACK")
    assert {r[0]: list(r[3].values()) for r in rows} == expected


@needs_lightgbm
def test_registered_frames_are_read_as_views(tab_model):
    import pandas as pd

    con = tab_model.con
    frame = pd.DataFrame({ROWID: range(60), "x": [float(i % 9) for i in range(60)]})
    frame["y"] = [(i % 9) * 2.0 if i < 45 else None for i in range(60)]
    con.register("frame_train", frame[frame.y.notna()])
    con.register("frame_test", frame.drop(columns="y"))
    try:
        rows = con.execute(call_text("tabfm_regress", "frame_train", "y", "frame_test", ["x"])).fetchall()
        _, expected = reference(con, "frame_train", "y", "frame_test", ["x"], "regression")
    finally:
        con.unregister("frame_train")
        con.unregister("frame_test")
    assert {r[0]: r[1] for r in rows} == expected


@needs_lightgbm
def test_a_read_only_database_takes_the_temp_macros(tmp_path):
    path = str(tmp_path / "ro.duckdb")
    with duckdb.connect(path) as setup:
        setup.execute(
            f'CREATE TABLE d AS SELECT range AS "{ROWID}", range % 6 AS x, '
            "CASE WHEN range < 30 THEN range % 6 > 2 END AS y FROM range(40)"
        )
        make_views(setup, "d", "y")
    m = Model("ro", connection=duckdb.connect(path, read_only=True, config={"allow_unsigned_extensions": "true"}))
    try:
        one_thread(m.con)
        assert mc.load_anofox_tabfm_extension(m) is True
        rows = m.con.execute(call_text("tabfm_classify", "d_train", "y", "d_test", ["x"])).fetchall()
        assert len(rows) == 40
        assert all(r[1] == (list(r[3].values())[1] > 0.5) for r in rows)
    finally:
        m.con.close()


# --- refusals -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "change, message",
    [
        ({"model": "tabpfn-v2"}, r"tabfm_classify\('f_train'\): model 'tabpfn-v2' is not served"),
        ({"opts": "MAP {'seed': '42', 'depth': '3'}"}, r"tabfm_classify\('f_train'\): opts key 'depth' is not known"),
        ({"opts": "MAP {'seed': '4x'}"}, r"opts 'seed' must be a decimal integer, got '4x'"),
        ({"opts": "MAP {'seed': '1', 'context_rows': '0'}"}, r"opts 'context_rows' must be at least 1, got '0'"),
        ({"features": ["nope"]}, r"tabfm_classify: feature 'nope' is missing from view 'f_train'"),
        ({"features": ["yhat"]}, r"feature 'yhat' is named like an output column"),
        ({"train": "f_empty"}, r"tabfm_classify: view 'f_empty' has no context row"),
    ],
)
def test_refusals_name_the_function_the_view_and_the_value(tab_model, change, message):
    con = tab_model.con
    con.execute(f'CREATE TABLE f AS SELECT range AS "{ROWID}", range AS x, range % 2 AS y FROM range(10)')
    make_views(con, "f", "y")
    con.execute("CREATE VIEW f_empty AS SELECT * FROM f WHERE false")
    args = {"train": "f_train", "features": ["x"], "opts": "MAP {'seed': '42'}", "model": "tabicl-v2"} | change
    sql = call_text(
        "tabfm_classify", args["train"], "y", "f_test", args["features"], opts=args["opts"], model=args["model"]
    )
    with pytest.raises(duckdb.Error, match=message):
        con.execute(sql)


def use_library(con, lib):
    for (statement,) in con.execute("SELECT unnest(tabfm_macro_ddl(?))", [lib]).fetchall():
        con.execute(statement)


def test_a_library_that_does_not_load_asks_for_the_extra(tab_model):
    con = tab_model.con
    use_library(con, "/nonexistent/lib_lightgbm.so")
    con.execute(f'CREATE TABLE g AS SELECT range AS "{ROWID}", range AS x, range % 2 AS y FROM range(10)')
    make_views(con, "g", "y")
    refused = r"tabfm_classify\('g_train'\): could not load LightGBM .*install kelvo_duckdb\[tabular\]"
    with pytest.raises(duckdb.Error, match=refused):
        con.execute(call_text("tabfm_classify", "g_train", "y", "g_test", ["x"]))


def test_without_lightgbm_the_own_model_answers_both_tasks(tab_model):
    con = tab_model.con
    use_library(con, "")
    con.execute(
        f"""CREATE TABLE h AS SELECT range AS "{ROWID}", (range % 2) * 10 + (range % 5) / 10 AS x,
                   CASE WHEN range % 2 = 0 THEN 'low' ELSE 'high' END AS g,
                   CASE WHEN range < 30 THEN CASE WHEN range % 2 = 0 THEN 'low' ELSE 'high' END END AS y,
                   CASE WHEN range < 30 THEN 3.0 * ((range % 2) * 10 + (range % 5) / 10) END AS v
               FROM range(40)"""
    )
    con.execute("CREATE VIEW h_train AS SELECT * FROM h WHERE y IS NOT NULL")
    con.execute("CREATE VIEW h_test AS SELECT * EXCLUDE (y, v) FROM h")
    rows = con.execute(call_text("tabfm_classify", "h_train", "y", "h_test", ["x"])).fetchall()
    assert [r[1] for r in rows] == ["low" if i % 2 == 0 else "high" for i in range(40)]
    assert all(list(r[3]) == ["high", "low"] and sum(r[3].values()) == pytest.approx(1.0) for r in rows)
    values = con.execute(call_text("tabfm_regress", "h_train", "v", "h_test", ["x"])).fetchall()
    assert np.corrcoef([r[1] for r in values], [30.0 * (i % 2) for i in range(40)])[0, 1] > 0.99
