"""What a fit chooses and whether it repeats: the convolution each relation gets from the edge
homophily of its labelled ends, the same predictions from two fits with one seed on both backends,
and the array backend's same bits at any thread count."""

import io
import os
import random
import sys
from contextlib import redirect_stdout

import numpy as np
import pandas as pd
import pytest

import kelvo_duckdb as kd
from kelvo_duckdb import Float, ForeignKey, Integer, String
from kelvo_duckdb.reasoners.graph import Graph
from kelvo_duckdb.reasoners.predictive import GNN, PropertyTransformer
from kelvo_duckdb.reasoners.predictive import predictive as front
from kelvo_duckdb.reasoners.predictive import predictive_numpy as pn

FEATURES = ["f0", "f1", "f2", "f3"]
EDGE = ("Person", "to", "Person")


def communities(inside, n=600, edges=3000, labelled=0.5, seed=0):
    """Two communities of n people; a share `inside` of the links joins two people of one
    community. Labels follow the community; features say little on their own."""
    rng = np.random.default_rng(seed)
    labels = np.repeat([0, 1], n)
    x = rng.normal(size=(2 * n, len(FEATURES))) + 0.2 * (2 * labels[:, None] - 1)
    src = rng.integers(0, 2 * n, edges)
    side = np.where(rng.random(edges) < inside, labels[src], 1 - labels[src])
    dst = side * n + rng.integers(0, n, edges)
    keep = src != dst
    fold = np.where(rng.random(2 * n) < labelled, "train", "held")
    people = pd.DataFrame(x, columns=FEATURES).assign(label=labels, fold=fold)
    people.insert(0, "pid", np.arange(2 * n))
    links = pd.DataFrame({"lid": np.arange(keep.sum()), "src": src[keep], "dst": dst[keep]})
    return people, links


def community_model(people, links):
    m = kd.Model("communities")
    for name, frame in (("person", people), ("link", links)):
        m.con.register("frame", frame)
        m.con.execute(f"CREATE TABLE {name} AS SELECT * FROM frame")
        m.con.unregister("frame")
    person = m.Concept("Person", table_name="person", identify_by={"pid": Integer})
    for c in FEATURES:
        m.Property(f"{person} has {Float:{c}}")
    m.Property(f"{person} has {Integer:label}")
    m.Property(f"{person} has {String:fold}")
    link = m.Concept("Link", table_name="link", identify_by={"lid": Integer})
    link.src = m.Property(f"{link} has src {person:src}", mapped_to=ForeignKey("src"))
    link.dst = m.Property(f"{link} has dst {person:dst}", mapped_to=ForeignKey("dst"))
    graph = Graph(m, directed=False, weighted=False, node_concept=person, edge_concept=link,
                  edge_src_relationship=link.src, edge_dst_relationship=link.dst)
    return m, person, graph


def estimator(m, person, graph, **options):
    train = m.select(person.pid, person.label).where(person.fold == "train")
    transformer = PropertyTransformer(continuous=[getattr(person, c) for c in FEATURES])
    options.setdefault("n_epochs", 3)
    return GNN(graph=graph, property_transformer=transformer, train=train, hidden_channels=8, **options)


def fitted(gnn):
    out = io.StringIO()
    with redirect_stdout(out):
        gnn.fit()
    return out.getvalue().splitlines()


@pytest.fixture
def array_road(monkeypatch):
    monkeypatch.setattr(front, "HAS_TORCH_PYG", False, raising=False)
    nn = sys.modules.get("kelvo_duckdb.reasoners.predictive.predictive_nn")
    if nn is not None:
        monkeypatch.setattr(nn, "HAS_TORCH_PYG", False)


def measured(people, links):
    """The edge homophily by brute force over the undirected links whose two ends are training people."""
    known = dict(zip(people.pid[people.fold == "train"], people.label[people.fold == "train"]))
    pairs = [(a, b) for a, b in zip(links.src, links.dst) if a in known and b in known]
    return sum(known[a] == known[b] for a, b in pairs) / len(pairs)


@pytest.mark.parametrize("inside, labelled, high", [(0.9, 0.5, False), (0.9, 0.999, False), (0.1, 0.5, True)],
                         ids=["homophilous", "nearly all labelled", "heterophilous"])
