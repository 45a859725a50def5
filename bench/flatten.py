"""Feature flattening beside the SQL a user would write by hand for the same columns, in one run.

A shop of regions, customers, orders and items; three modes: plain rollups with category shares
(categorical_topk 3), as of each customer's cutoff with two lookback windows, and depth 2 (the
orders' items). Ours is create_flatten_view and then CREATE TABLE t AS SELECT * FROM the view; the
hand side is one CREATE TABLE of GROUP BY rollups (plain, depth 2) or of one window pass read by
ASOF joins (cutoff). Both tables must hold the same rows (exit 1 otherwise).

Prints per mode the median of nine (--repetitions) of each side, the sides run in turn, the probes'
share of ours (the view's creation: DESCRIBEs, value probes, window parses) and the ratio ours/hand;
the goal is at most 1.1 each.

Run: .venv/bin/python bench/flatten.py [--scale 1.0] [--repetitions 9]   (1.0: 100,000 customers,
1,000,000 orders, 3,000,000 items, 1,000 regions)
"""

import argparse
import statistics
import sys
import time

import kelvo_duckdb as kd
from kelvo_duckdb.reasoners.predictive import predictive_flatten as pf
from shop_model import declare_shop

RATIO_GOAL = 1.1
REPETITIONS = 9
# Status shares 0.5, 0.25, 0.15, 0.1: the three most frequent are the shares a user asks for.
STATUSES = ["paid", "shipped", "open"]


def build(scale):
    n_regions, n_customers = max(1, int(1_000 * scale)), max(1, int(100_000 * scale))
    n_orders, n_items = max(1, int(1_000_000 * scale)), max(1, int(3_000_000 * scale))
    m = kd.Model("flatten_bench")
    con = m.con
    con.execute(f"CREATE TABLE region AS SELECT i AS id, 'r' || i AS name FROM range({n_regions}) t(i)")
    con.execute(
        "CREATE TABLE customer AS SELECT i AS id, 's' || (hash(i) % 5) AS segment, "
        "DATE '2019-01-01' + CAST(hash(i) % 700 AS INTEGER) AS signup, "
        "DATE '2021-01-01' + CAST(hash(i + 7) % 365 AS INTEGER) AS cutoff, "
        f"CAST(hash(i + 1) % {n_regions} AS BIGINT) AS region_id FROM range({n_customers}) t(i)"
    )
    con.execute(
        f"CREATE TABLE orders AS SELECT i AS id, CAST(hash(i) % {n_customers} AS BIGINT) AS customer_id, "
        "CASE WHEN i % 13 = 0 THEN NULL ELSE (hash(i + 3) % 10000) / 100.0 END AS amount, "
        "CASE WHEN i % 20 < 10 THEN 'paid' WHEN i % 20 < 15 THEN 'shipped' WHEN i % 20 < 18 THEN 'open' "
        "ELSE 'void' END AS status, "
        "CASE WHEN i % 17 = 0 THEN NULL ELSE hash(i + 5) % 4 = 0 END AS returned, "
        "DATE '2020-01-01' + CAST(hash(i + 11) % 730 AS INTEGER) AS created "
        f"FROM range({n_orders}) t(i)"
    )
    con.execute(
        f"CREATE TABLE item AS SELECT i AS id, CAST(hash(i) % {n_orders} AS BIGINT) AS order_id, "
        f"CASE WHEN i % 11 = 0 THEN NULL ELSE (hash(i + 2) % 5000) / 100.0 END AS price FROM range({n_items}) t(i)"
    )
    customer = declare_shop(m)["Customer"]
    return m, customer, (n_regions, n_customers, n_orders, n_items)


ROOT = """c.id, c.segment,
  EXTRACT(year FROM c.signup) AS signup_year, EXTRACT(month FROM c.signup) AS signup_month,
  EXTRACT(dow FROM c.signup) AS signup_dow,
  EXTRACT(year FROM c.cutoff) AS cutoff_year, EXTRACT(month FROM c.cutoff) AS cutoff_month,
  EXTRACT(dow FROM c.cutoff) AS cutoff_dow,
  r.name AS region_name"""

PLAIN_STATS = "COUNT(*) AS n, MIN(amount) AS mn, MAX(amount) AS mx, AVG(amount) AS av, SUM(amount) AS sm, " \
              "AVG(returned::INTEGER) AS rate"


def hand_plain():
    shares = ", ".join(f"AVG((status = '{s}')::INTEGER) AS share_{s}" for s in STATUSES)
    outer = ", ".join(f"o.share_{s}" for s in STATUSES)
    return f"""CREATE OR REPLACE TABLE t_hand AS
SELECT {ROOT}, COALESCE(o.n, 0), o.mn, o.mx, o.av, o.sm, o.rate, {outer}
FROM customer c LEFT JOIN region r ON c.region_id = r.id
LEFT JOIN (SELECT customer_id, {PLAIN_STATS}, {shares} FROM orders GROUP BY customer_id) o ON c.id = o.customer_id"""


