"""The compile cases' queries, built through the public API over the example catalog, give the
cases' node texts byte for byte and, run through the engine on both roads, the cases' rows and
column names."""

import importlib.util
import os

import pytest

from case_queries import BUILDERS, CHANGED_TEXTS, NOT_BUILT
from example_catalog import CASES, example_model, read_case_file
from kelvo_duckdb.compiler import get_projection_columns
from kelvo_duckdb.compiler.ast_serializer_query import serialize_query
from standins import engine_catalog


def load(name, path):
    found = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


check = load("compile_case_check", os.path.join(CASES, "check.py"))
# The engine's own run of the cases: what it does not build yet, and the cases with the column
# names it gives on purpose.
engine_run = load("compile_case_run", os.path.join(os.path.dirname(CASES), "test_compile_cases.py"))
CASE_BY_NAME = {c["name"]: c for c in engine_run.CASES}
ENGINE_CASES_PENDING = engine_run.EXPECTED_FAILURES


@pytest.fixture(scope="module")
def ex():
    declared = example_model()
    yield declared
    declared.model.con.close()


def expected_text(name):
    text = CASE_BY_NAME[name]["node_text"]
    if name in CHANGED_TEXTS:
        old, new = CHANGED_TEXTS[name]
        assert old in text
        text = text.replace(old, new)
    return text


def test_every_case_is_built_or_says_why_not():
    assert set(BUILDERS) | set(NOT_BUILT) == set(CASE_BY_NAME)
    assert not set(BUILDERS) & set(NOT_BUILT)


def test_the_model_registers_what_the_case_files_register(ex, engine_con):
    engine_con.execute(read_case_file("catalog.sql"))
    engine_con.execute(read_case_file("catalog-registrations.sql"))
    expected, declared = engine_catalog(engine_con), engine_catalog(ex.model.con)
    expected.pop("version"), declared.pop("version")
    # The model registers a concept whose name holds a double quote without its identity property,
    # and has no declaration for relationship properties yet.
    odd = expected["concepts"]['Odd"Concept']["properties"]
    assert odd[0] == {"member": "id", "column": "id"}
    del odd[0]
    expected["relationship_properties"].pop("mentors")
    assert declared == expected


@pytest.mark.parametrize("name", sorted(BUILDERS))
def test_node_text(ex, name):
    assert serialize_query(BUILDERS[name](ex)) == expected_text(name)


@pytest.mark.parametrize("name", sorted(BUILDERS))
def test_rows_and_columns(ex, name):
    case = dict(CASE_BY_NAME[name], node_text=serialize_query(BUILDERS[name](ex)))
    problems = check.run_engine_case(ex.model.con, case)
    if name in ENGINE_CASES_PENDING:
        if not problems:
            pytest.fail(f"{name} passes now: take it off the engine's expected failures")
        pytest.xfail("needs a construct the engine does not build yet")
    assert not problems, "\n".join(problems)


NAMED_CASES = sorted(n for n in BUILDERS if CASE_BY_NAME[n].get("columns") is not None
                     and "error_contains" not in CASE_BY_NAME[n] and n not in ENGINE_CASES_PENDING)


@pytest.mark.parametrize("name", NAMED_CASES)
def test_projection_columns_are_the_result_columns(ex, name):
    """The names an empty result is given are the names the engine writes."""
    query = BUILDERS[name](ex)
    text, params, con = serialize_query(query), CASE_BY_NAME[name].get("params"), ex.model.con
    columns = get_projection_columns(query)
    compiled = con.execute(check.finish_text(check.compile_text(con, text)), params)
    assert columns == [d[0] for d in compiled.description]
    if not params:
        assert columns == [d[0] for d in con.execute("SELECT * FROM " + check.query_table(text)).description]


def test_a_column_read_through_a_navigation_alias_keeps_its_name(ex):
    p = ex.Person.ref("p")
    query = ex.model.where(p.id == 1).select(p.name, p.employer.name)
    cols = get_projection_columns(query)
    assert cols[0] == "p_name" and cols[1].endswith("_name") and not cols[1].startswith("_")
    cur = ex.model.con.execute("SELECT * FROM " + check.query_table(serialize_query(query)))
    assert [d[0] for d in cur.description] == cols
    assert cur.fetchall() == [("Ann", "Acme")]
