"""The parts of a problem on their own: the decision-variable family with its registrations and
its values read, the constraint concept, the objective, the solve summary and the builders."""
import pytest

import kelvo_duckdb as kd
from kelvo_duckdb import types as T
from kelvo_duckdb.aggregate_expression import AggregateExpression
from kelvo_duckdb.compiler.ast_serializer import serialize_node
from kelvo_duckdb.expression import Expression, FunctionCallExpression, PropertyReference
from kelvo_duckdb.property import ForeignKey
from kelvo_duckdb.reasoners.prescriptive import (Problem, ProblemConstraint, ProblemObjective, ProblemSolveInfo,
                                                 ProblemVariable, all_different, implies,
                                                 special_ordered_set_type_1, special_ordered_set_type_2)
from kelvo_duckdb.reasoners.prescriptive.prescriptive import ProblemVariableValuesExpression
from standins import engine_catalog


@pytest.fixture
def item(model):
    Item = model.Concept("Item", identify_by={"code": T.String})
    Item.level = model.Property(f"{Item} has {T.Float:level}")
    return Item


def test_a_family_is_a_concept_of_its_own(model, item):
    model._prescriptive_var_seq = 2
    syncs_before = len(model._extra_catalog_syncs)
    model._schema_dirty = False
    family = Problem(model).solve_for(item.level)
    assert isinstance(family, ProblemVariable) and model._concepts["Variable_3"] is family
    assert (family.name, family.table_name, family.temp_table_name, family._synced) == (
        "Variable_3", "variable_3", "vesk_sol_variable_3", False)
    link = family.properties["item"]
    assert link.is_concept_to_concept is True and isinstance(link.mapped_to, ForeignKey)
    assert link.mapped_to.column_name == "id" and link.fstring == "{Concept:Variable_3} has {Concept:Item}"
    assert isinstance(family.item, PropertyReference) and family.item.concept_ref is family
    assert family.item.prop_obj is link
    assert [(n, family.properties[n].target_type) for n in ("reduced_cost", "basis_status")] == [
        ("reduced_cost", T.Float), ("basis_status", T.String)]
    assert len(model._extra_catalog_syncs) == syncs_before + 1 and model._schema_dirty is True
    Problem(model).solve_for(item.level)
    assert len(model._extra_catalog_syncs) == syncs_before + 2
    # Nothing is made in the database until a solve.
    assert model.con.execute("SELECT count(*) FROM duckdb_tables() WHERE table_name LIKE '%variable_3'").fetchone() == (0,)


def registered(model):
    concepts = engine_catalog(model.con)["concepts"]
    return {name: (c["keys"], {r: v["mapping"] for r, v in c["relationships"].items()})
            for name, c in concepts.items() if "ariable" in name}


def test_the_family_and_its_solution_concept_are_registered_again_by_every_rebuild(model, item):
    Problem(model).solve_for(item.level)
    expected = {"Variable_1": (["id"], {"item": "FK:id"}),
                "vesk_sol_variable_1": (["key_id"], {"item": "FK:key_id"})}
    assert registered(model) == expected
    model.con.execute("SELECT vesk_clear_catalog()").fetchall()
    model._schema_dirty = True
    model.select(item.level).to_df()
    assert registered(model) == expected


def test_a_family_without_the_engine_is_still_made(model, item, monkeypatch):
    p = Problem(model)
    real = model.con.execute

    def refuse(sql, *args):
        if "vesk_register" in sql:
            raise RuntimeError("no engine")
        return real(sql, *args)

    monkeypatch.setattr(model.con, "execute", refuse, raising=False)
    family = p.solve_for(item.level)
    assert family.name == "Variable_1" and "reduced_cost" in family.properties and "item" in family.properties
    assert len(model._extra_catalog_syncs) == 1


def test_the_values_read(model, item):
    family = Problem(model).solve_for(item.level)
    v = item.ref("v")
    read = family.values(0, v)
    assert isinstance(read, ProblemVariableValuesExpression) and isinstance(read, Expression)
    assert (read.left, read.op, read.right, read.sol_index) == (family, "vesk_values", v, 0)
    assert serialize_node(read) == ("[2,vesk_values,," + serialize_node(family) + serialize_node(v) +
                                    serialize_node(0) + "]")
    same = ProblemVariableValuesExpression(family, 1, v)
    assert (same.left, same.right, same.sol_index) == (family, v, 1)


# -- constraints and the objective ----------------------------------------------------------------------


def columns(model, table):
    return model.con.execute("SELECT column_name FROM information_schema.columns WHERE table_name = ? "
                             "ORDER BY ordinal_position", [table]).fetchall()


def test_constraint_names(model, item):
    p = Problem(model)
    first = p.satisfy(item.level >= 0)
    named = p.satisfy(item.level >= 1, name="cap")
    listed = p.satisfy(item.level >= 2, name=["first", "other"])
    blank = p.satisfy(item.level >= 3, name="")
    empty = p.satisfy(item.level >= 4, name=[])
    assert [c.name for c in (first, named, listed, blank, empty)] == [
        "Constraint_1", "cap", "first", "Constraint_2", "Constraint_3"]
    assert first.table_name == "constraint_1" and p._constraint_counter == 3
    assert Problem(model).satisfy(item.level >= 0).name == "Constraint_4"


