"""Requirements registered for real: named as the free function and the model's method name them,
kept on the right model with their violation SQL, which lists exactly the rows that break them."""
import pytest

import kelvo_duckdb
from kelvo_duckdb import types as T
from kelvo_duckdb.model import Model
from kelvo_duckdb.model_helpers import RequirementWrapper


@pytest.fixture
def two():
    a, b = Model("a"), Model("b")
    A = a.Concept("A", identify_by={"aid": T.Integer})
    A.x = a.Property(f"{A} has {T.Integer:x}")
    B = b.Concept("B", identify_by={"bid": T.Integer})
    B.y = b.Property(f"{B} has {T.Integer:y}")
    a.select(A.x).to_df()
    b.select(B.y).to_df()
    a.con.execute("INSERT INTO a VALUES (1, 0), (2, 5)")
    b.con.execute("INSERT INTO b VALUES (1, 3), (2, 20)")
    yield a, A, b, B
    a.con.close()
    b.con.close()


def test_the_free_function_registers_each_condition_on_its_model(two):
    a, A, b, B = two
    handles = kelvo_duckdb.require(A.x > 1, B.y < 9, "N")
    assert [type(h) for h in handles] == [RequirementWrapper] * 2
    assert [h.model for h in handles] == [a, b]
    assert [r[0] for r in a.requirements] == ["N_1"] and [r[0] for r in b.requirements] == ["N_2"]
    assert "N_2" not in a.constraints and "N_1" not in b.constraints
    assert handles[0].req_tuple is a.requirements[0]
    # The violation SQL of x > 1 reads the row where x is 0, that of y < 9 the row where y is 20.
    assert len(a.con.execute(a.constraints["N_1"]).fetchall()) == 1
    assert len(b.con.execute(b.constraints["N_2"]).fetchall()) == 1


@pytest.mark.parametrize("args, kwargs, name", [
    (("named", None), {}, "named"),
    ((None, "second"), {}, "second"),
    ((None, "second"), {"name": "keyword"}, "keyword"),
])
def test_the_model_method_finds_the_name(two, args, kwargs, name):
    a, A, b, B = two
    given = [A.x > 1 if v is None else v for v in args]
    if isinstance(given[0], str):
        given[1] = A.x > 1
    handle = a.require(*given, **kwargs)
    assert handle.req_tuple[0] == name and name in a.constraints
    assert a.requirements[-1] is handle.req_tuple


def test_unnamed_requirements_count_per_model_and_narrowing_reaches_the_sql(two):
    a, A, b, B = two
    first, second = a.require(A.x > 1), a.require(A.x > 3)
    assert first.req_tuple[0] == "requirement_A_1" and second.req_tuple[0] == "requirement_A_2"
    name = second.req_tuple[0]
    assert len(a.con.execute(a.constraints[name]).fetchall()) == 1
    assert second.where(A.x > 2) is second
    assert second.req_tuple[2]._prescriptive_filters == second.req_tuple[2].filters
    assert a.con.execute(a.constraints[name]).fetchall() == []


@pytest.mark.parametrize("variable", [lambda A: A, lambda A: A.ref("r")])
def test_the_violation_sql_lists_the_rows_that_break_the_condition(two, variable):
    a, A, b, B = two
    v = variable(A)
    a.require(v.x > 1, name="positive")
    assert [r[0] for r in a.con.execute(a.constraints["positive"]).fetchall()] == [1]
