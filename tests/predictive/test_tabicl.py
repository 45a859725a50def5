"""The tabular estimator: its checks, the views and the call text it hands the extension, the row-id
map back, and the window, weighting and scoring arithmetic against references computed here."""

import datetime
import math

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
from tabicl_standins import Recording, arrow_maps, arrow_maps_in_pieces
from sklearn.metrics import roc_auc_score

from kelvo_duckdb.reasoners.predictive import predictive_tabicl as pt
from kelvo_duckdb.reasoners.predictive.predictive_flatten import FlattenError

TabICL = pt.TabICL
ROWID = '"__tabicl_rowid"'


# Stand-ins for the extension's two functions with its call form: each row's prediction is its
# own row id in text, so a test sees which source row every result row was mapped back to.
FAKE_MACROS = [
    """CREATE OR REPLACE TEMP MACRO tabfm_classify(train, target, test := NULL, model := 'tabicl-v2',
         features := [], opts := MAP {}) AS TABLE
       SELECT t."__tabicl_rowid", CAST(t."__tabicl_rowid" AS VARCHAR) AS yhat, 0.75 AS yhat_score,
              MAP {CAST(t."__tabicl_rowid" AS VARCHAR): 0.75, 'other': 0.25} AS proba
       FROM query_table(test) AS t""",
    """CREATE OR REPLACE TEMP MACRO tabfm_regress(train, target, test := NULL, model := 'tabicl-v2',
         features := [], opts := MAP {}) AS TABLE
       SELECT t."__tabicl_rowid", CAST(t."__tabicl_rowid" AS DOUBLE) * 10 AS yhat, NULL AS yhat_score
       FROM query_table(test) AS t""",
]


@pytest.fixture
def shop_rec(shop):
    m, concepts = shop
    for ddl in FAKE_MACROS:
        m.con.execute(ddl)
    real = m.con
    rec = Recording(real)
    m.con = rec
    yield m, concepts, rec
    m.con = real


def _labels(ids, values, key="cid", target="y"):
    return pd.DataFrame({key: ids, target: values})


# ---- construction -----------------------------------------------------------------------------


def test_defaults_and_names(shop):
    m, _ = shop
    a, b = TabICL(m), TabICL(m)
    assert (a.task_type, a.seed, a.tabfm_model, a.max_depth, a.train_rel, a.multi_label) == (
        "classification",
        42,
        "tabicl-v2",
        1,
        None,
        False,
    )
    assert a.eval_metric is None and a.eval_score is None and a._ext_loaded is False
    assert a.tabicl_name.startswith("tabicl_") and a.tabicl_name[len("tabicl_") :].isdigit()
    assert a.tabicl_name != b.tabicl_name
    assert a._flatten_view_name() == "vesk_tabicl_flat_" + a.tabicl_name


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"task_type": "Classification"}, "TabICL task_type must be 'classification' or 'regression', got 'Classification'"),
        # the task type is checked before the model name
        ({"task_type": "x", "tabfm_model": "tabpfn"}, "TabICL task_type must be"),
        ({"task_type": "regression", "tabfm_model": "tabpfn"}, "tabfm_model must be one of ['tabicl-v2'], got 'tabpfn'"),
        ({"task_type": "regression", "multi_label": True}, "TabICL multi_label=True requires task_type='classification'."),
        ({"label_history": object()}, "TabICL: label_history requires cutoff_col to also be set."),
        ({"seed": True}, "TabICL seed must be an int, got True."),
        ({"seed": "42"}, "TabICL seed must be an int, got '42'."),
    ],
)
def test_constructor_refusals(shop, kwargs, message):
    m, _ = shop
    with pytest.raises(ValueError) as err:
        TabICL(m, **kwargs)
    assert str(err.value).startswith(message)


def test_constructor_accepts_what_it_should(shop):
    m, _ = shop
    assert TabICL(m, multi_label=True).multi_label is True
    assert TabICL(m, cutoff_col="cutoff").cutoff_col == "cutoff"
    # every parameter by position
    est = TabICL(m, None, None, "regression", None, 7, "tabicl-v2", False, None, None, None, None, 2, 5, 3, 0.2)
    assert (est.task_type, est.seed, est.max_depth, est.max_columns, est.categorical_topk) == ("regression", 7, 2, 5, 3)


def test_second_load_is_skipped(shop, monkeypatch):
    m, _ = shop
    est = TabICL(m)
    est._ext_loaded = True
    rec = Recording(m.con)
    m.con = rec
    est._ensure_extension_loaded()
    assert rec.statements == []


