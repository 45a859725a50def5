"""The price of each road a query runs on, measured side by side in one run.

1. `to_df()` of an aggregate over 1M rows on a plan-cache hit, against DuckDB running the same
   query's `to_sql()` text on the same connection into a data frame.
2. A rank query over 10k and 100k rows on the post-processed road (`to_df()`: the rows as JSON
   text through `exec_sql`, decoded and finished in the library) against the same rows on the
   direct road (`to_df(params={})`: the compiled statement read straight into a data frame), which
   is what the JSON detour costs.

Prints the median of each side (the sides timed in turns, so drift of the machine hits all alike)
and the ratios.

Run: .venv/bin/python bench/query_roads.py [repetitions]
"""
import sys

from kelvo_duckdb.std import aggregates as agg

from company_model import company_model
from timing import medians


def model_over(rows):
    return company_model(f"query_roads_{rows}", rows)


def rows_of(frame):
    return sorted(map(tuple, frame.values.tolist()))


def aggregate_hit(repetitions):
    model, c = model_over(1_000_000)
    query = model.select(c.country, agg.sum(c.revenue).per(c.country).alias("total"))
    raw = model.con._con
    sql = query.to_sql()

    def hit():
        query.to_df()

    def text():
        raw.execute(sql).df()

    assert rows_of(query.to_df()) == rows_of(raw.execute(sql).df()), "to_df and its SQL text disagree"
    medians([hit, text], max(3, repetitions // 10))  # warm-up
    t_hit, t_text = medians([hit, text], repetitions)
    print(f"aggregate, 1000000 rows: to_df hit {t_hit * 1e3:8.2f} ms, to_sql text {t_text * 1e3:8.2f} ms; "
          f"hit/text {t_hit / t_text:.3f}")
    model.con.close()
    return t_hit / t_text


def rank_roads(rows, repetitions):
    model, c = model_over(rows)
    query = model.select(c.id, c.country, agg.dense_rank(agg.desc(c.revenue)).per(c.country).alias("r"))

    def post():
        query.to_df()

    def direct():
        query.to_df(params={})

    assert rows_of(query.to_df()) == rows_of(query.to_df(params={})), "the two roads disagree"
    medians([post, direct], max(2, repetitions // 10))  # warm-up
    t_post, t_direct = medians([post, direct], repetitions)
    print(f"rank, {rows:>7} rows: post-processed {t_post * 1e3:8.2f} ms, direct {t_direct * 1e3:8.2f} ms; "
          f"post-processed/direct {t_post / t_direct:.2f}")
    model.con.close()
    return t_post / t_direct


def main(repetitions=30):
    aggregate_hit(repetitions)
    rank_roads(10_000, repetitions)
    rank_roads(100_000, max(5, repetitions // 3))
    return 0


if __name__ == "__main__":
    sys.exit(main(*map(int, sys.argv[1:2])))
