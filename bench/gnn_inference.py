"""Native graph-network inference beside ONNX Runtime, in one run: 100,000 nodes (16 numeric, 2
category and 1 text column), 1,000,000 edges, a two-layer mean-aggregation network trained a few
epochs and exported float32 and INT8. (a) ONNX Runtime's `run` on x and edge_index in memory
against `vesk_gnn_infer` over a table of those rows (features rebuilt from the raw values). The
answers must agree (1e-4, INT8 1e-3; exit 1 otherwise). Prints the times (median of three) and
the ratios ours/peer.

(b) The library's road: `run_onnx_inference` from the model's tables (a Person concept, its Knows
edges) against the host's road over the same tables: `transform`, the edge query's rows mapped to
indices in pandas, ONNX Runtime, and CREATE TABLE from the frame."""
import json
import os
import sys
import tempfile

import duckdb
import numpy as np
import pandas as pd

from timing import medians

import kelvo_duckdb

NODES, EDGES, NUMERIC, CATEGORIES = 100_000, 1_000_000, 16, 2
WORDS = ["alpha", "Beta", "gamma", "DELTA", "epsilon", "zeta", "eta", "theta", "iota", "kappa"]

SQL = """
SELECT r.id, r.probs FROM (
  SELECT unnest(res.predictions) AS r FROM (
    SELECT vesk_gnn_infer($model, $transformer, $layout, 'multiclass_classification', current_setting('memory_limit'),
                          idx, id, num, cat, ts, txt, src, dst) AS res
    FROM (SELECT idx, id, [{num}] AS num, [{cat}] AS cat, []::TIMESTAMP[] AS ts, [note] AS txt,
                 NULL::BIGINT AS src, NULL::BIGINT AS dst FROM nodes
          UNION ALL SELECT NULL, NULL, NULL, NULL, NULL, NULL, s, d FROM edges)))
"""


def djb2(word):
    h = 5381
    for b in word.encode("utf-8", "replace"):
        h = (h * 33 + (b - 256 if b >= 128 else b)) & 0xFFFFFFFF
    return h - 0x100000000 if h >= 0x80000000 else h


def data(rng):
    frame = pd.DataFrame({f"n{i}": rng.normal(size=NODES) for i in range(NUMERIC)})
    for c in range(CATEGORIES):
        frame[f"k{c}"] = rng.choice(["red", "green", "blue", "teal"], size=NODES)
    frame["note"] = [" ".join(rng.choice(WORDS, size=4)) for _ in range(NODES)]
    frame.insert(0, "id", [f"v{i}" for i in range(NODES)])
    frame.insert(0, "idx", np.arange(NODES, dtype=np.int64))
    edges = pd.DataFrame({"s": rng.integers(0, NODES, EDGES), "d": rng.integers(0, NODES, EDGES)})
    return frame, edges


def encode(frame, stats, maps):
    """The transformer's features of the rows: keys sorted, float32."""
    features = {}
    for i in range(NUMERIC):
        mean, std = stats[f"P.n{i}"]
        features[f"n{i}"] = (frame[f"n{i}"].to_numpy() - mean) / std
    for c in range(CATEGORIES):
        features[f"k{c}"] = frame[f"k{c}"].map(maps[f"P.k{c}"]).to_numpy(dtype=np.float64)
    emb = np.zeros((len(frame), 16))
    for r, text in enumerate(frame["note"]):
        for w in text.lower().split():
            emb[r, djb2(w) % 16] += 1.0
    for d in range(16):
        features[f"note_dim_{d}"] = emb[:, d]
    return np.column_stack([features[k] for k in sorted(features)]).astype(np.float32)


