"""The prediction relation every estimator returns, read every way a query can: its members, its
call form, and the members it is registered under on the source concept; the mirrored label in
the target's own type; and the source concept's own member of the relation's name."""

import io
import re
import sys
from contextlib import redirect_stdout

import numpy as np
import pandas as pd
import pytest
from tabicl_standins import Rel, customer_model

import kelvo_duckdb as kd
from kelvo_duckdb import types as T
from kelvo_duckdb.reasoners.predictive import GNN
from kelvo_duckdb.reasoners.predictive import predictive as front
from kelvo_duckdb.reasoners.predictive import predictive_tabicl as pt

from predict_world import declare, splits, transformer

N, LABELED = 40, 28


@pytest.fixture
def array_road(monkeypatch):
    monkeypatch.setattr(front, "HAS_TORCH_PYG", False, raising=False)
    nn = sys.modules.get("kelvo_duckdb.reasoners.predictive.predictive_nn")
    if nn is not None:
        monkeypatch.setattr(nn, "HAS_TORCH_PYG", False)


def gnn_run(array_road):
    m = kd.Model("relation_gnn")
    person, company, knows, graph = declare(m)
    train, val = splits(m, person)
    gnn = GNN(graph=graph, property_transformer=transformer(person, company), train=train, validation=val,
              n_epochs=5)
    with redirect_stdout(io.StringIO()):
        gnn.fit()
        rel = gnn.predictions(person)
    return m, person, "pid", rel


def customers(labels):
    rng = np.random.default_rng(3)
    tenure = rng.integers(1, 60, N)
    frame = pd.DataFrame({"id": np.arange(1, N + 1), "tenure": tenure})
    frame["churned"] = pd.Series([labels[int(t < 20)] for t in tenure], dtype=object)
    frame.loc[LABELED:, "churned"] = None
    return frame


def tabular_model(labels, sql_type, kind):
    m, c = customer_model("relation_tabular", customers(labels), [("tenure", "INTEGER", T.Integer),
                                                                 ("churned", sql_type, kind)])
    m.con.execute("SET threads = 1")
    return m, c


def tabicl_run(array_road):
    m, c = tabular_model([0, 1], "INTEGER", T.Integer)
    rel = pt.TabICL(m, train=m.select(c.id, c.churned)).predict()
    return m, c, "id", rel


RUNS = {"gnn": gnn_run, "tabicl": tabicl_run}


@pytest.mark.parametrize("run", RUNS)
def test_every_read_of_the_relation_gives_the_rows_its_members_give(request, array_road, run):
    if run == "tabicl":
        pytest.importorskip("lightgbm", reason="the anofox_tabfm stand-in trains with LightGBM (extra 'tabular')")
    m, source, key_name, rel = RUNS[run](array_road)
    key = getattr(source, key_name)
    # the companion's rows, each led back to its entity by the link member
    link = getattr(rel, source._concept_name.lower())
    want = sorted(map(tuple, m.select(getattr(link, key_name), rel.probs).to_df().values.tolist()))
    assert len(want) == len(m.select(key).to_df())
    forms = {
        "call": lambda: m.select(key, rel.probs).where(rel(source, rel.concept)),
        "member it was declared under": lambda: m.select(key, source.has.probs),
        "member of its own name": lambda: m.select(key, source.predictions.probs),
    }
    for name, query in forms.items():
        got = sorted(map(tuple, query().to_df().values.tolist()))
        assert got == want, name
    # the mirrored member agrees without any join
    assert sorted(map(tuple, m.select(key, source.predictions_probs).to_df().values.tolist())) == want
    m.con.close()


@pytest.mark.parametrize("run", RUNS)
def test_a_key_read_through_the_link_keeps_the_keys_type(array_road, run):
    """The companion's table holds the entity's key as text; a read through the link gives it in
    the key's own type, as the call form does."""
    if run == "tabicl":
        pytest.importorskip("lightgbm", reason="the anofox_tabfm stand-in trains with LightGBM (extra 'tabular')")
    m, source, key_name, rel = RUNS[run](array_road)
    s, p = source.ref("s"), rel.concept
    link = getattr(p, source._concept_name.lower())
    forms = {"link": m.where(link == s).select(getattr(s, key_name), p.probs),
             "call": m.where(rel(s, p)).select(getattr(s, key_name), p.probs)}
    frames = {name: query.to_df() for name, query in forms.items()}
    key_type = m.con.execute(f"SELECT {key_name} FROM {source.table_name}").df().dtypes.iloc[0]
    for name, frame in frames.items():
        assert frame.dtypes.iloc[0] == key_type, name
        assert all(isinstance(k, int) for k in frame.iloc[:, 0].tolist()), name
    assert sorted(frames["link"].values.tolist()) == sorted(frames["call"].values.tolist())
    m.con.close()


