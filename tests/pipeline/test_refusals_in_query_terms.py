"""A query the engine refuses is refused in its author's terms: the message names the part of the
query (a value of select(...), a condition of where(...)) instead of the node path of the text the
library wrote, on every road, with the engine's own message as its cause; and aggregates of
aggregates, once SQL that the database refused, compile where the inner one has a grain of its own
and are refused with the form to write where it has none."""
import pytest

from kelvo_duckdb import types as T
from kelvo_duckdb.std import aggregates as agg


@pytest.fixture
def shop(model):
    customer = model.Concept("Customer", identify_by={"cid": T.Integer})
    model.Property(f"{customer} lives in {T.String:city}")
    order = model.Concept("Order", identify_by={"oid": T.Integer})
    model.Property(f"{order} placed by {customer:customer}")
    model.Property(f"{order} totals {T.Float:total}")
    model.con.execute("INSERT INTO customer VALUES (1, 'Oslo'), (2, 'Oslo'), (3, 'Rome'), (4, 'Rome')")
    model.con.execute('INSERT INTO "order" VALUES (1, 1, 3.0), (2, 1, 4.0), (3, 2, 5.0), (4, 3, 1.0)')
    return model, customer.ref("c"), order.ref("o")


ROADS = {
    "to_df": lambda q: q.to_df(),
    "to_df with parameters": lambda q: q.to_df(params={}),
    "to_sql": lambda q: q.to_sql(),
}

REFUSED = {
    "an aggregate of one at the same grain": (
        lambda m, c, o: m.where(o.customer == c).select(c.city, agg.max(agg.sum(o.total)).alias("m")),
        "aggregate 'sum' inside aggregate 'max' would be computed over the same rows as the one around it: give the "
        "inner one a grain of its own with .per(...), as in max(sum(x).per(y))",
        "the 2nd value of select(...)"),
    "an aggregate of a variable, in a condition": (
        lambda m, c, o: m.where(o.customer == c, agg.sum(o) > 2).select(c.city),
        "sum of a concept variable: aggregate one of its members, as in sum(x.amount), or count the variable, as in "
        "count(x)",
        "the 2nd condition of where(...)"),
}


@pytest.mark.parametrize("road", sorted(ROADS))
@pytest.mark.parametrize("name", sorted(REFUSED))
def test_a_refusal_names_the_part_of_the_query_and_the_form_to_write(shop, name, road):
    m, c, o = shop
    build, what, where = REFUSED[name]
    with pytest.raises(Exception) as caught:
        ROADS[road](build(m, c, o))
    message = str(caught.value)
    assert message.endswith(f"{what} (in {where})")
    assert "path " not in message and "offset" not in message
    assert "vesk compile error: " + what in str(caught.value.__cause__)


def test_a_query_that_selects_nothing_is_refused_as_a_whole(model):
    with pytest.raises(Exception, match=r"vesk cannot compile this query: the query selects nothing \(in the query\)$"):
        model.select().to_df()


AGGREGATES_OF_AGGREGATES = {
    "the average count per customer, per city": (
        lambda m, c, o: m.where(o.customer == c).select(c.city, agg.avg(agg.count(o).per(c)).alias("m")),
        "SELECT c.city, avg(t.n) FROM customer c JOIN (SELECT customer_id, count(*) AS n FROM \"order\""
        " GROUP BY customer_id) t ON t.customer_id = c.cid GROUP BY c.city"),
    "the largest total of a customer, over every customer": (
        lambda m, c, o: m.where(o.customer == c).select(agg.max(agg.sum(o.total).per(c)).alias("m")),
        "SELECT max(t.s) FROM (SELECT customer_id, sum(total) AS s FROM \"order\" GROUP BY customer_id) t"),
    "the average count at a grain of its own, beside the customer": (
        lambda m, c, o: m.where(o.customer == c).select(
            c.cid, agg.avg(agg.count(o).per(c)).per(c.city).alias("m")),
        "SELECT c.cid, a.m FROM customer c JOIN (SELECT c.city, avg(t.n) AS m FROM customer c JOIN"
        " (SELECT customer_id, count(*) AS n FROM \"order\" GROUP BY customer_id) t ON t.customer_id = c.cid"
        " GROUP BY c.city) a ON a.city = c.city WHERE c.cid IN (SELECT customer_id FROM \"order\")"),
    "filtered inner counts, every customer counted": (
        lambda m, c, o: m.select(c.city, agg.avg(agg.count(o).where(o.customer == c).per(c)).alias("m")),
        "SELECT c.city, avg(coalesce(t.n, 0)) FROM customer c LEFT JOIN (SELECT customer_id, count(*) AS n"
        " FROM \"order\" GROUP BY customer_id) t ON t.customer_id = c.cid GROUP BY c.city"),
}


def rows(values):
    return sorted(tuple(None if v != v else float(v) if isinstance(v, (int, float)) else v for v in r) for r in values)


@pytest.mark.parametrize("name", sorted(AGGREGATES_OF_AGGREGATES))
def test_an_aggregate_of_aggregates_with_their_own_grain(shop, name):
    m, c, o = shop
    build, hand = AGGREGATES_OF_AGGREGATES[name]
    q = build(m, c, o)
    want = rows(m.con.execute(hand).fetchall())
    assert want
    assert rows(q.to_df().values.tolist()) == want
    assert rows(q.to_df(params={}).values.tolist()) == want
    assert rows(m.con.execute(q.to_sql()).fetchall()) == want
