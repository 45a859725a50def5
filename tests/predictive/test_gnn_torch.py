"""The torch backend: device choice, the network against its array twin, training, evaluation and
the explainers."""

import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

from kelvo_duckdb.reasoners.predictive import predictive_nn as pnn
from kelvo_duckdb.reasoners.predictive import predictive_numpy as pn
from test_gnn_training import community_graph, frame, held_out_accuracy, train

torch = pytest.importorskip("torch", reason="the torch backend needs the 'gnn' extra")
pytest.importorskip("torch_geometric", reason="the torch backend needs the 'gnn' extra")

pytestmark = pytest.mark.usefixtures("torch_one_thread")

F32 = np.float32


# ---- availability and device ----------------------------------------------------------------------


def test_without_torch_the_torch_names_are_absent_and_the_entry_points_empty():
    script = textwrap.dedent(
        """
        import sys
        sys.modules["torch"] = None
        import pandas as pd
        from kelvo_duckdb.reasoners.predictive import predictive_nn as pnn, predictive_pretrain as pp
        absent = ["AdaptiveConv", "LocalHeteroSAGE", "classify_relationship_homophily",
                  "get_hetero_conv_module", "HeteroModelWrapper"]
        assert pnn.HAS_TORCH_PYG is False and pp.HAS_TORCH_PYG is False
        assert not [n for n in absent if hasattr(pnn, n)]
        assert not hasattr(pp, "BaseSAGEEncoder") and not hasattr(pp, "GNNPretrainModel")
        assert pnn.resolve_torch_device("gpu") is None
        df = pd.DataFrame({"id": [1], "label": [0]})
        assert pnn.train_gnn_local({}, {}, df, df, "A", "classification", {"A": {1: 0}}, {}) == (None, None)
        assert pnn.evaluate_gnn_local(object(), object(), [1], {}, "A", "classification") == ([], [], [])
        assert pnn.explain_gnn_local(object(), object(), 1, {}, {}, "A", "classification", 5) == ([], [])
        assert pp.pretrain_gnn_local({}, {}, "attribute_masking") is None
        try:
            pp.pretrain_gnn_local({}, {}, "link_predict")
        except ValueError as exc:
            assert str(exc).endswith("('link_prediction', 'attribute_masking')")
        else:
            raise AssertionError("misspelt method accepted")
        mask, y = [False, False], [0, 0]
        pnn.assign_node_labels({"A": {"a": 1}}, "A", ["a", "b"], [3, 4], mask, y, False)
        assert mask == [False, True] and y == [0, 3]
        print("ok")
        """
    )
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0 and run.stdout.strip().endswith("ok"), run.stderr


