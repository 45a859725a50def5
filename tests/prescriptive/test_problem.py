"""A problem over a model: its families' names across problems, the default variable type, what
solve_for refuses, constraints taken from conditions and requirements, the one objective, the
solve's flag and the reports."""
import pydoc
import threading
import types

import duckdb
import pytest

from kelvo_duckdb import types as T
from kelvo_duckdb.model import Model
from kelvo_duckdb.reasoners import prescriptive
from kelvo_duckdb.reasoners.prescriptive import Problem, ProblemConstraint, ProblemObjective, ProblemVariable
import kelvo_duckdb.reasoners.prescriptive.prescriptive as module
import kelvo_duckdb.reasoners.prescriptive.prescriptive_compiler as pc
import kelvo_duckdb.semantics.reasoners.prescriptive as facade

from prescriptive_standins import status_row, variable_row

NAMES = ["Problem", "ProblemVariable", "ProblemConstraint", "ProblemObjective", "ProblemSolveInfo", "implies",
         "all_different", "special_ordered_set_type_1", "special_ordered_set_type_2"]


def test_the_package_the_module_and_the_facade_offer_the_names():
    assert prescriptive.__all__ == NAMES
    assert module.__all__ == NAMES[:1] + ["ProblemVariableValuesExpression"] + NAMES[1:]
    assert all(getattr(facade, n) is getattr(prescriptive, n) is getattr(module, n) for n in NAMES)
    assert facade.__all__ == NAMES


def test_a_new_problem(model):
    p = Problem(model)
    assert (p.model, p.value_type, p.variables, p.constraints, p.objectives, p._solve_info) == (
        model, T.Float, [], [], [], None)
    assert p._var_counter == 0 and p._weighted_binary_var_props == {}
    assert not hasattr(p, "_constraint_counter") and not hasattr(model, "_prescriptive_var_seq")
    assert Problem(model, None).value_type is None


def test_family_names_run_across_the_problems_of_a_model(model, products):
    first = Problem(model)
    names = [first.solve_for(products.quantity).name, first.solve_for(products.cost).name]
    second = Problem(model)
    names.append(second.solve_for(products.quantity).name)
    assert names == ["Variable_1", "Variable_2", "Variable_3"]
    assert (first._var_counter, second._var_counter, model._prescriptive_var_seq) == (2, 3, 3)
    assert [v.name for v in first.variables] == names[:2] and second.variables[0].name == "Variable_3"


@pytest.mark.parametrize("tables, first", [
    (["variable_7_domain_pairs"], "Variable_8"),
    (["VARIABLE_7_Domain_Pairs", "Variable_3_x"], "Variable_8"),
    (["Variable_12", "MyVariable_3_x", "variable_x_1"], "Variable_1"),
])
def test_a_file_database_continues_its_numbering(tmp_path, tables, first):
    path = str(tmp_path / "db.duckdb")
    con = duckdb.connect(path)
    for name in tables:
        con.execute(f'CREATE TABLE "{name}" (a INTEGER)')
    con.close()
    m = Model("m", db_path=path)
    try:
        assert Problem(m)._next_var_name() == first
        assert Problem(m)._next_var_name() == "Variable_" + str(int(first.split("_")[1]) + 1)
    finally:
        m.con.close()


def test_the_seed_is_zero_when_the_catalog_cannot_be_read():
    class Con:
        def execute(self, *args):
            raise RuntimeError("no catalog")

    p = Problem(types.SimpleNamespace(con=Con()))
    assert p._highest_var_seq_on_disk() == 0 and p._next_var_name() == "Variable_1"


def named(text):
    return types.SimpleNamespace(name=text)


@pytest.mark.parametrize("arg, expected", [
    (types.SimpleNamespace(prop_obj=types.SimpleNamespace(target_type=named("Integer"))), "int"),
    (types.SimpleNamespace(prop_obj=types.SimpleNamespace(target_type=named("INT64"))), "int"),
    (types.SimpleNamespace(prop_obj=types.SimpleNamespace(target_type=named("  BigInt "))), "int"),
    (types.SimpleNamespace(prop_obj=types.SimpleNamespace(target_type=int)), "int"),
    (types.SimpleNamespace(prop_obj=types.SimpleNamespace(target_type=T.Integer)), "int"),
    (types.SimpleNamespace(prop_obj=types.SimpleNamespace(target_type=T.Float)), "cont"),
    (types.SimpleNamespace(prop_obj=types.SimpleNamespace(target_type=None)), "cont"),
    (types.SimpleNamespace(), "cont"),
])
def test_the_default_variable_type_reads_the_type_name(arg, expected):
    assert Problem._default_var_type(arg) == expected


