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
from kelvo_duckdb.compiler.utils import extract_variables
from kelvo_duckdb.concept import ConceptReference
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
    # Each concept of a hierarchy keeps its own links: Employee has bridges of its own for the links
    # it inherits, where the case files leave it reading its parent's.
    own = {"likes": "rel_employee_likes_company", "assigned": "rel_employee_assigned_company"}
    links = declared["concepts"]["Employee"]["relationships"]
    assert {name: links.pop(name)["storage"]["table"] for name in own} == own
    declared["foreign_keys"] = [f for f in declared["foreign_keys"] if f["child_table"] not in own.values()]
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


class _Found(list):
    def add(self, item):
        self.append(item)


def filtered_to_nothing(query):
    """The query with one more filter that no row meets: an id no entity has, on its first
    projected variable."""
    found = _Found()
    for p in query.projections:
        extract_variables(p, found)
    ref = next(v for v in found if isinstance(v, ConceptReference))
    return query.where(ref.id == -1)


@pytest.mark.parametrize("name", [
    "basic/two-projections", "basic/concept-variable-projection", "basic/fk-equality-duplicate-names-prefixed",
    "basic/fk-navigation", "value/presence-and-absence", "agg/per-grouped-inline-with-dependent-projection",
    "agg/trigger-literal-in-grouped-select-list", "fanout/min-and-max-stay-inline", "window/lag",
    "window/rank-partitioned", "window/rank-over-everything-puts-unknown-last", "topk/top-k-puts-unknown-values-last",
])
def test_an_empty_result_has_the_columns_of_a_full_one_on_both_roads(ex, name, monkeypatch):
    """The direct road takes its names from the engine, the post-processed one (the model's C++
    road switched off, and every rank query) from the projections when no row comes back."""
    columns = []
    for direct in (True, False):
        monkeypatch.setattr(ex.model, "use_cpp_compiler", direct)
        full = BUILDERS[name](ex).to_df()
        empty = filtered_to_nothing(BUILDERS[name](ex)).to_df()
        assert len(full) > 0 and len(empty) == 0
        columns += [list(full.columns), list(empty.columns)]
    expected = get_projection_columns(BUILDERS[name](ex))
    assert columns == [expected] * 4
