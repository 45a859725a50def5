"""Declaring a large model: time, and the statements it costs.

Targets checked (exit status 1 when one is missed):
- declarations issue no registration; the next statement sends them in at most one statement
  per 1000 rows of each registration function;
- a table's columns are read from the database at most once per table while the model is built;
- re-synchronising a member that did not change costs no statement;
- a full rebuild of the catalog afterwards finds nothing to refuse;
- one more concept costs about as much late in the build as early (the cost of a concept and its
  members at 250, 1,000 and 2,000 concepts and their ratio are printed, goal 1.5x; reported,
  not failed, like the ratio below);
- declaring takes at most 1.5 times as long as replaying, on a fresh connection, the statements
  the declaration issued (the ratio is printed; a missed ratio is reported, not failed, since
  it depends on the machine's load).

Run: .venv/bin/python bench/model_build.py [concepts] [members per concept]
"""
import math
import resource
import statistics
import sys
import time

import duckdb

import kelvo_duckdb as kd
from kelvo_duckdb.compiler import catalog_sync


class CountingCon:
    def __init__(self, real):
        self.real = real
        self.statements = []
        self.calls = []

    def execute(self, sql, *params):
        self.statements.append(sql)
        self.calls.append((sql, params))
        return self.real.execute(sql, *params)

    def __getattr__(self, name):
        return getattr(self.real, name)


DDL = ("CREATE", "ALTER", "DROP", "INSERT", "UPDATE")


def replay(calls):
    """The DDL a declaration issued, run again on a fresh connection: the floor of its cost."""
    fresh = duckdb.connect()
    start = time.perf_counter()
    for sql, params in calls:
        if sql.lstrip().split(None, 1)[0].upper() in DDL:
            fresh.execute(sql, *params)
    return time.perf_counter() - start


def checkpoints(n_concepts):
    """Where the cost of one more concept is read: 250, 1,000 and 2,000, or fractions of a smaller build."""
    marks = [c for c in (250, 1000, 2000) if c <= n_concepts]
    return marks if len(marks) >= 2 else sorted({max(1, n_concepts // 8), max(1, n_concepts // 2), n_concepts})


def cost_at(costs, mark, window=25):
    """The median cost of the concepts declared just before `mark`: one slow step (a GC pass) is not the trend."""
    return statistics.median(costs[max(0, mark - window):mark])


def peak_rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def engine_registrations(statements=100, rows=3000):
    """Registration statements straight into the engine: each registers `rows` new relationships.
    A statement's cost should follow its own rows, not the size of the catalog before it."""
    model = kd.Model("engine_bench", connection=duckdb.connect(config={"allow_unsigned_extensions": "true"}))
    raw = model.con
    before = peak_rss_mb()
    times = []
    start = time.perf_counter()
    for s in range(statements):
        began = time.perf_counter()
        raw.execute(
            "SELECT count(vesk_register_relationship('C' || (i // 10), 'r' || i, 'T', 'FK:c' || i)) "
            f"FROM range({s * rows}, {(s + 1) * rows}) AS t(i)").fetchall()
        times.append(time.perf_counter() - began)
    total = time.perf_counter() - start
    window = max(1, statements // 10)
    first, last = statistics.median(times[:window]), statistics.median(times[-window:])
    print(f"engine: {statements} statements of {rows} relationships in {total:.2f} s; "
          f"a statement costs {first * 1000:.1f} ms at first, {last * 1000:.1f} ms at the end ({last / first:.2f}x); "
          f"peak memory +{peak_rss_mb() - before:.0f} MB")


def main(n_concepts=200, n_members=10):
    con = CountingCon(duckdb.connect(config={"allow_unsigned_extensions": "true"}))
    model = kd.Model("bench", connection=con)
    con.statements.clear()
    con.calls.clear()

    start = time.perf_counter()
    concepts = []
    costs = []
    for i in range(n_concepts):
        began = time.perf_counter()
        parent = concepts[i // 2] if i and i % 5 == 0 else None
        c = model.Concept(f"C{i}", identify_by={"k": kd.Integer}, extends=[parent] if parent is not None else None)
        for j in range(n_members):
            model.Property(f"{c} has {kd.Float:m{j}}")
        if concepts:
            model.Property(f"{c} refers to {concepts[i - 1]:ref{i}}")
        concepts.append(c)
        costs.append(time.perf_counter() - began)
    declared = time.perf_counter() - start
    declaring = list(con.statements)
    replayed = replay(con.calls)

    con.statements.clear()
    start = time.perf_counter()
    model.con.execute("SELECT 1").fetchall()
    flushed = time.perf_counter() - start
    flush = list(con.statements)

    con.statements.clear()
    start = time.perf_counter()
    catalog_sync.sync_catalog_to_cpp(model, force=True)
    rebuilt = time.perf_counter() - start
    rebuild = list(con.statements)
    rebuild_clean = model._schema_dirty is False

    con.statements.clear()
    for c in concepts[:50]:
        for member in list(c.properties.values()):
            member._sync_schema(c)
    resync = list(con.statements)

    failures = []
    if any("vesk_register" in s for s in declaring):
        failures.append("a declaration issued a registration")
    column_reads = [s for s in declaring if "duckdb_columns" in s or "information_schema.columns" in s]
    if len(column_reads) > n_concepts + 1:
        failures.append(f"{len(column_reads)} column reads for {n_concepts} tables")
    registrations = [s for s in flush if "vesk_register" in s and "vesk_register_fk" not in s]
    catalog = model.con.execute("SELECT vesk_catalog_json()").fetchone()[0]
    n_props = catalog.count('"member"')
    bound = sum(math.ceil(n / 1000) for n in (n_concepts, n_props, n_concepts)) + 3
    if len(registrations) > bound:
        failures.append(f"{len(registrations)} registration statements, bound {bound}")
    if resync:
        failures.append(f"an unchanged re-sync issued {len(resync)} statement(s)")

    print(f"{n_concepts} concepts x {n_members} members: declared in {declared:.2f} s "
          f"({len(declaring)} statements, {len(column_reads)} column reads); "
          f"first flush {flushed:.2f} s ({len(flush)} statements, {len(registrations)} batched registrations, "
          f"{n_props} members registered)")
    marks = checkpoints(n_concepts)
    per_concept = [cost_at(costs, m) for m in marks]
    growth = per_concept[-1] / per_concept[0]
    print("one more concept with its members: " +
          ", ".join(f"{c * 1000:.1f} ms at {m}" for m, c in zip(marks, per_concept)) +
          f"; {marks[-1]} / {marks[0]} = {growth:.2f}x (goal 1.5x)")
    if growth > 1.5:
        print("ABOVE GOAL: one more concept costs", f"{growth:.2f}x as much at {marks[-1]} as at {marks[0]}")
    print(f"full catalog rebuild: {rebuilt:.2f} s ({len(rebuild)} statements)")
    if not rebuild_clean:
        failures.append("the rebuild left the model dirty")
    ratio = declared / replayed
    print(f"declaring / replaying its DDL on a fresh connection: {declared:.2f} s / {replayed:.2f} s = {ratio:.2f}x "
          f"(goal 1.5x)")
    if ratio > 1.5:
        print("ABOVE GOAL: declaring costs", f"{ratio:.2f}x its DDL")
    print(f"peak memory (resident) after the build: {peak_rss_mb():.0f} MB")
    engine_registrations()
    for f in failures:
        print("MISSED:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*map(int, sys.argv[1:3])))
