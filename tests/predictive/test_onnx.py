"""ONNX export of a small heterogeneous network over the prepared graph data, and its inference
inside the database, against ONNX Runtime on the same file: float32 and INT8, a node added inside
an open transaction, the domain filter, and the refusals."""
import importlib
import os
import stat
import subprocess
import sys
import types

import numpy as np
import pytest

import kelvo_duckdb as kd
from kelvo_duckdb import types as T
from kelvo_duckdb.reasoners.predictive import predictive_data as pdm

from graph_model import Estimator, declare, transformer

torch = pytest.importorskip("torch", reason="the export drives torch")
pyg = pytest.importorskip("torch_geometric", reason="the network is a torch_geometric module")
ort = pytest.importorskip("onnxruntime", reason="answers are checked against ONNX Runtime")
onnx = pytest.importorskip("onnx", reason="models are inspected and built with onnx")

from kelvo_duckdb.reasoners.predictive import predictive_onnx as po  # noqa: E402

NN_MODULE = "kelvo_duckdb.reasoners.predictive.predictive_nn"


@pytest.fixture(scope="module")
def torch_flag():
    """The trainers' flag, true here; a module of that name stands in until the trainers exist."""
    with pytest.MonkeyPatch.context() as mp:
        try:
            module = importlib.import_module(NN_MODULE)
            mp.setattr(module, "HAS_TORCH_PYG", True)
        except ImportError:
            module = types.ModuleType(NN_MODULE)
            module.HAS_TORCH_PYG = True
            mp.setitem(sys.modules, NN_MODULE, module)
        yield module


