"""Path queries run through the library on a real database: a small graph with two labels and
cycles against a brute-force enumerator, start forms, key types, ends, the stubs' bookkeeping and
the refusals."""

import re

import duckdb
import pandas as pd
import pytest

from kelvo_duckdb import rpq
from kelvo_duckdb import types as T

# (source, target) per label; 6 is a node on no edge.
EDGES = {"a": [(1, 2), (2, 3), (3, 1), (3, 4)], "b": [(2, 1), (4, 5), (1, 3), (5, 5)]}
NODES = [1, 2, 3, 4, 5, 6]
BRUTE_LENGTH = 7


@pytest.fixture
def g(model):
    class Graph:
        pass

    out = Graph()
    out.model = model
    out.Node = model.Concept("Node", identify_by={"id": T.Integer})
    out.a = model.Relationship("{Concept:Node} a {Concept:Node}")
    out.b = model.Relationship("{Concept:Node} b {Concept:Node}")
    model.Property(f"{out.Node} has {T.Integer:weight}")
    model.con.executemany("INSERT INTO node VALUES (?, ?)", [(n, n * 10) for n in NODES])
    for label, pairs in EDGES.items():
        model.con.executemany(f"INSERT INTO rel_node_{label}_node VALUES (?, ?)", pairs)
    return out


def enumerate_paths(regex, src, restrictor):
    """Every path of at most BRUTE_LENGTH hops from src that the restrictor admits and the regex
    accepts, per end node, sorted by (length, nodes, labels)."""
    edges = [(a, b, label) for label, pairs in EDGES.items() for a, b in pairs]
    out = {}

    def admits(nodes, used, e):
        if restrictor == "TRAIL":
            return e not in used
        repeats = edges[e][1] in nodes
        if restrictor == "ACYCLIC":
            return not repeats
        if restrictor == "SIMPLE":
            closed = len(nodes) > 1 and nodes[-1] == src
            return not closed and (not repeats or edges[e][1] == src)
        return True

    def walk(nodes, labels, used):
        if re.fullmatch(regex, labels):
            out.setdefault(nodes[-1], []).append((len(labels), nodes, labels))
        if len(labels) == BRUTE_LENGTH or (restrictor == "SIMPLE" and len(nodes) > 1 and nodes[-1] == src):
            return
        for e, (a, b, label) in enumerate(edges):
            if a == nodes[-1] and admits(nodes, used, e):
                walk(nodes + [b], labels + label, used + [e])

    walk([src], "", [])
    return {d: sorted(v) for d, v in out.items()}


def choose(paths, selector, k):
    """What the selector keeps of one pair's sorted paths, or None when paths beyond the
    enumeration's reach could change it."""
    lengths = sorted({p[0] for p in paths})
    if selector in ("ANY", "ANY_SHORTEST", "REACHABLE"):
        return paths[:1]
    if selector == "ALL_SHORTEST":
        return [p for p in paths if p[0] == lengths[0]]
    if selector in ("ANY_K", "SHORTEST_K"):
        return paths[:k] if len(paths) >= k or paths[-1][0] < BRUTE_LENGTH - 1 else None
    kept = [p for p in paths if p[0] in lengths[:k]]
    return kept if len(lengths) >= k or lengths[-1] < BRUTE_LENGTH - 1 else None


def plain(v):
    if hasattr(v, "tolist"):
        v = v.tolist()
    if not isinstance(v, list) and pd.isna(v):
        return None
    return int(v) if isinstance(v, float) else v


def frame_rows(frame):
    return [tuple(plain(v) for v in r) for r in frame.itertuples(index=False)]


