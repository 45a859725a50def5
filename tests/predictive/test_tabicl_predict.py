"""The tabular estimator end to end on the anofox_tabfm stand-in: predictions stored and read
through queries, the positive class, domains, multi-label targets, scores against scikit-learn,
tuning ties and ensembles, and the forecaster and autocompletion on real model calls."""

import datetime as dt

import numpy as np
import pandas as pd
import pytest
from sklearn import metrics as skm
from tabicl_standins import Rel

import kelvo_duckdb as kd
from kelvo_duckdb import types as T
from kelvo_duckdb.reasoners.predictive import predictive_autocomplete as pa
from kelvo_duckdb.reasoners.predictive import predictive_forecast as pf
from kelvo_duckdb.reasoners.predictive import predictive_tabicl as pt

pytest.importorskip("lightgbm", reason="the anofox_tabfm stand-in trains with LightGBM (extra 'tabular')")

N, LABELED = 60, 40


def _model(name):
    m = kd.Model(name)
    # The stand-in trains with as many OpenMP threads as the connection has; on a shared machine
    # their spinning costs seconds per call, and the results do not depend on the count.
    m.con.execute("SET threads = 1")
    return m


def _customers():
    rng = np.random.default_rng(7)
    tenure = rng.integers(1, 60, N)
    return pd.DataFrame(
        {
            "id": np.arange(1, N + 1),
            "tenure": tenure,
            "spend": rng.normal(50, 20, N).round(2),
            "plan": rng.choice(["basic", "pro"], N),
            "churned": (tenure < 20).astype(int),
            "value": tenure * 2.0 + rng.normal(0, 1, N).round(3),
        }
    )


@pytest.fixture
def churn():
    m = _model("churn")
    truth = _customers()
    stored = truth.copy()
    stored.loc[LABELED:, ["churned", "value"]] = None
    m.con.execute(
        "CREATE TABLE customer (id INTEGER PRIMARY KEY, tenure INTEGER, spend DOUBLE, plan VARCHAR, churned INTEGER, "
        "value DOUBLE)"
    )
    m.con.execute("CREATE TABLE orders (oid INTEGER, customer_id INTEGER, amount DOUBLE)")
    m.con.register("src", stored)
    m.con.execute("INSERT INTO customer SELECT * FROM src")
    m.con.unregister("src")
    m.con.execute("INSERT INTO orders SELECT i, 1 + i % 50, (i % 7) * 3.5 FROM range(120) t(i)")
    c = m.Concept("Customer", identify_by={"id": T.Integer})
    m.Property(f"{c} has {T.Integer:tenure}")
    m.Property(f"{c} has {T.Float:spend}")
    m.Property(f"{c} has {T.String:plan}")
    m.Property(f"{c} has {T.Integer:churned}")
    m.Property(f"{c} has {T.Float:value}")
    o = m.Concept("Orders", identify_by={"oid": T.Integer})
    m.Property(f"{o} placed by {c:customer}")
    m.Property(f"{o} worth {T.Float:amount}")
    yield m, c, truth
    m.con.close()


def _pred_table(m, est):
    return m.con.execute(f'SELECT * FROM "vesk_tabicl_pred_{est.tabicl_name}"').df().sort_values("id", key=lambda s: s.astype(int))


def _validation(c, truth, column):
    rows = truth.iloc[LABELED:][["id", column]].reset_index(drop=True)
    return Rel(c, ["id", column], rows)


# ---- prediction -----------------------------------------------------------------------------------


