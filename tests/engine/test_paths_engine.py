"""Walk and path-query sources through the engine against brute-force enumerations of a small
graph with a cycle: walks over a bridge with a value, over a foreign key on either table and over
a subtype's inherited bridge, path queries over two labels under every selector and restrictor,
start SQL inside an open transaction, and the compile-time refusals."""
import itertools
import re
import urllib.parse

import duckdb
import pytest

DATA = """
CREATE TABLE item (id BIGINT, name VARCHAR, next_id BIGINT, parent_id BIGINT);
INSERT INTO item VALUES (1, 'a', 2, 3), (2, 'b', 3, 1), (3, 'c', 1, 1), (4, 'd', NULL, 2);
CREATE TABLE link (src BIGINT, tgt BIGINT, w BIGINT);
INSERT INTO link VALUES (1, 2, 10), (2, 3, 20), (3, 1, 30), (3, 4, 40), (2, 4, 50);
CREATE TABLE prop (id BIGINT, name VARCHAR);
SELECT vesk_register_concept(a0, a1, a2, a3) FROM (VALUES ('Item', 'item', 'id', ''), ('Prop', 'prop', 'id', ''))
  AS t(a0, a1, a2, a3);
SELECT vesk_register_property('Item', 'name', 'name');
SELECT vesk_register_relationship(a0, a1, a2, a3) FROM (VALUES
  ('Item', 'connected_to', 'Item', 'JT:link:src:tgt#w'), ('Item', 'next', 'Item', 'FK:next_id'),
  ('Item', 'kids', 'Item', 'FKT:parent_id')) AS t(a0, a1, a2, a3);
"""
LINKS = {"connected_to": [(1, 2, 10), (2, 3, 20), (3, 1, 30), (3, 4, 40), (2, 4, 50)],
         "next": [(1, 2, None), (2, 3, None), (3, 1, None)],
         # The key of the row's parent, kept on the child's row: parent -> child.
         "kids": [(3, 1, None), (1, 2, None), (1, 3, None), (2, 4, None)]}
NAMES = {1: "a", 2: "b", 3: "c", 4: "d"}


@pytest.fixture
def con(engine_con):
    engine_con.execute(DATA)
    return engine_con


def q(projections, filters, sources):
    return f"[9,,,[10,,,{projections}][11,,,{filters}][12,,,][13,,,{sources}][15,,,]]"


def run(con, text):
    sql = con.execute("SELECT vesk_compile_ast(?)", [text]).fetchone()[0]
    direct = con.execute('SELECT * FROM "vesk_query_' + text.replace('"', '""') + '"').fetchall()
    assert sorted(direct, key=repr) == sorted(con.execute(sql).fetchall(), key=repr)
    return direct


def walks(rel, lo, hi, starts, links=None):
    links = LINKS[rel] if links is None else links
    out = []
    for s in starts:
        stack = [([s], [None])]
        while stack:
            nodes, fields = stack.pop()
            if len(nodes) - 1 >= lo:
                out.append((nodes, fields))
            if len(nodes) - 1 < hi:
                for a, b, f in links:
                    if a == nodes[-1]:
                        stack.append((nodes + [b], fields + [f]))
    out.sort(key=lambda w: (w[0][0], w[0], [(-1 if f is None else f) for f in w[1]]))
    return out


