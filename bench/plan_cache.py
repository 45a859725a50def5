"""What the plan cache saves: one aggregate query run through `to_df()` on a cache hit and on a
miss (the model's plan cache cleared before each call), beside the hand-written SQL of the same
query run by DuckDB on the same connection, over a 1M-row table and a 100-row table.

Prints, per table, the median time of each side (the hit and the hand-written SQL timed in turns,
so drift of the machine hits both alike; the miss in turns with the hand-written SQL apart), the
ratios hit/hand-written, miss/hand-written and miss/hit, and, as context, what writing the
canonical key anew costs (a hit takes the key it kept for the query).
Targets (exit status 1 when missed): a hit within 1.02x of the hand-written SQL on 1M rows; a hit
adds under 50 us to the hand-written SQL on the small table.

On a busy machine the small table's few milliseconds swing by more than the budget, so with
--instructions the hit's loop and the hand-written SQL's are also counted under callgrind
(bench/instructions.py), both on one DuckDB thread, so that no worker's waiting counts: on the
large table their ratio per call, on the small one the hit's instructions beyond the SQL's per call
and what they cost at the SQL's own pace in its least CPU time of a call (instructions per
microsecond). The targets are checked on those figures then.

Run: .venv/bin/python bench/plan_cache.py [repetitions] [--instructions]
"""
import sys
import time

from kelvo_duckdb.compiler.alias_canon import canonical_plan_cache_key
from kelvo_duckdb.compiler.ast_serializer_query import serialize_query
from kelvo_duckdb.std import aggregates as agg

import instructions
from company_model import company_model
from timing import least_cpu, medians

HIT_RATIO_TARGET = 1.02
SMALL_OVERHEAD_TARGET_US = 50.0
HAND_WRITTEN = 'SELECT "country", sum("revenue") AS "total" FROM "company" GROUP BY "country"'


def model_over(rows):
    model, c = company_model(f"plan_cache_{rows}", rows)
    query = model.select(c.country, agg.sum(c.revenue).per(c.country).alias("total"))
    return model, query


def counted_side(side, rows="100"):
    """The child entry of bench/instructions.py: the hit or the hand-written SQL over `rows` rows."""
    model, query = model_over(int(rows))
    raw = model.con._con
    # Callgrind counts every thread's instructions: DuckDB's workers waiting for tasks would count
    # for more than the hit's own work, and by chance. On one thread both sides count only their own.
    raw.execute("SET threads = 1")
    query.to_df()  # the miss, so that every counted call is a hit
    if side == "hit":
        return query.to_df
    return lambda: raw.execute(HAND_WRITTEN).df()


def key_us(query, repetitions):
    start = time.perf_counter()
    for _ in range(repetitions):
        canonical_plan_cache_key(query, serialize_query)
    return (time.perf_counter() - start) / repetitions * 1e6


def one_table(rows, repetitions):
    model, query = model_over(rows)
    raw = model.con._con

    def hit():
        query.to_df()

    def miss():
        model._plan_cache.clear()
        query.to_df()

    def hand():
        raw.execute(HAND_WRITTEN).df()

    ours = query.to_df().sort_values("country").reset_index(drop=True)
    theirs = raw.execute(HAND_WRITTEN).df().sort_values("country").reset_index(drop=True)
    assert ours.values.tolist() == theirs.values.tolist(), "the query and the hand-written SQL disagree"
    medians([hit, miss, hand], max(3, repetitions // 10))  # warm-up
    # The hit against the hand-written SQL in turns of their own: a miss between them compiles,
    # and what that leaves behind (garbage, the engine's caches) would land on whichever follows.
    t_hit, t_hand = medians([hit, hand], repetitions)
    t_miss, _ = medians([miss, hand], max(3, repetitions // 3))
    k = key_us(query, repetitions * 5)
    print(f"{rows:>9} rows: hit {t_hit * 1e6:10.1f} us, miss {t_miss * 1e6:10.1f} us, "
          f"hand-written {t_hand * 1e6:10.1f} us; hit/hand-written {t_hit / t_hand:.3f}, "
          f"miss/hand-written {t_miss / t_hand:.3f}, miss/hit {t_miss / t_hit:.3f}; "
          f"key written anew {k:.1f} us; hit overhead {(t_hit - t_hand) * 1e6:.1f} us")
    model.con.close()
    return t_hit, t_hand


def main(repetitions=90, counted=False):
    failed = False
    t_hit, t_hand = one_table(1_000_000, repetitions)
    ratio = t_hit / t_hand
    if counted:
        # A few calls are enough: at this size the hit's own share is next to nothing beside the scan.
        hit_i, hand_i = (instructions.per_call("plan_cache:counted_side", [side, 1_000_000], calls=5)
                         for side in ("hit", "hand"))
        ratio = hit_i / hand_i
        print(f"  1000000 rows, instructions per call on one thread: hand-written {hand_i:,.0f}, hit {hit_i:,.0f}; "
              f"hit/hand-written {ratio:.4f} (target <= {HIT_RATIO_TARGET})")
    if ratio > HIT_RATIO_TARGET:
        print(f"MISSED: hit/hand-written {ratio:.3f} on 1M rows (target <= {HIT_RATIO_TARGET})")
        failed = True
    t_hit, t_hand = one_table(100, repetitions * 10)
    overhead = (t_hit - t_hand) * 1e6
    if counted:
        hit_i, hand_i = (instructions.per_call("plan_cache:counted_side", [side]) for side in ("hit", "hand"))
        # At the hand-written SQL's own pace, on one thread as counted, in its least disturbed call
        # in CPU time: what load adds is no one's work.
        best_us = least_cpu(counted_side("hand"), repetitions * 10) * 1e6
        overhead = (hit_i - hand_i) * best_us / hand_i
        print(f"      100 rows, instructions per call: hand-written {hand_i:,.0f}, hit {hit_i:,.0f}, the hit's own "
              f"{hit_i - hand_i:,.0f}: {overhead:.1f} us at the hand-written SQL's best pace "
              f"({hand_i / best_us:,.0f} per us; target < {SMALL_OVERHEAD_TARGET_US:g} us)")
    if overhead > SMALL_OVERHEAD_TARGET_US:
        print(f"MISSED: a hit adds {overhead:.1f} us on 100 rows (target < {SMALL_OVERHEAD_TARGET_US:g} us)")
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    flags = [a for a in sys.argv[1:] if a.startswith("--")]
    numbers = [int(a) for a in sys.argv[1:] if not a.startswith("--")]
    if "--instructions" in flags and not instructions.available():
        print("plan_cache: --instructions needs valgrind")
        sys.exit(1)
    sys.exit(main(*numbers[:1], counted="--instructions" in flags))