def network(metadata, hidden=8, out=2, seed=0):
    from torch_geometric.nn import SAGEConv, to_hetero

    class Net(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.c1, self.c2 = SAGEConv((-1, -1), hidden), SAGEConv((-1, -1), out)

        def forward(self, x, edge_index):
            return self.c2(self.c1(x, edge_index).relu(), edge_index)

    torch.manual_seed(seed)
    return to_hetero(Net(), metadata, aggr="sum")


def tensors(features, edges):
    x = {k: torch.tensor(np.asarray(v), dtype=torch.float32) for k, v in features.items()}
    e = {k: torch.tensor(np.asarray(v, dtype=np.int64).reshape(-1, 2).T.copy()) for k, v in edges.items()}
    return x, e


@pytest.fixture(scope="module")
def trained(torch_flag):
    m = kd.Model("onnx")
    person, company, knows, graph = declare(m, directed=False)
    est = Estimator(graph, transformer(person, company), train_rel=person.age)
    pdm.prepare_gnn_data(est)
    est.train_cname = "Person"
    net = network((list(est.features_dict), list(est.edge_index_dict)))
    with torch.no_grad():
        net(*tensors(est.features_dict, est.edge_index_dict))  # sizes the lazy layers
    est.torch_model = net
    yield m, person, est
    m.con.close()


def ort_probs(path, x, edges):
    from onnx_reference import exact_integer_products
    with open(path, "rb") as f:
        sess = ort.InferenceSession(exact_integer_products(f.read()), providers=["CPUExecutionProvider"])
    feed = {"x": np.asarray(x, dtype=np.float32)}
    if any(i.name == "edge_index" for i in sess.get_inputs()):
        feed["edge_index"] = np.asarray(edges, dtype=np.int64).reshape(-1, 2).T.copy()
    z = sess.run(None, feed)[0].astype(np.float64)
    p = np.exp(z - z.max(axis=1, keepdims=True))
    return p[:, 1] / p.sum(axis=1)


def engine_probs(m, est, table="preds", **kw):
    po.run_onnx_inference(est, table, "Person", kw.pop("domain", None), kw.pop("ids", None),
                          use_cached_onnx_export=True)
    quoted = table.replace('"', '""')
    return dict(m.con.execute(f'SELECT id, probs FROM "{quoted}"').fetchall())


def by_index(est, probs):
    return {str(est.idx_to_node["Person"][i]): p for i, p in enumerate(probs)}


@pytest.fixture(scope="module")
def exports(trained, tmp_path_factory):
    """The network exported once as float32 (the quantiser failing) and once as INT8."""
    m, person, est = trained
    out = {}
    with pytest.MonkeyPatch.context() as mp:
        import onnxruntime.quantization as q
        mp.setattr(q, "quantize_dynamic", lambda **kw: (_ for _ in ()).throw(RuntimeError("no quantiser")))
        out["float32"] = po.export_onnx(est, str(tmp_path_factory.mktemp("f32") / "net.onnx"))
    out["int8"] = po.export_onnx(est)
    return out


@pytest.mark.parametrize("form, tol", [("float32", 1e-5), ("int8", 1e-3)])
def test_the_engine_answers_as_onnx_runtime(trained, exports, form, tol):
    m, person, est = trained
    est.onnx_model_path = exports[form]
    edges = est.edge_index_dict[("Person", "to", "Person")]
    want = by_index(est, ort_probs(exports[form], est.features_dict["Person"], edges))
    got = engine_probs(m, est)
    assert got.keys() == want.keys()
    assert max(abs(got[k] - want[k]) for k in want) <= tol


def test_the_int8_file_gives_the_float_networks_answer_in_onnx_runtime(trained, tmp_path, monkeypatch):
    """Weights of one sign next to each other make ONNX Runtime's paired u8 x s8 sums overflow 16
    bits on CPUs without VNNI unless the weights keep to 7 bits; the file must give the float
    network's probabilities in the runtime as it is, wherever it runs."""
    m, person, est = trained
    net = network((list(est.features_dict), list(est.edge_index_dict)), hidden=16)
    x, e = tensors(est.features_dict, est.edge_index_dict)
    with torch.no_grad():
        net(x, e)
        g = torch.Generator().manual_seed(1)
        for p in net.parameters():
            if p.dim() == 2:
                p.copy_(torch.rand(p.shape, generator=g) * 0.5 + 0.5 * (torch.rand(p.shape, generator=g) > 0.5))
        z = net(x, e)["Person"].double()
    want = torch.softmax(z, -1)[:, 1].numpy()
    monkeypatch.setattr(est, "torch_model", net)
    monkeypatch.setattr(est, "onnx_model_path", None, raising=False)
    path = po.export_onnx(est, str(tmp_path / "int8.onnx"))
    assert onnx.TensorProto.INT8 in {i.data_type for i in onnx.load(path).graph.initializer}
    sess = ort.InferenceSession(path, providers=["CPUExecutionProvider"])
    feed = {"x": np.asarray(est.features_dict["Person"], dtype=np.float32)}
    if any(i.name == "edge_index" for i in sess.get_inputs()):
        feed["edge_index"] = e[("Person", "to", "Person")].numpy()
    logits = sess.run(None, feed)[0].astype(np.float64)
    got = np.exp(logits - logits.max(axis=1, keepdims=True))
    got = got[:, 1] / got.sum(axis=1)
    exact = ort_probs(path, est.features_dict["Person"], est.edge_index_dict[("Person", "to", "Person")])
    assert np.abs(got - exact).max() < 1e-4
    assert np.abs(got - want).max() < 0.03


def test_the_int8_file_replaces_the_float32_one(trained, exports):
    weights = {i.data_type for i in onnx.load(exports["int8"]).graph.initializer}
    assert onnx.TensorProto.INT8 in weights
    assert onnx.TensorProto.INT8 not in {i.data_type for i in onnx.load(exports["float32"]).graph.initializer}
    assert not os.path.exists(exports["int8"] + ".quant")
    folder = os.path.dirname(exports["int8"])
    assert stat.S_IMODE(os.stat(folder).st_mode) == 0o700


def test_quantisation_failure_keeps_float32_with_a_warning(trained, tmp_path, monkeypatch, capsys):
    m, person, est = trained
    import onnxruntime.quantization as q
    monkeypatch.setattr(q, "quantize_dynamic", lambda **kw: (_ for _ in ()).throw(RuntimeError("no quantiser")))
    path = str(tmp_path / "f.onnx")
    assert po.export_onnx(est, path) == path == est.onnx_model_path
    assert "WARNING: Could not quantize ONNX model to INT8: no quantiser. Proceeding with FP32 model." in (
        capsys.readouterr().out.splitlines())


def test_a_node_added_in_an_open_transaction(trained, exports):
    m, person, est = trained
    est.onnx_model_path = exports["float32"]
    m.con.begin()
    try:
        m.con.execute("INSERT INTO person VALUES (6, 44, 'a', 2.5)")
        m.con.execute("INSERT INTO knows VALUES (15)")
        m.con.execute("INSERT INTO rel_knows_src_person VALUES (15, 6)")
        m.con.execute("INSERT INTO rel_knows_dst_person VALUES (15, 2)")
        got = engine_probs(m, est)
        ids = [est.idx_to_node["Person"][i] for i in range(len(est.idx_to_node["Person"]))] + [6]
        rows = m.con.execute("SELECT * FROM person").df().set_index("pid").loc[ids].reset_index()
        x = est.property_transformer.transform("Person", rows)
        new = len(ids) - 1
        edges = est.edge_index_dict[("Person", "to", "Person")] + [(new, 1), (1, new)]
        want = ort_probs(exports["float32"], x, edges)
    finally:
        m.con.rollback()
    assert got["6"] == pytest.approx(want[new], abs=1e-5)
    assert max(abs(got[str(i)] - want[n]) for n, i in enumerate(ids)) <= 1e-5


@pytest.mark.parametrize("ids, kept", [([1, 3], {"1", "3"}), ([], set()), (["5", 99], {"5"})])
def test_the_domain_keeps_its_ids_by_their_text(trained, exports, ids, kept):
    m, person, est = trained
    est.onnx_model_path = exports["int8"]
    assert set(engine_probs(m, est, table='do"main', domain=object(), ids=ids)) == kept


def test_the_result_table_columns(trained, exports):
    m, person, est = trained
    est.onnx_model_path = exports["int8"]
    engine_probs(m, est)
    assert m.con.execute("DESCRIBE preds").fetchall()[:4] == [
        ("id", "VARCHAR", "YES", None, None, None), ("probs", "DOUBLE", "YES", None, None, None),
        ("predicted_labels", "INTEGER", "YES", None, None, None),
        ("predicted_value", "DOUBLE", "YES", None, None, None)]


def test_a_wrong_primary_type_is_refused_naming_both(trained, exports):
    m, person, est = trained
    with pytest.raises(ValueError, match=r"predicts Person \(its primary node type\), not Company"):
        po.run_onnx_inference(est, "preds", "Company", None, None, use_cached_onnx_export=True)


@pytest.mark.parametrize("kind, member, message", [
    ("category", "score", r"category column Person\.score \(DOUBLE\)"),
    ("datetime", "team", r"datetime column Person\.team \(VARCHAR\)"),
])
def test_columns_the_engine_cannot_rebuild_are_refused(trained, exports, kind, member, message):
    m, person, est = trained
    getattr(est.property_transformer, kind).append(getattr(person, member))
    try:
        with pytest.raises(ValueError, match=message):
            po.run_onnx_inference(est, "refused", "Person", None, None, use_cached_onnx_export=True)
    finally:
        getattr(est.property_transformer, kind).pop()
    assert not m.con.execute("SELECT * FROM duckdb_tables() WHERE table_name = 'refused'").fetchall()


def unknown_operator_model(path, width):
    from onnx import TensorProto, helper
    graph = helper.make_graph([helper.make_node("Sin", ["x"], ["logits"])], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [None, width])],
                              [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [None, width])])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)]), path)


