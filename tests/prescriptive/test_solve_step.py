"""The solve step against a stand-in solver: the options it passes, the summary it stores, each
family's solution and sensitivity tables, the values written into (and cleared from) the concept
tables, the constraint tables, and what it never touches."""
import datetime
import math
import threading

import pytest

from kelvo_duckdb import types as T
from kelvo_duckdb.reasoners.prescriptive import Problem
import kelvo_duckdb.reasoners.prescriptive.prescriptive_compiler as pc
from prescriptive_standins import status_row, variable_row


def rows(model, sql):
    return model.con.execute(sql).fetchall()


@pytest.fixture
def problem(model, products):
    p = Problem(model)
    family = p.solve_for(products.quantity)
    return p, family


@pytest.mark.parametrize("given, passed", [
    ({}, 1), ({"solution_limit": None}, 1), ({"solution_limit": 0}, 1), ({"solution_limit": False}, 1),
    ({"solution_limit": "3"}, 3), ({"solution_limit": 2.9}, 2), ({"solutoin_limit": 5}, 1),
])
def test_the_solution_limit_is_converted(problem, solver, given, passed):
    p, _ = problem
    p.solve(**given)
    assert solver.calls[-1]["solution_limit"] == passed and type(solver.calls[-1]["solution_limit"]) is int
    assert solver.calls[-1]["time_limit_sec"] is None and solver.calls[-1]["conflict"] is False


@pytest.mark.parametrize("given, message", [
    ({"solution_limit": 0.5}, "solution_limit must be >= 1, got 0"),
    ({"solution_limit": -2}, "solution_limit must be >= 1, got -2"),
    ({"time_limit_sec": 0}, "time_limit_sec must be a positive number of seconds, got 0.0"),
    ({"time_limit_sec": -5}, "time_limit_sec must be a positive number of seconds, got -5.0"),
    ({"time_limit_sec": math.nan}, "time_limit_sec must be a positive number of seconds, got nan"),
])
def test_refused_options_raise_before_the_solver(problem, solver, given, message):
    p, _ = problem
    with pytest.raises(ValueError) as info:
        p.solve(**given)
    assert str(info.value) == message and solver.calls == [] and p._solve_info is None


def test_a_time_limit_and_the_other_keywords(problem, solver):
    p, _ = problem
    p.solve(time_limit_sec="30", conflict=1, sensitivity=True)
    call = solver.calls[-1]
    assert call["time_limit_sec"] == 30.0 and type(call["time_limit_sec"]) is float and call["conflict"] is True
    assert p.solve_info().sensitivity is True
    assert call["text"] == pc.serialize_prescriptive_problem(p)


def test_an_optimal_solve(model, products, problem, solver):
    p, family = problem
    solver.rows = [
        status_row("RUNNING"),
        variable_row(family, "a_1", 4.0, reduced_cost=0.5, basis="BASIC"),
        variable_row(family, "b\\x", 5.0),
        ("mip_gap", None, None, 0.01, None, "RUNNING", None, None, None),
        ("solve_time", None, None, 1.25, None, "RUNNING", None, None, None),
        ("something else", None, None, 9.0, None, "RUNNING", None, None, None),
        status_row("OPTIMAL", 23.0),
    ]
    p.solve()
    info = p.solve_info()
    assert (info.termination_status, info.objective_value, info.error, info.conflict, info.conflict_status,
            info.num_points, info.relative_gap, info.solve_time_sec, info.write_back_errors) == (
        "OPTIMAL", 23.0, None, False, "NO_CONFLICT_EXISTS", 1, 0.01, 1.25, [])
    assert family.solved_values == {"a_1": 4.0, "b\\x": 5.0}
    assert rows(model, "SELECT * FROM vesk_sol_variable_1 ORDER BY key_id") == [(0, "a_1", 4.0), (0, "b\\x", 5.0)]
    assert rows(model, "SELECT * FROM variable_1 ORDER BY id") == [("a_1", 0.5, "BASIC", "OPTIMAL"),
                                                                   ("b\\x", 0.0, "NONBASIC", "OPTIMAL")]
    # The one row no solution named keeps its value.
    assert rows(model, "SELECT sku, quantity FROM product ORDER BY sku") == [("a_1", 4.0), ("b\\x", 5.0), ("c", None)]
    assert rows(model, "SELECT database_name, table_name FROM duckdb_tables() WHERE table_name LIKE '%variable_1' "
                       "ORDER BY 2") == [("temp", "variable_1"), ("temp", "vesk_sol_variable_1")]