def test_the_torch_road_measures_labelled_edges_and_chooses_the_convolution(torch_one_thread, inside, labelled, high):
    people, links = communities(inside, labelled=labelled)
    m, person, graph = community_model(people, links)
    gnn = estimator(m, person, graph)
    lines = [line for line in fitted(gnn) if line.startswith("Vesk Dynamic Harmonization")]
    h = measured(people, links)
    assert abs(h - inside) < 0.05
    form = "HETEROPHILY (High-Pass Conv)" if high else "HOMOPHILY (Low-Pass SAGE)"
    assert lines == [f"Vesk Dynamic Harmonization - Relation ('Person', 'to', 'Person'): homophily = {h:.4f} -> {form}"]
    from kelvo_duckdb.reasoners.predictive import predictive_nn as pnn

    for layer in (gnn.torch_model.conv1, gnn.torch_model.conv2):
        assert pnn.get_hetero_conv_module(layer, EDGE).high_pass is high
    m.con.close()


@pytest.mark.parametrize("inside, high", [(0.9, False), (0.1, True)], ids=["homophilous", "heterophilous"])
def test_the_array_road_chooses_the_convolution_by_labelled_edges(array_road, inside, high):
    m, person, graph = community_model(*communities(inside))
    gnn = estimator(m, person, graph)
    fitted(gnn)
    assert [conv.high_pass for conv in (gnn.numpy_model.conv1[EDGE], gnn.numpy_model.conv2[EDGE])] == [high, high]
    m.con.close()


def predicted(gnn):
    """Every person's prediction, as the fitted network gives it."""
    ids = sorted(k for k in gnn.node_to_idx["Person"] if not isinstance(k, str))
    if gnn.backend == "torch":
        from kelvo_duckdb.reasoners.predictive import predictive_nn as pnn

        return pnn.evaluate_gnn_local(gnn.torch_model, gnn.pyg_data, ids, gnn.node_to_idx, "Person", gnn.task_type)
    return pn.evaluate_gnn_numpy(gnn.numpy_model, gnn.numpy_state, ids, gnn.node_to_idx, "Person", gnn.task_type)


@pytest.mark.parametrize("road", ["torch", "array"])
def test_two_fits_with_one_seed_predict_alike(request, road):
    if road == "torch":
        request.getfixturevalue("torch_one_thread")
    else:
        request.getfixturevalue("array_road")
    m, person, graph = community_model(*communities(0.9, n=200, edges=1200))
    runs = []
    for _ in range(2):
        gnn = estimator(m, person, graph, n_epochs=15)
        fitted(gnn)
        assert gnn.backend == ("torch" if road == "torch" else "numpy")
        runs.append(predicted(gnn))
    assert runs[0] == runs[1]
    other = estimator(m, person, graph, n_epochs=15, seed=7)
    fitted(other)
    assert predicted(other) != runs[0]  # the seed decides, not a constant start
    m.con.close()


def test_a_seeded_torch_fit_leaves_the_callers_generators_as_they_were(torch_one_thread):
    import torch

    m, person, graph = community_model(*communities(0.9, n=100, edges=400))
    random.seed(5), np.random.seed(5), torch.manual_seed(5)
    expected = (random.random(), np.random.random(), torch.rand(1).item())
    random.seed(5), np.random.seed(5), torch.manual_seed(5)
    fitted(estimator(m, person, graph))
    assert (random.random(), np.random.random(), torch.rand(1).item()) == expected
    assert not torch.are_deterministic_algorithms_enabled()
    m.con.close()


def test_the_array_backend_gives_the_same_bits_at_any_thread_count():
    people, links = communities(0.9, n=1500, edges=6000)
    features = {"N": people[FEATURES].to_numpy()}
    pairs = list(zip(links.src.tolist(), links.dst.tolist()))
    edges = {("N", "to", "N"): pairs + [(b, a) for a, b in pairs]}
    index = {"N": {i: i for i in range(len(people))}}
    train = people.loc[people.fold == "train", ["pid", "label"]]
    weights = []
    for threads in (1, 2, 4):
        model, state = pn.train_gnn_numpy(features, edges, train, None, "N", "classification", index,
                                          {"hidden_channels": 32, "n_epochs": 3}, threads=threads)
        assert model.threads == min(threads, len(os.sched_getaffinity(0)))
        weights.append([w.copy() for layer in model.modules() for w, _ in layer.params_and_grads()])
    for other in weights[1:]:
        assert all(np.array_equal(a, b) for a, b in zip(weights[0], other))