@pytest.mark.parametrize("make, message", [
    (lambda path, width: open(path, "wb").write(b"\x0a\xff\xff\xff\xff\x0fnot a model"), "not a valid ONNX file"),
    (unknown_operator_model, "uses the operator Sin"),
])
def test_a_bad_model_file_is_the_engines_error(trained, tmp_path, make, message):
    m, person, est = trained
    path = str(tmp_path / "bad.onnx")
    make(path, est.features_dict["Person"].shape[1])
    est.onnx_model_path = path
    with pytest.raises(Exception, match=message):
        po.run_onnx_inference(est, "preds", "Person", None, None, use_cached_onnx_export=True)


def test_a_refusal_inside_the_callers_transaction_keeps_its_rows(trained, tmp_path):
    m, person, est = trained
    path, kept = str(tmp_path / "bad.onnx"), getattr(est, "onnx_model_path", None)
    unknown_operator_model(path, est.features_dict["Person"].shape[1])
    est.onnx_model_path = path
    m.con.execute("CREATE TABLE kept (k INTEGER)")
    try:
        m.con.execute("BEGIN")
        m.con.execute("INSERT INTO kept VALUES (1)")
        with pytest.raises(Exception, match="uses the operator Sin"):
            po.run_onnx_inference(est, "preds", "Person", None, None, use_cached_onnx_export=True)
        m.con.execute("INSERT INTO kept VALUES (2)")
        m.con.execute("COMMIT")
        assert m.con.execute("SELECT k FROM kept ORDER BY k").fetchall() == [(1,), (2,)]
    finally:
        est.onnx_model_path = kept
        m.con.execute("DROP TABLE kept")