def test_a_constraint_concept_and_its_table(model, item):
    p = Problem(model)
    plain = ProblemConstraint(p, item.level >= 0)
    assert (plain.problem, plain.keyed_by, plain.default_filters, plain._synced) == (p, {}, [], False)
    assert columns(model, "constraint_1") == [("id",), ("in_conflict",), ("shadow_price",)]
    assert [plain.properties[n].target_type for n in ("in_conflict", "shadow_price")] == [T.Integer, T.Float]
    assert plain.properties["in_conflict"].fstring == "{Concept:Constraint_1} has {Primitive:Integer:in_conflict}"
    keyed = ProblemConstraint(p, item.level >= 0, "by_item", {"code": T.String, "day": T.Integer})
    # Two keys: the concept layer adds the composite identity text as "id".
    assert [c for (c,) in columns(model, "by_item")] == ["code", "day", "id", "in_conflict", "shadow_price"]
    assert plain.shadow_price == 0.0
    plain.shadow_price = 2.5
    assert plain.shadow_price == 2.5 and model.con.execute("SELECT count(*) FROM constraint_1").fetchone() == (0,)


def test_the_objective_holds_what_it_is_given(model):
    p = Problem(model)
    o = ProblemObjective(p, 3)
    assert (o.problem, o.objective_expr, o.name, o.sense) == (p, 3, None, "minimize")
    assert ProblemObjective(p, 3, "n", "anything").sense == "anything"


# -- the summary ------------------------------------------------------------------------------------------


def shown(info, capsys):
    info.display()
    return capsys.readouterr().out.splitlines()


NOT_PROVEN = ("NOT PROVEN OPTIMAL: this is the best solution found before the solve stopped ({}); any values written "
              "back to concept tables are that incumbent, not a proven optimum.")


@pytest.mark.parametrize("kwargs, lines, proven, points", [
    ({}, ["Termination Status: OPTIMAL"], (True, True), 1),
    ({"termination_status": "TIME_LIMIT", "objective_value": 4.5, "relative_gap": 0.0123},
     ["Termination Status: TIME_LIMIT", "Objective Value: 4.5",
      "Optimality Gap: 1.2300% (objective is NOT proven optimal)", NOT_PROVEN.format("TIME_LIMIT")], (False, False), 0),
    ({"termination_status": "SOLUTION_LIMIT", "objective_value": 2, "relative_gap": 0.5},
     ["Termination Status: SOLUTION_LIMIT", "Objective Value: 2",
      "Optimality Gap: 50.0000% (objective is NOT proven optimal)"], (False, True), 1),
    ({"relative_gap": 0.2, "solve_time_sec": 1.5, "conflict": True, "conflict_status": "CONFLICT_FOUND",
      "error": "boom"},
     ["Termination Status: OPTIMAL", "Conflict status: CONFLICT_FOUND", "Solve Time: 1.5000 sec", "Error: boom"],
     (True, True), 1),
    ({"termination_status": "INFEASIBLE", "relative_gap": 0.1, "solve_time_sec": 0.0, "num_points": 7},
     ["Termination Status: INFEASIBLE", "Optimality Gap: 10.0000% (objective is NOT proven optimal)"],
     (False, False), 7),
])
def test_the_summary(capsys, kwargs, lines, proven, points):
    info = ProblemSolveInfo(**kwargs)
    assert shown(info, capsys) == lines
    assert (info.is_proven_optimal, info.proven_optimal, info.num_points) == proven + (points,)


def test_the_summary_reads_its_status_live_and_copies_its_errors(capsys):
    errors = [("t.c", ValueError("bad")), ("u.d", "text")]
    info = ProblemSolveInfo("OPTIMAL", 1.0, None, None, 0.0, False, "NO_CONFLICT_EXISTS", None, False, errors, 0.25)
    errors.clear()
    assert info.relative_gap == 0.25 and len(info.write_back_errors) == 2 and info.printed_model is None
    assert shown(info, capsys)[-3:] == ["Write-back errors (2):", "  t.c: bad", "  u.d: text"]
    info.termination_status = "TIME_LIMIT"
    assert info.is_proven_optimal is False and info.proven_optimal is True and info.num_points == 1
    assert ProblemSolveInfo(write_back_errors=None).write_back_errors == []


# -- builders ---------------------------------------------------------------------------------------------


def test_the_builders(model, item):
    a, b, x = item.ref("a"), item.ref("b"), item.level
    rule = implies(a, 5)
    assert isinstance(rule, Expression) and (rule.left, rule.op, rule.right) == (a, "implies", 5)
    none, one, three = all_different(), all_different(x), all_different(a, b, x)
    assert all(isinstance(n, AggregateExpression) and n.func == "ALL_DIFFERENT" for n in (none, one, three))
    assert none.arg is None and one.arg is x and three.arg is x and three._over == [a, b]
    assert not hasattr(none, "_over") and not hasattr(one, "_over")
    assert three._per == [] and three._filters == []
    for build, name in ((special_ordered_set_type_1, "sos1"), (special_ordered_set_type_2, "sos2")):
        node = build(x)
        assert isinstance(node, FunctionCallExpression) and node.func_name == name and node.args == [x]
        assert "at most" in build.__doc__.lower()
    with pytest.raises(Exception):
        all_different("plain text")
    with pytest.raises(ValueError):
        serialize_node(all_different(3, x))
    assert kd.sum(x)._per == []
