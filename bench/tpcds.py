"""The TPC-DS queries written in the modelling language against DuckDB running the tpcds extension's
own query text (`tpcds_queries()`) on the same connection and data.

Each query runs through `to_df()` on a plan-cache hit beside the official text, the two timed in
turns after their rows were compared (as multisets of rows, numbers to 1e-6 relative: the
official text orders on columns with ties). Prints per query the medians of the official text
(hand) and the hit in ms and their ratio, then the geometric mean of the ratios and every query
over 1.5x with its cause where one is known. A query that errors, gives other rows or runs past the
time limit is reported and the next one runs; a query known to give other rows for a reason
outside its translation is marked so and left out of the mean. Goals (exit status 1 when missed): the geometric mean
within 1.05x, no query failing, none over 40 s.

The generated data of a scale factor is kept in a database file under the checkout's `build/`
folder (`build/tpcds/`), so a rerun copies it into memory instead of generating it again.

Run: .venv/bin/python bench/tpcds.py [--sf 1] [--queries 3,7,40-45] [--repetitions 5] [--threads 4]
     .venv/bin/python bench/tpcds.py --quick      (scale factor 0.01, one repetition)
"""
import argparse
import datetime
import decimal
import math
import os
import sys

import duckdb
import pandas

from packaged_extensions import load_packaged_extension
from timing import medians
from tpcds_model import KNOWN_WRONG, NOT_WRITTEN, QUERIES, SLOW_CAUSES, TABLES, UNEXPRESSIBLE, tpcds_model
from tpch_model import bounded

MEAN_GOAL = 1.05
LISTED_FROM = 1.5
SECONDS = 40
MEMORY_LIMIT = "8GB"
CACHE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build", "tpcds")


def cache_file(sf):
    """The database file of scale factor `sf`, generated first when it is not there."""
    path = os.path.join(CACHE, f"tpcds_sf{sf:g}.duckdb")
    if not os.path.exists(path):
        os.makedirs(CACHE, exist_ok=True)
        partial = path + f".{os.getpid()}.part"
        con = duckdb.connect(partial)
        load_packaged_extension(con, "tpcds")
        print(f"generating scale factor {sf:g} into {path} ...", flush=True)
        con.execute(f"CALL dsdgen(sf={sf})")
        con.close()
        os.replace(partial, path)
    return path


def copied_from(path, threads):
    def fill(raw):
        raw.execute(f"SET memory_limit = '{MEMORY_LIMIT}'")
        raw.execute(f"SET threads = {threads}")
        # Spilling would let a cross product fill the disk instead of failing at the limit.
        raw.execute("SET temp_directory = ''")
        raw.execute("ATTACH '" + path.replace("'", "''") + "' AS cache (READ_ONLY)")
        for table in TABLES:
            raw.execute(f'CREATE TABLE "{table}" AS FROM cache."{table}"')
        raw.execute("DETACH cache")

    return fill


def official_texts(raw):
    return dict(raw.execute("SELECT query_nr, query FROM tpcds_queries()").fetchall())


def plain(value):
    if value is pandas.NA or value is pandas.NaT:
        return None
    if hasattr(value, "item") and not isinstance(value, (datetime.date, str)):
        value = value.item()
    if isinstance(value, decimal.Decimal):
        return float(value)
    if isinstance(value, float) and math.isnan(value):
        return None
    if isinstance(value, datetime.datetime) and value.time() == datetime.time():
        return value.date()
    return value


def rows_of(frame):
    return [tuple(plain(v) for v in row) for row in frame.astype(object).itertuples(index=False)]


def sort_key(row):
    """Rows that agree to the compared precision sort alike: numbers by 6 significant digits."""
    def one(v):
        if v is None:
            return (0, "")
        if isinstance(v, bool):
            return (1, str(v))
        if isinstance(v, (int, float)):
            return (1, float(f"{v:.6g}"))
        return (2, str(v))
    return tuple(one(v) for v in row)


def same(a, b):
    if a is None or b is None:
        return a is None and b is None
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return math.isclose(a, b, rel_tol=1e-6, abs_tol=1e-6)
    return a == b


def disagreement(ours, theirs):
    """Why the two frames are not one answer, or None. Columns are compared by count: the
    official texts leave some expressions unnamed."""
    if len(ours.columns) != len(theirs.columns):
        return f"columns {list(ours.columns)} against {list(theirs.columns)}"
    mine, official = sorted(rows_of(ours), key=sort_key), sorted(rows_of(theirs), key=sort_key)
    if len(mine) != len(official):
        return f"{len(mine)} rows against {len(official)}"
    for a, b in zip(mine, official):
        if len(a) != len(b) or not all(same(x, y) for x, y in zip(a, b)):
            return f"a row {a} against {b}"
    return None


