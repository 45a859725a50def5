"""The user's road of graph-network prediction against a hand-written script, in one run, over a
two-community graph of 100,000 nodes and 1,000,000 edges held in DuckDB tables (32 weakly
informative features, half the nodes labelled, a quarter held out):

(a) by hand: nodes and edges read through Arrow, features standardised, a `HeteroData` built, the
    same two-layer network (hidden 32, Adam 0.01) trained 20 epochs with torch_geometric, the
    predictions written by `CREATE TABLE ... AS` and one `UPDATE`;
(b) `GNN(...).fit()` then `predictions(Node)`, torch training;
(c) the same with the array backend (the torch flag patched off).

Every side runs once first, and the run stops (exit 1) unless the three prediction tables hold the
same ids with held-out accuracies within 0.02; then the median of three, every side on THREADS
threads (torch's and the database's, which the array backend takes). Prints the times and the
ratios (b)/(a) and (c)/(a), goal 1.0 each.

    .venv/bin/python bench/gnn_fit.py
"""
import contextlib
import io
import sys

import numpy as np
import pandas as pd

import kelvo_duckdb as kd
from kelvo_duckdb import Float, ForeignKey, Integer, String
from kelvo_duckdb.reasoners.graph import Graph
from kelvo_duckdb.reasoners.predictive import GNN, PropertyTransformer
from kelvo_duckdb.reasoners.predictive import predictive as front
from kelvo_duckdb.reasoners.predictive import predictive_nn as pnn

from gnn_training import EDGES, FEATURES, HIDDEN, LR, NODES, graph
from timing import medians

EPOCHS, REPETITIONS, TOLERANCE, THREADS = 20, 3, 0.02, 3
COLUMNS = [f"f{i}" for i in range(FEATURES)]


def load(m):
    x, labels, src, dst, train, held = graph()
    fold = np.full(NODES, "none", dtype=object)
    fold[train], fold[held] = "train", "held"
    nodes = pd.DataFrame(x.astype(np.float64), columns=COLUMNS)
    nodes.insert(0, "id", np.arange(NODES, dtype=np.int64))
    nodes["label"], nodes["fold"] = labels.astype(np.int64), fold
    links = pd.DataFrame({"eid": np.arange(EDGES, dtype=np.int64), "src": src, "dst": dst})
    for name, frame in (("node", nodes), ("link", links)):
        m.con.register("bench_frame", frame)
        m.con.execute(f"CREATE TABLE {name} AS SELECT * FROM bench_frame")
        m.con.unregister("bench_frame")
    m.con.execute("ALTER TABLE node ADD COLUMN hand_label BIGINT")


def declare(m):
    node = m.Concept("Node", table_name="node", identify_by={"id": Integer})
    for c in COLUMNS:
        m.Property(f"{node} has {Float:{c}}")
    node.label = m.Property(f"{node} has {Integer:label}")
    node.fold = m.Property(f"{node} has {String:fold}")
    link = m.Concept("Link", table_name="link", identify_by={"eid": Integer})
    link.src = m.Property(f"{link} has src {node:src}", mapped_to=ForeignKey("src"))
    link.dst = m.Property(f"{link} has dst {node:dst}", mapped_to=ForeignKey("dst"))
    g = Graph(m, directed=False, weighted=False, node_concept=node, edge_concept=link,
              edge_src_relationship=link.src, edge_dst_relationship=link.dst)
    return node, g


