"""The tabular explainer: its companion concepts read through queries, the domain view, feature
importances by perturbation and context-row attributions against LightGBM run here on the same
encoding, Shapley values against a brute force over all coalitions, and the refusals."""

import importlib.util
import itertools
import math
import pathlib
import sys
import types

import numpy as np
import pandas as pd
import pytest
from tabicl_standins import Recording, Rel, arrow_maps, customer_model

import kelvo_duckdb as kd
from kelvo_duckdb import types as T
from kelvo_duckdb.reasoners.predictive import predictive_tabicl_explain as px

ROWID = "__tabicl_rowid"
N, LABELED = 24, 16
needs_lightgbm = pytest.mark.skipif(
    importlib.util.find_spec("lightgbm") is None,
    reason="the anofox_tabfm stand-in trains with LightGBM (extra 'tabular')",
)


def _model(name):
    m = kd.Model(name)
    # The stand-in trains with as many OpenMP threads as the connection has; one keeps it fast.
    m.con.execute("SET threads = 1")
    return m


def _load(m, table, frame, ddl):
    m.con.execute(f"CREATE TABLE {table} ({ddl})")
    m.con.register("src", frame)
    m.con.execute(f"INSERT INTO {table} SELECT * FROM src")
    m.con.unregister("src")


def _customers(task):
    rng = np.random.default_rng(11)
    tenure = rng.integers(1, 60, N)
    frame = pd.DataFrame(
        {
            "id": np.arange(1, N + 1),
            "tenure": tenure,
            "spend": rng.normal(50, 20, N).round(2),
            "plan": rng.choice(["basic", "pro"], N),
        }
    )
    frame["target"] = (tenure < 25).astype(float) if task == "classification" else tenure * 2.0 + rng.normal(0, 1, N)
    frame.loc[LABELED:, "target"] = np.nan
    target = ("INTEGER", T.Integer) if task == "classification" else ("DOUBLE", T.Float)
    columns = [("tenure", "INTEGER", T.Integer), ("spend", "DOUBLE", T.Float), ("plan", "VARCHAR", T.String)]
    m, c = customer_model("explain_" + task, frame, columns + [("target", *target)])
    # The stand-in trains with as many OpenMP threads as the connection has; one keeps it fast.
    m.con.execute("SET threads = 1")
    yield m, c, task
    m.con.close()


@pytest.fixture(params=["classification", "regression"])
def customers(request):
    yield from _customers(request.param)


@pytest.fixture
def churners():
    yield from _customers("classification")


def _table(m, name, order):
    return m.con.execute(f'SELECT * FROM "{name}" ORDER BY {order}').df()


# ---- the companion concepts -----------------------------------------------------------------


@pytest.fixture
def people():
    m = _model("people")
    _load(m, "person", pd.DataFrame({"id": [7, 8, 9], "age": [30, 40, 50]}), "id INTEGER, age INTEGER")
    c = m.Concept("Person", identify_by={"id": T.Integer})
    m.Property(f"{c} has {T.Integer:age}")
    yield m, c
    m.con.close()


@pytest.fixture(params=["id", "pid"])
def keyed(request):
    key = request.param
    m = _model("keyed")
    _load(m, "person", pd.DataFrame({key: [7, 8, 9], "age": [30, 40, 50]}), f"{key} INTEGER, age INTEGER")
    c = m.Concept("Person", identify_by={key: T.Integer})
    m.Property(f"{c} has {T.Integer:age}")
    yield m, c, key
    m.con.close()


