"""Every statement the engine writes already has the shape the text fix-ups would give it: over the
compile cases' texts they change nothing but the parameter markers."""
import importlib.util
import os

import duckdb
import pytest

import kelvo_duckdb  # noqa: F401 - registers the compiler's modules
from kelvo_duckdb.compiler.sql_postprocess import postprocess_sql

CASES_DIR = os.path.join(os.path.dirname(__file__), os.pardir, "engine", "compile_cases")


def load_checker():
    found = importlib.util.spec_from_file_location("compile_case_check", os.path.join(CASES_DIR, "check.py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


check = load_checker()
QUERY_CASES = [c for c in check.load_cases() if "error_contains" not in c]


@pytest.fixture(scope="module")
def compiled(engine_path):
    con = duckdb.connect(":memory:", config={"allow_unsigned_extensions": "true"})
    con.execute("LOAD '" + engine_path.replace("'", "''") + "'")
    check.run_sql_file(con, "catalog.sql")
    check.run_sql_file(con, "catalog-registrations.sql")
    texts = {c["name"]: check.compile_text(con, c["node_text"]) for c in QUERY_CASES}
    con.close()
    return texts


def test_the_texts_hold_the_shapes_the_fix_ups_look_for(compiled):
    # Without these shapes the comparison below would prove little.
    texts = list(compiled.values())
    for shape in ["__VESK_PARAM_", "WHERE", "GROUP BY", "UNION ALL", "allowed_in", "EXISTS"]:
        assert any(shape in t for t in texts), shape
    assert any(postprocess_sql(t) != t for t in texts)


@pytest.mark.parametrize("name", [c["name"] for c in QUERY_CASES])
def test_only_markers_change(compiled, name):
    sql = compiled[name]
    assert postprocess_sql(sql) == check.finish_text(sql)
