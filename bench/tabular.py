"""The anofox_tabfm stand-in's bare call beside LightGBM in memory, in one run: 20,000 labeled and
20,000 unlabeled customers with 40 features (30 numeric, 6 text, 4 boolean, NULLs among them).
`tabfm_classify` in the estimator's call form over a training and a test view, its rows read as
Arrow as the estimator reads them, against
`lightgbm.train` plus `predict` on the same encoded frame held by the host (the peer). The
probabilities must be identical (exit 1 otherwise). The peer trains on as many threads as the
stand-in does (the connection's `threads`, one for every 10,000 rows of the context or the test
rows). Prints the times (median of three) and the ratio ours/peer; the goal is at most 1.1.

`TabICL.predict()` end to end over the same customers declared as a concept with three child
concepts (flattening, the model call and the stored companion), against a hand-written pipeline
doing the same work: the flattening as hand SQL (the customer's columns and each child's count,
min, max, avg and sum, rows numbered by the hash of the key), its rows encoded, LightGBM trained
on the labeled ones and predicting every one, and the predictions written back to a table keyed
by the customer. The stored probabilities must be identical too; the goal is at most 1.1. The old
peer, LightGBM alone on arrays already encoded, is printed beside it as context."""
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


def by_column(frame, features, text_codes):
    """Numbers and booleans as doubles, texts as `text_codes` gives them (NaN for a missing one)."""
    out = np.empty((len(frame), len(features)))
    for c, name in enumerate(features):
        col = frame[name]
        if pd.api.types.is_numeric_dtype(col) or pd.api.types.is_bool_dtype(col):
            out[:, c] = col.astype(float)
        else:
            out[:, c] = text_codes(col)
    return out


def encoded(frame, features):
    """The stand-in's encoding: texts as byte-order codes."""
    def codes_of(col):
        codes = {v: float(i) for i, v in enumerate(sorted(col.dropna().unique(), key=str.encode))}
        return [np.nan if pd.isna(v) else codes[v] for v in col]
    return by_column(frame, features, codes_of)


PARAMS = {
    "objective": "binary", "learning_rate": 0.1, "num_leaves": 31, "min_data_in_leaf": 20, "min_data_in_bin": 1,
    "max_bin": 255, "feature_pre_filter": False, "deterministic": True, "force_col_wise": True, "seed": 42,
    "verbosity": -1,
}
CHILDREN = {"orders": ("amount", T.Float), "tickets": ("severity", T.Integer), "visits": ("minutes", T.Float)}


def flattening_sql(columns):
    """The customer's own columns beside each child's rollups, numbered as the stand-in orders its
    context, written by hand."""
    rollups, joins = [], []
    for i, (child, (value, _)) in enumerate(CHILDREN.items()):
        name = "customer" if i == 0 else f"customer_{i + 1}"
        rollups.append(f"coalesce({child}.n, 0) AS {name}_count, " + ", ".join(
            f"{child}.{f} AS {name}_{value}_{f}" for f in ("min", "max", "avg", "sum")))
        joins.append(f'LEFT JOIN (SELECT customer, count(*) AS n, min("{value}") AS min, max("{value}") AS max, '
                     f'avg("{value}") AS avg, sum("{value}") AS sum FROM {child} GROUP BY customer) AS {child} '
                     f"ON {child}.customer = c.id")
    own = ", ".join(f"c.{name}" for name in columns if name not in ("id", "churn"))
    return (f"SELECT c.id, {own}, {', '.join(rollups)}, row_number() OVER (ORDER BY hash(c.id)) AS {ROWID}, "
            f"c.churn FROM customer AS c {' '.join(joins)}")


def encoded_fast(frame, features):
    """`encoded`, as a hand-written pipeline does it: texts through categorical codes in byte order."""
    def codes_of(col):
        codes = pd.Categorical(col, categories=sorted(col.dropna().unique(), key=str.encode)).codes
        return np.where(codes < 0, np.nan, codes)
    return by_column(frame, features, codes_of)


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
    """predict() against the hand-written pipeline; whether their stored probabilities are identical."""
    model = Model("bench_tabular_predict")
    c = declare_customers(model, frame, np.random.default_rng(11))
    est = TabICL(model, train=model.select(c.id, c.churn))
    est.predict()  # loads the stand-in and builds the views once, outside the timing
    con = model.con
    view = con.execute(f'SELECT * FROM "vesk_tabicl_data_{est.tabicl_name}"').df()
    features = [f for f in view.columns if f not in ("id", "churn", ROWID)]
    flattening = flattening_sql(frame.rename(columns={ROWID: "id"}).columns)
    hand_columns = [d[0] for d in con.execute(f"DESCRIBE {flattening}").fetchall()]
    assert [f for f in hand_columns if f not in ("id", "churn", ROWID)] == features, "the flattenings differ"
    labeled_rows = int(view["churn"].notna().sum())
    params = dict(PARAMS, num_threads=fit_threads(threads, labeled_rows, len(view)))
    answers = {}

    def ours():
        est.predict()

    def pipeline():
        rows = con.execute(flattening + f" ORDER BY {ROWID}").df()
        x_all = encoded_fast(rows, features)
        labeled = rows["churn"].notna().to_numpy()
        y_train = rows["churn"][labeled].astype(int).to_numpy(dtype=float)
        booster = lightgbm.train(params, lightgbm.Dataset(x_all[labeled], label=y_train), num_boost_round=100)
        probs = booster.predict(x_all)
        con.register("predicted", pd.DataFrame({"id": rows["id"], "probs": probs, "label": probs >= 0.5}))
        con.execute("CREATE OR REPLACE TABLE hand_predictions AS SELECT * FROM predicted")
        con.unregister("predicted")

    # Context: LightGBM alone on the data view's rows encoded already, as the old peer did.
    rows = view.sort_values(ROWID).reset_index(drop=True)
    x_view = encoded(rows, features)
    labeled = rows["churn"].notna().to_numpy()
    y_view = rows["churn"][labeled].astype(int).to_numpy(dtype=float)

    def arrays():
        booster = lightgbm.train(params, lightgbm.Dataset(x_view[labeled], label=y_view), num_boost_round=100)
        answers["arrays"] = booster.predict(x_view)

    ours_time, peer_time, arrays_time = medians([ours, pipeline, arrays], 3)
    stored = con.execute(f'SELECT CAST(id AS BIGINT) AS id, probs FROM "vesk_tabicl_pred_{est.tabicl_name}"').df()
    stored = stored.set_index("id")["probs"]
    hand = con.execute("SELECT id, probs FROM hand_predictions").df().set_index("id")["probs"]
    same = len(stored) == len(hand) == len(rows) and np.array_equal(stored.loc[hand.index].to_numpy(),
                                                                     hand.to_numpy())
    same = same and np.array_equal(stored.loc[rows["id"]].to_numpy(), answers["arrays"])
    print(f"predict(): features {len(features)} (3 child concepts)")
    print(
        f"predict() {ours_time:.3f}s  hand SQL + lightgbm + write-back {peer_time:.3f}s  ratio "
        f"{ours_time / peer_time:.2f} (goal {GOAL}); lightgbm.train+predict on arrays {arrays_time:.3f}s, ratio "
        f"{ours_time / arrays_time:.2f} (context)"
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
