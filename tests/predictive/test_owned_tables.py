"""Tables and views the predictive reasoner makes under a name: one of that name that it did not
make for that purpose is refused before anything is touched, also inside the caller's own
transaction, which goes on; its own earlier one is replaced."""

import io
import sys
from contextlib import redirect_stdout

import numpy as np
import pandas as pd
import pytest
from tabicl_standins import customer_model

import kelvo_duckdb as kd
from kelvo_duckdb import types as T
from kelvo_duckdb.reasoners.predictive import GNN
from kelvo_duckdb.reasoners.predictive import predictive as front
from kelvo_duckdb.reasoners.predictive import predictive_flatten as pf
from kelvo_duckdb.reasoners.predictive import predictive_tabicl as pt

from predict_world import declare, splits, transformer


@pytest.fixture
def array_road(monkeypatch):
    monkeypatch.setattr(front, "HAS_TORCH_PYG", False, raising=False)
    nn = sys.modules.get("kelvo_duckdb.reasoners.predictive.predictive_nn")
    if nn is not None:
        monkeypatch.setattr(nn, "HAS_TORCH_PYG", False)


class Gnn:
    """A fitted graph network under the name "mine"."""

    def __init__(self):
        self.m = kd.Model("owned_gnn")
        self.person, company, knows, graph = declare(self.m)
        train, _ = splits(self.m, self.person)
        self.gnn = GNN(graph=graph, property_transformer=transformer(self.person, company), train=train, n_epochs=2)
        with redirect_stdout(io.StringIO()):
            self.gnn.fit()
        self.gnn.gnn_name = "mine"
        self.source = "person"

    def runs(self):
        return {
            "vesk_pred_mine": lambda: self.gnn.predictions(self.person),
            "vesk_explain_nodes_mine": lambda: self.gnn.explain(1),
            "explain_edges_mine": lambda: self.gnn.explain(1),
        }


class Tabular:
    def __init__(self):
        pytest.importorskip("lightgbm", reason="the anofox_tabfm stand-in trains with LightGBM (extra 'tabular')")
        rng = np.random.default_rng(0)
        frame = pd.DataFrame({"id": np.arange(1, 31), "tenure": rng.integers(1, 60, 30)})
        frame["churned"] = pd.array([int(t < 20) if i < 20 else None for i, t in enumerate(frame.tenure)], "Int64")
        self.m, self.c = customer_model("owned_tabular", frame, [("tenure", "INTEGER", T.Integer),
                                                                 ("churned", "INTEGER", T.Integer)])
        self.m.con.execute("SET threads = 1")
        self.est = pt.TabICL(self.m, train=self.m.select(self.c.id, self.c.churned))
        self.source = "customer"

    def runs(self):
        return {
            f"vesk_tabicl_pred_{self.est.tabicl_name}": self.est.predict,
            f"vesk_tabicl_flat_{self.est.tabicl_name}": self.est.predict,
            "features": lambda: pf.create_flatten_view(self.m, self.c, "features"),
        }


CASES = [(Gnn, name) for name in ("vesk_pred_mine", "vesk_explain_nodes_mine", "explain_edges_mine")] + [
    (Tabular, name) for name in ("_pred_", "_flat_", "features")
]


def resolve(world, short):
    return next(name for name in world.runs() if short in name)


@pytest.mark.parametrize("kind", ["TABLE", "VIEW"])
@pytest.mark.parametrize("world_class, short", CASES, ids=[f"{w.__name__}-{n}" for w, n in CASES])
def test_a_name_held_by_anything_else_is_refused_and_the_callers_transaction_goes_on(array_road, world_class, short,
                                                                                    kind):
    world = world_class()
    m = world.m
    name = resolve(world, short)
    if kind == "TABLE":
        m.con.execute(f'CREATE TABLE "{name}" (mine VARCHAR)')
        m.con.execute(f"INSERT INTO \"{name}\" VALUES ('kept')")
    else:
        m.con.execute(f"CREATE VIEW \"{name}\" AS SELECT 'kept' AS mine")
    before = m.con.execute("SELECT table_name FROM duckdb_tables() UNION ALL SELECT view_name FROM duckdb_views() "
                           "WHERE NOT internal ORDER BY 1").fetchall()
    m.con.execute("BEGIN")
    m.con.execute(f"UPDATE {world.source} SET tenure = tenure" if world.source == "customer" else
                  f"UPDATE {world.source} SET age = age + 1")
    with pytest.raises(ValueError) as err:
        world.runs()[name]()
    assert f"named '{name}' already exists" in str(err.value)
    m.con.execute("COMMIT")  # the refusal left the caller's transaction open and working
    assert m.con.execute(f'SELECT mine FROM "{name}"').fetchall() == [("kept",)]
    after = m.con.execute("SELECT table_name FROM duckdb_tables() UNION ALL SELECT view_name FROM duckdb_views() "
                          "WHERE NOT internal ORDER BY 1").fetchall()
    assert after == before
    if world.source == "person":
        assert m.con.execute("SELECT min(age) FROM person").fetchone()[0] == 24  # the caller's update stands
    m.con.close()


@pytest.mark.parametrize("world_class", [Gnn, Tabular])
def test_a_second_run_replaces_what_the_first_made(array_road, world_class):
    world = world_class()
    for name, run in world.runs().items():
        with redirect_stdout(io.StringIO()):
            run()
            run()
        comment = world.m.con.execute(
            "SELECT comment FROM duckdb_tables() WHERE table_name = ? UNION ALL "
            "SELECT comment FROM duckdb_views() WHERE view_name = ?", [name, name]).fetchone()[0]
        assert comment.startswith("kelvo_duckdb ")
    world.m.con.close()


def test_a_companion_concept_name_held_by_a_user_concept_is_refused(array_road):
    world = Gnn()
    m = world.m
    m.con.execute("CREATE TABLE mine (id INTEGER)")
    m.Concept("GNNPredictions_mine", table_name="mine")
    with pytest.raises(ValueError, match="has a concept 'GNNPredictions_mine' of its own"):
        world.gnn.predictions(world.person)
    assert m.con.execute("SELECT count(*) FROM duckdb_tables() WHERE table_name = 'vesk_pred_mine'").fetchone() == (0,)
    m.con.close()


def test_a_window_refused_inside_the_callers_transaction_leaves_it_going(shop):
    m, c = shop
    m.con.execute("BEGIN")
    m.con.execute("INSERT INTO region VALUES (3, 'east')")
    with pytest.raises(pf.FlattenError, match="could not be parsed as a duration"):
        pf.create_flatten_view(m, c["Customer"], "v", cutoff_col="cutoff", windows=["thirty days"])
    m.con.execute("COMMIT")
    assert m.con.execute("SELECT name FROM region WHERE id = 3").fetchall() == [("east",)]