def test_the_default_type_of_a_called_property_is_its_own(model, products):
    family = Problem(model).solve_for(products.stock(1))
    assert family.var_type == "int" and family.prop_ref.name == "stock" and family.base_concept is products


def test_a_family_keeps_what_it_was_given(model, products):
    p = Problem(model)
    where = [products.cost > 1]
    family = p.solve_for(products.quantity, type="bin", lower=0, upper=products.cost, where=where, name=["n"],
                         populate=False)
    assert isinstance(family, ProblemVariable) and p.variables == [family]
    assert (family.problem, family.base_concept, family.var_type, family.lower, family.where, family.name_keys,
            family.populate) == (p, products, "bin", 0, where, ["n"], False)
    assert family.upper.name == "cost" and family.prop_ref.name == "quantity"
    ref = products.ref("x")
    assert p.solve_for(ref.quantity).base_concept is products


def test_unsupported_types_draw_no_number(model, products):
    p = Problem(model)
    for bad in ("binary", 3):
        with pytest.raises(ValueError, match=f"^Unsupported variable type: {bad}$"):
            p.solve_for(products.quantity, type=bad)
    assert p._next_var_name() == "Variable_1"


def test_refusals_after_the_draw_use_up_a_number(model, products):
    Shop = model.Concept("Shop")
    sells = model.Relationship(f"{Shop} sells {products}")
    p = Problem(model)
    with pytest.raises(TypeError) as info:
        p.solve_for(sells(Shop, products))
    assert str(info.value).splitlines() == [
        "solve_for received a CALLED property -- `sells(...)`. Calling a property that spans two concepts (plus an "
        "extra index role beyond its value) builds a relationship call this cannot resolve to a single row set. Pass "
        "the property UNCALLED and express the indexing with where=:",
        "    problem.solve_for(Concept.sells, lower=..., where=[...])",
        "Variables indexed by an extra role beyond a property's 2 concepts + value are not supported yet."]
    for value, cls in ((products, "Concept"), (5, "int")):
        with pytest.raises(TypeError, match=r"^solve_for expects a concept property reference \(e\.g\., "
                                            r"Concept\.property\), got " + cls + "$"):
            p.solve_for(value)
    assert p.solve_for(products.quantity).name == "Variable_4" and p.variables[0].name == "Variable_4"


def concept_less(reading, name="amount"):
    return types.SimpleNamespace(fstring=reading, concepts_and_roles=[], name=name)


def test_a_property_without_a_concept_is_refused_with_a_hint():
    p = Problem(types.SimpleNamespace(con=None, _prescriptive_var_seq=0))
    with pytest.raises(TypeError) as info:
        p.solve_for(concept_less("{Primitive:Integer:day} pays {Primitive:Float:amount}"))
    assert str(info.value).splitlines() == [
        "solve_for received `amount`, declared as f\"{Integer:day} pays {Float:amount}\" -- a property with no Concept "
        "in it. A variable is created per row of the property's owning concept, and this one has no owner, so there "
        "are no rows to create variables over.",
        "Declare what it is indexed by as a concept, and hang the value off it:",
        "    Day = model.Concept(\"Day\", identify_by={\"day\": Integer})",
        "    Day.amount = model.Property(f\"{Day} has {Float:amount}\")",
        "    problem.solve_for(Day.amount, type=...)",
        "Variables over a concept-less property are not supported."]
    with pytest.raises(TypeError) as info:
        p.solve_for(concept_less("{Primitive:Float} total", name="total"))
    assert str(info.value).splitlines()[1:] == ["Variables over a concept-less property are not supported."]
    assert "solve_for received `total`, declared as f\"{Float} total\"" in str(info.value)


# -- constraints ---------------------------------------------------------------------------------------


def test_a_plain_condition_leaves_the_requirements_alone(model, products):
    model.require(products.cost > 0, "positive")
    p = Problem(model)
    condition = products.quantity >= 1
    c = p.satisfy(condition)
    assert isinstance(c, ProblemConstraint) and p.constraints == [c]
    assert c.constraint_expr is condition and c.default_filters == [] and c.keyed_by == {}
    assert [r[0] for r in model._requirements] == ["positive"] and "positive" in model.constraints


