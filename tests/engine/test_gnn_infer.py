"""Native inference (vesk_gnn_infer) over rows of a table, against ONNX Runtime on the same inputs:
a message-passing network in float32 and INT8, the feature rebuild of every column kind, a torch
export when torch is present, and the refusals, which the result carries so that the caller's
transaction goes on."""
import datetime
import json
import math
import subprocess
import sys

import duckdb
import numpy as np
import pandas as pd
import pytest

onnx = pytest.importorskip("onnx", reason="native inference is checked against models built with onnx")
ort = pytest.importorskip("onnxruntime", reason="native inference is checked against ONNX Runtime")
from onnx import TensorProto, helper, numpy_helper  # noqa: E402
from onnx_reference import exact_integer_products  # noqa: E402

RESULT_SQL = """
SELECT vesk_gnn_infer($model, $transformer, $layout, $task, current_setting('memory_limit'),
                      idx, id, num, cat, ts, txt, src, dst) AS res
FROM (
  SELECT idx, id, num, cat, ts, txt, NULL::BIGINT AS src, NULL::BIGINT AS dst FROM nodes
  UNION ALL
  SELECT NULL, NULL, NULL, NULL, NULL, NULL, s, d FROM edges)
"""


def layout(numeric=(), category=(), datetime_=(), text=(), concept="P"):
    return json.dumps({"concept": concept, "numeric": list(numeric), "category": list(category),
                       "datetime": list(datetime_), "text": list(text)})


def transformer(category_maps=None, continuous_stats=None, text_dims=None):
    return json.dumps({"category": [], "continuous": [], "datetime": [], "integer": [], "text": [],
                       "category_maps": category_maps or {}, "continuous_stats": continuous_stats or {},
                       "text_dims": text_dims or {}})


def load_numeric(con, x, edges):
    """Node rows carrying x's columns as raw numbers (no statistics: they pass unchanged)."""
    n = len(x)
    frame = pd.DataFrame({"idx": np.arange(n, dtype=np.int64), "id": [f"n{i}" for i in range(n)],
                          "num": [list(map(float, row)) for row in x]})
    con.register("node_frame", frame)
    con.execute("CREATE OR REPLACE TABLE nodes AS SELECT idx::BIGINT AS idx, id::VARCHAR AS id, "
                "num::DOUBLE[] AS num, []::VARCHAR[] AS cat, []::TIMESTAMP[] AS ts, []::VARCHAR[] AS txt "
                "FROM node_frame")
    con.unregister("node_frame")
    e = np.asarray(edges, dtype=np.int64).reshape(-1, 2)
    con.register("edge_frame", pd.DataFrame({"s": e[:, 0], "d": e[:, 1]}))
    con.execute("CREATE OR REPLACE TABLE edges AS SELECT s::BIGINT AS s, d::BIGINT AS d FROM edge_frame")
    con.unregister("edge_frame")


def predictions(con, params, sql=RESULT_SQL):
    """The (id, probs, predicted_labels, predicted_value) rows of a call that was not refused."""
    (res,) = con.execute("SELECT res FROM (" + sql + ")", params).fetchone()
    assert res["error"] is None
    return [(p["id"], p["probs"], p["predicted_labels"], p["predicted_value"]) for p in res["predictions"]]


def infer(con, model_bytes, width, task="multiclass_classification", tr=None, lay=None):
    lay = lay or layout(numeric=[f"c{i}" for i in range(width)])
    return predictions(con, {"model": model_bytes, "transformer": tr or transformer(), "layout": lay, "task": task})


def softmax(z):
    z = z.astype(np.float64)
    p = np.exp(z - z.max(axis=1, keepdims=True))
    return p / p.sum(axis=1, keepdims=True)


def ort_logits(model_bytes, x, edges):
    sess = ort.InferenceSession(exact_integer_products(model_bytes), providers=["CPUExecutionProvider"])
    feed = {"x": np.asarray(x, dtype=np.float32)}
    if any(i.name == "edge_index" for i in sess.get_inputs()):
        feed["edge_index"] = np.asarray(edges, dtype=np.int64).reshape(-1, 2).T.copy()
    return sess.run(None, feed)[0]