def check(t, n, texts):
    """None where query `n` gives the official rows, else why not."""
    raw = t.model.con._con
    query = QUERIES[n](t)
    ours = bounded(raw, query.to_df, SECONDS)
    theirs = bounded(raw, lambda: raw.execute(texts[n]).df(), SECONDS)
    return disagreement(ours, theirs)


def one_query(t, n, texts, repetitions):
    """(hand, hit) seconds, why the rows differ (None where they agree) and the official row count, or
    the failure's text."""
    raw = t.model.con._con
    try:
        query = QUERIES[n](t)
        ours = bounded(raw, query.to_df, SECONDS)
        theirs = bounded(raw, lambda: raw.execute(texts[n]).df(), SECONDS)
        why = disagreement(ours, theirs)
        if why and n not in KNOWN_WRONG:
            return f"other rows: {why}"
        # Each side is interrupted on its own limit, so a slow side is named, not the run.
        hand = lambda: bounded(raw, lambda: raw.execute(texts[n]).df(), SECONDS)  # noqa: E731
        hit = lambda: bounded(raw, query.to_df, SECONDS)  # noqa: E731
        return (*medians([hand, hit], repetitions), why, len(theirs))
    except Exception as e:  # noqa: BLE001 -- every failure is reported and the next query runs
        return f"{type(e).__name__}: {str(e).splitlines()[0][:200]}"


def selected(spec):
    if not spec:
        return sorted(QUERIES)
    chosen = set()
    for part in spec.split(","):
        first, _, last = part.partition("-")
        chosen.update(range(int(first), int(last or first) + 1))
    return [n for n in sorted(QUERIES) if n in chosen]


def main(sf, spec, repetitions, threads):
    t = tpcds_model(sf, fill=copied_from(cache_file(sf), threads))
    raw = t.model.con._con
    texts = official_texts(raw)
    print(f"TPC-DS at scale factor {sf:g}, {repetitions} repetitions, {threads} threads, "
          f"memory limit {MEMORY_LIMIT}, {SECONDS} s per statement")
    print(f"{'query':>5} {'rows':>6} {'hand ms':>10} {'hit ms':>10} {'ratio':>8}")
    ratios, over, missed = {}, [], []
    for n in selected(spec):
        result = one_query(t, n, texts, repetitions)
        if isinstance(result, str):
            known = f" (known: {KNOWN_WRONG[n]})" if n in KNOWN_WRONG else ""
            print(f"{n:>5} FAILED: {result}{known}", flush=True)
            missed.append(f"q{n} failed")
            continue
        t_hand, t_hit, why, count = result
        ratio = t_hit / t_hand
        # Only a query with the official rows counts towards the mean and the list.
        mark = f"  other rows, known: {KNOWN_WRONG[n]} ({why})" if why else ""
        print(f"{n:>5} {count:6} {t_hand * 1e3:10.1f} {t_hit * 1e3:10.1f} {ratio:8.2f}{mark}", flush=True)
        if why:
            missed.append(f"q{n} gives other rows")
            continue
        ratios[n] = ratio
        if ratio > LISTED_FROM:
            over.append(n)
    for n, why in sorted(UNEXPRESSIBLE.items()):
        print(f"{n:>5} not expressible: {why}")
    for n, why in sorted(NOT_WRITTEN.items()):
        print(f"{n:>5} not written yet: {why}")
    if ratios:
        mean = math.exp(sum(math.log(r) for r in ratios.values()) / len(ratios))
        print(f"geometric mean of the hit ratios over {len(ratios)} queries: {mean:.3f} (goal <= {MEAN_GOAL})")
        if mean > MEAN_GOAL:
            missed.append(f"geometric mean {mean:.3f} (goal <= {MEAN_GOAL})")
    for n in over:
        cause = SLOW_CAUSES.get(n, "cause not yet known")
        print(f"over {LISTED_FROM}x: q{n} at {ratios[n]:.2f}x (goal <= {LISTED_FROM}): {cause}")
    for line in missed:
        print("MISSED:", line)
    t.model.con.close()
    return 1 if missed else 0


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sf", type=float, default=None, help="the scale factor (default 1, 0.01 with --quick)")
    parser.add_argument("--queries", default="", help="the queries to run: numbers and ranges, 3,7,40-45")
    parser.add_argument("--repetitions", type=int, default=None, help="timed runs of each query (default 5)")
    parser.add_argument("--threads", type=int, default=4, help="DuckDB's threads (default 4)")
    parser.add_argument("--quick", action="store_true", help="scale factor 0.01 and one repetition")
    args = parser.parse_args()
    sf = args.sf if args.sf is not None else (0.01 if args.quick else 1.0)
    repetitions = args.repetitions if args.repetitions is not None else (1 if args.quick else 5)
    sys.exit(main(sf, args.queries, repetitions, args.threads))
