"""The engine's graph operator against networkx on seeded random graphs: each shape (directed or
not, weighted or not, parallel edges merged by each aggregator or kept) and each algorithm whose
answer is deterministic."""

import duckdb
import math
import random

import pytest

nx = pytest.importorskip("networkx", reason="networkx gives the reference answers")

SHAPES = [(directed, weighted, aggregator) for directed in (True, False) for weighted in (False, True)
          for aggregator in (None, "sum", "max", "min", "avg")]


def random_graph(seed, directed, weighted):
    rng = random.Random(seed)
    n = rng.randint(30, 60)
    edges = []
    for _ in range(rng.randint(n, 3 * n)):
        a, b = rng.randrange(n), rng.randrange(n)
        edges.append((a, b, round(rng.uniform(0.5, 3.0), 3) if weighted else 1.0))
    # parallel edges, both ways round too
    edges += [edges[i] for i in range(0, len(edges), 7)] + [(b, a, w) for a, b, w in edges[::11]]
    return n, edges


def reference_graph(n, edges, directed, weighted, aggregator):
    merge = {"sum": sum, "max": max, "min": min, "avg": lambda ws: sum(ws) / len(ws)}
    if aggregator is None:
        g = nx.MultiDiGraph() if directed else nx.MultiGraph()
        g.add_nodes_from(range(n))
        g.add_weighted_edges_from(edges)
        return g
    groups = {}
    for a, b, w in edges:
        groups.setdefault((a, b) if directed else tuple(sorted((a, b))), []).append(w)
    g = nx.DiGraph() if directed else nx.Graph()
    g.add_nodes_from(range(n))
    # an unweighted graph weighs a merged edge 1 as well
    g.add_weighted_edges_from((a, b, merge[aggregator](ws) if weighted else 1.0) for (a, b), ws in groups.items())
    return g


def run(con, algorithm, n, edges, directed, weighted, aggregator, params=()):
    options = [f"directed={int(directed)}", f"weighted={int(weighted)}", f"aggregator={aggregator or ''}",
               "edge_concept=Edge"] + [f"param_{k}={v}" for k, v in params]
    rows = con.execute("SELECT unnest(vesk_graph(?, ?, ?, ?, NULL), recursive := true)",
                       [algorithm, options, n, [{"a": a + 1, "b": b + 1, "w": w} for a, b, w in edges]]).fetchall()
    return [tuple(v for v in r if v is not None) for r in rows]


def simple_view(g):
    s = nx.Graph(g.to_undirected() if g.is_directed() else g)
    s.remove_edges_from(list(nx.selfloop_edges(s)))
    return s


def per_node(values):
    return sorted((v + 1, x) for v, x in dict(values).items())


def close(got, want, tol=1e-6):
    assert len(got) == len(want)
    for g, w in zip(sorted(got), sorted(want)):
        assert g[:-1] == w[:-1] and math.isclose(g[-1], w[-1], rel_tol=tol, abs_tol=tol), (g, w)


def degrees(g, kind, weighted):
    weight = "weight" if weighted else None
    if kind == "in":
        return per_node(g.in_degree(weight=weight) if g.is_directed() else g.degree(weight=weight))
    if kind == "out":
        return per_node(g.out_degree(weight=weight) if g.is_directed() else g.degree(weight=weight))
    return per_node(g.degree(weight=weight))


def neighbours(g, kind):
    out = set()
    for u in g:
        ends = set()
        if kind in ("all", "out"):
            ends |= set(g.successors(u) if g.is_directed() else g[u])
        if kind in ("all", "in"):
            ends |= set(g.predecessors(u) if g.is_directed() else g[u])
        out |= {(u + 1, v + 1) for v in ends}
    return sorted(out)


def components(g):
    label = {}
    for u in sorted(g):
        if u not in label:
            for v in nx.node_connected_component(g.to_undirected(), u):
                label[v] = len(set(label.values()) | {None}) - 1 if False else None
    order, out = {}, {}
    comps = list(nx.weakly_connected_components(g) if g.is_directed() else nx.connected_components(g))
    for u in sorted(g):
        c = next(i for i, comp in enumerate(comps) if u in comp)
        order.setdefault(c, len(order))
        out[u] = order[c]
    return per_node(out)


