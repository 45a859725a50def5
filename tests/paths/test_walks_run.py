"""Path walks run through the library on a real database: a small graph with a cycle over a bridge
with a value, a foreign key and a subtype's own bridge, against a brute-force enumeration; walks
and path queries over a hierarchy whose concepts share keys."""

import pandas as pd
import pytest

from kelvo_duckdb import rpq
from kelvo_duckdb import types as T
from kelvo_duckdb.property import ForeignKey

ITEMS, SKUS = [1, 2, 3, 4], [5, 6]
# (source, target, weight): the parent's bridge, then the subtype's own one.
ITEM_LINKS = [(1, 2, 10), (2, 3, 20), (3, 1, 30), (3, 5, 40), (2, 4, 50)]
SKU_LINKS = [(5, 6, 60), (6, 1, 70), (6, 4, None)]
STOP_NEXT = {1: 2, 2: 3, 3: 1, 4: None, 7: 4}


@pytest.fixture
def g(model):
    class Graph:
        pass

    out = Graph()
    out.model = model
    out.Item = model.Concept("Item", identify_by={"id": T.Integer})
    model.Relationship(f"{{Concept:Item}} connected_to {{Concept:Item}} {T.Integer:weight}", short_name="connected_to")
    out.SKU = model.Concept("SKU", extends=[out.Item])
    out.Stop = model.Concept("Stop", identify_by={"id": T.Integer})
    model.Relationship("{Concept:Stop} next {Concept:Stop}", mapped_to=ForeignKey("next_id"))
    con = model.con
    con.execute("INSERT INTO item VALUES " + ", ".join(f"({i})" for i in ITEMS))
    con.execute("INSERT INTO sku VALUES " + ", ".join(f"({i})" for i in SKUS))
    con.executemany("INSERT INTO rel_item_connected_to_item VALUES (?, ?, ?)", ITEM_LINKS)
    con.executemany("INSERT INTO rel_sku_connected_to_item VALUES (?, ?, ?)", SKU_LINKS)
    con.executemany("INSERT INTO stop VALUES (?, ?)", list(STOP_NEXT.items()))
    return out


def walks(links, lo, hi, starts):
    """Every walk of lo to hi hops from each start, as (nodes, fields), in path_id order."""
    out = []
    for s in starts:
        stack = [([s], [None])]
        while stack:
            nodes, fields = stack.pop()
            if len(nodes) - 1 >= lo:
                out.append((nodes, fields))
            if len(nodes) - 1 < hi:
                stack += [(nodes + [b], fields + [f]) for a, b, f in links if a == nodes[-1]]
    return sorted(out, key=lambda w: (w[0][0], w[0]))


def plain(v):
    if hasattr(v, "tolist"):
        v = v.tolist()
    if not isinstance(v, list) and pd.isna(v):
        return None
    return int(v) if isinstance(v, float) else v


def rows(query):
    return sorted(tuple(plain(v) for v in r) for r in query.to_df().itertuples(index=False))


def node_rows(found, keep=lambda node: True):
    """One row per node of each walk: start, end, path_id, length, step, node, field of the hop in."""
    return sorted((nodes[0], nodes[-1], pid, len(nodes) - 1, step, n, fields[step])
                  for pid, (nodes, fields) in enumerate(found, 1) for step, n in enumerate(nodes) if keep(n))


ALL_LINKS = ITEM_LINKS + SKU_LINKS


@pytest.mark.parametrize("lo, hi", [(1, 3), (0, 2), (2, 2)])
def test_walks_over_a_hierarchy_match_brute_force(g, lo, hi):
    u, b = g.Item.ref("u"), g.Item.ref("b")
    p = g.model.path(u, g.Item.connected_to.repeat(lo, hi), b).all_paths()
    found = walks(ALL_LINKS, lo, hi, ITEMS + SKUS)
    got = rows(g.model.select(u.id, b.id, p.path_id, p.length, p.nodes["index"], p.field_1, p.fidx))
    expected = sorted((s, e, pid, n, step, f, None if f is None else 1)
                      for s, e, pid, n, step, _, f in node_rows(found))
    assert got == expected
    # The cast over the nodes keeps the rows whose node is a SKU, typed by SKU.
    cast = rows(g.model.select(u.id, b.id, p.path_id, p.length, p.nodes["index"], g.SKU(p.nodes).id, p.field_1))
    assert cast == node_rows(found, keep=lambda n: n in SKUS) and cast


