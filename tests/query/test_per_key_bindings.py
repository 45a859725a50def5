"""Aggregates per customer beside each other, in filters and beside existence tests: the rows are
the bindings of the query's variables, each aggregate computed at its own grain, and to_df runs the
statement to_sql shows. Customers ann and bob live in Oslo, cy in Rome; ann ordered 5 (via cy) and
7 (via bob), bob 3 (via cy), cy 4 (via ann) and 9; bob returned 1, cy 2."""

import pydoc

import pytest

from kelvo_duckdb import Model
from kelvo_duckdb import types as T
from kelvo_duckdb.std import aggregates as agg

from frame_rows import rows


def declare(m):
    c = m.Concept("Customer", identify_by={"cid": T.Integer})
    m.Property(f"{c} has {T.String:name}")
    m.Property(f"{c} has {T.String:city}")
    o = m.Concept("Ord", identify_by={"oid": T.Integer})
    m.Property(f"{o} placed by {c:customer}")
    m.Property(f"{o} via {c:via}")
    m.Property(f"{o} has {T.Integer:amount}")
    r = m.Concept("Ret", identify_by={"rid": T.Integer})
    m.Property(f"{r} by {c:customer}")
    m.Property(f"{r} has {T.Integer:amount}")
    return c, o, r


@pytest.fixture(scope="module")
def shop():
    m = Model("per_key_bindings")
    concepts = declare(m)
    m.con.execute("INSERT INTO customer VALUES (1, 'ann', 'Oslo'), (2, 'bob', 'Oslo'), (3, 'cy', 'Rome')")
    m.con.execute("INSERT INTO ord (oid, customer_id, via_id, amount) VALUES (1, 1, 3, 5), (2, 1, 2, 7), "
                  "(3, 2, 3, 3), (4, 3, 1, 4), (5, 3, NULL, 9)")
    m.con.execute("INSERT INTO ret (rid, customer_id, amount) VALUES (1, 2, 1), (2, 3, 2)")
    yield m, concepts
    m.con.close()


@pytest.fixture(scope="module")
def namesakes():
    """Customers 1 and 2 are both named Ada (orders of 6 and 100), customer 3 is Bo (7)."""
    m = Model("per_key_namesakes")
    concepts = declare(m)
    m.con.execute("INSERT INTO customer VALUES (1, 'Ada', 'Oslo'), (2, 'Ada', 'Oslo'), (3, 'Bo', 'Rome')")
    m.con.execute("INSERT INTO ord (oid, customer_id, amount) VALUES (1, 1, 6), (2, 2, 100), (3, 3, 7)")
    yield m, concepts
    m.con.close()


def answer(q):
    """The rows of to_df, which must be those of the statement to_sql shows, and the column names."""
    frame = q.to_df()
    assert rows(frame) == rows(q.model.con.execute(q.to_sql()).df())
    return list(frame.columns), rows(frame)


def ordered(found):
    """Expected rows in the order `rows` gives them."""
    return sorted(found, key=repr)


# so and sr are per customer, each over rows of its own.
TWO_CONCEPTS = {
    "both-projected": (lambda m, c, so, sr: m.select(c.name, so, sr),
                       [("ann", 12, None), ("bob", 3, 1), ("cy", 13, 2)]),
    # ann has no returns: the filter on sr drops her, whichever aggregate it reads.
    "a-filter-on-one": (lambda m, c, so, sr: m.where(sr > 0).select(c.name, so, sr), [("bob", 3, 1), ("cy", 13, 2)]),
    "a-filter-on-both": (lambda m, c, so, sr: m.where(so > sr * 5).select(c.name, so, sr), [("cy", 13, 2)]),
    "a-top-over-one": (lambda m, c, so, sr: m.where(agg.top(1, agg.desc(sr))).select(c.name, so, sr),
                       [("cy", 13, 2)]),
}


@pytest.mark.parametrize("name", sorted(TWO_CONCEPTS))
def test_aggregates_per_customer_over_two_concepts(shop, name):
    m, (C, O, R) = shop
    c, o, r = C.ref(), O.ref(), R.ref()
    so = agg.sum(o.amount).per(c).where(o.customer == c)
    sr = agg.sum(r.amount).per(c).where(r.customer == c)
    build, want = TWO_CONCEPTS[name]
    assert answer(build(m, c, so, sr)) == (["name", "val", "val_1"], ordered(want))


