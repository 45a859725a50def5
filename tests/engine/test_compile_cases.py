"""The compile contract's executed cases, on both roads, against the built engine."""
import importlib.util
import os

import duckdb
import pytest

HERE = os.path.join(os.path.dirname(__file__), "compile_cases")

# Cases the engine does not pass yet, kept in this one place (none today).
EXPECTED_FAILURES = set()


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