def test_predict_stores_the_companion_read_through_queries(churn):
    m, c, _ = churn
    est = pt.TabICL(m, train=m.select(c.id, c.churned))
    rel = est.predict()
    assert rel.name == "predictions" and rel.is_concept_to_concept
    preds = _pred_table(m, est)
    assert list(preds.columns[:5]) == ["id", "probs", "predicted_value", "predicted_labels", "predicted_label"]
    assert list(preds["id"]) == [str(i) for i in range(1, N + 1)]
    # the positive class is 1: its probability decides the label of a two-class target
    assert ((preds["probs"] > 0.5) == (preds["predicted_label"] == "1")).all()
    assert list(preds["predicted_labels"]) == [int(x) for x in preds["predicted_label"]]
    assert (preds["predicted_value"] == 0.0).all()
    mirrored = m.select(c.id, c.predictions_probs, c.predictions_predicted_labels).to_df().sort_values("id")
    assert list(mirrored.iloc[:, 1]) == pytest.approx(list(preds["probs"]))
    assert list(mirrored.iloc[:, 2]) == list(preds["predicted_labels"])
    read = m.select(rel.id, rel.probs, rel.predicted_label).where(rel.probs > 0.5).to_df()
    assert sorted(read.iloc[:, 0].astype(int)) == sorted(preds.loc[preds["probs"] > 0.5, "id"].astype(int))
    assert set(read.iloc[:, 2]) == {"1"}


def test_a_first_call_in_a_transaction_that_read_the_catalog_is_refused_and_leaves_it_open(churn):
    # The extension loads inside the caller's transaction, which DuckDB then hides its functions from.
    m, c, _ = churn
    est = pt.TabICL(m, train=m.select(c.id, c.churned))
    m.con.execute("BEGIN")
    assert m.con.execute("SELECT count(*) FROM customer").fetchone()[0] == N
    with pytest.raises(RuntimeError, match="hides an extension's functions from such a transaction"):
        est.predict()
    m.con.execute("UPDATE customer SET spend = 0 WHERE id = 1")
    m.con.execute("COMMIT")  # still open: the refusal ran no statement that fails
    assert m.con.execute("SELECT spend FROM customer WHERE id = 1").fetchone()[0] == 0
    est.predict()
    assert len(_pred_table(m, est)) == N
    # once loaded, a later estimator's first call inside such a transaction sees the functions
    m.con.execute("BEGIN")
    m.con.execute("SELECT count(*) FROM customer").fetchone()
    pt.TabICL(m, train=m.select(c.id, c.churned)).predict()
    m.con.execute("COMMIT")


def _relations(m):
    return set(m.con.execute("SELECT table_name FROM duckdb_tables() UNION ALL SELECT view_name FROM duckdb_views()").fetchall())


@pytest.mark.parametrize("task, target", [("classification", "churned"), ("regression", "value")])
def test_the_call_over_its_own_views_equals_the_call_over_given_ones(churn, task, target):
    # Over its own views the call evaluates the data view once inside its statement; given views
    # are read as they are. The rows, their keys and their order must not tell the two apart.
    m, c, _ = churn
    est = pt.TabICL(m, train=m.select(c.id, getattr(c, target)), task_type=task)
    root, target_col, train_df = est._resolve_predict_inputs()
    view = "vesk_tabicl_data_" + est.tabicl_name
    pk, features = est._build_data_view(root, target_col, train_df, view)
    m.con.execute(f'CREATE VIEW given_train AS SELECT * FROM "{view}" WHERE "{target_col}" IS NOT NULL')
    m.con.execute(f'CREATE VIEW given_test AS SELECT * EXCLUDE ("{target_col}") FROM "{view}"')
    before = _relations(m)
    own = est._run_tabfm(view, pk, target_col, features)
    # the call leaves nothing of its own behind, only the views the user reads
    assert _relations(m) - before == {(view + "_train",), (view + "_test",)}
    given = est._run_tabfm(view, pk, target_col, features, test_view_name="given_test", train_view_name="given_train")
    maps = ["proba"] if task == "classification" else []
    assert list(own.columns) == list(given.columns) == ["yhat", "yhat_score", *maps, pk]
    assert len(own) == N
    pd.testing.assert_frame_equal(own, given)


def test_the_call_over_its_own_views_refuses_a_target_without_labels(churn):
    m, c, _ = churn
    est = pt.TabICL(m, train=m.select(c.id, c.churned))
    root, target_col, train_df = est._resolve_predict_inputs()
    view = "vesk_tabicl_data_" + est.tabicl_name
    unlabeled = train_df.assign(churned=None)
    pk, features = est._build_data_view(root, target_col, unlabeled, view)
    with pytest.raises(ValueError, match="'churned' has no non-NULL \\(labeled\\) rows to train on"):
        est._run_tabfm(view, pk, target_col, features)


