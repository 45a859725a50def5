"""The torch road of a GNN: native inference against the in-process evaluation, pretraining's
hyperparameters, and embeddings read and saved into a list-of-doubles column."""
import io
from contextlib import redirect_stdout

import pytest

import kelvo_duckdb as kd
from kelvo_duckdb.reasoners.predictive import GNN
from kelvo_duckdb.reasoners.predictive import predictive as front
from kelvo_duckdb.reasoners.predictive import predictive_pretrain

from predict_world import PEOPLE, declare, splits, transformer

torch = pytest.importorskip("torch", reason="the torch road needs the gnn extra (torch, torch_geometric)")
pytest.importorskip("torch_geometric", reason="the torch road needs the gnn extra (torch, torch_geometric)")


@pytest.fixture
def world():
    m = kd.Model("torch_road")
    person, company, knows, graph = declare(m)
    train, val = splits(m, person)
    gnn = GNN(graph=graph, property_transformer=transformer(person, company), train=train, validation=val,
              eval_metric="accuracy", n_epochs=30)
    yield m, person, gnn
    m.con.close()


def quiet(call, *args, **kwargs):
    out = io.StringIO()
    with redirect_stdout(out):
        result = call(*args, **kwargs)
    return result, out.getvalue()


def table(m, gnn):
    return {r[0]: r[1:] for r in m.con.execute(
        f'SELECT id, probs, predicted_labels, predicted_value FROM "vesk_pred_{gnn.gnn_name}"').fetchall()}


def test_native_inference_equals_the_in_process_evaluation(world, monkeypatch):
    m, person, gnn = world
    quiet(gnn.fit)
    assert gnn.backend == "torch"
    quiet(gnn.predictions, person)
    native = table(m, gnn)
    from kelvo_duckdb.reasoners.predictive import predictive_onnx

    def refuse(*args, **kwargs):
        raise RuntimeError("native inference refused for the test")

    monkeypatch.setattr(predictive_onnx, "run_onnx_inference", refuse)
    gnn.predictions(person)
    in_process = table(m, gnn)
    assert sorted(native) == sorted(in_process) == sorted(str(row[0]) for row in PEOPLE)
    for key, (probs, label, value) in in_process.items():
        assert native[key][0] == pytest.approx(probs, abs=1e-3)
        assert native[key][1] == label


class TestEmbeddings:
    def test_saved_vectors_equal_the_read_ones(self, world):
        m, person, gnn = world
        quiet(gnn.fit)
        m.con.execute("INSERT INTO person (pid, age) VALUES (99, 40)")  # not a node of the fitted graph
        vectors = gnn.get_embeddings("Person")
        for _ in range(2):
            assert gnn.save_embeddings("Person", "emb") is None
        types = dict(m.con.execute("SELECT column_name, data_type FROM information_schema.columns "
                                   "WHERE table_name = 'person'").fetchall())
        assert types["emb"] == "DOUBLE[]"
        saved = dict(m.con.execute("SELECT pid, emb FROM person").fetchall())
        assert saved.pop(99) is None
        assert saved == {pid: pytest.approx(vectors[pid]) for pid in saved}

    def test_the_pretrained_encoder_wins(self, world):
        m, person, gnn = world
        quiet(gnn.pretrain, epochs=2)
        quiet(gnn.fit)
        widths = {len(v) for v in gnn.get_embeddings("Person").values()}
        assert widths == {16}

    def test_nothing_to_read_from(self, world):
        gnn = world[2]
        for name in ("Person", "Nowhere"):
            with pytest.raises(RuntimeError, match="^Cannot extract embeddings: GNN has not been trained or "
                                                   "pretrained yet.$"):
                gnn.get_embeddings(name)

    def test_a_concept_outside_the_network(self, world):
        m, person, gnn = world
        quiet(gnn.fit)
        with pytest.raises(ValueError, match="^Concept 'Knows' not found in GNN graph.$"):
            gnn.save_embeddings("Knows", "emb")

    def test_without_torch_the_model_check_comes_first(self, world, monkeypatch):
        m, person, gnn = world
        monkeypatch.setattr(front, "HAS_TORCH_PYG", False)
        with pytest.raises(ValueError, match="^Concept 'Nope' not found in model.$"):
            gnn.save_embeddings("Nope", "emb")
        with pytest.raises(RuntimeError, match="^PyTorch/PyG is required to extract GNN embeddings.$"):
            gnn.save_embeddings("Person", "emb")
        columns = [r[0] for r in m.con.execute("SELECT column_name FROM information_schema.columns "
                                               "WHERE table_name = 'person'").fetchall()]
        assert "emb" not in columns