def test_feature_companion_links_each_row_to_its_entity(keyed):
    m, c, key = keyed
    long = pd.DataFrame({key: [7, 7, 9], "feature": ["age", "size", "age"], "importance": [0.5, 1, 0.25]})
    ef = px._materialize_explain_feature(m, "x_1", c, key, long)
    columns = [r[0] for r in m.con.execute('DESCRIBE "vesk_tabicl_explainfeat_x_1"').fetchall()]
    # a key called "id" is the companion's own column; any other name gets a link column of its own
    assert columns == ["id", "feature", "importance"] + ([key] if key != "id" else [])
    assert ef._concept_name == "TabICLExplainFeature_x_1" and m._concepts["TabICLExplainFeature_x_1"] is ef
    assert list(ef.properties) == ["feature", "importance", "row"]
    assert ef.properties["row"].is_concept_to_concept
    stored = _table(m, "vesk_tabicl_explainfeat_x_1", "importance")
    assert list(stored["id"]) == ["9", "7", "7"] and list(stored["feature"]) == ["age", "age", "size"]
    assert stored["importance"].dtype == np.float64
    # a global read: mean importance per feature; a local read through the link to the entity
    means = m.select(ef.feature, kd.avg(ef.importance)).to_df()
    assert dict(zip(means.iloc[:, 0], means.iloc[:, 1])) == pytest.approx({"age": 0.375, "size": 1.0})
    local = m.where(ef.row.age > 45).select(ef.feature, ef.importance).to_df()
    assert list(local.iloc[:, 1]) == [0.25]


def test_context_companion_keeps_its_two_links_apart(people):
    m, c = people
    long = pd.DataFrame({"query_id": [7, 7, 8], "context_id": [8, 9, "O'Brien"], "weight": [0.1, 0.2, 0.3]})
    # "O'Brien" is no integer: its link stays empty, the other links and every text are stored
    m.con.execute("BEGIN")
    m.con.execute("INSERT INTO person VALUES (10, 60)")
    px._materialize_explain_context(m, "x_2", c, long)
    m.con.execute("COMMIT")  # the caller's transaction went on
    assert m.con.execute("SELECT count(*) FROM person").fetchone()[0] == 4
    stored = _table(m, "vesk_tabicl_explainctx_x_2", "weight")
    assert list(stored["context_id"]) == ["8", "9", "O'Brien"]
    assert [None if pd.isna(v) else int(v) for v in stored["context_row_fk"]] == [8, 9, None]
    ctx = px._materialize_explain_context(m, "x_3", c, long.iloc[:2])
    assert list(ctx.properties) == ["weight", "query_row", "context_row"]
    columns = dict(m.con.execute('DESCRIBE "vesk_tabicl_explainctx_x_3"').fetchall()[i][:2] for i in range(5))
    assert columns == {
        "query_id": "VARCHAR",
        "context_id": "VARCHAR",
        "weight": "DOUBLE",
        "query_row_fk": "BIGINT",
        "context_row_fk": "BIGINT",
    }
    by_context = m.select(ctx.context_row.age, ctx.weight).to_df()
    assert sorted(by_context.iloc[:, 0]) == [40, 50]
    by_query = m.select(ctx.query_row.age, ctx.weight).to_df()
    assert list(by_query.iloc[:, 0]) == [30, 30]
    # the first table and concept are still there, untouched by the second
    assert len(_table(m, "vesk_tabicl_explainctx_x_2", "weight")) == 3


# ---- the domain view --------------------------------------------------------------------------


@pytest.fixture
def data_view(people):
    m, c = people
    m.con.execute(
        f'CREATE VIEW dv AS SELECT id, age, age > 35 AS y, ROW_NUMBER() OVER (ORDER BY id DESC) AS "{ROWID}" '
        "FROM person"
    )
    est = px.TabICLExplainer(m, train=m.select(c.id, c.age))._tabicl
    return m, c, est


