"""Prediction materialisation of a fitted GNN: the prediction table, the companion concept, the
mirrored columns of the source table and the returned relation, on the array road (torch
flagged off), the torch road with and without native inference, and the nearest-neighbour
fallback."""
import io
import math
import re
from contextlib import redirect_stdout

import numpy as np
import pytest

import kelvo_duckdb as kd
from kelvo_duckdb.reasoners.predictive import GNN
from kelvo_duckdb.reasoners.predictive import predictive as front
from kelvo_duckdb.reasoners.predictive import predictive_nn
from kelvo_duckdb.reasoners.predictive import predictive_numpy as pnp
from kelvo_duckdb.reasoners.predictive import predictive_predict as pp

from predict_world import COMMUNITY, KNOWS, PEOPLE, declare, splits, transformer


@pytest.fixture
def world():
    m = kd.Model("predict")
    person, company, knows, graph = declare(m)
    yield m, person, company, knows, graph
    m.con.close()


@pytest.fixture
def array_road(monkeypatch):
    for module in (front, predictive_nn):
        monkeypatch.setattr(module, "HAS_TORCH_PYG", False)


def estimator(world, task="binary_classification", target="label", metric="accuracy", **options):
    m, person, company, knows, graph = world
    train, val = splits(m, person, target)
    return GNN(graph=graph, property_transformer=transformer(person, company), train=train, validation=val,
               task_type=task, eval_metric=metric, n_epochs=40, **options)


def fitted(world, **kwargs):
    gnn = estimator(world, **kwargs)
    out = io.StringIO()
    with redirect_stdout(out):
        gnn.fit()
    return gnn, out.getvalue()


def table(m, gnn, order="id"):
    return m.con.execute(f'SELECT id, probs, predicted_labels, predicted_value FROM "vesk_pred_{gnn.gnn_name}" '
                         f"ORDER BY {order}").fetchall()


def evaluated(gnn, ids):
    return pnp.evaluate_gnn_numpy(gnn.numpy_model, gnn.numpy_state, ids, gnn.node_to_idx, "Person", gnn.task_type)


VAL_IDS = [row[0] for row in PEOPLE if row[-1] == "val"]
ALL_IDS = [row[0] for row in PEOPLE]


