"""Problems declared through the modelling language (solve_for, satisfy, minimize or maximize,
solve), solved end to end and checked against scipy on the same data: the outcome, the values
written back to their rows and the constraint tables."""
import itertools

import numpy as np
import pytest

import kelvo_duckdb as kd
from kelvo_duckdb.reasoners.prescriptive import Problem, implies
from kelvo_duckdb.std import aggregates as agg

scipy_optimize = pytest.importorskip("scipy.optimize", reason="the independent solves need SciPy")


def declare(model, name, keys, columns, rows):
    c = model.Concept(name, identify_by=keys)
    for column in columns:
        setattr(c, column, model.Property(f"{c} has {kd.Float:{column}}"))
    names = list(keys) + list(columns)
    for row in rows:
        values = dict(zip(names, row))
        model.con.execute(f'INSERT INTO "{name.lower()}" ({", ".join(values)}) VALUES ({", ".join("?" * len(values))})',
                          list(values.values()))
    return c


WEIGHTS = [12.0, 7.0, 11.0, 8.0, 9.0]
VALUES = [24.0, 13.0, 23.0, 15.0, 16.0]


@pytest.fixture
def knapsack(model):
    item = declare(model, "Item", {"id": kd.Integer}, ["weight", "value", "pick"],
                   [(k + 1, w, v) for k, (w, v) in enumerate(zip(WEIGHTS, VALUES))])
    p = Problem(model)
    x = p.solve_for(item.pick, type="bin")
    cap = p.satisfy(agg.sum(item.weight * item.pick) <= 26)
    p.maximize(agg.sum(item.value * item.pick))
    return model, p, x, cap


def picks(model):
    return dict(model.con.execute('SELECT id, pick FROM "item" ORDER BY id').fetchall())


def test_a_knapsack_is_solved_and_written_back(knapsack):
    model, p, x, cap = knapsack
    p.solve()
    ref = scipy_optimize.milp(-np.array(VALUES), integrality=np.ones(5), bounds=scipy_optimize.Bounds(0, 1),
                              constraints=scipy_optimize.LinearConstraint([WEIGHTS], -np.inf, 26))
    info = p.solve_info()
    assert info.termination_status == "OPTIMAL"
    assert info.objective_value == pytest.approx(-ref.fun, rel=1e-9)
    written = picks(model)
    assert x.solved_values == {str(k): v for k, v in written.items()}
    assert sum(v * written[k + 1] for k, v in enumerate(VALUES)) == pytest.approx(-ref.fun)
    # The constraint without keys has its one row, under the key 0.
    assert model.con.execute(f'SELECT * FROM "{cap.table_name}"').fetchall() == [("0", None, 0.0)]


def test_the_second_solution_is_read_through_values(knapsack):
    model, p, x, _ = knapsack
    with pytest.raises(ValueError, match="solved values of variable_1 are not available: solve the problem on this "
                                         "connection first"):
        model.select(x.base_concept.id, x.values(0, x.base_concept)).to_df()
    p.solve(solution_limit=3)
    assert p.solve_info().termination_status == "SOLUTION_LIMIT" and p.solve_info().num_points == 3
    stored = model.con.execute("SELECT key_id, val FROM vesk_sol_variable_1 WHERE sol_index = 1").fetchall()
    Item = x.base_concept
    frame = model.select(Item.id, x.values(1, Item)).to_df()
    assert sorted((str(int(a)), b) for a, b in frame.itertuples(index=False)) == sorted(stored)
    # Three distinct solutions, the first the optimum; the concept column holds the first.
    solutions = [tuple(r[0] for r in model.con.execute(
        "SELECT val FROM vesk_sol_variable_1 WHERE sol_index = ? ORDER BY key_id", [s]).fetchall()) for s in range(3)]
    assert len(set(solutions)) == 3
    assert solutions[0] == tuple(picks(model)[k] for k in range(1, 6))


def test_a_solve_that_finds_nothing_clears_the_values_the_last_one_wrote(knapsack):
    model, p, x, _ = knapsack
    p.solve()
    first = picks(model)
    assert set(first.values()) == {0.0, 1.0}
    # Six picks of five items: nothing to write, and the first solve's values are cleared.
    p.satisfy(agg.sum(x.base_concept.pick) >= 6)
    p.solve()
    assert p.solve_info().termination_status == "INFEASIBLE"
    assert picks(model) == {k: None for k in first}
    # The family still describes the solve that wrote them.
    assert x.solved_values == {str(k): v for k, v in first.items()}