# ---- views ----------------------------------------------------------------------------------------


def test_rowid_expression_and_train_view_name():
    assert pt._tabicl_rowid_select('flat."id"') == 'ROW_NUMBER() OVER (ORDER BY hash(flat."id")) AS "__tabicl_rowid"'
    assert pt.default_train_view_name('odd "name"') == 'odd "name"_train'


def _data_view_sql(est, view, target, exclusion=""):
    return (
        "\n            CREATE OR REPLACE VIEW \"" + view + "\" AS\n            SELECT flat.*" + exclusion + ", "
        'ROW_NUMBER() OVER (ORDER BY hash(flat."id")) AS "__tabicl_rowid",\n                   lbl."y" AS "'
        + target
        + '"\n            FROM "vesk_tabicl_flat_'
        + est.tabicl_name
        + '" AS flat\n            LEFT JOIN "vesk_tabicl_labels_'
        + est.tabicl_name
        + '" AS lbl\n                ON flat."id" = lbl."cid";\n            '
    )


@pytest.mark.parametrize(
    "target, exclusion",
    [
        ("segment", ' EXCLUDE ("segment")'),  # the root's own column of the target is no feature
        ("churned", ""),  # a target the flatten view lacks
    ],
)
def test_data_view_text_and_rows(shop_rec, target, exclusion):
    m, concepts, rec = shop_rec
    est = TabICL(m)
    est._build_flatten_view(concepts["Customer"])
    view = "vesk_tabicl_data_" + est.tabicl_name
    start = len(rec.statements)
    pk, features = est._build_data_view(concepts["Customer"], target, _labels([1, 3], ["a", "b"]), view)
    assert rec.statements[start:] == [
        'CREATE OR REPLACE TABLE "vesk_tabicl_labels_'
        + est.tabicl_name
        + '" AS SELECT * FROM "vesk_tabicl_labels_'
        + est.tabicl_name
        + '_reg";',
        'DESCRIBE "vesk_tabicl_flat_' + est.tabicl_name + '";',
        _data_view_sql(est, view, target, exclusion),
        'DESCRIBE "' + view + '";',
    ]
    flat_cols = list(m.con.execute(f'SELECT * FROM "vesk_tabicl_flat_{est.tabicl_name}"').df().columns)
    assert pk == "id"
    assert features == [c for c in flat_cols if c not in ("id", target)]
    rows = m.con.execute(f'SELECT id, "__tabicl_rowid" AS r, "{target}" AS t FROM "{view}" ORDER BY id').df()
    assert sorted(rows["r"]) == list(range(1, 7))
    labels = m.con.execute(f'SELECT id, "{target}" FROM "{view}"').fetchall()
    assert dict(labels) == {
        1: "a",
        2: None,
        3: "b",
        4: None,
        5: None,
        6: None,
    }
    # the registration is gone after its one statement
    assert f"vesk_tabicl_labels_{est.tabicl_name}_reg" not in set(m.con.execute("SHOW TABLES").df()["name"])
    pt.create_train_view(m.con, view, target, view + "_train")
    train = m.con.execute(f'SELECT id, "__tabicl_rowid" AS r FROM "{view}_train" ORDER BY id').df()
    assert list(train["id"]) == [1, 3]
    assert list(train["r"]) == list(rows.set_index("id").loc[[1, 3], "r"])


def test_second_data_view_holds_the_second_labels(shop_rec):
    m, concepts, _ = shop_rec
    est = TabICL(m)
    est._build_flatten_view(concepts["Customer"])
    view = "v_" + est.tabicl_name
    est._build_data_view(concepts["Customer"], "churned", _labels([1, 2], [1, 0]), view)
    est._build_data_view(concepts["Customer"], "churned", _labels([5], [1]), view)
    labeled = m.con.execute(f'SELECT id FROM "{view}" WHERE churned IS NOT NULL').fetchall()
    assert labeled == [(5,)]


def test_refused_flattening_names_every_reason(shop, monkeypatch):
    m, concepts = shop
    est = TabICL(m, cutoff_col="no_such", windows=["abc"])
    with pytest.raises(FlattenError) as err:
        est._build_flatten_view(concepts["Customer"])
    text = str(err.value)
    assert text.startswith("Customer can't be flattened for TabICL (")
    assert text.endswith("); use the GNN estimator for this schema instead.")
    assert "; " in text


# ---- the model call -------------------------------------------------------------------------------


