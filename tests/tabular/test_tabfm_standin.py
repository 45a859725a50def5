"""The anofox_tabfm stand-in on a model's connection: its loader, the tabfm_classify and
tabfm_regress macros in the estimator's call form, and their results against lightgbm.train run
here on the same encoding; the library the first preparation fixes, and the refusals, none of which
costs the caller's open transaction."""

import importlib.util
import os
import shutil
import subprocess
import sys

import duckdb
import numpy as np
import pytest

import kelvo_duckdb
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


def refusal_of(con, sql):
    """The refusal a call's rows met: the one row it gives then carries only that."""
    rows = con.execute("SELECT __tabfm_error FROM (" + sql.replace("SELECT ", "SELECT __tabfm_error, ", 1) + ")")
    rows = rows.fetchall()
    assert len(rows) == 1, rows
    return rows[0][0]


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
    assert "has no context row" in refusal_of(con, sql)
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


def kept_rows_around(con, refused):
    """Runs `refused` inside a transaction that holds an inserted row, then commits: a refusal that
    aborted the transaction would lose the row."""
    con.execute("CREATE TABLE IF NOT EXISTS kept (k INTEGER)")
    con.execute("DELETE FROM kept")
    con.execute("BEGIN")
    con.execute("INSERT INTO kept VALUES (1)")
    out = refused()
    con.execute("INSERT INTO kept VALUES (2)")
    con.execute("COMMIT")
    assert con.execute("SELECT k FROM kept ORDER BY k").fetchall() == [(1,), (2,)]
    return out


def raised(con, sql):
    with pytest.raises(duckdb.Error) as error:
        con.execute(sql).fetchall()
    return str(error.value)


@pytest.fixture
def f_views(tab_model):
    con = tab_model.con
    con.execute(
        f'CREATE TABLE f AS SELECT range AS "{ROWID}", range AS x, range % 2 AS y, [range] AS nested, '
        "range::VARCHAR AS txt FROM range(10)"
    )
    make_views(con, "f", "y")
    con.execute("CREATE VIEW f_empty AS SELECT * FROM f WHERE false")
    con.execute('CREATE VIEW f_text AS SELECT * REPLACE (x::VARCHAR AS x) FROM f_test')
    return con


# Refused when the statement binds, from the arguments and the views' column types alone.
@pytest.mark.parametrize(
    "change, message",
    [
        ({"model": "tabpfn-v2"}, r"tabfm_classify('f_train'): model 'tabpfn-v2' is not served"),
        ({"opts": "MAP {'seed': '42', 'depth': '3'}"}, r"tabfm_classify('f_train'): opts key 'depth' is not known"),
        ({"opts": "MAP {'seed': '4x'}"}, r"opts 'seed' must be a decimal integer, got '4x'"),
        ({"opts": "MAP {'seed': '1', 'context_rows': '0'}"}, r"opts 'context_rows' must be at least 1, got '0'"),
        ({"features": ["nope"]}, r"tabfm_classify: feature 'nope' is missing from view 'f_train'"),
        ({"features": ["yhat"]}, r"feature 'yhat' is named like an output column"),
        ({"test": "f_text"}, r"feature 'x' is a number in one of views 'f_train' and 'f_text' and text"),
        ({"features": []}, r"tabfm_classify('f_train'): no feature to fit on"),
        ({"features": ["nested"]}, r"tabfm_classify('f_train'): no feature to fit on"),
        ({"features": None}, r"tabfm_classify('f_train'): no feature to fit on"),
    ],
)
def test_argument_refusals_name_the_function_the_view_and_the_value(f_views, change, message):
    args = {"train": "f_train", "test": "f_test", "features": ["x"], "opts": "MAP {'seed': '42'}",
            "model": "tabicl-v2"} | change
    features = args["features"] if args["features"] is not None else []
    sql = call_text("tabfm_classify", args["train"], "y", args["test"], features, opts=args["opts"],
                    model=args["model"])
    if args["features"] is None:
        sql = sql[: sql.index("features := ")] + "features := NULL" + sql[sql.index(", opts := "):]
    elif not args["features"]:
        sql = sql.replace(f"features := ['{ROWID}']", "features := []")
    assert message in kept_rows_around(f_views, lambda: raised(f_views, sql))


def test_a_feature_listed_twice_is_one(f_views):
    once = f_views.execute(call_text("tabfm_classify", "f_train", "y", "f_test", ["x"])).fetchall()
    twice = f_views.execute(call_text("tabfm_classify", "f_train", "y", "f_test", ["x", "x"])).fetchall()
    assert once == twice and len(once) == 10


