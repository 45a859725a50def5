"""The array backend's setup, homophily test, training, evaluation and robust explainer."""

import inspect
import warnings

import numpy as np
import pandas as pd
import pytest

from kelvo_duckdb.reasoners.predictive import predictive_logic_numpy as pln
from kelvo_duckdb.reasoners.predictive import predictive_numpy as pn

F32 = np.float32
FAILED = "GNN training failed: "


def frame(rows):
    return pd.DataFrame(rows, columns=["id", "label"])


# ---- setup ---------------------------------------------------------------------------------------


def test_setup_pads_fills_and_orders_the_covered_types():
    a = np.arange(6, dtype=F32).reshape(3, 2)
    c = np.ones((5, 3), dtype=np.float64)
    features = {"A": a, "C": c, "Lonely": np.zeros((2, 2))}
    edges = {
        ("B", "r", "A"): [(6, 4), (0, 1)],
        ("Empty", "e", "Empty"): [],
        ("A", "s", "C"): [(0, 0)],
    }
    x, arrays, counts = pn.build_numpy_gnn(features, edges, {"B": {i: i for i in range(4)}}, "T")
    assert list(x) == list(counts) == ["T", "B", "A", "C"]
    assert counts == {"T": 1, "B": 7, "A": 5, "C": 5}
    np.testing.assert_array_equal(x["T"], [[1.0]])
    np.testing.assert_array_equal(x["B"], np.ones((7, 1)))
    np.testing.assert_array_equal(x["A"], np.vstack([a, np.zeros((2, 2))]))
    assert x["C"].dtype == F32 and x["C"].shape == (5, 3)
    assert list(arrays) == [("B", "r", "A"), ("A", "s", "C")]
    np.testing.assert_array_equal(arrays[("B", "r", "A")], [[6, 0], [4, 1]])
    assert arrays[("B", "r", "A")].dtype == np.int64 and arrays[("B", "r", "A")].flags.c_contiguous
    _, _, unpadded = pn.build_numpy_gnn({"A": a}, {("A", "r", "A"): [(0, 2)]}, None, "")
    x2, _, _ = pn.build_numpy_gnn({"A": a}, {("A", "r", "A"): [(0, 2)]}, None, None)
    assert x2["A"] is a and unpadded == {"A": 3}  # float32 and tall enough: not copied


def test_setup_without_edges_covers_the_training_concept_alone():
    a = np.ones((5, 3))
    x, arrays, counts = pn.build_numpy_gnn({"A": a, "B": a}, {}, {}, "A")
    assert list(x) == ["A"] and arrays == {} and counts == {"A": 5}
    assert pn.classify_relationship_homophily_numpy({"A": np.zeros(5, np.int64)}, {}) == {}


def test_setup_refuses_edges_that_are_not_pairs():
    with pytest.raises(ValueError, match="pairs"):
        pn.build_numpy_gnn({}, {("A", "r", "A"): [(0, 1, 2)]}, None, "A")


@pytest.mark.parametrize(
    "pairs",
    [
        [(3, 0), (1, 2**40)],
        [[3, 0], [1, 2**40]],
        [(3, 0), (np.int64(1), 2**40)],  # one element no plain integer: read as numpy reads it
        [(3, 0), (True, 2**40)],
        np.array([[3, 0], [1, 2**40]], dtype=np.int64),
        ((3, 0), (1, 2**40)),
    ],
    ids=["tuples", "lists", "a numpy integer", "a bool", "an array", "a tuple of tuples"],
)
def test_edge_pairs_read_alike_in_every_form(pairs):
    got = pn.edge_pairs_array(pairs)
    assert got.dtype == np.int64 and got.tolist() == [[3, 0], [1, 2**40]]


def test_no_edge_pairs_are_an_empty_column_pair():
    assert pn.edge_pairs_array([]).shape == (0, 2)
    with pytest.raises(OverflowError):
        pn.edge_pairs_array([(2**70, 0)])


E = ("S", "r", "D")


