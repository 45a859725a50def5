"""Walk and path-query sources through the engine against brute-force enumerations of a small
graph with a cycle: walks over a bridge with a value and over a foreign key, path queries over
two labels, and the compile-time refusals."""
import itertools
import re

import duckdb
import pytest

DATA = """
CREATE TABLE item (id BIGINT, name VARCHAR, next_id BIGINT);
INSERT INTO item VALUES (1, 'a', 2), (2, 'b', 3), (3, 'c', 1), (4, 'd', NULL);
CREATE TABLE link (src BIGINT, tgt BIGINT, w BIGINT);
INSERT INTO link VALUES (1, 2, 10), (2, 3, 20), (3, 1, 30), (3, 4, 40), (2, 4, 50);
CREATE TABLE prop (id BIGINT, name VARCHAR);
SELECT vesk_register_concept(a0, a1, a2, a3) FROM (VALUES ('Item', 'item', 'id', ''), ('Prop', 'prop', 'id', ''))
  AS t(a0, a1, a2, a3);
SELECT vesk_register_property('Item', 'name', 'name');
SELECT vesk_register_relationship(a0, a1, a2, a3) FROM (VALUES
  ('Item', 'connected_to', 'Item', 'JT:link:src:tgt#w'), ('Item', 'next', 'Item', 'FK:next_id')) AS t(a0, a1, a2, a3);
"""
LINKS = {"connected_to": [(1, 2, 10), (2, 3, 20), (3, 1, 30), (3, 4, 40), (2, 4, 50)],
         "next": [(1, 2, None), (2, 3, None), (3, 1, None)]}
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


def walks(rel, lo, hi, starts):
    out = []
    for s in starts:
        stack = [([s], [None])]
        while stack:
            nodes, fields = stack.pop()
            if len(nodes) - 1 >= lo:
                out.append((nodes, fields))
            if len(nodes) - 1 < hi:
                for a, b, f in LINKS[rel]:
                    if a == nodes[-1]:
                        stack.append((nodes + [b], fields + [f]))
    out.sort(key=lambda w: (w[0][0], w[0], [(-1 if f is None else f) for f in w[1]]))
    return out


@pytest.mark.parametrize("rel", ["connected_to", "next"])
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


def label_paths(labels_pattern, starts, max_len=9):
    regex = re.compile(labels_pattern)
    edges = [(a, b, "c") for a, b, _ in LINKS["connected_to"]] + [(a, b, "n") for a, b, _ in LINKS["next"]]
    out = {}
    for s in starts:
        frontier = [([s], "")]
        for _ in range(max_len + 1):
            nxt = []
            for nodes, ls in frontier:
                if regex.fullmatch(ls):
                    out.setdefault((s, nodes[-1]), []).append((len(ls), nodes, list(ls)))
                nxt += [(nodes + [b], ls + lab) for a, b, lab in edges if a == nodes[-1]]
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


def test_text_keys_keep_their_type_and_quotes_are_data(con):
    con.execute("CREATE TABLE tnode (code VARCHAR); CREATE TABLE tlink (a VARCHAR, b VARCHAR);"
                "INSERT INTO tlink VALUES ('x''1', 'y'), ('y', 'z');"
                "SELECT vesk_register_concept('T', 'tnode', 'code', '');"
                "SELECT vesk_register_relationship('T', 'to', 'T', 'JT:tlink:a:b');")
    marker = ("[16,__vesk_rpq__,(%60t%60)%2B,[5,,ALL_SHORTEST][5,,0][5,,WALK][16,,][16,,][5,,][5,,x%271]"
              "[5,,%27%29%20OR%201%3D1%20--][16,t,T,[5,,to]]]")
    rows = run(con, q("[1,src,r][1,dst,r][1,nodes,r]", "", f"[0,r,r_tbl{marker}]"))
    assert rows == [("x'1", "y", ["x'1", "y"]), ("x'1", "z", ["x'1", "y", "z"])]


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
        con.execute("SELECT vesk_rpq_walk(a, b, 'e', '(`e`)*', 'ALL_SHORTEST', 0, 'TRAIL', true) "
                    "FROM (SELECT a, b FROM dense UNION ALL SELECT 0, NULL) AS t(a, b)").fetchall()
    assert con.execute("SELECT 1").fetchall() == [(1,)]
