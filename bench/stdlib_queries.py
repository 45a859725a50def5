"""Standard-library queries over 1M orders of 100k customers, each measured side by side with the
SQL a person would write for it, on the same connection, in one run.

Queries: an `exists(...)` filter, a grouped `sum`, `top(3, ...).per(...)`, `cumsum_asc(...).per(...)`
and a regular-expression filter. For each, `to_df()` on a warm plan cache against DuckDB running the
hand-written SQL into a data frame, with the direct road (`to_df(params={})`) and the library's
`to_sql()` text beside it, which tell the road's price from the compiled text's; then the
`exists(...)` filter against the same filter spelt as `count(...) > 0`.

An order's amount is a required member, as a shop declares it: its column is NOT NULL, so the
engine orders the top-k by it alone, as the hand-written SQL does (a key that may be unknown keeps a
leading null test, which stops a DuckDB rewrite that can pick a row whose key is NULL).

Last, `isin(...)` with 100,000 values: its first run, and its plan-cache hit beside DuckDB running
the same membership written as its own `IN (v1, v2, ...)`.

Prints the median of each side (the sides timed in turns, so drift of the machine hits all alike)
and the ratios. Targets: every library/SQL ratio at most 1.05, top(3).per at most 1.1; exists not
slower than the count form; the 100,000-value isin hit at most 1.5 times DuckDB's own IN.

Run: .venv/bin/python bench/stdlib_queries.py [repetitions]
"""
import sys
import time

import kelvo_duckdb as kd
from kelvo_duckdb import types as T
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.std import regex
from timing import medians

CUSTOMERS = 100_000
ORDERS = 1_000_000
ISIN_VALUES = 100_000
ISIN_TARGET = 1.5
JOINED = 'FROM "order" o JOIN customer c ON o.customer_id = c.cid'


def shop():
    model = kd.Model("stdlib_queries")
    customer = model.Concept("Customer", identify_by={"cid": T.Integer})
    model.Property(f"{customer} has {T.String:name}")
    model.Property(f"{customer} has {T.String:city}")
    order = model.Concept("Order", identify_by={"oid": T.Integer})
    model.Property(f"{order} placed by {customer:customer}")
    model.Property(f"{order} has {T.Integer:amount}", required=True)
    raw = model.con._con
    raw.execute(f"INSERT INTO customer SELECT i, 'name' || i, 'city' || (i % 50) FROM range({CUSTOMERS}) t(i)")
    # Customers with a number ending in 7 place no order, so the existence tests have both answers.
    raw.execute(f'INSERT INTO "order" (oid, customer_id, amount) SELECT i, (i * 7919) % {CUSTOMERS}, '
                f"(i * 31) % 1000 FROM range({ORDERS}) t(i) WHERE (i * 7919) % {CUSTOMERS} % 10 <> 7")
    return model, raw, customer.ref("c"), order.ref("o")


def rows_of(frame):
    return sorted(map(tuple, frame.astype(object).values.tolist()), key=repr)


