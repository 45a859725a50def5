"""The solve driver on hand-written problem texts over a model's tables: each outcome is checked
against an independent solve of the same data (scipy's milp, linprog and linear_sum_assignment, or
brute force over a few integer columns)."""
import itertools

import numpy as np
import pytest

import kelvo_duckdb as kd
from kelvo_duckdb.reasoners.prescriptive.highs_solver import solve_problem_rows

scipy_optimize = pytest.importorskip("scipy.optimize", reason="the independent solves need SciPy")


# ---- problem text, as the library writes it


def enc(text):
    return "".join(c if c.isalnum() or c in "_." else "%%%02X" % ord(c) for c in str(text))


def op(symbol, a, b):
    return f"[2,{enc(symbol)},,{a}{b}]"


def col(prop, alias):
    return f"[1,{prop},{alias}]"


def num(v):
    return f"[5,,{enc(v)}]"


def filters(fs):
    return f"[11,,,{''.join(fs)}]" if fs else ""


def total(arg, where=()):
    return f"[6,sum,,{arg}{filters(where)}]"


def family(name, typ, concept, prop, lo=None, hi=None, where=()):
    bound = lambda b: "[5,,NULL]" if b is None else b
    return f"[6,{name},{typ},{bound(lo)}{bound(hi)}[0,{concept},Concept][1,{prop},{concept}]{filters(where)}]"


def constraint(name, formula, keys=(), where=()):
    return f"[6,{name},,{formula}{filters(where)}[12,,,{''.join('[5,,%s]' % k for k in keys)}]]"


def problem(families, constraints=(), objective=None, refs=()):
    obj = f"[6,{objective[0]},,{objective[1]}]" if objective else ""
    ref_nodes = "".join(f"[0,{alias},{concept}]" for alias, concept in refs)
    return f"[18,,,[19,,,{''.join(families)}][20,,,{''.join(constraints)}][21,,,{obj}][12,,,{ref_nodes}]]"


# ---- reading the rows


class Outcome:
    def __init__(self, rows):
        self.rows = rows
        status = [r for r in rows if r[0] == "status"]
        assert len(status) == 1
        self.status = status[0][5]
        self.objective = status[0][3]
        self.conflict = status[0][4]

    def values(self, family, sol=0):
        return {r[2]: r[3] for r in self.rows if r[0] == "variable" and r[1] == family and r[8] == sol}

    def solutions(self):
        return sorted({r[8] for r in self.rows if r[0] == "variable"})

    def constraint_rows(self, name):
        return {r[2]: (r[4], r[3]) for r in self.rows if r[0] == "constraint" and r[1] == name}

    def reduced_costs(self, family):
        return {r[2]: (r[6], r[7]) for r in self.rows if r[0] == "variable" and r[1] == family and r[8] == 0}


def solve(model, text, conflict=False, solution_limit=1, time_limit_sec=None):
    rows = solve_problem_rows(model, text, conflict, solution_limit, time_limit_sec)
    assert {r[5] for r in rows} == {rows[-1][5]}
    return Outcome(rows)


def concept(model, name, key_types, columns, rows):
    c = model.Concept(name, identify_by=key_types)
    for column in columns:
        setattr(c, column, model.Property(f"{c} has {kd.Float:{column}}"))
    names = list(key_types) + list(columns)
    marks = ", ".join("?" for _ in names)
    table = name.lower()
    for row in rows:
        model.con.execute(f'INSERT INTO "{table}" ({", ".join(names)}) VALUES ({marks})', list(row))
    return c


WEIGHTS = [12.0, 7.0, 11.0, 8.0, 9.0]
VALUES = [24.0, 13.0, 23.0, 15.0, 16.0]
CAPACITY = 26.0


@pytest.fixture
def items(model):
    concept(model, "Item", {"id": kd.Integer}, ["weight", "value", "pick", "qty", "stock"],
            [(k + 1, w, v, None, None, s) for k, (w, v, s) in enumerate(zip(WEIGHTS, VALUES, [2, 1, 0, 3, 1]))])
    return model


def knapsack(typ="bin", hi=None, cap=CAPACITY):
    return problem(
        [family("Variable_1", typ, "Item", "pick", hi=hi, lo=num(0) if hi else None)],
        [constraint("cap", op("<=", total(op("*", col("weight", "item"), col("pick", "item"))), num(cap)))],
        ("maximize", total(op("*", col("value", "item"), col("pick", "item")))),
        [("item", "Item")])