P = {
    "a+": (lambda g: rpq.plus(g.a), "a+"),
    "(a|b)*": (lambda g: rpq.star(rpq.label(g.a) | g.b), "[ab]*"),
    "ab?": (lambda g: g.a >> rpq.opt(g.b), "ab?"),
    "(a|b)+": (lambda g: rpq.plus(rpq.alt(g.a, g.b)), "[ab]+"),
    "ab+": (lambda g: rpq.seq(g.a, rpq.plus(g.b)), "ab+"),
    "(a|b){2,3}": (lambda g: rpq.repeat(rpq.alt(g.a, g.b), 2, 3), "[ab]{2,3}"),
    "a*": (lambda g: rpq.star(g.a), "a*"),
}
EVERY = "every node"


@pytest.mark.parametrize("pattern, selector, k, restrictor, start", [
    ("a+", "ANY_SHORTEST", 0, "WALK", [1, 3]),
    ("(a|b)*", "ALL_SHORTEST", 0, "WALK", EVERY),
    ("ab?", "REACHABLE", 0, "WALK", [1, 2, 3, 4, 5]),
    ("(a|b)+", "SHORTEST_K", 2, "TRAIL", [1]),
    ("(a|b)+", "SHORTEST_K_GROUPS", 2, "SIMPLE", [2, 4]),
    ("(a|b)+", "ANY_K", 3, "ACYCLIC", EVERY),
    ("ab+", "ANY", 0, "WALK", [1, 2, 3, 4, 5, 6]),
    ("(a|b){2,3}", "ALL_SHORTEST", 0, "ACYCLIC", [1, "x'y"]),
    ("(a|b)+", "SHORTEST_K_GROUPS", 3, "WALK", EVERY),
    ("a*", "ANY_SHORTEST", 0, "WALK", [1, 5, 6]),
    ("a*", "REACHABLE", 0, "WALK", EVERY),
    ("(a|b)+", "ANY_SHORTEST", 0, "WALK", []),
])
def test_path_queries_match_brute_force(g, pattern, selector, k, restrictor, start):
    build, regex = P[pattern]
    if start == EVERY:
        starts, begin = NODES, g.Node
    else:
        # Literal starts are matched as text against the ends of the pattern's edges.
        ends = {str(n) for label, pairs in EDGES.items() if label in pattern for e in pairs for n in e}
        starts, begin = [n for n in NODES if str(n) in map(str, start) and str(n) in ends], start
    chosen_selector = (selector, k) if k else selector
    r = g.model.rpq(begin, build(g), selector=chosen_selector, restrictor=restrictor).paths()
    got = frame_rows(g.model.select(r.src, r.dst, r.length, r.nodes, r.labels, r.group, r.rank,
                                    r.path_id).to_df())
    assert [row[7] for row in got] == list(range(1, len(got) + 1))
    by_pair = {}
    for row in got:
        by_pair.setdefault((row[0], row[1]), []).append(row)
    expected_pairs = set()
    for s in starts:
        for d, paths in enumerate_paths(regex, s, restrictor).items():
            expected_pairs.add((s, d))
            chosen = choose(paths, selector, k)
            rows = by_pair.get((s, d), [])
            if chosen is None:
                continue
            assert len(rows) == len(chosen), (s, d)
            if selector == "REACHABLE":
                assert [row[2:7] for row in rows] == [(paths[0][0], None, None, None, None)]
                continue
            if selector == "ANY":
                n, nodes, labels = rows[0][2], rows[0][3], "".join(rows[0][4])
                assert re.fullmatch(regex, labels) and nodes[0] == s and nodes[-1] == d and len(nodes) == n + 1
                assert all((x, y) in EDGES[lab] for x, y, lab in zip(nodes, nodes[1:], labels))
                continue
            want = []
            for i, (n, nodes, labels) in enumerate(chosen, 1):
                group = sorted({p[0] for p in chosen}).index(n) + 1 if selector == "SHORTEST_K_GROUPS" else None
                want.append((n, nodes, list(labels), group, i if group else None))
            assert [row[2:7] for row in rows] == want, (s, d)
    assert set(by_pair) == expected_pairs
    assert [(row[0], row[1]) for row in got] == sorted((row[0], row[1]) for row in got)


