"""The optimizer passes and the whole-query splits, each case beside DuckDB running the SQL a person
would write over the same tables, on the same connection, in one run.

Tables at scale 1: 5,000,000 sales in 5 regions, stored clustered by region, of 500,000 customers,
and 5,000,000 orders of them; 100,000 departments with 2,000,000 employees and 2,000,000 projects;
10,000,000 scored items.

- pruning: a join and aggregate whose region no partition holds (the always-false comparison), and
  one whose filters leave a single region (its condition appended), each against the same query
  over a concept that declares no partitions (the unoptimised plan) and against the hand-written
  SQL. Goals: at most 0.25 of the unoptimised plan for the first, at most 1.0 for the second.
- inverse: a customer's orders and back to their customer, against the one-join SQL a person
  would write (goal: at most 1.1), and, as context, against the same round trip through members
  that declare no inverse.
- splits: per-department counts and sums over employees and projects (against pre-aggregated
  sub-selects joined, and against the single statement its own to_sql gives), two scalar
  aggregates over a set operation and the items (against scalar sub-selects), aggregates over the
  top 1,000 items (ORDER BY ... LIMIT, then aggregate), the distinct categories of the top 1,000
  and the ten highest distinct buckets (SELECT DISTINCT ... LIMIT). Goals: at most 1.3 for the
  splits that run several statements, at most 1.1 for the top-k splits.

Every side is checked to give the same rows (exit status 1 when one does not); prints the medians
of three runs of each side, timed in turns through timing.medians, and their ratio.

Run: .venv/bin/python bench/optimizer_splits.py [scale]
"""
import sys

import kelvo_duckdb as kd
from kelvo_duckdb import types as T
from kelvo_duckdb.property import ForeignKey, Property
from kelvo_duckdb.query import UnionQuery
from kelvo_duckdb.relationship import Relationship
from kelvo_duckdb.semantic_helpers import distinct
from kelvo_duckdb.std import aggregates as agg
from timing import medians

REPETITIONS = 3
REGIONS = ["AFR", "AMR", "APAC", "EMEA", "LATAM"]


def sizes(scale):
    return {name: max(10, int(n * scale)) for name, n in {
        "sales": 5_000_000, "customers": 500_000, "orders": 5_000_000, "depts": 100_000, "emps": 2_000_000,
        "projs": 2_000_000, "items": 10_000_000}.items()}


def declare(model, n):
    raw = model.con._con
    c = model.Concept("Customer", identify_by={"cid": T.Integer})
    model.Property(f"{c} has {T.String:segment}")
    parts = {r.lower(): r for r in REGIONS}
    s = model.Concept("Sale", identify_by={"sid": T.Integer}, partition_by="region", partitions=parts)
    model.Property(f"{s} has {T.String:region}", required=True)
    model.Property(f"{s} has {T.Integer:amount}", required=True)
    model.Property(f"{s} sold to {c:customer}")
    # The same table, declared without partitions: the unoptimised plan.
    flat = model.Concept("FlatSale", table_name="sale", identify_by={"sid": T.Integer})
    model.Property(f"{flat} has {T.String:region}", required=True)
    model.Property(f"{flat} has {T.Integer:amount}", required=True)
    model.Property(f"{flat} sold to {c:customer}")
    o = model.Concept("Order", identify_by={"oid": T.Integer})
    o.amount = Property(model, "{Concept:Order} has {Primitive:Integer:amount}", required=True)
    o.customer = Property(model, "{Concept:Order} placed by {Concept:Customer:customer}", inverse="orders")
    c.orders = Relationship(model, "{Concept:Customer} placed {Concept:Order:orders}",
                            mapped_to=ForeignKey("customer_id"))
    # The same orders through members that declare no inverse.
    fo = model.Concept("FlatOrder", table_name="order", identify_by={"oid": T.Integer})
    fo.amount = Property(model, "{Concept:FlatOrder} has {Primitive:Integer:amount}", required=True)
    fo.customer = Property(model, "{Concept:FlatOrder} placed by {Concept:Customer:customer}")
    c.flat_orders = Relationship(model, "{Concept:Customer} placed {Concept:FlatOrder:flat_orders}",
                                 mapped_to=ForeignKey("customer_id"))
    d = model.Concept("Dept", identify_by={"did": T.Integer})
    model.Property(f"{d} has {T.String:dname}")
    e = model.Concept("Emp", identify_by={"eid": T.Integer})
    model.Property(f"{e} works in {d:dept}")
    p = model.Concept("Proj", identify_by={"pid": T.Integer})
    model.Property(f"{p} owned by {d:dept}")
    model.Property(f"{p} has {T.Integer:budget}", required=True)
    i = model.Concept("Item", identify_by={"iid": T.Integer})
    model.Property(f"{i} has {T.Integer:score}", required=True)
    model.Property(f"{i} has {T.String:cat}", required=True)
    model.Property(f"{i} has {T.Integer:bucket}", required=True)
    for concept in (c, s, flat, o, fo, d, e, p, i):
        model.select(concept).to_df()
    raw.execute(f"INSERT INTO customer SELECT i, 'seg' || (i % 10) FROM range({n['customers']}) t(i)")
    regions = "[" + ", ".join(f"'{r}'" for r in REGIONS) + "]"
    raw.execute(f"INSERT INTO sale (sid, region, amount, customer_id) SELECT i, {regions}[i % 5 + 1], "
                f"(i * 37) % 1000, (i * 7919) % {n['customers']} FROM range({n['sales']}) t(i) ORDER BY i % 5, i")
    raw.execute(f'INSERT INTO "order" (oid, amount, customer_id) SELECT i, (i * 31) % 1000, '
                f"(i * 104729) % {n['customers']} FROM range({n['orders']}) t(i)")
    raw.execute(f"INSERT INTO dept SELECT i, 'dept' || i FROM range({n['depts']}) t(i)")
    raw.execute(f"INSERT INTO emp (eid, dept_id) SELECT i, i % {n['depts']} FROM range({n['emps']}) t(i)")
    raw.execute(f"INSERT INTO proj (pid, dept_id, budget) SELECT i, (i * 13) % {n['depts']}, i % 5000 "
                f"FROM range({n['projs']}) t(i)")
    # A prime above the row count makes every score distinct, so the top rows are one set.
    raw.execute(f"INSERT INTO item SELECT i, (i * 7919) % 10000019, 'c' || (i % 40), i % 100000 "
                f"FROM range({n['items']}) t(i)")
    return raw, c, s, flat, o, fo, d, e, p, i