def sage_model(features, hidden, classes, seed=0, high_pass=False):
    """Two mean-aggregation layers written as the exporter writes them (gather, scatter-add,
    degree clamped by Max, Gemm), the first optionally high-pass (x minus the neighbours' mean)."""
    rng = np.random.default_rng(seed)
    inits = []

    def const(name, array):
        inits.append(numpy_helper.from_array(np.asarray(array), name))
        return name

    const("zero_i", np.array(0, dtype=np.int64))
    const("one_i", np.array(1, dtype=np.int64))
    const("col_shape", np.array([-1, 1], dtype=np.int64))
    const("one_col", np.array([1], dtype=np.int64))
    const("one_f", np.array(1.0, dtype=np.float32))
    nodes = [
        helper.make_node("Gather", ["edge_index", "zero_i"], ["src"], axis=0),
        helper.make_node("Gather", ["edge_index", "one_i"], ["dst"], axis=0),
        helper.make_node("Reshape", ["dst", "col_shape"], ["dst_col"]),
        helper.make_node("Shape", ["dst_col"], ["e_shape"]),
        helper.make_node("ConstantOfShape", ["e_shape"], ["ones"],
                         value=numpy_helper.from_array(np.array([1.0], dtype=np.float32))),
        helper.make_node("Shape", ["x"], ["n_only"], end=1),
        helper.make_node("Concat", ["n_only", "one_col"], ["n_shape"], axis=0),
        helper.make_node("ConstantOfShape", ["n_shape"], ["deg0"]),
        helper.make_node("ScatterElements", ["deg0", "dst_col", "ones"], ["deg1"], axis=0, reduction="add"),
        helper.make_node("Max", ["deg1", "one_f"], ["deg"]),
    ]

    def layer(inp, fin, fout, tag, relu):
        const(f"wn_{tag}", rng.normal(size=(fout, fin)).astype(np.float32))
        const(f"ws_{tag}", rng.normal(size=(fout, fin)).astype(np.float32))
        const(f"b_{tag}", rng.normal(size=(fout,)).astype(np.float32))
        nodes.extend([
            helper.make_node("Gather", [inp, "src"], [f"msg_{tag}"], axis=0),
            helper.make_node("Shape", [f"msg_{tag}"], [f"msg_shape_{tag}"]),
            helper.make_node("Expand", ["dst_col", f"msg_shape_{tag}"], [f"idx_{tag}"]),
            helper.make_node("Shape", [inp], [f"in_shape_{tag}"]),
            helper.make_node("ConstantOfShape", [f"in_shape_{tag}"], [f"zeros_{tag}"]),
            helper.make_node("ScatterElements", [f"zeros_{tag}", f"idx_{tag}", f"msg_{tag}"], [f"sum_{tag}"],
                             axis=0, reduction="add"),
            helper.make_node("Div", [f"sum_{tag}", "deg"], [f"mean_{tag}"]),
        ])
        agg = f"mean_{tag}"
        if high_pass and tag == "1":
            nodes.append(helper.make_node("Sub", [inp, agg], [f"hp_{tag}"]))
            agg = f"hp_{tag}"
        nodes.extend([
            helper.make_node("Gemm", [agg, f"wn_{tag}", f"b_{tag}"], [f"a_{tag}"], transB=1),
            helper.make_node("Gemm", [inp, f"ws_{tag}"], [f"s_{tag}"], transB=1),
            helper.make_node("Add", [f"a_{tag}", f"s_{tag}"], [f"h_{tag}" if relu else "logits"]),
        ])
        if relu:
            nodes.append(helper.make_node("Relu", [f"h_{tag}"], [f"r_{tag}"]))
            return f"r_{tag}"
        return "logits"

    h = layer("x", features, hidden, "1", True)
    layer(h, hidden, classes, "2", False)
    graph = helper.make_graph(
        nodes, "sage",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n", features]),
         helper.make_tensor_value_info("edge_index", TensorProto.INT64, [2, "e"])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["n", classes])], initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    onnx.checker.check_model(model)
    return model.SerializeToString()


def linear_model(features, outputs, weights=None, seed=1):
    """logits = x W + b: the feature rebuild checked through one projection."""
    rng = np.random.default_rng(seed)
    w = weights if weights is not None else rng.normal(size=(features, outputs)).astype(np.float32)
    b = rng.normal(size=(outputs,)).astype(np.float32)
    graph = helper.make_graph(
        [helper.make_node("Gemm", ["x", "w", "b"], ["logits"])], "linear",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n", features])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["n", outputs])],
        initializer=[numpy_helper.from_array(w, "w"), numpy_helper.from_array(b, "b")])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)]).SerializeToString()


