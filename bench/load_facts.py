"""model.define(Person.new(...)) over a pandas frame and over a parquet file, beside DuckDB's own
INSERT INTO t SELECT * FROM <source> into a table of the same columns and primary key.

    python bench/load_facts.py [rows]    (default 1,000,000)
"""
import datetime
import gc
import os
import statistics
import sys
import tempfile
import time

import duckdb
import numpy as np
import pandas as pd

from kelvo_duckdb import types as T
from kelvo_duckdb.model import Model
from kelvo_duckdb.wrapper import TableWrapper


def frame(n):
    rng = np.random.default_rng(1)
    return pd.DataFrame({"pid": np.arange(n, dtype=np.int64), "name": [f"n{i}" for i in range(n)],
                         "age": rng.integers(0, 100, n), "score": rng.random(n),
                         "born": pd.Timestamp(datetime.date(2000, 1, 1)) + pd.to_timedelta(rng.integers(0, 9000, n), "D")})


def person(model):
    p = model.Concept("Person", identify_by={"pid": T.Integer})
    model.Property(f"{p} has {T.String:name}")
    model.Property(f"{p} has {T.Integer:age}")
    model.Property(f"{p} has {T.Float:score}")
    model.Property(f"{p} has {T.Date:born}")
    return p


def median(run):
    return statistics.median(run() for _ in range(3))


def timed(setup, body):
    def once():
        # The databases of earlier runs go first, so no run pays for another's memory.
        gc.collect()
        state = setup()
        t = time.perf_counter()
        body(state)
        return time.perf_counter() - t
    return once


def duck(source_sql, df):
    def setup():
        con = duckdb.connect()
        con.execute("CREATE TABLE t (pid BIGINT PRIMARY KEY, name VARCHAR, age BIGINT, score DOUBLE, born DATE)")
        con.register("df", df)
        return con
    return timed(setup, lambda con: con.execute(f"INSERT INTO t SELECT pid, name, age, score, born FROM {source_sql}"))


def ours(make_source):
    def setup():
        m = Model("bench")
        p = person(m)
        return m, p, make_source(m)

    def body(state):
        m, p, src = state
        m.define(p.new(pid=src.pid, name=src.name, age=src.age, score=src.score, born=src.born))
    return timed(setup, body)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    df = frame(n)
    path = os.path.join(tempfile.mkdtemp(), "people.parquet")
    duckdb.connect().execute(f"COPY (SELECT * FROM df) TO '{path}' (FORMAT parquet)")
    q = path.replace("'", "''")

    def parquet_source(m):
        m.con.execute(f"CREATE OR REPLACE VIEW people_src AS SELECT * FROM read_parquet('{q}')")
        return TableWrapper("people_src")

    wrapped = {}

    def frame_source(m):
        wrapped["w"] = m.data(df)
        return wrapped["w"]

    print(f"{n:,} rows, median of three, each in a fresh database")
    d_frame = median(duck("df", df))
    d_parquet = median(duck(f"read_parquet('{q}')", df))
    o_frame = median(ours(frame_source))
    o_parquet = median(ours(parquet_source))
    for label, o, d in (("pandas frame", o_frame, d_frame), ("parquet file", o_parquet, d_parquet)):
        print(f"{label:>13}: define {o:.3f}s  duckdb {d:.3f}s  ratio {o / d:.2f} (goal <= 1.5)")

    def data_only():
        gc.collect()
        m = Model("bench")
        person(m)
        t = time.perf_counter()
        m.data(df)
        return time.perf_counter() - t
    data_t = median(data_only)
    print(f"   model.data: {data_t:.3f}s; model.data + define over the frame: ratio {(data_t + o_frame) / d_frame:.2f}")


if __name__ == "__main__":
    main()