def side_by_side(label, first, second, repetitions, names):
    medians([first, second], max(2, repetitions // 5))  # warm-up: the plan cache and DuckDB's own
    t_first, t_second = medians([first, second], repetitions)
    print(f"{label:<28} {names[0]} {t_first * 1e3:8.2f} ms, {names[1]} {t_second * 1e3:8.2f} ms; "
          f"{names[0]}/{names[1]} {t_first / t_second:.3f}")
    return t_first / t_second


def queries(model, c, o):
    exists_filter = agg.exists(o).where(o.customer == c, o.amount > 990)
    return {
        "exists filter": (
            model.where(exists_filter).select(c.cid),
            f'SELECT c.cid FROM customer c WHERE EXISTS (SELECT 1 FROM "order" o WHERE o.customer_id = c.cid '
            "AND o.amount > 990)"),
        "grouped sum": (
            model.where(o.customer == c).select(c.city, agg.sum(o.amount).alias("total")),
            f"SELECT c.city, sum(o.amount) AS total {JOINED} GROUP BY c.city"),
        "top(3).per": (
            model.where(o.customer == c, agg.top(3, o.amount).per(c)).select(c.cid, o.amount),
            f"SELECT c.cid, o.amount {JOINED} QUALIFY row_number() OVER (PARTITION BY c.cid "
            "ORDER BY o.amount DESC NULLS LAST) <= 3"),
        "cumsum_asc.per": (
            model.where(o.customer == c).select(o.oid, agg.cumsum_asc(o.amount, o.oid).per(c).alias("running")),
            f"SELECT o.oid, sum(o.amount) OVER (PARTITION BY c.cid ORDER BY o.oid ROWS UNBOUNDED PRECEDING) "
            f"AS running {JOINED}"),
        "regex filter": (
            model.where(regex.search(c.name, "9[0-4]7$")).select(c.cid, c.name),
            "SELECT cid, name FROM customer WHERE regexp_matches(name, '9[0-4]7$')"),
    }


def main(repetitions=15):
    model, raw, c, o = shop()
    ratios = {}
    for label, (query, sql) in queries(model, c, o).items():
        assert rows_of(query.to_df()) == rows_of(raw.execute(sql).df()), f"{label}: the library and SQL disagree"
        ratios[label] = side_by_side(label, query.to_df, lambda sql=sql: raw.execute(sql).df(), repetitions,
                                     ("library", "SQL"))
        # The direct road (no JSON detour), and DuckDB running the library's own SQL text: what the
        # road costs, and what the compiled text costs beside the hand-written one.
        side_by_side("  direct road", lambda q=query: q.to_df(params={}), lambda sql=sql: raw.execute(sql).df(),
                     repetitions, ("library", "SQL"))
        side_by_side("  its SQL text", lambda text=query.to_sql(): raw.execute(text).df(),
                     lambda sql=sql: raw.execute(sql).df(), repetitions, ("library", "SQL"))
    exists = model.where(agg.exists(o).where(o.customer == c, o.amount > 990)).select(c.cid)
    counted = model.where(agg.count(o).per(c).where(o.customer == c, o.amount > 990) > 0).select(c.cid)
    assert rows_of(exists.to_df()) == rows_of(counted.to_df()), "exists and count(...) > 0 disagree"
    versus_count = side_by_side("exists against count > 0", exists.to_df, counted.to_df, repetitions,
                                ("exists", "count"))
    isin_ratio = long_isin(model, raw, o, repetitions)
    top = ratios.pop("top(3).per")
    worst = max(ratios, key=ratios.get)
    print(f"worst library/SQL ratio: {ratios[worst]:.3f} ({worst}); target 1.05")
    print(f"top(3).per library/SQL: {top:.3f}; target 1.1")
    print(f"exists/count: {versus_count:.3f}; target at most 1")
    print(f"isin of {ISIN_VALUES:,} values, hit/DuckDB's IN: {isin_ratio:.3f}; target at most {ISIN_TARGET}")
    model.con.close()
    return 0 if isin_ratio <= ISIN_TARGET else 1


def long_isin(model, raw, o, repetitions):
    """Every other order id, as a list of 100,000 integers."""
    values = list(range(0, 2 * ISIN_VALUES, 2))
    query = model.where(o.oid.isin(values)).select(o.oid)
    own_in = 'SELECT oid FROM "order" WHERE oid IN (' + ", ".join(map(str, values)) + ")"
    start = time.perf_counter()
    first = query.to_df()
    print(f"{'isin, first run':<28} library {(time.perf_counter() - start) * 1e3:8.2f} ms")
    assert rows_of(first) == rows_of(raw.execute(own_in).df()), "isin: the library and SQL disagree"
    return side_by_side("isin, plan-cache hit", query.to_df, lambda: raw.execute(own_in).df(),
                        max(3, repetitions // 3), ("library", "IN"))


if __name__ == "__main__":
    sys.exit(main(*map(int, sys.argv[1:2])))