CAP = [20.0, 30.0, 25.0]
FIXED = [100.0, 150.0, 120.0]
DEMAND = [10.0, 15.0, 12.0, 8.0]
COST = [[4.0, 6.0, 9.0, 5.0], [5.0, 3.0, 4.0, 7.0], [8.0, 5.0, 3.0, 2.0]]


def test_a_transport_mip_keyed_by_plant_and_customer(model):
    plant = declare(model, "Plant", {"id": kd.Integer}, ["cap", "fixed", "open"],
                    [(p + 1, c, f) for p, (c, f) in enumerate(zip(CAP, FIXED))])
    customer = declare(model, "Customer", {"id": kd.Integer}, ["demand"], [(c + 1, d) for c, d in enumerate(DEMAND)])
    lane = declare(model, "Lane", {"plant": kd.Integer, "customer": kd.Integer}, ["cost", "flow"],
                   [(p + 1, c + 1, COST[p][c]) for p in range(3) for c in range(4)])
    p = Problem(model)
    p.solve_for(lane.flow, lower=0)
    p.solve_for(plant.open, type="bin")
    supply = p.satisfy(agg.sum(lane.flow).where(lane.plant == plant.id) <= plant.cap * plant.open,
                       keyed_by={"plant": plant})
    demand = p.satisfy(agg.sum(lane.flow).where(lane.customer == customer.id) >= customer.demand,
                       keyed_by={"customer": customer})
    p.minimize(agg.sum(lane.cost * lane.flow) + agg.sum(plant.fixed * plant.open))
    p.solve()
    n = 15
    a, lo, hi = [], [], []
    for k in range(3):
        row = np.zeros(n)
        row[k * 4:(k + 1) * 4], row[12 + k] = 1, -CAP[k]
        a.append(row), lo.append(-np.inf), hi.append(0)
    for c in range(4):
        row = np.zeros(n)
        row[[k * 4 + c for k in range(3)]] = 1
        a.append(row), lo.append(DEMAND[c]), hi.append(np.inf)
    ref = scipy_optimize.milp(np.array([COST[k][c] for k in range(3) for c in range(4)] + FIXED),
                              integrality=[0] * 12 + [1] * 3,
                              bounds=scipy_optimize.Bounds([0] * n, [np.inf] * 12 + [1] * 3),
                              constraints=scipy_optimize.LinearConstraint(a, lo, hi))
    assert p.solve_info().objective_value == pytest.approx(ref.fun, rel=1e-9)
    # One row per key in each constraint table; flows meet every demand and use only open plants.
    assert [r[0] for r in model.con.execute(f'SELECT plant FROM "{supply.table_name}" ORDER BY 1').fetchall()] == \
        [1, 2, 3]
    assert [r[0] for r in model.con.execute(f'SELECT customer FROM "{demand.table_name}" ORDER BY 1').fetchall()] == \
        [1, 2, 3, 4]
    opened = dict(model.con.execute('SELECT id, open FROM "plant"').fetchall())
    for k, c, f in model.con.execute('SELECT plant, customer, flow FROM "lane"').fetchall():
        assert f >= 0 and (f == 0 or opened[k] == 1)
    got = dict(model.con.execute('SELECT customer, sum(flow) FROM "lane" GROUP BY 1').fetchall())
    assert all(got[c + 1] >= DEMAND[c] - 1e-9 for c in range(4))