def quantised(model_bytes, tmp_path):
    quantization = pytest.importorskip("onnxruntime.quantization", reason="INT8 models come from ONNX Runtime")
    src, dst = tmp_path / "f.onnx", tmp_path / "q.onnx"
    src.write_bytes(model_bytes)
    quantization.quantize_dynamic(model_input=str(src), model_output=str(dst),
                                  weight_type=quantization.QuantType.QInt8)
    q = dst.read_bytes()
    assert "MatMulInteger" in {n.op_type for n in onnx.load_from_string(q).graph.node}
    return q


def random_graph(n, e, features, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, features)).astype(np.float32)
    edges = np.stack([rng.integers(0, n, e), rng.integers(0, n, e)], axis=1)
    return x, edges


@pytest.mark.parametrize("int8", [False, True], ids=["float32", "int8"])
@pytest.mark.parametrize("high_pass", [False, True], ids=["low_pass", "high_pass"])
@pytest.mark.parametrize("n,e", [(7, 12), (5000, 40000)], ids=["small", "many_chunks"])
def test_message_passing_equals_onnxruntime(engine_con, tmp_path, int8, high_pass, n, e):
    x, edges = random_graph(n, e, 4, seed=n)
    model = sage_model(4, 8, 3, high_pass=high_pass)
    if int8:
        model = quantised(model, tmp_path)
    load_numeric(engine_con, x, edges)
    got = infer(engine_con, model, 4)
    logits = ort_logits(model, x, edges)
    tol = 1e-3 if int8 else 1e-5
    assert [r[0] for r in got] == [f"n{i}" for i in range(n)]
    np.testing.assert_allclose([r[1] for r in got], softmax(logits)[:, 1], atol=tol, rtol=tol)
    np.testing.assert_array_equal([r[2] for r in got], logits.argmax(axis=1))
    assert all(r[3] == 0.0 for r in got)


def test_a_deleted_node_is_a_zero_row_and_new_edges_count(engine_con):
    x, edges = random_graph(6, 10, 4, seed=3)
    model = sage_model(4, 8, 3)
    load_numeric(engine_con, x, edges)
    engine_con.execute("DELETE FROM nodes WHERE idx = 2")
    engine_con.begin()
    engine_con.execute("INSERT INTO edges VALUES (0, 5), (5, 0)")
    got = infer(engine_con, model, 4)  # the open transaction's rows are read
    engine_con.rollback()
    x0 = x.copy()
    x0[2] = 0.0
    logits = ort_logits(model, x0, np.concatenate([edges, [[0, 5], [5, 0]]]))
    assert [r[0] for r in got] == ["n0", "n1", "n3", "n4", "n5"]
    np.testing.assert_allclose([r[1] for r in got], softmax(logits)[[0, 1, 3, 4, 5], 1], atol=1e-5)


@pytest.mark.parametrize("task,outputs", [("regression", 1), ("regression", 3), ("binary_classification", 1)])
def test_outputs_per_task(engine_con, task, outputs):
    x = np.array([[2.5, 0.0], [-3.7, 1.0], [0.4, -2.0]], dtype=np.float32)
    w = np.zeros((2, outputs), dtype=np.float32)
    w[0, 0] = 1.0
    model = linear_model(2, outputs, weights=w)
    load_numeric(engine_con, x, [])
    got = infer(engine_con, model, 2, task=task)
    logits = ort_logits(model, x, [])
    if task == "regression":
        value = logits[:, 0].astype(np.float64)
        assert [r[1] for r in got] == [1.0] * 3
        np.testing.assert_allclose([r[3] for r in got], value, rtol=1e-6)
        assert [r[2] for r in got] == [math.trunc(v) for v in value]  # unclipped, truncated toward zero
        assert min(r[3] for r in got) < 0
    else:
        assert [(r[1], r[2], r[3]) for r in got] == [(1.0, 0, 0.0)] * 3


# The rebuild of every column kind, against a reference encoder written from the transformer's
# rules with pandas and the host's own str.lower and str.split.
def djb2(word):
    h = 5381
    for b in word.encode("utf-8", "replace"):
        h = (h * 33 + (b - 256 if b >= 128 else b)) & 0xFFFFFFFF
    return h - 0x100000000 if h >= 0x80000000 else h


