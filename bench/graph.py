"""Graph algorithms through the library beside igraph and networkx, in one run: (a) 20,000 nodes
with 100,000 random directed edges, (b) 200,000 nodes with 1,000,000, (c) a power-law graph of
1,000,000 edges; PageRank, weak components, single-source distances, the triangle count and
100-pivot betweenness on each, exact betweenness on 10,000 nodes and 50,000 edges. Ours runs
`to_df()` over the model's tables; igraph is built from the same arrays, its build timed with
each run; networkx ((a) only, betweenness with k=100) likewise. Answers must agree where they
are deterministic (exit 1 otherwise). Prints the medians and the ratios ours/igraph and
networkx/ours beside the goal, ours/igraph <= 1.0. The engine keeps a graph between statements
while the tables are unchanged, so the timed runs are its kept graph's: they still read every
table to fingerprint it. The first run of each algorithm on a workload, which gathers the tables
and builds the graph when no earlier one did, is shown apart ("ours 1st s").

    python bench/graph.py [repetitions]
"""
import math
import random
import sys
import time

import pandas as pd

sys.path.insert(0, __import__("os").path.dirname(__file__))
from timing import medians  # noqa: E402

import kelvo_duckdb as kd  # noqa: E402
from kelvo_duckdb import types as T  # noqa: E402
from kelvo_duckdb.model import Model  # noqa: E402

try:
    import igraph as ig
    import networkx as nx
except ImportError as missing:  # the peers are development requirements only
    sys.exit(f"bench/graph.py needs igraph and networkx: {missing}")


def random_edges(n, m, seed):
    rng = random.Random(seed)
    return n, [(rng.randrange(n), rng.randrange(n)) for _ in range(m)]