def test_keys_of_every_type_are_written_back_to_exactly_their_rows(model):
    word = declare(model, "Word", {"w": kd.String}, ["x"], [("a_b",), ("c\\d",), ("a\\_b",)])
    day = declare(model, "Day", {"d": kd.Date}, ["x"], [("2024-01-02",), ("2024-02-29",)])
    cell = declare(model, "Cell", {"r": kd.String, "c": kd.Integer}, ["x", "weight"],
                   [("a_1", 2, None, 1.0), ("a", 12, None, 2.0), ("b\\", 3, None, 3.0)])
    p = Problem(model)
    for concept in (word, day, cell):
        p.solve_for(concept.x, lower=0, upper=1)
    p.satisfy(agg.sum(cell.x) <= 2)
    # Each row its own value: the text, the date and the composite key each reach one row only.
    p.maximize(agg.sum(word.x) + agg.sum(day.x) + agg.sum(cell.weight * cell.x))
    p.solve()
    assert p.solve_info().termination_status == "OPTIMAL"
    assert sorted(model.con.execute('SELECT w, x FROM "word"').fetchall()) == [("a\\_b", 1.0), ("a_b", 1.0),
                                                                                ("c\\d", 1.0)]
    assert [r[0] for r in model.con.execute('SELECT x FROM "day"').fetchall()] == [1.0, 1.0]
    assert sorted(model.con.execute('SELECT r, c, x FROM "cell"').fetchall()) == [("a", 12, 1.0), ("a_1", 2, 0.0),
                                                                                  ("b\\", 3, 1.0)]


def test_a_solve_inside_a_transaction_sees_its_rows_and_rolls_back_with_it(knapsack):
    model, p, x, _ = knapsack
    model.con.execute("BEGIN")
    model.con.execute('INSERT INTO "item" (id, weight, value) VALUES (6, 1, 100)')
    p.solve()
    assert picks(model)[6] == 1.0
    model.con.execute("ROLLBACK")
    assert 6 not in picks(model)
    assert all(v is None for v in picks(model).values())


def test_an_infeasible_problem_marks_its_conflict_in_the_constraint_tables(model, caplog):
    item = declare(model, "Item", {"id": kd.Integer}, ["qty"], [(1,), (2,)])
    p = Problem(model)
    p.solve_for(item.qty, lower=0, upper=100)
    low = p.satisfy(agg.sum(item.qty) >= 60, name="low")
    high = p.satisfy(agg.sum(item.qty) <= 5, name="high")
    each = p.satisfy(item.qty <= 50, name="each", keyed_by={"item": item})
    p.minimize(agg.sum(item.qty))
    with caplog.at_level("WARNING", logger="kelvo_duckdb.reasoners.prescriptive"):
        p.solve()
    # Nothing searched for: the summary does not say no conflict exists, and the log says why nothing came.
    assert p.solve_info().conflict_status == "CONFLICT_NOT_SEARCHED" and p.solve_info().objective_value is None
    assert ["termination status INFEASIBLE" in r.getMessage() for r in caplog.records] == [True]
    p.solve(conflict=True)
    info = p.solve_info()
    assert info.termination_status == "INFEASIBLE" and info.conflict_status == "CONFLICT_FOUND"
    # Integer variables whose relaxation is feasible: no conflict among the rows to search for.
    half = Problem(model)
    half.solve_for(item.qty, type="bin")
    half.satisfy(agg.sum(item.qty) == 1.5)
    half.solve(conflict=True)
    assert (half.termination_status(), half.solve_info().conflict_status) == ("INFEASIBLE", "CONFLICT_NOT_SEARCHED")
    flags = {c.name: [r[0] for r in model.con.execute(f'SELECT in_conflict FROM "{c.table_name}"').fetchall()]
             for c in (low, high, each)}
    assert flags == {"low": [1], "high": [1], "each": [None, None]}


def test_special_constraints_through_the_language(model):
    slot = declare(model, "Slot", {"id": kd.Integer}, ["value", "x", "on"],
                   [(1, 3.0), (2, 8.0), (3, 5.0), (4, 7.0)])
    p = Problem(model)
    p.solve_for(slot.x, type="int", lower=0, upper=5)
    p.solve_for(slot.on, type="bin")
    p.satisfy(agg.sum(slot.x) <= 7)
    p.satisfy(implies(slot.on == 1, slot.x <= 1), keyed_by={"slot": slot})
    p.maximize(agg.sum(slot.value * slot.x) + agg.sum(6 * slot.on))
    p.solve()
    value = [3.0, 8.0, 5.0, 7.0]
    expected = max(sum(v * x + 6 * y for v, x, y in zip(value, xs, ys))
                   for xs in itertools.product(range(6), repeat=4) if sum(xs) <= 7
                   for ys in itertools.product([0, 1], repeat=4) if all(x <= 1 or not y for x, y in zip(xs, ys)))
    assert p.solve_info().objective_value == pytest.approx(expected)