def rows_of(frame):
    def cell(v):
        v = v.item() if hasattr(v, "item") else v
        if isinstance(v, float) and v != v:
            return None
        return round(v, 6) if isinstance(v, float) else v
    return sorted((tuple(cell(v) for v in r) for r in frame.astype(object).itertuples(index=False, name=None)),
                  key=repr)


class Run:
    def __init__(self, raw):
        self.raw = raw
        self.agree = True
        self.goals = []

    def compare(self, label, query, against, goal=None):
        """`query` (a callable giving a frame) against each (name, callable) of `against`, the first
        of which carries the goal."""
        ours = rows_of(query())
        for name, other in against:
            if rows_of(other()) != ours:
                print(f"DISAGREE: {label}: the library and {name} give other rows")
                self.agree = False
        sides = [query] + [other for _, other in against]
        medians(sides, 1)  # warm-up: the plan cache and DuckDB's own
        times = medians(sides, REPETITIONS)
        parts = [f"library {times[0] * 1e3:9.2f} ms"]
        for (name, _), t in zip(against, times[1:]):
            parts.append(f"{name} {t * 1e3:9.2f} ms, ratio {times[0] / t:.3f}")
        print(f"{label:<34} " + "; ".join(parts))
        if goal is not None:
            ratio = times[0] / times[1]
            self.goals.append((label, against[0][0], ratio, goal))

    def sql(self, text):
        return lambda: self.raw.execute(text).df()


