"""Queries over several joined concepts: chains of to-one links, a star, a many-to-many bridge,
aggregates at two grains, a threshold at a coarser grain and negation beside joins. Each gives the
rows of the SQL a careful analyst writes for the same question, on every road, and DuckDB's plan of
its statement joins what the query relates instead of forming a product."""
import pytest

import kelvo_duckdb as kd
from kelvo_duckdb import JoinTable
from kelvo_duckdb import types as T
from kelvo_duckdb.std import aggregates as agg

DATA = """
INSERT INTO region VALUES (1, 'EU'), (2, 'AM');
INSERT INTO nation VALUES (1, 'DE', 1), (2, 'FR', 1), (3, 'US', 2), (4, 'XX', NULL);
INSERT INTO cust VALUES (1, 'ann', 1), (2, 'bob', 1), (3, 'cid', 3), (4, 'dan', 2), (5, 'eve', NULL), (6, 'fay', 4);
INSERT INTO prod VALUES (1, 'p1'), (2, 'p2'), (3, 'p3');
INSERT INTO supp VALUES (1, 's1'), (2, 's2');
INSERT INTO ord VALUES (10, 1, 5), (11, 1, 7), (12, 2, 9), (13, 3, 1), (14, 5, 2), (15, 4, 50), (16, 6, NULL);
INSERT INTO line (ord, lno, prod_id, supp_id, qty) VALUES (10, 1, 1, 1, 2), (10, 2, 2, 1, 3), (11, 1, 1, 2, 4),
  (12, 1, 3, 2, 1), (13, 1, 2, 1, 6), (13, 2, 2, 2, 6), (14, 1, 1, 1, 1), (16, 1, 3, NULL, 2);
INSERT INTO likes VALUES (1, 1), (1, 2), (2, 2), (3, 3), (4, 1), (4, 2), (6, 3);
"""

# The same question written as plain SQL over the tables the model declared.
JOINED = "FROM line l JOIN ord o ON l.ord = o.oid JOIN cust c ON o.cust_id = c.cid"


@pytest.fixture(scope="module")
def shop():
    m = kd.Model("join_shapes")
    region = m.Concept("Region", identify_by={"rid": T.Integer})
    m.Property(f"{region} has {T.String:rname}")
    nation = m.Concept("Nation", identify_by={"nid": T.Integer})
    m.Property(f"{nation} has {T.String:nname}")
    m.Property(f"{nation} in {region:region}")
    cust = m.Concept("Cust", identify_by={"cid": T.Integer})
    m.Property(f"{cust} has {T.String:cname}")
    m.Property(f"{cust} lives in {nation:nation}")
    prod = m.Concept("Prod", identify_by={"pid": T.Integer})
    m.Property(f"{prod} has {T.String:pname}")
    supp = m.Concept("Supp", identify_by={"sid": T.Integer})
    m.Property(f"{supp} has {T.String:sname}")
    order = m.Concept("Ord", identify_by={"oid": T.Integer})
    m.Property(f"{order} placed by {cust:cust}")
    m.Property(f"{order} totals {T.Integer:total}")
    # A line's identity holds its order: the order it belongs to is a to-one link.
    line = m.Concept("Line", identify_by={"ord": order, "lno": T.Integer})
    m.Property(f"{line} of {prod:prod}")
    m.Property(f"{line} from {supp:supp}")
    m.Property(f"{line} qty {T.Integer:qty}")
    m.Relationship(f"{cust} likes {prod}", mapped_to=JoinTable("likes", "cid", "pid"))
    m.con._con.execute(DATA)
    refs = {k: c.ref(k) for k, c in
            {"r": region, "n": nation, "c": cust, "p": prod, "s": supp, "o": order, "l": line}.items()}
    yield m, refs
    m.con.close()