# The orders a customer placed through someone who shares a city with a customer named cy (ann's 5
# via cy, bob's 3 via cy), or, with not_exists, with none so named (ann's 7 via bob, cy's 4 via ann).
CHOSEN = {
    "exists": "EXISTS (SELECT 1 FROM customer w WHERE w.city = v.city AND w.name = 'cy')",
    "not_exists": "NOT EXISTS (SELECT 1 FROM customer w WHERE w.city = v.city AND w.name = 'cy')",
}

# The sum s and the count n range over the same variables, so one existence test stands in both;
# each case with the HAVING clause of its hand SQL.
TESTED_ROWS = {
    "projected": (lambda m, key, s, n: m.select(key, s), ""),
    "filtered": (lambda m, key, s, n: m.where(s > 0).select(key, s), "HAVING sum(o.amount) > 0"),
    "counted-beside-an-order-on-the-sum": (
        lambda m, key, s, n: m.where(n > 0, agg.limit(5, agg.asc(s))).select(key, s), "HAVING count(o.oid) > 0"),
    "counted-beside-a-top-of-the-sum": (
        lambda m, key, s, n: m.where(n > 0, agg.top(5, agg.desc(s))).select(key, s), "HAVING count(o.oid) > 0"),
    "counted-and-summed-in-filters": (
        lambda m, key, s, n: m.where(n > 0, s < 100).select(key, s), "HAVING count(o.oid) > 0 AND sum(o.amount) < 100"),
}


@pytest.mark.parametrize("test", sorted(CHOSEN))
@pytest.mark.parametrize("per_city", [False, True], ids=["per-customer", "per-city"])
@pytest.mark.parametrize("name", sorted(TESTED_ROWS))
def test_an_exists_inside_aggregates_keeps_restricting_each(shop, name, per_city, test):
    m, (C, O, R) = shop
    c, o, v, w = C.ref(), O.ref(), C.ref(), C.ref()
    quantified = agg.exists if test == "exists" else agg.not_exists
    rows_of = (o.customer == c, o.via == v, quantified(w).where(w.city == v.city, w.name == "cy"))
    per = c.city if per_city else c
    s = agg.sum(o.amount).per(per).where(*rows_of)
    n = agg.count(o).per(per).where(*rows_of)
    build, having = TESTED_ROWS[name]
    shown, grouped = ("c.city", "c.city") if per_city else ("c.name", "c.cid, c.name")
    hand = m.con.execute(
        f"WITH o AS (SELECT o.* FROM ord o JOIN customer v ON o.via_id = v.cid WHERE {CHOSEN[test]}) "
        f"SELECT {shown}, sum(o.amount) FROM customer c LEFT JOIN o ON o.customer_id = c.cid "
        f"GROUP BY {grouped} {having}").df()
    assert answer(build(m, c.city if per_city else c.name, s, n))[1] == rows(hand)


def test_aggregates_beside_one_exists_over_the_same_rows_are_read_in_one_pass(shop):
    m, (C, O, R) = shop
    c, o, v, w = C.ref(), O.ref(), C.ref(), C.ref()
    rows_of = (o.customer == c, o.via == v, agg.exists(w).where(w.city == v.city, w.name == "cy"))
    s = agg.sum(o.amount).per(c).where(*rows_of)
    n = agg.count(o).per(c).where(*rows_of)
    q = m.where(n > 0, agg.limit(5, agg.asc(s))).select(c.name, s)
    assert answer(q)[1] == [("ann", 5), ("bob", 3)]
    # The count, the ordering's sum and the projected sum: one grouped pass over the orders.
    assert q.to_sql().count("JOIN (SELECT") == 1


# One aggregate read twice, and aggregate filters beside existence tests over their variables.
FILTERS = {
    "one-aggregate-in-two-filters": (lambda c, o, o2, big, small: [big > 0, small / big > 0], [("cy",)]),
    "one-aggregate-compared-twice": (lambda c, o, o2, big, small: [big > 0, big < 10], [("cy",)]),
    "beside-not-exists-over-its-variable": (
        lambda c, o, o2, big, small: [big > 0, agg.not_exists(o).where(o.customer == c, o.amount > 1000)],
        [("ann",), ("cy",)]),
    "beside-exists-over-its-variable": (
        lambda c, o, o2, big, small: [small > 0, agg.exists(o).where(o.customer == c, o.amount > 6)],
        [("cy",)]),
    "beside-either-over-its-variable": (
        lambda c, o, o2, big, small: [small > 0, agg.exists(o).where(o.customer == c, o.amount > 8)
                                      | agg.not_exists(o).where(o.customer == c, o.amount > 3)],
        [("bob",), ("cy",)]),
    "beside-exists-over-another-variable": (
        lambda c, o, o2, big, small: [big > 0, agg.exists(o2).where(o2.customer == c, o2.amount < 5)],
        [("cy",)]),
}