def _call_sql(fn, train, target, test, features, opts, proba=True):
    feats = "[" + ", ".join(features) + "]"
    return (
        'SELECT "__tabicl_rowid", yhat, yhat_score' + (", proba" if proba else "") + f" FROM {fn}('{train}', "
        f"'{target}', test := '{test}', model := 'tabicl-v2', features := {feats}, opts := {opts})"
    )


@pytest.mark.parametrize(
    "task, context_rows, fn, opts",
    [
        ("classification", None, "tabfm_classify", "MAP {'seed': '42'}"),
        ("classification", 1000, "tabfm_classify", "MAP {'seed': '42', 'context_rows': '1000'}"),
        ("regression", None, "tabfm_regress", "MAP {'seed': '42'}"),
    ],
)
def test_call_text_and_row_map(shop_rec, task, context_rows, fn, opts):
    m, concepts, rec = shop_rec
    est = TabICL(m, task_type=task)
    est._build_flatten_view(concepts["Customer"])
    view = "vesk_tabicl_data_" + est.tabicl_name
    target = "it's"
    pk, features = est._build_data_view(concepts["Customer"], target, _labels([1, 3], [1.0, 2.0]), view)
    start = len(rec.statements)
    result = est._run_tabfm(view, pk, target, features + ["o'dd"], context_rows=context_rows)
    quoted = [f"'{f}'" for f in features] + ["'o''dd'", "'__tabicl_rowid'"]
    call = f"vesk_tabicl_call_{view}"
    assert rec.since(start) == [
        # the views the user reads, then the call's one evaluation of the data view and its own views
        f'CREATE OR REPLACE VIEW "{view}_train" AS SELECT * FROM "{view}" WHERE "it\'s" IS NOT NULL;',
        f'CREATE OR REPLACE VIEW "{view}_test" AS SELECT * EXCLUDE ("it\'s") FROM "{view}";',
        f'CREATE OR REPLACE TEMP TABLE "{call}" AS SELECT * FROM "{view}";',
        f'CREATE OR REPLACE TEMP VIEW "{call}_train" AS SELECT * FROM "{call}" WHERE "it\'s" IS NOT NULL;',
        f'CREATE OR REPLACE TEMP VIEW "{call}_test" AS SELECT * EXCLUDE ("it\'s") FROM "{call}";',
        f'SELECT COUNT(*) FROM "{call}" WHERE "it\'s" IS NOT NULL;',
        _call_sql(fn, call + "_train", "it''s", call + "_test", quoted, opts, proba=task == "classification"),
        f'SELECT DISTINCT "__tabicl_rowid", "id" FROM "{call}";',
        f'DROP VIEW IF EXISTS temp."{call}_train";',
        f'DROP VIEW IF EXISTS temp."{call}_test";',
        f'DROP TABLE IF EXISTS temp."{call}";',
    ]
    # the call leaves nothing of its own behind; the user's views stay
    assert m.con.execute(f"SELECT count(*) FROM duckdb_tables() WHERE table_name = '{call}'").fetchone() == (0,)
    assert m.con.execute(f"SELECT count(*) FROM duckdb_views() WHERE view_name LIKE '{view}_%'").fetchone() == (2,)
    assert list(result.columns) == (["yhat", "yhat_score", "proba", "id"] if task == "classification" else ["yhat", "yhat_score", "id"])
    assert len(result) == 6
    ids = m.con.execute(f'SELECT "__tabicl_rowid" AS r, id FROM "{view}"').df()
    expected = dict(zip(ids["r"], ids["id"]))
    got = result["yhat"].astype(float).astype(int) // (10 if task == "regression" else 1)
    assert {r: k for r, k in zip(got, result["id"])} == expected


def test_given_views_are_not_recreated_and_no_labels_refuse(shop_rec):
    m, concepts, rec = shop_rec
    est = TabICL(m)
    est._build_flatten_view(concepts["Customer"])
    view = "d_" + est.tabicl_name
    pk, features = est._build_data_view(concepts["Customer"], "churned", _labels([2], ["x"]), view)
    pt.create_train_view(m.con, view, "churned", "mytrain")
    m.con.execute(f'CREATE VIEW mytest AS SELECT * EXCLUDE (churned) FROM "{view}"')
    start = len(rec.statements)
    result = est._run_tabfm(view, pk, "churned", features, test_view_name="mytest", train_view_name="mytrain")
    assert not any(s.startswith("CREATE") for s in rec.since(start))
    assert "'mytrain', 'churned', test := 'mytest'" in rec.since(start)[1]
    assert len(result) == 6

    est._build_data_view(concepts["Customer"], "churned", _labels([], []).astype(object), view)
    with pytest.raises(ValueError) as err:
        est._run_tabfm(view, pk, "churned", features)
    assert str(err.value) == (
        "TabICL: 'churned' has no non-NULL (labeled) rows to train on -- label at least one row before calling "
        "predict()/autocomplete()/etc."
    )