def test_domain_view_by_sample_and_by_domain(data_view):
    m, c, est = data_view
    rec = Recording(m.con)
    m.con = rec
    assert px._build_domain_view(m, est, "dv", "dv_d", "id", "y", None, 2.9) == 2
    assert rec.since(0) == [
        'CREATE OR REPLACE VIEW "dv_d" AS\nSELECT * EXCLUDE ("y")\nFROM "dv"\nWHERE "__tabicl_rowid" <= 2;',
        'SELECT COUNT(*) FROM "dv_d";',
    ]
    assert list(m.con.execute('SELECT * FROM "dv_d" ORDER BY id').df().columns) == ["id", "age", ROWID]
    start = len(rec.statements)
    domain = Rel(c, ["id"], pd.DataFrame({"id": [7, 9, 12]}))
    assert px._build_domain_view(m, est, "dv", "dv_e", "id", "y", domain, 0) == 2
    assert rec.since(start) == [
        'CREATE OR REPLACE TABLE "dv_e_ids" AS SELECT * FROM "dv_e_ids_reg";',
        'CREATE OR REPLACE VIEW "dv_e" AS\nSELECT * EXCLUDE ("y")\nFROM "dv" AS d\n'
        'WHERE CAST(d."id" AS VARCHAR) IN (SELECT id FROM "dv_e_ids");',
        'SELECT COUNT(*) FROM "dv_e";',
    ]
    assert [r[0] for r in m.con.execute('SELECT id FROM "dv_e" ORDER BY id').fetchall()] == [7, 9]
    assert "dv_e_ids_reg" not in {r[0] for r in m.con.execute("SHOW TABLES").fetchall()}


# ---- the measure --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "perturbed, expected",
    [
        ({"yhat": ["b"], "yhat_score": [0.5], "proba": [{"a": 0.5, "b": 0.5}]}, 0.3),
        ({"yhat": ["a"], "yhat_score": [0.9], "proba": [{"a": 0.9, "b": 0.1}]}, 0.0),
        ({"yhat": ["b"], "yhat_score": [1.0], "proba": [{"b": 1.0}]}, 0.8),
        ({"yhat": ["b"], "yhat_score": [0.6]}, 1.0),
        ({"yhat": ["a"], "yhat_score": [0.6]}, 0.0),
    ],
)
@pytest.mark.parametrize("form", [list, arrow_maps])  # dicts, or the model call's Arrow column
def test_classification_importance(perturbed, expected, form):
    base = pd.DataFrame({"k": [1, 2], "yhat": ["a", "a"], "yhat_score": [0.8, 0.7], "proba": form([{}, {}])})
    pert = pd.DataFrame({"k": ["1"], **perturbed})
    if "proba" in pert:
        pert["proba"] = form(perturbed["proba"])
    out = px._importance_delta(base, pert, "k", "classification")
    assert list(out.columns) == ["k", "importance"] and list(out["k"]) == ["1"]  # 2 is in one frame only
    assert out["importance"].iloc[0] == pytest.approx(expected)
    assert base["k"].tolist() == [1, 2]  # the inputs keep their keys


def test_regression_importance_and_integer_labels():
    base = pd.DataFrame({"k": [1, 2], "yhat": [10.0, 7.5]})
    pert = pd.DataFrame({"k": [2, 1], "yhat": [10.0, 7.5]})
    assert px._importance_delta(base, pert, "k", "regression")["importance"].tolist() == [2.5, 2.5]
    # labels compare by their text forms: the label 1 and the key "1" count as equal
    base = pd.DataFrame({"k": [1], "yhat": [1], "yhat_score": [0.75], "proba": [{1: 0.75}]})
    pert = pd.DataFrame({"k": [1], "yhat": [0], "yhat_score": [0.5], "proba": [{True: 0.5, "1": 0.25}]})
    assert px._importance_delta(base, pert, "k", "classification")["importance"].tolist() == [0.5]


# ---- perturbation and context attributions against LightGBM ------------------------------------


def _reference(m, train, test, task, context_rows=None):
    # The stand-in's own oracle; bench/ holds a module of the package's name, so it is loaded by path.
    path = pathlib.Path(__file__).parents[1] / "tabular" / "test_tabfm_standin.py"
    spec = importlib.util.spec_from_file_location("tabfm_oracle", path)
    oracle = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(oracle)
    reference = oracle.reference
    features = ["tenure", "spend", "plan"]
    return reference(m.con, train, "target", test, features, task, context_rows=context_rows)[1]


def _moved(base, pert, task):
    if task == "regression":
        return abs(pert - base)
    label = int(np.argmax(base))
    return max(0.0, base[label] - pert[label])