def test_a_knapsack_matches_milp(items):
    got = solve(items, knapsack())
    ref = scipy_optimize.milp(-np.array(VALUES), integrality=np.ones(5), bounds=scipy_optimize.Bounds(0, 1),
                              constraints=scipy_optimize.LinearConstraint([WEIGHTS], -np.inf, CAPACITY))
    assert got.status == "OPTIMAL"
    assert got.objective == pytest.approx(-ref.fun, rel=1e-9)
    picks = got.values("Variable_1")
    assert sum(WEIGHTS[int(k) - 1] * v for k, v in picks.items()) <= CAPACITY
    assert sum(VALUES[int(k) - 1] * v for k, v in picks.items()) == pytest.approx(got.objective)
    assert [r for r in got.rows if r[0] == "mip_gap"][0][3] == pytest.approx(0.0, abs=1e-6)


def test_integer_variables_bounded_by_data(items):
    # Each item at most its stock, as whole numbers.
    got = solve(items, knapsack("int", hi=col("stock", "item"), cap=40))
    stock = [2, 1, 0, 3, 1]
    ref = scipy_optimize.milp(-np.array(VALUES), integrality=np.ones(5), bounds=scipy_optimize.Bounds(0, stock),
                              constraints=scipy_optimize.LinearConstraint([WEIGHTS], -np.inf, 40))
    assert got.objective == pytest.approx(-ref.fun, rel=1e-9)
    assert all(v == int(v) and 0 <= v <= stock[int(k) - 1] for k, v in got.values("Variable_1").items())


def test_several_solutions_are_distinct_and_the_first_is_optimal(items):
    got = solve(items, knapsack(), solution_limit=3)
    assert got.status == "SOLUTION_LIMIT" and got.solutions() == [0, 1, 2]
    picks = [tuple(sorted(got.values("Variable_1", s).items())) for s in range(3)]
    assert len(set(picks)) == 3
    best = max(sum(v for v, x in zip(VALUES, xs) if x) for xs in itertools.product([0, 1], repeat=5)
               if sum(w for w, x in zip(WEIGHTS, xs) if x) <= CAPACITY)
    assert sum(VALUES[int(k) - 1] * v for k, v in picks[0]) == pytest.approx(best)
    for p in picks:
        assert sum(WEIGHTS[int(k) - 1] * v for k, v in p) <= CAPACITY
    # Only sensitivity of the first solution is given.
    assert all(r[6] is None and r[7] is None for r in got.rows if r[0] == "variable" and r[8] > 0)


def test_enumeration_stops_when_no_solution_is_left(items):
    # Room for item 2 alone: {} and {2} are all there is.
    got = solve(items, knapsack(cap=7.5), solution_limit=5)
    assert got.status == "OPTIMAL" and got.solutions() == [0, 1]


# ---- a production LP and its shadow prices

PROFIT = [3.0, 5.0, 4.0]
USE_A = [1.0, 2.0, 1.0]
USE_B = [3.0, 1.0, 2.0]


def production(cap_a=40.0, cap_b=60.0):
    make = col("make", "product")
    return problem(
        [family("Variable_1", "cont", "Product", "make", lo=num(0))],
        [constraint("a", op("<=", total(op("*", col("use_a", "product"), make)), num(cap_a))),
         # Data on the left: the row turns round, and its shadow price is still per unit of capacity.
         constraint("b", op(">=", num(cap_b), total(op("*", col("use_b", "product"), make))))],
        ("maximize", total(op("*", col("profit", "product"), make))),
        [("product", "Product")])


@pytest.fixture
def products(model):
    concept(model, "Product", {"id": kd.Integer}, ["profit", "use_a", "use_b", "make"],
            [(k + 1, p, a, b, None) for k, (p, a, b) in enumerate(zip(PROFIT, USE_A, USE_B))])
    return model


def test_a_production_lp_with_shadow_prices(products):
    got = solve(products, production())
    ref = scipy_optimize.linprog(-np.array(PROFIT), A_ub=[USE_A, USE_B], b_ub=[40, 60], bounds=(0, None))
    assert got.status == "OPTIMAL"
    assert got.objective == pytest.approx(-ref.fun, rel=1e-9)
    shadow = {name: got.constraint_rows(name)[""][1] for name in ("a", "b")}
    # linprog's marginals are d(-profit)/d(b); ours the change of the optimum itself.
    assert shadow["a"] == pytest.approx(-ref.ineqlin.marginals[0], abs=1e-9)
    assert shadow["b"] == pytest.approx(-ref.ineqlin.marginals[1], abs=1e-9)
    # And by finite differences of the data.
    assert solve(products, production(cap_a=41)).objective - got.objective == pytest.approx(shadow["a"], abs=1e-9)
    assert solve(products, production(cap_b=61)).objective - got.objective == pytest.approx(shadow["b"], abs=1e-9)
    rc = got.reduced_costs("Variable_1")
    assert {s for _, s in rc.values()} <= {"BASIC", "AT_LOWER", "AT_UPPER", "ZERO", "NONBASIC"}
    make = got.values("Variable_1")
    for k, (cost, status) in rc.items():
        if make[k] > 1e-9:
            assert status == "BASIC" and cost == pytest.approx(0.0, abs=1e-9)


