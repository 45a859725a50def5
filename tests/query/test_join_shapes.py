"""Queries over several joined concepts: chains of to-one links, a star, a many-to-many bridge,
aggregates at two grains, a threshold at a coarser grain and negation beside joins. Each gives the
rows of the SQL a careful analyst writes for the same question, on every road, and DuckDB's plan of
its statement joins what the query relates instead of forming a product, and aggregates over the same
rows read them once."""
import pytest

from kelvo_duckdb.std import aggregates as agg
from shop_rows import same_on_every_road

# The same question written as plain SQL over the tables the model declared.
JOINED = "FROM line l JOIN ord o ON l.ord = o.oid JOIN cust c ON o.cust_id = c.cid"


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
    "a line tying a product and a supplier, tested for a big order": (
        lambda m, v: m.where(v["l"].prod == v["p"], v["l"].supp == v["s"],
                             agg.exists(v["o"]).where(v["l"].ord == v["o"], v["o"].total > 5)).select(
            v["p"].pname, v["s"].sname, agg.count(v["p"]), agg.count(v["s"])),
        "SELECT p.pname, s.sname, 1, 1 FROM prod p, supp s WHERE EXISTS (SELECT 1 FROM line l JOIN ord o"
        " ON l.ord = o.oid WHERE l.prod_id = p.pid AND l.supp_id = s.sid AND o.total > 5)"),
    "siblings over the products each supplier's lines repeat": (
        lambda m, v: m.where(v["l"].prod == v["p"], v["l"].supp == v["s"]).select(
            v["s"].sname, agg.avg(v["p"].pid), agg.sum(v["p"].pid), agg.string_join(v["p"].pname)),
        "SELECT sname, avg(pid), sum(pid), string_agg(pname, ',' ORDER BY pname) FROM (SELECT DISTINCT s.sname, p.pid,"
        " p.pname FROM supp s JOIN line l ON l.supp_id = s.sid JOIN prod p ON l.prod_id = p.pid) GROUP BY sname"),
    "siblings beside a test for a big order": (
        lambda m, v: m.where(v["l"].prod == v["p"], v["l"].supp == v["s"],
                             agg.exists(v["o"]).where(v["l"].ord == v["o"], v["o"].total > 1)).select(
            v["s"].sname, agg.avg(v["p"].pid), agg.sum(v["p"].pid), agg.string_join(v["p"].pname)),
        "SELECT sname, avg(pid), sum(pid), string_agg(pname, ',' ORDER BY pname) FROM (SELECT DISTINCT s.sname, p.pid,"
        " p.pname FROM supp s JOIN line l ON l.supp_id = s.sid JOIN prod p ON l.prod_id = p.pid JOIN ord o"
        " ON l.ord = o.oid WHERE o.total > 1) GROUP BY sname"),
    "negation beside joins": (
        lambda m, v: m.where(v["o"].cust == v["c"], agg.not_exists(v["l"].ord == v["o"], v["l"].prod == v["p"],
                                                                   v["p"].pname == "p1")).select(
            v["c"].cname, agg.count(v["o"])),
        "SELECT c.cname, count(*) FROM ord o JOIN cust c ON o.cust_id = c.cid WHERE NOT EXISTS (SELECT 1 FROM line l"
        " JOIN prod p ON l.prod_id = p.pid WHERE l.ord = o.oid AND p.pname = 'p1') GROUP BY c.cname"),
}


@pytest.mark.parametrize("name", sorted(SHAPES))
def test_the_rows_are_the_hand_written_sqls_on_every_road(shop, name):
    m, v = shop
    build, hand = SHAPES[name]
    same_on_every_road(m, build(m, v), hand)


@pytest.mark.parametrize("name", sorted(SHAPES))
def test_the_statement_joins_what_the_query_relates(shop, name):
    m, v = shop
    sql = SHAPES[name][0](m, v).to_sql()
    plan = "\n".join(r[1] for r in m.con._con.execute("EXPLAIN " + sql).fetchall())
    assert "CROSS_PRODUCT" not in plan, sql
    assert "CONCAT_WS" not in sql  # an identity is never counted as text made per row


def test_siblings_over_the_same_rows_read_them_once(shop):
    """Aggregates that each need their bindings' distinct rows, at the same keys under the same
    conditions, read one DISTINCT layer together: the statement names the lines in the block's test
    and in that one layer, not once per aggregate."""
    m, v = shop
    sql = SHAPES["siblings over the products each supplier's lines repeat"][0](m, v).to_sql()
    assert sql.count('"line" AS') <= 2, sql
