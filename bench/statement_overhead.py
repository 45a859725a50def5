"""What the connection proxy adds to one statement that needs nothing from it.

Each statement through `model.con.execute(...).fetchall()` against the same on the model's own raw
connection, the two sides run in turn in blocks of calls (bench/timing.py's interleaved medians),
DuckDB on one thread. The statements: a read, and writes to a table that no view reads, one of
each shape the view upkeep looks for (an INSERT, an UPDATE that is no two-column edge shape, a
DELETE).

Target checked (exit status 1 when missed): at most 3 us of proxy overhead per statement: a
statement that writes no table a view or mirror reads pays one scan of its text, nothing more.

Run: .venv/bin/python bench/statement_overhead.py [calls per block] [rounds]
"""
import gc
import sys

import kelvo_duckdb as kd
from timing import medians

TARGET_US = 3.0

STATEMENTS = [
    "SELECT 1",
    "INSERT INTO plain VALUES (1, 2, 3)",
    "UPDATE plain SET b = b + 1, c = 0 WHERE a < 0",
    "DELETE FROM plain WHERE a < 0",
]


def block(execute, statement, calls):
    def run():
        for _ in range(calls):
            execute(statement).fetchall()
    return run


def main(calls=200, rounds=31):
    model = kd.Model("bench")
    raw = model.con._con
    # DuckDB's worker threads make a one-row query swing by more than the whole budget on a busy
    # machine; on one thread what remains between the two sides is the proxy's own work.
    raw.execute("SET threads = 1")
    raw.execute("CREATE TABLE plain (a INTEGER, b INTEGER, c INTEGER)")
    proxied = model.con.execute
    missed = []
    for statement in STATEMENTS:
        # Both sides answer alike before they are timed.
        if proxied(statement).fetchall() != raw.execute(statement).fetchall():
            print(f"DISAGREE: {statement}")
            return 1
        sides = [block(raw.execute, statement, calls), block(proxied, statement, calls)]
        medians(sides, 3)
        gc.collect()
        gc.disable()
        try:
            raw_s, proxy_s = medians(sides, rounds)
        finally:
            gc.enable()
        raw_us, proxy_us = raw_s / calls * 1e6, proxy_s / calls * 1e6
        overhead = proxy_us - raw_us
        print(f"{statement}: raw {raw_us:.1f} us, proxy {proxy_us:.1f} us per statement; ratio "
              f"{proxy_us / raw_us:.3f}, overhead {overhead:.2f} us (target <= {TARGET_US:g} us)")
        if overhead > TARGET_US:
            missed.append((statement, overhead))
    for statement, overhead in missed:
        print(f"MISSED: {overhead:.2f} us of proxy overhead per statement for {statement}")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main(*map(int, sys.argv[1:3])))