def test_three_solutions(model, products, problem, solver):
    p, family = problem
    solver.rows = [variable_row(family, "a_1", 1.0), variable_row(family, "c", 2.0),
                   variable_row(family, "a_1", 3.0, sol_index=1, reduced_cost=9.0),
                   variable_row(family, "b\\x", 4.0, sol_index=2), status_row("SOLUTION_LIMIT", 5.0)]
    p.solve(solution_limit=3)
    info = p.solve_info()
    assert (info.termination_status, info.num_points, info.objective_value, info.proven_optimal) == (
        "SOLUTION_LIMIT", 3, 5.0, True)
    assert family.solved_values == {"a_1": 1.0, "c": 2.0}
    assert rows(model, "SELECT count(*), count(DISTINCT sol_index) FROM vesk_sol_variable_1") == [(4, 3)]
    assert rows(model, "SELECT id, reduced_cost FROM variable_1 ORDER BY id") == [("a_1", 0.0), ("c", 0.0)]
    assert rows(model, "SELECT sku, quantity FROM product ORDER BY sku") == [("a_1", 1.0), ("b\\x", None), ("c", 2.0)]


def test_a_repeated_key_keeps_its_first_place_and_its_last_row(model, products, problem, solver):
    p, family = problem
    solver.rows = [variable_row(family, "c", 1.0, reduced_cost=0.5, basis="BASIC"), variable_row(family, "a_1", 2.0),
                   variable_row(family, "c", 3.0, reduced_cost=0.25, basis="AT_UPPER"), status_row("OPTIMAL", 5.0)]
    p.solve()
    assert list(family.solved_values.items()) == [("c", 3.0), ("a_1", 2.0)]
    assert rows(model, "SELECT * FROM variable_1") == [("c", 0.25, "AT_UPPER", "OPTIMAL"),
                                                       ("a_1", 0.0, "NONBASIC", "OPTIMAL")]
    assert rows(model, "SELECT * FROM vesk_sol_variable_1") == [(0, "c", 1.0), (0, "a_1", 2.0), (0, "c", 3.0)]


@pytest.mark.parametrize("with_rows, solved", [(True, True), (False, False)])
def test_a_time_limit_solves_only_with_variable_rows(model, products, problem, solver, with_rows, solved):
    p, family = problem
    solver.rows = ([variable_row(family, "c", 6.0, status="TIME_LIMIT")] if with_rows else []) + [
        status_row("TIME_LIMIT", 6.0), ("mip_gap", None, None, 0.5, None, "TIME_LIMIT", None, None, None)]
    p.solve()
    info = p.solve_info()
    assert (info.objective_value, info.relative_gap, info.num_points, info.error) == (
        (6.0, 0.5, 1, None) if solved else (None, None, 0, None))
    assert family.solved_values == ({"c": 6.0} if solved else {})
    assert rows(model, "SELECT quantity FROM product WHERE sku = 'c'") == [(6.0 if solved else None,)]