@pytest.mark.parametrize("rel", ["connected_to", "next", "kids"])
@pytest.mark.parametrize("lo,hi", [(1, 3), (0, 2), (2, 2)])
@pytest.mark.parametrize("start_filter,starts", [("", [1, 2, 3, 4]), ("[2,%3D,,[1,name,u][5,,%27b%27]]", [2])])
def test_walks_match_brute_force(con, rel, lo, hi, start_filter, starts):
    walk = f"[0,p,p_tbl[16,{rel},{lo},[5,,{hi}][5,,Item][5,,Item][5,,u][5,,b]]]"
    rows = run(con, q("[1,id,u][1,id,b][1,path_id,p][1,step,p][1,length,p][1,node_id,p][1,field_1,p][1,fidx,p]"
                      "[1,node_id,p[5,,0]][1,node_id,p[5,,-1]][1,name,p_node]", start_filter,
                      "[0,u,Item]" + walk + "[0,b,Item][0,p_node,Item]"))
    expected = []
    for pid, (nodes, fields) in enumerate(walks(rel, lo, hi, starts), 1):
        for step, (n, f) in enumerate(zip(nodes, fields)):
            expected.append((nodes[0], nodes[-1], pid, step, len(nodes) - 1, n, f, None if f is None else 1,
                             nodes[0], nodes[-1], NAMES[n]))
    assert sorted(rows) == sorted(expected)


SKU_LINKS = [(10, 11, 5), (11, 12, 6), (12, 10, 7), (11, 10, 8)]


@pytest.mark.parametrize("lo,hi", [(1, 3), (0, 2)])
def test_walks_over_a_subtypes_inherited_bridge(con, lo, hi):
    # The bridge is the parent's; its rows for SKU keys are SKU's links, and the walks start only
    # from SKU's rows.
    con.execute("CREATE TABLE sku (id BIGINT, name VARCHAR); INSERT INTO sku VALUES (10, 's10'), (11, 's11'), "
                "(12, 's12'); INSERT INTO link VALUES " + ", ".join(map(str, SKU_LINKS)) + ";"
                "SELECT vesk_register_concept('SKU', 'sku', 'id', 'Item');"
                "SELECT vesk_register_property('SKU', 'name', 'name');")
    walk = f"[0,p,p_tbl[16,connected_to,{lo},[5,,{hi}][5,,SKU][5,,SKU][5,,u][5,,b]]]"
    rows = run(con, q("[1,id,u][1,id,b][1,path_id,p][1,step,p][1,length,p][1,node_id,p][1,field_1,p][1,name,p_node]",
                      "", "[0,u,SKU]" + walk + "[0,b,SKU][0,p_node,SKU]"))
    expected = []
    for pid, (nodes, fields) in enumerate(walks(None, lo, hi, [10, 11, 12], LINKS["connected_to"] + SKU_LINKS), 1):
        for step, (n, f) in enumerate(zip(nodes, fields)):
            expected.append((nodes[0], nodes[-1], pid, step, len(nodes) - 1, n, f, f"s{n}"))
    assert len({r[2] for r in rows}) > 5
    assert sorted(rows) == sorted(expected)


def test_walks_over_a_subtypes_own_bridge_keep_entities_apart_that_share_a_key(con):
    # SKU 2 and Item 2 are two entities. Each bridge's sources are its own concept's; a bare target
    # is every entity of the hierarchy with that key.
    con.execute("CREATE TABLE sku (id BIGINT, name VARCHAR, next_id BIGINT, parent_id BIGINT);"
                "INSERT INTO sku VALUES (2, 's2', NULL, NULL), (5, 's5', NULL, NULL);"
                "CREATE TABLE sku_link (src BIGINT, tgt BIGINT, w BIGINT); INSERT INTO sku_link VALUES (2, 4, 60), "
                "(5, 2, 70); SELECT vesk_register_concept('SKU', 'sku', 'id', 'Item');"
                "SELECT vesk_register_property('SKU', 'name', 'name');"
                "SELECT vesk_register_relationship('SKU', 'connected_to', 'Item', 'JT:sku_link:src:tgt#w');")
    names = {("Item", k): v for k, v in NAMES.items()} | {("SKU", 2): "s2", ("SKU", 5): "s5"}
    links = [(("Item", a), (c, b), w) for a, b, w in LINKS["connected_to"] for c, k in names if k == b]
    links += [(("SKU", a), (c, b), w) for a, b, w in [(2, 4, 60), (5, 2, 70)] for c, k in names if k == b]
    walk = "[0,p,p_tbl[16,connected_to,1,[5,,2][5,,Item][5,,Item][5,,u][5,,b]]]"
    rows = run(con, q("[1,path_id,p][1,step,p][1,node_id,p][1,field_1,p][1,name,p_node][1,name,u][1,name,b]", "",
                      "[0,u,Item]" + walk + "[0,b,Item][0,p_node,Item]"))
    got = {}
    for pid, step, node, field, name, start, end in rows:
        got.setdefault(pid, []).append((step, node, field, name, start, end))
    expected = []
    for nodes, fields in walks(None, 1, 2, list(names), links):
        expected.append(sorted((step, n[1], f, names[n], names[nodes[0]], names[nodes[-1]])
                               for step, (n, f) in enumerate(zip(nodes, fields))))
    assert sorted(sorted(w) for w in got.values()) == sorted(expected)
    assert ["s2", "d"] in [[r[3] for r in sorted(w)] for w in got.values()] and len(got) == len(expected)


