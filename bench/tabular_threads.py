"""The anofox_tabfm stand-in's fits beside a CPU-heavy load, in one run: a classification of 600 and
one of 20,000 context rows (as many test rows, 20 numeric features), through `tabfm_classify`
(threads sized to the rows, OpenMP waiting passively) against plain LightGBM given the connection's
thread count (the peer: `lightgbm.train` plus `predict`, its OpenMP runtime as it starts by
default), and plain LightGBM on one thread for reference. Each side runs in a fresh process, since
OpenMP reads its wait policy once, when it starts; first as the machine is, then beside one busy
process per core. Prints each side's first and second call (a side past five minutes is cut
short) and the ratio ours/peer of the second calls."""
import importlib.util
import multiprocessing
import os
import subprocess
import sys
import time

CHILD = r"""
import os, sys, time
import numpy as np
side, rows, threads = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = np.random.default_rng(5)
x = rng.normal(size=(2 * rows, 20))
y = (x[:, 0] + 0.5 * x[:, 1] + rng.normal(0, 0.5, 2 * rows) > 0).astype(float)
times = []
if side == "ours":
    import pandas as pd
    from kelvo_duckdb import model_connection as mc
    from kelvo_duckdb.model import Model
    m = Model("threads_bench")
    m.con.execute(f"SET threads = {threads}")
    assert mc.load_anofox_tabfm_extension(m)
    frame = pd.DataFrame(x, columns=[f"f{i}" for i in range(20)])
    frame.insert(0, "__tabicl_rowid", np.arange(2 * rows))
    frame["y"] = pd.array(np.where(np.arange(2 * rows) < rows, y > 0, None), dtype="boolean")
    m.con.register("frame", frame)
    m.con.execute("CREATE TABLE d AS SELECT * FROM frame")
    m.con.execute("CREATE VIEW d_train AS SELECT * FROM d WHERE y IS NOT NULL")
    m.con.execute("CREATE VIEW d_test AS SELECT * EXCLUDE (y) FROM d")
    names = ", ".join(f"'f{i}'" for i in range(20))
    sql = ("SELECT yhat FROM tabfm_classify('d_train', 'y', test := 'd_test', features := [" + names
           + ", '__tabicl_rowid'], opts := MAP {'seed': '1'})")
    def fit():
        assert len(m.con.execute(sql).fetchall()) == 2 * rows
else:
    import lightgbm
    params = {"objective": "binary", "learning_rate": 0.1, "num_leaves": 31,
              "min_data_in_leaf": min(20, max(1, rows // 10)), "min_data_in_bin": 1, "max_bin": 255,
              "feature_pre_filter": False, "deterministic": True, "force_col_wise": True, "seed": 1,
              "verbosity": -1, "num_threads": threads}
    def fit():
        booster = lightgbm.train(params, lightgbm.Dataset(x[:rows], label=y[:rows]), num_boost_round=100)
        assert len(booster.predict(x)) == 2 * rows
for _ in range(2):
    start = time.perf_counter()
    fit()
    times.append(time.perf_counter() - start)
print(times[0], times[1])
"""


def busy():
    while True:
        pass


LIMIT = 300


def measure(side, rows, threads):
    """The first and second call's seconds; None for a side cut short at LIMIT."""
    env = {k: v for k, v in os.environ.items() if k not in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT")}
    try:
        out = subprocess.run([sys.executable, "-c", CHILD, side, str(rows), str(threads)], env=env,
                             capture_output=True, text=True, timeout=LIMIT)
    except subprocess.TimeoutExpired:
        return None
    if out.returncode != 0:
        raise RuntimeError(out.stderr[-2000:])
    return tuple(map(float, out.stdout.strip().splitlines()[-1].split()))


def shown(times):
    return f"> {LIMIT} s" if times is None else f"first {times[0]:.3f}s, second {times[1]:.3f}s"


def main():
    if importlib.util.find_spec("lightgbm") is None:
        print("bench/tabular_threads.py: lightgbm is not installed (extra 'tabular')")
        return 1
    cores = len(os.sched_getaffinity(0))
    print(f"cores {cores}; the connection's threads {cores}; peer num_threads {cores}; load average "
          f"{os.getloadavg()[0]:.1f}")
    for load in ("as is", "loaded"):
        workers = []
        if load == "loaded":
            workers = [multiprocessing.Process(target=busy, daemon=True) for _ in range(cores)]
            for w in workers:
                w.start()
            time.sleep(1)
        try:
            for rows in (600, 20_000):
                ours, peer, one = measure("ours", rows, cores), measure("peer", rows, cores), measure("peer", rows, 1)
                ratio = "" if ours is None or peer is None else f"; ratio ours/peer {ours[1] / peer[1]:.3f}"
                print(f"{load:6} {rows:6} rows: tabfm_classify {shown(ours)}; lightgbm {shown(peer)}; "
                      f"lightgbm on one thread {shown(one)}{ratio}", flush=True)
        finally:
            for w in workers:
                w.terminate()
            for w in workers:
                w.join()
    return 0


if __name__ == "__main__":
    sys.exit(main())
