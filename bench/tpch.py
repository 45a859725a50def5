"""The TPC-H queries written in the modelling language against DuckDB running the tpch extension's
own query text (`PRAGMA tpch(n)`) on the same connection and data.

Each query runs through `to_df()` on a plan-cache hit and on a first run (the model's plan cache
cleared before it), beside the official text, the three timed in turns; the answers are checked
against each other first. Prints per query the medians of the official text (hand), the hit and the
first run in ms and the hit ratio, then the geometric mean of the hit ratios. A query that errors,
exceeds the memory limit or runs past the time limit is reported as failed and the next one runs.
Goals (exit status 1 when missed): every query's hit within 1.25x, their geometric mean within
1.0x, none failed, all under an 8 GB memory limit. Then the other shapes of some queries
(`tpch_model.SHAPES`: a filtered share of a sum, a count of distinct keys over a join), each
against the official text of its query with the same per-query goal, outside the mean.

The generated data of a scale factor is kept in a database file in the system's temporary folder,
so a rerun copies it instead of generating it again. Up to scale factor 3 the tables are copied
into an in-memory database; from 10 the model opens a scratch copy of the file.

Run: .venv/bin/python bench/tpch.py [--sf 1|3|10] [--repetitions 5] [--only 14 "q14 two sums" ...]
"""
import argparse
import math
import os
import shutil
import sys
import tempfile

import duckdb

from tpch_model import QUERIES, SHAPES, TABLES, UNEXPRESSIBLE, bounded, frame_rows, tpch_model
from timing import medians
from packaged_extensions import load_packaged_extension

PER_QUERY_GOAL = 1.25
MEAN_GOAL = 1.0
MEMORY_LIMIT = "8GB"
THREADS = 4
SECONDS = 120
# From this scale factor the data lives in a database file rather than in memory.
FILE_FROM_SF = 10


def cached_data(sf):
    """A `fill` that copies the eight tables from the cached file of scale factor `sf`, generating
    and writing that file first when it is not there."""
    path = os.path.join(tempfile.gettempdir(), f"kelvo_tpch_sf{sf}.duckdb")

    def copy(raw, source, target):
        for table in TABLES:
            raw.execute(f'CREATE TABLE {target}"{table}" AS FROM {source}"{table}"')

    def fill(raw):
        if not os.path.exists(path):
            raw.execute(f"CALL dbgen(sf={sf})")
            partial = path + f".{os.getpid()}.part"
            raw.execute(f"ATTACH '{partial}' AS cache")
            copy(raw, "", "cache.")
            raw.execute("DETACH cache")
            os.replace(partial, path)
            return
        raw.execute(f"ATTACH '{path}' AS cache (READ_ONLY)")
        copy(raw, "cache.", "")
        raw.execute("DETACH cache")

    return fill


def same(a, b):
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-9)
    return a == b


def disagreement(ours, theirs):
    """Why the two frames are not one answer, or None. Their columns are compared by count: the
    official text leaves some expressions unnamed (q18's `sum(l_quantity)`), which the official
    answers, and the test, call by their short names."""
    if len(ours.columns) != len(theirs.columns):
        return f"columns {list(ours.columns)} against {list(theirs.columns)}"
    mine, official = frame_rows(ours), frame_rows(theirs)
    if len(mine) != len(official):
        return f"{len(mine)} rows against {len(official)}"
    for i, (a, b) in enumerate(zip(mine, official)):
        if not all(same(x, y) for x, y in zip(a, b)):
            return f"row {i}: {a} against {b}"
    return None


def one_query(t, n, repetitions, build=None):
    """(hand, hit, first run) seconds of query `n` (or of `build`'s shape of it), or the failure's text."""
    raw = t.model.con._con
    query = (build or QUERIES[n])(t)

    def hand():
        return raw.execute(f"PRAGMA tpch({n})").df()

    def hit():
        return query.to_df()

    def miss():
        t.model._plan_cache.clear()
        return query.to_df()

    try:
        why = disagreement(bounded(raw, hit, SECONDS), bounded(raw, hand, SECONDS))
        if why:
            return f"a wrong answer: {why}"
        # One limit over all the timed runs, so no watchdog is started inside a timing.
        return bounded(raw, lambda: medians([hand, hit, miss], repetitions), 3 * repetitions * SECONDS)
    except Exception as e:  # noqa: BLE001 -- every failure is reported and the next query runs
        return f"{type(e).__name__}: {str(e).splitlines()[0][:160]}"


