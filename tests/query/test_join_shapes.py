"""Queries over several joined concepts: chains of to-one links, a star, a many-to-many bridge,
aggregates at two grains, a threshold at a coarser grain and negation beside joins. Each gives the
rows of the SQL a careful analyst writes for the same question, on every road, and DuckDB's plan of
its statement joins what the query relates instead of forming a product, and aggregates over the same
rows read them once."""
import pytest

from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.std import strings
from shop_rows import rows, same_on_every_road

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
    "sums over a line, its order and the products its customer likes": (
        lambda m, v: m.where(v["l"].ord == v["o"], v["o"].cust == v["c"], v["c"].likes(v["p"]),
                             v["c"].nation == v["n"]).select(
            v["n"].nname, agg.sum(v["l"].qty), agg.sum(v["o"].total), agg.count(v["p"])),
        "WITH j AS (SELECT n.nname, l.ord AS lord, l.lno, l.qty, o.oid, o.total, k.pid FROM line l JOIN ord o"
        " ON l.ord = o.oid JOIN cust c ON o.cust_id = c.cid JOIN nation n ON c.nation_id = n.nid JOIN likes k"
        " ON k.cid = c.cid JOIN prod p ON p.pid = k.pid)"
        " SELECT g.nname, (SELECT sum(qty) FROM (SELECT DISTINCT lord, lno, qty FROM j WHERE j.nname = g.nname)),"
        " (SELECT sum(total) FROM (SELECT DISTINCT oid, total FROM j WHERE j.nname = g.nname)),"
        " (SELECT count(DISTINCT pid) FROM j WHERE j.nname = g.nname) FROM (SELECT DISTINCT nname FROM j) g"),
    "an existence test tied by values, not keys": (
        lambda m, v: m.where(agg.exists(v["o"]).where(v["o"].total == v["l"].qty)).select(v["l"].ord, v["l"].lno),
        "SELECT l.ord, l.lno FROM line l WHERE EXISTS (SELECT 1 FROM ord o WHERE o.total = l.qty)"),
    "a negated one, over unknown values too": (
        lambda m, v: m.where(agg.not_exists(v["l"]).where(v["l"].qty == v["o"].total)).select(v["o"].oid),
        "SELECT o.oid FROM ord o WHERE NOT EXISTS (SELECT 1 FROM line l WHERE l.qty = o.total)"),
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


def test_aggregates_over_facts_the_join_repeats_read_one_join(shop):
    """Aggregates over a line, its order and the products its customer likes each need their own
    bindings' distinct rows: the join is made once, and each aggregate reads its bindings from it."""
    m, v = shop
    sql = SHAPES["sums over a line, its order and the products its customer likes"][0](m, v).to_sql()
    assert sql.count('"line" AS') == 1 and sql.count('"likes" AS') == 1, sql


TOGETHER = {
    "a threshold on one of them": (lambda v: [v["c"].nation == v["n"], agg.sum(v["l"].qty) > 3],
                                   lambda v: [v["n"].nname],
                                   lambda v: [agg.sum(v["l"].qty), agg.sum(v["o"].total), agg.avg(v["p"].pid)]),
    "keyed by a customer": (lambda v: [], lambda v: [v["c"]],
                            lambda v: [agg.sum(v["l"].qty), agg.sum(v["o"].total), agg.avg(v["p"].pid)]),
    "keys over two variables": (lambda v: [v["l"].supp == v["s"]], lambda v: [v["c"].cname, v["s"].sname],
                                lambda v: [agg.sum(v["l"].qty), agg.sum(v["o"].total), agg.count(v["p"])]),
    "a computed key": (lambda v: [], lambda v: [v["c"].cid + 1], lambda v: [agg.sum(v["l"].qty), agg.avg(v["o"].total)]),
    "a ratio of two": (lambda v: [], lambda v: [v["c"].cname],
                       lambda v: [agg.sum(v["l"].qty) / agg.sum(v["o"].total), agg.max(v["o"].total)]),
}