def diameter(g):
    s = simple_view(g)
    return max((nx.diameter(s.subgraph(c)) for c in nx.connected_components(s)), default=0)


def loop_view(g):
    """The undirected simple graph that keeps self-loops, which the neighbourhood scores read."""
    return nx.Graph(g.to_undirected() if g.is_directed() else g)


def scored_pairs(g):
    s = loop_view(g)
    return s, [(u, v) for u in s for v in s if u != v and set(nx.common_neighbors(s, u, v))]


def similarity(g, score):
    s, pairs = scored_pairs(g)
    if score == "cosine":
        return [(u + 1, v + 1, len(set(nx.common_neighbors(s, u, v))) / math.sqrt(len(s[u]) * len(s[v])))
                for u, v in pairs]
    scores = {"jaccard": nx.jaccard_coefficient, "adamic": nx.adamic_adar_index,
              "preferential": nx.preferential_attachment}[score](s, pairs)
    return [(u + 1, v + 1, float(x)) for u, v, x in scores]


def distances(g, weighted):
    out = []
    for u, lengths in nx.all_pairs_dijkstra_path_length(g, weight="weight" if weighted else lambda *_: 1):
        out += [(u + 1, v + 1, float(d)) for v, d in lengths.items()]
    return out


# (algorithm, parameters, the reference from (graph, weighted), exact or to a tolerance)
CASES = [
    ("num_nodes", (), lambda g, w: [(g.number_of_nodes(),)], None),
    ("num_edges", (), lambda g, w: [(g.number_of_edges(),)], None),
    ("degree", (), lambda g, w: degrees(g, "all", False), None),
    ("indegree", (), lambda g, w: degrees(g, "in", False), None),
    ("outdegree", (), lambda g, w: degrees(g, "out", False), None),
    ("weighted_degree", (), lambda g, w: degrees(g, "all", True), 1e-9),
    ("weighted_indegree", (), lambda g, w: degrees(g, "in", True), 1e-9),
    ("weighted_outdegree", (), lambda g, w: degrees(g, "out", True), 1e-9),
    ("degree_centrality", (), lambda g, w: per_node(nx.degree_centrality(g)), 1e-9),
    ("neighbor", (), lambda g, w: neighbours(g, "all"), None),
    ("inneighbor", (), lambda g, w: neighbours(g, "in"), None),
    ("outneighbor", (), lambda g, w: neighbours(g, "out"), None),
    ("pagerank", (("tolerance", 1e-10), ("max_iter", 1000)), lambda g, w: per_node(nx.pagerank(g, weight="weight", tol=1e-10, max_iter=1000)), 1e-5),
    ("betweenness_centrality", (("num_pivots", 1000),),
     lambda g, w: per_node(nx.betweenness_centrality(g, weight="weight" if w else None)), 1e-6),
    ("num_triangles", (), lambda g, w: [(sum(nx.triangles(simple_view(g)).values()) // 3,)], None),
    ("triangle_count", (), lambda g, w: per_node(nx.triangles(simple_view(g))), None),
    ("local_clustering_coefficient", (), lambda g, w: per_node(nx.clustering(simple_view(g))), 1e-9),
    ("average_clustering_coefficient", (), lambda g, w: [(nx.average_clustering(simple_view(g)),)], 1e-9),
    ("reachable", (), lambda g, w: sorted((u + 1, v + 1) for u in g for v in nx.descendants(g, u)), None),
    ("distance", (), lambda g, w: distances(g, w), 1e-9),
    ("weakly_connected_component", (), lambda g, w: components(g), None),
    ("is_connected", (), lambda g, w: [(nx.is_weakly_connected(g) if g.is_directed() else nx.is_connected(g),)],
     None),
    ("is_acyclic", (), lambda g, w: [(nx.is_directed_acyclic_graph(g) if g.is_directed() else nx.is_forest(g),)],
     None),
    ("min_bound", (), lambda g, w: [(diameter(g),)], None),
    ("max_bound", (), lambda g, w: [(diameter(g),)], None),
    ("jaccard_similarity", (), lambda g, w: similarity(g, "jaccard"), 1e-9),
    ("cosine_similarity", (), lambda g, w: similarity(g, "cosine"), 1e-9),
    ("adamic_adar", (), lambda g, w: similarity(g, "adamic"), 1e-9),
    ("preferential_attachment", (), lambda g, w: similarity(g, "preferential"), 1e-9),
    ("common_neighbor", (), lambda g, w: sorted((u + 1, v + 1, c + 1) for s, pairs in [scored_pairs(g)]
                                                 for u, v in pairs for c in nx.common_neighbors(s, u, v)), None),
    ("unique_triangle", (), lambda g, w: sorted(tuple(x + 1 for x in sorted(t)) for t in nx.enumerate_all_cliques(
        simple_view(g)) if len(t) == 3), None),
]


@pytest.mark.parametrize("shape", SHAPES, ids=lambda s: "{}-{}-{}".format(*s))
@pytest.mark.parametrize("case", CASES, ids=lambda c: c[0])
def test_each_algorithm_equals_networkx(engine_con, case, shape):
    algorithm, params, reference, tol = case
    directed, weighted, aggregator = shape
    for seed in (1, 2):
        n, edges = random_graph(seed * 31 + len(algorithm), directed, weighted)
        g = reference_graph(n, edges, directed, weighted, aggregator)
        got = run(engine_con, algorithm, n, edges, directed, weighted, aggregator, params)
        want = reference(g, weighted)
        if tol is None:
            assert sorted(got) == sorted(want), (algorithm, seed)
        else:
            close(got, want, tol)


@pytest.mark.parametrize("shape", [s for s in SHAPES if s[2] is not None], ids=lambda s: "{}-{}-{}".format(*s))
def test_eigenvector_centrality_equals_networkx(engine_con, shape):
    directed, weighted, aggregator = shape
    # a strongly connected core keeps the directed iteration well defined
    n, edges = random_graph(5, directed, weighted)
    edges += [(i, (i + 1) % n, 1.0) for i in range(n)]
    g = reference_graph(n, edges, directed, weighted, aggregator)
    got = run(engine_con, "eigenvector_centrality", n, edges, directed, weighted, aggregator,
              (("tolerance", 1e-12), ("max_iter", 5000)))
    want = per_node(nx.eigenvector_centrality(g, max_iter=5000, tol=1e-12, weight="weight"))
    close(got, want, 1e-6)


def cliques(count, size, seed):
    """Cliques in a ring, each joined to the next by one edge; the planted community of each node."""
    edges = [(c * size + i, c * size + j, 1.0) for c in range(count) for i in range(size) for j in range(i + 1, size)]
    edges += [(c * size, ((c + 1) % count) * size + 1, 1.0) for c in range(count)]
    random.Random(seed).shuffle(edges)
    return count * size, edges, [v // size for v in range(count * size)]


COMMUNITIES = ["louvain", "leiden", "label_propagation", "infomap"]


@pytest.mark.parametrize("algorithm", COMMUNITIES)
def test_community_methods_recover_joined_cliques(engine_con, algorithm):
    n, edges, planted = cliques(6, 6, 3)
    params = (("max_levels", 10),) if algorithm in ("louvain", "infomap") else ()
    first = run(engine_con, algorithm, n, edges, False, False, None, params)
    assert first == run(engine_con, algorithm, n, edges, False, False, None, params)
    labels = [label for _, label in sorted(first)]
    # labels 0, 1, ... by first node, which for these cliques is the planted numbering
    assert labels == planted


def planted_partition(seed):
    rng = random.Random(seed)
    groups, size = 8, 25
    edges = []
    for u in range(groups * size):
        for v in range(u + 1, groups * size):
            if rng.random() < (0.3 if u // size == v // size else 0.01):
                edges.append((u, v, 1.0))
    return groups * size, edges


def modularity(n, edges, labels):
    g = nx.Graph()
    g.add_nodes_from(range(n))
    g.add_edges_from((a, b) for a, b, _ in edges)
    communities = {}
    for v, label in labels:
        communities.setdefault(label, set()).add(v - 1)
    return nx.community.modularity(g, communities.values())


@pytest.mark.parametrize("algorithm, peer", [("louvain", "community_multilevel"), ("leiden", "community_leiden")])
def test_modularity_is_within_one_percent_of_igraph(engine_con, algorithm, peer):
    ig = pytest.importorskip("igraph", reason="igraph's community methods are the peer")
    n, edges = planted_partition(11)
    params = (("max_levels", 10),) if algorithm == "louvain" else ()
    ours = modularity(n, edges, run(engine_con, algorithm, n, edges, False, False, None, params))
    graph = ig.Graph(n=n, edges=[(a, b) for a, b, _ in edges])
    found = getattr(graph, peer)(**({"objective_function": "modularity", "n_iterations": -1} if peer ==
                                     "community_leiden" else {}))
    assert ours >= 0.99 * graph.modularity(found.membership)


ERRORS = [
    ("pagerank", ["param_damping_factor=abc"], "pagerank: option damping_factor has the value 'abc', which is not "
     "a number"),
    ("pagerank", ["param_max_iter=1.5"], "option max_iter has the value '1.5', which is not an integer"),
    ("pagerank", ["directed=yes"], "option directed has the value 'yes', which is neither 1 nor 0"),
    ("degree", ["aggregator=median"], "is none of sum, max, min, mean, avg"),
    ("degree", ["nonsense"], "option 'nonsense' is not name=value"),
    ("distance", ["weighted=1", "directed=1", "edge_concept=Road"], "over the edges of 'Road': an edge weighs -1"),
    ("pagerank", ["param_max_iter=1", "param_tolerance=0", "edge_concept=Road"], "over the edges of 'Road'"),
]


@pytest.mark.parametrize("algorithm, options, message", ERRORS)
def test_bad_options_and_graphs_are_refused_by_name(engine_con, algorithm, options, message):
    edges = [{"a": 1, "b": 2, "w": -1.0}, {"a": 2, "b": 3, "w": 2.0}]
    with pytest.raises(Exception, match="vesk_graph: ") as info:
        engine_con.execute("SELECT vesk_graph(?, ?, 3, ?, NULL)", [algorithm, options, edges]).fetchall()
    assert message in str(info.value)


def test_unknown_parameters_are_ignored_and_a_missing_weight_refused(engine_con):
    edges = [{"a": 1, "b": 2, "w": None}]
    assert run(engine_con, "num_edges", 2, [(0, 1, 1.0)], True, False, None, (("shiny", "x"),)) == [(1,)]
    with pytest.raises(Exception, match="an edge has no weight, and the graph is weighted"):
        engine_con.execute("SELECT vesk_graph('degree', ['weighted=1'], 2, ?, NULL)", [edges]).fetchall()


def test_diagnostics_report_the_last_run_that_asked(engine_con):
    run(engine_con, "pagerank", 3, [(0, 1, 1.0), (1, 2, 1.0)], True, False, None, (("diagnostic_info", 1),))
    import json
    report = json.loads(engine_con.execute("SELECT vesk_graph_diagnostics()").fetchone()[0])
    assert report["algorithm"] == "pagerank" and report["iterations"] >= 1 and report["residual"] >= 0


@pytest.mark.parametrize("threads", [1, 2, 64])
def test_a_run_takes_duckdbs_thread_count_up_to_the_cores(engine_con, threads):
    import json
    import os
    engine_con.execute(f"SET threads = {threads}")
    run(engine_con, "pagerank", 3, [(0, 1, 1.0), (1, 2, 1.0)], True, False, None, (("diagnostic_info", 1),))
    report = json.loads(engine_con.execute("SELECT vesk_graph_diagnostics()").fetchone()[0])
    assert report["threads"] == min(threads, len(os.sched_getaffinity(0)))


def ticked(con, algorithm, options, n, edges):
    """The call as the compiler writes it: ticks until the first non-NULL row."""
    return con.execute(
        "SELECT unnest(x.r, recursive := true) FROM (SELECT r FROM (SELECT vesk_graph(?, ?::VARCHAR[], ?, l.l, NULL, "
        "t.t) AS r FROM (SELECT ? AS l) AS l, range(9223372036854775807) AS t(t)) WHERE r IS NOT NULL LIMIT 1) AS x",
        [algorithm, options, n, [{"a": a + 1, "b": b + 1, "w": w} for a, b, w in edges]]).fetchall()


def test_the_ticked_form_answers_as_the_direct_one_and_keeps_refusals_for_the_caller(engine_con):
    edges = [(0, 1, 1.0), (1, 2, 2.0), (2, 0, 1.5), (2, 3, 1.0)]
    direct = engine_con.execute("SELECT unnest(vesk_graph('pagerank', ['directed=1'], 4, ?, NULL), recursive := true)",
                                [[{"a": a + 1, "b": b + 1, "w": w} for a, b, w in edges]]).fetchall()
    assert ticked(engine_con, "pagerank", ["directed=1"], 4, edges) == direct and len(direct) == 4
    assert engine_con.execute("SELECT vesk_graph_refusal()").fetchone() == (None,)
    options = ["directed=1", "param_max_iter=1", "param_tolerance=0", "edge_concept=Link"]
    assert ticked(engine_con, "pagerank", options, 4, edges) == []
    refusal = engine_con.execute("SELECT vesk_graph_refusal()").fetchone()[0]
    assert refusal.startswith("vesk_graph: pagerank over the edges of 'Link': it did not converge within max_iter=1")
    assert engine_con.execute("SELECT vesk_graph_refusal()").fetchone() == (None,)  # taken once
    # a bad option is refused when the statement binds, in either form
    for form in (lambda: ticked(engine_con, "pagerank", ["param_damping_factor=x"], 4, edges),
                 lambda: engine_con.execute("SELECT vesk_graph('nope', [], 1, NULL, NULL)").fetchall()):
        with pytest.raises(duckdb.BinderException, match="vesk_graph: "):
            form()


def row_print(con, rows, columns="a, b"):
    """The row print of rows given as a VALUES list."""
    return con.execute(f"SELECT vesk_graph_fingerprint({columns}) FROM (VALUES {rows}) AS t(a, b)").fetchone()[0]


LONG = "'" + "x" * 40 + "'"


@pytest.mark.parametrize("rows, same, other", [
    # rows in any order give one print, a row's columns in order
    ("(1, 'p'), (2, 'q')", "(2, 'q'), (1, 'p')", "(1, 'q'), (2, 'p')"),
    # NULL is neither the empty text nor a text that spells it
    ("(1, NULL)", "(1, NULL)", "(1, '')"),
    ("(1, NULL)", "(1, NULL)", "(1, 'NULL')"),
    # short texts are read by their length too; a long one by every byte
    ("(1, 'ab')", "(1, 'ab')", "(1, 'ab' || chr(0))"),
    (f"(1, {LONG})", f"(1, {LONG})", f"(1, {LONG[:-2]}y')"),
    # a row written twice is two rows
    ("(1, 'p')", "(1, 'p')", "(1, 'p'), (1, 'p')"),
])
def test_the_row_print_moves_with_the_rows_and_only_with_them(engine_con, rows, same, other):
    assert row_print(engine_con, rows) == row_print(engine_con, same) != row_print(engine_con, other)


def keyed(con, algorithm, keys, edges, sets="NULL", ticket=-1, options=("directed=1",), order=None):
    """The keyed call, its lists given as SQL, with the keys in key order apart when `order` is given
    (as the compiler writes it); the rows without NULLs."""
    apart = "" if order is None else f", {order}"
    rows = con.execute(
        f"SELECT unnest(x.r, recursive := true) FROM (SELECT r FROM (SELECT vesk_graph(?, ?::VARCHAR[], {keys}, "
        f"{edges}, {sets}, t.t, ?{apart}) AS r FROM range(9223372036854775807) AS t(t)) WHERE r IS NOT NULL "
        "LIMIT 1) AS x",
        [algorithm, list(options), ticket]).fetchall()
    return sorted(tuple(v for v in r if v is not None) for r in rows)


def edge_list(*edges):
    return "[" + ", ".join(f"{{'a': {a}, 'b': {b}, 'w': 1.0::DOUBLE}}" for a, b in edges) + "]"


@pytest.mark.parametrize("keys, edges, want", [
    # ends of another integer width, or a float that is the key's value, name the same node
    ("[10::INTEGER, 20, 30]", edge_list(("10::BIGINT", "20::BIGINT"), ("20::UTINYINT", "30::HUGEINT")),
     [(1, 1), (2, 1), (3, 0)]),
    ("[-0.0::DOUBLE, 1.5]", edge_list(("0.0::FLOAT", "1.5::FLOAT")), [(1, 1), (2, 0)]),
    ("[1.50::DECIMAL(9,2), 2.25]", edge_list(("1.50::DECIMAL(18,2)", "2.25::DECIMAL(18,2)")), [(1, 1), (2, 0)]),
    # an end that is no node, or unknown, drops its edge
    ("['a', 'b']", edge_list(("'a'", "'b'"), ("'a'", "'c'"), ("NULL", "'b'"), ("'b'", "'ab'")), [(1, 1), (2, 0)]),
    # a text is its every byte, past the length kept inline too
    (f"['{'k' * 20}', '{'k' * 19}x']", edge_list((f"'{'k' * 20}'", f"'{'k' * 19}x'"), (f"'{'k' * 19}y'", f"'{'k' * 20}'")),
     [(1, 1), (2, 0)]),
])
def test_the_keyed_form_finds_each_end_by_its_key(engine_con, keys, edges, want):
    assert keyed(engine_con, "outdegree", keys, edges) == want


def test_the_keyed_form_finds_members_and_refuses_what_it_cannot_read(engine_con):
    edges = edge_list(("'a'", "'b'"), ("'b'", "'c'"))
    members = "[{'kind': 2::TINYINT, 'a': 'c'}, {'kind': 2::TINYINT, 'a': 'z'}]"
    assert keyed(engine_con, "indegree", "['a', 'b', 'c']", edges, members, options=("directed=1", "param_of=x")) \
        == [(3, 1)]
    # an enumeration's keys are its labels' indexes
    engine_con.execute("CREATE TYPE colour AS ENUM ('red', 'green', 'blue')")
    assert keyed(engine_con, "outdegree", "['red'::colour, 'blue'::colour]",
                 edge_list(("'blue'::colour", "'red'::colour"), ("'green'::colour", "'red'::colour"))) == [(1, 0), (2, 1)]
    # keys of a type no hash reads are a refusal of the data, which leaves the transaction open
    engine_con.execute("BEGIN")
    assert keyed(engine_con, "outdegree", "[[1], [2]]", "NULL") == []
    assert "its node keys are of a type it does not read" in engine_con.execute(
        "SELECT vesk_graph_refusal()").fetchone()[0]
    engine_con.execute("COMMIT")
    # lists of another shape are refused when the statement binds
    for edges in ("[1, 2]", "[{'a': 1, 'b': 2}]", "[{'a': 1, 'b': 2, 'w': 'x'}]"):
        with pytest.raises(duckdb.BinderException, match="the keyed form takes a list of node keys"):
            keyed(engine_con, "outdegree", "[1, 2]", edges)


def by_key(keys, rows):
    """Rows whose first field is a position from 1 in `keys`, with that key in its place."""
    return sorted((keys[r[0] - 1],) + r[1:] for r in rows)


def test_keys_listed_apart_from_their_order_number_the_nodes_by_the_order(engine_con):
    """The answer's nodes are positions in the keys as listed; the numbering, which the community
    labels show, is the key order's, whichever order the keys are listed in and whether the graph
    is built or kept."""
    edges = edge_list(("'b'", "'c'"), ("'c'", "'a'"), ("'d'", "'e'"))
    sorted_keys = "['a', 'b', 'c', 'd', 'e']"
    want = [("a", 0), ("b", 0), ("c", 0), ("d", 1), ("e", 1)]
    key = "'apart'"
    ticket = engine_con.execute(f"SELECT vesk_graph_cached({key}, 'p1')").fetchone()[0]
    assert ticket < 0
    listed = ["e", "c", "a", "d", "b"]
    text = "[" + ", ".join(f"'{k}'" for k in listed) + "]"
    built = keyed(engine_con, "weakly_connected_component", text, edges, ticket=ticket, order=sorted_keys)
    assert by_key(listed, built) == want
    # kept: numbered as built, the keys listed in yet another order and their order not read
    ticket = engine_con.execute(f"SELECT vesk_graph_cached({key}, 'p1')").fetchone()[0]
    assert ticket > 0
    again = ["d", "b", "e", "a", "c"]
    text = "[" + ", ".join(f"'{k}'" for k in again) + "]"
    kept = keyed(engine_con, "weakly_connected_component", text, "NULL", ticket=ticket, order="NULL")
    assert by_key(again, kept) == want
    # without the order the listed keys number the nodes, as in the form without it
    assert by_key(listed, keyed(engine_con, "weakly_connected_component", "['e', 'c', 'a', 'd', 'b']", edges,
                                order="NULL")) == [("a", 1), ("b", 1), ("c", 1), ("d", 0), ("e", 0)]


@pytest.mark.parametrize("keys", [
    "['a', 'b']",            # one key fewer than the kept graph numbers
    "['a', 'b', 'z']",       # a key it does not number
    "['a', 'b', 'b']",       # a key twice
])
def test_listed_keys_that_are_not_the_kept_ones_are_a_refusal(engine_con, keys):
    key = "'refused'"
    ticket = engine_con.execute(f"SELECT vesk_graph_cached({key}, 'p1')").fetchone()[0]
    keyed(engine_con, "outdegree", "['a', 'b', 'c']", edge_list(("'a'", "'b'")), ticket=ticket,
          order="['a', 'b', 'c']")
    ticket = engine_con.execute(f"SELECT vesk_graph_cached({key}, 'p1')").fetchone()[0]
    assert ticket > 0
    engine_con.execute("BEGIN")
    assert keyed(engine_con, "outdegree", keys, "NULL", ticket=ticket, order="NULL") == []
    refusal = engine_con.execute("SELECT vesk_graph_refusal()").fetchone()[0]
    assert refusal == ("vesk_graph: outdegree over the edges of '': its node keys are not those it was numbered "
                       "by; run the statement again")
    engine_con.execute("COMMIT")


def test_a_relation_the_print_cannot_read_keeps_no_graph(engine_con):
    assert row_print(engine_con, "(1, 'p')", "a, [b]") is None
    key = "'k'"
    tickets = [engine_con.execute(f"SELECT vesk_graph_cached({key}, NULL)").fetchone()[0] for _ in range(2)]
    assert all(t < 0 for t in tickets)
    # a ticket that keeps nothing still gathers: the run answers from the edges it is given
    assert keyed(engine_con, "outdegree", "['p', 'q']", edge_list(("'p'", "'q'")), ticket=tickets[1]) == \
        [(1, 1), (2, 0)]
    # nor is its graph kept, under no fingerprint or the empty one
    assert all(engine_con.execute(f"SELECT vesk_graph_cached({key}, {p})").fetchone()[0] < 0 for p in ("NULL", "''"))
