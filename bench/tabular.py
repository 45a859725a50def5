"""The anofox_tabfm stand-in's bare call beside LightGBM in memory, in one run: 20,000 labeled and
20,000 unlabeled customers with 40 features (30 numeric, 6 text, 4 boolean, NULLs among them).
`tabfm_classify` in the estimator's call form over a training and a test view, its rows read as
Arrow as the estimator reads them, against
`lightgbm.train` plus `predict` on the same encoded frame held by the host (the peer). The
probabilities must be identical (exit 1 otherwise). The peer trains on as many threads as the
stand-in does (the connection's `threads`, one for every 10,000 rows of the context or the test
rows). Prints the times (median of three) and the ratio ours/peer; the goal is at most 1.1.

`TabICL.predict()` end to end over the same customers declared as a concept with three child
concepts (flattening, the model call and the stored companion), against LightGBM on the data view's
rows encoded in memory; the stored probabilities must be identical too."""
import importlib.util
import os
import sys

import duckdb
import numpy as np
import pandas as pd
import pyarrow as pa

from timing import medians

from kelvo_duckdb import model_connection as mc
from kelvo_duckdb import types as T
from kelvo_duckdb.model import Model
from kelvo_duckdb.reasoners.predictive.predictive_tabicl import TabICL

LABELED, UNLABELED, NUMERIC, TEXT, FLAGS = 20_000, 20_000, 30, 6, 4
ROWID = "__tabicl_rowid"
GOAL = 1.1
ROWS_PER_THREAD = 10_000  # the stand-in's fit_threads