def power_law_edges(m, seed):
    g = ig.Graph.Barabasi(m // 4, 4, directed=True)
    rng = random.Random(seed)
    edges = [tuple(e) for e in g.get_edgelist()]
    rng.shuffle(edges)
    return g.vcount(), edges[:m]


def load(n, edges):
    """A model whose node and edge tables hold the graph, and the graph over them."""
    model = Model("bench_graph")
    node = model.Concept("Node", identify_by={"id": T.Integer})
    graph = kd.Graph(model, directed=True, weighted=False, node_concept=node)
    con = model.con
    frame = pd.DataFrame({"e": [str(i) for i in range(len(edges))], "a": [a for a, _ in edges],
                          "b": [b for _, b in edges]})
    con.register("bench_edges", frame)
    con.execute("INSERT INTO node SELECT range FROM range(?)", [n])
    con.execute("INSERT INTO edge SELECT e FROM bench_edges")
    con.execute("INSERT INTO rel_edge_src_node SELECT e, a FROM bench_edges")
    con.execute("INSERT INTO rel_edge_dst_node SELECT e, b FROM bench_edges")
    con.unregister("bench_edges")
    return model, graph


def ours(graph):
    source = graph.Node.ref("s")
    v, d = graph.Node.ref("v"), kd.Float.ref("d")
    return {
        # igraph solves PageRank exactly; this tolerance brings ours within 1e-4 of it
        "pagerank": lambda: graph.pagerank(tolerance=1e-9).to_df(),
        "components": lambda: graph.weakly_connected_component().to_df(),
        "distances": lambda: kd.where(graph.distance(from_=source)(source, v, d), source.id == 0).select(
            v.id, d).to_df(),
        "triangles": lambda: graph.num_triangles().to_df(),
        "betweenness": lambda: graph.betweenness_centrality(100).to_df(),
    }


def igraph_side(n, edges):
    def built():
        return ig.Graph(n=n, edges=edges, directed=True)

    return {
        "pagerank": lambda: built().pagerank(damping=0.85),
        "components": lambda: built().connected_components(mode="weak").membership,
        "distances": lambda: built().distances(source=[0], mode="out")[0],
        "triangles": lambda: len(built().as_undirected().simplify().list_triangles()),
        "betweenness": lambda: (lambda g: g.betweenness(sources=random.Random(7).sample(range(n), min(100, n))))(
            built()),
    }


def networkx_side(n, edges):
    def built():
        g = nx.MultiDiGraph()
        g.add_nodes_from(range(n))
        g.add_edges_from(edges)
        return g

    return {
        "pagerank": lambda: nx.pagerank(built(), alpha=0.85, tol=1e-9),
        "components": lambda: list(nx.weakly_connected_components(built())),
        "distances": lambda: nx.single_source_shortest_path_length(built(), 0),
        "triangles": lambda: sum(nx.triangles(nx.Graph(built().to_undirected())).values()) // 3,
        "betweenness": lambda: nx.betweenness_centrality(built(), k=min(100, n), seed=7),
    }


def agree(name, mine, theirs, n):
    """Whether the answers of a deterministic algorithm agree."""
    if name == "pagerank":
        got = mine.sort_values(mine.columns[0]).iloc[:, 1].tolist()
        return len(got) == n and all(math.isclose(a, b, rel_tol=1e-3, abs_tol=1e-7) for a, b in zip(got, theirs))
    if name == "components":
        got = mine.sort_values(mine.columns[0]).iloc[:, 1].tolist()
        pairs = {}
        return all(pairs.setdefault(a, b) == b for a, b in zip(got, theirs)) and len(set(got)) == len(set(theirs))
    if name == "distances":
        want = {v: float(x) for v, x in enumerate(theirs) if x != math.inf}
        return dict(zip(mine.iloc[:, 0], mine.iloc[:, 1])) == want
    if name == "triangles":
        return int(mine.iloc[0, 0]) == theirs
    return True  # sampled betweenness: the pivots differ


def main():
    repetitions = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    workloads = [("(a) 20k nodes, 100k edges", random_edges(20_000, 100_000, 1), True),
                 ("(b) 200k nodes, 1M edges", random_edges(200_000, 1_000_000, 2), False),
                 ("(c) power law, 1M edges", power_law_edges(1_000_000, 3), False)]
    failed = False
    print(f"{'workload':28} {'algorithm':12} {'ours 1st s':>10} {'ours s':>9} {'igraph s':>9} {'ours/ig':>8} "
          f"{'goal':>6} {'nx s':>9} {'nx/ours':>8}")

    def report(label, name, t_first, t_ours, t_ig, t_nx):
        nx_text = f"{t_nx:9.3f} {t_nx / t_ours:8.1f}" if t_nx is not None else ""
        print(f"{label:28} {name:12} {t_first:10.3f} {t_ours:9.3f} {t_ig:9.3f} {t_ours / t_ig:8.2f} {'<= 1.0':>6} "
              f"{nx_text}", flush=True)

    for label, (n, edges), with_networkx in workloads:
        model, graph = load(n, edges)
        mine, peer = ours(graph), igraph_side(n, edges)
        slow = networkx_side(n, edges) if with_networkx else {}
        for name in mine:
            start = time.perf_counter()
            first = mine[name]()
            t_first = time.perf_counter() - start
            if not agree(name, first, peer[name](), n):
                print(f"{label}: {name} disagrees with igraph")
                failed = True
            # networkx, slow, runs once beside one more run of each; ours/igraph is the repeated pair's
            times = medians([mine[name], peer[name]], repetitions)
            t_nx = medians([mine[name], peer[name], slow[name]], 1)[2] if name in slow else None
            report(label, name, t_first, times[0], times[1], t_nx)
        model.con.close()

    n, edges = random_edges(10_000, 50_000, 4)
    # igraph counts parallel edges as distinct shortest paths, networkx and ours do not
    edges = sorted({(a, b) for a, b in edges if a != b})
    model, graph = load(n, edges)
    exact = graph.betweenness_centrality(n)
    start = time.perf_counter()
    got = exact.to_df().sort_values("id").iloc[:, 1].tolist()
    t_first = time.perf_counter() - start
    ig_graph = ig.Graph(n=n, edges=edges, directed=True)
    scale = 1 / ((n - 1) * (n - 2))
    if not all(math.isclose(a, b * scale, rel_tol=1e-6, abs_tol=1e-12) for a, b in zip(got, ig_graph.betweenness())):
        print("exact betweenness disagrees with igraph")
        failed = True
    times = medians([exact.to_df, lambda: ig.Graph(n=n, edges=edges, directed=True).betweenness()], 1)
    report("10k nodes, 50k edges", "exact betw.", t_first, times[0], times[1], None)
    model.con.close()
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
