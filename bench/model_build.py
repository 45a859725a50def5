"""Declaring a large model: time, and the statements it costs.

Targets checked (exit status 1 when one is missed):
- declarations issue no registration; the next statement sends them in at most one statement
  per 1000 rows of each registration function;
- a table's columns are read from the database at most once per table while the model is built;
- re-synchronising a member that did not change costs no statement;
- a full rebuild of the catalog afterwards finds nothing to refuse;
- declaring and replaying leave the same tables with the same columns.

Targets reported, not failed, since they depend on the machine's load:
- declaring takes at most 1.5 times as long as replaying, on a fresh connection, the statements
  the declaration issued, at every size (interleaved medians of both sides);
- flat: one more concept with its members costs at most 1.2 times as much at the largest size as
  at the first checkpoint (250, 1,000 and 2,000 concepts, or fractions of a smaller build).

Run: .venv/bin/python bench/model_build.py [largest size] [members per concept] [repetitions]
"""
import math
import os
import resource
import statistics
import sys
import time

import duckdb

import kelvo_duckdb as kd
from kelvo_duckdb.compiler import catalog_sync

sys.path.insert(0, os.path.dirname(__file__))
from timing import medians  # noqa: E402

RATIO_GOAL = 1.5
FLAT_GOAL = 1.2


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


def ddl_of(calls):
    return [(sql, params) for sql, params in calls if sql.lstrip().split(None, 1)[0].upper() in DDL]


def replay(ddl):
    """The DDL a declaration issued, run again on a fresh connection: the floor of its cost."""
    fresh = duckdb.connect()
    for sql, params in ddl:
        fresh.execute(sql, *params)
    return fresh


def shapes(con):
    """Every table with its columns, in order, and their types."""
    return con.execute(
        "SELECT table_name, column_name, data_type FROM duckdb_columns() WHERE NOT internal "
        "AND database_name = current_database() ORDER BY table_name, column_index").fetchall()


def declare(n_concepts, n_members, con=None):
    """A model of `n_concepts` concepts on a fresh connection; the cost of each concept with its members."""
    con = con or duckdb.connect(config={"allow_unsigned_extensions": "true"})
    model = kd.Model("bench", connection=con)
    if isinstance(con, CountingCon):
        con.statements.clear()
        con.calls.clear()
    concepts, costs = [], []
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
    return model, concepts, costs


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


def compare(n_concepts, n_members, repetitions, recorder=None):
    """Declaring against replaying its DDL at one size, both sides checked to leave the same tables."""
    if recorder is None:
        recorder = CountingCon(duckdb.connect(config={"allow_unsigned_extensions": "true"}))
        declare(n_concepts, n_members, recorder)
    ddl = ddl_of(recorder.calls)
    if shapes(replay(ddl)) != shapes(recorder.real):
        return None, None, []
    runs = []
    ours, peer = medians([lambda: runs.append(declare(n_concepts, n_members)[2]), lambda: replay(ddl)], repetitions)
    return ours, peer, runs


def build_checks(n_concepts, n_members, failures):
    """The statement counts of one build and what follows it: the flush, a rebuild, a re-sync."""
    con = CountingCon(duckdb.connect(config={"allow_unsigned_extensions": "true"}))
    start = time.perf_counter()
    model, concepts, _ = declare(n_concepts, n_members, con)
    declared = time.perf_counter() - start
    declaring = list(con.statements)
    calls = list(con.calls)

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
    if model._schema_dirty is not False:
        failures.append("the rebuild left the model dirty")

    con.statements.clear()
    for c in concepts[:50]:
        for member in list(c.properties.values()):
            member._sync_schema(c)
    if con.statements:
        failures.append(f"an unchanged re-sync issued {len(con.statements)} statement(s)")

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
    print(f"{n_concepts} concepts x {n_members} members: declared in {declared:.2f} s "
          f"({len(declaring)} statements, {len(column_reads)} column reads); "
          f"first flush {flushed:.2f} s ({len(flush)} statements, {len(registrations)} batched registrations, "
          f"{n_props} members registered); full catalog rebuild {rebuilt:.2f} s ({len(rebuild)} statements)")
    con.calls = calls
    return con


def main(largest=2000, n_members=10, repetitions=3):
    failures = []
    recorded = build_checks(largest, n_members, failures)
    sizes = sorted({s for s in (200, largest) if s <= largest})
    runs = []
    for size in sizes:
        ours, peer, costs = compare(size, n_members, repetitions, recorded if size == largest else None)
        if ours is None:
            failures.append(f"at {size} concepts declaring and replaying left different tables or columns")
            continue
        ratio = ours / peer
        print(f"{size} concepts: declaring / replaying its DDL on a fresh connection: {ours:.2f} s / {peer:.2f} s = "
              f"{ratio:.2f}x (goal {RATIO_GOAL}x){'  ABOVE GOAL' if ratio > RATIO_GOAL else ''}")
        if size == largest:
            runs = costs
    if runs:
        marks = checkpoints(largest)
        per_concept = [statistics.median(cost_at(costs, m) for costs in runs) for m in marks]
        growth = per_concept[-1] / per_concept[0]
        print("one more concept with its members: " +
              ", ".join(f"{c * 1000:.1f} ms at {m}" for m, c in zip(marks, per_concept)) +
              f"; {marks[-1]} / {marks[0]} = {growth:.2f}x (goal {FLAT_GOAL}x)"
              f"{'  ABOVE GOAL' if growth > FLAT_GOAL else ''}")
    print(f"peak memory (resident): {peak_rss_mb():.0f} MB")
    engine_registrations()
    for f in failures:
        print("MISSED:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*map(int, sys.argv[1:4])))
