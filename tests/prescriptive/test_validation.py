"""What a solve refuses before it serialises anything, and where each family's solved values are
written: the join condition, the column and the concept tables."""
import pytest

import kelvo_duckdb as kd
from kelvo_duckdb import not_, types as T
from kelvo_duckdb.expression import Expression, FunctionCallExpression
from kelvo_duckdb.reasoners.prescriptive import (Problem, all_different, implies, special_ordered_set_type_1,
                                                 special_ordered_set_type_2)
from kelvo_duckdb.reasoners.prescriptive.prescriptive_compiler import (_resolve_populate_target,
                                                                       _validate_constraints, _validate_variables)

COMPARISON = "Constraint must be a comparison expression (<=, >=, ==, !=, <, >)"
ANTECEDENT = "implies() antecedent must be a binary comparison (e.g. x == 1)"
CONSEQUENT = "implies() consequent must be a comparison constraint (<=, >=, ==, !=, <, >)"
SOS = "special_ordered_set_type_1/2() requires exactly one variable argument"

CASES = [
    ("all different", lambda P: all_different(P.quantity), None),
    ("all different over keys", lambda P: all_different(P.ref("k"), P.quantity), None),
    ("compared aggregate", lambda P: kd.sum(P.quantity) <= 3, None),
    ("sos1", lambda P: special_ordered_set_type_1(P.quantity), None),
    ("sos2", lambda P: special_ordered_set_type_2(P.quantity), None),
    ("not equal", lambda P: P.quantity != 2, None),
    ("implication", lambda P: implies(P.quantity == 1, P.stock <= 3), None),
    ("implication with =", lambda P: implies(Expression(P.quantity, "=", 1), P.stock > 3), None),
    ("bare sum", lambda P: kd.sum(P.quantity), (TypeError, "Constraint must be an expression")),
    ("bare count", lambda P: kd.count(P.quantity), (TypeError, "Constraint must be an expression")),
    ("sos2 of two", lambda P: FunctionCallExpression("sos2", [P.quantity, P.stock]), (ValueError, SOS)),
    ("sos1 of none", lambda P: FunctionCallExpression("sos1", []), (ValueError, SOS)),
    ("other function", lambda P: FunctionCallExpression("abs", [P.quantity]),
     (TypeError, "Constraint must be an expression")),
    ("negation", lambda P: not_(P.quantity == 1), (TypeError, "Constraint must be an expression")),
    ("member", lambda P: P.quantity, (TypeError, "Constraint must be an expression")),
    ("value", lambda P: 3, (TypeError, "Constraint must be an expression")),
    ("arithmetic", lambda P: P.quantity + 1, (TypeError, COMPARISON)),
    ("antecedent >=", lambda P: implies(P.quantity >= 1, P.stock <= 3), (ValueError, ANTECEDENT)),
    ("consequent +", lambda P: implies(P.quantity == 1, P.stock + 3), (ValueError, CONSEQUENT)),
    ("consequent negation", lambda P: implies(P.quantity == 1, not_(P.stock <= 3)), (ValueError, CONSEQUENT)),
    ("consequent implication", lambda P: implies(P.quantity == 1, implies(P.stock == 1, P.stock <= 3)),
     (ValueError, CONSEQUENT)),
]


@pytest.mark.parametrize("label, build, refused", CASES, ids=[c[0] for c in CASES])
def test_constraint_validation(model, products, label, build, refused):
    p = Problem(model)
    p.satisfy(products.quantity >= 0)
    p.satisfy(build(products))
    if refused is None:
        assert _validate_constraints(p.constraints) is None
        return
    with pytest.raises(refused[0]) as info:
        _validate_constraints(p.constraints)
    assert str(info.value) == refused[1]


def test_the_first_refused_constraint_is_named(model, products):
    p = Problem(model)
    p.satisfy(products.quantity + 1)
    p.satisfy(kd.sum(products.quantity))
    with pytest.raises(TypeError, match=r"^Constraint must be a comparison expression"):
        _validate_constraints(p.constraints)


def test_a_family_without_instances_is_refused(model, products):
    p = Problem(model)
    p.solve_for(products.quantity, where=[products.cost > 2])
    p.solve_for(products.stock, where=[products.cost > 100])
    with pytest.raises(ValueError) as info:
        _validate_variables(p.variables)
    assert str(info.value) == ("Problem has 0 variable instances for variable on Product. Make sure your where= "
                               "filters match active data.")
    assert _validate_variables(p.variables[:1]) is None


def test_a_concept_without_identity_is_counted_by_its_id(model):
    Plain = model.Concept("Plain")
    Plain.x = model.Property(f"{Plain} has {T.Float:x}")
    p = Problem(model)
    p.solve_for(Plain.x)
    with pytest.raises(ValueError, match="variable on Plain"):
        _validate_variables(p.variables)
    model.define(Plain.new(x=1.0))
    model.flush_and_evaluate()
    assert _validate_variables(p.variables) is None


def identity_text(*parts):
    """A composite identity's text: each part as text, "\\" and "_" escaped, joined by "_"."""
    return "_".join(str(p).replace("\\", "\\\\").replace("_", "\\_") for p in parts)


def test_the_join_condition_of_a_composite_identity(model):
    # Text parts and whole-number parts alike: each key text of a solution finds its own row only.
    Stock = model.Concept("Stock", identify_by={"region": T.String, 'sk"u': T.Integer})
    Stock.level = model.Property(f"{Stock} has {T.Float:level}")
    rows = [("a_1", 2), ("a", 12), ("b\\", 3), ("a\\_1", 2), ("a_12", -1)]
    model.define(*[Stock.new(region=r, **{'sk"u': k}) for r, k in rows])
    model.flush_and_evaluate()
    join, column, targets = _resolve_populate_target(Problem(model).solve_for(Stock.level))
    assert join.startswith("CONCAT_WS('_', ") and join.endswith(" = sol.key_id AND sol.sol_index = 0")
    assert column == "level" and targets == [Stock]
    for region, sku in rows:
        found = model.con.execute(f'SELECT tbl.region, tbl."sk""u" FROM "stock" tbl, (SELECT 0 AS sol_index, ? AS '
                                  f'key_id) sol WHERE {join}', [identity_text(region, sku)]).fetchall()
        assert found == [(region, sku)]


def test_the_join_condition_of_one_key_or_none(model, products):
    Plain = model.Concept("Plain")
    Plain.x = model.Property(f"{Plain} has {T.Float:x}", column_name="x_col")
    join, column, _ = _resolve_populate_target(Problem(model).solve_for(products.quantity))
    assert (join, column) == ('tbl."sku" = sol.key_id AND sol.sol_index = 0', "quantity")
    join, column, targets = _resolve_populate_target(Problem(model).solve_for(Plain.x))
    assert (join, column, targets) == ('tbl."id" = sol.key_id AND sol.sol_index = 0', "x_col", [Plain])


def test_every_concept_holding_the_member_is_written(model):
    Base = model.Concept("Base", identify_by={"bid": T.Integer})
    Base.level = model.Property(f"{Base} has {T.Float:level}")
    Child = model.Concept("Child", extends=[Base])
    Other = model.Concept("Other", identify_by={"oid": T.Integer})
    Other.level = model.Property(f"{Other} has {T.Float:level}")
    _, _, targets = _resolve_populate_target(Problem(model).solve_for(Child.level))
    # In the model's order; the base concept, holding it too, stands once; Other's own member is another.
    assert targets == [Base, Child]