def _frame_view(m, name, frame):
    m.con.register(name + "_reg", frame)
    m.con.execute(f'CREATE OR REPLACE TABLE "{name}" AS SELECT * FROM "{name}_reg"')
    m.con.unregister(name + "_reg")


@needs_lightgbm
def test_perturbation_importances_equal_the_reference(customers):
    m, c, task = customers
    ex = px.TabICLExplainer(m, train=m.select(c.id, c.target), task_type=task)
    rec = Recording(m.con)
    m.con = rec
    ef = ex.explain_features(sample_size=10, context_rows=12)
    explain = ef._concept_name.removeprefix("TabICLExplainFeature_")
    assert explain.startswith("tabiclexplain_") and explain.endswith("_1")
    data = f"vesk_tabicl_explaindata_{explain}"
    calls = [s for s in rec.statements if "FROM tabfm_" in s]
    assert len(calls) == 4 and all("'context_rows': '12'" in s for s in calls)  # baseline + 3 features
    assert [f"test := '{data}_domain_pert_{i}'" in calls[i + 1] for i in range(3)] == [True] * 3
    stored = _table(m, f"vesk_tabicl_explainfeat_{explain}", "feature, CAST(id AS INTEGER)")
    assert set(stored["feature"]) == {"tenure", "spend", "plan"} and len(stored) == 30

    # The reference: the fills from pandas over the labeled rows, then LightGBM on each
    # perturbed copy of the sample against the same context, sampled the same way.
    view = m.con.execute(f'SELECT * FROM "{data}" ORDER BY "{ROWID}"').df()
    labeled, sample = view[view["target"].notna()], view[view[ROWID] <= 10].drop(columns="target")
    fills = {"tenure": labeled["tenure"].mean(), "spend": labeled["spend"].mean()}
    counts = labeled["plan"].value_counts()
    fills["plan"] = min(counts[counts == counts.max()].index)
    train = f"{data}_train"
    _frame_view(m, "ref_base", sample)
    base = _reference(m, train, "ref_base", task, context_rows=12)
    pk_of = dict(zip(sample[ROWID], sample["id"].astype(str)))
    for feature in ["tenure", "spend", "plan"]:
        _frame_view(m, "ref_pert", sample.assign(**{feature: fills[feature]}))
        pert = _reference(m, train, "ref_pert", task, context_rows=12)
        got = stored[stored["feature"] == feature]
        want = {pk_of[r]: _moved(base[r], pert[r], task) for r in base}
        assert dict(zip(got["id"], got["importance"])) == pytest.approx(want, abs=1e-12)
    assert any(v > 0 for v in stored["importance"])
    # a second call is named with the next count and leaves the first concept's rows alone
    assert ex.explain_features(sample_size=2)._concept_name.endswith("_2")
    assert len(_table(m, f"vesk_tabicl_explainfeat_{explain}", "id")) == 30


@needs_lightgbm
def test_context_attributions_equal_the_reference(customers):
    m, c, task = customers
    ex = px.TabICLExplainer(m, train=m.select(c.id, c.target), task_type=task)
    rec = Recording(m.con)
    m.con = rec
    ctx = ex.explain_context(domain=Rel(c, ["id"], pd.DataFrame({"id": [2, 17, 23]})), max_context_rows=5.9)
    explain = ctx._concept_name.removeprefix("TabICLExplainContext_")
    data = f"vesk_tabicl_explaindata_{explain}"
    calls = [s for s in rec.statements if "FROM tabfm_" in s]
    assert len(calls) == 6 and not any("context_rows" in s for s in calls)  # baseline + 5 left out
    stored = _table(m, f"vesk_tabicl_explainctx_{explain}", "context_id, query_id")
    assert len(stored) == 15 and set(stored["query_id"]) == {"2", "17", "23"}

    view = m.con.execute(f'SELECT * FROM "{data}" ORDER BY "{ROWID}"').df()
    universe = view[view["target"].notna()].head(5)
    assert set(stored["context_id"]) == set(universe["id"].astype(str))
    queries = view[view["id"].isin([2, 17, 23])].drop(columns="target")
    _frame_view(m, "ref_query", queries)
    _frame_view(m, "ref_ctx", universe)
    base = _reference(m, "ref_ctx", "ref_query", task)
    pk_of = dict(zip(queries[ROWID], queries["id"].astype(str)))
    for left_out in universe["id"]:
        _frame_view(m, "ref_ctx", universe[universe["id"] != left_out])
        pert = _reference(m, "ref_ctx", "ref_query", task)
        got = stored[stored["context_id"] == str(left_out)]
        want = {pk_of[r]: _moved(base[r], pert[r], task) for r in base}
        assert dict(zip(got["query_id"], got["weight"])) == pytest.approx(want, abs=1e-12)
    # local and global reads through the links
    local = m.where(ctx.query_row.id == 17).select(ctx.context_row.id, ctx.weight).to_df()
    assert sorted(local.iloc[:, 0]) == sorted(universe["id"])


