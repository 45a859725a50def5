"""Label-free pretraining: negative sampling, the two objectives and the method check."""

import numpy as np
import pandas as pd
import pytest

from kelvo_duckdb.reasoners.predictive import predictive_nn as pnn
from kelvo_duckdb.reasoners.predictive import predictive_pretrain as pp

torch = pytest.importorskip("torch", reason="pretraining needs the 'gnn' extra")
pytest.importorskip("torch_geometric", reason="pretraining needs the 'gnn' extra")

pytestmark = pytest.mark.usefixtures("torch_one_thread")

UNKNOWN = "pretrain_gnn_local: unknown method 'link_predict', expected one of ('link_prediction', 'attribute_masking')"


@pytest.mark.parametrize("has_torch", [True, False])
def test_a_misspelt_method_is_refused_with_or_without_torch(monkeypatch, has_torch):
    monkeypatch.setattr(pp, "HAS_TORCH_PYG", has_torch)
    with pytest.raises(ValueError) as err:
        pp.pretrain_gnn_local({}, {}, "link_predict")
    assert str(err.value) == UNKNOWN
    if not has_torch:
        assert pp.pretrain_gnn_local({}, {}, "attribute_masking") is None


def codes(index, n_dst):
    return set((index[0] * n_dst + index[1]).tolist())


@pytest.mark.parametrize("asked, expect", [(None, 5), (5, 5), (37, 37), (0, 0)])
def test_negative_samples_are_never_edges_and_come_in_the_asked_count(asked, expect):
    torch.manual_seed(0)
    edges = torch.tensor([[0, 1, 2, 3, 9], [1, 2, 3, 4, 0]])
    neg = pp.sample_negative_edges(edges, 10, 10, asked)
    assert neg.shape == (2, expect) and neg.dtype == torch.int64
    assert not codes(neg, 10) & codes(edges, 10)
    if expect:
        assert neg.min() >= 0 and neg.max() < 10


def test_negative_sampling_of_a_complete_relation_gives_nothing(monkeypatch):
    full = torch.tensor([[s for s in range(4) for _ in range(3)], [t for _ in range(4) for t in range(3)]])
    draws = []
    real = torch.randint
    monkeypatch.setattr(torch, "randint", lambda *a, **k: draws.append(a[2]) or real(*a, **k))
    neg = pp.sample_negative_edges(full, 4, 3)
    assert neg.shape == (2, 0)
    assert len(draws) == 2 * 1 and draws[0] == (4096,)  # 10 x 12 candidates fit in one batch


def featured_graph():
    rng = np.random.default_rng(0)
    base = rng.normal(size=(30, 2))
    feats = {"A": np.hstack([base, base @ np.array([[1.0], [-2.0]])]), "B": rng.normal(size=(8, 3))}
    edges = {
        ("A", "near", "A"): [(i, (i + 1) % 30) for i in range(30)] + [(i, (i + 7) % 30) for i in range(30)],
        ("A", "in", "B"): [(i, i % 8) for i in range(30)],
        ("B", "has", "A"): [(i % 8, i) for i in range(30)],
        ("Tag", "on", "A"): [(0, 3), (9, 4)],  # a type without features
        ("A", "tagged", "Tag"): [(3, 0), (4, 9)],
    }
    return feats, edges


def test_attribute_masking_lowers_its_reconstruction_loss():
    feats, edges = featured_graph()

    def loss_after(epochs):
        torch.manual_seed(0)
        model = pp.pretrain_gnn_local(feats, edges, "attribute_masking", {"n_epochs": epochs, "lr": 0.02})
        data, _ = pnn._hetero_graph(pnn._endpoint_types(edges), feats, edges, None)
        torch.manual_seed(1)
        with torch.no_grad():
            return pp._attribute_masking_loss(model, data, 0.3).item()

    assert loss_after(150) < 0.6 * loss_after(1)


def test_link_prediction_gives_embeddings_and_warm_starts_by_name(capsys):
    feats, edges = featured_graph()
    torch.manual_seed(0)
    model = pp.pretrain_gnn_local(feats, edges, hyperparams={"n_epochs": 3, "out_channels": 5}, node_to_idx={"Tag": {1: 0}})
    assert isinstance(model, pp.GNNPretrainModel) and not model.training and model.decode_features({}) == {}
    data, counts = pnn._hetero_graph(pnn._endpoint_types(edges), feats, edges, {"Tag": {1: 0}})
    assert counts["Tag"] == 10
    with torch.no_grad():
        z = model(data.x_dict, data.edge_index_dict)
    assert z["A"].shape == (30, 5) and z["B"].shape == (8, 5)

    train = pd.DataFrame({"id": [0, 1, 2], "label": [0, 1, 0]})
    pnn.train_gnn_local(feats, edges, train, None, "A", "c", {"A": {i: i for i in range(30)}}, {"n_epochs": 1}, pretrained_model=model)
    # The encoder's SAGE projections are named apart from the adaptive convolution's.
    assert capsys.readouterr().out.splitlines()[-1] == "Successfully loaded 0 matching parameter weights from pretrained encoder."