def main(scale=1.0):
    n = sizes(scale)
    model = kd.Model("optimizer_splits")
    raw, c, s, flat, o, fo, d, e, p, i = declare(model, n)
    run = Run(raw)
    joined = "FROM sale s JOIN customer c ON s.customer_id = c.cid"

    def per_segment(sale, *filters):
        sv, cv = sale.ref(), c.ref()
        return model.where(sv.customer == cv, *[f(sv) for f in filters]).select(
            cv.segment.alias("segment"), agg.sum(sv.amount).per(cv.segment).alias("total"))

    nowhere = (lambda v: v.region == "EUR",)
    run.compare("pruning: no region holds", per_segment(s, *nowhere).to_df,
                [("unoptimised", per_segment(flat, *nowhere).to_df),
                 ("SQL", run.sql(f"SELECT c.segment, sum(s.amount) {joined} WHERE s.region = 'EUR' GROUP BY 1"))],
                goal=0.25)
    others = tuple((lambda v, r=r: v.region != r) for r in REGIONS[:-1])
    excluded = " AND ".join(f"s.region <> '{r}'" for r in REGIONS[:-1])
    run.compare("pruning: one region survives", per_segment(s, *others).to_df,
                [("unoptimised", per_segment(flat, *others).to_df),
                 ("SQL", run.sql(f"SELECT c.segment, sum(s.amount) {joined} WHERE {excluded} GROUP BY 1"))], goal=1.0)

    def round_trip(orders, back):
        cv, ov, cv2 = c.ref(), orders.ref(), c.ref()
        return model.where(getattr(cv, back)(ov), ov.customer(cv2)).select(
            cv2.segment.alias("segment"), agg.sum(ov.amount).per(cv2.segment).alias("total"))

    one_join = ('SELECT c.segment, sum(o.amount) FROM "order" o JOIN customer c ON o.customer_id = c.cid '
                "GROUP BY 1")
    collapsed = round_trip(o, "orders")
    run.compare("inverse: the round trip", collapsed.to_df,
                [("one-join SQL", run.sql(one_join)), ("no inverse", round_trip(fo, "flat_orders").to_df)],
                goal=1.1)

    dv, ev, pv = d.ref(), e.ref(), p.ref()
    per_dept = model.where(ev.dept == dv, pv.dept == dv).select(
        dv.dname.alias("dname"), agg.count(ev).per(dv).alias("n"), agg.sum(pv.budget).per(dv).alias("b"))
    pre_aggregated = (
        "SELECT d.dname, coalesce(e.n, 0), p.b FROM dept d "
        "LEFT JOIN (SELECT dept_id, count(*) AS n FROM emp GROUP BY dept_id) e ON e.dept_id = d.did "
        "LEFT JOIN (SELECT dept_id, sum(budget) AS b FROM proj GROUP BY dept_id) p ON p.dept_id = d.did "
        "WHERE e.dept_id IS NOT NULL OR p.dept_id IS NOT NULL")
    run.compare("split: per-key aggregates", per_dept.to_df,
                [("sub-selects joined", run.sql(pre_aggregated)), ("its to_sql", run.sql(per_dept.to_sql()))],
                goal=1.3)

    iv = i.ref()
    chosen = UnionQuery([model.where(iv.score > 9_990_000).select(iv.iid), model.where(iv.cat == "c7").select(iv.iid)])
    all_items = i.ref()
    stitched = model.select(agg.count(chosen).alias("n"), agg.sum(all_items.score).alias("s"))
    run.compare("split: independent scalars", stitched.to_df,
                [("scalar sub-selects", run.sql(
                    "SELECT (SELECT count(*) FROM (SELECT iid FROM item WHERE score > 9990000 UNION "
                    "SELECT iid FROM item WHERE cat = 'c7')), (SELECT sum(score) FROM item)"))], goal=1.3)

    top_rows = "(SELECT score, cat FROM item ORDER BY score DESC LIMIT 1000)"
    over_top = model.where(agg.top(1000, agg.desc(iv.score))).select(
        agg.sum(iv.score).alias("s"), agg.count(iv).alias("n"), agg.avg(iv.score).alias("a"))
    run.compare("split: aggregates of the top k", over_top.to_df,
                [("ORDER BY LIMIT, then aggregate", run.sql(f"SELECT sum(score), count(*), avg(score) FROM {top_rows}"))],
                goal=1.1)
    distinct_top = model.where(agg.top(1000, agg.desc(iv.score))).select(distinct(iv.cat))
    run.compare("split: distinct of the top k", distinct_top.to_df,
                [("DISTINCT of ORDER BY LIMIT", run.sql(f"SELECT DISTINCT cat FROM {top_rows}"))], goal=1.1)
    highest = model.where(agg.top_distinct(10, agg.desc(iv.bucket))).select(distinct(iv.bucket))
    run.compare("split: top distinct", highest.to_df,
                [("SELECT DISTINCT LIMIT", run.sql("SELECT DISTINCT bucket FROM item ORDER BY bucket DESC LIMIT 10"))],
                goal=1.1)

    print()
    for label, against, ratio, goal in run.goals:
        verdict = "met" if ratio <= goal else "MISSED"
        print(f"{verdict:>6}: {label} against {against}: {ratio:.3f} (goal at most {goal})")
    model.con.close()
    return 0 if run.agree else 1


if __name__ == "__main__":
    sys.exit(main(*map(float, sys.argv[1:2])))