def label_edges(extra=()):
    return ([(a, b, "c") for a, b, _ in list(LINKS["connected_to"]) + list(extra)] +
            [(a, b, "n") for a, b, _ in LINKS["next"]])


def admitted(nodes, hops, restrictor):
    """Whether a walk (its nodes, and its edges as (a, b, label)) is one the restrictor keeps."""
    if restrictor == "TRAIL":
        return len(set(hops)) == len(hops)
    if restrictor == "ACYCLIC":
        return len(set(nodes)) == len(nodes)
    if restrictor == "SIMPLE":
        inner = nodes[:-1] if len(nodes) > 1 and nodes[-1] == nodes[0] else nodes
        return len(set(inner)) == len(inner)
    return True


def label_paths(labels_pattern, starts, max_len=9, restrictor="WALK", extra=()):
    regex = re.compile(labels_pattern)
    edges = label_edges(extra)
    out = {}
    for s in starts:
        frontier = [([s], "", [])]
        for _ in range(max_len + 1):
            nxt = []
            for nodes, ls, hops in frontier:
                if not admitted(nodes, hops, restrictor):
                    continue
                if regex.fullmatch(ls):
                    out.setdefault((s, nodes[-1]), []).append((len(ls), nodes, list(ls)))
                nxt += [(nodes + [b], ls + lab, hops + [(a, b, lab)]) for a, b, lab in edges if a == nodes[-1]]
            frontier = nxt
    return {k: sorted(v) for k, v in out.items()}


PATTERNS = [("(%60c%60)%2B", "c+"), ("((%60c%60)%7C(%60n%60))*", "[cn]*"), ("(%60n%60) . ((%60c%60)%3F)", "nc?")]


@pytest.mark.parametrize("pattern,regex", PATTERNS)
@pytest.mark.parametrize("selector,k", [("ANY_SHORTEST", 0), ("ALL_SHORTEST", 0), ("REACHABLE", 0),
                                        ("SHORTEST_K", 2), ("SHORTEST_K_GROUPS", 2)])
@pytest.mark.parametrize("start_nodes,start_text", [([1, 3], "[5,,1][5,,3]"), ([], ""),
                                                    ([1, 2, 3, 4], "ALL")])