def hand_depth2():
    return f"""CREATE OR REPLACE TABLE t_hand AS
WITH per_order AS (
  SELECT order_id, COUNT(*) AS n, MIN(price) AS mn, MAX(price) AS mx, SUM(price) AS sm, COUNT(price) AS nn
  FROM item GROUP BY order_id),
per_customer AS (
  SELECT o.customer_id, {PLAIN_STATS.replace('amount', 'o.amount').replace('returned', 'o.returned')},
    SUM(COALESCE(p.n, 0)) AS gn, MIN(p.mn) AS gmn, MAX(p.mx) AS gmx, SUM(COALESCE(p.sm, 0)) AS gsm,
    SUM(COALESCE(p.nn, 0)) AS gnn
  FROM orders o LEFT JOIN per_order p ON o.id = p.order_id GROUP BY o.customer_id)
SELECT {ROOT}, COALESCE(pc.n, 0), pc.mn, pc.mx, pc.av, pc.sm, pc.rate,
  COALESCE(pc.gn, 0), pc.gmn, pc.gmx, pc.gsm, CASE WHEN pc.gnn > 0 THEN pc.gsm / pc.gnn END
FROM customer c LEFT JOIN region r ON c.region_id = r.id LEFT JOIN per_customer pc ON c.id = pc.customer_id"""


def hand_cutoff(windows):
    def window_cols(k, days):
        w = f"(COALESCE(a.n, 0) - COALESCE(w{k}.n, 0))"
        s = f"(COALESCE(a.sm, 0) - COALESCE(w{k}.sm, 0))"
        rs = f"(COALESCE(a.rs, 0) - COALESCE(w{k}.rs, 0))"
        return f"{w}, {s}, CASE WHEN {w} > 0 THEN {s} / {w} END, CASE WHEN {w} > 0 THEN {rs} / {w} END"

    joins = "\n".join(
        f"ASOF LEFT JOIN running w{k} ON c.id = w{k}.customer_id AND c.cutoff - INTERVAL '{days} days' >= w{k}.created"
        for k, days in enumerate(windows)
    )
    cols = ", ".join(window_cols(k, days) for k, days in enumerate(windows))
    return f"""CREATE OR REPLACE TABLE t_hand AS
WITH running AS MATERIALIZED (
  SELECT customer_id, created,
    COUNT(*) OVER w AS n, SUM(amount) OVER w AS sm, COUNT(amount) OVER w AS nn, MIN(amount) OVER w AS mn,
    MAX(amount) OVER w AS mx, SUM(returned::INTEGER) OVER w AS rs
  FROM orders WINDOW w AS (PARTITION BY customer_id ORDER BY created))
SELECT {ROOT}, COALESCE(a.n, 0), a.sm, a.mn, a.mx, CASE WHEN a.nn > 0 THEN a.sm / a.nn END,
  CASE WHEN a.n > 0 THEN a.rs / a.n END, {cols}
FROM customer c LEFT JOIN region r ON c.region_id = r.id
ASOF LEFT JOIN running a ON c.id = a.customer_id AND c.cutoff >= a.created
{joins}"""


MODES = [
    ("plain, categorical_topk 3", {"categorical_topk": 3}, hand_plain()),
    ("cutoff, two windows", {"cutoff_col": "cutoff", "windows": ["30 days", "7 days"]}, hand_cutoff([30, 7])),
    ("depth 2", {"max_depth": 2}, hand_depth2()),
]


def mismatches(con):
    """Rows of the two tables that differ, column by column (floats to 1e-9 relative)."""
    ours = con.execute("DESCRIBE t_ours").fetchall()
    hand = [name for name, *_ in con.execute("DESCRIBE t_hand").fetchall()]
    if len(ours) != len(hand):
        return f"{len(ours)} columns beside {len(hand)}"
    if con.execute("SELECT COUNT(*) FROM t_ours").fetchone() != con.execute("SELECT COUNT(*) FROM t_hand").fetchone():
        return "row counts differ"
    tests = []
    for (name, typ, *_), other in zip(ours, hand):
        a, b = f'o."{name}"', f'h."{other}"'
        if typ in ("DOUBLE", "FLOAT") or typ.startswith("DECIMAL"):
            tests.append(f"NOT ({a} IS NOT DISTINCT FROM {b} OR abs({a} - {b}) <= 1e-9 * greatest(1, abs({b})))")
        else:
            tests.append(f"{a} IS DISTINCT FROM {b}")
    bad = con.execute(
        f"SELECT COUNT(*) FROM t_ours o JOIN t_hand h ON o.id = h.id WHERE {' OR '.join(tests)}"
    ).fetchone()[0]
    return f"{bad} rows differ" if bad else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scale", type=float, default=1.0, help="fraction of the full sizes (default 1.0)")
    parser.add_argument("--repetitions", type=int, default=REPETITIONS, help="runs of each side (default 9)")
    args = parser.parse_args()
    m, customer, sizes = build(args.scale)
    raw = m.con
    print("regions %d, customers %d, orders %d, items %d; median of %d" % (*sizes, args.repetitions))
    failed = False
    for label, kwargs, hand_sql in MODES:
        ours, probes, hand = [], [], []
        for _ in range(args.repetitions):
            start = time.perf_counter()
            pf.create_flatten_view(m, customer, "flat", **kwargs)
            made = time.perf_counter()
            raw.execute('CREATE OR REPLACE TABLE t_ours AS SELECT * FROM "flat"')
            ours.append(time.perf_counter() - start)
            probes.append(made - start)
            start = time.perf_counter()
            raw.execute(hand_sql)
            hand.append(time.perf_counter() - start)
        problem = mismatches(raw)
        t_ours, t_hand = statistics.median(ours), statistics.median(hand)
        share = statistics.median(p / o for p, o in zip(probes, ours))
        ratio = t_ours / t_hand
        verdict = "ok" if ratio <= RATIO_GOAL else "above goal"
        print(f"{label:28s} ours {t_ours:7.3f}s  hand {t_hand:7.3f}s  probes {share:5.1%}  ours/hand {ratio:5.2f} ({verdict})")
        if problem:
            print(f"  rows differ from the hand-written table: {problem}")
            failed = True
    print(f"goal: ours/hand at most {RATIO_GOAL}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
