"""A set operation that ranks finishes its rows on the frame DuckDB fetched: the same rows, cut and
ranked, as the records read back from JSON text, with DuckDB's own value types."""

import datetime
import json

import pandas as pd
import pytest

from kelvo_duckdb import types as T
from kelvo_duckdb.query import UnionQuery
from kelvo_duckdb.query_postprocess import _post_process_frame, post_process_results
from kelvo_duckdb.std import aggregates as agg

ROWS = ("SELECT * FROM (VALUES (1, 10, DATE '2024-01-02', 2.5, 2), (2, 30, NULL, NULL, 1), "
        "(3, 10, DATE '2024-01-05', 1.0, 2)) AS t(iid, x, d, w, {rank})")


@pytest.fixture
def union(model):
    it = model.Concept("Item", identify_by={"iid": T.Integer})
    model.Property(f"{it} has {T.Integer:x}")
    return UnionQuery([model.select(it.iid, it.x)], "UNION ALL")


@pytest.mark.parametrize("rank, fetched", [
    (lambda u: agg.rank(agg.desc(u[1])).alias("r"), "r"),
    (lambda u: agg.dense_rank(u[1]).alias("r"), "r"),
    (lambda u: agg.rank(agg.desc(u[1])), "rank_1"),
], ids=["rank-desc", "dense-rank", "unaliased"])
def test_a_ranked_set_operation_gives_the_json_roads_rows_typed_by_duckdb(model, union, rank, fetched):
    union.projections = [union[0], rank(union)]
    sql = ROWS.format(rank=fetched)
    frame = _post_process_frame(union, model.con.execute(sql).df())
    records = post_process_results(union, json.loads(model.exec_sql(sql, raise_on_error=True)))
    assert list(frame.columns) == list(records[0])
    assert len(frame) == len(records) == 3
    for row, record in zip(frame.to_dict("records"), records):
        assert {k: row[k] for k in ("iid", "x", fetched)} == {k: record[k] for k in ("iid", "x", fetched)}
        if record["d"] is None:
            assert pd.isna(row["d"]) and pd.isna(row["w"]) and record["w"] is None
        else:
            # JSON text gave the date as text; the frame keeps DuckDB's date.
            assert row["d"] == pd.Timestamp(datetime.date.fromisoformat(record["d"]))
            assert row["w"] == record["w"]
    assert str(frame["d"].dtype).startswith("datetime64") and frame["iid"].dtype.kind == "i"