def test_domain_narrows_what_is_stored(churn):
    m, c, _ = churn
    est = pt.TabICL(m, train=m.select(c.id, c.churned))
    est.predict()
    before = dict(m.con.execute("SELECT id, predictions_probs FROM customer").fetchall())
    m.con.execute("UPDATE customer SET predictions_probs = -1 WHERE id > 3")
    est.predict(domain=Rel(c, ["id"], pd.DataFrame({"id": [1, 2, 3]})))
    assert list(_pred_table(m, est)["id"]) == ["1", "2", "3"]
    after = dict(m.con.execute("SELECT id, predictions_probs FROM customer").fetchall())
    assert {k: after[k] for k in (1, 2, 3)} == pytest.approx({k: before[k] for k in (1, 2, 3)})
    assert all(after[k] == -1 for k in range(4, N + 1))  # outside the domain: untouched


def test_positive_class_is_the_greatest_text(churn):
    m, c, truth = churn
    labels = truth.iloc[:LABELED][["id"]].assign(y=np.where(truth["churned"].iloc[:LABELED] == 1, "2", "10"))
    est = pt.TabICL(m, train=Rel(c, ["id", "grade"], labels))
    est.predict()
    preds = _pred_table(m, est)
    assert set(preds["predicted_label"]) == {"2", "10"}
    assert ((preds["probs"] > 0.5) == (preds["predicted_label"] == "2")).all()
    assert (preds["predicted_labels"] == preds["predicted_label"].astype(int)).all()


def test_multi_label_targets_are_label_sets(churn):
    m, c, truth = churn
    tags = [["tech", "sports"] if ch else ["sports"] for ch in truth["churned"].iloc[:LABELED]]
    frame = pd.DataFrame({"id": truth["id"].iloc[:LABELED], "tags": tags})
    est = pt.TabICL(m, train=Rel(c, ["id", "tags"], frame), multi_label=True)
    est.predict()
    preds = _pred_table(m, est)
    assert set(preds["predicted_label"]) == {"sports", "sports|tech"}
    assert (preds["predicted_labels"] == 0).all()
    # the greatest encoded text is the positive class
    assert ((preds["probs"] > 0.5) == (preds["predicted_label"] == "sports|tech")).all()
    assert pt._decode_labeled_powerset("sports|tech") == ["sports", "tech"]
    assert frame["tags"].tolist() == tags  # the caller's frame is not encoded in place


@pytest.mark.parametrize(
    "train, message",
    [
        ("only_id", "TabICL: could not resolve a target property from `train` -- pass e.g. model.select(c.cid, c.churned)"),
        ("one_column", "TabICL: `train` must select (id, target) columns."),
        ("no_concept", "TabICL could not resolve a root concept from "),
    ],
)
def test_prediction_refusals(churn, train, message):
    m, c, _ = churn
    rel = {
        "only_id": lambda: m.select(c.id),
        "one_column": lambda: Rel(c, ["id", "churned"], pd.DataFrame({"id": [1]})),
        "no_concept": lambda: object(),
    }[train]()
    with pytest.raises(ValueError) as err:
        pt.TabICL(m, train=rel).predict()
    assert str(err.value).startswith(message)


# ---- scoring and tuning -----------------------------------------------------------------------


def test_classification_score_matches_scikit_learn(churn):
    m, c, truth = churn
    val = _validation(c, truth, "churned")
    est = pt.TabICL(m, train=m.select(c.id, c.churned), validation=val, eval_metric="roc_auc")
    got = est.score()
    assert list(got) == ["accuracy", "n", "auroc", "eval_metric", "eval_score"]
    preds = _pred_table(m, est).set_index("id").loc[val.frame["id"].astype(str)]
    y = val.frame["churned"].to_numpy()
    assert got["n"] == N - LABELED
    assert got["accuracy"] == pytest.approx(skm.accuracy_score(y, preds["predicted_labels"]))
    assert got["auroc"] == pytest.approx(skm.roc_auc_score(y, preds["probs"]))
    assert got["eval_score"] == pytest.approx(got["auroc"]) and est.eval_score == got["eval_score"]