def test_shadow_prices_of_a_minimisation_follow_the_data(products):
    # The same data as a diet: meet each requirement at least cost.
    def diet(need_a=40.0, need_b=60.0):
        make = col("make", "product")
        return problem(
            [family("Variable_1", "cont", "Product", "make", lo=num(0))],
            [constraint("a", op(">=", total(op("*", col("use_a", "product"), make)), num(need_a))),
             constraint("b", op(">=", total(op("*", col("use_b", "product"), make)), num(need_b)))],
            ("minimize", total(op("*", col("profit", "product"), make))), [("product", "Product")])

    got = solve(products, diet())
    ref = scipy_optimize.linprog(np.array(PROFIT), A_ub=-np.array([USE_A, USE_B]), b_ub=[-40, -60], bounds=(0, None))
    assert got.objective == pytest.approx(ref.fun, rel=1e-9)
    for name, changed in (("a", diet(need_a=41)), ("b", diet(need_b=61))):
        shadow = got.constraint_rows(name)[""][1]
        assert shadow > 0
        assert solve(products, changed).objective - got.objective == pytest.approx(shadow, abs=1e-9)


# ---- a transport MIP keyed by plant and by customer

CAP = [20.0, 30.0, 25.0]
FIXED = [100.0, 150.0, 120.0]
DEMAND = [10.0, 15.0, 12.0, 8.0]
COST = [[4.0, 6.0, 9.0, 5.0], [5.0, 3.0, 4.0, 7.0], [8.0, 5.0, 3.0, 2.0]]


@pytest.fixture
def transport(model):
    concept(model, "Plant", {"id": kd.Integer}, ["cap", "fixed", "open"],
            [(p + 1, c, f, None) for p, (c, f) in enumerate(zip(CAP, FIXED))])
    concept(model, "Customer", {"id": kd.Integer}, ["demand"], [(c + 1, d) for c, d in enumerate(DEMAND)])
    concept(model, "Lane", {"plant": kd.Integer, "customer": kd.Integer}, ["cost", "flow"],
            [(p + 1, c + 1, COST[p][c], None) for p in range(3) for c in range(4)])
    return model


def test_a_transport_mip_keyed_by_plant_and_customer(transport):
    flow, opened = col("flow", "lane"), col("open", "plant")
    text = problem(
        [family("Flow", "cont", "Lane", "flow", lo=num(0)), family("Open", "bin", "Plant", "open")],
        [constraint("supply", op("<=", total(flow, [op("=", col("plant", "lane"), col("id", "plant"))]),
                                 op("*", col("cap", "plant"), opened)), keys=["plant"]),
         constraint("demand", op(">=", total(flow, [op("=", col("customer", "lane"), col("id", "customer"))]),
                                 col("demand", "customer")), keys=["customer"])],
        ("minimize", op("+", total(op("*", col("cost", "lane"), flow)), total(op("*", col("fixed", "plant"), opened)))),
        [("lane", "Lane"), ("plant", "Plant"), ("customer", "Customer")])
    got = solve(transport, text)
    # Columns: 12 flows (plant-major), then 3 opening binaries.
    n = 12 + 3
    cost = np.array([COST[p][c] for p in range(3) for c in range(4)] + FIXED)
    a, lo, hi = [], [], []
    for p in range(3):
        row = np.zeros(n)
        row[p * 4:(p + 1) * 4] = 1
        row[12 + p] = -CAP[p]
        a.append(row), lo.append(-np.inf), hi.append(0)
    for c in range(4):
        row = np.zeros(n)
        row[[p * 4 + c for p in range(3)]] = 1
        a.append(row), lo.append(DEMAND[c]), hi.append(np.inf)
    ref = scipy_optimize.milp(cost, integrality=[0] * 12 + [1] * 3, bounds=scipy_optimize.Bounds(
        [0] * n, [np.inf] * 12 + [1] * 3), constraints=scipy_optimize.LinearConstraint(a, lo, hi))
    assert got.status == "OPTIMAL"
    assert got.objective == pytest.approx(ref.fun, rel=1e-9)
    # One constraint row per key: the plants' ids, the customers' ids.
    assert sorted(got.constraint_rows("supply")) == ["1", "2", "3"]
    assert sorted(got.constraint_rows("demand")) == ["1", "2", "3", "4"]
    # Flow keys are the composite identity text; every customer gets its demand.
    flows = got.values("Flow")
    assert sorted(flows) == sorted(f"{p}_{c}" for p in range(1, 4) for c in range(1, 5))
    for c in range(4):
        assert sum(flows[f"{p + 1}_{c + 1}"] for p in range(3)) >= DEMAND[c] - 1e-9