@pytest.mark.parametrize(
    "ls, ld, pairs, expect",
    [
        ([0, 1], [0, 1], [(0, 0), (1, 1)], 1.0),
        ([0, 1], [1, 0], [(0, 0), (1, 1)], 0.0),
        # unlabelled ends (negative) are left out: of three labelled pairs two agree
        ([0, 1, -1], [1, 1], [(0, 0), (1, 0), (2, 1), (1, 1)], 2 / 3),
        # a row beyond the labels is unlabelled; a repeated pair counts each time
        ([2], [2, 3], [(0, 7), (0, 0), (0, 0), (0, 1)], 2 / 3),
        ([0, -1], [-1, 0], [(0, 0), (1, 1)], 1.0),
    ],
    ids=["alike", "unlike", "unlabelled ends", "beyond and repeated", "no labelled pair"],
)
def test_homophily_cases(ls, ld, pairs, expect):
    labels = {"S": np.array(ls), "D": np.array(ld)}
    result = pn.classify_relationship_homophily_numpy(labels, {E: pairs})
    assert list(result) == [E] and result[E] == pytest.approx(expect)
    assert type(result[E]) is float


def test_homophily_without_labels_or_edges():
    result = pn.classify_relationship_homophily_numpy({"S": np.zeros(2, np.int64)}, {E: [(0, 0)], ("S", "q", "S"): []})
    assert result == {E: 1.0}
    assert pn.classify_relationship_homophily_numpy({}, {E: [(0, 0)]}) == {E: 1.0}


def planted(n, inside, labelled, seed):
    """Two communities of n nodes each and 5n edges, a share `inside` of them within one; a share
    `labelled` of the nodes keeps its label, the others are unlabelled (-1)."""
    rng = np.random.default_rng(seed)
    labels = np.repeat([0, 1], n)
    src = rng.integers(0, 2 * n, 5 * n)
    same = rng.random(5 * n) < inside
    side = np.where(same, labels[src], 1 - labels[src])
    dst = side * n + rng.integers(0, n, 5 * n)
    given = np.where(rng.random(2 * n) < labelled, labels, -1)
    return given, list(zip(src.tolist(), dst.tolist()))


@pytest.mark.parametrize("inside, labelled, seed", [(0.9, 0.999, 0), (0.9, 0.5, 1), (0.1, 0.8, 2), (0.5, 0.3, 3)])
def test_homophily_is_the_share_of_labelled_edges_whose_ends_agree(inside, labelled, seed):
    given, pairs = planted(600, inside, labelled, seed)
    both = [(u, v) for u, v in pairs if given[u] >= 0 and given[v] >= 0]
    brute = sum(given[u] == given[v] for u, v in both) / len(both)
    result = pn.classify_relationship_homophily_numpy({"N": given}, {("N", "to", "N"): pairs})
    assert result[("N", "to", "N")] == pytest.approx(brute, abs=1e-12)
    assert abs(brute - inside) < 0.05  # the planted share, measured


def test_training_node_labels_are_the_training_split_by_row():
    index = {"N": {"a": 0, "b": 1, "c": 2, "d": 3}}
    split = frame([("c", 1), ("a", 0), ("zz", 1), ("d", None)])
    labels = pn.training_node_labels(index, "N", split, "binary_classification")
    assert list(labels) == ["N"] and labels["N"].tolist() == [0, -1, 1, -1]
    assert pn.training_node_labels(index, "N", split, "regression") == {}
    assert pn.training_node_labels(index, "Absent", split, "binary_classification") == {}


def test_assign_node_labels_skips_unknown_ids_and_missing_labels():
    idx = {"N": {"a": 0, "b": 1, "c": 2}, "M": {"z": 3}}
    mask = np.zeros(4, bool)
    y = np.zeros(4, np.int64)
    pn.assign_node_labels(idx, "N", ["a", "z", "c", "b", "extra"], [3, 1, None, 2.0], mask, y, False)
    assert list(mask) == [True, True, False, False] and list(y) == [3, 2, 0, 0]
    pn.assign_node_labels(idx, "", ["a"], [9], mask, y, False)
    pn.assign_node_labels(idx, "Absent", ["a"], [9], mask, y, False)
    assert list(y) == [3, 2, 0, 0]
    yr = np.zeros(3, F32)
    pn.assign_node_labels(idx, "N", ["c"], ["-1.5"], np.zeros(3, bool), yr, True)
    assert yr[2] == -1.5
    with pytest.raises(ValueError):
        pn.assign_node_labels(idx, "N", ["a"], ["x"], mask, y, False)


# ---- training ------------------------------------------------------------------------------------