# Refused once the rows are read: the call's one row carries the refusal instead.
def test_a_refusal_of_the_rows_is_a_row_and_the_transaction_goes_on(f_views):
    sql = call_text("tabfm_classify", "f_empty", "y", "f_test", ["x"])
    assert kept_rows_around(f_views, lambda: refusal_of(f_views, sql)) == (
        "tabfm_classify: view 'f_empty' has no context row (no row whose target is not NULL)")
    rows = f_views.execute(call_text("tabfm_classify", "f_train", "y", "f_test", ["x"]).replace(
        "SELECT ", "SELECT __tabfm_error, ", 1)).fetchall()
    assert len(rows) == 10 and all(r[0] is None for r in rows)


def standin_con(**config):
    """A connection with the stand-in loaded and not prepared."""
    con = duckdb.connect(config={"allow_unsigned_extensions": "true", **config})
    path = os.path.join(os.path.dirname(kelvo_duckdb._kelvo.__file__), "anofox_tabfm.duckdb_extension")
    con.execute("LOAD '" + path.replace("'", "''") + "'")
    return con


def use_library(con, lib):
    quoted = "'" + lib.replace("'", "''") + "'"
    for (statement,) in con.execute(f"SELECT unnest(tabfm_macro_ddl({quoted}))").fetchall():
        con.execute(statement)


@pytest.fixture
def probe(tmp_path):
    """A shared library whose constructor writes a marker file: loaded, it leaves the file."""
    compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if not compiler:
        pytest.skip("no C compiler to build the probe library")
    marker = tmp_path / "loaded"
    source = tmp_path / "probe.c"
    source.write_text('#include <stdio.h>\n__attribute__((constructor)) static void mark(void) {\n'
                      f'  FILE *f = fopen("{marker}", "w"); if (f) fclose(f);\n}}\n')
    library = tmp_path / "probe.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(library), str(source)], check=True)
    return str(library), marker


def direct_call(lib, task="'classification'", rows="(true, NULL::BIGINT, 0.0, {'x': 1.0}, NULL), "
                "(true, NULL, 1.0, {'x': 2.0}, NULL), (false, 1, NULL, NULL, {'x': 1.5})"):
    """tabfm_fit_predict as no macro calls it: the library named by the SQL text."""
    quoted = "'" + lib.replace("'", "''") + "'"
    return (f"SELECT tabfm_fit_predict({task}, 't', 's', 'tabicl-v2', ['x'], MAP {{}}, 1, {quoted}, is_train, pos, y, "
            f"x_train, x_test) FROM (VALUES {rows}) v(is_train, pos, y, x_train, x_test)")


def direct_refusal(con, sql):
    (result,) = con.execute(sql).fetchone()
    assert len(result) == 1 and result[0]["pos"] is None
    return result[0]["error"]


def test_only_the_library_of_the_first_preparation_loads(probe):
    library, marker = probe
    con = standin_con()
    try:
        assert "tabfm_macro_ddl fixes it first" in direct_refusal(con, direct_call(library))
        use_library(con, "")
        # Neither the macros' text nor a direct call chooses another library.
        message = kept_rows_around(con, lambda: raised(con, f"SELECT tabfm_macro_ddl('{library}')"))
        assert f"tabfm_macro_ddl: its argument 'lib' ('{library}') is not the LightGBM library the stand-in was " \
               "prepared with ('')" in message
        assert f"its argument 'lib' ('{library}') is not the LightGBM library" in direct_refusal(
            con, direct_call(library))
        (answer,) = con.execute(direct_call("")).fetchone()  # the library it was prepared with
        assert [(r["pos"], r["error"]) for r in answer] == [(1, None)]
    finally:
        con.close()
    assert not marker.exists()


def test_external_access_off_loads_no_library(probe):
    library, marker = probe
    lightgbm = ""
    if HAS_LIGHTGBM:
        spec = importlib.util.find_spec("lightgbm")
        lightgbm = os.path.join(os.path.dirname(spec.origin), "lib", "lib_lightgbm.so")
    for lib in [library] + ([lightgbm] if lightgbm else []):
        con = standin_con()
        try:
            con.execute("SET enable_external_access = false")
            con.execute("SET lock_configuration = true")
            message = kept_rows_around(con, lambda: raised(con, f"SELECT tabfm_macro_ddl('{lib}')"))
            assert f"loading LightGBM from '{lib}' is external access, which enable_external_access = false " \
                   "forbids" in message
            assert "tabfm_macro_ddl fixes it first" in direct_refusal(con, direct_call(lib))
            use_library(con, "")  # the own model loads nothing
        finally:
            con.close()
    assert not marker.exists()