def test_without_a_network_export_is_refused(trained, torch_flag, monkeypatch):
    m, person, est = trained
    refusal = r"^export_onnx\(\) requires a trained PyTorch/PyG model or a pretrained model\. The 1-nearest"
    blank = Estimator(est.graph, est.property_transformer)
    with pytest.raises(RuntimeError, match=refusal):
        po.export_onnx(blank)
    monkeypatch.setattr(torch_flag, "HAS_TORCH_PYG", False)
    with pytest.raises(RuntimeError, match=refusal):
        po.export_onnx(est)


def test_a_foreign_first_edge_type_makes_every_edge_a_constant(trained, tmp_path):
    m, person, est = trained
    other = Estimator(est.graph, est.property_transformer)
    other.train_cname = "Person"
    other.features_dict = est.features_dict
    other.node_to_idx, other.idx_to_node = est.node_to_idx, est.idx_to_node
    other.edge_index_dict = {("Person", "works_at", "Company"): est.edge_index_dict[("Person", "works_at", "Company")],
                             ("Person", "to", "Person"): est.edge_index_dict[("Person", "to", "Person")]}
    other.torch_model = est.torch_model
    assert po.primary_types(other)[2] is False
    path = po.export_onnx(other, str(tmp_path / "c.onnx"))
    x = est.features_dict["Person"]
    assert np.allclose(ort_probs(path, x, []), ort_probs(path, x, [(0, 1), (1, 0)]))


