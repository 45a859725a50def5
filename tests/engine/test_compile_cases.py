"""The compile contract's executed cases, on both roads, against the built engine."""
import importlib.util
import os

import duckdb
import pytest

HERE = os.path.join(os.path.dirname(__file__), "compile_cases")

# Cases that need aggregates over repeated rows (the derived and DISTINCT-layer forms), windows or
# hoisted correlated aggregates: constructs the engine does not build yet. Kept in this one place.
EXPECTED_FAILURES = {
    "agg/scalar-mark-beside-per-grouped",
    "fanout/sum-of-company-revenue-per-country-counts-each-company-once",
    "fanout/avg-of-company-revenue-per-country-counts-each-company-once",
    "fanout/count-of-a-value-counts-each-company-once",
    "fanout/string-join-lists-each-company-once",
    "fanout/distinct-is-over-bindings-not-values",
    "fanout/aggregate-only-block",
    "fanout/condition-on-derived-aggregate-in-having",
    "fanout/inline-and-derived-aggregates-side-by-side",
    "fanout/frame-rows-without-identity-are-numbered",
    "fanout/inside-a-correlated-private-aggregate",
    "many/joined-values-do-not-inflate-aggregates",
    "window/rank-partitioned",
    "window/rank-over-everything-puts-unknown-last",
    "window/empty-partition-and-order",
    "window/lag",
    "window/count-over-partition",
    "window/sum-over-everything",
    "window/running-sum-and-max",
    "window/first-and-nth-value",
    "window/window-condition-goes-to-qualify",
    "window/row-number-condition-keeps-unknown-keys-last",
}


def load_checker():
    found = importlib.util.spec_from_file_location("compile_case_check", os.path.join(HERE, "check.py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


check = load_checker()
CASES = check.load_cases()


@pytest.fixture(scope="module")
def results(engine_path):
    con = duckdb.connect(":memory:", config={"allow_unsigned_extensions": "true"})
    con.execute("LOAD '" + engine_path.replace("'", "''") + "'")
    failures, passed, skipped = check.run(con)
    con.close()
    return dict(failures), passed


def test_expected_failures_name_real_cases():
    names = {c["name"] for c in CASES}
    assert EXPECTED_FAILURES <= names


@pytest.mark.parametrize("name", [c["name"] for c in CASES])
def test_case(results, name):
    failures, _ = results
    if name in EXPECTED_FAILURES:
        if name not in failures:
            pytest.fail(f"{name} passes now: take it off EXPECTED_FAILURES")
        pytest.xfail("needs a construct the engine does not build yet")
    assert name not in failures, "\n".join(failures.get(name, []))