def test_a_weighted_binary_assignment_matches_linear_sum_assignment(model):
    rng = np.random.default_rng(7)
    costs = rng.integers(1, 50, size=(5, 5)).astype(float)
    concept(model, "Worker", {"id": kd.Integer}, [], [(w,) for w in range(5)])
    concept(model, "Task", {"id": kd.Integer}, [], [(t,) for t in range(5)])
    concept(model, "Pair", {"w": kd.Integer, "t": kd.Integer}, ["cost", "x"],
            [(w, t, costs[w, t], None) for w in range(5) for t in range(5)])
    x = col("x", "pair")
    text = problem(
        [family("Variable_1", "bin", "Pair", "x")],
        [constraint("per_worker", op("==", total(x, [op("=", col("w", "pair"), col("id", "worker"))]), num(1)),
                    keys=["worker"]),
         constraint("per_task", op("==", total(x, [op("=", col("t", "pair"), col("id", "task"))]), num(1)),
                    keys=["task"])],
        ("minimize", total(op("*", col("cost", "pair"), x))),
        [("pair", "Pair"), ("worker", "Worker"), ("task", "Task")])
    got = solve(model, text)
    rows, cols = scipy_optimize.linear_sum_assignment(costs)
    assert got.objective == pytest.approx(costs[rows, cols].sum(), rel=1e-9)
    chosen = sorted(k for k, v in got.values("Variable_1").items() if v == 1)
    assert len(chosen) == 5 and len({k.split("_")[0] for k in chosen}) == 5


# ---- outcomes other than an optimum


@pytest.mark.parametrize("typ", ["cont", "int"])
def test_infeasible_with_conflict_marks_exactly_the_conflicting_rows(items, typ):
    pick = col("pick", "item")
    text = problem(
        [family("Variable_1", typ, "Item", "pick", lo=num(0), hi=num(100))],
        [constraint("low", op(">=", total(pick), num(60))),
         constraint("high", op("<=", total(pick), num(5))),
         constraint("each", op("<=", pick, num(20)), keys=["item"])],
        ("maximize", total(pick)), [("item", "Item")])
    got = solve(items, text, conflict=True)
    assert got.status == "INFEASIBLE" and got.conflict == 1 and got.objective is None
    assert got.values("Variable_1") == {}
    assert got.constraint_rows("low") == {"": (1, 0.0)} and got.constraint_rows("high") == {"": (1, 0.0)}
    assert {k: f for k, (f, _) in got.constraint_rows("each").items()} == {str(k): 0 for k in range(1, 6)}
    # Without the request nothing is marked, and the status row says no search ran.
    plain = solve(items, text)
    assert plain.status == "INFEASIBLE" and plain.conflict is None
    assert all(f == 0 for f, _ in plain.constraint_rows("low").values())


def test_an_infeasible_mip_whose_relaxation_is_feasible_has_no_conflict_to_search(items):
    # Five binaries summing to 2.5: the LP relaxation is feasible, so no subsystem of rows conflicts.
    pick = col("pick", "item")
    text = problem([family("Variable_1", "bin", "Item", "pick")], [constraint("half", op("==", total(pick), num(2.5)))],
                   ("maximize", total(pick)), [("item", "Item")])
    got = solve(items, text, conflict=True)
    assert got.status == "INFEASIBLE" and got.conflict is None
    assert got.constraint_rows("half") == {"": (0, 0.0)}