def known(frame):
    return frame.astype(object).where(frame.notna(), None)


@pytest.mark.parametrize("name", sorted(TOGETHER))
def test_aggregates_over_facts_the_join_repeats_are_what_each_is_alone(shop, name):
    """Over a line, its order and the products its customer likes, aggregates read together from
    the one join give the values each gives in a query of its own."""
    m, v = shop
    where, keys, values = (f(v) for f in TOGETHER[name])
    where = [v["l"].ord == v["o"], v["o"].cust == v["c"], v["c"].likes(v["p"]), *where]
    got = m.where(*where).select(*keys, *[x.alias(f"x{i}") for i, x in enumerate(values)]).to_df()
    want = None
    for i, x in enumerate(values):
        alone = m.where(*where).select(*keys, x.alias(f"x{i}")).to_df()
        on = [col for col in alone.columns if not col.startswith("x")]
        want = alone if want is None else want.merge(alone, on=on, how="outer")
    assert len(got) >= 2
    assert rows(known(got)) == rows(known(want[list(got.columns)]))


@pytest.mark.parametrize("product", ["p2", "none such"])
def test_aggregates_over_facts_the_join_repeats_without_keys(shop, product):
    """Without keys the select list is one row, over no rows too: a count of nothing is 0."""
    m, v = shop
    l, o, c, p = v["l"], v["o"], v["c"], v["p"]
    q = m.where(l.ord == o, o.cust == c, c.likes(p), p.pname == product).select(
        agg.sum(l.qty), agg.sum(o.total), agg.count(p))
    joined = ("FROM line l JOIN ord o ON l.ord = o.oid JOIN likes k ON k.cid = o.cust_id JOIN prod p ON p.pid = k.pid"
              f" WHERE p.pname = '{product}'")
    same_on_every_road(m, q, f"SELECT (SELECT sum(qty) FROM (SELECT DISTINCT l.ord, l.lno, l.qty {joined})),"
                             f" (SELECT sum(total) FROM (SELECT DISTINCT o.oid, o.total {joined})),"
                             f" (SELECT count(DISTINCT p.pid) {joined})")


@pytest.mark.parametrize("smallest", [0, 1000])
def test_a_total_beside_a_share_of_it_over_rows_of_their_own(shop, smallest):
    """A keyless total beside the part of it that a filter over another variable keeps (the lines
    of one product): both are scans of their own, alike, and over no rows the one row still stands,
    with aggregates of nothing."""
    m, v = shop
    l, o, p = v["l"], v["o"], v["p"]
    q = m.where(l.ord == o, o.total >= smallest).select(
        agg.sum(l.qty).alias("all"), agg.sum(l.qty).where(l.prod == p, p.pname == "p1").alias("p1"),
        agg.count(l).alias("n"))
    joined = f"FROM line l JOIN ord o ON l.ord = o.oid WHERE o.total >= {smallest}"
    same_on_every_road(m, q, f"SELECT (SELECT sum(qty) {joined}), (SELECT sum(qty) {joined} AND l.prod_id = 1),"
                             f" (SELECT count(*) {joined})")
    assert "EXISTS" not in q.to_sql()


FACTS_FIRST = {
    "an order's lines beside its customer's name": (
        lambda v: [],
        "SELECT c.cname, o.oid, sum(l.qty) FROM line l JOIN ord o ON l.ord = o.oid JOIN cust c ON o.cust_id = c.cid"
        " JOIN prod p ON l.prod_id = p.pid WHERE p.pname <> 'p3' GROUP BY o.oid, c.cname"),
    "a threshold on the sum": (
        lambda v: [agg.sum(v["l"].qty).per(v["o"]) > 2],
        "SELECT c.cname, o.oid, sum(l.qty) FROM line l JOIN ord o ON l.ord = o.oid JOIN cust c ON o.cust_id = c.cid"
        " JOIN prod p ON l.prod_id = p.pid WHERE p.pname <> 'p3' GROUP BY o.oid, c.cname HAVING sum(l.qty) > 2"),
    "the two biggest sums": (
        lambda v: [agg.limit(2, agg.desc(agg.sum(v["l"].qty).per(v["o"])))],
        "SELECT c.cname, o.oid, sum(l.qty) FROM line l JOIN ord o ON l.ord = o.oid JOIN cust c ON o.cust_id = c.cid"
        " JOIN prod p ON l.prod_id = p.pid WHERE p.pname <> 'p3' GROUP BY o.oid, c.cname ORDER BY sum(l.qty) DESC"
        " LIMIT 2"),
}