def test_loading_the_network_module_loads_no_engine_module():
    script = textwrap.dedent(
        """
        import sys
        from kelvo_duckdb.reasoners.predictive import predictive_nn
        loaded = [m for m in ("predictive_numpy", "predictive_logic_numpy", "predictive_logic")
                  if "kelvo_duckdb.reasoners.predictive." + m in sys.modules]
        print(loaded)
        """
    )
    run = subprocess.run([sys.executable, "-W", "ignore", "-c", script], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "[]"


def availability(setting, kind):
    return (
        f"GNN(device={setting!r}) was requested but {kind!r} is not available in this PyTorch install. "
        "Available: cpu. Training will NOT silently fall back to CPU -- pass device='cpu' if that is what you want."
    )


@pytest.mark.skipif(torch.cuda.is_available(), reason="the availability message needs a machine without CUDA")
@pytest.mark.parametrize("setting", ["cuda", "cuda:1"])
def test_an_unavailable_device_names_what_is_available(setting):
    with pytest.raises(ValueError) as err:
        pnn.resolve_torch_device(setting)
    assert str(err.value) == availability(setting, "cuda")


def test_an_unavailable_device_object_shows_its_type():
    if torch.backends.mps.is_available():
        pytest.skip("the message needs a machine without MPS")
    dev = torch.device("mps")
    with pytest.raises(ValueError) as err:
        pnn.resolve_torch_device(dev)
    assert str(err.value) == availability(dev, "mps")


@pytest.mark.parametrize("setting", ["gpu", ""])
def test_an_unparsed_device_carries_the_parse_error_unchained(setting):
    with pytest.raises(RuntimeError) as parse:
        torch.device(setting)
    with pytest.raises(ValueError) as err:
        pnn.resolve_torch_device(setting)
    assert str(err.value) == (
        f"GNN(device={setting!r}) is not a device string PyTorch understands "
        f'(expected e.g. "cpu", "cuda", "cuda:0", "mps"): {parse.value}'
    )
    assert err.value.__suppress_context__ and err.value.__cause__ is None


def test_usable_devices_resolve_and_the_flag_decides(monkeypatch):
    assert pnn.resolve_torch_device(None) == torch.device("cpu")
    assert pnn.resolve_torch_device("cpu") == torch.device("cpu")
    dev = torch.device("cpu", 3)
    assert pnn.resolve_torch_device(dev) is dev
    monkeypatch.setattr(pnn, "HAS_TORCH_PYG", False)
    assert pnn.resolve_torch_device("gpu") is None
    assert pnn.train_gnn_local({}, {}, frame([]), frame([]), "N", "", {}, {}) == (None, None)


# ---- the network and its array twin -------------------------------------------------------------


TYPES = [("A", "r", "B"), ("B", "s", "A"), ("B", "t", "B"), ("A", "u", "B")]
HIGH = {("B", "s", "A"): True, ("B", "t", "B"): True}


def twin_graph():
    rng = np.random.default_rng(5)
    x = {"A": rng.normal(size=(4, 3)).astype(F32), "B": rng.normal(size=(5, 2)).astype(F32)}
    edges = {
        ("A", "r", "B"): [[0, 1, 1, 3], [0, 0, 2, 2]],  # B 1 and 3 have no in-edge of r
        ("B", "s", "A"): [[4, 4, 0], [1, 1, 2]],  # a duplicate edge
        ("B", "t", "B"): [[0, 2, 2], [2, 2, 4]],  # a self relation
        ("A", "u", "B"): [[0, 2], [4, 0]],  # B 0 and 4 hear from two relations each
    }
    return x, {k: np.array(v, dtype=np.int64) for k, v in edges.items()}


def copy_into(conv, twin):
    with torch.no_grad():
        for name in ("lin_src", "lin_dst", "lin_self"):
            getattr(conv, name).weight.copy_(torch.from_numpy(getattr(twin, name).W))
        conv.lin_self.bias.copy_(torch.from_numpy(twin.lin_self.b))


def test_copied_weights_give_the_array_networks_outputs():
    x, edges = twin_graph()
    counts = {k: len(v) for k, v in x.items()}
    twin = pn.NumpyHeteroSAGE({k: v.shape[1] for k, v in x.items()}, TYPES, 6, 3, HIGH, seed=2)
    expect = twin.forward(x, edges, counts)

    model = pnn.to_hetero(pnn.LocalHeteroSAGE(6, 3), (list(x), TYPES), aggr="sum")
    tx = {k: torch.from_numpy(v) for k, v in x.items()}
    te = {k: torch.from_numpy(v) for k, v in edges.items()}
    with torch.no_grad():
        model(tx, te)  # materialises the lazy projections
    for layer, twins in ((model.conv1, twin.conv1), (model.conv2, twin.conv2)):
        for et in TYPES:
            conv = pnn.get_hetero_conv_module(layer, et)
            conv.high_pass = bool(HIGH.get(et))
            copy_into(conv, twins[et])
    with torch.no_grad():
        got = model(tx, te)
    assert set(got) == set(expect) == {"A", "B"}  # to_hetero cannot carry a source-only type
    for k in expect:
        np.testing.assert_allclose(got[k].numpy(), expect[k], rtol=1e-5, atol=1e-5)


def test_convolution_messages_by_hand():
    conv = pnn.AdaptiveConv(-1, 2)
    x = torch.tensor([[1.0, 0.0], [0.0, 1.0], [2.0, 2.0]])
    edge_index = torch.tensor([[0, 0, 1], [2, 2, 2]])  # j twice and k into node 2; nodes 0, 1 none
    with torch.no_grad():
        conv(x, edge_index)
        for lin in (conv.lin_src, conv.lin_dst, conv.lin_self):
            lin.weight.copy_(torch.eye(2))
        conv.lin_self.bias.zero_()
        low = conv(x, edge_index)
        conv.high_pass = True
        high = conv(x, edge_index)
        conv._edge_mask = torch.zeros(3)
        masked = conv(x, edge_index)
    mean = (2 * x[0] + x[1]) / 3
    torch.testing.assert_close(low, torch.stack([x[0], x[1], x[2] + mean]))
    torch.testing.assert_close(high, torch.stack([x[0], x[1], x[2] + x[2] - mean]))
    torch.testing.assert_close(masked, x)


@pytest.mark.parametrize("width_in, width_out", [(2, 3), (3, 2)], ids=["widening", "narrowing"])
@pytest.mark.parametrize("masked", [False, True])
def test_low_pass_layer_equals_projected_neighbour_mean(width_in, width_out, masked):
    # A widening layer moves the raw features along the edges and projects their mean, a narrowing
    # one moves the projections: both must give the projected mean of the (masked) neighbours.
    torch.manual_seed(0)
    conv = pnn.AdaptiveConv(-1, width_out)
    x = torch.randn(4, width_in)
    edge_index = torch.tensor([[0, 1, 1, 3, 2], [2, 2, 2, 0, 3]])  # node 1 twice into 2; node 1 gets none
    mask = torch.tensor([0.5, 2.0, 1.0, 0.0, 3.0])
    with torch.no_grad():
        conv(x, edge_index)
        if masked:
            conv._edge_mask = mask
        got = conv(x, edge_index)
        weights = mask if masked else torch.ones(5)
        want = conv.lin_self(x)
        projected = x @ conv.lin_src.weight.T
        for i in range(4):
            into = (edge_index[1] == i).nonzero().flatten()
            if len(into):
                want[i] += (projected[edge_index[0, into]] * weights[into, None]).mean(0)
    torch.testing.assert_close(got, want)


def test_homophily_is_the_array_backends_with_every_relation_answered():
    labels = {"S": np.array([0, 1, -1]), "D": np.array([1, 1])}
    edges = {("S", "r", "D"): [(0, 0), (1, 0), (2, 1), (1, 1)], ("S", "none", "D"): [], ("S", "x", "X"): [(0, 0)]}
    result = pnn.classify_relationship_homophily(labels, edges)
    assert list(result) == list(edges)
    assert result == {("S", "r", "D"): pytest.approx(2 / 3), ("S", "none", "D"): 1.0, ("S", "x", "X"): 1.0}


class Bare:
    """A container without membership tests."""


@pytest.mark.parametrize(
    "container, found",
    [
        ({"A__r__B": "two"}, "two"),
        ({"A___r___B": "three"}, "three"),
        ({"A, r, B": "comma"}, "comma"),
        ({"('A', 'r', 'B')": "text"}, "text"),
        ({("A", "r", "B"): "tuple"}, "tuple"),
        ({"x<A|r|B>": "parts"}, "parts"),
        ({"A__q__B": "other"}, None),
        ({}, None),
        (Bare(), None),
    ],
)
def test_hetero_conv_lookup(container, found):
    assert pnn.get_hetero_conv_module(container, ("A", "r", "B")) == found


def test_hetero_conv_lookup_reads_convs_first():
    holder = Bare()
    holder.convs = {"A___r___B": "joined"}
    assert pnn.get_hetero_conv_module(holder, ("A", "r", "B")) == "joined"


# ---- optimiser and losses against torch ---------------------------------------------------------


def test_adam_equals_torch_adam_over_fifty_steps():
    rng = np.random.default_rng(0)
    params = [rng.normal(size=(3, 4)).astype(F32), rng.normal(size=5).astype(F32), rng.normal(size=2).astype(F32)]
    grads = [np.zeros_like(p) for p in params]
    ours = pn._Adam(list(zip(params, grads)), 0.01)
    theirs = [torch.nn.Parameter(torch.from_numpy(p.copy())) for p in params]
    opt = torch.optim.Adam(theirs, lr=0.01)
    for _ in range(50):
        for i, (g, t) in enumerate(zip(grads, theirs)):
            g[...] = 0.0 if i == 2 else rng.normal(size=g.shape)  # the last never gets a gradient
            t.grad = torch.from_numpy(g.copy())
        ours.step()
        opt.step()
    for p, t in zip(params, theirs):
        np.testing.assert_allclose(p, t.detach().numpy(), rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize(
    "logits, targets",
    [
        ([[0.5, -1.0, 2.0], [0.0, 0.0, 0.0], [3.0, 1.0, -2.0]], [2, 1, 0]),
        ([[0.0, 80.0], [1.0, -1.0]], [0, 0]),  # the first row's label is below the floor
        ([[1000.0, 0.0]], [0]),
    ],
    ids=["plain", "floor", "large"],
)
def test_cross_entropy_equals_torch(logits, targets):
    z = np.array(logits, dtype=F32)
    loss, grad = pn._cross_entropy(z, np.array(targets, dtype=np.int64))
    tz = torch.tensor(z, requires_grad=True)
    rows = torch.nn.functional.cross_entropy(tz, torch.tensor(targets), reduction="none")
    rows.mean().backward()
    floored = torch.clamp(rows.detach(), max=-np.log(1e-12)).mean().item()
    assert loss == pytest.approx(floored, rel=1e-5, abs=1e-6)
    np.testing.assert_allclose(grad, tz.grad.numpy(), rtol=1e-5, atol=1e-7)
    assert grad.dtype == F32


def test_mse_equals_torch():
    rng = np.random.default_rng(3)
    pred, target = rng.normal(size=7).astype(F32), rng.normal(size=7).astype(F32)
    loss, grad = pn._mse(pred, target)
    tp = torch.tensor(pred, requires_grad=True)
    expect = torch.nn.functional.mse_loss(tp, torch.tensor(target))
    expect.backward()
    assert loss == pytest.approx(expect.item(), rel=1e-6)
    np.testing.assert_allclose(grad, tp.grad.numpy(), rtol=1e-6)


# ---- training and evaluation --------------------------------------------------------------------


def torch_train(g, train_df=None, task="classification", hp=None, **kw):
    return train(g, train_df, None, task, hp, trainer=pnn.train_gnn_local, **kw)


@pytest.fixture(scope="module")
def graph():
    g = community_graph()
    rng = np.random.default_rng(1)
    g["features"]["M"] = rng.normal(size=(10, 4))
    g["edges"][("M", "near", "N")] = [(i % 10, i) for i in range(0, 240, 7)]
    g["edges"][("N", "near", "M")] = [(i, i % 10) for i in range(0, 240, 7)]
    g["index"]["M"] = {f"m{i}": i for i in range(10)}
    return g


def labelled_agreement(g, pairs):
    """The share of pairs whose two ends are training nodes of one label; None without such pairs."""
    known = dict(zip((g["index"]["N"][i] for i in g["train"]["id"]), g["train"]["label"]))
    both = [(u, v) for u, v in pairs if u in known and v in known]
    return sum(known[u] == known[v] for u, v in both) / len(both) if both else None


def test_training_prints_each_relations_homophily_and_learns(graph, capsys):
    g = graph
    torch.manual_seed(0)
    model, data = torch_train(g)
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == len(g["edges"])
    for line, (etype, pairs) in zip(lines, g["edges"].items()):
        # M carries no labels: its relations are not measured
        h = labelled_agreement(g, pairs) if etype == ("N", "to", "N") else 1.0
        assert h > 0.85 or etype != ("N", "to", "N")
        form = "HETEROPHILY (High-Pass Conv)" if h <= 0.3 else "HOMOPHILY (Low-Pass SAGE)"
        names = ", ".join(f"'{part}'" for part in etype)
        assert line == f"Vesk Dynamic Harmonization - Relation ({names}): homophily = {h:.4f} -> {form}"
    held_ids = [g["ids"][i] for i in g["held"]]
    _, labels, values = pnn.evaluate_gnn_local(model, data, held_ids, g["index"], "N", "classification")
    accuracy, knn = held_out_accuracy(g, labels)
    assert accuracy >= 0.85 and knn <= 0.7, (accuracy, knn)
    assert values == [0.0] * len(held_ids) and not model.training
    assert int(data["N"].train_mask.sum()) == len(g["train"])


def test_training_logs_each_epoch_with_its_loss(graph, caplog):
    with caplog.at_level("DEBUG", logger="kelvo_duckdb.reasoners.predictive"):
        torch_train(graph, hp={"n_epochs": 3})
    lines = [r.getMessage() for r in caplog.records if r.name == "kelvo_duckdb.reasoners.predictive"]
    what = "training the graph network (torch)"
    assert lines[0] == f"{what} (3 rounds): started" and len(lines) == 5
    assert [line.split(": loss ")[0] for line in lines[1:4]] == [f"{what}: round {i}/3" for i in (1, 2, 3)]
    assert lines[4].startswith(f"{what}: done after 3 rounds in ")


@pytest.mark.parametrize("labels, width", [([0, 0, 0], 1), ([0, 3, 0], 4)])
def test_output_width_follows_the_largest_training_label(graph, labels, width, capsys):
    rows = frame([(graph["ids"][i], lab) for i, lab in enumerate(labels)])
    model, data = torch_train(graph, rows, hp={"n_epochs": 1})
    with torch.no_grad():
        assert model(data.x_dict, data.edge_index_dict)["N"].shape == (240, width)
    probs, labs, _ = pnn.evaluate_gnn_local(model, data, ["n0"], graph["index"], "N", "classification")
    if width == 1:
        assert probs == [1.0] and labs == [0]


def test_a_source_only_type_is_refused_by_the_transform(graph):
    edges = {**graph["edges"], ("Z", "z", "N"): [(0, 0)]}
    with pytest.raises(ValueError, match="'Z'"):
        pnn.train_gnn_local(graph["features"], edges, graph["train"], None, "N", "", graph["index"], {})


def test_a_training_split_that_labels_nothing_is_refused(graph):
    rows = frame([("m1", 1), ("nobody", 0), ("n2", None)])  # another concept's id, unknown, missing
    with pytest.raises(ValueError) as err:
        torch_train(graph, rows)
    assert str(err.value).startswith("GNN training failed: the training relationship for concept 'N' matched zero")
    assert str(err.value).endswith("exists among the graph nodes for 'N'.")


@pytest.mark.parametrize(
    "table, shown, high",
    [({("N", "to", "N"): 0.3}, "0.3000", True), ({("N", "to", "N"): 0.30001}, "0.3000", False), ({}, "1.0000", False)],
    ids=["at the threshold", "just above", "not measured"],
)
def test_the_homophily_table_sets_both_layers(graph, monkeypatch, capsys, table, shown, high):
    monkeypatch.setattr(pnn, "classify_relationship_homophily", lambda f, e: table)
    model, _ = torch_train(graph, hp={"n_epochs": 0})
    line = capsys.readouterr().out.splitlines()[0]
    form = "HETEROPHILY (High-Pass Conv)" if high else "HOMOPHILY (Low-Pass SAGE)"
    assert line == f"Vesk Dynamic Harmonization - Relation ('N', 'to', 'N'): homophily = {shown} -> {form}"
    for layer in (model.conv1, model.conv2):
        assert pnn.get_hetero_conv_module(layer, ("N", "to", "N")).high_pass is high
        assert pnn.get_hetero_conv_module(layer, ("M", "near", "N")).high_pass is False


class Outputs:
    """A trained network stand-in: fixed output rows for concept N."""

    x_dict = edge_index_dict = {}

    def __init__(self, rows):
        self.rows = torch.tensor(rows)

    def __call__(self, x_dict, edge_index_dict):
        return {"N": self.rows}


NAN = pytest.approx(float("nan"), nan_ok=True)


@pytest.mark.parametrize(
    "rows, task, expect",
    [
        ([[0.0, 0.0]], "classification", (0.5, 0, 0.0)),
        ([[0.0, 1.0, 3.0]], "multiclass", (pytest.approx(0.1141952), 2, 0.0)),
        ([[-4.0]], "binary", (1.0, 0, 0.0)),
        ([[-2.5]], "regression", (1.0, -2.5, -2.5)),
        ([[float("nan")]], "regression", (1.0, NAN, NAN)),
    ],
    ids=["tie", "class 1 of three", "one column", "negative value", "nan value"],
)
def test_evaluation_reads_one_row_per_id(rows, task, expect):
    out = Outputs(rows)
    probs, labels, values = pnn.evaluate_gnn_local(out, out, ["a", "zz"], {"N": {"a": 0}}, "N", task)
    assert (probs[0], labels[0], values[0]) == expect
    assert (probs[1], labels[1], values[1]) == (0.0, 0, 0.0)
    assert pnn.evaluate_gnn_local(out, out, [], {}, "N", task) == ([], [], [])


def test_regression_keeps_negative_predictions(graph, capsys):
    rows = frame([(graph["ids"][i], -5.0 - (i % 3)) for i in range(120)])
    torch.manual_seed(0)
    model, data = torch_train(graph, rows, task="regression", hp={"n_epochs": 200, "lr": 0.05})
    probs, labels, values = pnn.evaluate_gnn_local(model, data, ["n0", "nobody"], graph["index"], "N", "regression")
    assert values[0] < -3 and labels[0] == values[0] and probs == [1.0, 0.0]
    assert (labels[1], values[1]) == (0, 0.0)


def test_a_logic_term_raises_the_predicted_probability(graph, capsys):
    def mean_prob(logic):
        torch.manual_seed(4)
        model, data = torch_train(graph, hp={"n_epochs": 30}, logic_losses=logic, logic_weight=2.0)
        probs, _, _ = pnn.evaluate_gnn_local(model, data, graph["ids"], graph["index"], "N", "classification")
        return np.mean(probs)

    assert mean_prob([lambda p: 1.0 - p, lambda p: p[:0]]) > mean_prob(None) + 0.05


def test_warm_start_copies_the_matching_entries(graph, capsys):
    torch.manual_seed(0)
    model, _ = torch_train(graph, hp={"n_epochs": 0})
    donor = torch.nn.Module()
    donor.encoder = model
    capsys.readouterr()
    torch.manual_seed(1)
    warm, _ = torch_train(graph, hp={"n_epochs": 0}, pretrained_model=donor)
    out = capsys.readouterr().out.splitlines()
    assert out[-1] == f"Successfully loaded {len(model.state_dict())} matching parameter weights from pretrained encoder."
    for k, v in model.state_dict().items():
        torch.testing.assert_close(warm.state_dict()[k], v)


# ---- explainers ---------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def small():
    feats = {"P": np.random.default_rng(2).normal(size=(6, 3)), "Q": np.ones((3, 2))}
    edges = {
        ("P", "knows", "P"): [(0, 1), (1, 0), (1, 2), (2, 3), (3, 4), (4, 5), (5, 5)],
        ("Q", "tags", "P"): [(0, 0), (1, 1), (2, 5)],
        ("P", "tagged", "Q"): [(0, 0), (1, 1), (5, 2)],
    }
    index = {"P": {f"p{i}": i for i in range(6)}, "Q": {f"q{i}": i for i in range(3)}}
    back = {c: {i: k for k, i in m.items()} for c, m in index.items()}
    train = frame([(f"p{i}", i % 2) for i in range(6)])
    torch.manual_seed(0)
    model, data = pnn.train_gnn_local(feats, edges, train, frame([]), "P", "classification", index, {"n_epochs": 5})
    return model, data, index, back


def masks(model):
    return [m._edge_mask for m in model.modules() if isinstance(m, pnn.MessagePassing)]


@pytest.mark.parametrize("method", ["ood_robust", "gnn_explainer"])
def test_explainer_results_per_relation(small, method):
    model, data, index, back = small
    before = {k: v.clone() for k, v in model.state_dict().items()}
    torch.manual_seed(0)
    nodes, edges = pnn.explain_gnn_local(model, data, "p1", index, back, "P", "classification", 2, method=method)
    assert len(nodes) == 2 * len(edges) and 0 < len(edges) <= 2 * len(data.edge_index_dict)
    known = set(back["P"].values()) | set(back["Q"].values())
    for k, (u, v, w) in enumerate(edges):
        assert {u, v} <= known and w > 0.0 and isinstance(w, float)
        assert nodes[2 * k : 2 * k + 2] == [(u, w), (v, w)]
    assert all(m is None for m in masks(model))
    for k, v in model.state_dict().items():
        torch.testing.assert_close(v, before[k])


def test_robust_explainer_orders_by_weight_and_honours_top_k(small):
    model, data, index, back = small
    torch.manual_seed(0)
    _, edges = pnn.explain_gnn_local(model, data, "p1", index, back, "P", "classification", 3)
    assert len(edges) == 9  # three per relation, relations in the graph's order
    for first in (0, 3, 6):
        weights = [w for _, _, w in edges[first : first + 3]]
        assert weights == sorted(weights, reverse=True)
    assert all(u.startswith("p") and v.startswith("p") for u, v, _ in edges[:3])
    assert pnn.explain_gnn_local(model, data, "p1", index, back, "P", "classification", 0) == ([], [])
    assert pnn.explain_gnn_local(model, data, "nobody", index, back, "P", "classification", 3) == ([], [])
    assert pnn.explain_gnn_local(None, data, "p1", index, back, "P", "classification", 3) == ([], [])


def test_robust_explainer_clears_the_masks_when_it_fails(small):
    model, data, index, back = small
    with pytest.raises(TypeError):
        pnn.explain_gnn_local(model, data, "p1", index, back, "P", "classification", 3, noise_std="loud")
    assert all(m is None for m in masks(model))


def test_a_relation_without_edges_contributes_nothing(small):
    model, data, index, back = small
    padded = data.clone()
    padded["P", "none", "Q"].edge_index = torch.empty((2, 0), dtype=torch.int64)
    torch.manual_seed(0)
    nodes, edges = pnn.explain_gnn_local(model, padded, "p1", index, back, "P", "classification", 3)
    assert len(edges) == 9 and len(nodes) == 18
    assert all(np.isfinite(w) for _, _, w in edges)
