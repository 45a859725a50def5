"""Aggregate, rank, top-k and window builders run end to end on a small shop (customers and their
orders, NULL amounts and ties among them), each checked against hand-written SQL over the same
tables, on both roads a query runs on."""
import math

import pandas as pd
import pytest

from kelvo_duckdb import types as T
from kelvo_duckdb.std import aggregates as agg

CUSTOMERS = "(1, 'ann', 'Oslo'), (2, 'bob', 'Oslo'), (3, 'cid', 'Rome'), (4, 'dan', NULL)"
ORDERS = ("(10, 1, 5), (11, 1, NULL), (12, 1, 7), (13, 1, 5), (14, 2, 3), (15, 2, 9), (16, 2, 9), (17, 3, 4), "
          "(18, 3, 4)")
JOINED = 'FROM "order" o JOIN customer c ON o.customer_id = c.cid'


@pytest.fixture
def shop(model):
    c = model.Concept("Customer", identify_by={"cid": T.Integer})
    model.Property(f"{c} has {T.String:name}")
    model.Property(f"{c} has {T.String:city}")
    o = model.Concept("Order", identify_by={"oid": T.Integer})
    model.Property(f"{o} placed by {c:customer}")
    model.Property(f"{o} has {T.Integer:amount}")
    model.con.execute(f"INSERT INTO customer (cid, name, city) VALUES {CUSTOMERS}")
    model.con.execute(f'INSERT INTO "order" (oid, customer_id, amount) VALUES {ORDERS}')
    return model, c.ref("c"), o.ref("o")


def plain(value):
    if value is None or value is pd.NA or (isinstance(value, float) and math.isnan(value)):
        return None
    if hasattr(value, "item"):
        value = value.item()
    if isinstance(value, float):
        return int(value) if value.is_integer() else round(value, 9)
    return value


def rows_of(frame):
    return sorted((tuple(plain(v) for v in row) for row in frame.astype(object).itertuples(index=False)), key=repr)


def sql_rows(model, sql):
    return sorted((tuple(plain(v) for v in row) for row in model.con.execute(sql).fetchall()), key=repr)


def per_customer(name):
    """The aggregate `name` of each customer's order amounts, customers without orders included."""
    return (lambda m, c, o: m.select(c.name, getattr(agg, name)(o.amount).per(c).where(o.customer == c).alias("v")),
            f'SELECT c.name, (SELECT {name}(o.amount) FROM "order" o WHERE o.customer_id = c.cid) FROM customer c')


def windowed(build, window):
    """One value per order beside its id, over the orders joined to their customers."""
    return (lambda m, c, o: m.where(o.customer == c).select(o.oid, build(c, o).alias("v")),
            f"SELECT o.oid, {window} {JOINED}")