def test_a_handle_takes_every_tuple_of_its_name(model, products):
    model.require(products.cost > 0, "twice")
    handle = model.require(products.cost > 1, "twice")
    kept = model.require(products.cost < 9, "kept")
    c = Problem(model).satisfy(handle)
    assert [r[0] for r in model._requirements] == ["kept"] and list(model.constraints) == ["kept"]
    assert text(c.constraint_expr) == text(products.cost > 1) and kept.req_tuple in model._requirements


def same(items, expected):
    return len(items) == len(expected) and all(a is b for a, b in zip(items, expected))


def text(expr):
    from kelvo_duckdb.compiler.ast_serializer import serialize_node

    return serialize_node(expr)


def test_a_narrowed_handle_keeps_its_filters_less_negations(model, products):
    from kelvo_duckdb import not_

    handle = model.require(products.quantity <= products.stock, "cap")
    narrowing = products.cost > 1
    handle.where(narrowing, not_(products.stock == 0))
    c = Problem(model).satisfy(handle)
    # The violation query's own filters (its concept, the negated condition) and the narrowing, less negations.
    assert same(c.default_filters, [products, narrowing]) and model._requirements == []
    assert text(c.constraint_expr) == text(products.quantity <= products.stock)


def test_a_query_or_a_model_takes_the_latest_requirement(model, products):
    from kelvo_duckdb import not_

    for n in ("r1", "r2", "r3"):
        model.require(products.cost > 0, n)
    keep, drop = products.cost > 2, not_(products.stock == 1)
    query = model.where(keep, drop)
    p = Problem(model)
    by_query = p.satisfy(query)
    assert same(by_query.default_filters, [keep]) and [r[0] for r in model._requirements] == ["r1", "r2"]
    assert "r3" not in model.constraints
    by_model = p.satisfy(model)
    assert by_model.default_filters == [] and [r[0] for r in model._requirements] == ["r1"]
    assert model._schema_dirty is True


def test_a_model_without_requirements_is_refused(model, products):
    p = Problem(model)
    with pytest.raises(ValueError, match=r"^satisfy\(\) called with Model/Query but no requirement was registered\.$"):
        p.satisfy(model)
    assert p.constraints == []


def test_a_list_gives_constraints_in_order_sharing_name_and_keys(model, products):
    first, second = model.require(products.cost > 0, "a"), model.require(products.cost < 9, "b")
    made = Problem(model).satisfy([first, second], keyed_by={"sku": T.String})
    assert [list(c.keyed_by) for c in made] == [["sku"], ["sku"]] and model._requirements == []
    assert [text(c.constraint_expr) for c in made] == [text(products.cost > 0), text(products.cost < 9)]


# -- the objective, the solve and the reports ---------------------------------------------------------


@pytest.mark.parametrize("first, second, shown", [
    (("minimize", None), ("maximize", "profit"), "minimize, name=None"),
    (("minimize", "c"), ("minimize", None), "minimize, name='c'"),
    (("maximize", "it's"), ("minimize", None), "maximize, name=\"it's\""),
])
def test_one_objective_per_problem(model, products, first, second, shown):
    p = Problem(model)
    made = getattr(p, first[0])(products.cost, name=first[1])
    assert isinstance(made, ProblemObjective) and (made.problem, made.sense, made.name) == (p, first[0], first[1])
    with pytest.raises(ValueError) as info:
        getattr(p, second[0])(products.cost, name=second[1])
    assert str(info.value) == ("Problem already has an objective (" + shown + "); only a single minimize()/maximize() "
                               "call per Problem is supported -- combine multiple goals into one expression instead "
                               "of calling this twice.")
    assert p.objectives == [made]


def test_counts_and_display(model, products, capsys):
    p = Problem(model)
    p.display()
    assert (p.num_variables(), p.num_constraints(), p.num_min_objectives(), p.num_max_objectives()) == (0, 0, 0, 0)
    p.solve_for(products.quantity)
    p.satisfy(products.quantity >= 0)
    p.satisfy(products.quantity <= 9)
    p.minimize(products.cost)
    p.display()
    assert (p.num_variables(), p.num_constraints(), p.num_min_objectives(), p.num_max_objectives()) == (1, 2, 1, 0)
    # A family holds a decision variable per instance its where= conditions choose.
    p.solve_for(products.cost, where=[products.stock > 0])
    p.display()
    assert capsys.readouterr().out == ("Problem: 0 variables (0 decision variables), 0 constraints\n"
                                       "Problem: 1 variables (3 decision variables), 2 constraints\n"
                                       "Problem: 2 variables (5 decision variables), 2 constraints\n")