# ---- Shapley values against a brute force ------------------------------------------------------


class _Linear:
    """A fake estimator: least squares per class (or on the value), so that the Shapley values
    with features masked by their training means have a closed form the brute force must meet."""

    calls = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        _Linear.calls.append(self)

    def fit(self, x, y):
        self.x, self.y = np.asarray(x, dtype=float), np.asarray(y)
        design = np.column_stack([self.x, np.ones(len(self.x))])
        if self.classifier:
            self.classes_ = np.array(sorted(set(self.y.tolist())))
            targets = np.column_stack([(self.y == k).astype(float) for k in self.classes_])
        else:
            targets = self.y.astype(float)[:, None]
        self.coef = np.linalg.lstsq(design, targets, rcond=None)[0]
        return self

    def outputs(self, x):
        return np.column_stack([x, np.ones(len(x))]) @ self.coef


class _Classifier(_Linear):
    classifier = True


class _Regressor(_Linear):
    classifier = False


def _get_shap_values(est, x, attribute_names):
    est.explained, est.names = np.array(x), list(attribute_names)
    phi = est.coef[:-1][None, :, :] * (np.asarray(x)[:, :, None] - est.x.mean(axis=0)[None, :, None])
    return types.SimpleNamespace(values=phi if est.classifier else phi[:, :, 0])


@pytest.fixture
def fake_tabicl(monkeypatch):
    package = types.ModuleType("tabicl")
    package.TabICLClassifier, package.TabICLRegressor = _Classifier, _Regressor
    shap = types.ModuleType("tabicl.shap")
    shap.get_shap_values = _get_shap_values
    package.shap = shap
    monkeypatch.setitem(sys.modules, "tabicl", package)
    monkeypatch.setitem(sys.modules, "tabicl.shap", shap)
    _Linear.calls.clear()
    return _Linear.calls


@pytest.fixture
def measured():
    m = _model("measured")
    rng = np.random.default_rng(5)
    n = 14
    frame = pd.DataFrame(
        {
            "id": np.arange(1, n + 1),
            "b": rng.integers(0, 9, n).astype(float),
            "a": rng.normal(0, 1, n).round(3),
            "c": rng.normal(3, 2, n).round(3),
        }
    )
    frame["label"] = np.where(frame["a"] + frame["c"] > 3, 9, 10).astype(float)
    frame.loc[10:, "label"] = np.nan
    frame.loc[[1, 4], "b"] = np.nan  # labeled rows
    frame.loc[2, "a"] = np.nan  # a labeled row
    frame.loc[12, "c"] = np.nan  # an unlabeled row only
    _load(m, "item", frame, "id INTEGER, b INTEGER, a DOUBLE, c DOUBLE, label INTEGER")
    c = m.Concept("Item", identify_by={"id": T.Integer})
    m.Property(f"{c} has {T.Integer:b}")
    m.Property(f"{c} has {T.Float:a}")
    m.Property(f"{c} has {T.Float:c}")
    m.Property(f"{c} has {T.Integer:label}")
    yield m, c, frame
    m.con.close()