SHAPES = {
    "chain of three": (
        lambda m, v: m.where(v["l"].ord == v["o"], v["o"].cust == v["c"]).select(v["c"].cname, agg.sum(v["l"].qty)),
        f"SELECT c.cname, sum(l.qty) {JOINED} GROUP BY c.cname"),
    "chain of four": (
        lambda m, v: m.where(v["l"].ord == v["o"], v["o"].cust == v["c"], v["c"].nation == v["n"]).select(
            v["n"].nname, agg.sum(v["l"].qty)),
        f"SELECT n.nname, sum(l.qty) {JOINED} JOIN nation n ON c.nation_id = n.nid GROUP BY n.nname"),
    "chain of five, a count of the orders beside": (
        lambda m, v: m.where(v["l"].ord == v["o"], v["o"].cust == v["c"], v["c"].nation == v["n"],
                             v["n"].region == v["r"]).select(v["r"].rname, agg.sum(v["l"].qty), agg.count(v["o"])),
        f"SELECT r.rname, sum(l.qty), count(DISTINCT o.oid) {JOINED} JOIN nation n ON c.nation_id = n.nid"
        " JOIN region r ON n.region_id = r.rid GROUP BY r.rname"),
    "star": (
        lambda m, v: m.where(v["l"].prod == v["p"], v["l"].supp == v["s"]).select(v["p"].pname, v["s"].sname,
                                                                                   agg.sum(v["l"].qty)),
        "SELECT p.pname, s.sname, sum(l.qty) FROM line l JOIN prod p ON l.prod_id = p.pid"
        " JOIN supp s ON l.supp_id = s.sid GROUP BY p.pname, s.sname"),
    "many-to-many bridge tying two kept variables": (
        lambda m, v: m.where(v["c"].likes(v["p"]), v["c"].nation == v["n"]).select(v["n"].nname, agg.count(v["p"])),
        "SELECT n.nname, count(DISTINCT p.pid) FROM nation n JOIN cust c ON c.nation_id = n.nid"
        " JOIN likes k ON k.cid = c.cid JOIN prod p ON p.pid = k.pid GROUP BY n.nname"),
    "many-to-many bridge, each line once per customer": (
        lambda m, v: m.where(v["c"].likes(v["p"]), v["l"].prod == v["p"]).select(v["c"].cname, agg.sum(v["l"].qty)),
        "SELECT cname, sum(qty) FROM (SELECT DISTINCT c.cid, c.cname, l.ord, l.lno, l.qty FROM cust c"
        " JOIN likes k ON k.cid = c.cid JOIN line l ON l.prod_id = k.pid) GROUP BY cname"),
    "count of a two-column identity, each line once": (
        lambda m, v: m.where(v["l"].ord == v["o"], v["o"].cust == v["c"]).select(v["c"].cname, agg.count(v["l"])),
        f"SELECT c.cname, count(*) {JOINED} GROUP BY c.cname"),
    "count of a two-column identity that the joins repeat": (
        lambda m, v: m.where(v["c"].likes(v["p"]), v["l"].prod == v["p"]).select(v["c"].cname, agg.count(v["l"])),
        "SELECT c.cname, count(DISTINCT (l.ord, l.lno)) FROM cust c JOIN likes k ON k.cid = c.cid"
        " JOIN line l ON l.prod_id = k.pid GROUP BY c.cname"),
    "aggregates at two grains": (
        lambda m, v: m.where(v["l"].ord == v["o"], v["o"].cust == v["c"]).select(
            v["o"].oid, v["c"].cname, agg.sum(v["l"].qty).per(v["o"]), agg.count(v["o"]).per(v["c"])),
        "SELECT o.oid, c.cname, (SELECT sum(qty) FROM line WHERE ord = o.oid),"
        " (SELECT count(*) FROM ord o2 WHERE o2.cust_id = c.cid AND EXISTS (SELECT 1 FROM line WHERE ord = o2.oid))"
        " FROM ord o JOIN cust c ON o.cust_id = c.cid WHERE EXISTS (SELECT 1 FROM line WHERE ord = o.oid)"),
    "a per-order threshold beside the customer's name": (
        lambda m, v: m.where(v["l"].ord == v["o"], v["o"].cust == v["c"], agg.sum(v["l"].qty).per(v["o"]) > 4).select(
            v["c"].cname, v["o"].oid),
        "SELECT c.cname, o.oid FROM ord o JOIN cust c ON o.cust_id = c.cid"
        " WHERE (SELECT sum(qty) FROM line WHERE ord = o.oid) > 4"),
    "a threshold at a coarser grain than the rows": (
        lambda m, v: m.where(v["o"].cust == v["c"], agg.sum(v["o"].total).per(v["c"]) > 10).select(v["o"].oid),
        "SELECT o.oid FROM ord o JOIN cust c ON o.cust_id = c.cid"
        " WHERE (SELECT sum(total) FROM ord o2 WHERE o2.cust_id = c.cid) > 10"),
    "negation beside joins": (
        lambda m, v: m.where(v["o"].cust == v["c"], agg.not_exists(v["l"].ord == v["o"], v["l"].prod == v["p"],
                                                                   v["p"].pname == "p1")).select(
            v["c"].cname, agg.count(v["o"])),
        "SELECT c.cname, count(*) FROM ord o JOIN cust c ON o.cust_id = c.cid WHERE NOT EXISTS (SELECT 1 FROM line l"
        " JOIN prod p ON l.prod_id = p.pid WHERE l.ord = o.oid AND p.pname = 'p1') GROUP BY c.cname"),
}


def rows(frame_or_rows):
    values = frame_or_rows.values.tolist() if hasattr(frame_or_rows, "values") else frame_or_rows
    return sorted((tuple(None if v != v else float(v) if isinstance(v, (int, float)) else v for v in r)
                   for r in values), key=repr)


@pytest.mark.parametrize("name", sorted(SHAPES))
def test_the_rows_are_the_hand_written_sqls_on_every_road(shop, name):
    m, v = shop
    build, hand = SHAPES[name]
    q = build(m, v)
    raw = m.con._con
    want = rows(raw.execute(hand).fetchall())
    assert want, "the data should give every shape some rows"
    assert rows(q.to_df()) == want
    assert rows(q.to_df(params={})) == want
    assert rows(raw.execute(q.to_sql()).fetchall()) == want


@pytest.mark.parametrize("name", sorted(SHAPES))
def test_the_statement_joins_what_the_query_relates(shop, name):
    m, v = shop
    sql = SHAPES[name][0](m, v).to_sql()
    plan = "\n".join(r[1] for r in m.con._con.execute("EXPLAIN " + sql).fetchall())
    assert "CROSS_PRODUCT" not in plan, sql
    assert "CONCAT_WS" not in sql  # an identity is never counted as text made per row