def test_a_non_linear_constraint_is_refused_and_nothing_is_written(knapsack):
    model, p, x, _ = knapsack
    p.satisfy(agg.sum(x.base_concept.pick * x.base_concept.pick) <= 2)
    with pytest.raises(Exception, match="a product of two decision variables is not linear"):
        p.solve()
    assert all(v is None for v in picks(model).values())
    with pytest.raises(ValueError, match="No solve results available"):
        p.solve_info()


@pytest.mark.parametrize("builder,keep", [
    ("all_different", lambda xs: len(set(xs)) == 4),
    ("special_ordered_set_type_1", lambda xs: sum(1 for v in xs if v) <= 1),
    ("special_ordered_set_type_2", lambda xs: sum(1 for v in xs if v) <= 2 and
     all(abs(i - j) == 1 for i in range(4) for j in range(i) if xs[i] and xs[j])),
])
def test_the_constraint_builders_match_brute_force(model, builder, keep):
    from kelvo_duckdb.reasoners import prescriptive

    slot = declare(model, "Slot", {"id": kd.Integer}, ["value", "x"], [(1, 3.0), (2, 8.0), (3, 5.0), (4, 7.0)])
    p = Problem(model)
    p.solve_for(slot.x, type="int", lower=0, upper=5)
    p.satisfy(agg.sum(slot.x) <= 7)
    p.satisfy(getattr(prescriptive, builder)(slot.x))
    p.maximize(agg.sum(slot.value * slot.x))
    p.solve()
    value = [3.0, 8.0, 5.0, 7.0]
    expected = max(sum(v * x for v, x in zip(value, xs)) for xs in itertools.product(range(6), repeat=4)
                   if sum(xs) <= 7 and keep(xs))
    assert p.solve_info().objective_value == pytest.approx(expected)
    xs = [r[0] for r in model.con.execute('SELECT x FROM "slot" ORDER BY id').fetchall()]
    assert keep(xs) and sum(xs) <= 7


def bad_knapsack(model, weight, typ="bin", formula=None, objective=None):
    """A knapsack whose second item weighs `weight`; its problem, not yet solved."""
    item = declare(model, "Item", {"id": kd.Integer}, ["weight", "value", "pick"],
                   [(1, 3.0, 5.0), (2, weight, 4.0), (3, 2.0, 1.0)])
    p = Problem(model)
    p.solve_for(item.pick, type=typ, lower=0, upper=3)
    p.satisfy((formula or (lambda i: agg.sum(i.weight * i.pick) <= 4))(item), name="cap")
    p.maximize((objective or (lambda i: agg.sum(i.value * i.pick)))(item))
    return p


@pytest.mark.parametrize("weight,options,message", [
    (float("nan"), {}, "vesk problem error: constraint 'cap''s coefficient is NULL or NaN for key 2"),
    (None, {}, "vesk problem error: constraint 'cap''s coefficient is NULL or NaN for key 2"),
    (float("inf"), {}, "vesk problem error: constraint 'cap''s coefficient is infinite for key 2"),
    (1e16, {}, "prescriptive solver: constraint 'cap' has a coefficient of 1e+16 on family 'Variable_1' key 2, beyond "
               "what HiGHS takes (below 1e+15)"),
    (float("inf"), {"formula": lambda i: i.pick <= i.weight},
     "vesk problem error: constraint 'cap''s coefficient is infinite for key 2"),
    (float("inf"), {"objective": lambda i: agg.sum(i.weight * i.pick)},
     "vesk problem error: the objective's coefficient is infinite for key 2"),
    (1e25, {"objective": lambda i: agg.sum(i.weight * i.pick)},
     "prescriptive solver: the objective's coefficient of family 'Variable_1' for key 2 is 1e+25, which HiGHS takes "
     "as infinite"),
    (2.5, {"typ": "int", "formula": lambda i: i.pick < i.weight},
     "vesk problem error: constraint 'cap' compares integers (<, > or !=) and needs whole numbers, found -2.5"),
    (1.0, {"formula": lambda i: agg.sum(i.pick * i.pick) <= 1},
     "vesk problem error: a product of two decision variables is not linear (constraint 'cap' at offset"),
], ids=["nan", "null", "inf", "beyond HiGHS", "inf right side", "inf objective", "objective beyond HiGHS",
        "fractional", "non-linear"])
