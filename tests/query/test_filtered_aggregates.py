"""Aggregates with filters of their own over a variable that nothing else reads: each is computed
over its own rows, so an outer row whose inner rows are missing (or a table with no rows at all)
gets its aggregate of nothing, 0 for a count and unknown otherwise; on every road, for one, two and
three such aggregates, over empty, one-row and skewed tables."""
import pytest

import kelvo_duckdb as kd
from kelvo_duckdb import types as T
from kelvo_duckdb.std import aggregates as agg
from shop_rows import rows, same_on_every_road

ORDERS = {
    "no orders yet": [],
    "one order": [(1, 2, 5.0)],
    "one customer has nearly all": [(i, 1, float(i % 4)) for i in range(1, 40)] + [(40, 3, 2.5)],
}

AGGREGATES = [
    ("n", lambda c, o: agg.count(o).where(o.customer == c).per(c), "coalesce(a.n, 0)"),
    ("spent", lambda c, o: agg.sum(o.total).where(o.customer == c).per(c), "a.spent"),
    ("big", lambda c, o: agg.max(o.total).where(o.customer == c, o.total > 1).per(c), "b.big"),
]

HAND = ("SELECT c.name, {columns} FROM customer c"
        " LEFT JOIN (SELECT customer_id, count(*) AS n, sum(total) AS spent FROM \"order\" GROUP BY customer_id) a"
        " ON a.customer_id = c.cid"
        " LEFT JOIN (SELECT customer_id, max(total) AS big FROM \"order\" WHERE total > 1 GROUP BY customer_id) b"
        " ON b.customer_id = c.cid")


@pytest.fixture(params=sorted(ORDERS))
def shop(model, request):
    customer = model.Concept("Customer", identify_by={"cid": T.Integer})
    model.Property(f"{customer} has {T.String:name}")
    order = model.Concept("Order", identify_by={"oid": T.Integer})
    model.Property(f"{order} placed by {customer:customer}")
    model.Property(f"{order} totals {T.Float:total}")
    model.con.execute("INSERT INTO customer VALUES (1, 'Ada'), (2, 'Bo'), (3, 'Cy')")
    for row in ORDERS[request.param]:
        model.con.execute('INSERT INTO "order" VALUES (?, ?, ?)', list(row))
    return model, customer.ref("c"), order.ref("o")


@pytest.mark.parametrize("how_many", [1, 2, 3])
def test_filtered_aggregates_each_over_their_own_rows(shop, how_many):
    m, c, o = shop
    chosen = AGGREGATES[:how_many]
    q = m.select(c.name, *[build(c, o).alias(name) for name, build, _ in chosen])
    same_on_every_road(m, q, HAND.format(columns=", ".join(hand for _, _, hand in chosen)))
    # every customer has its row, whatever the orders
    assert len(q.to_df()) == 3


def test_the_aggregates_do_not_multiply_the_customers_by_the_orders(shop):
    m, c, o = shop
    q = m.select(c.name, *[build(c, o).alias(name) for name, build, _ in AGGREGATES])
    assert "CROSS JOIN" not in q.to_sql()


def test_two_filtered_aggregates_beside_a_plain_one_over_a_joined_variable(model):
    # the orders a root condition joins are the block's rows; the filtered ones range on their own
    customer = model.Concept("Customer", identify_by={"cid": T.Integer})
    model.Property(f"{customer} has {T.String:name}")
    order = model.Concept("Order", identify_by={"oid": T.Integer})
    model.Property(f"{order} placed by {customer:customer}")
    model.Property(f"{order} totals {T.Float:total}")
    model.con.execute("INSERT INTO customer VALUES (1, 'Ada'), (2, 'Bo')")
    model.con.execute('INSERT INTO "order" VALUES (1, 1, 3.0), (2, 1, 4.0), (3, 2, 1.0)')
    c, o, big = customer.ref("c"), order.ref("o"), order.ref("big")
    q = model.where(o.customer == c).select(
        c.name, agg.count(o).per(c).alias("n"),
        agg.count(big).where(big.customer == c, big.total > 2).per(c).alias("big_n"),
        agg.sum(big.total).where(big.customer == c, big.total > 2).per(c).alias("big_total"))
    assert rows(q.to_df()) == [("Ada", 2.0, 2.0, 7.0), ("Bo", 1.0, 0.0, None)]
    assert rows(q.to_df(params={})) == rows(q.to_df())


# A select list of aggregates alone over one table, each with filters of its own: the rows of one
# statement per filter, a scan whose filter prunes what it reads, and on an empty table one row of
# aggregates of nothing.
ALONE = {
    "counts and sums in three bands": (
        lambda o: [agg.count(o).where(o.total < 1), agg.sum(o.total).where(o.total >= 1, o.total < 3),
                   agg.avg(o.total).where(o.total >= 3), agg.max(o.total).where(o.total >= 3)],
        "SELECT (SELECT count(*) FROM \"order\" WHERE total < 1), (SELECT sum(total) FROM \"order\" WHERE total >= 1"
        " AND total < 3), (SELECT avg(total) FROM \"order\" WHERE total >= 3), (SELECT max(total) FROM \"order\""
        " WHERE total >= 3)", 3),
    "a distinct count beside a plain one in one band": (
        lambda o: [agg.count(kd.distinct(o.total)).where(o.total > 0), agg.count(o).where(o.total > 0)],
        "SELECT (SELECT count(DISTINCT total) FROM \"order\" WHERE total > 0), (SELECT count(*) FROM \"order\""
        " WHERE total > 0)", 1),
}


@pytest.mark.parametrize("name", sorted(ALONE))
def test_aggregates_alone_each_with_filters_of_their_own(shop, name):
    m, c, o = shop
    build, hand, scans = ALONE[name]
    q = m.select(*build(o))
    raw = m.con._con
    want = rows(raw.execute(hand).fetchall())
    assert len(want) == 1
    for got in (q.to_df(), q.to_df(params={}), raw.execute(q.to_sql()).fetchall()):
        assert rows(got) == want
    # each set of filters is its own scan, pruned by them where it reads, not tested row by row
    sql = q.to_sql()
    assert "CASE" not in sql and "EXISTS" not in sql and "FILTER" not in sql, sql
    assert sql.count('FROM "order"') == scans, sql
