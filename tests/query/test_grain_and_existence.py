"""An aggregate's `.per(...)` keys set the grain it is computed at, never the rows of the result;
`exists` and `not_exists` over conditions test them as their own filters; a partitioned top-k over
a key that can never be unknown orders by that key alone. Each case gives the rows of hand-written
SQL on every road."""
import pytest

from kelvo_duckdb import not_
from kelvo_duckdb import types as T
from kelvo_duckdb.std import aggregates as agg
from shop_rows import same_on_every_road

LINES_OF = "FROM line l JOIN ord o ON l.ord = o.oid JOIN cust c ON o.cust_id = c.cid"

GRAIN = {
    "the order's key fixes its customer: one row per order": (
        lambda m, v: m.where(v["l"].ord == v["o"], v["o"].cust == v["c"]).select(
            v["c"].cid, v["o"].oid, agg.sum(v["l"].qty).per(v["o"])),
        f"SELECT c.cid, o.oid, sum(l.qty) {LINES_OF} GROUP BY c.cid, o.oid"),
    "a projection the keys do not fix groups beside them": (
        lambda m, v: m.where(v["l"].ord == v["o"], v["o"].cust == v["c"], v["l"].prod == v["p"]).select(
            v["c"].cname, v["p"].pname, agg.count(v["l"]).per(v["c"])),
        f"SELECT c.cname, p.pname, any_value(t.n) {LINES_OF} JOIN prod p ON l.prod_id = p.pid JOIN (SELECT o.cust_id,"
        " count(*) AS n FROM line l JOIN ord o ON l.ord = o.oid JOIN prod p ON l.prod_id = p.pid GROUP BY o.cust_id)"
        " t ON t.cust_id = c.cid GROUP BY c.cid, c.cname, p.pname"),
    "a value key beside the variable it does not fix": (
        lambda m, v: m.where(v["c"].nation == v["n"]).select(v["c"].cname, agg.count(v["c"]).per(v["n"].nname)),
        "SELECT c.cname, t.n FROM cust c JOIN nation n ON c.nation_id = n.nid JOIN (SELECT n.nname, count(*) AS n"
        " FROM cust c JOIN nation n ON c.nation_id = n.nid GROUP BY n.nname) t ON t.nname = n.nname"),
    "a threshold at the order's grain beside its customer": (
        lambda m, v: m.where(v["l"].ord == v["o"], v["o"].cust == v["c"], agg.sum(v["l"].qty).per(v["o"]) > 4).select(
            v["c"].cname, v["o"].oid),
        f"SELECT c.cname, o.oid {LINES_OF} GROUP BY c.cname, o.oid HAVING sum(l.qty) > 4"),
    "two grains in one select list": (
        lambda m, v: m.where(v["o"].cust == v["c"], v["c"].nation == v["n"]).select(
            v["n"].nname, v["c"].cname, agg.count(v["o"]).per(v["c"]), agg.count(v["c"]).per(v["n"])),
        "SELECT n.nname, c.cname, (SELECT count(*) FROM ord WHERE cust_id = c.cid), (SELECT count(*) FROM cust c2"
        " WHERE c2.nation_id = n.nid AND EXISTS (SELECT 1 FROM ord WHERE cust_id = c2.cid)) FROM cust c"
        " JOIN nation n ON c.nation_id = n.nid WHERE EXISTS (SELECT 1 FROM ord WHERE cust_id = c.cid)"),
}

EXISTENCE = {
    "a comparison": (
        lambda v: agg.exists(v["o"].cust == v["c"]),
        "EXISTS (SELECT 1 FROM ord o WHERE o.cust_id = c.cid)"),
    "two conditions are one conjunction": (
        lambda v: agg.exists(v["o"].cust == v["c"], v["o"].total > 8),
        "EXISTS (SELECT 1 FROM ord o WHERE o.cust_id = c.cid AND o.total > 8)"),
    "a conjunction": (
        lambda v: agg.exists((v["o"].cust == v["c"]) & (v["o"].total > 8)),
        "EXISTS (SELECT 1 FROM ord o WHERE o.cust_id = c.cid AND o.total > 8)"),
    "a disjunction inside": (
        lambda v: agg.exists((v["o"].cust == v["c"]) & ((v["o"].total > 40) | (v["o"].total < 2))),
        "EXISTS (SELECT 1 FROM ord o WHERE o.cust_id = c.cid AND (o.total > 40 OR o.total < 2))"),
    "a negation": (
        lambda v: agg.exists(v["o"].cust == v["c"], not_(v["o"].total > 4)),
        "EXISTS (SELECT 1 FROM ord o WHERE o.cust_id = c.cid AND NOT (o.total > 4))"),
    "a relationship call": (
        lambda v: agg.exists(v["c"].likes(v["p"]), v["p"].pname == "p3"),
        "EXISTS (SELECT 1 FROM likes k JOIN prod p ON p.pid = k.pid WHERE k.cid = c.cid AND p.pname = 'p3')"),
    "none exists": (
        lambda v: agg.not_exists(v["o"].cust == v["c"], v["o"].total > 8),
        "NOT EXISTS (SELECT 1 FROM ord o WHERE o.cust_id = c.cid AND o.total > 8)"),
    "none exists, as exists(x).where(...) says it": (
        lambda v: agg.not_exists(v["o"]).where(v["o"].cust == v["c"], v["o"].total > 8),
        "NOT EXISTS (SELECT 1 FROM ord o WHERE o.cust_id = c.cid AND o.total > 8)"),
}