def test_the_one_element_form_and_the_ends(g):
    p = g.model.path(g.Item.connected_to.repeat(1, 3)).all_paths()
    found = walks(ALL_LINKS, 1, 3, ITEMS + SKUS)
    got = rows(g.model.select(p.path_id, p.length, p.nodes["index"], p.nodes(0), p.nodes(-1), p.field_1))
    assert got == sorted((pid, n, step, s, e, f) for s, e, pid, n, step, _, f in node_rows(found))


@pytest.mark.parametrize("form", ["pattern where", "query where", "selected start"])
def test_a_one_element_walk_binds_its_start(g, form):
    """A condition on the walk's concept reads the walk's start, as the three-element form's start does."""
    repeat, Item = g.Item.connected_to.repeat(1, 2), g.Item
    if form == "pattern where":
        p = g.model.path(repeat).where(Item.id == 2).all_paths()
        query = g.model.select(p.path_id, p.length, p.nodes["index"], p.nodes(-1))
    else:
        p = g.model.path(repeat).all_paths()
        extra = (Item.id,) if form == "selected start" else ()
        query = g.model.where(Item.id == 2).select(p.path_id, p.length, p.nodes["index"], p.nodes(-1), *extra)
    found = walks(ALL_LINKS, 1, 2, [2])
    expected = sorted((pid, n, step, e) + ((2,) if form == "selected start" else ())
                      for s, e, pid, n, step, _, f in node_rows(found))
    assert rows(query) == expected and expected


@pytest.mark.parametrize("lo, hi", [(1, 2), (0, 3)])
def test_a_foreign_key_walk_and_a_restricting_condition(g, lo, hi):
    links = [(a, b, None) for a, b in STOP_NEXT.items() if b is not None]
    u, b = g.Stop.ref("u"), g.Stop.ref("b")
    pattern = g.model.path(u, g.Stop.next.repeat(lo, hi), b)
    p = pattern.all_paths()
    query = g.model.select(u.id, b.id, p.path_id, p.length, p.nodes["index"], p.nodes(0), p.nodes(-1), p.field_1)
    expected = [(s, e, pid, n, step, s, e, f) for s, e, pid, n, step, _, f in node_rows(walks(links, lo, hi,
                                                                                             STOP_NEXT))]
    assert rows(query) == sorted(expected)
    pattern.where(u.id == 7)
    restricted = rows(g.model.select(u.id, b.id, p.length, p.nodes["index"], p.nodes(-1)))
    assert restricted == sorted((s, e, n, step, e) for s, e, _, n, step, _, _, _ in expected if s == 7)
    assert restricted


def test_a_walk_over_a_subtypes_own_bridge(g):
    s, t = g.SKU.ref("s"), g.SKU.ref("t")
    p = g.model.path(s, g.SKU.connected_to.repeat(1, 3), t).all_paths()
    found = [w for w in walks(SKU_LINKS, 1, 3, SKUS) if w[0][-1] in SKUS]
    got = rows(g.model.select(s.id, t.id, p.length, p.nodes["index"], p.field_1))
    assert got == sorted((a, e, n, step, f) for a, e, _, n, step, _, f in node_rows(found)) and got


# A subtype with an identity of its own keys its rows independently: Item 2 and SKU 2 are two
# entities, and the bridge's qualified ends tell them apart. A walk's nodes are (concept, key).
OWN_ITEMS, OWN_SKUS = [1, 2, 3], [2, 3]
OWN_LINKS = [(("Item", 1), ("SKU", 2)), (("SKU", 2), ("Item", 3)), (("Item", 2), ("Item", 1)),
             (("SKU", 3), ("Item", 1)), (("Item", 3), ("SKU", 3))]