def test_unbounded_and_feasibility_problems(items):
    pick = col("pick", "item")
    unbounded = problem([family("Variable_1", "cont", "Item", "pick", lo=num(0))], [],
                        ("maximize", total(pick)), [("item", "Item")])
    assert solve(items, unbounded).status == "UNBOUNDED"
    feasible = problem([family("Variable_1", "int", "Item", "pick", lo=num(1), hi=num(3))],
                       [constraint("sum", op("==", total(pick), num(9)))], None, [("item", "Item")])
    got = solve(items, feasible)
    assert got.status == "OPTIMAL" and got.objective == 0.0
    assert sum(got.values("Variable_1").values()) == 9


# ---- special constraints against brute force


@pytest.fixture
def four(model):
    concept(model, "Slot", {"id": kd.Integer}, ["value", "weight", "x", "y"],
            [(1, 3.0, 4.0, None, None), (2, 8.0, 1.0, None, None), (3, 5.0, 3.0, None, None),
             (4, 7.0, 2.0, None, None)])
    return model


VALUE = [3.0, 8.0, 5.0, 7.0]


def slot_problem(marker, typ="int", lo=0, hi=5, extra=(), objective=None):
    x = col("x", "slot")
    return problem(
        [family("X", typ, "Slot", "x", lo=num(lo), hi=None if hi is None else num(hi))],
        [constraint("budget", op("<=", total(x), num(7)))] + list(extra) +
        ([constraint("special", marker)] if marker else []),
        objective or ("maximize", total(op("*", col("value", "slot"), x))), [("slot", "Slot")])


def best(domain, keep, score):
    return max(score(xs) for xs in itertools.product(domain, repeat=4) if keep(xs))


@pytest.mark.parametrize("marker,keep", [
    (None, lambda xs: True),
    ("[6,sos1,,[1,x,slot]]", lambda xs: sum(1 for v in xs if v) <= 1),
    ("[6,sos2,,[1,x,slot]]",
     lambda xs: sum(1 for v in xs if v) <= 2 and all(abs(i - j) == 1 for i in range(4) for j in range(i)
                                                    if xs[i] and xs[j])),
    ("[6,all_different,,[1,x,slot]]", lambda xs: len(set(xs)) == 4),
], ids=["none", "sos1", "sos2", "all_different"])
def test_special_ordered_sets_and_all_different_match_brute_force(four, marker, keep):
    got = solve(four, slot_problem(marker))
    expected = best(range(6), lambda xs: sum(xs) <= 7 and keep(xs), lambda xs: sum(v * x for v, x in zip(VALUE, xs)))
    assert got.status == "OPTIMAL"
    assert got.objective == pytest.approx(expected)
    xs = [got.values("X")[str(k)] for k in range(1, 5)]
    assert keep(xs) and sum(xs) <= 7


def test_not_equal_changes_the_optimum_as_brute_force_says(four):
    x = col("x", "slot")
    ne = constraint("ne", op("!=", op("+", x, num(0)), num(5)), keys=["slot"])
    got = solve(four, slot_problem(None, extra=[ne]))
    expected = best(range(6), lambda xs: sum(xs) <= 7 and 5 not in xs,
                    lambda xs: sum(v * x for v, x in zip(VALUE, xs)))
    assert got.objective == pytest.approx(expected)
    assert 5.0 not in got.values("X").values()


def test_implies_changes_the_optimum_as_brute_force_says(four):
    # y = 1 earns 6 but then x <= 1 on that slot.
    x, y = col("x", "slot"), col("y", "slot")
    imp = constraint("imp", f"[2,implies,,{op('=', y, num(1))}{op('<=', x, num(1))}]", keys=["slot"])
    objective = ("maximize", op("+", total(op("*", col("value", "slot"), x)), total(op("*", num(6), y))))
    text = problem(
        [family("X", "int", "Slot", "x", lo=num(0), hi=num(5)), family("Y", "bin", "Slot", "y")],
        [constraint("budget", op("<=", total(x), num(7))), imp], objective, [("slot", "Slot")])
    got = solve(four, text)
    expected = max(sum(v * x + 6 * y for v, x, y in zip(VALUE, xs, ys))
                   for xs in itertools.product(range(6), repeat=4) if sum(xs) <= 7
                   for ys in itertools.product([0, 1], repeat=4) if all(x <= 1 or not y for x, y in zip(xs, ys)))
    assert got.objective == pytest.approx(expected)
    xs, ys = got.values("X"), got.values("Y")
    assert all(xs[k] <= 1 for k in ys if ys[k] == 1)


# ---- keys, transactions and refusals