def _brute_force_shapley(f, x, background):
    """Exact Shapley values of f at x over every coalition, absent features at the background."""
    k = len(x)
    phi = np.zeros(k)
    for j in range(k):
        others = [i for i in range(k) if i != j]
        for size in range(k):
            for coalition in itertools.combinations(others, size):
                weight = math.factorial(size) * math.factorial(k - size - 1) / math.factorial(k)
                with_j, without = background.copy(), background.copy()
                with_j[list(coalition) + [j]] = x[list(coalition) + [j]]
                without[list(coalition)] = x[list(coalition)]
                phi[j] += weight * (f(with_j) - f(without))
    return phi


@pytest.mark.parametrize("mode", ["mean", "indicator"])
@pytest.mark.parametrize("task", ["classification", "regression"])
def test_shapley_values_equal_the_brute_force(measured, fake_tabicl, mode, task):
    m, c, frame = measured
    ex = px.TabICLExplainer(m, train=m.select(c.id, c.label), task_type=task, seed=3, handle_missing=mode)
    ef = ex.explain_features(domain=Rel(c, ["id"], pd.DataFrame({"id": [13, 2, 99]})), method="shap", context_rows=4)
    (est,) = fake_tabicl
    assert est.kwargs == {"random_state": 3}
    explain = ef._concept_name.removeprefix("TabICLExplainFeature_")
    order = m.con.execute(f'SELECT id FROM "vesk_tabicl_explaindata_{explain}" ORDER BY "{ROWID}"').fetchall()
    described = m.con.execute(f'DESCRIBE "vesk_tabicl_explaindata_{explain}"').fetchall()
    features = [r[0] for r in described if r[0] not in ("id", "label", ROWID)]
    assert sorted(features) == ["a", "b", "c"]
    if mode == "indicator":
        assert est.names == features + ["a_was_null", "b_was_null"]  # c's NULL is on an unlabeled row
    else:
        assert est.names == features
    labeled = frame.iloc[:10]
    means = labeled[features].mean()
    # the fit: labeled rows in the training frame's order, NULLs filled with the labeled means
    train_x = labeled[features].fillna(means).to_numpy()
    if mode == "indicator":
        train_x = np.column_stack([train_x, labeled["a"].isna(), labeled["b"].isna()])
    assert est.x == pytest.approx(train_x)
    # the explained rows in row-id order, the unlabeled NULL of c filled as well
    wanted = [i for (i,) in order if i in (2, 13)]
    stored = _table(m, f"vesk_tabicl_explainfeat_{explain}", "CAST(id AS INTEGER)")
    assert sorted(set(stored["id"].astype(int))) == [2, 13]
    head = m.con.execute(f'SELECT id, feature FROM "vesk_tabicl_explainfeat_{explain}"').fetchall()
    assert [r[0] for r in head] == [str(i) for i in wanted for _ in est.names]  # row by row
    assert [r[1] for r in head] == est.names * 2
    position = 0  # "9" sorts after "10": the class 9 is reported
    for i in wanted:
        raw = frame.loc[frame["id"] == i].iloc[0]
        row = raw[features].fillna(means).to_numpy(dtype=float)
        if mode == "indicator":  # id 2 has a NULL b of its own
            row = np.concatenate([row, [float(pd.isna(raw["a"])), float(pd.isna(raw["b"]))]])
        background = est.x.mean(axis=0)
        f = (lambda v: est.outputs(v[None, :])[0, position]) if task == "classification" else (
            lambda v: est.outputs(v[None, :])[0, 0]
        )
        want = _brute_force_shapley(f, row, background)
        got = stored[stored["id"] == str(i)].set_index("feature").loc[est.names, "importance"].to_numpy()
        assert got == pytest.approx(want, abs=1e-9)