TOP = {
    "by the order's key": (lambda v: v["o"].oid, "o.oid DESC", False),
    "by a total that may be unknown": (lambda v: v["o"].total, "o.total DESC NULLS LAST", True),
}


@pytest.mark.parametrize("name", sorted(GRAIN))
def test_an_aggregate_is_computed_at_its_own_grain(shop, name):
    m, v = shop
    build, hand = GRAIN[name]
    same_on_every_road(m, build(m, v), hand)


@pytest.mark.parametrize("name", sorted(EXISTENCE))
def test_an_existence_test_over_conditions_filters_by_them(shop, name):
    m, v = shop
    build, hand = EXISTENCE[name]
    q = m.where(build(v)).select(v["c"].cname)
    same_on_every_road(m, q, f"SELECT c.cname FROM cust c WHERE {hand}")
    # and it is a test of each customer, not of the query's rows as a whole
    assert "HAVING" not in q.to_sql()


@pytest.mark.parametrize("name", sorted(TOP))
def test_a_top_k_orders_by_a_key_never_unknown_alone(shop, name):
    m, v = shop
    key, order, tested = TOP[name]
    q = m.where(v["o"].cust == v["c"], agg.top(1, key(v)).per(v["c"])).select(v["c"].cname, v["o"].oid)
    same_on_every_road(m, q, "SELECT c.cname, o.oid FROM ord o JOIN cust c ON o.cust_id = c.cid"
                             f" QUALIFY row_number() OVER (PARTITION BY c.cid ORDER BY {order}) = 1")
    assert ("IS NULL) ASC NULLS LAST" in q.to_sql()) is tested


def test_a_required_member_is_never_unknown_to_the_engine(model):
    import json

    item = model.Concept("Item", identify_by={"iid": T.Integer})
    model.Property(f"{item} weighs {T.Integer:weight}", required=True)
    model.Property(f"{item} costs {T.Integer:price}")
    model.Property(f"{item} in {T.String:box}")
    model.con.execute("INSERT INTO item VALUES (1, 5, NULL, 'a'), (2, 7, 3, 'a'), (3, 1, 9, 'b')")
    props = json.loads(model.con.execute("SELECT vesk_catalog_json()").fetchone()[0])["concepts"]["Item"]["properties"]
    assert {p["member"]: p.get("required", False) for p in props} == {"iid": False, "weight": True, "price": False,
                                                                      "box": False}
    i = item.ref("i")
    for key, tested, want in [(i.weight, False, [(2, "a"), (3, "b")]), (i.price, True, [(2, "a"), (3, "b")])]:
        q = model.where(agg.top(1, key).per(i.box)).select(i.iid, i.box)
        assert ("IS NULL) ASC NULLS LAST" in q.to_sql()) is tested
        assert sorted(q.to_df().itertuples(index=False, name=None)) == want


def test_a_threshold_over_lines_is_computed_over_the_lines_alone_once(shop):
    m, v = shop
    l, o, c = v["l"], v["o"], v["c"]
    q = m.where(l.ord == o, o.cust == c, agg.sum(l.qty).per(o) > 4).select(c.cname, o.oid,
                                                                           agg.sum(l.qty).alias("qty"))
    same_on_every_road(m, q, "SELECT c.cname, o.oid, sum(l.qty) FROM line l JOIN ord o ON l.ord = o.oid"
                             " JOIN cust c ON o.cust_id = c.cid GROUP BY c.cname, o.oid HAVING sum(l.qty) > 4")
    sql = q.to_sql()
    # the lines are aggregated by their order before the orders and customers are joined, and the
    # threshold and the projected sum read one table
    assert sql.count('(SELECT "l"."ord" AS "k1", sum("l"."qty") AS "v" FROM "line" AS "l" GROUP BY "l"."ord")') == 1
    assert "HAVING" not in sql and "GROUP BY \"o\"" not in sql