def fit_threads(threads, context_rows, test_rows):
    """The stand-in's thread count for a fit, so that both sides train alike."""
    return max(1, min(threads, len(os.sched_getaffinity(0)), max(context_rows, test_rows) // ROWS_PER_THREAD))


def customers(rng):
    n = LABELED + UNLABELED
    frame = pd.DataFrame({ROWID: np.arange(n, dtype=np.int64)})
    for i in range(NUMERIC):
        col = rng.normal(size=n)
        col[rng.random(n) < 0.05] = np.nan
        frame[f"n{i}"] = col
    for i in range(TEXT):
        frame[f"t{i}"] = pd.array(rng.choice(["north", "south", "east", "west", "Zed", "é"], size=n), dtype=object)
        frame.loc[rng.random(n) < 0.05, f"t{i}"] = None
    for i in range(FLAGS):
        frame[f"b{i}"] = rng.random(n) < 0.5
    score = frame["n0"].fillna(0) + 0.5 * frame["n1"].fillna(0) + (frame["t0"] == "north") + rng.normal(0, 0.5, n)
    frame["churn"] = pd.array(np.where(score > 0.5, True, False), dtype="boolean")
    frame.loc[LABELED:, "churn"] = pd.NA
    return frame


def encoded(frame, features):
    """The stand-in's encoding: numbers and booleans as doubles, texts as byte-order codes."""
    out = np.empty((len(frame), len(features)))
    for c, name in enumerate(features):
        col = frame[name]
        if pd.api.types.is_numeric_dtype(col) or pd.api.types.is_bool_dtype(col):
            out[:, c] = col.astype(float)
        else:
            codes = {v: float(i) for i, v in enumerate(sorted(col.dropna().unique(), key=str.encode))}
            out[:, c] = [np.nan if pd.isna(v) else codes[v] for v in col]
    return out


PARAMS = {
    "objective": "binary", "learning_rate": 0.1, "num_leaves": 31, "min_data_in_leaf": 20, "min_data_in_bin": 1,
    "max_bin": 255, "feature_pre_filter": False, "deterministic": True, "force_col_wise": True, "seed": 42,
    "verbosity": -1,
}
CHILDREN = {"orders": ("amount", T.Float), "tickets": ("severity", T.Integer), "visits": ("minutes", T.Float)}


def declare_customers(model, frame, rng):
    """Customer over the frame's columns, and three child concepts of about two rows a customer."""
    con = model.con
    table = frame.rename(columns={ROWID: "id"})
    con.register("frame", table)
    con.execute("CREATE TABLE customer AS SELECT * FROM frame")
    con.unregister("frame")
    c = model.Concept("Customer", identify_by={"id": T.Integer})
    for name in table.columns[1:]:
        kind = T.Boolean if name.startswith("b") or name == "churn" else T.Float if name.startswith("n") else T.String
        model.Property(f"{c} has {kind:{name}}")
    n = len(table)
    for child, (value, kind) in CHILDREN.items():
        owners = rng.integers(0, n, 2 * n)
        values = rng.integers(1, 5, 2 * n) if kind is T.Integer else rng.gamma(2.0, 3.0, 2 * n)
        con.register("rows", pd.DataFrame({"cid": np.arange(2 * n), "customer": owners, value: values}))
        con.execute(f"CREATE TABLE {child} AS SELECT * FROM rows")
        con.unregister("rows")
        k = model.Concept(child.capitalize(), table_name=child, identify_by={"cid": T.Integer})
        model.Property(f"{k} of {c:customer}")
        model.Property(f"{k} has {kind:{value}}")
    return c


def predict_end_to_end(lightgbm, frame, threads):
    """predict() against LightGBM on the encoded data view; returns (ours, peer, same)."""
    model = Model("bench_tabular_predict")
    c = declare_customers(model, frame, np.random.default_rng(11))
    est = TabICL(model, train=model.select(c.id, c.churn))
    est.predict()  # loads the stand-in and builds the views once, outside the timing
    view = model.con.execute(f'SELECT * FROM "vesk_tabicl_data_{est.tabicl_name}"').df()
    view = view.sort_values(ROWID).reset_index(drop=True)
    features = [f for f in view.columns if f not in ("id", "churn", ROWID)]
    x_all = encoded(view, features)
    labeled = view["churn"].notna().to_numpy()
    y_train = view["churn"][labeled].astype(int).to_numpy(dtype=float)
    params = dict(PARAMS, num_threads=fit_threads(threads, int(labeled.sum()), len(view)))
    answers = {}

    def ours():
        est.predict()

    def peer():
        booster = lightgbm.train(params, lightgbm.Dataset(x_all[labeled], label=y_train), num_boost_round=100)
        answers["peer"] = booster.predict(x_all)

    ours_time, peer_time = medians([ours, peer], 3)
    stored = model.con.execute(f'SELECT id, probs FROM "vesk_tabicl_pred_{est.tabicl_name}"').df()
    stored = stored.set_index(stored["id"].astype(int))["probs"]
    same = np.array_equal(stored.loc[view["id"]].to_numpy(), answers["peer"])
    print(f"predict(): features {len(features)} (3 child concepts)")
    print(
        f"predict() {ours_time:.3f}s  lightgbm.train+predict {peer_time:.3f}s  ratio {ours_time / peer_time:.2f} "
        f"(goal {GOAL})"
    )
    model.con.close()
    return same


def main():
    if importlib.util.find_spec("lightgbm") is None:
        print("bench/tabular.py: lightgbm is not installed (extra 'tabular')")
        return 1
    import lightgbm

    frame = customers(np.random.default_rng(7))
    features = [c for c in frame.columns if c not in (ROWID, "churn")]
    model = Model("bench_tabular")
    con = model.con
    if not mc.load_anofox_tabfm_extension(model):
        return 1
    threads = con.execute("SELECT current_setting('threads')").fetchone()[0]
    con.register("frame", frame)
    con.execute("CREATE TABLE cust AS SELECT * FROM frame")
    con.unregister("frame")
    con.execute("CREATE VIEW d_train AS SELECT * FROM cust WHERE churn IS NOT NULL")
    con.execute("CREATE VIEW d_test AS SELECT * EXCLUDE (churn) FROM cust")
    names = "[" + ", ".join(f"'{f}'" for f in features + [ROWID]) + "]"
    call = (
        f"SELECT \"{ROWID}\", yhat, yhat_score, proba FROM tabfm_classify('d_train', 'churn', test := 'd_test', "
        f"model := 'tabicl-v2', features := {names}, opts := MAP {{'seed': '42'}})"
    )

    x_all = encoded(frame, features)
    x_train, y_train = x_all[:LABELED], frame["churn"][:LABELED].astype(int).to_numpy(dtype=float)
    params = dict(PARAMS, num_threads=fit_threads(threads, LABELED, len(frame)))
    answers = {}

    def ours():
        # read as the estimator reads it: columns, the class maps one Arrow column
        answers["ours"] = con.execute(call).to_arrow_table()

    def peer():
        booster = lightgbm.train(params, lightgbm.Dataset(x_train, label=y_train), num_boost_round=100)
        answers["peer"] = booster.predict(x_all)

    ours_time, peer_time = medians([ours, peer], 3)
    table = answers["ours"]
    maps = pa.concat_arrays(table.column("proba").chunks)
    keys = maps.keys.to_numpy(zero_copy_only=False).astype(bool)
    got = maps.items.to_numpy()[keys]
    rowids = table.column(ROWID).to_numpy()
    same = len(got) == len(frame) and np.array_equal(rowids, np.arange(len(frame))) and np.array_equal(
        got, answers["peer"]
    )
    print(f"rows {len(frame)} ({LABELED} labeled), features {len(features)}, threads {threads} "
          f"(the fit's {params['num_threads']})")
    ratio = ours_time / peer_time
    print(f"tabfm_classify {ours_time:.3f}s  lightgbm.train+predict {peer_time:.3f}s  ratio {ratio:.2f} (goal {GOAL})")
    model.con.close()
    if not same:
        print("bench/tabular.py: the predictions differ from LightGBM's")
        return 1
    if not predict_end_to_end(lightgbm, frame, threads):
        print("bench/tabular.py: predict()'s stored probabilities differ from LightGBM's")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