def by_hand(m):
    import torch
    import torch_geometric.nn as pyg
    from torch_geometric.data import HeteroData

    nodes = m.con.execute("SELECT id, " + ", ".join(COLUMNS) + ", label, fold FROM node").to_arrow_table()
    edges = m.con.execute("SELECT src, dst FROM link").to_arrow_table()
    ids = nodes["id"].to_numpy()
    x = np.column_stack([nodes[c].to_numpy() for c in COLUMNS])
    x = ((x - x.mean(0)) / np.where(x.std(0) > 0, x.std(0), 1.0)).astype(np.float32)
    order = np.argsort(ids)
    src = order[np.searchsorted(ids, edges["src"].to_numpy(), sorter=order)]
    dst = order[np.searchsorted(ids, edges["dst"].to_numpy(), sorter=order)]
    data = HeteroData()
    data["Node"].x = torch.from_numpy(x)
    data["Node", "to", "Node"].edge_index = torch.from_numpy(np.stack([np.r_[src, dst], np.r_[dst, src]]))
    labels = torch.from_numpy(nodes["label"].to_numpy())
    mask = torch.from_numpy(nodes["fold"].to_numpy(zero_copy_only=False) == "train")
    etype = ("Node", "to", "Node")

    class Net(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.conv1 = pyg.HeteroConv({etype: pyg.SAGEConv(FEATURES, HIDDEN)})
            self.conv2 = pyg.HeteroConv({etype: pyg.SAGEConv(HIDDEN, 2)})

        def forward(self, x_dict, edge_index_dict):
            h = {k: v.relu() for k, v in self.conv1(x_dict, edge_index_dict).items()}
            return self.conv2(h, edge_index_dict)

    net = Net()
    opt = torch.optim.Adam(net.parameters(), lr=LR)
    net.train()
    for _ in range(EPOCHS):
        opt.zero_grad()
        out = net(data.x_dict, data.edge_index_dict)["Node"]
        torch.nn.functional.cross_entropy(out[mask], labels[mask]).backward()
        opt.step()
    net.eval()
    with torch.no_grad():
        out = net(data.x_dict, data.edge_index_dict)["Node"]
    probs = torch.softmax(out, -1)[:, 1].numpy().astype(np.float64)
    frame = pd.DataFrame({"id": ids.astype(str), "probs": probs, "predicted_labels": out.argmax(-1).numpy(),
                          "predicted_value": 0.0})
    m.con.register("hand_frame", frame)
    m.con.execute("CREATE OR REPLACE TABLE hand_pred AS SELECT * FROM hand_frame")
    m.con.unregister("hand_frame")
    m.con.execute(
        "UPDATE node SET hand_label = p.predicted_labels FROM hand_pred p WHERE CAST(node.id AS VARCHAR) = p.id")
    return "hand_pred"


def user_road(m, node, g, train):
    gnn = GNN(graph=g, property_transformer=PropertyTransformer(continuous=[getattr(node, c) for c in COLUMNS]),
              train=train, n_epochs=EPOCHS, hidden_channels=HIDDEN, lr=LR)
    with contextlib.redirect_stdout(io.StringIO()):
        gnn.fit()
        gnn.predictions(node)
    return f"vesk_pred_{gnn.gnn_name}"


def held_out(m, table):
    ids, accuracy = m.con.execute(
        f"SELECT count(*), avg(CASE WHEN p.predicted_labels = n.label THEN 1.0 ELSE 0.0 END) FILTER "
        f"(WHERE n.fold = 'held') FROM {table} p JOIN node n ON p.id = CAST(n.id AS VARCHAR)").fetchone()
    same = m.con.execute(f"SELECT count(*) FROM (SELECT id FROM {table} EXCEPT SELECT id FROM hand_pred)").fetchone()
    return ids, float(accuracy), same[0]


def main():
    import torch
    import torch_geometric.data  # noqa: F401 - loaded before timing, as the library's road has it loaded
    import torch_geometric.nn  # noqa: F401

    torch.set_num_threads(THREADS)
    m = kd.Model("gnn_fit_bench")
    # Every side on one thread count: torch's, the database's, and so the array backend's.
    m.con.execute(f"SET threads = {THREADS}")
    load(m)
    node, g = declare(m)
    train = m.select(node.id, node.label).where(node.fold == "train")
    tables = {}

    def torch_road():
        tables["b"] = user_road(m, node, g, train)

    def array_road():
        saved = front.HAS_TORCH_PYG, pnn.HAS_TORCH_PYG
        front.HAS_TORCH_PYG = pnn.HAS_TORCH_PYG = False
        try:
            tables["c"] = user_road(m, node, g, train)
        finally:
            front.HAS_TORCH_PYG, pnn.HAS_TORCH_PYG = saved

    def hand():
        tables["a"] = by_hand(m)

    names = ["(a) by hand", "(b) GNN, torch", "(c) GNN, array backend"]
    sides = [hand, torch_road, array_road]

    def agreement():
        """Each side's held-out figures; False when a side's ids or accuracy differ from (a)'s."""
        hand_ids, hand_acc, _ = held_out(m, tables["a"])
        figures, agree = {}, True
        for name, key in zip(names, "abc"):
            ids, acc, missing = held_out(m, tables[key])
            figures[key] = (ids, acc)
            if ids != hand_ids or missing or abs(acc - hand_acc) > TOLERANCE:
                print(f"  {name}: ids or accuracy differ from (a)'s")
                agree = False
        return figures, agree

    for run in sides:
        run()
    if not agreement()[1]:
        return 1
    times = medians(sides, REPETITIONS)
    print(f"{NODES:,} nodes, {EDGES:,} edges, {EPOCHS} epochs, torch on {THREADS} threads, median of {REPETITIONS}")
    figures, agree = agreement()
    for name, key, t in zip(names, "abc", times):
        ids, acc = figures[key]
        print(f"  {name:24s} {t:8.2f} s   rows {ids:,}   held-out accuracy {acc:.4f}")
    print(f"  (b)/(a) {times[1] / times[0]:.2f} (goal 1.0)   (c)/(a) {times[2] / times[0]:.2f} (goal 1.0)")
    return 0 if agree else 1


if __name__ == "__main__":
    sys.exit(main())