def trained_network(torch, x, edge_index):
    from torch_geometric.nn import SAGEConv

    class Net(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.c1, self.c2 = SAGEConv(x.shape[1], 32), SAGEConv(32, 3)

        def forward(self, x, edge_index):
            return self.c2(self.c1(x, edge_index).relu(), edge_index)

    torch.manual_seed(0)
    net = Net()
    xt, et = torch.tensor(x), torch.tensor(edge_index)
    y = torch.tensor((x[:, 0] > 0).astype(np.int64) + (x[:, 1] > 0).astype(np.int64))
    opt = torch.optim.Adam(net.parameters(), lr=0.01)
    for _ in range(3):
        opt.zero_grad()
        torch.nn.functional.cross_entropy(net(xt, et), y).backward()
        opt.step()
    return net.eval()


def export(torch, net, x, edge_index, path):
    with torch.no_grad():
        torch.onnx.export(net, (torch.tensor(x), torch.tensor(edge_index)), path, input_names=["x", "edge_index"],
                          output_names=["logits"],
                          dynamic_shapes={"x": {0: torch.export.Dim.DYNAMIC},
                                          "edge_index": {1: torch.export.Dim.DYNAMIC}},
                          opset_version=17, dynamo=True, external_data=False)


def main():
    try:
        import onnxruntime as ort
        import torch
        from onnxruntime.quantization import QuantType, quantize_dynamic
    except ImportError as e:
        print(f"gnn_inference: needs torch, torch_geometric and onnxruntime ({e})")
        return 1
    rng = np.random.default_rng(11)
    frame, edges = data(rng)
    stats = {f"P.n{i}": [float(frame[f"n{i}"].mean()), float(frame[f"n{i}"].std(ddof=0))] for i in range(NUMERIC)}
    maps = {f"P.k{c}": {t: i for i, t in enumerate(sorted(frame[f"k{c}"].unique()))} for c in range(CATEGORIES)}
    transformer = json.dumps({"category": [f"k{c}" for c in range(CATEGORIES)],
                              "continuous": [f"n{i}" for i in range(NUMERIC)], "datetime": [], "integer": [],
                              "text": ["note"], "category_maps": maps, "continuous_stats": stats,
                              "text_dims": {"P.note": 16}})
    layout = json.dumps({"concept": "P", "numeric": [f"n{i}" for i in range(NUMERIC)],
                         "category": [f"k{c}" for c in range(CATEGORIES)], "datetime": [], "text": ["note"]})
    x = encode(frame, stats, maps)
    edge_index = edges[["s", "d"]].to_numpy().T.copy()

    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    engine = os.path.join(os.path.dirname(kelvo_duckdb._kelvo.__file__), "vesk.duckdb_extension")
    con.execute("LOAD '" + engine.replace("'", "''") + "'")
    con.register("frame", frame)
    con.execute("CREATE TABLE nodes AS SELECT * FROM frame")
    con.register("edge_frame", edges)
    con.execute("CREATE TABLE edges AS SELECT s::BIGINT AS s, d::BIGINT AS d FROM edge_frame")
    sql = SQL.format(num=", ".join(f"n{i}" for i in range(NUMERIC)), cat=", ".join(f"k{c}" for c in range(CATEGORIES)))

    net = trained_network(torch, x, edge_index)
    failed = False
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "net.onnx")
        export(torch, net, x, edge_index, path)
        quantize_dynamic(model_input=path, model_output=path + ".quant", weight_type=QuantType.QInt8)
        print(f"{NODES:,} nodes, {EDGES:,} edges, {x.shape[1]} features; median of three")
        for name, model_path, tol in (("float32", path, 1e-4), ("int8", path + ".quant", 1e-3)):
            blob = open(model_path, "rb").read()
            sess = ort.InferenceSession(model_path, providers=["CPUExecutionProvider"])
            out = {}

            def peer():
                out["peer"] = sess.run(None, {"x": x, "edge_index": edge_index})[0]

            def ours():
                out["ours"] = con.execute(sql, {"model": blob, "transformer": transformer,
                                                "layout": layout}).fetchall()

            t_ours, t_peer = medians([ours, peer], 3)
            logits = out["peer"].astype(np.float64)
            p = np.exp(logits - logits.max(axis=1, keepdims=True))
            p = p[:, 1] / p.sum(axis=1)
            got = np.array([r[1] for r in out["ours"]])
            diff = float(np.max(np.abs(got - p)))
            ok = len(got) == NODES and diff <= tol
            failed |= not ok
            print(f"(a) {name}: vesk_gnn_infer {t_ours:.3f} s, onnxruntime run {t_peer:.3f} s, "
                  f"ours/peer {t_ours / t_peer:.2f}, max |diff| {diff:.2e}{'' if ok else '  MISMATCH'}")
    failed |= library_road(torch, ort, frame, edges)
    return 1 if failed else 0