@needs_lightgbm
def test_the_fixed_library_is_spliced_into_the_macros_as_a_literal(tmp_path):
    spec = importlib.util.find_spec("lightgbm")
    real = os.path.join(os.path.dirname(spec.origin), "lib", "lib_lightgbm.so")
    odd = tmp_path / "it's" / "lib_lightgbm.so"
    odd.parent.mkdir()
    odd.symlink_to(real)
    con = standin_con()
    try:
        con.execute("SET threads = 1")
        ddl = con.execute("SELECT unnest(tabfm_macro_ddl('" + str(odd).replace("'", "''") + "'))").fetchall()
        assert len(ddl) == 2 and all("'" + str(odd).replace("'", "''") + "'" in s for (s,) in ddl)
        for (statement,) in ddl:
            con.execute(statement)
        con.execute(f'CREATE TABLE g AS SELECT range AS "{ROWID}", range AS x, range % 2 AS y FROM range(30)')
        make_views(con, "g", "y")
        rows = con.execute(call_text("tabfm_classify", "g_train", "y", "g_test", ["x"])).fetchall()
        assert len(rows) == 30
    finally:
        con.close()


def test_a_library_that_does_not_load_asks_for_the_extra():
    con = standin_con()
    try:
        message = kept_rows_around(con, lambda: raised(con, "SELECT tabfm_macro_ddl('/nonexistent/lib_lightgbm.so')"))
        assert "tabfm_macro_ddl: could not load LightGBM from '/nonexistent/lib_lightgbm.so'" in message
        assert "install kelvo_duckdb[tabular]" in message
        assert "its argument 'lib' must be a constant" in raised(
            con, "SELECT tabfm_macro_ddl(x) FROM (VALUES ('')) t(x)")
    finally:
        con.close()


@pytest.mark.parametrize("task, rows, message", [
    ("'foo'", None, "tabfm_fit_predict: the task 'foo' is neither 'classification' nor 'regression'"),
    ("'classification'", "(true, NULL::BIGINT, 'NaN'::DOUBLE, {'x': 1.0}, NULL), (false, 1, NULL, NULL, {'x': 1.0})",
     "the class index nan of a context row is not a whole number of 0 or more"),
    ("'classification'", "(true, NULL::BIGINT, -1.0, {'x': 1.0}, NULL), (false, 1, NULL, NULL, {'x': 1.0})",
     "the class index -1.000000 of a context row is not a whole number of 0 or more"),
    ("'classification'", "(true, NULL::BIGINT, 1e10, {'x': 1.0}, NULL), (false, 1, NULL, NULL, {'x': 1.0})",
     "the class index 10000000000 passes the 1 context rows"),
    ("'classification'", "(true, NULL::BIGINT, 0.0, {'x': 1.0}, NULL), (false, NULL, NULL, NULL, {'x': 1.0})",
     "a test row has no position or no features"),
    ("'classification'", "(true, NULL::BIGINT, 0.0, {'x': 1.0}, NULL), (false, 3, NULL, NULL, {'x': 1.0}), "
     "(false, 3, NULL, NULL, {'x': 2.0})", "the position 3 is given to two test rows"),
], ids=["task", "nan_class", "negative_class", "class_past_the_rows", "null_position", "repeated_position"])
def test_arguments_no_macro_sends_are_refused(task, rows, message):
    con = standin_con()
    try:
        use_library(con, "")
        sql = direct_call("", task=task) if rows is None else direct_call("", task=task, rows=rows)
        assert message in kept_rows_around(con, lambda: direct_refusal(con, sql))
    finally:
        con.close()


def test_without_lightgbm_the_own_model_answers_both_tasks():
    con = standin_con()
    try:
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
    finally:
        con.close()


# A child process with the stand-in loaded on a model's connection, `lib` the LightGBM library as
# the library finds it and `sql` the statement read from stdin with that library in it.
CHILD_SETUP = """
import importlib.util, os, sys
from kelvo_duckdb import model_connection as mc
from kelvo_duckdb.model import Model
m = Model("threads")
assert mc.load_anofox_tabfm_extension(m)
spec = importlib.util.find_spec("lightgbm")
lib = os.path.join(os.path.dirname(spec.origin), "lib", "lib_lightgbm.so")
sql = sys.stdin.read().replace("$lib", lib)
"""