def test_star_gives_each_start_its_zero_length_path(g):
    r = g.model.rpq(g.Node, rpq.star(g.b), selector="ANY_SHORTEST").paths()
    q = g.model.where(r.length == 0).select(r.src, r.dst, r.nodes, r.labels)
    assert frame_rows(q.to_df()) == [(n, n, [n], []) for n in NODES]


def test_labels_through_edges_and_a_named_label(g):
    r = g.model.rpq([4], g.b >> rpq.label(g.b, "b again"), selector="ALL_SHORTEST").paths()
    got = frame_rows(g.model.select(r.dst, r.edges["label"], r.labels).to_df())
    assert got == [(5, ["b", "b again"], ["b", "b again"])]


def test_an_end_binds_and_its_members_read(g):
    e = g.Node.ref("e")
    r = g.model.rpq([1], rpq.plus(rpq.alt(g.a, g.b)), end=e, selector="ANY_SHORTEST").paths()
    got = frame_rows(g.model.where(e.weight > 30).select(r.dst, e.weight, r.length).to_df())
    assert sorted(got) == [(4, 40, 2), (5, 50, 3)]


def test_text_keys_keep_their_type_and_a_quote_is_data(model):
    city = model.Concept("City", identify_by={"code": T.String})
    model.Relationship("{Concept:City} road {Concept:City}")
    model.con.executemany("INSERT INTO city VALUES (?)", [("x'1",), ("y",), ("z",)])
    model.con.executemany("INSERT INTO rel_city_road_city VALUES (?, ?)", [("x'1", "y"), ("y", "z")])
    road = city.properties["road"]
    for start in (["x'1", "') OR 1=1 --"], "x'1"):
        r = model.rpq(start, rpq.plus(road), selector="ALL_SHORTEST").paths()
        frame = model.select(r.src, r.dst, r.nodes, r.length).to_df()
        assert frame_rows(frame) == [("x'1", "y", ["x'1", "y"], 1), ("x'1", "z", ["x'1", "y", "z"], 2)]
        assert frame["src"].map(type).tolist() == [str, str]


def test_integer_keys_keep_their_type(g):
    r = g.model.rpq([3], g.a).paths()
    frame = g.model.select(r.src, r.dst, r.nodes).to_df()
    assert str(frame["src"].dtype) == "int64" and str(frame["dst"].dtype) == "int64"
    assert frame_rows(frame) == [(3, 1, [3, 1]), (3, 4, [3, 4])]


def test_start_where_inside_an_open_transaction(g):
    r = g.model.rpq(g.Node, g.a, start_where=g.Node.weight >= 30, selector="ANY_SHORTEST").paths()
    q = g.model.select(r.src, r.dst)
    assert sorted(frame_rows(q.to_df())) == [(3, 1), (3, 4)]
    g.model.con.execute("BEGIN")
    g.model.con.execute("INSERT INTO node VALUES (7, 70)")
    g.model.con.execute("INSERT INTO rel_node_a_node VALUES (7, 2)")
    g.model.con.execute("UPDATE node SET weight = 5 WHERE id = 3")
    assert sorted(frame_rows(q.to_df())) == [(7, 2)]
    g.model.con.execute("ROLLBACK")
    assert sorted(frame_rows(q.to_df())) == [(3, 1), (3, 4)]


def test_a_rebuilt_path_query_changes_no_schema_and_hits_the_plan_cache(g, monkeypatch):
    import kelvo_duckdb.compiler.ast_clone as clone_module

    def build():
        r = g.model.rpq([1], rpq.plus(g.a)).paths()
        return g.model.select(r.src, r.dst, r.length)

    want = [(1, 1, 3), (1, 2, 1), (1, 3, 2), (1, 4, 3)]
    assert sorted(frame_rows(build().to_df())) == want
    concepts, dirty = dict(g.model._concepts), g.model._schema_dirty
    clones = []
    real = clone_module.clone_query
    monkeypatch.setattr(clone_module, "clone_query", lambda x: clones.append(x) or real(x))
    assert sorted(frame_rows(build().to_df())) == want
    assert clones == [] and dict(g.model._concepts) == concepts and g.model._schema_dirty == dirty
    assert not any(k.startswith("rpq_var_q1") for k in concepts)