def reference_features(frame, stats, maps, numeric, category, datetimes, texts, concept="P"):
    features = {}
    for col in numeric:
        mean, std = stats.get(f"{concept}.{col}", (0.0, 1.0))
        features[col] = (frame[col].astype("float64").fillna(0.0).to_numpy() - mean) / std
    for col in category:
        codes = maps.get(f"{concept}.{col}", {})
        features[col] = frame[col].fillna("missing").astype(str).map(codes).fillna(0).astype(np.int64).to_numpy()
    for col in datetimes:
        t = pd.to_datetime(frame[col], errors="coerce")
        features[col + "_year"] = (t.dt.year.fillna(2000).to_numpy() - 2000) / 10.0
        features[col + "_month"] = (t.dt.month.fillna(1).to_numpy() - 1) / 12.0
        features[col + "_day"] = (t.dt.day.fillna(1).to_numpy() - 1) / 31.0
        features[col + "_dayofweek"] = t.dt.day_of_week.fillna(0).to_numpy() / 7.0
    for col in texts:
        emb = np.zeros((len(frame), 16))
        for i, text in enumerate(frame[col].fillna("").astype(str)):
            for word in text.lower().split():
                emb[i, djb2(word) % 16] += 1.0
        for d in range(16):
            features[f"{col}_dim_{d}"] = emb[:, d]
    keys = sorted(features)
    return np.column_stack([features[k] for k in keys]).astype(np.float32), keys


PEOPLE = pd.DataFrame({
    "age": [31.0, None, 45.5, 19.0, float("nan")],
    "score": [1.0, 2.0, None, 4.0, 5.0],
    "kind": ["B", "a", None, "zz", "a"],
    "born": [datetime.datetime(2010, 1, 1), None, datetime.datetime(1969, 12, 31, 23, 59),
             datetime.datetime(2024, 2, 29, 12), datetime.datetime(1900, 3, 1)],
    "note": ["Abc abc", None, "  ", "ΟΔΟΣ σοφία İstanbul\u3000x\x1cy", "Été  été  ÉTÉ"],
})


def test_feature_rebuild_equals_the_reference_encoder(engine_con):
    stats = {"P.age": [30.0, 10.0], "P.score": [3.0, 2.0], "Q.age": [0.0, 100.0]}
    maps = {"P.kind": {"B": 0, "a": 1, "missing": 2}, "Q.kind": {"B": 5}}
    numeric, category, datetimes, texts = ["age", "score", "raw"], ["kind"], ["born"], ["note"]
    frame = PEOPLE.assign(raw=[0.5, -1.0, 2.0, None, 3.0])
    x, keys = reference_features(frame, stats, maps, numeric, category, datetimes, texts)
    assert keys.index("note_dim_10") < keys.index("note_dim_2")
    engine_con.register("people", frame.assign(idx=np.arange(len(frame)), id=[f"p{i}" for i in range(len(frame))]))
    engine_con.execute("""CREATE OR REPLACE TABLE nodes AS SELECT idx::BIGINT AS idx, id,
        [TRY_CAST(age AS DOUBLE), TRY_CAST(score AS DOUBLE), TRY_CAST(raw AS DOUBLE)] AS num,
        [coalesce(kind, 'missing')] AS cat, [born::TIMESTAMP] AS ts, [note] AS txt FROM people""")
    engine_con.execute("CREATE OR REPLACE TABLE edges (s BIGINT, d BIGINT)")
    model = linear_model(x.shape[1], 1)
    got = predictions(engine_con, {
        "model": model, "task": "regression",
        "transformer": json.dumps({"category": category, "continuous": numeric, "datetime": datetimes,
                                   "integer": [], "text": texts, "category_maps": maps, "continuous_stats": stats,
                                   "text_dims": {"P.note": 16}}),
        "layout": layout(numeric, category, datetimes, texts)})
    np.testing.assert_allclose([r[3] for r in got], ort_logits(model, x, [])[:, 0], rtol=1e-5, atol=1e-5)