@pytest.mark.parametrize("name", sorted(FILTERS))
def test_aggregate_filters(shop, name):
    m, (C, O, R) = shop
    c, o, o1, o2 = C.ref(), O.ref(), O.ref(), O.ref()
    # Per customer: the orders over 4 (ann 12, cy 9), and those of 4 or less (bob 3, cy 4).
    big = agg.sum(o1.amount).per(c).where(o1.customer == c, o1.amount > 4)
    small = agg.sum(o.amount).per(c).where(o.customer == c, o.amount <= 4)
    build, want = FILTERS[name]
    assert answer(m.where(*build(c, o, o2, big, small)).select(c.name))[1] == ordered(want)


NAMESAKES = {
    "beside-not-exists": (
        lambda m, c, o2, s1, n1: m.where(s1 > 0, agg.not_exists(o2).where(o2.customer == c, o2.amount > 1000))
        .select(c.name, s1), [("Ada", 6), ("Ada", 100), ("Bo", 7)]),
    "beside-exists": (
        lambda m, c, o2, s1, n1: m.where(s1 > 0, agg.exists(o2).where(o2.customer == c, o2.amount > 5))
        .select(c.name, s1), [("Ada", 6), ("Ada", 100), ("Bo", 7)]),
    "beside-either": (
        lambda m, c, o2, s1, n1: m.where(s1 > 0, agg.exists(o2).where(o2.customer == c, o2.amount > 50)
                                         | agg.not_exists(o2).where(o2.customer == c)).select(c.name, s1),
        [("Ada", 100)]),
    "two-private-aggregates": (lambda m, c, o2, s1, n1: m.select(c.name, s1, n1),
                               [("Ada", 6, 1), ("Ada", 100, 1), ("Bo", 7, 1)]),
    "beside-a-whole-query-scalar": (lambda m, c, o2, s1, n1: m.select(c.name, s1, agg.count(o2)),
                                    [("Ada", 6, 3), ("Ada", 100, 3), ("Bo", 7, 3)]),
}


@pytest.mark.parametrize("name", sorted(NAMESAKES))
def test_customers_with_one_name_stay_two_rows(namesakes, name):
    m, (C, O, R) = namesakes
    c, o, o2 = C.ref(), O.ref(), O.ref()
    s1 = agg.sum(o.amount).where(o.customer == c).per(c)
    n1 = agg.count(o2).where(o2.customer == c).per(c)
    build, want = NAMESAKES[name]
    assert answer(build(m, c, o2, s1, n1))[1] == ordered(want)


def test_a_plain_aggregate_beside_them_still_groups_by_the_projections(namesakes):
    m, (C, O, R) = namesakes
    c, o = C.ref(), O.ref()
    # No .per(...): the select list's plain columns set the rows, and both Adas are one group.
    assert answer(m.where(o.customer == c).select(c.name, agg.sum(o.amount)))[1] == [("Ada", 106), ("Bo", 7)]


def test_an_aggregate_without_per_beside_per_aggregates_is_one_value_of_the_whole_query(shop):
    m, (C, O, R) = shop
    c, o = C.ref(), O.ref()
    # All orders total 28: the plain sum shows it on every row, beside each city's own total.
    q = m.where(o.customer == c).select(c.name, agg.sum(o.amount), agg.sum(o.amount).per(c.city))
    assert answer(q)[1] == [("ann", 28, 15), ("bob", 28, 15), ("cy", 28, 13)]
    q = m.where(o.customer == c).select(c.name, agg.sum(o.amount).per(c), agg.sum(o.amount).per(c.city))
    assert answer(q)[1] == [("ann", 12, 15), ("bob", 3, 15), ("cy", 13, 13)]


@pytest.mark.parametrize("helped", [
    pytest.param(lambda m: m.select, id="Model.select"),
    pytest.param(lambda m: m.select(1).select, id="Query.select"),
    pytest.param(lambda m: agg.sum, id="sum"),
    pytest.param(lambda m: agg.count, id="count"),
    pytest.param(lambda m: agg, id="the-aggregates"),
])
def test_help_says_what_an_aggregate_without_per_is(shop, helped):
    text = pydoc.render_doc(helped(shop[0]), renderer=pydoc.plaintext)
    assert "single value of the whole query" in " ".join(text.split())
    assert "sum(o.amount).per(c)" in text