def test_the_modules_import_without_torch():
    code = ("import sys; sys.modules['torch'] = None; sys.modules['onnxruntime'] = None\n"
            "from kelvo_duckdb.reasoners.predictive import predictive_onnx, predictive_data\n"
            "print(callable(predictive_onnx.export_onnx), callable(predictive_onnx.run_onnx_inference))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.splitlines()[-1] == "True True"


@pytest.fixture
def exporter_calls(monkeypatch):
    """How often torch's exporter ran."""
    calls = []
    traced = torch.onnx.export

    def counted(*args, **kwargs):
        calls.append(args[0])
        return traced(*args, **kwargs)

    monkeypatch.setattr(torch.onnx, "export", counted)
    return calls


def retrained(est, seed, hidden=8):
    net = network((list(est.features_dict), list(est.edge_index_dict)), hidden=hidden, seed=seed)
    with torch.no_grad():
        net(*tensors(est.features_dict, est.edge_index_dict))
    return net


def float_answer(path, est):
    edges = est.edge_index_dict[("Person", "to", "Person")]
    sess = ort.InferenceSession(path, providers=["CPUExecutionProvider"])
    feed = {"x": np.asarray(est.features_dict["Person"], dtype=np.float32)}
    if any(i.name == "edge_index" for i in sess.get_inputs()):
        feed["edge_index"] = np.asarray(edges, dtype=np.int64).reshape(-1, 2).T.copy()
    return sess.run(None, feed)[0]


@pytest.fixture
def float_only(monkeypatch):
    import onnxruntime.quantization as q
    monkeypatch.setattr(q, "quantize_dynamic", lambda **kw: (_ for _ in ()).throw(RuntimeError("no quantiser")))


def test_a_refit_of_one_structure_is_exported_without_tracing_and_answers_as_a_traced_one(
        trained, tmp_path, monkeypatch, exporter_calls, float_only):
    m, person, est = trained
    monkeypatch.setattr(po, "_TEMPLATES", {})
    monkeypatch.setattr(est, "torch_model", retrained(est, 1))
    po.export_onnx(est, str(tmp_path / "first.onnx"))
    assert len(exporter_calls) == 1
    for seed in (2, 3):
        net = retrained(est, seed)
        monkeypatch.setattr(est, "torch_model", net)
        before = len(exporter_calls)
        kept = po.export_onnx(est, str(tmp_path / f"kept{seed}.onnx"))
        assert len(exporter_calls) == before
        monkeypatch.setattr(po, "_TEMPLATES", {})
        traced = po.export_onnx(est, str(tmp_path / f"traced{seed}.onnx"))
        assert len(exporter_calls) == before + 1
        assert np.array_equal(float_answer(kept, est), float_answer(traced, est))
        x, e = tensors(est.features_dict, est.edge_index_dict)
        with torch.no_grad():
            want = net(x, e)["Person"].numpy()
        assert np.allclose(float_answer(kept, est), want, atol=1e-5)
        assert [n.op_type for n in onnx.load(kept).graph.node] == [n.op_type for n in onnx.load(traced).graph.node]


def test_another_structure_or_a_kept_graph_that_answers_otherwise_is_traced(trained, tmp_path, monkeypatch,
                                                                             exporter_calls, float_only):
    m, person, est = trained
    monkeypatch.setattr(po, "_TEMPLATES", {})
    monkeypatch.setattr(est, "torch_model", retrained(est, 1))
    po.export_onnx(est, str(tmp_path / "a.onnx"))
    wider = retrained(est, 2, hidden=12)
    monkeypatch.setattr(est, "torch_model", wider)
    po.export_onnx(est, str(tmp_path / "b.onnx"))
    assert len(exporter_calls) == 2
    # A kept graph whose activation is not the network's any more: its answer is checked, not trusted.
    (key,) = [k for k, v in po._TEMPLATES.items()
              if any(12 in i.dims for i in onnx.ModelProto.FromString(v).graph.initializer)]
    broken = onnx.ModelProto.FromString(po._TEMPLATES[key])
    for node in broken.graph.node:
        if node.op_type == "Relu":
            node.op_type = "Sigmoid"
    po._TEMPLATES[key] = broken.SerializeToString()
    net = retrained(est, 3, hidden=12)
    monkeypatch.setattr(est, "torch_model", net)
    path = po.export_onnx(est, str(tmp_path / "c.onnx"))
    assert len(exporter_calls) == 3
    x, e = tensors(est.features_dict, est.edge_index_dict)
    with torch.no_grad():
        want = net(x, e)["Person"].numpy()
    assert np.allclose(float_answer(path, est), want, atol=1e-5)
    po.export_onnx(est, str(tmp_path / "d.onnx"))
    assert len(exporter_calls) == 4