def test_shapley_with_error_mode_refuses_a_labeled_null(measured, fake_tabicl):
    m, c, _ = measured
    ex = px.TabICLExplainer(m, train=m.select(c.id, c.label))
    with pytest.raises(ValueError, match=r"^TabICLExplainer: feature column\(s\) \[.*\] contain a NULL") as err:
        ex.explain_features(method="shap")
    assert "'a'" in str(err.value) and "'b'" in str(err.value) and "'c'" not in str(err.value)


def test_shapley_without_the_package_creates_nothing(measured, monkeypatch):
    m, c, _ = measured
    monkeypatch.setitem(sys.modules, "tabicl", None)
    ex = px.TabICLExplainer(m, train=m.select(c.id, c.label))
    with pytest.raises(RuntimeError, match=r"explain_features\(method='shap'\): the `tabicl` package with its `shap`"):
        ex.explain_features(method="shap")
    assert ex._explain_call_count == 0
    assert not [r for (r,) in m.con.execute("SHOW TABLES").fetchall() if r.startswith("vesk_tabicl_explain")]


# ---- refusals -------------------------------------------------------------------------------


def test_constructor_refusals(people):
    m, c = people
    with pytest.raises(ValueError) as err:
        px.TabICLExplainer(m, handle_missing="zero")
    assert str(err.value) == "TabICLExplainer: handle_missing must be one of ['error', 'indicator', 'mean'], got 'zero'."
    ex = px.TabICLExplainer(m, train=m.select(c.id, c.age), task_type="regression", seed=5)
    assert (ex._tabicl.task_type, ex._tabicl.seed, ex.handle_missing, ex._explain_call_count) == (
        "regression",
        5,
        "error",
        0,
    )
    names = [ex._next_explain_name(), ex._next_explain_name()]
    assert names[0].startswith("tabiclexplain_") and names[0][:-1] == names[1][:-1]
    assert names[0].endswith("_1") and names[1].endswith("_2")


@pytest.mark.parametrize(
    "call, message, named",
    [
        (lambda ex, c: ex.explain_features(method="SHAP"), "method must be 'perturbation' or 'shap', got 'SHAP'", 0),
        (lambda ex, c: ex.explain_features(sample_size=0), "explain_features(): no rows matched `domain`", 1),
        (
            lambda ex, c: ex.explain_features(domain=Rel(c, ["id"], pd.DataFrame({"id": [99]}))),
            "explain_features(): no rows matched `domain` to explain.",
            1,
        ),
        (lambda ex, c: ex.explain_context(sample_size=-1), "explain_context(): no rows matched `domain` to explain.", 1),
        (
            lambda ex, c: ex.explain_context(max_context_rows=0),
            "explain_context(): no labeled rows available to test as context.",
            1,
        ),
        (
            lambda ex, c: ex.explain_context(max_context_rows=1),
            "explain_context(): only 1 labeled row is available to test as context -- at least 2 are required",
            1,
        ),
        (
            lambda ex, c: ex.explain_features(method="shap"),
            "TabICLExplainer(method='shap'): non-numeric feature column(s) [('plan', 'VARCHAR')]",
            1,
        ),
        (lambda ex, c: ex.explain_features(context_rows=0), "context_rows", 0),
    ],
)
def test_call_refusals(churners, fake_tabicl, call, message, named):
    m, c, _ = churners
    ex = px.TabICLExplainer(m, train=m.select(c.id, c.target))
    with pytest.raises(ValueError) as err:
        call(ex, c)
    assert message in str(err.value) and str(err.value).startswith("TabICL")
    assert ex._explain_call_count == named  # a name is taken once the call gets past its options


def test_a_root_without_features_is_refused(people, fake_tabicl):
    m, c = people
    ex = px.TabICLExplainer(m, train=m.select(c.id, c.age))
    for call, message in [
        (ex.explain_features, "explain_features(): the flatten view has no feature columns to explain."),
        (ex.explain_context, "explain_context(): the flatten view has no feature columns."),
        (lambda: ex.explain_features(method="shap"), "explain_features(): the flatten view has no feature columns"),
    ]:
        with pytest.raises(ValueError, match="^TabICLExplainer." + message.replace("(", r"\(").replace(")", r"\)")):
            call()