def test_regression_score_matches_scikit_learn(churn):
    m, c, truth = churn
    val = _validation(c, truth, "value")
    est = pt.TabICL(m, train=m.select(c.id, c.value), task_type="regression", eval_metric="mae")
    got = est.score(validation=val)
    assert list(got) == ["rmse", "mae", "r2", "n", "eval_metric", "eval_score"]
    preds = _pred_table(m, est).set_index("id").loc[val.frame["id"].astype(str)]
    assert (preds["probs"] == 1.0).all() and (preds["predicted_label"] == "").all()
    y, yhat = val.frame["value"].to_numpy(), preds["predicted_value"].to_numpy()
    assert got["rmse"] == pytest.approx(np.sqrt(skm.mean_squared_error(y, yhat)))
    assert got["mae"] == pytest.approx(skm.mean_absolute_error(y, yhat))
    assert got["r2"] == pytest.approx(skm.r2_score(y, yhat))
    assert got["eval_score"] == pytest.approx(got["mae"])


def test_word_labels_score_by_text(churn):
    m, c, truth = churn
    words = truth[["id"]].assign(y=np.where(truth["churned"] == 1, "yes", "no"))
    est = pt.TabICL(m, train=Rel(c, ["id", "y"], words.iloc[:LABELED]))
    got = est.score(validation=Rel(c, ["id", "y"], words.iloc[LABELED:]))
    preds = _pred_table(m, est).set_index("id").loc[words["id"].iloc[LABELED:].astype(str)]
    assert got["accuracy"] == pytest.approx(skm.accuracy_score(words["y"].iloc[LABELED:], preds["predicted_label"]))


def test_score_and_tune_refusals(churn):
    m, c, _ = churn
    est = pt.TabICL(m, train=m.select(c.id, c.churned))
    with pytest.raises(ValueError, match=r"^TabICL\.score\(\): no validation relation given and no self\.val_rel set\.$"):
        est.score()
    with pytest.raises(ValueError, match=r"^TabICL\.tune\(\): self\.val_rel must be set to score candidates against\.$"):
        est.tune()


@pytest.mark.parametrize(
    "task, metric, column, key",
    [("classification", None, "churned", "auroc"), ("regression", None, "value", "rmse"), ("regression", "mae", "value", "eval_score")],
)
def test_tune_keeps_the_earliest_of_equal_scores(churn, task, metric, column, key):
    m, c, truth = churn
    val = _validation(c, truth, column)
    est = pt.TabICL(m, train=m.select(c.id, getattr(c, column)), validation=val, task_type=task, eval_metric=metric)
    # every cap at or above the labeled rows gives the same context, so the scores tie
    got = est.tune([5000, 1000, 5000, LABELED])
    assert list(got["results"]) == [5000, 1000, LABELED]
    values = [r[key] for r in got["results"].values()]
    assert values == pytest.approx([values[0]] * 3)
    assert got["best_context_rows"] == 5000
    assert list(pt.TabICL(m, train=est.train_rel, validation=val, task_type=task).tune([])["results"]) == [1000, 5000, 10000]


# ---- ensembles --------------------------------------------------------------------------------


def test_one_independent_window_equals_predict(churn):
    m, c, _ = churn
    est = pt.TabICL(m, train=m.select(c.id, c.churned))
    est.predict()
    single = _pred_table(m, est).reset_index(drop=True)
    est.predict_ensemble(coverage_members=1)
    ensemble = _pred_table(m, est).reset_index(drop=True)
    pd.testing.assert_frame_equal(ensemble[single.columns], single)