def test_an_unsolved_outcome_clears_what_the_last_solve_wrote(model, products, problem, solver, capsys):
    p, family = problem
    constraint = p.satisfy(products.quantity >= 0)
    solver.rows = [variable_row(family, "a_1", 4.0), ("constraint", constraint.name, "", 1.5, 1, "OPTIMAL", None,
                                                      None, 0), status_row("OPTIMAL", 4.0)]
    p.solve()
    assert rows(model, "SELECT id, in_conflict, shadow_price FROM constraint_1") == [("0", 1, 1.5)]
    for outcome in ([status_row("INFEASIBLE")], []):
        solver.rows = outcome
        p.solve()
        info = p.solve_info()
        assert rows(model, "SELECT quantity FROM product WHERE sku = 'a_1'") == [(None,)]
        # The family still describes the solve that wrote it.
        assert family.solved_values == {"a_1": 4.0} and rows(model, "SELECT * FROM vesk_sol_variable_1") == [
            (0, "a_1", 4.0)]
        assert rows(model, "SELECT * FROM constraint_1") == []
        assert info.objective_value is None and info.num_points == 0 and info.conflict is False
    assert (info.termination_status, info.error, info.solve_time_sec, info.conflict_status) == (
        "ERROR", "Solver error or model error", 0.0, "NO_CONFLICT_EXISTS")
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("rows_given, conflict, status, logged", [
    ([status_row("INFEASIBLE")], False, "CONFLICT_NOT_SEARCHED",
     "Problem.solve found no solution (termination status INFEASIBLE): no values were written back, and those an "
     "earlier solve wrote are cleared. solve(conflict=True) marks the constraints in conflict."),
    ([status_row("INFEASIBLE", conflict=1)], True, "CONFLICT_FOUND",
     "Problem.solve found no solution (termination status INFEASIBLE): no values were written back, and those an "
     "earlier solve wrote are cleared."),
    # the search ran and found none; no search could run (a MIP whose relaxation is feasible)
    ([status_row("INFEASIBLE")], True, "NO_CONFLICT_EXISTS", "termination status INFEASIBLE"),
    ([status_row("INFEASIBLE", conflict=None)], True, "CONFLICT_NOT_SEARCHED", "termination status INFEASIBLE"),
    ([status_row("UNBOUNDED")], False, "NO_CONFLICT_EXISTS", "termination status UNBOUNDED"),
    ([], False, "NO_CONFLICT_EXISTS", "termination status ERROR"),
    ([status_row("OPTIMAL", 0.0)], False, "NO_CONFLICT_EXISTS", None),
])
def test_an_outcome_without_a_solution_is_logged_and_its_conflict_status_says_what_is_known(
        problem, solver, caplog, rows_given, conflict, status, logged):
    p, _ = problem
    solver.rows = rows_given
    with caplog.at_level("WARNING", logger="kelvo_duckdb.reasoners.prescriptive"):
        p.solve(conflict=conflict)
    assert p.solve_info().conflict_status == status
    records = [r for r in caplog.records if r.name == "kelvo_duckdb.reasoners.prescriptive"]
    if logged is None:
        assert records == []
    else:
        assert len(records) == 1 and records[0].levelname == "WARNING" and logged in records[0].getMessage()


def test_a_solve_logs_its_start_and_its_outcome(problem, solver, caplog):
    p, family = problem
    solver.rows = [status_row("OPTIMAL", 1.0)]
    with caplog.at_level("INFO", logger="kelvo_duckdb.reasoners.prescriptive"):
        p.solve()
    lines = [r.getMessage() for r in caplog.records if r.name == "kelvo_duckdb.reasoners.prescriptive"]
    assert lines[0] == "solving the problem: started" and len(lines) == 2
    assert lines[1].startswith("solving the problem: done in ") and lines[1].endswith("termination status OPTIMAL")


def test_the_last_status_wins(problem, solver):
    p, family = problem
    solver.rows = [status_row("OPTIMAL", 1.0), variable_row(family, "c", 1.0, status="INFEASIBLE")]
    p.solve()
    assert p.termination_status() == "INFEASIBLE" and p.solve_info().objective_value is None


def test_populate_false_writes_only_the_familys_tables(model, products, solver):
    p = Problem(model)
    family = p.solve_for(products.quantity, populate=False)
    solver.rows = [variable_row(family, "c", 2.0), status_row("OPTIMAL", 2.0)]
    p.solve()
    assert family.solved_values == {"c": 2.0} and rows(model, "SELECT val FROM vesk_sol_variable_1") == [(2.0,)]
    assert rows(model, "SELECT quantity FROM product WHERE sku = 'c'") == [(None,)]
    model.con.execute("UPDATE product SET quantity = 9 WHERE sku = 'c'")
    solver.rows = []
    p.solve()
    assert rows(model, "SELECT quantity FROM product WHERE sku = 'c'") == [(9.0,)]