class Estimator:
    """What graph data preparation, the export and the inference read of an estimator."""

    def __init__(self, graph, transformer):
        self.graph, self.model, self.property_transformer = graph, graph.model, transformer
        self.train_rel = self.val_rel = self.pretrained_model = None
        self.train_cname, self.task_type, self.gnn_name = "Person", "multiclass_classification", "bench"
        self.node_to_idx, self.idx_to_node, self.id_to_concept = {}, {}, {}
        self.features_dict, self.edge_index_dict = {}, {}


def people_model(frame, edges):
    from kelvo_duckdb import types as T
    from kelvo_duckdb.reasoners.graph import Graph
    from kelvo_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer

    m = kelvo_duckdb.Model("gnn_bench")
    person = m.Concept("Person", identify_by={"pid": T.String})
    for i in range(NUMERIC):
        m.Property(f"{person} has n{i} {T.Float:n{i}}")
    for c in range(CATEGORIES):
        m.Property(f"{person} has k{c} {T.String:k{c}}")
    m.Property(f"{person} has note {T.String:note}")
    knows = m.Concept("Knows", identify_by={"kid": T.Integer})
    knows.src = m.Relationship(f"{knows} has src {person}")
    knows.dst = m.Relationship(f"{knows} has dst {person}")
    raw = m.con._con
    values = ", ".join([f"n{i}" for i in range(NUMERIC)] + [f"k{c}" for c in range(CATEGORIES)] + ["note"])
    raw.register("bench_people", frame)
    raw.execute(f"INSERT INTO person (pid, {values}) SELECT id, {values} FROM bench_people")
    raw.unregister("bench_people")
    raw.register("bench_knows", edges.assign(k=np.arange(len(edges))))
    raw.execute("INSERT INTO knows SELECT k FROM bench_knows")
    raw.execute("INSERT INTO rel_knows_src_person SELECT k, 'v' || CAST(s AS VARCHAR) FROM bench_knows")
    raw.execute("INSERT INTO rel_knows_dst_person SELECT k, 'v' || CAST(d AS VARCHAR) FROM bench_knows")
    raw.unregister("bench_knows")
    graph = Graph(m, directed=True, weighted=False, node_concept=person, edge_concept=knows,
                  edge_src_relationship=knows.src, edge_dst_relationship=knows.dst)
    tr = PropertyTransformer(continuous=[getattr(person, f"n{i}") for i in range(NUMERIC)],
                             category=[getattr(person, f"k{c}") for c in range(CATEGORIES)], text=[person.note])
    return m, graph, tr