CHILD = CHILD_SETUP + """
(answer,) = m.con.execute(sql).fetchone()
print(len(answer), answer[0]["error"])
"""

# A direct regression fit of 20,000 context rows and 10,000 test rows on `$threads` threads.
FIT_SQL = """
SELECT tabfm_fit_predict('regression', 't', 's', 'tabicl-v2', ['x'], MAP {}, $threads, '$lib', is_train, pos, y,
                         x_train, x_test)
FROM (SELECT range < 20000 AS is_train, CASE WHEN range >= 20000 THEN range END AS pos, (range % 3)::DOUBLE AS y,
             CASE WHEN range < 20000 THEN {'x': (range % 17)::DOUBLE} END AS x_train,
             CASE WHEN range >= 20000 THEN {'x': (range % 17)::DOUBLE} END AS x_test FROM range(30000))
"""


def run_child(child, threads):
    run = subprocess.run([sys.executable, "-c", child], input=FIT_SQL.replace("$threads", str(threads)),
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    return run.stdout.strip().splitlines()[-1]


@needs_lightgbm
def test_a_thread_count_past_the_machine_is_clamped_in_a_child():
    # The thread count as the macros pass it, far past the machine's: once it ended the process,
    # when OpenMP could not create the team it asked for. (The call is direct: DuckDB itself would
    # start that many threads of its own under SET threads.)
    assert run_child(CHILD, 100000) == "10000 None"


# Six fits on DuckDB's four threads, the process's threads counted before (DuckDB's own started)
# and after each: every thread that ran a fit used to keep the OpenMP workers it started.
TEAMS_CHILD = CHILD_SETUP + """
m.con.execute("SET threads = 4")
m.con.execute("SELECT count(*) FROM range(10)").fetchall()
counts = [len(os.listdir("/proc/self/task"))]
for _ in range(6):
    (answer,) = m.con.execute(sql).fetchone()
    assert len(answer) == 10000 and answer[0]["error"] is None, answer[:1]
    counts.append(len(os.listdir("/proc/self/task")))
print(*counts)
"""


@needs_lightgbm
@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="a fit runs on one thread on a single core")
def test_a_fit_leaves_no_openmp_workers_behind_on_duckdbs_threads():
    counts = [int(c) for c in run_child(TEAMS_CHILD, 4).split()]
    assert counts == [counts[0]] * 7, counts


# --- through the tabular estimator ---------------------------------------------------------


def estimator_model(name, rows, columns):
    """A model over one table `item` (key `id`) with the stand-in loaded; `columns` maps a column to
    its SQL expression over range(rows) and its property type."""
    from kelvo_duckdb import types as T

    m = Model(name)
    one_thread(m.con)
    m.con.execute(f"CREATE TABLE item AS SELECT range + 1 AS id, "
                  + ", ".join(f"{sql} AS {col}" for col, (sql, _) in columns.items()) + f" FROM range({rows})")
    c = m.Concept("Item", identify_by={"id": T.Integer})
    for col, (_, kind) in columns.items():
        m.Property(f"{c} has {getattr(T, kind):{col}}")
    return m, c


@pytest.mark.parametrize("case", ["output_name", "classes_past_the_bound"])
def test_a_refusal_through_the_estimator_keeps_the_callers_rows(case):
    from kelvo_duckdb.reasoners.predictive import predictive_tabicl as pt

    if case == "output_name":
        # A feature named like an output column: refused when the call binds.
        m, c = estimator_model("refused", 40, {"proba": ("range % 7", "Integer"), "y": ("range % 2", "Integer")})
        message = "feature 'proba' is named like an output column"
    else:
        # 25,000 classes over 25,000 rows to predict: their probabilities alone pass 4 GiB, refused
        # once the rows are read, before any fit.
        m, c = estimator_model("refused", 25000, {"x": ("range % 7", "Integer"), "y": ("range", "Integer")})
        message = "the class probabilities of view"
    try:
        est = pt.TabICL(m, train=m.select(c.id, c.y))
        m.con.execute("CREATE TABLE kept (k INTEGER)")
        m.con.execute("BEGIN")
        m.con.execute("INSERT INTO kept VALUES (1)")
        with pytest.raises(duckdb.Error, match=message):
            est.predict(context_rows=100) if case != "output_name" else est.predict()
        m.con.execute("INSERT INTO kept VALUES (2)")
        m.con.execute("COMMIT")
        assert m.con.execute("SELECT k FROM kept ORDER BY k").fetchall() == [(1,), (2,)]
    finally:
        m.con.close()