class TestPretrain:
    @pytest.mark.parametrize(
        "built, call, want",
        [
            ({"n_epochs": 10}, {}, {"n_epochs": 100}),
            ({}, {"epochs": 5, "n_epochs": 20}, {"n_epochs": 20}),
            ({"lr": 0.01, "hidden_channels": 8}, {"lr": 0.001}, {"n_epochs": 100, "lr": 0.001, "hidden_channels": 8}),
        ],
    )
    def test_hyperparameters_merge(self, world, monkeypatch, built, call, want):
        m, person, graph = world[0], world[1], world[2].graph
        gnn = GNN(graph=graph, property_transformer=world[2].property_transformer, train=world[2].train_rel,
                  **built)
        seen = {}

        def record(features_dict, edge_index_dict, method, hyperparams, node_to_idx):
            seen.update(hyperparams=hyperparams, method=method, features=features_dict, index=node_to_idx)
            return "encoder"

        monkeypatch.setattr(predictive_pretrain, "pretrain_gnn_local", record)
        before = dict(gnn.hyperparams)
        assert gnn.pretrain(**call) is None
        assert seen["hyperparams"] == {**built, **want}
        assert seen["method"] == "link_prediction"
        assert seen["features"] is gnn.features_dict and seen["index"] is gnn.node_to_idx
        assert gnn.pretrained_model == "encoder"
        assert gnn.hyperparams == before

    def test_without_torch_prepares_and_warns(self, world, monkeypatch):
        gnn = world[2]
        monkeypatch.setattr(front, "HAS_TORCH_PYG", False)
        gnn.pretrained_model = "stale"
        result, printed = quiet(gnn.pretrain)
        assert result is None and gnn.pretrained_model is None
        assert printed == "WARNING: torch/torch_geometric not available -- skipping pretraining.\n"
        assert len(gnn.idx_to_node["Person"]) == len(PEOPLE)

    def test_a_misspelt_method_leaves_the_encoder(self, world):
        gnn = world[2]
        gnn.pretrained_model = "kept"
        with pytest.raises(ValueError, match="unknown method 'link'"):
            gnn.pretrain(method="link")
        assert gnn.pretrained_model == "kept"


def counted_exports(monkeypatch):
    """The number of network exports that wrote a file, as a one-item list: each one quantises what
    it wrote, whether torch's exporter traced the network or an earlier graph of its structure was
    refilled."""
    import onnxruntime.quantization as q

    runs, quantise = [0], q.quantize_dynamic

    def counting(*args, **kwargs):
        runs[0] += 1
        return quantise(*args, **kwargs)

    monkeypatch.setattr(q, "quantize_dynamic", counting)
    return runs


def change_a_weight(gnn):
    with torch.no_grad():
        next(p for p in gnn.torch_model.parameters() if p.dim() == 2).add_(0.5)


def change_a_feature(gnn):
    gnn.features_dict["Person"] = gnn.features_dict["Person"] + 1.0


def change_the_file(gnn):
    with open(gnn.onnx_model_path, "ab") as f:
        f.write(b"\0")


@pytest.mark.parametrize("change", [change_a_weight, change_a_feature, change_the_file])
def test_a_prediction_exports_again_only_what_changed(world, monkeypatch, change):
    """An export of the same network over the same graph data is the file the last one wrote."""
    m, person, gnn = world
    quiet(gnn.fit)
    runs = counted_exports(monkeypatch)
    quiet(gnn.predictions, person)
    first = table(m, gnn)

    def same_as_first():
        again = table(m, gnn)
        return again.keys() == first.keys() and all(again[k][0] == pytest.approx(first[k][0], abs=1e-6)
                                                    for k in first)

    quiet(gnn.predictions, person)
    assert runs[0] == 1 and same_as_first()
    change(gnn)
    quiet(gnn.predictions, person)
    assert runs[0] == 2
    if change is change_the_file:
        assert same_as_first()


QUIET_RUN = """
import logging, sys
sys.path.insert(0, {here!r})
import torch  # torch sets its loggers' levels when it loads
if {asked}:
    logging.getLogger("torch.onnx").setLevel(logging.INFO)
import kelvo_duckdb as kd
from kelvo_duckdb.reasoners.predictive import GNN
from predict_world import declare, splits, transformer
m = kd.Model("quiet")
person, company, knows, graph = declare(m)
train, val = splits(m, person)
gnn = GNN(graph=graph, property_transformer=transformer(person, company), train=train, validation=val, n_epochs=5)
gnn.fit()
gnn.predictions(person)
"""


@pytest.mark.parametrize("asked", [False, True])
def test_a_fit_and_its_predictions_print_nothing_of_other_tools(asked):
    """Only the library's own lines reach the output, unless the user lowers a tool's logging level."""
    import os
    import subprocess
    import sys

    code = QUIET_RUN.format(here=os.path.dirname(__file__), asked=asked)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    own = ("LOADED VESK FROM: ", "Vesk Dynamic Harmonization - ", "Successfully dynamically quantized ")
    others = [line for line in done.stdout.splitlines() if not line.startswith(own)]
    if asked:
        assert any(line.startswith("[torch.onnx]") for line in others)
    else:
        assert others == [] and done.stderr == ""
        assert any(line.startswith("Successfully dynamically quantized ") for line in done.stdout.splitlines())