METHODS = ["solve_for", "satisfy", "minimize", "maximize", "solve", "solve_info", "termination_status",
           "num_variables", "num_constraints", "num_min_objectives", "num_max_objectives", "display", "verify"]


@pytest.mark.parametrize("name", METHODS)
def test_every_method_says_what_it_does_where_help_reads_it(name):
    rendered = pydoc.render_doc(getattr(Problem, name))
    own = pydoc.getdoc(getattr(Problem, name)).split("\n\n", 1)
    # The first paragraph is the signature; a sentence of the method's own follows.
    assert own[0].startswith(name + "(") and len(own) == 2 and len(own[1]) > 40
    assert own[1].splitlines()[0] in rendered


def test_the_help_of_the_class_and_of_the_options_a_user_chooses():
    assert "solve_for" in pydoc.getdoc(Problem) and "satisfy" in pydoc.getdoc(Problem)
    solve_for = pydoc.getdoc(Problem.solve_for)
    assert all(f'"{t}"' in solve_for for t in ("cont", "int", "bin"))
    solve = pydoc.getdoc(Problem.solve)
    assert all(option + ":" in solve for option in ("conflict", "solution_limit", "time_limit_sec", "sensitivity"))


def test_before_any_solve(model):
    p = Problem(model)
    assert p.termination_status() == "UNDEFINED"
    with pytest.raises(ValueError, match=r"^No solve results available\. Call solve\(\) first\.$"):
        p.solve_info()


@pytest.mark.parametrize("name, shown", [("HiGHS", "HiGHS"), (None, "None"), ("cbc", "cbc")])
def test_other_solvers_are_refused_before_anything(model, products, solver, name, shown):
    p = Problem(model)
    model._writing_solution = False
    with pytest.raises(ValueError, match=f"^Solver '{shown}' is not supported. VESK only supports the 'highs' solver.$"):
        p.solve(name)
    assert solver.calls == [] and model._writing_solution is False


def test_minizinc_solves_as_the_default(model, products, solver):
    p = Problem(model)
    family = p.solve_for(products.quantity)
    solver.rows = [variable_row(family, "c", 1.0), status_row("OPTIMAL", 1.0)]
    p.solve("minizinc")
    assert p.termination_status() == "OPTIMAL" and family.solved_values == {"c": 1.0}
    assert solver.calls[0]["writing"] is True and model._writing_solution is False


def test_the_flag_is_the_solving_threads_and_cleared_on_failure(model, products, solver, monkeypatch):
    p = Problem(model)
    p.solve_for(products.quantity)
    p.satisfy(products.quantity + 1)
    with pytest.raises(TypeError, match="^Constraint must be a comparison expression"):
        p.solve()
    assert model._writing_solution is False

    seen = {}

    def other_thread():
        seen["other"] = model._writing_solution

    def solve_rows(problem, *args):
        # The solve's own writes leave the rules clean; the flag is not another thread's.
        model.datalog_dirty = False
        model.con.execute("UPDATE product SET cost = cost")
        seen["own"], seen["own_dirty"] = model._writing_solution, model.datalog_dirty
        t = threading.Thread(target=other_thread)
        t.start()
        t.join()
        return []

    p.constraints.clear()
    monkeypatch.setattr(pc, "_solve_rows", solve_rows)
    p.solve()
    assert seen == {"own": True, "own_dirty": False, "other": False}
    assert model._writing_solution is False
    model.con.execute("UPDATE product SET cost = cost")
    assert model.datalog_dirty is True


def test_verify(model, products, capsys):
    p = Problem(model)
    passing = model.require(products.cost > 0, "positive")
    violated = model.require(products.cost > 2, "dear")
    p.satisfy(violated)
    assert "dear" not in model.constraints
    p.verify()
    with pytest.raises(ValueError, match="^Requirement 'dear' violated$"):
        p.verify(passing, violated, passing)
    line = capsys.readouterr().out
    assert line.startswith("VIOLATED REQUIREMENT: dear condition: ") and line.count("\n") == 1
    assert " SQL: " in line and "result: [{" in line and "'a_1'" in line
    with pytest.raises(ValueError, match="^Requirement 'dear' violated$"):
        p.verify(violated, passing)
    assert capsys.readouterr().out.count("VIOLATED") == 1