def test_transformer_json_as_the_host_writes_it(engine_con):
    """NaN statistics and escaped non-ASCII category texts, as json.dumps gives them."""
    maps = {"P.kind": {"\u00e9t\u00e9": 0, "\U0001f600": 1, "missing": 2}}
    text = json.dumps({"category": ["kind"], "continuous": ["age"], "datetime": [], "integer": [], "text": [],
                       "category_maps": maps,
                       "continuous_stats": {"Q.age": [float("nan"), float("inf")], "P.age": [1.0, 1.0]},
                       "text_dims": {}})
    assert "\\ud83d\\ude00" in text and "NaN" in text and "Infinity" in text
    engine_con.execute("""CREATE OR REPLACE TABLE nodes AS SELECT * FROM (VALUES
        (0::BIGINT, 'a', [1.0]::DOUBLE[], ['été'], []::TIMESTAMP[], []::VARCHAR[]),
        (1, 'b', [1.0], ['😀'], [], []), (2, 'c', [1.0], [NULL], [], [])) t(idx, id, num, cat, ts, txt)""")
    engine_con.execute("CREATE OR REPLACE TABLE edges (s BIGINT, d BIGINT)")
    w = np.array([[0.0], [1.0]], dtype=np.float32)  # keys: age, kind
    got = predictions(engine_con, {"model": linear_model(2, 1, weights=w), "transformer": text,
                                   "layout": layout(["age"], ["kind"]), "task": "regression"})
    b = onnx.numpy_helper.to_array(onnx.load_from_string(linear_model(2, 1, weights=w)).graph.initializer[1])[0]
    np.testing.assert_allclose([r[3] for r in got], np.array([0.0, 1.0, 2.0]) + b, rtol=1e-6)


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_torch_network_export(engine_con, tmp_path):
    torch = pytest.importorskip("torch", reason="the export test needs torch")
    pyg = pytest.importorskip("torch_geometric.nn", reason="the export test needs torch_geometric")

    class Net(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.c1, self.c2 = pyg.SAGEConv(4, 8), pyg.SAGEConv(8, 3)

        def forward(self, x, edge_index):
            return self.c2(self.c1(x, edge_index).relu(), edge_index)

    torch.manual_seed(0)
    x, edges = random_graph(40, 120, 4, seed=9)
    path = tmp_path / "net.onnx"
    with torch.no_grad():
        torch.onnx.export(Net().eval(), (torch.zeros(40, 4), torch.tensor(edges.T.copy())), str(path),
                          input_names=["x", "edge_index"], output_names=["logits"],
                          dynamic_shapes={"x": {0: torch.export.Dim.DYNAMIC},
                                          "edge_index": {1: torch.export.Dim.DYNAMIC}},
                          opset_version=17, dynamo=True, external_data=False)
    load_numeric(engine_con, x, edges)
    for model, tol in ((path.read_bytes(), 1e-5), (quantised(path.read_bytes(), tmp_path), 1e-3)):
        got = infer(engine_con, model, 4)
        np.testing.assert_allclose([r[1] for r in got], softmax(ort_logits(model, x, edges))[:, 1], atol=tol)


def test_result_types(engine_con):
    load_numeric(engine_con, np.ones((2, 2), dtype=np.float32), [])
    params = {"model": linear_model(2, 2), "transformer": transformer(), "layout": layout(["c0", "c1"]),
              "task": "regression"}
    types, res = engine_con.execute("SELECT typeof(res), res FROM (" + RESULT_SQL + ")", params).fetchone()
    assert types == ('STRUCT("error" VARCHAR, predictions STRUCT(id VARCHAR, probs DOUBLE, predicted_labels INTEGER, '
                     'predicted_value DOUBLE)[])')
    assert res["error"] is None and [p["id"] for p in res["predictions"]] == ["n0", "n1"]


def unknown_operator_model():
    graph = helper.make_graph(
        [helper.make_node("Softmax", ["x"], ["logits"])], "softmax",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n", 2])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["n", 2])])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)]).SerializeToString()


def constant_model(ops, fill=900_000_000):
    """A model of a few bytes whose first value is ConstantOfShape([fill]), then `ops` (each an
    operator over the previous value and that constant), then the output `logits`."""
    nodes = [helper.make_node("ConstantOfShape", ["n"], ["v0"])]
    for i, op in enumerate(ops):
        nodes.append(helper.make_node(op, [f"v{i}", "v0"], [f"v{i + 1}"]))
    nodes.append(helper.make_node("Gemm", ["x", "w"], ["logits"]))
    graph = helper.make_graph(
        nodes, "constant", [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n", 2])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["n", 2])],
        initializer=[numpy_helper.from_array(np.array([fill], dtype=np.int64), "n"),
                     numpy_helper.from_array(np.eye(2, dtype=np.float32), "w")])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)]).SerializeToString()