CASES = {
    **{f"{name} per customer": per_customer(name)
       for name in ("sum", "min", "max", "avg", "product", "stddev_samp", "median", "mode", "entropy", "stddev_pop",
                    "var_pop", "var_samp", "approx_count_distinct")},
    "count of a value skips NULLs": per_customer("count"),
    "count of the orders": (
        lambda m, c, o: m.select(c.name, agg.count(o).per(c).where(o.customer == c).alias("n")),
        'SELECT c.name, (SELECT count(*) FROM "order" o WHERE o.customer_id = c.cid) FROM customer c'),
    "count with its own filter": (
        lambda m, c, o: m.select(agg.count(o).where(o.amount > 4).alias("n")),
        'SELECT count(*) FROM "order" WHERE amount > 4'),
    "sum grouped by a projected key": (
        lambda m, c, o: m.where(o.customer == c).select(c.city, agg.sum(o.amount).alias("t")),
        f"SELECT c.city, sum(o.amount) {JOINED} GROUP BY c.city"),
    "prefix per gives the same grouping": (
        lambda m, c, o: m.where(o.customer == c).select(c.city, agg.per(c.city).sum(o.amount).alias("t")),
        f"SELECT c.city, sum(o.amount) {JOINED} GROUP BY c.city"),
    "a count compared in a filter": (
        lambda m, c, o: m.where(o.customer == c, agg.count(o).per(c) > 2).select(c.name),
        f"SELECT c.name {JOINED} GROUP BY c.cid, c.name HAVING count(*) > 2"),
    "string_join with a separator": (
        lambda m, c, o: m.select(c.name, agg.string_join(o.oid, sep="|").per(c).where(o.customer == c).alias("s")),
        'SELECT c.name, (SELECT string_agg(o.oid::VARCHAR, \'|\' ORDER BY o.oid) FROM "order" o '
        "WHERE o.customer_id = c.cid) FROM customer c"),
    "string_join with its default separator": (
        lambda m, c, o: m.select(c.name, agg.string_join(o.amount).per(c).where(o.customer == c).alias("s")),
        'SELECT c.name, (SELECT string_agg(o.amount::VARCHAR, \',\' ORDER BY o.amount) FROM "order" o '
        "WHERE o.customer_id = c.cid) FROM customer c"),
    "exists as a filter": (
        lambda m, c, o: m.where(agg.exists(o).where(o.customer == c)).select(c.name),
        'SELECT name FROM customer c WHERE EXISTS (SELECT 1 FROM "order" o WHERE o.customer_id = c.cid)'),
    "not_exists as a filter": (
        lambda m, c, o: m.where(agg.not_exists(o).where(o.customer == c)).select(c.name),
        'SELECT name FROM customer c WHERE NOT EXISTS (SELECT 1 FROM "order" o WHERE o.customer_id = c.cid)'),
    "exists as a value": (
        lambda m, c, o: m.select(c.name, agg.exists(o).where(o.customer == c, o.amount > 8).alias("e")),
        'SELECT name, EXISTS (SELECT 1 FROM "order" o WHERE o.customer_id = c.cid AND o.amount > 8) FROM customer c'),
    "grouping in a rollup": (
        lambda m, c, o: m.where(o.customer == c).select(c.city, c.name, agg.sum(o.amount).alias("t"),
                                                        agg.grouping(c.name).alias("g")).rollup(c.city, c.name),
        f"SELECT c.city, c.name, sum(o.amount), grouping(c.name) {JOINED} GROUP BY ROLLUP (c.city, c.name)"),
    "grouping_id in a rollup": (
        lambda m, c, o: m.where(o.customer == c).select(c.city, c.name, agg.count(o).alias("t"),
                                                        agg.grouping_id(c.city, c.name).alias("g"))
        .rollup(c.city, c.name),
        f"SELECT c.city, c.name, count(*), grouping_id(c.city, c.name) {JOINED} GROUP BY ROLLUP (c.city, c.name)"),
    **{f"{name} over amounts": (
        lambda m, c, o, name=name: m.select(o.oid, getattr(agg, name)(o.amount).alias("v")),
        f'SELECT oid, {name}() OVER (ORDER BY amount ASC NULLS LAST) FROM "order"')
       for name in ("rank", "dense_rank", "percent_rank", "cume_dist")},
    "row_number per customer, descending": windowed(
        lambda c, o: agg.row_number(agg.desc(o.oid)).per(c),
        "row_number() OVER (PARTITION BY c.cid ORDER BY o.oid DESC)"),
    "dense_rank per customer, descending": windowed(
        lambda c, o: agg.dense_rank(agg.desc(o.amount)).per(c),
        "dense_rank() OVER (PARTITION BY c.cid ORDER BY o.amount DESC NULLS LAST)"),
    "top(2).per keeps the two largest, unknown last": (
        lambda m, c, o: m.where(o.customer == c, agg.top(2, o.amount).per(c)).select(c.name, o.amount),
        f"SELECT c.name, o.amount {JOINED} QUALIFY row_number() OVER (PARTITION BY c.cid "
        "ORDER BY o.amount DESC NULLS LAST) <= 2"),
    "bottom(1).per keeps the smallest": (
        lambda m, c, o: m.where(o.customer == c, agg.bottom(1, o.amount).per(c)).select(c.name, o.amount),
        f"SELECT c.name, o.amount {JOINED} QUALIFY row_number() OVER (PARTITION BY c.cid "
        "ORDER BY o.amount ASC NULLS LAST) <= 1"),
    "top(3) over the whole result": (
        lambda m, c, o: m.where(agg.top(3, o.oid)).select(o.oid),
        'SELECT oid FROM "order" ORDER BY oid DESC LIMIT 3'),
    "limit(0) keeps no row": (
        lambda m, c, o: m.where(agg.limit(0, o.amount)).select(o.oid),
        'SELECT oid FROM "order" LIMIT 0'),
    "cumsum_asc in descending order": windowed(
        lambda c, o: agg.cumsum_asc(o.amount, agg.desc(o.oid)).per(c),
        "sum(o.amount) OVER (PARTITION BY c.cid ORDER BY o.oid DESC ROWS UNBOUNDED PRECEDING)"),
    "cummax_asc carries past NULLs": windowed(
        lambda c, o: agg.cummax_asc(o.amount, o.oid).per(c),
        "max(o.amount) OVER (PARTITION BY c.cid ORDER BY o.oid ROWS UNBOUNDED PRECEDING)"),
    "cummin_asc over the whole result": windowed(
        lambda c, o: agg.cummin_asc(o.amount, agg.desc(o.oid)),
        "min(o.amount) OVER (ORDER BY o.oid DESC ROWS UNBOUNDED PRECEDING)"),
    **{f"{name}_over per customer": windowed(
        lambda c, o, name=name: getattr(agg, f"{name}_over")(o.amount).per(c),
        f"{name}(o.amount) OVER (PARTITION BY c.cid)")
       for name in ("sum", "avg", "min", "max", "count")},
    "count_over counts the rows": windowed(
        lambda c, o: agg.count_over().per(c.city), "count(*) OVER (PARTITION BY c.city)"),
    "lag with a default": windowed(
        lambda c, o: agg.lag(o.amount, o.oid, default=-1).per(c),
        "lag(o.amount, 1, -1) OVER (PARTITION BY c.cid ORDER BY o.oid)"),
    "lead by two": windowed(
        lambda c, o: agg.lead(o.amount, o.oid, offset=2).per(c),
        "lead(o.amount, 2) OVER (PARTITION BY c.cid ORDER BY o.oid)"),
    "first_value per customer": windowed(
        lambda c, o: agg.first_value(o.amount, agg.desc(o.oid)).per(c),
        "first_value(o.amount) OVER (PARTITION BY c.cid ORDER BY o.oid DESC)"),
    "last_value sees the whole partition": windowed(
        lambda c, o: agg.last_value(o.amount, o.oid).per(c),
        "last_value(o.amount) OVER (PARTITION BY c.cid ORDER BY o.oid "
        "ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING)"),
    "nth_value sees the whole partition": windowed(
        lambda c, o: agg.nth_value(o.amount, 3, o.oid).per(c),
        "nth_value(o.amount, 3) OVER (PARTITION BY c.cid ORDER BY o.oid "
        "ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING)"),
    "order_by without a limit keeps every row": (
        lambda m, c, o: m.where(agg.order_by(agg.desc(o.amount))).select(o.oid),
        'SELECT oid FROM "order"'),
}