def test_path_queries_match_brute_force(con, pattern, regex, selector, k, start_nodes, start_text):
    start_concept, values = ("Item", "") if start_text == "ALL" else ("", start_text)
    marker = (f"[16,__vesk_rpq__,{pattern},[5,,{selector}][5,,{k}][5,,WALK][16,,][16,,{start_concept}][5,,]{values}"
              "[16,c,Item,[5,,connected_to]][16,n,Item,[5,,next]]]")
    rows = run(con, q("[1,src,r][1,dst,r][1,length,r][1,nodes,r][1,labels,r][1,group_num,r][1,rank_num,r]"
                      "[1,path_id,r]", "", f"[0,r,r_tbl{marker}]"))
    expected = []
    for (s, d), paths in sorted(label_paths(regex, start_nodes).items()):
        lengths = sorted({p[0] for p in paths})
        if selector == "REACHABLE":
            expected.append((s, d, paths[0][0], None, None, None, None))
            continue
        if selector == "ANY_SHORTEST":
            chosen = paths[:1]
        elif selector == "ALL_SHORTEST":
            chosen = [p for p in paths if p[0] == lengths[0]]
        elif selector == "SHORTEST_K":
            chosen = paths[:k]
        else:
            chosen = [p for p in paths if p[0] in lengths[:k]]
        for i, (n, nodes, ls) in enumerate(chosen, 1):
            group = lengths.index(n) + 1 if selector == "SHORTEST_K_GROUPS" else None
            expected.append((s, d, n, nodes, ls, group, i if group else None))
    # The brute force sees paths up to nine hops; every chosen path here is shorter.
    assert all(r[2] < 9 for r in rows)
    assert [r[:7] for r in rows] == expected
    assert [r[7] for r in rows] == list(range(1, len(rows) + 1))


def rpq_marker(pattern, selector, k, restrictor, start_concept="", start_sql="", values=""):
    return (f"[16,__vesk_rpq__,{pattern},[5,,{selector}][5,,{k}][5,,{restrictor}][16,,][16,,{start_concept}]"
            f"[5,,{urllib.parse.quote(start_sql, safe='')}]{values}[16,c,Item,[5,,connected_to]][16,n,Item,[5,,next]]]")


def is_path(row, regex, restrictor, edges):
    s, d, length, nodes, labels = row[:5]
    hops = list(zip(nodes, nodes[1:], labels))
    return (nodes[0] == s and nodes[-1] == d and length == len(labels) == len(nodes) - 1
            and all(h in edges for h in hops) and re.fullmatch(regex, "".join(labels)) is not None
            and admitted(nodes, hops, restrictor))


RESTRICTED = [(sel, k, restr) for restr in ["TRAIL", "SIMPLE", "ACYCLIC"]
              for sel, k in [("ANY", 0), ("ANY_SHORTEST", 0), ("ALL_SHORTEST", 0), ("REACHABLE", 0),
                             ("ANY_K", 2), ("SHORTEST_K", 2), ("SHORTEST_K_GROUPS", 2)]]


@pytest.mark.parametrize("pattern,regex", PATTERNS)
@pytest.mark.parametrize("selector,k,restrictor", RESTRICTED + [("ANY", 0, "WALK"), ("ANY_K", 2, "WALK"),
                                                                ("ANY_K", 3, "WALK")])
def test_every_selector_under_every_restrictor_matches_brute_force(con, pattern, regex, selector, k, restrictor):
    rows = run(con, q("[1,src,r][1,dst,r][1,length,r][1,nodes,r][1,labels,r][1,group_num,r][1,rank_num,r]",
                      "", f"[0,r,r_tbl{rpq_marker(pattern, selector, k, restrictor, 'Item')}]"))
    # Under a restrictor every path has at most eight hops (the graph's edges), so the nine-hop
    # enumeration is complete; under WALK it is a sample of an endless set.
    paths = label_paths(regex, [1, 2, 3, 4], restrictor=restrictor)
    edges = set(label_edges())
    got = {}
    for r in rows:
        got.setdefault((r[0], r[1]), []).append(r)
    assert sorted(got) == sorted(paths)
    assert [(r[0], r[1]) for r in rows] == sorted((r[0], r[1]) for r in rows)
    for pair, want in paths.items():
        mine = got[pair]
        lengths = sorted({p[0] for p in want})
        if selector == "REACHABLE":
            assert mine == [pair + (lengths[0], None, None, None, None)]
            continue
        assert all(is_path(r, regex, restrictor, edges) for r in mine)
        assert len({(tuple(r[3]), tuple(r[4])) for r in mine}) == len(mine)
        as_found = [(r[2], r[3], r[4]) for r in mine]
        if selector == "ANY":
            assert len(mine) == 1
            if restrictor != "WALK":
                assert as_found[0] in want
        elif selector == "ANY_K":
            # Up to k, shortest first: as many as there are when fewer.
            assert [r[2] for r in mine] == sorted(r[2] for r in mine)
            assert len(mine) == min(k, len(want)) if restrictor != "WALK" or len(want) >= k else len(mine) <= k
            if restrictor != "WALK":
                assert all(f in want for f in as_found)
        elif selector == "ANY_SHORTEST":
            assert as_found == want[:1]
        elif selector == "ALL_SHORTEST":
            assert as_found == [p for p in want if p[0] == lengths[0]]
        elif selector == "SHORTEST_K":
            assert as_found == want[:k]
        else:
            chosen = [p for p in want if p[0] in lengths[:k]]
            assert as_found == chosen
            assert [(r[5], r[6]) for r in mine] == [(lengths.index(p[0]) + 1, i) for i, p in enumerate(chosen, 1)]
        if selector != "SHORTEST_K_GROUPS":
            assert all(r[5] is None and r[6] is None for r in mine)