def scalar_model(op):
    """An operator with an axis over rank-0 tensors."""
    scalar = numpy_helper.from_array(np.array(1.0, dtype=np.float32), "s")
    index = numpy_helper.from_array(np.array(0, dtype=np.int64), "i")
    node = {"Concat": helper.make_node("Concat", ["s", "s"], ["c"], axis=0),
            "ScatterElements": helper.make_node("ScatterElements", ["s", "i", "s"], ["c"], axis=0,
                                                reduction="add")}[op]
    graph = helper.make_graph(
        [node, helper.make_node("Gemm", ["x", "x"], ["logits"], transB=1)], "scalar",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n", 2])],
        [helper.make_tensor_value_info("c", TensorProto.FLOAT, None)], initializer=[scalar, index])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)]).SerializeToString()


def refusal(con, sql, params):
    (res,) = con.execute("SELECT res FROM (" + sql + ")", params).fetchone()
    assert res["predictions"] == []
    return res["error"]


@pytest.mark.parametrize("case,message", [
    ("tampered", "the model is not a valid ONNX file"),
    ("unknown_operator", "the model uses the operator Softmax, which the engine does not run"),
    ("width", "the model takes 3 features a node, but the transformer rebuilds 2 for P"),
    ("repeated_index", "the index 1 is given to two node rows"),
    ("unequal_task", "its argument 'task' differs between rows"),
    ("null_model", "its argument 'model' is NULL"),
    ("embedded_text", "rebuilds only hashed text (width 16)"),
    ("edge_outside", "names a row index outside the 2 node rows"),
    ("memory", "operator ConstantOfShape needs 3600000000 more bytes of tensors beside the"),
    ("memory_text", "its argument 'memory_limit' ('lots') is not an amount of memory"),
])
def test_refusals_are_the_result(engine_con, case, message):
    load_numeric(engine_con, np.ones((2, 2), dtype=np.float32), [])
    model, tr, lay = sage_model(2, 4, 2), transformer(), layout(["c0", "c1"])
    sql, params = RESULT_SQL, {"task": "multiclass_classification"}
    if case == "tampered":
        model = model[: len(model) // 2]
    elif case == "unknown_operator":
        model = unknown_operator_model()
    elif case == "width":
        model = sage_model(3, 4, 2)
    elif case == "repeated_index":
        engine_con.execute("UPDATE nodes SET idx = 1")
    elif case == "unequal_task":
        sql = sql.replace("$task", "CASE WHEN idx = 1 THEN 'regression' ELSE 'binary_classification' END")
        params = {}
    elif case == "embedded_text":
        tr, lay = transformer(text_dims={"P.note": 384}), layout(["c0", "c1"], text=["note"])
        engine_con.execute("UPDATE nodes SET txt = ['words']")
    elif case == "edge_outside":
        engine_con.execute("INSERT INTO edges VALUES (0, 7)")
    elif case == "null_model":
        sql = sql.replace("$model", "CASE WHEN idx = 1 THEN NULL ELSE $model END")
    elif case == "memory":
        model = constant_model(["Add", "Add"])
        engine_con.execute("SET memory_limit = '1GB'")
    elif case == "memory_text":
        sql = sql.replace("current_setting('memory_limit')", "'lots'")
    params.update(model=model, transformer=tr, layout=lay)
    assert message in refusal(engine_con, sql, params)


@pytest.mark.parametrize("case", ["tampered", "repeated_index", "null_task"])
def test_a_refusal_leaves_the_callers_transaction_open(engine_con, case):
    load_numeric(engine_con, np.ones((2, 2), dtype=np.float32), [])
    engine_con.execute("CREATE TABLE kept (k INTEGER)")
    engine_con.begin()
    engine_con.execute("INSERT INTO kept VALUES (1)")
    model, sql = sage_model(2, 4, 2), RESULT_SQL
    if case == "tampered":
        model = model[:20]
    elif case == "repeated_index":
        engine_con.execute("UPDATE nodes SET idx = 0")
    else:
        sql = sql.replace("$task", "NULL")
    params = {"model": model, "transformer": transformer(), "layout": layout(["c0", "c1"])}
    if case != "null_task":
        params["task"] = "regression"
    assert refusal(engine_con, sql, params)
    engine_con.execute("INSERT INTO kept VALUES (2)")
    engine_con.commit()
    assert engine_con.execute("SELECT k FROM kept ORDER BY k").fetchall() == [(1,), (2,)]


CHILD = """
import sys, duckdb
con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
con.execute("LOAD '" + sys.argv[1].replace("'", "''") + "'")
con.execute("SET memory_limit = '" + sys.argv[3] + "'")
con.execute("CREATE TABLE nodes AS SELECT 0::BIGINT AS idx, 'a' AS id, [1.0, 2.0]::DOUBLE[] AS num, "
            "[]::VARCHAR[] AS cat, []::TIMESTAMP[] AS ts, []::VARCHAR[] AS txt")
con.execute("CREATE TABLE edges (s BIGINT, d BIGINT)")
layout = '{"concept": "P", "numeric": ["a", "b"], "category": [], "datetime": [], "text": []}'
(res,) = con.execute("SELECT res FROM (" + sys.stdin.read() + ")",
                     {"model": open(sys.argv[2], "rb").read(), "transformer": "{}", "layout": layout,
                      "task": "regression"}).fetchone()
print(res["error"])
"""


# Each of these once ended the process (a segmentation fault, or gigabytes asked of the system; the
# 900-million constant is a model of under 200 bytes): run in a child, each is a refusal the caller
# reads.
@pytest.mark.parametrize("make,memory,message", [
    (lambda: scalar_model("Concat"), "1GB", "operator Concat: axis 0 of a scalar, which has no axis"),
    (lambda: scalar_model("ScatterElements"), "1GB", "operator ScatterElements: axis 0 of a scalar, which has no axis"),
    (lambda: constant_model(["Add", "Add"]), "1GB", "operator ConstantOfShape needs 3600000000 more bytes"),
    (lambda: constant_model(["Add", "Add"], fill=30_000_000), "256MB", "operator Add needs 120000000 more bytes"),
], ids=["concat_scalar", "scatter_scalar", "constant_of_900m", "adds_past_the_limit"])
def test_crash_shapes_are_refused_in_a_child(engine_path, tmp_path, make, memory, message):
    model = tmp_path / "m.onnx"
    model.write_bytes(make())
    run = subprocess.run([sys.executable, "-c", CHILD, engine_path, str(model), memory], input=RESULT_SQL,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    assert message in run.stdout


def test_no_rows_give_no_predictions(engine_con):
    load_numeric(engine_con, np.zeros((0, 2), dtype=np.float32), [])
    assert infer(engine_con, sage_model(2, 4, 2), 2) == []


@pytest.mark.parametrize("shape", [
    "OVER ()", "OVER (ORDER BY idx ROWS BETWEEN 1 PRECEDING AND CURRENT ROW)", "ORDER BY idx", "DISTINCT",
    "FILTER (WHERE idx < 3)", "GROUP BY idx % 2",
])
def test_other_call_shapes_keep_the_process(engine_con, shape):
    """The aggregate reads only each call's first state, so DuckDB's other shapes give an answer
    or an error, never a crash."""
    x, edges = random_graph(5, 8, 2, seed=5)
    load_numeric(engine_con, x, edges)
    args = ("$model, $transformer, $layout, 'regression', '1 GiB', idx, id, num, cat, ts, txt, NULL::BIGINT, "
            "NULL::BIGINT")
    call = {"ORDER BY idx": f"vesk_gnn_infer({args} ORDER BY idx)", "DISTINCT": f"vesk_gnn_infer(DISTINCT {args})",
            "GROUP BY idx % 2": f"vesk_gnn_infer({args})"}.get(shape, f"vesk_gnn_infer({args}) {shape}")
    sql = f"SELECT {call} FROM nodes" + (" GROUP BY idx % 2" if shape.startswith("GROUP") else "")
    params = {"model": linear_model(2, 1), "transformer": transformer(), "layout": layout(["c0", "c1"])}
    try:
        rows = engine_con.execute(sql, params).fetchall()
    except duckdb.Error:
        return
    assert all(r[0] is None or isinstance(r[0]["predictions"], list) for r in rows)
    assert engine_con.execute("SELECT 1").fetchone() == (1,)