def limited(fill):
    """`fill` under the run's limits, set first: DuckDB keeps the temporary folder it has used."""

    def run(raw):
        raw.execute(f"SET memory_limit = '{MEMORY_LIMIT}'")
        raw.execute(f"SET threads = {THREADS}")
        # Spilling would let a cross product fill the disk instead of failing at the limit.
        raw.execute("SET temp_directory = ''")
        fill(raw)

    return run


def file_copy(sf):
    """A scratch copy of the cached file of scale factor `sf`, generated straight into a file first
    when it is not there: at scale factor 10 the tables alone pass the memory limit in memory,
    where a file lets DuckDB evict their blocks."""
    path = os.path.join(tempfile.gettempdir(), f"kelvo_tpch_sf{sf}.duckdb")
    if not os.path.exists(path):
        partial = path + f".{os.getpid()}.part"
        con = duckdb.connect(partial)
        con.execute(f"SET memory_limit = '{MEMORY_LIMIT}'")
        load_packaged_extension(con, "tpch")
        con.execute(f"CALL dbgen(sf={sf})")
        con.close()
        os.replace(partial, path)
    scratch = os.path.join(tempfile.gettempdir(), f"kelvo_tpch_sf{sf}.{os.getpid()}.run.duckdb")
    shutil.copyfile(path, scratch)
    return scratch


def main(sf=1.0, repetitions=5, only=None):
    if sf >= FILE_FROM_SF:
        scratch = file_copy(sf)
        try:
            return run_all(tpch_model(sf, fill=limited(lambda raw: None), db_path=scratch), sf, repetitions, only)
        finally:
            for leftover in (scratch, scratch + ".wal"):
                if os.path.exists(leftover):
                    os.remove(leftover)
    return run_all(tpch_model(sf, fill=limited(cached_data(sf))), sf, repetitions, only)


def run_all(t, sf, repetitions, only=None):
    print(f"TPC-H at scale factor {sf}, {repetitions} repetitions, memory limit {MEMORY_LIMIT}, {THREADS} threads")
    print(f"{'query':>5} {'hand ms':>10} {'hit ms':>10} {'first ms':>10} {'hit ratio':>10}")
    ratios, missed = [], []
    for n in sorted(QUERIES):
        if only and str(n) not in only:
            continue
        result = one_query(t, n, repetitions)
        if isinstance(result, str):
            print(f"{n:>5} FAILED: {result}")
            missed.append(f"q{n} failed")
            continue
        t_hand, t_hit, t_miss = result
        ratio = t_hit / t_hand
        ratios.append(ratio)
        print(f"{n:>5} {t_hand * 1e3:10.1f} {t_hit * 1e3:10.1f} {t_miss * 1e3:10.1f} {ratio:10.2f}")
        if ratio > PER_QUERY_GOAL:
            missed.append(f"q{n} at {ratio:.2f}x (goal <= {PER_QUERY_GOAL})")
    shapes = [name for name in SHAPES if not only or name in only]
    if shapes:
        print(f"{'other shapes':<26} {'hand ms':>10} {'hit ms':>10} {'first ms':>10} {'hit ratio':>10}  goal")
    for name in shapes:
        n, build = SHAPES[name]
        result = one_query(t, n, repetitions, build)
        if isinstance(result, str):
            print(f"{name:<26} FAILED: {result}")
            missed.append(f"{name} failed")
            continue
        t_hand, t_hit, t_miss = result
        ratio = t_hit / t_hand
        print(f"{name:<26} {t_hand * 1e3:10.1f} {t_hit * 1e3:10.1f} {t_miss * 1e3:10.1f} {ratio:10.2f}  "
              f"<= {PER_QUERY_GOAL}")
        if ratio > PER_QUERY_GOAL:
            missed.append(f"{name} at {ratio:.2f}x (goal <= {PER_QUERY_GOAL})")
    for n, why in sorted(UNEXPRESSIBLE.items()):
        print(f"{n:>5} not written: {why}")
    if ratios:
        mean = math.exp(sum(math.log(r) for r in ratios) / len(ratios))
        print(f"geometric mean of the hit ratios over {len(ratios)} queries: {mean:.3f}")
        if mean > MEAN_GOAL:
            missed.append(f"geometric mean {mean:.3f} (goal <= {MEAN_GOAL})")
    for line in missed:
        print("MISSED:", line)
    t.model.con.close()
    return 1 if missed else 0


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sf", type=float, default=1.0, help="the scale factor (default 1)")
    parser.add_argument("--repetitions", type=int, default=5, help="timed runs of each query (default 5)")
    parser.add_argument("--only", nargs="+", help="run only these queries (numbers) and shapes (names)")
    args = parser.parse_args()
    sys.exit(main(args.sf, args.repetitions, args.only))
