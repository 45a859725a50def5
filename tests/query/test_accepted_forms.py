"""Forms the language accepts compile, or are refused in the library's words: a count of distinct
combinations, an existence test in the filters of several aggregates, a window over a grouped
query's rows, and a timedelta as an interval. ann (Oslo) ordered 5 via cy and 7 via bob, bob
(Oslo) 3 via cy, cy (Rome) 4 via ann and 9."""

import datetime

import pytest

import kelvo_duckdb as kd
from kelvo_duckdb import Model
from kelvo_duckdb import types as T
from kelvo_duckdb.std import aggregates as agg

from frame_rows import rows


@pytest.fixture(scope="module")
def shop():
    m = Model("accepted_forms")
    c = m.Concept("Customer", identify_by={"cid": T.Integer})
    m.Property(f"{c} has {T.String:name}")
    m.Property(f"{c} has {T.String:city}")
    o = m.Concept("Ord", identify_by={"oid": T.Integer})
    m.Property(f"{o} placed by {c:customer}")
    m.Property(f"{o} via {c:via}")
    m.Property(f"{o} has {T.Integer:amount}")
    m.Property(f"{o} shipped {T.Date:ship_date}")
    m.Property(f"{o} paid {T.DateTime:paid_at}")
    m.con.execute("INSERT INTO customer VALUES (1, 'ann', 'Oslo'), (2, 'bob', 'Oslo'), (3, 'cy', 'Rome')")
    m.con.execute("INSERT INTO ord (oid, customer_id, via_id, amount, ship_date, paid_at) VALUES "
                  "(1, 1, 3, 5, DATE '2024-01-10', TIMESTAMP '2024-01-10 12:00:00'), "
                  "(2, 1, 2, 7, DATE '2024-02-01', TIMESTAMP '2024-02-01 00:00:00'), "
                  "(3, 2, 3, 3, DATE '2024-02-03', NULL), (4, 3, 1, 4, NULL, NULL), (5, 3, NULL, 9, NULL, NULL)")
    yield m, (c, o)
    m.con.close()


def answer(q):
    frame = q.to_df()
    assert rows(frame) == rows(q.model.con.execute(q.to_sql()).df())
    return rows(frame)


COMBINATIONS = {
    "of-the-whole-query": (lambda m, c, o: m.select(agg.count(kd.distinct(o.customer, o.amount))), [(5,)]),
    # cy's order with no via is no combination: a count leaves out what is unknown.
    "with-an-unknown-member": (lambda m, c, o: m.select(agg.count(kd.distinct(o.via, o.customer))), [(4,)]),
    "per-customer": (lambda m, c, o: m.where(o.customer == c).select(c.name, agg.count(kd.distinct(o.via, o.amount))
                                                                     .per(c)),
                     [("ann", 2), ("bob", 1), ("cy", 1)]),
}


@pytest.mark.parametrize("name", sorted(COMBINATIONS))
def test_a_count_of_distinct_combinations(shop, name):
    m, (C, O) = shop
    build, want = COMBINATIONS[name]
    assert answer(build(m, C.ref(), O.ref())) == want


def test_only_a_count_takes_several_distinct_expressions(shop):
    m, (C, O) = shop
    o = O.ref()
    with pytest.raises(Exception, match=r"sum over distinct\(\.\.\.\) of several expressions: count their distinct "
                                         r"combinations, as in count\(distinct\(a, b\)\)"):
        m.select(agg.sum(kd.distinct(o.via, o.amount))).to_sql()


# An existence test in the filters of aggregates: each keeps following the rows it stands among.
EXISTENCE = {
    "in-a-count-s-filter": (lambda o, E, N: [agg.count(kd.distinct(o.amount)).where(E)], [(4,)]),
    "in-two-aggregates": (lambda o, E, N: [agg.count(kd.distinct(o.amount)).where(E), agg.sum(o.amount).where(E)],
                          [(4, 25)]),
    "beside-an-unfiltered-one": (lambda o, E, N: [agg.count(kd.distinct(o.amount)).where(E), agg.sum(o.amount)],
                                 [(4, 28)]),
    "two-tests-in-two-aggregates": (
        lambda o, E, N: [agg.count(o).where(E, N), agg.sum(o.amount).where(E, N)], [(2, 12)]),
}


@pytest.mark.parametrize("name", sorted(EXISTENCE))
def test_an_existence_test_in_aggregate_filters(shop, name):
    m, (C, O) = shop
    o, o2, o3 = O.ref(), O.ref(), O.ref()
    # E: orders of a customer with an order over 6 (ann's and cy's). N: orders of a customer
    # through whom no order over 4 went (ann's: only the 4 went via ann; 5 went via cy).
    E = agg.exists(o2).where(o2.customer == o.customer, o2.amount > 6)
    N = agg.not_exists(o3).where(o3.via == o.customer, o3.amount > 4)
    build, want = EXISTENCE[name]
    assert answer(m.select(*build(o, E, N))) == want


def test_a_window_over_groups_is_partitioned_by_what_they_fix(shop):
    m, (C, O) = shop
    c, o = C.ref(), O.ref()
    def total():
        return agg.sum(o.amount).where(o.customer == c)

    # Per customer, a window per customer reads one value per row.
    per_customer = total().per(c)
    assert answer(m.select(c.city, per_customer, agg.avg_over(per_customer).per(c))) == [
        ("Oslo", 12, 12), ("Oslo", 3, 3), ("Rome", 13, 13)]
    # Per city, each row is a city: a partition per customer is refused, naming what to write.
    with pytest.raises(Exception, match=r"window 'avg_over' is partitioned by what the query's groups do not fix.*"
                                         r"partition by a key, or give the aggregates beside it the partition's "
                                         r"grain with \.per\(\.\.\.\)"):
        whole = total()
        m.select(c.city, whole, agg.avg_over(whole).per(c)).to_df()
    # A partition by a key of the groups, or by what it fixes, stands.
    city_total = total().per(c.city)
    assert answer(m.select(c.city, city_total, agg.sum_over(city_total).per(c.city))) == [
        ("Oslo", 15, 15), ("Rome", 13, 13)]


@pytest.mark.parametrize("build, want", [
    pytest.param(lambda o: o.ship_date - datetime.timedelta(days=7),
                 [(1, datetime.datetime(2024, 1, 3)), (2, datetime.datetime(2024, 1, 25)),
                  (3, datetime.datetime(2024, 1, 27))], id="a-date-less-days"),
    pytest.param(lambda o: o.paid_at + datetime.timedelta(hours=-1, microseconds=5),
                 [(1, datetime.datetime(2024, 1, 10, 11, 0, 0, 5)), (2, datetime.datetime(2024, 1, 31, 23, 0, 0, 5))],
                 id="an-instant-and-a-negative-duration"),
])
def test_a_timedelta_is_an_interval(shop, build, want):
    m, (C, O) = shop
    o = O.ref()
    q = m.where(o.amount < 8, o.oid < 4).select(o.oid, build(o))
    found = [(oid, v.to_pydatetime()) for oid, v in answer(q) if v is not None and v == v]
    assert found == want


def test_a_timedelta_in_a_filter(shop):
    m, (C, O) = shop
    o = O.ref()
    q = m.where(o.ship_date - datetime.timedelta(days=30) > datetime.date(2024, 1, 1)).select(o.oid)
    assert answer(q) == [(2,), (3,)]