def community_graph(n=240, seed=0, signal=0.35, width=4):
    """Two communities, 90 % of edges inside one; features carry a weak label signal."""
    rng = np.random.default_rng(seed)
    labels = np.arange(n) % 2
    feats = rng.normal(size=(n, width)) + signal * (2 * labels[:, None] - 1)
    pairs = []
    for i in range(n):
        for _ in range(6):
            same = rng.random() < 0.9
            j = rng.choice(np.flatnonzero((labels == labels[i]) == same))
            pairs += [(i, int(j)), (int(j), i)]
    ids = [f"n{i}" for i in range(n)]
    order = rng.permutation(n)
    train, held = order[: n // 2], order[n // 2 : n // 2 + n // 4]
    return {
        "features": {"N": feats},
        "edges": {("N", "to", "N"): pairs},
        "index": {"N": {k: i for i, k in enumerate(ids)}},
        "labels": labels,
        "ids": ids,
        "train": frame([(ids[i], int(labels[i])) for i in train]),
        "held": held,
    }


def train(g, train_df=None, val_df=None, task="classification", hp=None, trainer=pn.train_gnn_numpy, **kw):
    return trainer(
        g["features"],
        g["edges"],
        g["train"] if train_df is None else train_df,
        frame([]) if val_df is None else val_df,
        "N",
        task,
        g["index"],
        hp or {"hidden_channels": 16, "n_epochs": 60, "lr": 0.02},
        **kw,
    )


def held_out_accuracy(g, labels):
    """The predicted labels' accuracy on the held-out nodes, and 1-NN's over the features alone."""
    accuracy = np.mean(np.array(labels) == g["labels"][g["held"]])
    x = g["features"]["N"]
    train_rows = [g["index"]["N"][i] for i in g["train"]["id"]]
    dist = ((x[g["held"], None, :] - x[None, train_rows, :]) ** 2).sum(-1)
    knn = np.mean(g["labels"][np.array(train_rows)[dist.argmin(1)]] == g["labels"][g["held"]])
    return accuracy, knn


@pytest.fixture(scope="module")
def graph():
    return community_graph()


def test_training_learns_from_the_neighbourhood_where_features_alone_do_not(graph):
    g = graph
    model, state = train(g)
    held_ids = [g["ids"][i] for i in g["held"]]
    _, labels, values = pn.evaluate_gnn_numpy(model, state, held_ids, g["index"], "N", "classification")
    accuracy, knn = held_out_accuracy(g, labels)
    assert accuracy >= 0.85 and knn <= 0.7, (accuracy, knn)
    assert values == [0.0] * len(held_ids)
    assert set(state) == {"x_dict", "edge_arrays", "node_counts", "src_cname", "task_type"}
    assert state["src_cname"] == "N" and state["task_type"] == "classification"


def test_same_seed_same_weights_and_zero_epochs_keep_the_initial_ones(graph):
    hp = {"hidden_channels": 8, "n_epochs": 5}
    a, _ = train(graph, hp=hp, seed=3)
    b, _ = train(graph, hp=hp, seed=3)
    c, _ = train(graph, hp=hp, seed=4)
    for la, lb, lc in zip(a.modules(), b.modules(), c.modules()):
        np.testing.assert_array_equal(la.W, lb.W)
        assert not np.array_equal(la.W, lc.W)
    fresh, state = train(graph, hp={"hidden_channels": 8, "n_epochs": 0}, seed=3)
    ref = pn.NumpyHeteroSAGE({"N": 4}, [("N", "to", "N")], 8, 2, {}, seed=3)
    for la, lb in zip(fresh.modules(), ref.modules()):
        np.testing.assert_array_equal(la.W, lb.W)
    assert state["edge_arrays"][("N", "to", "N")].shape == (2, len(graph["edges"][("N", "to", "N")]))


@pytest.mark.parametrize("labels, width", [([0, 3], 4), ([1], 2), ([0], 1)])
def test_output_width_follows_the_largest_training_label(graph, labels, width):
    rows = frame([(graph["ids"][i], labels[i % len(labels)]) for i in range(10)])
    model, state = train(graph, train_df=rows, hp={"n_epochs": 2})
    out = model.forward(state["x_dict"], state["edge_arrays"], state["node_counts"])
    assert out["N"].shape[1] == width
    if width == 1:
        probs, got, _ = pn.evaluate_gnn_numpy(model, state, graph["ids"][:3], graph["index"], "N", "x")
        assert probs == [1.0] * 3 and got == [0] * 3


def test_width_counts_validation_labels_read_before_it(graph):
    ids = graph["ids"]
    with pytest.warns(RuntimeWarning, match="1 id"):
        model, state = train(graph, train_df=frame([(ids[0], 1)]), val_df=frame([(ids[0], 0), (ids[1], 5)]),
                             hp={"n_epochs": 1})
    assert model.forward(state["x_dict"], state["edge_arrays"], state["node_counts"])["N"].shape[1] == 1


def test_regression_keeps_negative_predictions(graph):
    ids = graph["ids"]
    rows = pd.DataFrame({"id": ids[:100], "y": [-3.0] * 100})
    model, state = train(graph, train_df=rows, task="regression", hp={"n_epochs": 150, "lr": 0.05})
    probs, labels, values = pn.evaluate_gnn_numpy(model, state, ids[100:105], graph["index"], "N", "regression")
    assert probs == [1.0] * 5 and labels == values
    assert all(-4.0 < v < -2.0 for v in values), values


def test_evaluation_gives_neutral_rows_for_ids_without_a_prediction(graph):
    model, state = train(graph, hp={"n_epochs": 1})
    index = {"N": dict(graph["index"]["N"], beyond=10_000, negative=-1)}
    probs, labels, values = pn.evaluate_gnn_numpy(
        model, state, ["beyond", "n0", "unknown", "negative"], index, "N", "classification"
    )
    assert (probs[0], labels[0], values[0]) == (0.0, 0, 0.0)
    assert probs[2:] == [0.0, 0.0] and labels[2:] == [0, 0]
    assert 0.0 < probs[1] < 1.0 and labels[1] in (0, 1)
    assert pn.evaluate_gnn_numpy(None, state, ["n0"], index, "N", "x") == ([], [], [])
    assert pn.evaluate_gnn_numpy(model, None, ["n0"], index, "N", "x") == ([], [], [])


NO_EDGES = (
    FAILED + "the graph has no edges, so there is nothing for message passing to propagate along. Check that the "
    "Graph's edge relationships actually matched rows."
)
ZERO_NODES = (
    FAILED + "the training relationship for concept 'B' matched zero nodes (train_mask is entirely False). This happens "
    "when the training relationship matches zero rows (e.g. an over-restrictive .where() filter) or when every matched "
    "training id failed to resolve against the graph's node index for this concept."
)
NOT_DESTINATION = (
    FAILED + "concept 'B' is never the destination of any edge, so message passing produces no representation for it. "
    "Give the graph an edge whose target is this concept (an undirected graph, or the reverse relationship, is "
    "usually what is wanted)."
)
SOURCE_ONLY = (
    FAILED + "concept(s) 'A', 'Z' are the source of an edge but never the destination of one, so message passing "
    "produces no layer-1 representation for them and their contribution to the next layer is zero. Give each an "
    "incoming edge (an undirected graph, or the reverse relationship, is usually what is wanted), or drop the "
    "relation. The torch backend rejects this same graph outright rather than training on it."
)


@pytest.mark.parametrize(
    "edges, rows, message",
    [
        # each graph would also fail the later checks: the earliest one is reported
        ({("B", "r", "A"): []}, [("unknown", 1)], NO_EDGES),
        ({("B", "r", "A"): [(0, 0)]}, [("unknown", 1), ("b0", None)], ZERO_NODES),
        ({("B", "r", "A"): [(0, 0)], ("Z", "r", "A"): [(0, 0)]}, [("b0", 1)], NOT_DESTINATION),
        ({("A", "r", "B"): [(0, 0)], ("Z", "r", "B"): [(0, 0)], ("B", "s", "B"): [(0, 0)]}, [("b0", 1)], SOURCE_ONLY),
    ],
    ids=["no edges", "zero nodes", "not a destination", "source only"],
)
def test_training_refusals_in_step_order(edges, rows, message):
    index = {"B": {"b0": 0}, "A": {"a0": 0}, "Z": {"z0": 0}}
    with pytest.raises(ValueError) as info:
        pn.train_gnn_numpy({}, edges, frame(rows), frame([]), "B", "classification", index, {})
    assert str(info.value) == message


def test_a_training_frame_without_columns_labels_nothing():
    with pytest.raises(ValueError, match="matched zero nodes"):
        pn.train_gnn_numpy({}, {("B", "r", "B"): [(0, 0)]}, pd.DataFrame(), pd.DataFrame(), "B", "c", {"B": {"b": 0}}, {})


def test_overlap_warning_text_category_and_caller(graph):
    ids = graph["ids"]
    train_df = frame([(i, 0) for i in ids[:8]] + [(7, 1)])
    val_df = frame([(i, 1) for i in reversed(ids[:8])] + [("7", 0), ("other", 1)])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        line = inspect.currentframe().f_lineno + 1
        pn.train_gnn_numpy(graph["features"], graph["edges"], train_df, val_df, "N", "c", graph["index"], {"n_epochs": 1})
    assert len(caught) == 1
    w = caught[0]
    assert w.category is RuntimeWarning and (w.filename, w.lineno) == (__file__, line)  # the trainer's caller
    assert str(w.message) == (
        "vesk GNN: 9 id(s) appear in BOTH the training and validation splits for concept 'N' (e.g. ['7', 'n0', 'n1', "
        "'n2', 'n3']). Their validation label overwrites their training label, and the validation score is computed "
        "on rows the model trained on. Make the splits disjoint."
    )
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        train(graph, train_df=train_df, val_df=pd.DataFrame(), hp={"n_epochs": 1})


# ---- logic terms ---------------------------------------------------------------------------------


class Truth:
    """Truth = the prediction itself over `rows`: the constraint "label == 1" there."""

    def __init__(self, rows=None):
        self.rows = rows

    def forward(self, probs):
        return probs if self.rows is None else probs[self.rows]

    def backward(self, cot, probs, d_probs):
        if self.rows is None:
            d_probs += cot
        else:
            np.add.at(d_probs, self.rows, cot)


class Constant:
    def forward(self, probs):
        return 0.25

    def backward(self, cot, probs, d_probs):
        pass


def test_logic_loss_and_grad():
    probs = np.array([0.2, 0.6, 0.9], F32)
    loss, grad = pln.logic_loss_and_grad([Truth(), Truth(np.array([1, 1])), Constant(), Truth(np.array([], int))], probs)
    assert loss == pytest.approx((1 - 0.5666667) + 0.4 + 0.75, rel=1e-5)
    np.testing.assert_allclose(grad, [-1 / 3, -1 / 3 - 1.0, -1 / 3], rtol=1e-6)
    assert grad.dtype == F32
    assert pln.logic_loss_and_grad([], [0.5, 0.5])[0] == 0.0
    np.testing.assert_array_equal(pln._as_array(2, probs), [2, 2, 2])


@pytest.mark.parametrize("labels", [[0, 1], [0]], ids=["softmax", "sigmoid"])
@pytest.mark.parametrize(
    "term", [Truth(), pln._Binary("==", pln._Probs(), pln._Const(1.0))], ids=["python tree", "compiled tree"]
)
def test_a_logic_term_raises_the_predicted_probability(graph, labels, term):
    rows = frame([(graph["ids"][i], labels[i % len(labels)]) for i in range(40)])
    hp = {"hidden_channels": 8, "n_epochs": 30}

    def mean_prob(**kw):
        """The mean of the prediction vector the logic terms read."""
        model, state = train(graph, train_df=rows, hp=hp, **kw)
        out = model.forward(state["x_dict"], state["edge_arrays"], state["node_counts"])["N"].astype(float)
        if out.shape[1] > 1:
            return np.mean(pn._softmax(out)[:, 1])
        return np.mean(1 / (1 + np.exp(-out[:, 0])))

    assert mean_prob(logic_losses=[term], logic_weight=5.0) > mean_prob() + 0.05


def test_a_regression_logic_term_moves_the_raw_output(graph):
    rows = pd.DataFrame({"id": graph["ids"][:40], "y": [0.0] * 40})
    hp = {"hidden_channels": 8, "n_epochs": 30}
    outs = []
    for logic in (None, [Truth()]):
        model, state = train(graph, train_df=rows, task="regression", hp=hp, logic_losses=logic, logic_weight=5.0)
        outs.append(np.mean(pn.evaluate_gnn_numpy(model, state, graph["ids"], graph["index"], "N", "regression")[2]))
    assert outs[1] > outs[0] + 0.05


# ---- explainer -----------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def small():
    """A small trained network over two concepts with relations both ways."""
    rng = np.random.default_rng(1)
    feats = {"P": rng.normal(size=(6, 3)), "Q": rng.normal(size=(4, 2))}
    edges = {
        ("P", "to", "P"): [(0, 1), (1, 2), (2, 0), (3, 4), (4, 5), (5, 3), (1, 0)],
        ("Q", "has", "P"): [(0, 0), (1, 1), (2, 4), (3, 5)],
        ("P", "in", "Q"): [(0, 0), (1, 1), (4, 2), (5, 3)],
    }
    index = {"P": {f"p{i}": i for i in range(6)}, "Q": {f"q{i}": i for i in range(4)}}
    names = {c: {i: k for k, i in m.items()} for c, m in index.items()}
    model, state = pn.train_gnn_numpy(
        feats, edges, frame([("p0", 0), ("p3", 1), ("p4", 1)]), frame([]), "P", "classification", index,
        {"hidden_channels": 8, "n_epochs": 5},
    )
    return model, state, index, names


def explain(small, target="p0", top_k=3, **kw):
    model, state, index, names = small
    return pn.explain_gnn_numpy(model, state, target, index, names, "P", "classification", top_k, **kw)


def masks_cleared(model):
    return all(model.conv1[t].edge_mask is None and model.conv2[t].edge_mask is None for t in model.edge_types)


def test_explainer_results_shape_and_repeatability(small):
    nodes, edges = explain(small, seed=5)
    assert masks_cleared(small[0])
    assert (nodes, edges) == explain(small, seed=5)
    assert len(nodes) == 2 * len(edges)
    for (s, d, w), (ns, nw), (nd, dw) in zip(edges, nodes[::2], nodes[1::2]):
        assert (ns, nd) == (s, d) and nw == dw == w and 0.0 < w < 1.0
    per_type = {}
    for s, d, w in edges:
        per_type.setdefault((s[0], d[0]), []).append(w)
    assert all(len(ws) <= 3 and ws == sorted(ws, reverse=True) for ws in per_type.values())
    assert list(per_type) == [("p", "p"), ("q", "p"), ("p", "q")]
    assert explain(small, noise_std=0.0, seed=1) == explain(small, noise_std=0.0, seed=2)
    assert explain(small, seed=1) != explain(small, seed=2)


@pytest.mark.parametrize("top_k, count", [(0, 0), (None, 15), (100, 15), (-1, 12)])
def test_explainer_top_k_is_a_slice_bound(small, top_k, count):
    assert len(explain(small, top_k=top_k, noise_std=0.0)[1]) == count


def test_explainer_without_a_target_or_network(small):
    model, state, index, names = small
    assert explain(small, target="nobody") == ([], [])
    assert pn.explain_gnn_numpy(None, state, "p0", index, names, "P", "c", 3) == ([], [])
    assert pn.explain_gnn_numpy(model, None, "p0", index, names, "P", "c", 3) == ([], [])


def test_explainer_clears_the_masks_when_it_fails(small):
    with pytest.raises(ValueError):
        explain(small, noise_std=-1.0)
    assert masks_cleared(small[0])


def test_explainer_draws_step_then_sample_then_node_type(small, monkeypatch):
    shapes = []
    real = np.random.default_rng

    class Recording:
        def __init__(self, seed):
            self.rng = real(seed)

        def normal(self, loc, scale, size):
            shapes.append(tuple(size))
            return self.rng.normal(loc, scale, size)

    monkeypatch.setattr(np.random, "default_rng", Recording)
    explain(small, seed=1)
    order = [v.shape for v in small[1]["x_dict"].values()]
    assert order == [(6, 3), (4, 2)] and shapes == order * 100


def test_training_logs_each_epoch_with_its_loss(caplog):
    rng = np.random.default_rng(3)
    feats = {"P": rng.normal(size=(4, 2))}
    edges = {("P", "to", "P"): [(0, 1), (1, 2), (2, 3), (3, 0)]}
    index = {"P": {f"p{i}": i for i in range(4)}}
    with caplog.at_level("DEBUG", logger="kelvo_duckdb.reasoners.predictive"):
        pn.train_gnn_numpy(feats, edges, frame([("p0", 0), ("p1", 1)]), frame([]), "P", "classification", index,
                           {"hidden_channels": 4, "n_epochs": 3})
    lines = [r.getMessage() for r in caplog.records if r.name == "kelvo_duckdb.reasoners.predictive"]
    what = "training the graph network (array backend)"
    assert lines[0] == f"{what} (3 rounds): started"
    assert [line.split(": loss ")[0] for line in lines[1:4]] == [f"{what}: round {i}/3" for i in (1, 2, 3)]
    assert all(float(line.split(": loss ")[1]) > 0 for line in lines[1:4])
    assert lines[4].startswith(f"{what}: done after 3 rounds in ") and len(lines) == 5