def test_a_refused_solve_leaves_the_callers_transaction_as_it_was(model, weight, options, message):
    p = bad_knapsack(model, weight, **options)
    model.con.execute("CREATE TABLE kept (x INTEGER)")
    model.con.execute("BEGIN")
    model.con.execute("INSERT INTO kept VALUES (1)")
    with pytest.raises(ValueError) as caught:
        p.solve()
    assert str(caught.value).startswith(message)
    model.con.execute("COMMIT")
    assert model.con.execute("SELECT x FROM kept").fetchall() == [(1,)]
    assert [r[0] for r in model.con.execute('SELECT pick FROM "item"').fetchall()] == [None] * 3
    with pytest.raises(ValueError, match="No solve results available"):
        p.solve_info()


# ---- a constraint grounded over entities that hold no decision variable


@pytest.fixture
def week(model):
    """Ten shipments, the assignments (shipment, truck) of the week's three only."""
    ship = model.Concept("Shipment", identify_by={"sid": kd.Integer})
    model.Property(f"{ship} ships in {kd.Integer:week}")
    truck = model.Concept("Truck", identify_by={"tid": kd.Integer})
    assign = model.Concept("Assign", identify_by={"aid": kd.Integer})
    model.Property(f"{assign} of {ship:shipment}")
    model.Property(f"{assign} by {truck:truck}")
    model.Property(f"{assign} costs {kd.Float:cost}")
    model.Property(f"{assign} picked {kd.Float:x}")
    model.con.execute("INSERT INTO shipment SELECT range, CASE WHEN range < 3 THEN 12 ELSE 11 END FROM range(10)")
    model.con.execute("INSERT INTO truck VALUES (1), (2)")
    model.con.execute("INSERT INTO assign SELECT row_number() OVER (ORDER BY s, t), s, t, s + 2 * t, NULL "
                      "FROM range(3) r(s), (VALUES (1), (2)) v(t)")
    return model, ship.ref("s"), assign.ref("a")


@pytest.mark.parametrize("make, status, reads", [
    (lambda m, s, a: agg.sum(a.x).where(a.shipment == s).per(s) == 1, "INFEASIBLE", "each reads 0 == 1.0"),
    (lambda m, s, a: agg.sum(a.x).where(a.shipment == s).per(s) >= 1, "INFEASIBLE", "each reads 0 >= 1.0"),
    (lambda m, s, a: agg.sum(a.x).where(a.shipment == s).per(s) <= 1, 0.0, None),
    (lambda m, s, a: m.where(a.shipment == s).require(agg.sum(a.x).per(s) == 1), "INFEASIBLE", "each reads 0 == 1.0"),
    # the cheaper truck of each of the week's shipments 0, 1 and 2
    (lambda m, s, a: m.where(s.week == 12).require(agg.sum(a.x).where(a.shipment == s).per(s) == 1), 9.0, None),
], ids=["equal", "at-least", "at-most-holds-anyway", "scoped-by-the-link", "scoped-on-the-entity"])
def test_instances_over_no_decision_variable_that_can_never_hold_are_named(week, caplog, make, status, reads):
    m, s, a = week
    p = Problem(m)
    p.solve_for(a.x, lower=0, upper=1)
    p.satisfy(make(m, s, a), name="one_truck_each")
    p.minimize(agg.sum(a.x * a.cost))
    with caplog.at_level("WARNING", logger="kelvo_duckdb.reasoners.prescriptive"):
        p.solve("highs")
    assert p.termination_status() == (status if isinstance(status, str) else "OPTIMAL")
    said = [r.getMessage() for r in caplog.records if "over no decision variable" in r.getMessage()]
    if reads is None:
        assert said == [] and p.solve_info().objective_value == pytest.approx(status)
        return
    assert said == [f"Problem.solve: constraint 'one_truck_each' has 7 of its 10 instances over no decision variable, "
                    f"which can never hold ({reads}), so the problem has no solution. Restrict its instances to the "
                    "entities the decision variables reach with a condition on the constrained entity alone: "
                    "problem.satisfy(model.where(<condition on it>).require(<constraint>)), for example "
                    "problem.satisfy(model.where(s.week == 12).require(sum(a.x).where(a.shipment == s).per(s) == 1)); "
                    "a condition that reads the variables' entities, such as a.shipment == s, narrows only the rows "
                    "the sums read."]
