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
    # The first layer of each of the five relations takes the encoder's three tensors; the second
    # layer's outputs are 5 wide in the encoder and 2 (the classes) in the network, so it keeps its own.
    assert capsys.readouterr().out.splitlines()[-1] == "Successfully loaded 15 matching parameter weights from pretrained encoder."


def two_communities(n=60, seed=0):
    """Two communities, nearly all edges inside one, features that say little on their own."""
    rng = np.random.default_rng(seed)
    labels = np.arange(n) % 2
    pairs = [(i, j) for i in range(n) for j in rng.choice(np.flatnonzero(labels == labels[i]), 4)]
    feats = {"A": rng.normal(size=(n, 3)) + 0.2 * labels[:, None]}
    train = pd.DataFrame({"id": np.arange(0, n, 3), "label": labels[::3]})
    return feats, {("A", "near", "A"): pairs}, {"A": {i: i for i in range(n)}}, train


def test_a_warm_start_computes_what_the_encoder_computes(monkeypatch, capsys):
    feats, edges, index, train = two_communities()
    torch.manual_seed(0)
    encoder = pp.pretrain_gnn_local(feats, edges, hyperparams={"n_epochs": 5, "hidden_channels": 8, "out_channels": 2})
    monkeypatch.setattr(pnn, "classify_relationship_homophily", lambda labels, e: {})  # every relation low pass
    model, data = pnn.train_gnn_local(feats, edges, train, None, "A", "c", index, {"n_epochs": 0, "hidden_channels": 8},
                                      pretrained_model=encoder, seed=1)
    assert capsys.readouterr().out.splitlines()[-1] == "Successfully loaded 6 matching parameter weights from pretrained encoder."
    with torch.no_grad():
        torch.testing.assert_close(model(data.x_dict, data.edge_index_dict)["A"],
                                   encoder(data.x_dict, data.edge_index_dict)["A"])


class FirstLoss(torch.nn.CrossEntropyLoss):
    """The training loss, with the value of its first evaluation kept."""

    first = None

    def forward(self, *args):
        loss = super().forward(*args)
        if FirstLoss.first is None:
            FirstLoss.first = loss.item()
        return loss


def first_epoch_loss(monkeypatch, feats, edges, index, train, encoder):
    monkeypatch.setattr(torch.nn, "CrossEntropyLoss", FirstLoss)
    FirstLoss.first = None
    pnn.train_gnn_local(feats, edges, train, None, "A", "c", index, {"n_epochs": 1, "hidden_channels": 8},
                        pretrained_model=encoder, seed=3)
    return FirstLoss.first


def test_a_warm_start_from_an_encoder_that_knows_the_task_starts_with_a_lower_loss(monkeypatch, capsys):
    feats, edges, index, train = two_communities()
    # An encoder pretrained where pretraining helps: on a related task, here the communities themselves.
    torch.manual_seed(0)
    encoder = pp.pretrain_gnn_local(feats, edges, hyperparams={"n_epochs": 0, "hidden_channels": 8, "out_channels": 2})
    data, _ = pnn._hetero_graph(["A"], feats, edges, index)
    y = torch.as_tensor(np.arange(60) % 2)
    with torch.no_grad():
        encoder(data.x_dict, data.edge_index_dict)  # sizes the lazy layers before the optimiser takes them
    optimiser = torch.optim.Adam(encoder.parameters(), lr=0.05)
    for _ in range(60):
        optimiser.zero_grad()
        loss = torch.nn.functional.cross_entropy(encoder(data.x_dict, data.edge_index_dict)["A"], y)
        loss.backward()
        optimiser.step()
    assert loss.item() < 0.2
    warm = first_epoch_loss(monkeypatch, feats, edges, index, train, encoder)
    cold = first_epoch_loss(monkeypatch, feats, edges, index, train, None)
    assert warm < 0.25 < 0.5 < cold, (warm, cold)