def test_start_sql_sees_the_open_transaction(con):
    sql = "SELECT id FROM item WHERE id >= 3"
    marker = rpq_marker("(%60c%60)%2B", "ANY_SHORTEST", 0, "WALK", start_sql=sql)
    text = q("[1,src,r][1,dst,r][1,length,r][1,nodes,r]", "", f"[0,r,r_tbl{marker}]")

    def expected(starts, extra=()):
        return [(s, d, p[0][0], p[0][1]) for (s, d), p in sorted(label_paths("c+", starts, extra=extra).items())]

    con.execute("BEGIN")
    con.execute("INSERT INTO item VALUES (5, 'e', NULL, NULL), (6, 'f', NULL, NULL)")
    con.execute("INSERT INTO link VALUES (5, 1, 60), (4, 6, 70)")
    inside = run(con, text)
    assert inside == expected([3, 4, 5, 6], [(5, 1, 60), (4, 6, 70)])
    assert {r[0] for r in inside} == {3, 4, 5}
    con.execute("ROLLBACK")
    assert run(con, text) == expected([3, 4])


def test_text_keys_keep_their_type_and_quotes_are_data(con):
    con.execute("CREATE TABLE tnode (code VARCHAR); CREATE TABLE tlink (a VARCHAR, b VARCHAR);"
                "INSERT INTO tlink VALUES ('x''1', 'y'), ('y', 'z');"
                "SELECT vesk_register_concept('T', 'tnode', 'code', '');"
                "SELECT vesk_register_relationship('T', 'to', 'T', 'JT:tlink:a:b');")
    marker = ("[16,__vesk_rpq__,(%60t%60)%2B,[5,,ALL_SHORTEST][5,,0][5,,WALK][16,,][16,,][5,,][5,,x%271]"
              "[5,,%27%29%20OR%201%3D1%20--][16,t,T,[5,,to]]]")
    rows = run(con, q("[1,src,r][1,dst,r][1,nodes,r]", "", f"[0,r,r_tbl{marker}]"))
    assert rows == [("x'1", "y", ["x'1", "y"]), ("x'1", "z", ["x'1", "y", "z"])]


# Literal starts are compared with the keys in the keys' own type: a float that equals an integer
# key is that key, one that does not is none, a number or a truth value in text form is no text key.
@pytest.mark.parametrize("values,starts", [("[5,,1.0]", {1}), ("[5,,1.5]", set()), ("[5,,3][5,,3.00]", {3}),
                                           ("[5,,true]", {1}), ("[5,,a]", set()), ("[5,,1e0]", {1})])
def test_literal_starts_match_integer_keys_by_value(con, values, starts):
    rows = run(con, q("[1,src,r]", "", f"[0,r,r_tbl{rpq_marker('(%60c%60)%2B', 'REACHABLE', 0, 'WALK', values=values)}]"))
    assert {r[0] for r in rows} == starts


