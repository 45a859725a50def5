"""The compile contract's executed cases, on both roads, against the built engine."""
import importlib.util
import os

import duckdb
import pytest

HERE = os.path.join(os.path.dirname(__file__), "compile_cases")

# Cases the engine does not pass yet, kept in this one place (none today).
EXPECTED_FAILURES = set()

# Where this engine's output names differ from a case's, on purpose: (case columns, ours). An
# unaliased rank is named rank_<position of its projection>, the name the library's row
# post-processing and its empty results use, instead of "val".
CHANGED_COLUMNS = {
    "window/rank-partitioned": (["name", "val"], ["name", "rank_1"]),
    "window/rank-over-everything-puts-unknown-last": (["name", "val"], ["name", "rank_1"]),
    "window/empty-partition-and-order": (["name", "val"], ["name", "rank_1"]),
}


def load_checker():
    found = importlib.util.spec_from_file_location("compile_case_check", os.path.join(HERE, "check.py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


check = load_checker()


def with_our_columns(case):
    if case["name"] not in CHANGED_COLUMNS:
        return case
    theirs, ours = CHANGED_COLUMNS[case["name"]]
    assert case["columns"] == theirs, f"{case['name']}: the case's columns changed"
    return dict(case, columns=ours)


CASES = [with_our_columns(c) for c in check.load_cases()]


# The engine's own cases: shapes the library relies on beyond the contract's, over the example
# catalog and own-catalog.sql beside it, on both roads alike.
OWN_CASES = check.load_cases(os.path.join(HERE, "own-cases.jsonl"))


@pytest.fixture(scope="module")
def own_results(engine_path):
    con = duckdb.connect(":memory:", config={"allow_unsigned_extensions": "true"})
    con.execute("LOAD '" + engine_path.replace("'", "''") + "'")
    for name in ("catalog.sql", "catalog-registrations.sql", "own-catalog.sql", "own-catalog-registrations.sql"):
        check.run_sql_file(con, name)
    failures = {}
    for case in OWN_CASES:
        problems = check.run_engine_case(con, case)
        if problems:
            failures[case["name"]] = problems
    con.close()
    return failures


@pytest.mark.parametrize("name", [c["name"] for c in OWN_CASES])
def test_own_case(own_results, name):
    assert name not in own_results, "\n".join(own_results.get(name, []))


def test_own_cases_hold_on_their_reference_sql():
    # The rows each own case expects are what its hand-written SQL gives, without the engine.
    con = duckdb.connect(":memory:")
    check.run_sql_file(con, "catalog.sql")
    check.run_sql_file(con, "own-catalog.sql")
    failures = {c["name"]: p for c in OWN_CASES if (p := check.run_reference_case(con, c))}
    assert not failures
    assert all("sql" in c for c in OWN_CASES if "rows" in c)


@pytest.fixture(scope="module")
def results(engine_path):
    con = duckdb.connect(":memory:", config={"allow_unsigned_extensions": "true"})
    con.execute("LOAD '" + engine_path.replace("'", "''") + "'")
    failures, passed, skipped = check.run(con, cases=CASES)
    con.close()
    return dict(failures), passed


def test_expected_failures_name_real_cases():
    names = {c["name"] for c in CASES}
    assert EXPECTED_FAILURES <= names
    assert set(CHANGED_COLUMNS) <= names


@pytest.mark.parametrize("name", [c["name"] for c in CASES])
def test_case(results, name):
    failures, _ = results
    if name in EXPECTED_FAILURES:
        if name not in failures:
            pytest.fail(f"{name} passes now: take it off EXPECTED_FAILURES")
        pytest.xfail("needs a construct the engine does not build yet")
    assert name not in failures, "\n".join(failures.get(name, []))