def test_a_family_the_solver_left_out(model, products, solver):
    p = Problem(model)
    named, left_out = p.solve_for(products.quantity), p.solve_for(products.cost)
    left_out.solved_values = {"a_1": 1.0}
    solver.rows = [variable_row(named, "c", 1.0), status_row("OPTIMAL", 1.0)]
    p.solve()
    assert left_out.solved_values == {} and rows(model, "SELECT count(*) FROM variable_2") == [(0,)]
    assert rows(model, "SELECT cost FROM product ORDER BY sku") == [(2.0,), (3.0,), (5.0,)]


@pytest.mark.parametrize("identify_by, written, other, key", [
    ({"n": T.Integer}, {"n": 7}, {"n": 8}, "7"),
    ({"code": T.String}, {"code": "a_b\\c"}, {"code": "a_bc"}, "a_b\\c"),
    ({"d": T.Date}, {"d": datetime.date(2024, 1, 2)}, {"d": datetime.date(2024, 1, 3)}, "2024-01-02"),
    ({"region": T.String, "n": T.Integer}, {"region": "north_1", "n": 3}, {"region": "north", "n": 13},
     "north\\_1_3"),
    ({"a": T.String, "b": T.String}, {"a": "x\\", "b": "_y"}, {"a": "x", "b": "_y"}, "x\\\\_\\_y"),
])
def test_the_keys_that_reach_their_rows(model, solver, identify_by, written, other, key):
    Item = model.Concept("Item", identify_by=identify_by)
    Item.level = model.Property(f"{Item} has {T.Float:level}")
    model.define(Item.new(**written), Item.new(**other))
    model.flush_and_evaluate()
    p = Problem(model)
    family = p.solve_for(Item.level)
    solver.rows = [variable_row(family, key, 2.5), status_row("OPTIMAL", 2.5)]
    p.solve()
    keys = ", ".join(identify_by)
    assert rows(model, f"SELECT {keys}, level FROM item WHERE level IS NOT NULL") == [tuple(written.values()) + (2.5,)]
    assert p.solve_info().write_back_errors == []


def test_one_failing_update_of_two(model, solver, capsys):
    Base = model.Concept("Base", identify_by={"bid": T.Integer})
    Base.level = model.Property(f"{Base} has {T.Float:level}")
    Child = model.Concept("Child", extends=[Base])
    model.define(Base.new(bid=1), Child.new(bid=2))
    model.flush_and_evaluate()
    p = Problem(model)
    family = p.solve_for(Child.level)
    model.con.execute("ALTER TABLE child DROP COLUMN level")
    solver.rows = [variable_row(family, "1", 8.0), variable_row(family, "2", 7.0), status_row("OPTIMAL", 1.0)]
    p.solve()
    errors = p.solve_info().write_back_errors
    assert [target for target, _ in errors] == ["child.level"] and isinstance(errors[0][1], Exception)
    assert capsys.readouterr().out == "PRESCRIPTIVE UPDATE ERROR: " + str(errors[0][1]) + "\n"
    assert rows(model, "SELECT * FROM base") == [(1, 8.0)]
    solver.rows = []
    p.solve()
    assert capsys.readouterr().out.startswith("PRESCRIPTIVE RESET ERROR: ")
    assert rows(model, "SELECT * FROM base") == [(1, None)]
    assert [t for t, _ in p.solve_info().write_back_errors] == ["child.level"]


@pytest.mark.parametrize("keyed_by, key, stored", [
    (None, "", ("0",)),
    ({"p": T.String}, "a_1", ("a_1",)),
    ({"p": T.Integer}, "4", (4,)),
    ({"region": T.String, "n": T.Integer}, "north\\_1_3", ("north_1", 3)),
])
def test_constraint_tables(model, products, solver, keyed_by, key, stored):
    p = Problem(model)
    family = p.solve_for(products.quantity)
    c = p.satisfy(products.quantity >= 0, keyed_by=keyed_by)
    other = p.satisfy(products.quantity <= 9, name="untouched")
    columns = ", ".join(keyed_by or ["id"])
    solver.rows = [variable_row(family, "c", 1.0),
                   ("constraint", c.name, key, 0.5, 0, "OPTIMAL", None, None, None),
                   ("constraint", c.name, key, 2.5, 1, "OPTIMAL", None, None, None),
                   status_row("OPTIMAL", 1.0)]
    p.solve()
    assert rows(model, f"SELECT {columns}, in_conflict, shadow_price FROM constraint_1") == [stored + (1, 2.5)]
    assert rows(model, "SELECT count(*) FROM untouched") == [(0,)]
    solver.rows[1:3] = [("constraint", c.name, key, 0.25, None, "OPTIMAL", None, None, None)]
    p.solve()
    assert rows(model, f"SELECT {columns}, in_conflict, shadow_price FROM constraint_1") == [stored + (None, 0.25)]
    assert other.shadow_price == 0.0


