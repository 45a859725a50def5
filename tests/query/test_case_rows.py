"""`to_df` of the compile cases' queries gives the cases' rows and column names, through the plan
cache's compiled-query table or the post-processed road, also inside an open transaction."""

import importlib.util
import os
import sys

import pandas as pd
import pytest

HERE = os.path.dirname(__file__)
sys.path.insert(0, os.path.join(HERE, "..", "compiler"))

from case_queries import BUILDERS  # noqa: E402
from example_catalog import CASES, example_model  # noqa: E402


def _load(name, path):
    found = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


check = _load("compile_case_check_q", os.path.join(CASES, "check.py"))
# The engine's own run of the cases: what it does not build yet, and the column names it gives on purpose.
_engine_run = _load("compile_case_run_q", os.path.join(os.path.dirname(CASES), "test_compile_cases.py"))
PENDING = _engine_run.EXPECTED_FAILURES
CASES_BY_NAME = {c["name"]: c for c in _engine_run.CASES}
# A query standing in a filter list is inlined by the library on both roads (all of its filters
# must hold), while the engine alone compiles it as an existence test: another result on purpose.
INLINED = {"embedded/query-as-filter-conjunct"}
RUNNABLE = sorted(
    n for n in BUILDERS
    if n not in PENDING and n not in INLINED and "error_contains" not in CASES_BY_NAME[n] and not CASES_BY_NAME[n].get("params")
    and CASES_BY_NAME[n].get("road", "both") != "compile")


@pytest.fixture(scope="module")
def ex():
    declared = example_model()
    yield declared
    declared.model.con.close()


def plain(v):
    """A frame cell as the case files write values: pandas widens integers with NULLs to floats,
    decimals to floats and dates to timestamps."""
    if hasattr(v, "tolist"):
        v = v.tolist()
    if isinstance(v, (list, dict)):
        return v
    if pd.isna(v):
        return None
    if isinstance(v, pd.Timestamp):
        return v.date().isoformat() if v == v.normalize() else v.isoformat()
    if isinstance(v, float) and v.is_integer():
        return int(v)
    return v


def same(expected, got):
    if isinstance(expected, str) and isinstance(got, (int, float)) and not isinstance(got, bool):
        try:
            return float(expected) == got
        except ValueError:
            return False
    return check.canon(expected) == check.canon(got)


def assert_case(name, frame):
    case = CASES_BY_NAME[name]
    keep = [i for i, c in enumerate(case["columns"]) if not c.startswith("__")]
    assert list(frame.columns) == [case["columns"][i] for i in keep]
    want = [[row[i] for i in keep] for row in case["rows"]]
    got = [[plain(v) for v in row] for row in frame.itertuples(index=False)]
    assert len(got) == len(want), (got, want)
    if not case.get("ordered"):
        key = lambda row: repr([check.canon(plain(v)) if not isinstance(v, str) else v for v in row])  # noqa: E731
        want, got = sorted(want, key=key), sorted(got, key=key)
    for w, g in zip(want, got):
        assert all(same(a, b) for a, b in zip(w, g)), (got, want)


@pytest.mark.parametrize("name", RUNNABLE)
def test_to_df_gives_the_case_rows(ex, name):
    query = BUILDERS[name](ex)
    assert_case(name, query.to_df())
    # The second run comes from the plan cache and agrees.
    assert_case(name, query.to_df())
    assert bool(getattr(query, "is_contradiction", False)) == bool(CASES_BY_NAME[name].get("contradiction", False))


@pytest.mark.parametrize("name", sorted(INLINED))
def test_a_query_in_a_filter_list_is_inlined_on_both_roads(ex, name):
    # Inlined, the Acme filter stands beside an employee variable that nothing relates to it.
    for road in ("to_df", "to_sql"):
        with pytest.raises(ValueError, match="nothing relates them"):
            getattr(BUILDERS[name](ex), road)()


@pytest.mark.parametrize("name", sorted(INLINED))
def test_a_query_left_in_a_filter_list_is_an_uncorrelated_existence_test_to_the_engine(ex, name):
    from kelvo_duckdb.compiler.ast_serializer_query import serialize_query
    from kelvo_duckdb.compiler.catalog_sync import sync_catalog_to_cpp

    con = ex.model.con
    sync_catalog_to_cpp(ex.model)
    text = serialize_query(BUILDERS[name](ex))
    assert text == CASES_BY_NAME[name]["node_text"]
    sql = con.execute("SELECT vesk_compile_ast(?)", [text]).fetchone()[0]
    assert "WHERE (EXISTS (SELECT 1 FROM (SELECT" in sql and '"e"' not in sql.split("EXISTS", 1)[1]
    # Every employee, whatever the inner query's rows are about.
    assert sorted(r[0] for r in con.execute(sql).fetchall()) == sorted(r[0] for r in CASES_BY_NAME[name]["rows"])
