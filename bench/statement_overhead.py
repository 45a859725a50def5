"""What the connection proxy adds to one statement that needs nothing from it.

`model.con.execute("SELECT 1").fetchall()` against the same on the model's own raw connection,
the two interleaved in small blocks within each round, DuckDB on one thread; the figures are
medians over the rounds (the difference, within a round, the median of its paired blocks).

Target checked (exit status 1 when missed): at most 3 us of proxy overhead per statement: a statement
that only reads is told from its first word in one pass over its text, and nothing else runs for it.

Run: .venv/bin/python bench/statement_overhead.py [calls per round] [rounds]
"""
import gc
import statistics
import sys
import time

import kelvo_duckdb as kd

TARGET_US = 3.0


BLOCK = 50  # calls timed in one go; the sides alternate block by block within a round


def timed(execute, calls):
    start = time.perf_counter()
    for _ in range(calls):
        execute("SELECT 1").fetchall()
    return time.perf_counter() - start


def one_round(raw, proxied, calls):
    """Per-statement microseconds of each side and of their difference. The two sides alternate
    in small blocks, so load on the machine falls on both alike; the difference is the median of
    the paired blocks', which a passing spike on one block does not move."""
    spent = {raw: 0.0, proxied: 0.0}
    paired = []
    blocks = max(1, calls // BLOCK)
    for b in range(blocks):
        took = {}
        for execute in (raw, proxied) if b % 2 else (proxied, raw):
            took[execute] = timed(execute, BLOCK)
            spent[execute] += took[execute]
        paired.append((took[proxied] - took[raw]) / BLOCK * 1e6)
    n = blocks * BLOCK
    return spent[raw] / n * 1e6, spent[proxied] / n * 1e6, statistics.median(paired)


def main(calls=2000, rounds=15):
    model = kd.Model("bench")
    # DuckDB's worker threads make a one-row query swing by more than the whole budget on a busy
    # machine; on one thread what remains between the two sides is the proxy's own work.
    model.con._con.execute("SET threads = 1")
    proxied = model.con.execute
    raw = model.con._con.execute
    one_round(raw, proxied, calls // 10)

    raw_us, proxy_us, diffs = [], [], []
    gc.collect()
    gc.disable()
    try:
        for _ in range(rounds):
            w, p, d = one_round(raw, proxied, calls)
            raw_us.append(w)
            proxy_us.append(p)
            diffs.append(d)
    finally:
        gc.enable()

    raw_med, proxy_med, diff = statistics.median(raw_us), statistics.median(proxy_us), statistics.median(diffs)
    print(f"SELECT 1 + fetchall, {rounds} rounds of {calls} calls: raw {raw_med:.1f} us, proxy {proxy_med:.1f} us "
          f"per statement; ratio {proxy_med / raw_med:.3f}, overhead {diff:.2f} us (target <= {TARGET_US:g} us)")
    if diff > TARGET_US:
        print(f"MISSED: {diff:.2f} us of proxy overhead per statement")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(*map(int, sys.argv[1:3])))
