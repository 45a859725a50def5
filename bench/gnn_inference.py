"""Native graph-network inference beside ONNX Runtime, in one run: 100,000 nodes (16 numeric, 2
category and 1 text column), 1,000,000 edges, a two-layer mean-aggregation network trained a few
epochs and exported float32 and INT8. (a) ONNX Runtime's `run` on x and edge_index in memory
against `vesk_gnn_infer` over a table of those rows (features rebuilt from the raw values). The
answers must agree (1e-4, INT8 1e-3; exit 1 otherwise). Prints the times (median of three) and
the ratios ours/peer.

The library's road, `run_onnx_inference` from the model's tables against the host's own, is not
measured here yet."""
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
  SELECT unnest(vesk_gnn_infer($model, $transformer, $layout, 'multiclass_classification',
                               idx, id, num, cat, ts, txt, src, dst)) AS r
  FROM (SELECT idx, id, [{num}] AS num, [{cat}] AS cat, []::TIMESTAMP[] AS ts, [note] AS txt,
               NULL::BIGINT AS src, NULL::BIGINT AS dst FROM nodes
        UNION ALL SELECT NULL, NULL, NULL, NULL, NULL, NULL, s, d FROM edges))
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
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