@pytest.mark.usefixtures("array_road")
def test_the_hint_for_a_companion_member_names_paths_that_compile():
    pytest.importorskip("lightgbm", reason="the anofox_tabfm stand-in trains with LightGBM (extra 'tabular')")
    m, c, _, _ = tabicl_run(None)
    with pytest.raises(AttributeError) as err:
        c.predicted_label
    paths = re.findall(r"^\s+(Customer(?:\.\w+)+)\s+\(", str(err.value), re.M)
    assert paths
    for path in paths:
        member = c
        for step in path.split(".")[1:]:
            member = getattr(member, step)
        assert len(m.select(c.id, member).to_df()) == N
    m.con.close()


@pytest.mark.parametrize(
    "labels, sql_type, kind, frame_only, expect_type",
    [
        ([0, 1], "INTEGER", T.Integer, False, "BIGINT"),
        (["no", "yes"], "VARCHAR", T.String, False, "VARCHAR"),
        ([False, True], "BOOLEAN", T.Boolean, False, "BOOLEAN"),
        (["no", "yes"], "VARCHAR", T.String, True, "VARCHAR"),
    ],
    ids=["integer", "text", "boolean", "text of a frame"],
)
def test_the_mirrored_label_is_the_predicted_label_in_the_targets_type(labels, sql_type, kind, frame_only,
                                                                      expect_type):
    pytest.importorskip("lightgbm", reason="the anofox_tabfm stand-in trains with LightGBM (extra 'tabular')")
    m, c = tabular_model(labels, sql_type, kind)
    if frame_only:
        frame = customers(labels).iloc[:LABELED][["id", "churned"]].rename(columns={"churned": "y"})
        train = Rel(c, ["id", "y"], frame)
    else:
        train = m.select(c.id, c.churned)
    est = pt.TabICL(m, train=train)
    est.predict()
    types = dict(m.con.execute("SELECT column_name, data_type FROM duckdb_columns() WHERE table_name = 'customer'")
                 .fetchall())
    assert types["predictions_predicted_labels"] == expect_type
    mirrored = dict(m.select(c.id, c.predictions_predicted_labels).to_df().values.tolist())
    stored = dict(m.con.execute(f'SELECT id, predicted_label FROM "vesk_tabicl_pred_{est.tabicl_name}"').fetchall())
    assert len(mirrored) == N
    assert {str(k): str(v) for k, v in mirrored.items()} == {k: v for k, v in stored.items()}
    assert {type(v) for v in mirrored.values()} == {type(labels[0])}
    assert set(mirrored.values()) == set(labels)
    m.con.close()


def test_a_later_run_of_another_label_type_carries_its_own():
    pytest.importorskip("lightgbm", reason="the anofox_tabfm stand-in trains with LightGBM (extra 'tabular')")
    m, c = tabular_model(["no", "yes"], "VARCHAR", T.String)
    m.Property(f"{c} has {T.Integer:grade}")
    m.con.execute("UPDATE customer SET grade = CASE WHEN id <= 28 THEN (tenure < 20)::INTEGER + 3 END")
    pt.TabICL(m, train=m.select(c.id, c.churned)).predict()
    assert set(m.select(c.id, c.predictions_predicted_labels).to_df().iloc[:, 1]) == {"no", "yes"}
    pt.TabICL(m, train=m.select(c.id, c.grade)).predict()
    column = m.con.execute("SELECT data_type FROM duckdb_columns() WHERE table_name = 'customer' AND "
                           "column_name = 'predictions_predicted_labels'").fetchone()[0]
    assert column == "BIGINT"
    assert set(m.select(c.id, c.predictions_predicted_labels).to_df().iloc[:, 1]) == {3, 4}
    m.con.close()


@pytest.mark.parametrize("run", ["gnn", "tabicl"])
def test_a_source_member_of_the_relations_name_is_refused_before_anything(array_road, run):
    if run == "gnn":
        m = kd.Model("own_member")
        person, company, knows, graph = declare(m)
        person.predictions = m.Property(f"{person} has {T.String:predictions}")
        train, val = splits(m, person)
        gnn = GNN(graph=graph, property_transformer=transformer(person, company), train=train, n_epochs=2)
        with redirect_stdout(io.StringIO()):
            gnn.fit()
        call = lambda: gnn.predictions(person)  # noqa: E731
    else:
        pytest.importorskip("lightgbm", reason="the anofox_tabfm stand-in trains with LightGBM (extra 'tabular')")
        m, c = tabular_model([0, 1], "INTEGER", T.Integer)
        m.Property(f"{c} has {T.String:predictions}")
        call = pt.TabICL(m, train=m.select(c.id, c.churned)).predict
    tables = m.con.execute("SELECT count(*) FROM duckdb_tables()").fetchone()
    with pytest.raises(ValueError, match="has a member 'predictions' of its own"):
        call()
    assert m.con.execute("SELECT count(*) FROM duckdb_tables()").fetchone() == tables
    m.con.close()