PRE_GROUPED = {
    "a count and a maximum beside the customer's name": (
        lambda m, o, c: m.where(o.cust == c).select(c.cname, agg.count(o).per(c).alias("n"),
                                                    agg.max(o.oid).per(c).alias("last")),
        "SELECT c.cname, count(*), max(o.oid) FROM ord o JOIN cust c ON o.cust_id = c.cid GROUP BY c.cid, c.cname",
        True),
    "orders of their own filter": (
        lambda m, o, c: m.where(o.cust == c, o.total > 4).select(c.cname, agg.sum(o.total).per(c).alias("s")),
        "SELECT c.cname, sum(o.total) FROM ord o JOIN cust c ON o.cust_id = c.cid WHERE o.total > 4"
        " GROUP BY c.cid, c.cname",
        True),
    # Only some customers' groups are read: their orders are joined to them first.
    "customers a condition restricts": (
        lambda m, o, c: m.where(o.cust == c, c.cname != "ann").select(c.cname, agg.count(o).per(c).alias("n")),
        "SELECT c.cname, count(*) FROM ord o JOIN cust c ON o.cust_id = c.cid WHERE c.cname <> 'ann'"
        " GROUP BY c.cid, c.cname",
        False),
}


@pytest.mark.parametrize("name", sorted(PRE_GROUPED))
def test_a_value_over_rows_only_its_keys_tie_is_grouped_before_the_join(shop, name):
    m, v = shop
    build, hand, grouped_first = PRE_GROUPED[name]
    q = build(m, v["o"], v["c"])
    same_on_every_road(m, q, hand)
    sql = q.to_sql()
    # the orders grouped by their customer column alone, each customer then joined to its one row
    assert ('AS "k1", ' in sql and 'FROM "ord" AS "o"' in sql and 'GROUP BY "o"."cust_id")' in sql) is grouped_first
    assert ('GROUP BY "c"' in sql) is not grouped_first


NATION_DE = "SELECT 1 FROM nation n WHERE n.nid = c.nation_id AND n.nname = 'DE'"
# An existence test of the one entity a key of the row names reads the entities that pass it once, as
# the key's membership in them; a customer without a nation has no such nation. A test of rows that
# name the row (a customer's orders) stays a correlated one.
KEYED_EXISTENCE = {
    "exists": (
        lambda m, v: m.where(agg.exists(v["n"]).where(v["c"].nation == v["n"], v["n"].nname == "DE")).select(
            v["c"].cname),
        f"SELECT c.cname FROM cust c WHERE EXISTS ({NATION_DE})", True),
    "none exists, an unknown key included": (
        lambda m, v: m.where(agg.not_exists(v["n"]).where(v["c"].nation == v["n"], v["n"].nname == "DE")).select(
            v["c"].cname),
        f"SELECT c.cname FROM cust c WHERE NOT EXISTS ({NATION_DE})", True),
    "a negated condition on an entity only the negation reads": (
        lambda m, v: m.where(not_((v["c"].nation == v["n"]) & (v["n"].nname == "DE"))).select(v["c"].cname),
        f"SELECT c.cname FROM cust c WHERE NOT EXISTS ({NATION_DE})", True),
    "in a disjunction, false for an unknown key": (
        lambda m, v: m.where(agg.exists(v["n"]).where(v["c"].nation == v["n"], v["n"].nname == "DE")
                             | (v["c"].cname == "eve")).select(v["c"].cname),
        f"SELECT c.cname FROM cust c WHERE EXISTS ({NATION_DE}) OR c.cname = 'eve'", True),
    "as a value, false for an unknown key": (
        lambda m, v: m.select(v["c"].cname, agg.exists(v["n"]).where(v["c"].nation == v["n"],
                                                                     v["n"].nname == "DE").alias("de")),
        f"SELECT c.cname, EXISTS ({NATION_DE}) FROM cust c", True),
    "the entity's own link inside": (
        lambda m, v: m.where(agg.exists(v["n"]).where(v["c"].nation == v["n"], v["n"].region == v["r"],
                                                      v["r"].rname == "EU")).select(v["c"].cname),
        "SELECT c.cname FROM cust c WHERE EXISTS (SELECT 1 FROM nation n JOIN region r ON n.region_id = r.rid"
        " WHERE n.nid = c.nation_id AND r.rname = 'EU')", True),
    "none of the orders that name the customer": (
        lambda m, v: m.where(agg.not_exists(v["o"]).where(v["o"].cust == v["c"], v["o"].total > 8)).select(
            v["c"].cname),
        "SELECT c.cname FROM cust c WHERE NOT EXISTS (SELECT 1 FROM ord o WHERE o.cust_id = c.cid AND o.total > 8)",
        False),
}


@pytest.mark.parametrize("name", sorted(KEYED_EXISTENCE))
def test_an_existence_test_of_the_entity_a_key_names_reads_its_entities_once(shop, name):
    m, v = shop
    build, hand, membership = KEYED_EXISTENCE[name]
    q = build(m, v)
    same_on_every_road(m, q, hand)
    sql = q.to_sql()
    assert (" IN (SELECT " in sql) is membership
    assert ("EXISTS" in sql) is not membership