def test_literal_starts_match_text_keys_as_text(con):
    con.execute("CREATE TABLE tnode (code VARCHAR); CREATE TABLE tlink (a VARCHAR, b VARCHAR);"
                "INSERT INTO tlink VALUES ('1', 'x'), ('1.0', 'y'), ('true', 'z');"
                "SELECT vesk_register_concept('T', 'tnode', 'code', '');"
                "SELECT vesk_register_relationship('T', 'to', 'T', 'JT:tlink:a:b');")
    marker = "[16,__vesk_rpq__,%60t%60,[5,,ANY][5,,0][5,,WALK][16,,][16,,][5,,][5,,1.0][5,,true][16,t,T,[5,,to]]]"
    assert sorted(run(con, q("[1,src,r][1,dst,r]", "", f"[0,r,r_tbl{marker}]"))) == [("1.0", "y"), ("true", "z")]


@pytest.mark.parametrize("marker,message", [
    ("[16,__vesk_rpq__,,[5,,ANY][5,,0][5,,WALK][16,,][16,,][5,,][5,,1]]", "path pattern '': empty pattern at offset 0"),
    ("[16,__vesk_rpq__,(%60c%60)%7B3%2C1%7D,[5,,ANY][5,,0][5,,WALK][16,,][16,,][5,,][5,,1]]",
     "repetition maximum below its minimum at offset 5"),
    ("[16,__vesk_rpq__,(%60c%60)%7B-1%2C2%7D,[5,,ANY][5,,0][5,,WALK][16,,][16,,][5,,][5,,1]]",
     "negative repetition bound at offset 6"),
    ("[16,__vesk_rpq__,%60c%60,[5,,SHORTEST_K][5,,0][5,,WALK][16,,][16,,][5,,][5,,1]]",
     "path selector SHORTEST_K needs a decimal integer k >= 1, got '0'"),
    ("[16,__vesk_rpq__,%60c%60,[5,,any][5,,0][5,,WALK][16,,][16,,][5,,][5,,1]]", "unknown path selector 'any'"),
    ("[16,__vesk_rpq__,%60c%60,[5,,ANY][5,,0][5,,walk][16,,][16,,][5,,][5,,1]]", "unknown path restrictor 'walk'"),
    ("[16,__vesk_rpq__,%60c%60,[5,,ANY][5,,0][5,,WALK][16,,][16,,][5,,][5,,1][16,c,Item,[5,,name]]]",
     "member 'name' of concept 'Item' stores no links"),
    ("[16,connected_to,3,[5,,1][5,,Item][5,,Item][5,,u][5,,b]]", "0 <= min <= max"),
    ("[16,connected_to,x,[5,,1][5,,Item][5,,Item][5,,u][5,,b]]", "0 <= min <= max"),
])
def test_refusals_name_the_construct(con, marker, message):
    with pytest.raises(duckdb.Error, match=re.escape(message)):
        con.execute("SELECT vesk_compile_ast(?)", [q("[1,path_id,r]", "", f"[0,r,r_tbl{marker}]")]).fetchall()
    assert con.execute("SELECT 1").fetchall() == [(1,)]


def test_search_bounds_are_errors_not_crashes(con):
    con.execute("CREATE TABLE dense AS SELECT a.i AS a, b.i AS b FROM range(12) a(i), range(12) b(i) WHERE a.i <> b.i")
    with pytest.raises(duckdb.Error, match="selector ALL_SHORTEST with restrictor TRAIL exceeded its bound"):
        con.execute("SELECT vesk_rpq_walk(list({'from': a, 'to': b, 'label': 'e'}), [0], '(`e`)*', 'ALL_SHORTEST', 0, "
                    "'TRAIL', true) FROM dense").fetchall()
    assert con.execute("SELECT 1").fetchall() == [(1,)]
