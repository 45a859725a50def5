"""Every rank, top-k, distinct and window shape of the suite on the three roads a query runs on:
to_df(), to_df(params={}) and DuckDB running the text of to_sql(). The roads read the SQL of one
tree, so they give the same columns and rows, and none shows a hidden column. (The shapes of
tests/std/test_aggregate_queries.py and the ranks of tests/query/test_query_roads.py are run on the
three roads beside their own checks there.)"""

import importlib.util
import os
import sys

import pytest

from kelvo_duckdb import types as T
from kelvo_duckdb.expression import DistinctExpression
from kelvo_duckdb.std import aggregates as agg

TESTS = os.path.join(os.path.dirname(__file__), "..")
sys.path.insert(0, os.path.join(TESTS, "compiler"))

from case_queries import BUILDERS  # noqa: E402
from example_catalog import example_model  # noqa: E402
from frame_rows import rows  # noqa: E402


def _load(name, path):
    found = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


_engine_cases = _load("three_roads_engine_cases", os.path.join(TESTS, "engine", "test_compile_cases.py"))
_ranked_frames = _load("three_roads_ranked_frames", os.path.join(TESTS, "query", "test_ranked_frames.py"))
_CASE_BY_NAME = {c["name"]: c for c in _engine_cases.CASES}
CASE_SHAPES = sorted(
    n for n in BUILDERS
    if n.split("/")[0] in ("window", "topk", "distinct") and "error_contains" not in _CASE_BY_NAME[n]
    and not _CASE_BY_NAME[n].get("params") and _CASE_BY_NAME[n].get("road", "both") != "compile")


def three_roads(model, build):
    """The frames of the three roads, each of a query built anew, so no road reads another's flags."""
    return build().to_df(), build().to_df(params={}), model.con.execute(build().to_sql()).df()


def assert_roads_agree(frames):
    first = frames[0]
    for frame in frames:
        assert list(frame.columns) == list(first.columns)
        assert not [c for c in frame.columns if str(c).startswith("__")]
        assert rows(frame) == rows(first)


@pytest.fixture(scope="module")
def ex():
    declared = example_model("three_roads")
    yield declared
    declared.model.con.close()


@pytest.mark.parametrize("name", CASE_SHAPES)
def test_the_compile_cases_shapes_agree_on_three_roads(ex, name):
    frames = three_roads(ex.model, lambda: BUILDERS[name](ex))
    assert_roads_agree(frames)
    assert len(frames[0]) == len(_CASE_BY_NAME[name]["rows"])


shop = _ranked_frames.shop  # its orders, under its own fixture


@pytest.mark.parametrize("name", sorted(_ranked_frames.QUERIES))
def test_the_ranked_frames_agree_on_three_roads(shop, name):
    model, c, o = shop
    frames = three_roads(model, lambda: _ranked_frames.QUERIES[name](model, c, o))
    assert_roads_agree(frames)
    got = {tuple(r[k] for k in range(len(r)) if frames[0].columns[k] != "day") for r in rows(frames[0])}
    assert got == _ranked_frames.EXPECTED[name]


@pytest.fixture
def members(model):
    """Nine members of three teams: x (4), y (3), z (2), with tied and unknown scores."""
    p = model.Concept("Member", identify_by={"mid": T.Integer})
    model.Property(f"{p} has {T.Integer:score}")
    model.Property(f"{p} has {T.String:team}")
    model.con.execute("INSERT INTO member VALUES (1, 30, 'x'), (2, 40, 'x'), (3, 40, 'x'), (4, 50, 'y'), "
                      "(5, NULL, 'y'), (6, 10, 'y'), (7, NULL, 'x'), (8, 30, 'z'), (9, 20, 'z')")
    return model, p


# Shapes that the hidden sort and group columns once changed, with the rows every road now gives.
SHAPES = {
    # A row-level rank over each member's team size, not a rank of three teams.
    "rank over an aggregate key": (
        lambda m, p: m.select(p.mid, agg.rank(agg.desc(agg.count(p).per(p.team))).alias("r")),
        [(1, 1), (2, 1), (3, 1), (4, 5), (5, 5), (6, 5), (7, 1), (8, 8), (9, 8)]),
    "dense rank over an aggregate key": (
        lambda m, p: m.select(p.mid, agg.dense_rank(agg.desc(agg.count(p).per(p.team))).alias("r")),
        [(1, 1), (2, 1), (3, 1), (4, 2), (5, 2), (6, 2), (7, 1), (8, 3), (9, 3)]),
    # The three best rows first (50 of y, 40 and 40 of x), then their distinct teams.
    "distinct under a top": (
        lambda m, p: m.where(agg.top(3, p.score)).select(DistinctExpression([p.team])),
        [("x",), ("y",)]),
    "distinct beside a rank": (
        lambda m, p: m.select(DistinctExpression([p.team]), agg.dense_rank(agg.desc(p.score)).per(p.team).alias("r")),
        [("x", 1), ("x", 2), ("x", 3), ("y", 1), ("y", 2), ("y", 3), ("z", 1), ("z", 2)]),
    "top over an aggregate key keeps rows": (
        lambda m, p: m.where(agg.top(2, agg.desc(agg.count(p).per(p.team)))).select(p.team),
        [("x",), ("x",)]),
    "top per team": (
        lambda m, p: m.where(agg.top(1, p.score).per(p.team)).select(p.mid), [(2,), (4,), (8,)]),
    "grouped count ranked by itself": (
        lambda m, p: m.where(agg.top(2, agg.desc(agg.count(p)))).select(p.team, agg.count(p).alias("n")),
        [("x", 4), ("y", 3)]),
    "window beside a top": (
        lambda m, p: m.where(agg.top(4, p.mid)).select(p.mid, agg.count_over(p).per(p.team).alias("n")),
        [(6, 3), (7, 4), (8, 2), (9, 2)]),
}


@pytest.mark.parametrize("name", sorted(SHAPES))
def test_shapes_once_changed_by_hidden_columns_agree_on_three_roads(members, name):
    model, p = members
    build, want = SHAPES[name]
    frames = three_roads(model, lambda: build(model, p))
    assert_roads_agree(frames)
    assert rows(frames[0]) == sorted(want, key=repr)


@pytest.mark.parametrize("build", [
    pytest.param(lambda m, p: m.where(agg.bottom(1, p.score).per(p.team)).select(agg.sum(p.score)),
                 id="sum-under-partitioned-bottom"),
    pytest.param(lambda m, p: m.where(agg.limit(4)).select(agg.count(p).alias("n")), id="count-under-limit"),
])
def test_an_aggregate_only_select_under_a_cut_is_refused_alike_on_three_roads(members, build):
    model, p = members
    for road in (lambda q: q.to_df(), lambda q: q.to_df(params={}), lambda q: q.to_sql()):
        with pytest.raises(ValueError, match=r"^top\(\.\.\.\), bottom\(\.\.\.\), limit\(\.\.\.\) and order_by"):
            road(build(model, p))


def test_aggregates_over_the_rows_a_top_keeps_are_answered_alike_on_three_roads(members):
    model, p = members
    frames = three_roads(model, lambda: model.where(agg.top(3, p.score)).select(agg.count(p), agg.sum(p.score)))
    assert_roads_agree(frames)
    assert rows(frames[0]) == [(3, 130)]


def test_an_aggregate_ranked_by_an_aggregate_is_not_refused(members):
    model, p = members
    frames = three_roads(model, lambda: model.where(agg.top(1, agg.desc(agg.count(p)))).select(agg.count(p)))
    assert_roads_agree(frames)
    assert rows(frames[0]) == [(9,)]