@pytest.mark.parametrize("name", sorted(FACTS_FIRST))
def test_the_facts_are_grouped_before_what_the_keys_fix_is_joined(shop, name):
    """Sums of an order's lines of some products beside its customer's name: the lines are grouped
    by their order first and the order and customer joined to the groups, one row each, with the
    same rows."""
    m, v = shop
    l, o, c, p = v["l"], v["o"], v["c"], v["p"]
    conds, hand = FACTS_FIRST[name]
    q = m.where(l.ord == o, o.cust == c, l.prod == p, p.pname != "p3", *conds(v)).select(
        c.cname, o.oid, agg.sum(l.qty).per(o).alias("qty"))
    same_on_every_road(m, q, hand)
    grouping = q.to_sql().split("GROUP BY")[1].split(")")[0]
    assert '"c"' not in grouping, q.to_sql()


def test_a_value_computed_from_the_per_keys_keeps_the_aggregate_in_the_block(shop):
    """A column computed from a PER key's value (a supplier name's first letter beside sums per
    name and order) splits no group of those keys: the sums are computed where the block groups,
    in one pass over the lines."""
    m, v = shop
    l, o, s = v["l"], v["o"], v["s"]
    q = m.where(l.ord == o, l.supp == s).select(
        o.oid, strings.substring(s.sname, 1, 1).alias("initial"), agg.sum(l.qty).per(o, s.sname).alias("qty"))
    same_on_every_road(m, q, "SELECT o.oid, substring(p.sname, 1, 1), sum(l.qty) FROM line l JOIN ord o ON l.ord = o.oid"
                             " JOIN supp p ON l.supp_id = p.sid GROUP BY o.oid, p.sname")
    assert q.to_sql().count('"line" AS') == 1, q.to_sql()


BAND = "FROM ord o JOIN cust c ON o.cust_id = c.cid WHERE o.total BETWEEN (SELECT min(total) FROM ord) + 2" \
       " AND (SELECT min(total) FROM ord) + 8"


@pytest.mark.parametrize("keys", [True, False], ids=["per name", "without keys"])
def test_each_row_tested_against_an_aggregate_read_twice(shop, keys):
    """An order's total within a band around the smallest total, that aggregate read by both of
    the band's tests: each test keeps or drops an order, not a customer's group of them."""
    m, v = shop
    o, c = v["o"], v["c"]
    smallest = agg.min(o.concept.ref("o2").total)
    where = m.where(o.cust == c, o.total >= smallest + 2, o.total <= smallest + 8)
    if keys:
        q, hand = where.select(c.cname, agg.sum(o.total)), f"SELECT c.cname, sum(o.total) {BAND} GROUP BY c.cname"
    else:
        q, hand = where.select(agg.count(o), agg.sum(o.total)), f"SELECT count(*), sum(o.total) {BAND}"
    same_on_every_road(m, q, hand)