# The grounding is read as Arrow, whose text comes in the layout the connection's settings ask for.
@pytest.mark.parametrize("settings", [
    [], ["SET arrow_large_buffer_size = true"],
    ["SET arrow_output_version = '1.4'", "SET produce_arrow_string_view = true"],
], ids=["text", "large text", "text views"])
def test_keys_of_every_type_join_back_to_exactly_their_rows(model, settings):
    for setting in settings:
        model.con.execute(setting)
    model.con.execute("CREATE TABLE dummy (x INTEGER)")  # a statement before the concepts, as users make
    # Keys longer than 12 bytes are held apart from a text view.
    concept(model, "Word", {"w": kd.String}, ["x"],
            [("a_b", None), ("c\\d", None), ("e", None), ("a word of more than twelve bytes", None),
             ("another word past twelve bytes", None)])
    concept(model, "Day", {"d": kd.Date}, ["x"], [("2024-01-02", None), ("2024-02-29", None)])
    concept(model, "Cell", {"r": kd.String, "c": kd.Integer}, ["x"], [("a_1", 2, None), ("b\\", 3, None)])
    fams = [family(f"F{k}", "cont", c, "x", lo=num(0), hi=num(1)) for k, c in enumerate(["Word", "Day", "Cell"])]
    text = problem(fams, [], ("maximize", op("+", op("+", total(col("x", "word")), total(col("x", "day"))),
                                               total(col("x", "cell")))),
                   [("word", "Word"), ("day", "Day"), ("cell", "Cell")])
    got = solve(model, text)
    joins = {
        "F0": 'CAST(tbl."w" AS VARCHAR)', "F1": 'CAST(tbl."d" AS VARCHAR)',
        "F2": "CONCAT_WS('_', replace(replace(CAST(tbl.\"r\" AS VARCHAR), '\\', '\\\\'), '_', '\\_'), "
              "replace(replace(CAST(tbl.\"c\" AS VARCHAR), '\\', '\\\\'), '_', '\\_'))"}
    for fam, table in [("F0", "word"), ("F1", "day"), ("F2", "cell")]:
        keys = got.values(fam)
        assert len(keys) == model.con.execute(f'SELECT count(*) FROM "{table}"').fetchone()[0]
        assert all(v == 1.0 for v in keys.values())
        for key in keys:
            assert model.con.execute(f'SELECT count(*) FROM "{table}" tbl WHERE {joins[fam]} = ?', [key]
                                     ).fetchone()[0] == 1


def test_a_solve_inside_a_transaction_sees_its_uncommitted_rows(items):
    items.con.execute("BEGIN")
    items.con.execute('INSERT INTO "item" (id, weight, value) VALUES (6, 1, 100)')
    got = solve(items, knapsack())
    assert got.values("Variable_1")["6"] == 1.0
    items.con.execute("ROLLBACK")
    assert "6" not in solve(items, knapsack()).values("Variable_1")


@pytest.mark.parametrize("text,error,message", [
    (slot_problem("[6,sos1,,[1,x,slot]]", typ="cont", hi=None), ValueError,
     "constraint 'special' (sos1) needs finite bounds"),
    (slot_problem(None, hi=2e9, extra=[constraint("ne", op("!=", col("x", "slot"), num(1)), keys=["slot"])]),
     ValueError, "constraint 'ne' (!=) needs finite bounds below 1e9"),
    (slot_problem(None, extra=[constraint("sq", op("<=", op("*", col("x", "slot"), col("x", "slot")), num(4)),
                                          keys=["slot"])]), Exception, "a product of two decision variables"),
])
def test_refusals_name_the_constraint(four, text, error, message):
    with pytest.raises(error) as caught:
        solve_problem_rows(four, text, False, 1, None)
    assert message in str(caught.value)


def test_solution_limit_below_one_is_refused(items):
    with pytest.raises(ValueError, match="solution_limit must be >= 1, got 0"):
        solve_problem_rows(items, knapsack(), False, 0, None)


def test_a_variable_twice_in_a_row_counts_twice(items):
    # x + x <= 1 over binaries lets no item in; 2x - x <= 0 neither; the grounding gives a coefficient
    # per term and the driver sums those of one row and column.
    pick = col("pick", "item")
    for formula in (op("<=", op("+", pick, pick), num(1)), op("<=", op("-", op("*", num(2), pick), pick), num(0))):
        text = problem([family("Variable_1", "bin", "Item", "pick")], [constraint("c", formula, keys=["item"])],
                       ("maximize", total(pick)), [("item", "Item")])
        got = solve(items, text)
        assert got.status == "OPTIMAL" and got.objective == 0.0
