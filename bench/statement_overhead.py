"""What the connection proxy adds to one statement that needs nothing from it.

Each statement through `model.con.execute(...).fetchall()` against the same on the model's own raw
connection, the two sides run in turn in blocks of calls (bench/timing.py's interleaved medians),
DuckDB on one thread. The statements: a read, and writes to a table that no view reads, one of
each shape the view upkeep looks for (an INSERT, an UPDATE that is no two-column edge shape, a
DELETE).

Target checked (exit status 1 when missed): at most 3 us of proxy overhead per statement: a
statement that writes no table a view or mirror reads pays one scan of its text, nothing more.

On a busy machine a one-row statement's clock time swings by more than the whole budget, so with
--instructions each side's loop is also counted under callgrind (bench/instructions.py): the
proxy's instructions beyond the raw side's per statement, and what they cost at the raw side's own
pace in its least CPU time of a block (instructions per microsecond). That estimate is what the target
is checked on then.

Run: .venv/bin/python bench/statement_overhead.py [calls per block] [rounds] [--instructions]
"""
import gc
import sys

import kelvo_duckdb as kd
import instructions
from timing import least_cpu, medians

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


def prepared():
    model = kd.Model("bench")
    raw = model.con._con
    # DuckDB's worker threads make a one-row query swing by more than the whole budget on a busy
    # machine; on one thread what remains between the two sides is the proxy's own work.
    raw.execute("SET threads = 1")
    raw.execute("CREATE TABLE plain (a INTEGER, b INTEGER, c INTEGER)")
    return model, raw


def counted_side(side, index):
    """The child entry of bench/instructions.py: one statement through one side."""
    model, raw = prepared()
    execute = raw.execute if side == "raw" else model.con.execute
    statement = STATEMENTS[int(index)]
    return lambda: execute(statement).fetchall()


def main(calls=200, rounds=31, counted=False):
    model, raw = prepared()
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
        if counted:
            index = STATEMENTS.index(statement)
            raw_i, proxy_i = (instructions.per_call("statement_overhead:counted_side", [side, index])
                              for side in ("raw", "proxy"))
            # At the raw side's own pace in its least disturbed block, in CPU time: what load adds is
            # no one's work.
            best_us = least_cpu(sides[0], rounds) / calls * 1e6
            overhead = (proxy_i - raw_i) * best_us / raw_i
            print(f"    instructions per statement: raw {raw_i:,.0f}, proxy {proxy_i:,.0f}, the proxy's own "
                  f"{proxy_i - raw_i:,.0f}: {overhead:.2f} us at the raw side's best pace "
                  f"({raw_i / best_us:,.0f} per us; target <= {TARGET_US:g} us)")
        if overhead > TARGET_US:
            missed.append((statement, overhead))
    for statement, overhead in missed:
        print(f"MISSED: {overhead:.2f} us of proxy overhead per statement for {statement}")
    return 1 if missed else 0


if __name__ == "__main__":
    flags = [a for a in sys.argv[1:] if a.startswith("--")]
    numbers = [int(a) for a in sys.argv[1:] if not a.startswith("--")]
    if "--instructions" in flags and not instructions.available():
        print("statement_overhead: --instructions needs valgrind")
        sys.exit(1)
    sys.exit(main(*numbers[:2], counted="--instructions" in flags))