@pytest.mark.usefixtures("array_road")
class TestArrayRoad:
    def test_fit_scores_what_the_array_evaluator_gives(self, world):
        gnn, printed = fitted(world)
        assert printed.splitlines()[0].startswith("Vesk GNN: torch/torch_geometric not available -- trained with")
        probs, labels, _ = evaluated(gnn, VAL_IDS)
        accuracy = np.mean([label == COMMUNITY[pid] for pid, label in zip(VAL_IDS, labels)])
        assert printed.splitlines()[-1] == f"Vesk validation accuracy: {accuracy:.6f}"

    def test_predictions_table_mirror_and_relation_agree(self, world):
        m, person = world[0], world[1]
        gnn, _ = fitted(world)
        rel = gnn.predictions(person)
        probs, labels, values = evaluated(gnn, ALL_IDS)
        want = sorted((str(pid), float(p), int(lab), float(v)) for pid, p, lab, v in zip(ALL_IDS, probs, labels, values))
        assert table(m, gnn) == want
        # The mirrored columns carry the table's values, joined by key.
        mismatched = m.con.execute(
            f'SELECT count(*) FROM person JOIN "vesk_pred_{gnn.gnn_name}" p ON CAST(person.pid AS VARCHAR) = p.id '
            "WHERE person.predictions_probs IS DISTINCT FROM p.probs "
            "OR person.predictions_predicted_labels IS DISTINCT FROM p.predicted_labels "
            "OR person.predictions_predicted_value IS DISTINCT FROM p.predicted_value").fetchone()[0]
        assert mismatched == 0
        assert m.select(person.pid, person.predictions_probs).to_df().shape[0] == len(ALL_IDS)
        # The relation's members read the companion's rows.
        through = m.select(rel.probs, rel.predicted_labels, rel.predicted_value).to_df()
        assert sorted(map(tuple, through.values.tolist())) == sorted(row[1:] for row in want)
        assert str(rel.probs.concept_ref) == f"gnn_preds_{gnn.gnn_name}"
        assert str(rel.name) == "predictions" and rel.is_concept_to_concept
        companion = m._concepts[f"GNNPredictions_{gnn.gnn_name}"]
        assert companion.table_name == f"vesk_pred_{gnn.gnn_name}"
        assert set(companion.properties) >= {"probs", "predicted_labels", "predicted_value", "person"}
        # The relation's key column: Person is keyed by pid, so the companion holds it too.
        assert m.con.execute(f'SELECT count(*) FROM "vesk_pred_{gnn.gnn_name}" WHERE CAST(pid AS VARCHAR) = id'
                             ).fetchone()[0] == len(ALL_IDS)

    def test_a_second_call_replaces_the_table_and_the_companion(self, world):
        m, person = world[0], world[1]
        gnn, _ = fitted(world)
        gnn.predictions(person)
        first = m._concepts[f"GNNPredictions_{gnn.gnn_name}"]
        m.con.execute("UPDATE person SET predictions_probs = -1")
        few = m.select(person.pid).where(person.pid <= 3)
        gnn.predictions(few)
        assert [row[0] for row in table(m, gnn)] == ["1", "2", "3"]
        assert m._concepts[f"GNNPredictions_{gnn.gnn_name}"] is not first
        tables = m.con.execute("SELECT count(*) FROM duckdb_tables() WHERE table_name LIKE 'vesk_pred_%'").fetchone()
        assert tables[0] == 1
        # Only the entities predicted this time were overwritten.
        stale = m.con.execute("SELECT pid FROM person WHERE predictions_probs = -1 ORDER BY pid").fetchall()
        assert [r[0] for r in stale] == ALL_IDS[3:]

    def test_a_domain_listing_a_person_once_per_friend(self, world):
        m, person, company, knows, graph = world
        gnn, _ = fitted(world)
        friend = person.ref("friend")
        domain = m.select(person.pid, friend.pid).where(knows.src(knows, person), knows.dst(knows, friend))
        rel = gnn.predictions(domain)
        listed = sorted(str(a) for a, _ in KNOWS)
        assert sorted(row[0] for row in table(m, gnn)) == listed
        probs, labels, values = evaluated(gnn, ALL_IDS)
        by_id = dict(zip(ALL_IDS, probs))
        got = m.con.execute("SELECT pid, predictions_probs FROM person WHERE predictions_probs IS NOT NULL").fetchall()
        assert {pid: p for pid, p in got} == {int(pid): pytest.approx(float(by_id[int(pid)])) for pid in set(listed)}
        assert rel.probs is not None

    def test_no_domain_predicts_every_node_once_in_index_order(self, world):
        m = world[0]
        gnn, _ = fitted(world)
        gnn.predictions()
        index_order = [str(gnn.idx_to_node["Person"][i]) for i in range(len(gnn.idx_to_node["Person"]))]
        got = m.con.execute(f'SELECT id FROM "vesk_pred_{gnn.gnn_name}"').fetchall()
        assert [r[0] for r in got] == index_order and len(got) == len(ALL_IDS)

    def test_an_id_outside_the_graph_gets_zeros(self, world):
        m, person = world[0], world[1]
        gnn, _ = fitted(world)
        m.con.execute("INSERT INTO person (pid, age) VALUES (99, 50)")
        gnn.predictions(m.select(person.pid).where(person.pid >= 16))
        assert table(m, gnn) == [("16", pytest.approx(table(m, gnn)[0][1]), 1, 0.0), ("99", 0.0, 0, 0.0)]
        assert m.con.execute("SELECT predictions_probs, predictions_predicted_labels FROM person WHERE pid = 99"
                             ).fetchone() == (0.0, 0)

    def test_an_empty_domain_writes_an_empty_typed_table(self, world):
        m, person = world[0], world[1]
        gnn, _ = fitted(world)
        gnn.predictions(m.select(person.pid).where(person.pid > 1000))
        types = m.con.execute(f"SELECT column_name, data_type FROM information_schema.columns WHERE table_name = "
                              f"'vesk_pred_{gnn.gnn_name}' ORDER BY ordinal_position").fetchall()
        assert types[:4] == [("id", "VARCHAR"), ("probs", "DOUBLE"), ("predicted_labels", "BIGINT"),
                             ("predicted_value", "DOUBLE")]
        assert table(m, gnn) == []

    def test_regression_keeps_negative_values_and_scores_them(self, world):
        m = world[0]
        gnn, printed = fitted(world, task="regression", target="target", metric="rmse")
        gnn.predictions()
        got = {int(r[0]): r[3] for r in table(m, gnn)}
        assert min(got.values()) < 0
        assert all(int(r[2]) == math.trunc(r[3]) for r in table(m, gnn))
        truth = dict(m.con.execute("SELECT pid, target FROM person").fetchall())
        rmse = math.sqrt(np.mean([(got[pid] - truth[pid]) ** 2 for pid in VAL_IDS]))
        assert printed.splitlines()[-1] == f"Vesk validation rmse: {rmse:.6f}"