@pytest.mark.parametrize("combiner", ["val_performance_weighting", "ensemble_selection"])
def test_validated_ensembles_store_every_entity(churn, combiner):
    m, c, truth = churn
    est = pt.TabICL(m, train=m.select(c.id, c.churned), validation=_validation(c, truth, "churned"))
    rel = est.predict_ensemble(coverage_members=3, coverage_mode="disjoint", combiner=combiner)
    preds = _pred_table(m, est)
    assert rel.name == "predictions" and len(preds) == N
    assert ((preds["probs"] > 0.5) == (preds["predicted_label"] == "1")).all()
    views = set(m.con.execute("SELECT view_name FROM duckdb_views()").df()["view_name"])
    assert {f"vesk_tabicl_data_{est.tabicl_name}_w{i}" for i in range(3)} <= views


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"coverage_mode": "x"}, "coverage_mode must be one of ['disjoint', 'independent'], got 'x'"),
        ({"combiner": "vote"}, "combiner must be one of ['ensemble_selection', 'mean', 'val_performance_weighting'], got 'vote'"),
        ({"combiner": "ensemble_selection"}, "predict_ensemble(combiner='ensemble_selection') requires self.val_rel to score windows against."),
        ({"coverage_members": 0}, "coverage_members must be >= 1, got 0"),
        ({"coverage_members": 41, "coverage_mode": "disjoint"}, "coverage_members (41) must be <= the number of labeled training rows (40) for coverage_mode='disjoint'."),
    ],
)
def test_ensemble_refusals(churn, kwargs, message):
    m, c, truth = churn
    labels = truth.iloc[:LABELED][["id", "churned"]]
    est = pt.TabICL(m, train=Rel(c, ["id", "churned"], labels))
    with pytest.raises(ValueError) as err:
        est.predict_ensemble(**kwargs)
    assert str(err.value) == message


def test_ensemble_without_overlapping_validation_is_refused(churn):
    m, c, _ = churn
    far = Rel(c, ["id", "churned"], pd.DataFrame({"id": [999], "churned": [1]}))
    est = pt.TabICL(m, train=m.select(c.id, c.churned), validation=far)
    with pytest.raises(ValueError, match="a coverage window scored -inf against validation"):
        est.predict_ensemble(coverage_members=2, combiner="val_performance_weighting")


# ---- forecasting and autocompletion on real model calls ----------------------------------------


def test_forecast_three_days_of_two_series():
    m = _model("sales")
    m.con.execute("CREATE TABLE sales (store VARCHAR, day DATE, units DOUBLE)")
    rows = [(s, dt.date(2024, 3, 1) + dt.timedelta(days=d), float(10 * k + d % 7)) for k, s in enumerate("ab", 1) for d in range(35)]
    m.con.executemany("INSERT INTO sales VALUES (?, ?, ?)", rows)
    f = pf.TabICLForecaster(m, "sales", "units", "day", item_id_col="store")
    out = f.forecast(3)
    assert len(out) == 6 and list(out.columns) == ["item_id", "time_col", "predicted_value", "step"]
    for r in out.itertuples():
        assert r.time_col.date() == dt.date(2024, 4, 4) + dt.timedelta(days=r.step)
    work = m.con.execute(f'SELECT item_id, time_col, target_col FROM "{f._working_table()}" WHERE time_col > DATE \'2024-04-04\'').df()
    assert len(work) == 6
    # the step-2 feature row reads the step-1 prediction as its first lag
    m.con.execute(f'DELETE FROM "{f._working_table()}" WHERE time_col > DATE \'2024-04-05\'')
    step = m.con.execute(f._step_features_sql()).df().set_index("item_id")
    first = out[out["step"] == 1].set_index("item_id")["predicted_value"]
    assert dict(step["target_lag_1"]) == pytest.approx(dict(first))
    m.con.close()


def test_autocomplete_a_rule_generated_column():
    m = _model("fill")
    m.con.execute("CREATE TABLE item (iid INTEGER, size DOUBLE, kind VARCHAR)")
    m.con.execute("INSERT INTO item SELECT i, i % 10, CASE WHEN i % 10 < 5 THEN 'small' ELSE 'large' END FROM range(80) t(i)")
    m.con.execute("UPDATE item SET kind = NULL WHERE iid >= 60")
    m.con.execute("UPDATE item SET kind = 'set' WHERE iid = 1")
    a = pa.TabICLAutocomplete(m, "item", "kind", "iid")
    out = a.autocomplete()
    assert sorted(out["iid"]) == list(range(60, 80))
    expected = {i: "small" if i % 10 < 5 else "large" for i in range(60, 80)}
    assert dict(zip(out["iid"], out["predicted_label"])) == expected
    assert out["confidence"].between(0, 1).all()
    stored = dict(m.con.execute("SELECT iid, kind FROM item").fetchall())
    assert all(stored[i] == expected[i] for i in range(60, 80)) and stored[1] == "set"
    m.con.close()
