"""GNN.fit end to end over a model's graph: two communities of people whose labels follow the
community, trained with the array backend (the torch flag patched off)."""

import sys
import warnings

import numpy as np
import pytest

import kelvo_duckdb as kd
from kelvo_duckdb.reasoners.predictive import GNN
from kelvo_duckdb.reasoners.predictive import predictive as front
from kelvo_duckdb.reasoners.predictive import predictive_metrics as pm
from kelvo_duckdb.reasoners.predictive import predictive_numpy as pn
from predict_world import PEOPLE, declare, splits, transformer

NOTICE_HEAD = "Vesk GNN: torch/torch_geometric not available -- trained with the numpy backend."


@pytest.fixture
def no_torch(monkeypatch):
    monkeypatch.setattr(front, "HAS_TORCH_PYG", False, raising=False)
    nn = sys.modules.get("kelvo_duckdb.reasoners.predictive.predictive_nn")
    if nn is not None:
        monkeypatch.setattr(nn, "HAS_TORCH_PYG", False)


class Community:
    def __init__(self):
        m = self.model = kd.Model("community")
        self.P, self.C, self.K, self.graph = declare(m)
        self.train, self.val = splits(m, self.P)

    def estimator(self, **kwargs):
        kwargs.setdefault("train", self.train)
        kwargs.setdefault("validation", self.val)
        return GNN(graph=self.graph, property_transformer=transformer(self.P, self.C), **kwargs)


@pytest.fixture
def community():
    c = Community()
    yield c
    c.model.con.close()


def test_array_road_prints_the_notice_and_the_accuracy_of_its_own_evaluation(no_torch, community, capsys):
    gnn = community.estimator(eval_metric="accuracy", n_epochs=40)
    gnn.fit()
    assert gnn.backend == "numpy" and gnn.train_cname == "Person" and gnn.compiled_losses == []
    assert sorted(gnn.idx_to_node["Person"]) == list(range(len(PEOPLE))) and gnn.edge_index_dict
    val = community.val.to_df()
    ids, truth = val.iloc[:, 0].tolist(), val.iloc[:, 1].tolist()
    _, labels, _ = pn.evaluate_gnn_numpy(gnn.numpy_model, gnn.numpy_state, ids, gnn.node_to_idx, "Person",
                                         "binary_classification")
    accuracy = float(np.mean(np.array(labels) == np.array(truth)))
    assert gnn.eval_score == pytest.approx(accuracy, abs=1e-12)
    out = capsys.readouterr().out.splitlines()
    assert len(out) == 2 and out[0].startswith(NOTICE_HEAD) and out[0].endswith("slower.")
    assert out[1] == f"Vesk validation accuracy: {accuracy:.6f}"


def test_regression_with_negative_targets(no_torch, community, capsys):
    P, m = community.P, community.model
    train, val_rel = splits(m, P, "target")
    gnn = community.estimator(train=train, validation=val_rel, task_type="regression", eval_metric="rmse",
                              n_epochs=40)
    gnn.fit()
    val = val_rel.to_df()
    _, _, values = pn.evaluate_gnn_numpy(gnn.numpy_model, gnn.numpy_state, val.iloc[:, 0].tolist(),
                                         gnn.node_to_idx, "Person", "regression")
    assert min(values) < 0
    rmse = pm.compute_metric("rmse", val.iloc[:, 1].tolist(), values)
    assert gnn.eval_score == pytest.approx(rmse, abs=1e-12)
    assert capsys.readouterr().out.splitlines()[-1] == f"Vesk validation rmse: {rmse:.6f}"


def test_a_requirement_on_the_target_is_enforced(no_torch, community, capsys):
    P = community.P
    community.model.require(P.label >= 0, name="non_negative_label")
    gnn = community.estimator()
    gnn.fit()
    assert len(gnn.compiled_losses) == 1
    (line,) = capsys.readouterr().out.splitlines()
    assert line.startswith(NOTICE_HEAD) and line.endswith("but slower. 1 logic constraint(s) enforced.")


def test_constraints_on_another_concept_warn_once(no_torch, community):
    gnn = community.estimator(logic_constraints=[community.C.cid == "acme"])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        gnn.fit()
    runtime = [w for w in caught if issubclass(w.category, RuntimeWarning)]
    assert [str(w.message) for w in runtime] == [
        "vesk: 1 logic constraint(s) compiled to no loss term and are NOT being enforced -- this model trains "
        "unconstrained."]
    assert runtime[0].filename == __file__


def test_fallback_on_the_prepared_features(no_torch, community, capsys):
    gnn = community.estimator(allow_fallback=True, eval_metric="accuracy")
    gnn.fit()
    index, X = gnn.node_to_idx["Person"], gnn.features_dict["Person"]
    train, val = community.train.to_df(), community.val.to_df()
    rows = [index[i] for i in train.iloc[:, 0]]
    np.testing.assert_array_equal(gnn.fallback_model.train_X, X[rows])
    assert gnn.fallback_model.train_y.tolist() == train.iloc[:, 1].tolist()
    # brute-force 1-NN over the prepared features scores the validation split
    nearest = [rows[int(np.argmin(np.linalg.norm(X[rows] - X[index[i]], axis=1)))] for i in val.iloc[:, 0]]
    predicted = [train.iloc[rows.index(r), 1] for r in nearest]
    accuracy = float(np.mean(np.array(predicted) == val.iloc[:, 1].to_numpy()))
    out = capsys.readouterr().out.splitlines()
    assert out[0].startswith("WARNING: torch/torch_geometric not available -- falling back")
    assert out[1:] == [f"Vesk validation accuracy: {accuracy:.6f}"] and gnn.eval_score == accuracy


def test_torch_road_trains_with_torch_whatever_allow_fallback_says(community, capsys):
    torch = pytest.importorskip("torch", reason="the torch extra is not installed")
    from kelvo_duckdb.reasoners.predictive import predictive_nn as nn

    if not nn.HAS_TORCH_PYG:
        pytest.skip("torch_geometric does not import here")
    gnn = community.estimator(eval_metric="accuracy", allow_fallback=True, n_epochs=20)
    assert gnn.device == torch.device("cpu")
    gnn.fit()
    assert gnn.backend == "torch" and gnn.numpy_model is None and gnn.fallback_model is None
    assert isinstance(gnn.torch_model, torch.nn.Module) and gnn.pyg_data is not None
    val = community.val.to_df()
    _, labels, _ = nn.evaluate_gnn_local(gnn.torch_model, gnn.pyg_data, val.iloc[:, 0].tolist(), gnn.node_to_idx,
                                         "Person", "binary_classification")
    accuracy = float(np.mean(np.array(labels) == val.iloc[:, 1].to_numpy()))
    assert capsys.readouterr().out.splitlines()[-1] == f"Vesk validation accuracy: {accuracy:.6f}"