@pytest.mark.parametrize("rows, cap, refused", [(50000, None, False), (50001, None, True), (50001, 1000, False), (10**7, 10**9, False)])
def test_context_rows_guard(rows, cap, refused):
    if not refused:
        pt._check_context_rows_guard(rows, cap)
        return
    with pytest.raises(ValueError) as err:
        pt._check_context_rows_guard(rows, cap)
    assert str(err.value).startswith("TabICL: 50001 labeled training rows with context_rows unset --")


@pytest.mark.parametrize("cap", [0, -3, True, 2.5, "10"])
def test_context_rows_must_be_a_positive_int(shop, cap):
    m, _ = shop
    est = TabICL(m)
    with pytest.raises(ValueError, match="context_rows must be a positive int or None"):
        est._run_tabfm("v", "id", "y", [], context_rows=cap)


# ---- labeled-powerset encoding ----------------------------------------------------------------


@pytest.mark.parametrize(
    "labels, encoded",
    [
        (["tech", "sports"], "sports|tech"),
        (["sports", "tech"], "sports|tech"),
        (None, ""),
        (float("nan"), ""),
        ([], ""),
        ([2, 1], "1|2"),
        (np.array(["b", "a", "b"]), "a|b|b"),
    ],
)
def test_encode(labels, encoded):
    assert pt._encode_labeled_powerset(labels) == encoded


@pytest.mark.parametrize("encoded, labels", [("sports|tech", ["sports", "tech"]), ("", []), (None, []), ("a||b", ["a", "", "b"])])
def test_decode(encoded, labels):
    assert pt._decode_labeled_powerset(encoded) == labels


# ---- combining windows ------------------------------------------------------------------------


def _window(keys, yhat, proba=None, score=None, form=list):
    frame = pd.DataFrame({"id": keys, "yhat": yhat, "yhat_score": score if score is not None else [0.5] * len(keys)})
    if proba is not None:
        frame["proba"] = form(proba)
    return frame


# the maps as dicts, or as the Arrow column the model call's result holds (whole or in pieces)
@pytest.mark.parametrize("form", [list, arrow_maps, arrow_maps_in_pieces])
def test_combine_averages_maps_then_votes(form):
    w0 = _window([1, 2, 3], ["A", "A", "A"], [{"A": 0.6, "B": 0.4}, {"A": 0.5, "B": 0.5}, None], form=form)
    w1 = _window([1, 2, 3], ["B", "B", "B"], [{"A": 0.2, "B": 0.8}, {"B": 0.5, "A": 0.5}, None], form=form)
    w2 = _window([3, 1, 2], ["A", "A", "A"], [None, {"C": 1.0}, {"A": 0.5}], form=form)
    out = pt._combine_window_results([w0, w1, w2], [0.5, 0.5, 0.0], "id", "classification")
    assert list(out.columns) == ["id", "yhat", "yhat_score", "proba"]
    assert list(out["id"]) == [1, 2, 3]
    assert out["proba"][0] == pytest.approx({"A": 0.4, "B": 0.6, "C": 0.0})
    assert list(out["proba"][0]) == ["A", "B", "C"]  # weight 0 still enters the map
    assert (out["yhat"][0], out["yhat_score"][0]) == ("B", pytest.approx(0.6))
    assert out["yhat"][1] == "A"  # equal values: the class inserted first
    # no window has a map: weighted votes, the earliest label among equal totals
    voted = pt._combine_window_results(
        [_window([3], [label], [None], form=form) for label in "ABA"], [0.2, 0.5, 0.3], "id", "classification"
    )
    assert (voted["yhat"][0], voted["yhat_score"][0], voted["proba"][0]) == ("A", pytest.approx(0.5), {})


