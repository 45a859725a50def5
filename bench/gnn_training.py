"""Graph-network training, three ways, in one run: a two-community graph of 100,000 nodes and
1,000,000 edges (90 % inside a community), 32 weakly informative features, half the nodes
labelled and a quarter held out. The same two-layer network (hidden 32, Adam 0.01) is trained by
(a) a hand-written torch_geometric script, (b) `train_gnn_local` on the prepared dictionaries and
(c) `train_gnn_numpy`. Time per epoch is (time at 20 epochs - time at 5) / 15, median of three;
held-out accuracy after 20 epochs. Prints both, the ratios (b)/(a) and (c)/(a) (goals 1.0 and
1.0), and exits 1 when an accuracy differs from (a)'s by more than 0.02.

    .venv/bin/python bench/gnn_training.py [threads ...]

Each thread count (default: every core, then 2) runs in its own process pinned to that many
cores, torch set to as many threads.
"""
import contextlib
import io
import os
import subprocess
import sys

import numpy as np
import pandas as pd

NODES, EDGES, FEATURES, HIDDEN, LR = 100_000, 1_000_000, 32, 32, 0.01
SHORT, LONG, REPETITIONS = 5, 20, 3
SIGNAL = 0.15  # per-feature shift of a community's mean: weak for one node, strong over its neighbours
TOLERANCE = 0.02


def graph(seed=0):
    rng = np.random.default_rng(seed)
    labels = rng.integers(0, 2, NODES)
    x = (rng.normal(size=(NODES, FEATURES)) + SIGNAL * (2 * labels[:, None] - 1)).astype(np.float32)
    by_label = [np.flatnonzero(labels == k) for k in (0, 1)]
    src = rng.integers(0, NODES, EDGES)
    same = rng.random(EDGES) < 0.9
    want = np.where(same, labels[src], 1 - labels[src])
    dst = np.empty(EDGES, dtype=np.int64)
    for k in (0, 1):
        rows = np.flatnonzero(want == k)
        dst[rows] = rng.choice(by_label[k], size=len(rows))
    order = rng.permutation(NODES)
    train, held = order[: NODES // 2], order[NODES // 2 : NODES // 2 + NODES // 4]
    return x, labels, src, dst, train, held


def run(threads):
    import torch
    import torch_geometric.nn as pyg

    from kelvo_duckdb.reasoners.predictive import predictive_nn as pnn
    from kelvo_duckdb.reasoners.predictive import predictive_numpy as pn
    from timing import medians

    torch.set_num_threads(threads)
    x, labels, src, dst, train, held = graph()
    ids = np.arange(NODES)
    features = {"N": x}
    pairs = list(zip(src.tolist(), dst.tolist()))
    edges = {("N", "to", "N"): pairs}
    index = {"N": {i: i for i in range(NODES)}}
    train_df = pd.DataFrame({"id": ids[train], "label": labels[train]})
    val_df = pd.DataFrame({"id": [], "label": []})
    known = np.full(NODES, -1, dtype=np.int64)
    known[train] = labels[train]
    high = {
        k: h <= pnn.HETEROPHILY_THRESHOLD
        for k, h in pn.classify_relationship_homophily_numpy({"N": known}, edges).items()
    }

    class Sage(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.conv1 = pyg.SAGEConv(FEATURES, HIDDEN)
            self.conv2 = pyg.SAGEConv(HIDDEN, 2)

        def forward(self, x, edge_index):
            return self.conv2(self.conv1(x, edge_index).relu(), edge_index)

    tx, edge_index = torch.from_numpy(x), torch.from_numpy(np.stack([src, dst]))
    ty, tmask = torch.from_numpy(labels), torch.from_numpy(train)
    held_y = labels[held]
    accuracy = {}

    def by_hand(epochs):
        model = Sage()
        opt = torch.optim.Adam(model.parameters(), lr=LR)
        loss_fn = torch.nn.CrossEntropyLoss()
        model.train()
        for _ in range(epochs):
            opt.zero_grad()
            loss = loss_fn(model(tx, edge_index)[tmask], ty[tmask])
            loss.backward()
            opt.step()
        model.eval()
        with torch.no_grad():
            pred = model(tx, edge_index).argmax(-1).numpy()
        accuracy["a"] = np.mean(pred[held] == held_y)

    def local(epochs):
        hp = {"hidden_channels": HIDDEN, "n_epochs": epochs, "lr": LR}
        with contextlib.redirect_stdout(io.StringIO()):
            model, data = pnn.train_gnn_local(features, edges, train_df, val_df, "N", "classification", index, hp)
        _, pred, _ = pnn.evaluate_gnn_local(model, data, ids[held].tolist(), index, "N", "classification")
        accuracy["b"] = np.mean(np.array(pred) == held_y)

    def array(epochs):
        hp = {"hidden_channels": HIDDEN, "n_epochs": epochs, "lr": LR}
        model, state = pn.train_gnn_numpy(
            features, edges, train_df, val_df, "N", "classification", index, hp, relation_high_pass=high,
            threads=threads,
        )
        _, pred, _ = pn.evaluate_gnn_numpy(model, state, ids[held].tolist(), index, "N", "classification")
        accuracy["c"] = np.mean(np.array(pred) == held_y)

    sides = [by_hand, local, array]
    short = medians([lambda f=f: f(SHORT) for f in sides], REPETITIONS)
    long = medians([lambda f=f: f(LONG) for f in sides], REPETITIONS)
    per_epoch = [(b - a) / (LONG - SHORT) for a, b in zip(short, long)]
    form = "high-pass" if high[("N", "to", "N")] else "low-pass"
    print(f"threads {threads} ({NODES:,} nodes, {EDGES:,} edges, {form} relation)")
    for name, key, t in zip(["(a) torch_geometric", "(b) train_gnn_local", "(c) train_gnn_numpy"], "abc", per_epoch):
        print(f"  {name:22s} {t * 1000:8.1f} ms/epoch   held-out accuracy {accuracy[key]:.4f}")
    print(f"  (b)/(a) {per_epoch[1] / per_epoch[0]:.2f} (goal 1.0)   (c)/(a) {per_epoch[2] / per_epoch[0]:.2f} (goal 1.0)")
    off = [k for k in "bc" if abs(accuracy[k] - accuracy["a"]) > TOLERANCE]
    if off:
        print(f"  accuracy of {', '.join(off)} differs from (a)'s by more than {TOLERANCE}")
    return 1 if off else 0


def main(argv):
    if argv[:1] == ["--child"]:
        return run(int(argv[1]))
    counts = [int(a) for a in argv] or [len(os.sched_getaffinity(0)), 2]
    status = 0
    for n in counts:
        env = dict(os.environ, OMP_NUM_THREADS=str(n))
        cpus = ",".join(str(c) for c in sorted(os.sched_getaffinity(0))[:n])
        cmd = ["taskset", "-c", cpus, sys.executable, __file__, "--child", str(n)]
        status |= subprocess.run(cmd, env=env).returncode
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