class TestRefusals:
    def test_an_unfitted_estimator_is_refused_before_any_statement(self, world, monkeypatch):
        gnn = estimator(world)
        with pytest.raises(RuntimeError, match=r"call fit\(\) before predictions\(\)"):
            gnn.predictions(world[1])
        assert world[0].con.execute(
            "SELECT count(*) FROM duckdb_tables() WHERE table_name LIKE 'vesk_pred_%'").fetchone()[0] == 0

    @pytest.mark.usefixtures("array_road")
    def test_a_source_concept_the_model_lost_is_named(self, world):
        m = world[0]
        gnn, _ = fitted(world)
        del m._concepts["Person"]
        with pytest.raises(ValueError, match="no concept 'Person'"):
            gnn.predictions()
        assert m.con.execute(f"SELECT count(*) FROM duckdb_tables() WHERE table_name = 'vesk_pred_{gnn.gnn_name}'"
                             ).fetchone()[0] == 0


class TestFallback:
    def test_predictions_are_the_nearest_training_rows(self, world, monkeypatch):
        monkeypatch.setattr(front, "HAS_TORCH_PYG", False)
        monkeypatch.setattr(predictive_nn, "HAS_TORCH_PYG", False)
        m = world[0]
        gnn, printed = fitted(world, allow_fallback=True)
        assert printed.startswith("WARNING: torch/torch_geometric not available -- falling back to a structure-blind")
        gnn.predictions()
        feats = gnn.features_dict["Person"]
        index = gnn.node_to_idx["Person"]
        train = [(pid, lab) for pid, *_, lab, _, fold in PEOPLE if fold == "train"]
        rows = np.array([feats[index[pid]] for pid, _ in train])
        got = {int(r[0]): r[2] for r in table(m, gnn)}
        for pid in ALL_IDS:
            nearest = int(np.argmin(np.linalg.norm(rows - feats[index[pid]], axis=1)))
            assert got[pid] == train[nearest][1]


class Stub:
    def __init__(self, labels, proba=None):
        self.labels, self.proba = labels, proba

    def predict(self, x):
        return np.array([self.labels[int(x[0, 0])]])

    def predict_proba(self, x):
        return np.array([[1 - self.proba, self.proba]])


@pytest.mark.parametrize(
    "task, model, ids, want",
    [
        ("binary_classification", None, [1, 2], ([0.0, 0.0], [0, 0], [0.0, 0.0])),
        ("regression", None, [1], ([0.0], [0], [0.0])),
        ("binary_classification", Stub({0: 1, 1: 0}, 0.75), [1, 7, 2, 1], ([0.75, 0.0, 0.75, 0.75], [1, 0, 0, 1],
                                                                           [0.0, 0.0, 0.0, 0.0])),
        ("regression", Stub({0: -2.5, 1: 3.7}), [1, 2], ([1.0, 1.0], [-2.5, 3.7], [-2.5, 3.7])),
        ("binary_classification", Stub({}), [], ([], [], [])),
    ],
)
def test_fallback_triples(world, task, model, ids, want):
    gnn = estimator(world, task=task, metric=None)
    gnn.node_to_idx["Person"] = {1: 0, 2: 1}
    gnn.features_dict["Person"] = np.array([[0.0], [1.0]])
    gnn.fallback_model = model
    got = gnn._predictions_fallback(ids, "Person")
    assert tuple(got) == want
    assert [type(v) for v in got[1]] == [type(v) for v in want[1]]