# classes of every key type the model call can give, read from Arrow in two chunks, the second a
# slice; a date is the data library's own object
@pytest.mark.parametrize("kind, classes", [
    (pa.int64(), [7, -2]), (pa.uint8(), [3, 250]), (pa.float32(), [0.5, -1.5]), (pa.float64(), [2.5, -0.125]),
    (pa.bool_(), [True, False]), (pa.large_string(), ["yes", "no"]), (pa.string_view(), ["a long class name", "b"]),
    (pa.date32(), [datetime.date(2024, 1, 2), datetime.date(1999, 12, 31)]),
])
def test_arrow_maps_of_every_key_type_combine_as_their_dicts(kind, classes):
    a, b = classes
    maps = [[(a, 0.75), (b, 0.25)], None, [(b, 1.0)], [(b, 0.5), (a, 0.5)]]
    map_type = pa.map_(kind, pa.float64())
    tail = pa.array([[(b, 2.0)]] + maps[2:], type=map_type).slice(1)
    column = pd.arrays.ArrowExtensionArray(pa.chunked_array([pa.array(maps[:2], type=map_type), tail]))
    dicts = [None if m is None else dict(m) for m in maps]
    keys = [1, 2, 3, 4]
    got = pt._combine_window_results([_window(keys, [a] * 4, column, form=pd.Series)], [1.0], "id", "classification")
    want = pt._combine_window_results([_window(keys, [a] * 4, dicts)], [1.0], "id", "classification")
    assert [list(m.items()) for m in got["proba"]] == [list(m.items()) for m in want["proba"]]
    assert list(got["yhat"]) == list(want["yhat"])


def test_combine_regression_and_alignment():
    w0 = _window([1, 2], [2.0, 1.0])
    w1 = _window([2, 1, 9], [5.0, 4.0, 7.0])
    out = pt._combine_window_results([w0, w1], [0.25, 0.75], "id", "regression")
    assert list(out.columns) == ["id", "yhat", "yhat_score"]
    assert list(out["id"]) == [1, 2]  # window 0's order; 9 is not in every window
    assert list(out["yhat"]) == pytest.approx([3.5, 4.0])
    assert list(out["yhat_score"]) == [None, None]


# ---- windows ----------------------------------------------------------------------------------


def _train(n):
    return pd.DataFrame({"cid": range(100, 100 + n), "y": [i % 2 for i in range(n)]})


@pytest.mark.parametrize(
    "n, members, cap, sizes",
    [(10, 3, None, [3, 3, 3]), (2, 5, None, [1] * 5), (40, 2, 100, [40, 40]), (10, 3, 2, [2, 2, 2])],
)
def test_independent_windows_are_seeded_samples(shop, n, members, cap, sizes):
    m, _ = shop
    est = TabICL(m, seed=42)
    train = _train(n)
    windows = est._make_coverage_windows(train, members, "independent", cap)
    assert [len(w) for w in windows] == sizes
    for i, w in enumerate(windows):
        ref = train.sample(n=sizes[i], random_state=42 + i, replace=False)
        pd.testing.assert_frame_equal(w, ref)


@pytest.mark.parametrize("cap, sizes", [(None, [4, 3, 3]), (2, [2, 2, 2])])
def test_disjoint_windows_are_chunks_of_one_shuffle(shop, cap, sizes):
    m, _ = shop
    est = TabICL(m, seed=7)
    train = _train(10)
    windows = est._make_coverage_windows(train, 3, "disjoint", cap)
    shuffled = train.sample(frac=1.0, random_state=7).reset_index(drop=True)
    starts = [0, 4, 7]
    assert [len(w) for w in windows] == sizes
    for w, start, size in zip(windows, starts, sizes):
        pd.testing.assert_frame_equal(w, shuffled.iloc[start : start + size])


def test_no_labeled_rows_to_window(shop):
    m, _ = shop
    with pytest.raises(ValueError, match=r"^predict_ensemble\(\): no labeled training rows to sample windows from\.$"):
        TabICL(m)._make_coverage_windows(_train(0), 2, "independent", None)


# ---- window scores and weights -------------------------------------------------------------------


def test_window_score_on_validation(shop):
    m, _ = shop
    cls, reg = TabICL(m), TabICL(m, task_type="regression")
    val = pd.DataFrame({"a": ["1", "2", "3", "4"], "b": ["x", "y", "x", "y"]})
    res = _window([1, 2, 3, 7], ["x", "x", "x", "x"])
    assert cls._score_window_on_validation(res, val, "id") == pytest.approx(2 / 3)
    assert cls._score_window_on_validation(_window([8], ["x"]), val, "id") == -math.inf
    rval = pd.DataFrame({"a": [1, 2, 3], "b": [1.0, 2.0, 4.0]})
    rres = _window([1, 2, 3], [2.0, 2.0, None])
    assert reg._score_window_on_validation(rres, rval, "id") == pytest.approx(-math.sqrt(0.5))  # the missing error is left out