@pytest.mark.parametrize("build, sql", CASES.values(), ids=CASES.keys())
def test_query_gives_what_plain_sql_gives(shop, build, sql):
    model, c, o = shop
    query = build(model, c, o)
    want = sql_rows(model, sql)
    assert rows_of(query.to_df()) == want
    assert rows_of(query.to_df(params={})) == want
    assert sql_rows(model, query.to_sql()) == want


@pytest.mark.parametrize("build, column, want", [
    (lambda c, o: agg.cummax_asc(o.amount, o.oid).per(c), "v",
     {10: 5, 11: 5, 12: 7, 13: 7, 14: 3, 15: 9, 16: 9, 17: 4, 18: 4}),
    (lambda c, o: agg.lag(o.amount, o.oid, default=-1).per(c), "v",
     {10: -1, 11: 5, 12: None, 13: 7, 14: -1, 15: 3, 16: 9, 17: -1, 18: 4}),
    (lambda c, o: agg.last_value(o.amount, o.oid).per(c), "v",
     {10: 5, 11: 5, 12: 5, 13: 5, 14: 9, 15: 9, 16: 9, 17: 4, 18: 4}),
    (lambda c, o: agg.cumsum_asc(o.amount, o.oid), "v",
     {10: 5, 11: 5, 12: 12, 13: 17, 14: 20, 15: 29, 16: 38, 17: 42, 18: 46}),
])
def test_window_values_by_order(shop, build, column, want):
    model, c, o = shop
    frame = model.where(o.customer == c).select(o.oid, build(c, o).alias(column)).to_df()
    assert {plain(k): plain(v) for k, v in zip(frame["oid"], frame[column].astype(object))} == want


def test_ordered_results_keep_their_order(shop):
    model, c, o = shop
    top = model.where(agg.top(3, o.amount, agg.desc(o.oid))).select(o.oid, o.amount).to_df()
    assert list(top["oid"]) == [16, 15, 12]
    ordered = model.where(agg.order_by(o.amount, agg.desc(o.oid))).select(o.oid).to_df()
    assert list(ordered["oid"]) == [14, 18, 17, 13, 10, 12, 16, 15, 11]
    some = model.where(agg.limit(4)).select(o.oid).to_df()
    assert len(some) == 4 and set(some["oid"]) <= set(range(10, 19))
    empty = model.where(agg.limit(0, o.amount)).select(o.oid, o.amount).to_df()
    assert empty.empty and list(empty.columns) == ["oid", "amount"]


@pytest.mark.parametrize("build, shown, hidden", [
    (agg.exists, "(EXISTS (SELECT 1 FROM", "count("),
    (agg.not_exists, "(NOT EXISTS (SELECT 1 FROM", "count("),
])
def test_existence_tests_compile_to_exists(shop, build, shown, hidden):
    model, c, o = shop
    sql = model.where(build(o).where(o.customer == c, o.amount > 4)).select(c.name).to_sql()
    assert shown in sql and hidden not in sql.lower()