@pytest.fixture
def own(model):
    class Graph:
        pass

    out = Graph()
    out.model = model
    out.Item = model.Concept("Item", identify_by={"id": T.Integer})
    model.Relationship("{Concept:Item} connected_to {Concept:Item}", short_name="connected_to")
    out.SKU = model.Concept("SKU", extends=[out.Item], identify_by={"id": T.Integer})
    con = model.con
    con.executemany("INSERT INTO item VALUES (?)", [(i,) for i in OWN_ITEMS])
    con.executemany("INSERT INTO sku VALUES (?)", [(i,) for i in OWN_SKUS])
    con.executemany("INSERT INTO rel_item_connected_to_item VALUES (?, ?)",
                    [(f"{a[0]}:{a[1]}", f"{b[0]}:{b[1]}") for a, b in OWN_LINKS])
    return out


def entity_walks(lo, hi):
    """Every walk over (concept, key) nodes, in path_id order: start key, start concept, node keys,
    node concepts."""
    starts = [("Item", i) for i in OWN_ITEMS] + [("SKU", i) for i in OWN_SKUS]
    found = [w[0] for w in walks([(a, b, None) for a, b in OWN_LINKS], lo, hi, starts)]
    return sorted(found, key=lambda w: (w[0][1], w[0][0], [n[1] for n in w], [n[0] for n in w]))


@pytest.mark.parametrize("lo, hi", [(1, 3), (0, 2)])
def test_walks_tell_apart_the_entities_of_a_hierarchy_that_share_a_key(own, lo, hi):
    u, b = own.Item.ref("u"), own.Item.ref("b")
    p = own.model.path(u, own.Item.connected_to.repeat(lo, hi), b).all_paths()
    found = entity_walks(lo, hi)
    got = rows(own.model.select(u.id, b.id, p.path_id, p.length, p.nodes["index"], p.nodes(0), p.nodes(-1)))
    assert got == sorted((w[0][1], w[-1][1], pid, len(w) - 1, step, w[0][1], w[-1][1])
                         for pid, w in enumerate(found, 1) for step in range(len(w)))
    # The cast keeps the nodes that are SKUs: SKU 2, never Item 2.
    cast = rows(own.model.select(p.path_id, p.nodes["index"], own.SKU(p.nodes).id))
    assert cast == sorted((pid, step, n[1]) for pid, w in enumerate(found, 1) for step, n in enumerate(w)
                          if n[0] == "SKU") and cast


def test_path_queries_tell_apart_the_entities_of_a_hierarchy_that_share_a_key(own):
    shortest = {}  # (src, dst) entities -> their shortest node sequences
    for w in entity_walks(1, 4):
        best = shortest.setdefault((w[0], w[-1]), [])
        if not best or len(w) < len(best[0]):
            best[:] = [w]
        elif len(w) == len(best[0]):
            best.append(w)
    r = own.model.rpq(own.Item, rpq.plus(own.Item.connected_to), selector="ALL_SHORTEST").paths()
    got = rows(own.model.select(r.src, r.dst, r.length, r.nodes))
    assert got == sorted((s[1], d[1], len(w) - 1, [n[1] for n in w]) for (s, d), ws in shortest.items() for w in ws)
    # An end binds by entity: the paths that end at a SKU, never at the Item of the same key.
    end = own.SKU.ref("e")
    r = own.model.rpq(own.Item, rpq.plus(own.Item.connected_to), end=end, selector="ALL_SHORTEST").paths()
    got = rows(own.model.select(r.src, r.dst, r.nodes, end.id))
    assert got == sorted((s[1], d[1], [n[1] for n in w], d[1]) for (s, d), ws in shortest.items() for w in ws
                         if d[0] == "SKU") and got