@pytest.mark.parametrize(
    "scores, weights",
    [
        ([0.8, 0.7, 0.9], [0.333333, 0.0000033, 0.666663]),
        ([0.5, 0.5, 0.5], [1 / 3, 1 / 3, 1 / 3]),
    ],
)
def test_val_performance_weighting(shop, scores, weights):
    m, _ = shop
    est = TabICL(m)
    # windows whose accuracy on ten validation rows is exactly each score
    val = pd.DataFrame({"a": range(10), "b": ["x"] * 10})
    frames = [_window(list(range(10)), ["x"] * int(s * 10) + ["y"] * (10 - int(s * 10))) for s in scores]
    got = est._determine_ensemble_weights(frames, "val_performance_weighting", val, "id")
    assert got == pytest.approx(weights, abs=1e-6)
    assert sum(got) == pytest.approx(1.0)


def test_weighting_regression_and_mean(shop):
    m, _ = shop
    est = TabICL(m, task_type="regression")
    val = pd.DataFrame({"a": [1], "b": [0.0]})
    frames = [_window([1], [2.0]), _window([1], [-1.0])]
    assert est._determine_ensemble_weights(frames, "val_performance_weighting", val, "id") == pytest.approx(
        [0.000001, 0.999999], abs=1e-6
    )
    assert est._determine_ensemble_weights(frames * 2, "mean", None, "id") == [0.25] * 4
    with pytest.raises(ValueError, match=r"a coverage window scored -inf against validation"):
        est._determine_ensemble_weights(frames, "ensemble_selection", pd.DataFrame({"a": [5], "b": [0.0]}), "id")


def _reference_selection(est, frames, val, pk):
    """Greedy forward selection with replacement, as a plain loop over the same scoring."""
    ids = set(val.iloc[:, 0].astype(str))
    cut = [f[f[pk].astype(str).isin(ids)] for f in frames]
    m = len(cut)
    counts, best, best_counts = [0] * m, -math.inf, None
    for _ in range(max(m, min(2 * m, 10))):
        cand, cand_score = None, -math.inf
        for i in range(m):
            trial = counts.copy()
            trial[i] += 1
            w = [c / sum(trial) for c in trial]
            s = est._score_window_on_validation(pt._combine_window_results(cut, w, pk, est.task_type), val, pk)
            if s > cand_score:
                cand, cand_score = i, s
        counts[cand] += 1
        if cand_score > best:
            best, best_counts = cand_score, counts.copy()
    return [c / sum(best_counts) for c in best_counts]


def test_ensemble_selection_keeps_the_earliest_best_prefix(shop):
    m, _ = shop
    est = TabICL(m, task_type="regression")
    val = pd.DataFrame({"a": [1, 2], "b": [1.0, 3.0]})
    # window 0 is best alone; mixing in window 1 once reaches the optimum in round 2; window 2 is
    # identical to window 1, so every tie goes to the lower index; 99 is no validation entity
    frames = [
        _window([1, 2, 99], [0.0, 2.0, 5.0]),
        _window([1, 2, 99], [3.0, 5.0, 5.0]),
        _window([1, 2, 99], [3.0, 5.0, 5.0]),
    ]
    got = est._ensemble_selection_weights(frames, val, "id")
    assert got == pytest.approx(_reference_selection(est, frames, val, "id"))
    assert got == pytest.approx([2 / 3, 1 / 3, 0.0])
    one = est._ensemble_selection_weights(frames[:1], val, "id")
    assert one == [1.0]


# ---- AUROC --------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "marks, scores",
    [
        ([False, False, True, True], [0.1, 0.4, 0.35, 0.8]),
        ([True, False, True, False, True], [0.5, 0.5, 0.2, 0.9, 0.5]),
        ([False, True, True], [0.3, 0.3, 0.3]),
    ],
)
def test_binary_auroc_matches_reference(marks, scores):
    assert pt._binary_auroc(marks, scores) == pytest.approx(roc_auc_score(marks, scores))


def test_binary_auroc_without_both_classes_or_with_a_missing_score():
    assert math.isnan(pt._binary_auroc([True, True], [0.1, 0.2]))
    assert math.isnan(pt._binary_auroc([True, False], [None, 0.2]))
    assert pt._binary_auroc([False, False, True, True], [0.1, 0.4, 0.35, 0.8]) == pytest.approx(0.75)