def hetero_network(torch, est):
    from torch_geometric.nn import SAGEConv, to_hetero

    class Net(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.c1, self.c2 = SAGEConv((-1, -1), 32), SAGEConv((-1, -1), 3)

        def forward(self, x, edge_index):
            return self.c2(self.c1(x, edge_index).relu(), edge_index)

    torch.manual_seed(0)
    x = {"Person": torch.tensor(est.features_dict["Person"], dtype=torch.float32)}
    key = ("Person", "to", "Person")
    e = {key: torch.tensor(np.asarray(est.edge_index_dict[key], dtype=np.int64).T.copy())}
    net = to_hetero(Net(), (["Person"], [key]), aggr="sum")
    feats = x["Person"].numpy()
    y = torch.tensor((feats[:, 0] > 0).astype(np.int64) + (feats[:, 1] > 0).astype(np.int64))
    with torch.no_grad():
        net(x, e)
    opt = torch.optim.Adam(net.parameters(), lr=0.01)
    for _ in range(3):
        opt.zero_grad()
        torch.nn.functional.cross_entropy(net(x, e)["Person"], y).backward()
        opt.step()
    return net.eval()


def host_road(ort, m, est, model_path, table):
    """Features by `transform`, edges mapped in pandas, ONNX Runtime, the table made from a frame."""
    from kelvo_duckdb.reasoners.predictive.predictive_data import get_edges_query

    con = m.con
    rows = con.execute("SELECT * FROM person").to_arrow_table()
    x = est.property_transformer.transform("Person", rows).astype(np.float32)
    ids = rows.column("pid").to_pylist()
    index = pd.Series(np.arange(len(ids)), index=ids)
    pairs = con.execute(get_edges_query(est.graph)).df()
    edge_index = np.vstack([index.reindex(pairs["src"]).to_numpy(), index.reindex(pairs["dst"]).to_numpy()])
    sess = ort.InferenceSession(model_path, providers=["CPUExecutionProvider"])
    z = sess.run(None, {"x": x, "edge_index": edge_index.astype(np.int64)})[0].astype(np.float64)
    p = np.exp(z - z.max(axis=1, keepdims=True))
    out = pd.DataFrame({"id": ids, "probs": p[:, 1] / p.sum(axis=1),
                        "predicted_labels": z.argmax(axis=1).astype(np.int32), "predicted_value": 0.0})
    con.execute(f"DROP TABLE IF EXISTS {table}")
    con._con.register("host_predictions", out)
    con.execute(f"CREATE TABLE {table} AS SELECT * FROM host_predictions")
    con._con.unregister("host_predictions")


def library_road(torch, ort, frame, edges):
    """(b): returns whether the answers disagreed."""
    import types

    from kelvo_duckdb.reasoners.predictive import predictive_data, predictive_onnx

    try:
        from kelvo_duckdb.reasoners.predictive import predictive_nn  # noqa: F401
    except ImportError:  # the trainers' flag, until they exist
        sys.modules["kelvo_duckdb.reasoners.predictive.predictive_nn"] = types.SimpleNamespace(HAS_TORCH_PYG=True)
    import onnxruntime.quantization as quantization

    m, graph, tr = people_model(frame, edges)
    est = Estimator(graph, tr)
    predictive_data.prepare_gnn_data(est)
    est.torch_model = hetero_network(torch, est)
    failed = False
    with tempfile.TemporaryDirectory() as tmp:
        quantize = quantization.quantize_dynamic
        quantization.quantize_dynamic = lambda **kw: None  # no INT8 file: the float32 one stays
        try:
            paths = {"float32": predictive_onnx.export_onnx(est, os.path.join(tmp, "f32.onnx"))}
        finally:
            quantization.quantize_dynamic = quantize
        paths["int8"] = predictive_onnx.export_onnx(est, os.path.join(tmp, "int8.onnx"))
        for name, tol in (("float32", 1e-4), ("int8", 1e-3)):
            est.onnx_model_path = paths[name]

            def ours():
                predictive_onnx.run_onnx_inference(est, "pred_ours", "Person", None, None,
                                                   use_cached_onnx_export=True)

            def peer():
                host_road(ort, m, est, paths[name], "pred_host")

            t_ours, t_peer = medians([ours, peer], 3)
            got = m.con.execute("SELECT count(*), max(abs(o.probs - h.probs)) FROM pred_ours o "
                                "JOIN pred_host h USING (id)").fetchone()
            ok = got[0] == NODES and got[1] is not None and got[1] <= tol
            failed |= not ok
            print(f"(b) {name}: run_onnx_inference {t_ours:.3f} s, host road {t_peer:.3f} s, "
                  f"ours/peer {t_ours / t_peer:.2f}, max |diff| {got[1]:.2e}{'' if ok else '  MISMATCH'}")
    m.con.close()
    return failed


if __name__ == "__main__":
    sys.exit(main())