def test_a_user_concept_on_the_first_stub_name_is_skipped(g):
    taken = g.model.Concept("rpq_var_q0_tbl", identify_by={"id": T.Integer})
    r = g.model.rpq([2], g.a).paths()
    assert r._var_name == "rpq_var_q1" and g.model._concepts["rpq_var_q0_tbl"] is taken
    assert frame_rows(g.model.select(r.src, r.dst).to_df()) == [(2, 3)]


def test_to_sql_runs_alone_after_the_catalog_is_cleared(g):
    r = g.model.rpq(g.Node, rpq.plus(rpq.alt(g.a, g.b)), start_where=g.Node.weight < 20,
                    selector=rpq.Selector.SHORTEST_GROUPS(1)).paths()
    q = g.model.select(r.src, r.dst, r.length, r.nodes, r.labels, r.group)
    sql = q.to_sql()
    want = sorted(frame_rows(q.to_df()))
    assert want and {row[0] for row in want} == {1}
    g.model.con.execute("SELECT vesk_clear_catalog()")
    assert sorted(tuple(plain(v) for v in row) for row in g.model.con.execute(sql).fetchall()) == want


@pytest.mark.parametrize("build, message", [
    (lambda g: g.model.rpq([1], rpq.repeat(g.a, 3, 1)),
     "path pattern '(`a`){3,1}': repetition maximum below its minimum at offset 5"),
    (lambda g: g.model.rpq([1], rpq.repeat(g.a, -1, 2)), "path pattern '(`a`){-1,2}': negative repetition bound"),
    (lambda g: g.model.path(g.Node.a.repeat(3, 1)),
     "path walk hop counts must be decimal integers with 0 <= min <= max, got 3 and 1"),
    (lambda g: g.model.path(g.Node.a.repeat(-1, 1)), "path walk hop counts must be decimal integers"),
    (lambda g: g.model.rpq([1], g.a, selector=("SHORTEST_K", 0)),
     "path selector SHORTEST_K needs a decimal integer k >= 1, got '0'"),
    (lambda g: g.model.rpq([1], g.a, selector=("ANY_K", "x")),
     "path selector ANY_K needs a decimal integer k >= 1, got 'x'"),
    (lambda g: g.model.rpq([1], g.model.Relationship(f"{g.Node} tagged {T.String:tag}")),
     "member 'tag' of concept 'Node' stores no links"),
])
def test_refusals_raise_their_message_and_the_process_goes_on(g, build, message):
    built = build(g)
    r = built.paths() if hasattr(built, "paths") else built.all_paths()
    with pytest.raises(duckdb.Error, match=re.escape(message)):
        g.model.select(r.path_id, r.length).to_df()
    assert frame_rows(g.model.select(g.Node.id).where(g.Node.id == 2).to_df()) == [(2,)]


def test_a_search_past_its_bound_is_an_error_and_the_process_goes_on(model):
    node = model.Concept("Dense", identify_by={"id": T.Integer})
    edge = model.Relationship("{Concept:Dense} e {Concept:Dense}")
    model.con.execute("INSERT INTO dense SELECT i FROM range(12) t(i)")
    model.con.execute("INSERT INTO rel_dense_e_dense SELECT a.i, b.i FROM range(12) a(i), range(12) b(i) "
                      "WHERE a.i <> b.i")
    r = model.rpq(node, rpq.star(edge), selector="ALL_SHORTEST", restrictor="TRAIL").paths()
    with pytest.raises(duckdb.Error, match="selector ALL_SHORTEST with restrictor TRAIL exceeded its bound"):
        model.select(r.src, r.dst, r.nodes).to_df()
    r = model.rpq([0], edge, selector="ANY_SHORTEST").paths()
    assert len(model.select(r.dst).to_df()) == 11
