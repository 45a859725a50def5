"""Declaring a large model: time, and the statements it costs.

Targets checked (exit status 1 when one is missed):
- declarations issue no registration; the next statement sends them in at most one statement
  per 1000 rows of each registration function;
- a table's columns are read from the database at most once per table while the model is built;
- re-synchronising a member that did not change costs no statement;
- a full rebuild of the catalog afterwards finds nothing to refuse;
- declaring takes at most 1.5 times as long as replaying, on a fresh connection, the statements
  the declaration issued (the ratio is printed; a missed ratio is reported, not failed, since
  it depends on the machine's load).

Run: .venv/bin/python bench/model_build.py [concepts] [members per concept]
"""
import math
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


def main(n_concepts=200, n_members=10):
    con = CountingCon(duckdb.connect(config={"allow_unsigned_extensions": "true"}))
    model = kd.Model("bench", connection=con)
    con.statements.clear()
    con.calls.clear()

    start = time.perf_counter()
    concepts = []
    for i in range(n_concepts):
        parent = concepts[i // 2] if i and i % 5 == 0 else None
        c = model.Concept(f"C{i}", identify_by={"k": kd.Integer}, extends=[parent] if parent is not None else None)
        for j in range(n_members):
            model.Property(f"{c} has {kd.Float:m{j}}")
        if concepts:
            model.Property(f"{c} refers to {concepts[i - 1]:ref{i}}")
        concepts.append(c)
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
    print(f"full catalog rebuild: {rebuilt:.2f} s ({len(rebuild)} statements)")
    if not rebuild_clean:
        failures.append("the rebuild left the model dirty")
    ratio = declared / replayed
    print(f"declaring / replaying its DDL on a fresh connection: {declared:.2f} s / {replayed:.2f} s = {ratio:.2f}x "
          f"(goal 1.5x)")
    if ratio > 1.5:
        print("ABOVE GOAL: declaring costs", f"{ratio:.2f}x its DDL")
    for f in failures:
        print("MISSED:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*map(int, sys.argv[1:3])))
