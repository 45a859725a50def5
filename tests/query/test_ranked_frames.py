"""Rank and top-k queries finished on the frame read from the database: the same rows, order and
columns as the row-by-row post-processing, typed as every other query's frame, and no JSON text."""

import datetime

import pandas as pd
import pytest

from kelvo_duckdb import types as T
from kelvo_duckdb.model import Model
from kelvo_duckdb.query_postprocess import _post_process_frame, post_process_results
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.std.aggregates import RankExpression, TopExpression, asc, desc


class Shape:
    def __init__(self, projections=(), filters=()):
        self.projections, self.filters = list(projections), list(filters)


def records():
    # Ties in the key (B, D), a null key (E, F) and a null partition (F), in database order.
    return [{"__sort_key_0": 10, "__group_key_1": "x", "n": "A"}, {"__sort_key_0": 20, "__group_key_1": "x", "n": "B"},
            {"__sort_key_0": 10, "__group_key_1": "y", "n": "C"}, {"__sort_key_0": 20, "__group_key_1": "x", "n": "D"},
            {"__sort_key_0": None, "__group_key_1": "y", "n": "E"},
            {"__sort_key_0": None, "__group_key_1": None, "n": "F"}]


SHAPES = {
    "top per group": Shape(filters=[TopExpression(2, [1], "top").per(2)]),
    "top per group, limit 0": Shape(filters=[TopExpression(0, [1], "top").per(2)]),
    "ordering without a limit": Shape(filters=[TopExpression(None, [desc(1)], "order_by")]),
    "bottom ungrouped": Shape(filters=[TopExpression(3, [1], "bottom")]),
    "bottom over a desc key": Shape(filters=[TopExpression(4, [desc(1)], "bottom")]),
    "top ungrouped over an asc key": Shape(filters=[TopExpression(2, [asc(1)], "top")]),
    "top over two keys, one missing": Shape(filters=[TopExpression(3, [1, 2], "top")]),
    "grouped top without group column": Shape(filters=[TopExpression(1, [1], "top").per(2, 3)]),
    "rank with fetched column": Shape([RankExpression([desc(1)], "rank").per(2).alias("n")]),
    "rank numbered here": Shape([RankExpression([desc(1)], "rank").per(2).alias("r")]),
    "unaliased rank numbered here": Shape(["p", RankExpression([1], "rank")]),
    "rank and top": Shape([RankExpression([1], "dense_rank").alias("r")], [TopExpression(2, [1], "top")]),
    "neither": Shape(["p"]),
}


def frame_rows(frame):
    return [{k: (None if pd.isna(v) else v) for k, v in row.items()} for row in frame.to_dict("records")]


@pytest.mark.parametrize("name", sorted(SHAPES))
def test_the_frame_road_gives_the_rows_of_the_records_road(name):
    shape = SHAPES[name]
    want = post_process_results(shape, records())
    got = _post_process_frame(shape, pd.DataFrame(records()))
    assert frame_rows(got) == want
    assert list(got.index) == list(range(len(got)))
    assert not [c for c in got.columns if c.startswith("__")]
    if not want:
        assert list(got.columns) == ["n"]


def test_an_empty_frame_keeps_its_typed_columns():
    empty = pd.DataFrame({"n": pd.Series([], dtype="int64"), "__sort_key_0": pd.Series([], dtype="float64")})
    got = _post_process_frame(SHAPES["top per group"], empty)
    assert list(got.columns) == ["n"] and str(got["n"].dtype) == "int64" and got.empty


@pytest.fixture
def shop(model):
    c = model.Concept("Customer", identify_by={"cid": T.Integer})
    o = model.Concept("Order", identify_by={"oid": T.Integer})
    model.Property(f"{o} placed by {c:customer}")
    model.Property(f"{o} has {T.Integer:amount}")
    model.Property(f"{o} has {T.Date:day}")
    model.con.execute("INSERT INTO customer VALUES (1), (2), (3)")
    model.con.execute('INSERT INTO "order" VALUES (10, 1, 5, DATE \'2024-01-05\'), (11, 1, 9, DATE \'2024-01-09\'), '
                      "(12, 1, 7, DATE '2024-01-07'), (13, 2, NULL, DATE '2024-02-01'), (14, 2, 3, DATE '2024-02-03'), "
                      "(15, 2, 4, DATE '2024-02-04'), (16, 3, 1, DATE '2024-03-01')")
    return model, c.ref("c"), o.ref("o")


QUERIES = {
    "top per customer": lambda m, c, o: m.where(o.customer == c, agg.top(2, o.amount).per(c)).select(
        c.cid, o.oid, o.day),
    "bottom overall": lambda m, c, o: m.where(agg.bottom(3, o.amount)).select(o.oid, o.amount, o.day),
    "rank per customer": lambda m, c, o: m.where(o.customer == c).select(
        o.oid, o.day, agg.rank(agg.desc(o.amount)).per(c).alias("r")),
    "top with its hidden keys named": lambda m, c, o: m.where(o.customer == c, agg.top(1, o.amount).per(c)).select(
        o.oid, o.day, o.amount.alias("__sort_key_0"), c.cid.alias("__group_key_1")),
    "limit 0": lambda m, c, o: m.where(agg.limit(0)).select(o.oid, o.day),
}

EXPECTED = {
    "top per customer": {(1, 11), (1, 12), (2, 15), (2, 14), (3, 16)},
    "bottom overall": {(16, 1), (14, 3), (15, 4)},
    "rank per customer": {(11, 1), (12, 2), (10, 3), (15, 1), (14, 2), (13, 3), (16, 1)},
    "top with its hidden keys named": {(11,), (15,), (16,)},
    "limit 0": set(),
}


@pytest.mark.parametrize("name", sorted(QUERIES))
def test_ranked_queries_read_their_frame_directly(shop, monkeypatch, name):
    model, c, o = shop
    q = QUERIES[name](model, c, o)
    direct = q.to_df(params={})

    def refuse(*args, **kwargs):
        raise AssertionError("rows went through JSON text")

    monkeypatch.setattr(Model, "exec_sql", refuse)
    for run in range(2):  # a miss, then a plan-cache hit
        frame = q.to_df()
        assert list(frame.columns) == list(direct.columns)
        assert not [c for c in frame.columns if c.startswith("__")]
        assert set(zip(*(frame[col] for col in frame.columns if col != "day"))) == EXPECTED[name]
        # Dates stay dates, as on every other road, never their ISO text.
        assert str(frame["day"].dtype) == str(direct["day"].dtype) and frame["day"].dtype != object
        if len(frame):
            assert isinstance(frame["day"].iloc[0], (pd.Timestamp, datetime.date))
        assert list(frame.index) == list(range(len(frame)))


def test_the_old_compiler_road_finishes_its_frame_too(shop, monkeypatch):
    model, c, o = shop
    model.use_cpp_compiler = False
    q = QUERIES["top with its hidden keys named"](model, c, o)
    monkeypatch.setattr(Model, "exec_sql", lambda *a, **k: pytest.fail("rows went through JSON text"))
    frame = q.to_df()
    # Partitions in the order of their first rows after the descending sort by the hidden key.
    assert list(frame["oid"]) == [11, 15, 16] and list(frame.columns) == ["oid", "day"]