def test_a_constraint_table_of_many_instances_keeps_each_ones_marks(model, products, solver):
    # The instances' marks go over as one frame, NULL where an instance is in no conflict: rows past
    # the first few keep theirs.
    p = Problem(model)
    family = p.solve_for(products.quantity)
    c = p.satisfy(products.quantity >= 0, keyed_by={"p": T.String})
    marks = [(f"k{i}", 1 if i % 3 == 0 else 0, i / 4) for i in range(20)]
    solver.rows = [variable_row(family, "c", 1.0)] + [
        ("constraint", c.name, key, price, mark, "OPTIMAL", None, None, None) for key, mark, price in marks] + [
        status_row("OPTIMAL", 1.0)]
    p.solve()
    assert sorted(rows(model, "SELECT p, in_conflict, shadow_price FROM constraint_1")) == sorted(
        (key, mark or None, price) for key, mark, price in marks)


@pytest.mark.parametrize("keeps_order", [True, False], ids=["insertion order kept", "insertion order free"])
def test_tables_of_tens_of_thousands_of_rows_keep_each_row_in_its_place(model, products, solver, keeps_order):
    # Large frames reach DuckDB in slices where it keeps their order, whole where it may reorder
    # slices: every row must land once, in order, with its own NULLs (the marks have theirs in the
    # later half only).
    model.con.execute(f"SET preserve_insertion_order = {str(keeps_order).lower()}")
    n = 40_000
    mark = [1 if i < n // 2 or i % 3 else 0 for i in range(n)]
    p = Problem(model)
    family = p.solve_for(products.quantity)
    c = p.satisfy(products.quantity >= 0, keyed_by={"p": T.String})
    solver.rows = [variable_row(family, f"v{i}", float(i), reduced_cost=i / 8 if i % 5 else None,
                                basis=None if i % 7 == 0 else "BASIC") for i in range(n)]
    solver.rows += [("constraint", c.name, f"k{i}", i / 4, mark[i], "OPTIMAL", None, None, None)
                    for i in range(n)] + [status_row("OPTIMAL", 1.0)]
    p.solve()
    assert rows(model, "SELECT * FROM vesk_sol_variable_1") == [(0, f"v{i}", float(i)) for i in range(n)]
    assert rows(model, "SELECT * FROM variable_1") == [
        (f"v{i}", i / 8 if i % 5 else 0.0, "NONBASIC" if i % 7 == 0 else "BASIC", "OPTIMAL") for i in range(n)]
    assert sorted(rows(model, "SELECT p, in_conflict, shadow_price FROM constraint_1")) == sorted(
        (f"k{i}", mark[i] or None, i / 4) for i in range(n))


def test_taken_names_are_refused_and_the_users_rows_kept(model, products, solver):
    Taken = model.Concept("Constraint_1", identify_by={"k": T.Integer})
    model.define(Taken.new(k=1))
    model.flush_and_evaluate()
    model.con.execute("CREATE TABLE variable_2 (a INTEGER)")
    model.con.execute("INSERT INTO variable_2 VALUES (42)")
    p = Problem(model)
    with pytest.raises(ValueError, match="'Constraint_1' already names a concept of the model"):
        p.satisfy(products.quantity >= 0, name="Constraint_1")
    unnamed = p.satisfy(products.quantity >= 0)
    assert unnamed.name == "Constraint_2" and model._concepts["Constraint_1"] is Taken
    model.Concept("Variable_1", sync=False)
    with pytest.raises(ValueError, match="'Variable_1' already names a concept of the model"):
        p.solve_for(products.quantity)
    # The family's table would be the user's: refused, and the next draw is free.
    with pytest.raises(ValueError, match="^A decision-variable family name 'Variable_2' would take the table "
                                         "'variable_2', which already exists; choose another name"):
        p.solve_for(products.quantity)
    family = p.solve_for(products.quantity)
    assert family.name == "Variable_3"
    solver.rows = [variable_row(family, "c", 1.0), status_row("OPTIMAL", 1.0)]
    p.solve()
    p.solve()
    assert rows(model, "SELECT * FROM constraint_1") == [(1,)]
    assert rows(model, "SELECT * FROM variable_2") == [(42,)]


def table_state(model, table):
    columns = rows(model, f"SELECT column_name FROM information_schema.columns WHERE table_name = '{table}' "
                          "ORDER BY ordinal_position")
    return columns, sorted(rows(model, f'SELECT * FROM "{table}"'), key=repr)


@pytest.mark.parametrize("make, name", [
    ("CREATE TABLE orders (id INTEGER, total DOUBLE); INSERT INTO orders VALUES (1, 9.5)", "orders"),
    ("CREATE TABLE orders (id INTEGER, total DOUBLE); INSERT INTO orders VALUES (1, 9.5)", "ORDERS"),
    ("CREATE VIEW orders AS SELECT 1 AS id", "orders"),
    ("CREATE TEMP TABLE orders (id INTEGER)", "orders"),
    # the family's own concept's table
    (None, "product"),
], ids=["table", "its name in capitals", "view", "temporary table", "a concept's table"])
def test_a_constraint_named_like_a_table_is_refused_before_anything(model, products, solver, make, name):
    if make:
        model.con.execute(make)
    table = name.lower()
    before = table_state(model, table)
    p = Problem(model)
    family = p.solve_for(products.quantity)
    with pytest.raises(ValueError) as caught:
        p.satisfy(products.quantity >= 0, name=name)
    assert str(caught.value) == (f"A constraint name '{name}' would take the table '{table}', which already exists "
                                 "and is not a constraint table of this problem; choose another name. Nothing has "
                                 "been written.")
    assert p.constraints == [] and name not in model._concepts
    solver.rows = [variable_row(family, "a_1", 1.0), status_row("OPTIMAL", 1.0)]
    p.solve()
    if table != "product":
        assert table_state(model, table) == before
    assert rows(model, "SELECT count(*) FROM product WHERE sku IS NULL") == [(0,)]


def test_a_problem_names_its_own_constraint_again_and_unnamed_ones_pass_taken_tables(model, products, solver):
    model.con.execute("CREATE TABLE constraint_1 (kept INTEGER); INSERT INTO constraint_1 VALUES (7)")
    p = Problem(model)
    family = p.solve_for(products.quantity)
    assert p.satisfy(products.quantity >= 0).name == "Constraint_2"
    p.satisfy(products.quantity >= 0, name="cap")
    again = p.satisfy(products.quantity >= 1, name="cap")
    solver.rows = [variable_row(family, "a_1", 1.0), ("constraint", "cap", "", 0.5, 0, "OPTIMAL", None, None, None),
                   status_row("OPTIMAL", 1.0)]
    p.solve()
    assert rows(model, "SELECT * FROM constraint_1") == [(7,)]
    assert rows(model, "SELECT id, in_conflict, shadow_price FROM cap") == [("0", None, 0.5)]
    # Another problem's constraint of that name is refused as a concept of the model.
    with pytest.raises(ValueError, match="'cap' already names a concept of the model"):
        Problem(model).satisfy(products.quantity >= 0, name="cap")
    assert model._concepts["cap"] is again


@pytest.mark.parametrize("table", ["variable_1", "vesk_sol_variable_1", "Variable_1"])
def test_a_family_whose_table_is_taken_is_refused(model, products, table):
    model.con.execute(f'CREATE TABLE "{table}" (kept INTEGER); INSERT INTO "{table}" VALUES (7)')
    p = Problem(model)
    with pytest.raises(ValueError, match=f"^A decision-variable family name 'Variable_1' would take the table "
                                         f"'{table.lower()}', which already exists"):
        p.solve_for(products.quantity)
    assert p.variables == [] and "Variable_1" not in model._concepts
    assert p.solve_for(products.quantity).name == "Variable_2"
    assert rows(model, f'SELECT * FROM "{table}"') == [(7,)]


def test_two_threads_solve_two_problems_of_one_model(model, products, monkeypatch):
    first, second = Problem(model), Problem(model)
    a, b = first.solve_for(products.quantity), second.solve_for(products.cost, populate=False)
    answers = {id(first): [variable_row(a, "c", 1.0), status_row("OPTIMAL", 1.0)],
               id(second): [variable_row(b, "a_1", 2.0), variable_row(b, "c", 3.0), status_row("OPTIMAL", 5.0)]}
    monkeypatch.setattr(pc, "_solve_rows", lambda problem, *args: answers[id(problem)])
    failures, counts = [], {}

    def run(p, table):
        try:
            for _ in range(5):
                p.solve()
            # a solution table is a temporary table of the solving thread's session
            counts[table] = rows(model, f"SELECT count(*) FROM {table}")
        except Exception as e:  # noqa: BLE001  (reported below)
            failures.append(e)

    threads = [threading.Thread(target=run, args=(p, t))
               for p, t in ((first, "vesk_sol_variable_1"), (second, "vesk_sol_variable_2"))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    assert counts == {"vesk_sol_variable_1": [(1,)], "vesk_sol_variable_2": [(2,)]}
    assert (first.solve_info().objective_value, second.solve_info().objective_value) == (1.0, 5.0)
    assert model._writing_solution is False


def test_the_write_back_and_reset_statements(model, products, problem, solver, monkeypatch):
    p, family = problem
    seen = []
    real = model.con.execute

    def record(sql, *args):
        seen.append(sql)
        return real(sql, *args)

    monkeypatch.setattr(model.con, "execute", record, raising=False)
    solver.rows = [variable_row(family, "c", 1.0), status_row("OPTIMAL", 1.0)]
    p.solve()
    solver.rows = []
    p.solve()
    pad = "\n" + " " * 20
    update = [s for s in seen if "UPDATE" in s]
    assert update == [
        pad + 'UPDATE "product" tbl' + pad + 'SET "quantity" = sol.val' + pad + 'FROM temp.main."vesk_sol_variable_1" sol'
        + pad + 'WHERE tbl."sku" = sol.key_id AND sol.sol_index = 0;' + pad,
        pad + 'UPDATE "product" tbl' + pad + 'SET "quantity" = NULL' + pad + 'FROM temp.main."vesk_sol_variable_1" sol'
        + pad + 'WHERE tbl."sku" = sol.key_id AND sol.sol_index = 0;' + pad]
    assert [s for s in seen if s.startswith(("DROP", "CREATE", "INSERT"))] == [
        'DROP TABLE IF EXISTS temp.main."vesk_sol_variable_1"',
        'CREATE TEMP TABLE "vesk_sol_variable_1" (sol_index INTEGER, key_id VARCHAR, val DOUBLE)',
        'DROP TABLE IF EXISTS temp.main."variable_1"',
        'CREATE TEMP TABLE "variable_1" (id VARCHAR, reduced_cost DOUBLE, basis_status VARCHAR, '
        'termination_status VARCHAR)',
        'INSERT INTO temp.main."vesk_sol_variable_1" SELECT sol_index, key_id, val FROM df_temp',
        'INSERT INTO temp.main."variable_1" SELECT id, reduced_cost, basis_status, termination_status FROM df_ids']


def test_a_base_concept_named_name(model, solver):
    Name = model.Concept("Name", identify_by={"n": T.String})
    Name.weight = model.Property(f"{Name} has {T.Float:weight}")
    model.define(Name.new(n="x"))
    model.flush_and_evaluate()
    p = Problem(model)
    family = p.solve_for(Name.weight)
    # The link member takes the name `name`; the family's texts keep the family name.
    assert family.properties["name"].fstring == "{Concept:Variable_1} has {Concept:Name}"
    assert family._concept_name == "Variable_1" and family.temp_table_name == "vesk_sol_variable_1"
    assert "[6,Variable_1,cont," in pc.serialize_prescriptive_problem(p)
    solver.rows = [("variable", "Variable_1", "x", 4.0, None, "OPTIMAL", None, None, 0), status_row("OPTIMAL", 4.0)]
    p.solve()
    assert family.solved_values == {"x": 4.0} and rows(model, "SELECT weight FROM name") == [(4.0,)]