def test_a_total_read_twice_against_a_value_of_a_one_row_query(shop):
    """A customer's total, shown and tested against twice the average order that a query of its
    own gives: that query's one row is no key of the groups, and the test keeps whole groups."""
    from kelvo_duckdb.query import QueryColumnReference

    m, v = shop
    o, c = v["o"], v["c"]
    usual = m.select(agg.avg(o.concept.ref("o2").total).alias("usual"))
    paid = agg.sum(o.total)
    q = m.where(o.cust == c, paid > 2 * QueryColumnReference(usual, 0)).select(c.cname, paid.alias("paid")).cross_join()
    same_on_every_road(m, q, "SELECT c.cname, sum(o.total) FROM ord o JOIN cust c ON o.cust_id = c.cid GROUP BY c.cname"
                             " HAVING sum(o.total) > 2 * (SELECT avg(total) FROM ord)")


@pytest.fixture(scope="module")
def tickets():
    """Sales and returns, each line identified by its item and its ticket; a return names its sale
    by both."""
    import kelvo_duckdb as kd
    from kelvo_duckdb import ForeignKey
    from kelvo_duckdb import types as T

    m = kd.Model("composite_identity")
    raw = m.con._con
    raw.execute("CREATE TABLE reason (rid INTEGER, rdesc VARCHAR)")
    raw.execute("CREATE TABLE sale (item INTEGER, ticket INTEGER, qty INTEGER)")
    raw.execute("CREATE TABLE ret (item INTEGER, ticket INTEGER, fee INTEGER, rid INTEGER)")
    raw.execute("INSERT INTO reason VALUES (1, 'broken'), (2, 'late'), (3, 'late')")
    raw.execute("INSERT INTO sale VALUES (1, 10, 4), (2, 10, 6), (1, 11, 8), (3, 12, 1)")
    raw.execute("INSERT INTO ret VALUES (1, 10, 5, 1), (2, 10, 7, 2), (1, 11, 9, 3), (3, 12, 2, 2)")
    reason = m.Concept("Reason", table_name="reason", identify_by={"rid": T.Integer})
    m.Property(f"{reason} has {T.String:rdesc}")
    sale = m.Concept("Sale", table_name="sale", identify_by={"item": T.Integer, "ticket": T.Integer})
    m.Property(f"{sale} has {T.Integer:qty}")
    ret = m.Concept("Ret", table_name="ret", identify_by={"item": T.Integer, "ticket": T.Integer})
    m.Property(f"{ret} has {T.Integer:fee}")
    m.Property(f"{ret} for {reason:reason}", mapped_to=ForeignKey("rid"))
    yield m, sale.ref("s"), ret.ref("r"), reason.ref("why")
    m.con.close()


@pytest.mark.parametrize("both", [True, False], ids=["by the whole identity", "by one of its columns"])
def test_equalities_on_every_column_of_a_composite_identity_fix_the_row(tickets, both):
    """A return compared with its sale on the item and the ticket is that sale's one return: the
    averages of both read the joined rows as they stand, in one pass. Compared on the item alone it
    may be several returns, and each sale still counts once."""
    m, s, r, why = tickets
    ties = [s.item == r.item, s.ticket == r.ticket] if both else [s.item == r.item]
    q = m.where(*ties, r.reason == why).select(why.rdesc, agg.avg(s.qty), agg.avg(r.fee))
    on = "s.item = r.item AND s.ticket = r.ticket" if both else "s.item = r.item"
    hand = ("SELECT rdesc, (SELECT avg(qty) FROM (SELECT DISTINCT s.item, s.ticket, s.qty FROM sale s JOIN ret r"
            f" ON {on} JOIN reason w ON r.rid = w.rid WHERE w.rdesc = x.rdesc)),"
            " (SELECT avg(fee) FROM (SELECT DISTINCT r.item, r.ticket, r.fee FROM sale s JOIN ret r"
            f" ON {on} JOIN reason w ON r.rid = w.rid WHERE w.rdesc = x.rdesc))"
            f" FROM (SELECT DISTINCT w.rdesc FROM sale s JOIN ret r ON {on} JOIN reason w ON r.rid = w.rid) x")
    same_on_every_road(m, q, hand)
    if both:
        assert q.to_sql().count('"sale" AS') == 1, q.to_sql()
