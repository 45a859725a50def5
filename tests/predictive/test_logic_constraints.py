"""Logic constraints of a graph network: which conditions yield a term, the static values they read,
the grounding of relational conditions by a join, and the torch truth functions against the array
ones."""

import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

from kelvo_duckdb import types as T
from kelvo_duckdb.expression import AliasedExpression, Expression, NegatedExpression, PresenceExpression
from kelvo_duckdb.expression import PropertyReferenceCall
from kelvo_duckdb.reasoners.predictive import predictive_logic as pl
from kelvo_duckdb.reasoners.predictive import predictive_logic_numpy as pln

F32 = np.float32

# id, label, age, flag, active
PEOPLE = [(1, 1, 30, "True", True), (2, 0, None, "false", False), (3, 1, 25, "7", None),
          (4, 0, 41, "n/a", True), (5, 1, 19, None, False)]
FRIENDS = [(1, 2), (2, 3), (3, 1), (4, 4), (5, 1), (1, 9)]  # 9 is nobody
COMPANIES = [(100, 12), (200, 3)]
EMPLOYERS = [(1, 100), (2, 100), (4, 200)]
# Ids in another order than the table's, and 6 with no row: values are placed by id.
NODES = {"Person": {5: 0, 4: 1, 3: 2, 2: 3, 1: 4, 6: 5}, "Company": {200: 0, 100: 1}}
N = len(NODES["Person"])


def rows_at(ids):
    return [NODES["Person"][i] for i in ids]


@pytest.fixture
def people(model):
    p = model.Concept("Person", identify_by={"id": T.Integer})
    model.Property(f"{p} has {T.Integer:label}")
    model.Property(f"{p} has {T.Integer:age}")
    model.Property(f"{p} has {T.String:flag}")
    model.Property(f"{p} is {T.Boolean:active}")
    model.Relationship(f"{p} knows {p:friend}")
    c = model.Concept("Company", identify_by={"id": T.Integer})
    model.Property(f"{c} has {T.Integer:size}")
    model.Relationship(f"{p} works at {c:employer}")
    for table, rows in [("person", PEOPLE), ("rel_person_friend_person", FRIENDS), ("company", COMPANIES),
                        ("rel_person_employer_company", EMPLOYERS)]:
        marks = ", ".join("?" * len(rows[0]))
        model.con.executemany(f"INSERT INTO {table} VALUES ({marks})", [list(r) for r in rows])
    return p, c


def compiled(model, constraints, backend="numpy", nodes=NODES):
    return pl.compile_logic_constraints(model, "Person", "label", nodes, constraints, backend=backend)


def truth_of(tree, probs):
    return pln._as_array(tree.forward(np.asarray(probs, F32)), np.asarray(probs, F32))


PROBS = np.array([0.1, 0.3, 0.5, 0.7, 0.9, 0.2], F32)


# ---- static values -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "prop, by_id",
    [
        ("flag", {1: 1.0, 2: 0.0, 3: 7.0, 4: 0.0, 5: 0.0}),  # True, false, 7, n/a, NULL
        ("age", {1: 30.0, 2: 0.0, 3: 25.0, 4: 41.0, 5: 19.0}),
        ("active", {1: 1.0, 2: 0.0, 3: 0.0, 4: 1.0, 5: 0.0}),
        ("no_such_column", {}),  # the failed query reads as zeros
    ],
)
def test_static_values_are_placed_by_id(model, people, prop, by_id):
    values = pl.load_static_property_values(model, "Person", prop, NODES)
    expect = np.zeros(N, F32)
    for pid, v in by_id.items():
        expect[NODES["Person"][pid]] = v
    assert values.dtype == F32
    np.testing.assert_array_equal(values, expect)  # node 6 has no row: 0


def test_static_values_of_text_numbers_and_unknown_concepts(model, people):
    model.con.execute("UPDATE person SET flag = '2.5' WHERE id = 5")
    model.con.execute("UPDATE person SET flag = 'TRUE' WHERE id = 4")
    values = pl.load_static_property_values(model, "Person", "flag", NODES)
    assert values[NODES["Person"][5]] == 2.5 and values[NODES["Person"][4]] == 1.0
    assert len(pl.load_static_property_values(model, "Person", "age", {})) == 0
    with pytest.raises(KeyError):
        pl.load_static_property_values(model, "Nobody", "age", NODES)
    with pytest.raises(IndexError, match="node index 5 of Person is outside its 1 nodes"):
        pl.load_static_property_values(model, "Person", "age", {"Person": {1: 5}})


@pytest.mark.parametrize(
    "text, value",
    [(" 2.5 ", 2.5), ("1E3", 1000.0), ("-4", -4.0), (".5", 0.5), ("TRUE", 1.0), ("False", 0.0), ("nan", 0.0),
     ("inf", np.inf), ("", 0.0), ("0x10", 0.0), ("1,5", 0.0), ("3e", 0.0), ("true ", 0.0)],
)
def test_static_text_is_read_as_a_number_only_when_it_is_one(model, people, text, value):
    model.con.execute("UPDATE person SET flag = ? WHERE id = 5", [text])
    assert pl.load_static_property_values(model, "Person", "flag", NODES)[NODES["Person"][5]] == value


# ---- the walk ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "make, props, variables",
    [
        (lambda p, c: p.label == 1, set(), ["p"]),
        (lambda p, c: (p.age >= 0) & (p.flag == 1), {"age", "flag"}, ["p"]),
        (lambda p, c: p.friend, set(), ["p"]),  # a relationship member is no static property
        (lambda p, c: c.size > 3, set(), []),  # another concept's member adds nothing
        (lambda p, c: p.employer.size > 3, set(), []),
        (lambda p, c: NegatedExpression(AliasedExpression(p.age, "x") == 1, False), {"age"}, ["p"]),
        (lambda p, c: PresenceExpression(p.flag), {"flag"}, ["p"]),
        (lambda p, c: PropertyReferenceCall(p.age, 1), {"age"}, ["p"]),
        (lambda p, c: [p.label, (c, p.ref("q").age)], {"age"}, ["p", "q"]),
        (lambda p, c: p.ref("q").friend(p), set(), ["q", "p"]),
        (lambda p, c: 3, set(), []),
    ],
)
def test_walk_finds_static_properties_and_training_variables(people, make, props, variables):
    p, c = people
    expr = make(p, c)
    found_props, found_vars = set(), set()
    pl.extract_properties_and_variables(expr, "Person", "label", found_props, found_vars)
    assert found_props == props
    assert sorted("p" if v is p else str(v.alias) for v in found_vars) == sorted(variables)


# ---- which conditions yield terms ----------------------------------------------------------------


def test_user_list_replaces_the_requirements(model, people):
    p, c = people
    model.require(p.age >= 0)
    model.require(c.size >= 0)  # another concept only: no term
    from_requirements = compiled(model, None)
    assert len(from_requirements) == 1
    # age >= 0 reads no prediction: '>=' is no connective, so the term is constant falsity
    assert list(truth_of(from_requirements[0], PROBS)) == [0.0] * N
    assert compiled(model, []) == []
    (term,) = compiled(model, [p.label == 1])
    np.testing.assert_allclose(truth_of(term, PROBS), PROBS, rtol=1e-6)


def test_a_model_without_requirements_yields_nothing(people):
    class Bare:
        pass

    assert compiled(Bare(), None) == []


@pytest.mark.parametrize(
    "make",
    [
        lambda m, p: m.where(p.age > 30, p.label == 1),  # earlier filters restrict nothing
        lambda m, p: m.where(NegatedExpression(p.label == 1, False)),  # the negation is stripped
        lambda m, p: AliasedExpression(p.label == 1, "c"),
    ],
)
def test_one_variable_conditions_read_every_node(model, people, make):
    (term,) = compiled(model, [make(model, people[0])])
    np.testing.assert_allclose(truth_of(term, PROBS), PROBS, rtol=1e-6)


def test_a_static_condition_reads_the_database(model, people):
    p, _ = people
    (term,) = compiled(model, [p.flag == 7])  # a term whose value does not depend on the predictions
    flags = pl.load_static_property_values(model, "Person", "flag", NODES)
    np.testing.assert_allclose(truth_of(term, PROBS), 1 - np.abs(flags - 7))
    assert truth_of(term, PROBS)[NODES["Person"][3]] == 1.0


# ---- relational grounding ------------------------------------------------------------------------


FRIEND_PAIRS_SQL = """
    SELECT a.id, b.id FROM rel_person_friend_person r
    JOIN person a ON a.id = r.source_id JOIN person b ON b.id = r.target_id
"""


def friend_pairs(model):
    pairs = model.con.execute(FRIEND_PAIRS_SQL).fetchall()
    return sorted((NODES["Person"][a], NODES["Person"][b]) for a, b in pairs)


def test_relational_grounding_equals_the_join(model, people):
    p, _ = people
    a, b = p.ref("p1"), p.ref("p2")
    condition = Expression(a.label == 1, "implies", b.label == 1)
    query = model.where(a.friend(b), condition)
    chosen, var_to_indices = pl._condition_and_indices(model, "c", query, None, True, "Person", NODES)
    assert chosen is condition and set(var_to_indices) == {"p1", "p2"}
    assert sorted(zip(var_to_indices["p1"], var_to_indices["p2"])) == friend_pairs(model)
    for backend in ("numpy", "torch"):
        if backend == "torch":
            torch = pytest.importorskip("torch", reason="the torch terms need torch")
        (term,) = compiled(model, [query], backend)
        ai, bi = np.array(var_to_indices["p1"]), np.array(var_to_indices["p2"])
        expect = np.minimum(1 - PROBS[ai] + PROBS[bi], 1)
        if backend == "numpy":
            np.testing.assert_allclose(truth_of(term, PROBS), expect, rtol=1e-6)
        else:
            np.testing.assert_allclose(term(torch.tensor(PROBS)).numpy(), 1 - expect, rtol=1e-6)


def test_requirement_grounding_uses_its_violation_query(model, people):
    p, _ = people
    a, b = p.ref("p1"), p.ref("p2")
    model.where(a.friend(b)).require((a.id > 0) & (b.id > 0))
    ((name, condition, violation),) = model._requirements
    chosen, var_to_indices = pl._condition_and_indices(model, name, condition, violation, True, "Person", NODES)
    assert sorted(zip(var_to_indices["p1"], var_to_indices["p2"])) == friend_pairs(model)
    assert len(compiled(model, None)) == 1


def test_a_plain_concept_joins_under_its_name(model, people):
    p, c = people
    b = p.ref("p2")
    query = model.where(p.friend(b), p.employer(c), p.label == b.label)  # the company only joins
    _, var_to_indices = pl._condition_and_indices(model, "c", query, None, True, "Person", NODES)
    assert set(var_to_indices) == {"Person", "p2", "Company"}
    sql = FRIEND_PAIRS_SQL.replace("SELECT a.id, b.id", "SELECT a.id, b.id, e.target_id") + (
        " JOIN rel_person_employer_company e ON e.source_id = a.id JOIN company c ON c.id = e.target_id"
    )
    person, company = NODES["Person"], NODES["Company"]
    expect = sorted((person[x], person[y], company[z]) for x, y, z in model.con.execute(sql).fetchall())
    assert len(expect) == 3
    got = zip(var_to_indices["Person"], var_to_indices["p2"], var_to_indices["Company"])
    assert sorted(got) == expect


@pytest.mark.parametrize(
    "make, nodes",
    [
        # only nodes outside the graph
        (lambda m, p, c, a, b: m.where(a.friend(b), a.label == b.label), {"Person": {7: 0, 8: 1}}),
        # the join has no rows
        (lambda m, p, c, a, b: m.where(a.age > 100, a.friend(b), a.label == b.label), NODES),
        # a member of a joined variable of another concept
        (lambda m, p, c, a, b: m.where(a.friend(b), a.employer(c), a.label == c.size), NODES),
        # the join filters bring in no variable
        (lambda m, p, c, a, b: m.where(Expression(a.label, "==", b.label)), NODES),
    ],
    ids=["outside the graph", "no rows", "other concept's member", "nothing joins"],
)
def test_relational_conditions_without_a_grounding_yield_no_term(model, people, make, nodes):
    p, c = people
    query = make(model, p, c, p.ref("p1"), p.ref("p2"))
    assert compiled(model, [query], nodes=nodes) == []


def test_a_bare_relational_expression_is_refused(model, people):
    p, _ = people
    a, b = p.ref("p1"), p.ref("p2")
    with pytest.raises(ValueError, match=r"^custom_constraint_1: .*several variables.*query whose earlier filters"):
        compiled(model, [p.label == 1, a.label == b.label])


# ---- torch and array truth functions agree -------------------------------------------------------


def agreement_cases():
    """(condition over p and the pair a, b, index lists or None)."""
    pairs = {"a": [0, 2, 4, 6, 8, 10], "b": [1, 3, 5, 7, 9, 11]}

    def binary(op):
        return lambda p, a, b: (Expression(a.label, op, b.label), pairs)

    cases = {op: binary(op) for op in ["&", "|", "implies", "==", "=", "!=", "<"]}
    cases.update({
        "target alone": lambda p, a, b: (p.label, None),
        "equal to one": lambda p, a, b: (p.label == 1, None),
        "equal to zero": lambda p, a, b: (p.label == 0, None),
        "not equal to one": lambda p, a, b: (p.label != 1, None),
        "negation": lambda p, a, b: (NegatedExpression(p.label == 1, False), None),
        "double negation": lambda p, a, b: (NegatedExpression(NegatedExpression(p.label == 1, False), False), None),
        "static disjunction": lambda p, a, b: ((p.label == 1) | (p.age == 1), None),
        "unsupported antecedent": lambda p, a, b: (Expression(p.age > 3, "implies", p.label == 1), None),
        "presence": lambda p, a, b: (PresenceExpression(p.label), None),
        "missing static": lambda p, a, b: ((p.flag == 0) & (p.label == 1), None),
        "missing static at rows": lambda p, a, b: (Expression(a.flag, "|", b.label), pairs),
        "true literal": lambda p, a, b: (True, None),
        "text literal": lambda p, a, b: ("yes", None),
        "number literal": lambda p, a, b: (0.3, None),
        "text label": lambda p, a, b: (p.label == "1", None),
        "member call": lambda p, a, b: (PropertyReferenceCall(p.label, 1) == 1, None),
        "alias": lambda p, a, b: (AliasedExpression(p.label == 1, "x"), None),
        "literals beside rows": lambda p, a, b: (
            Expression(a.label == 1, "implies", (b.label == 1) | Expression(0, "&", 1)), pairs
        ),
        "shared rows": lambda p, a, b: (Expression(a.label, "implies", b.label), {"a": [0, 2], "b": [1, 1]}),
    })
    return cases


CASES = agreement_cases()
# pairs at the kinks: a + b = 1, a = b, a + b > 1, a > b
EDGE_PROBS = np.array([0.6, 0.4, 0.5, 0.5, 0.7, 0.6, 0.3, 0.3, 0.9, 0.2, 0.4, 0.4], F32)


@pytest.mark.parametrize("case", list(CASES))
def test_torch_and_array_truth_functions_agree(people, case):
    torch = pytest.importorskip("torch", reason="the torch truth functions need torch")
    p, _ = people
    condition, var_to_indices = CASES[case](p, p.ref("a"), p.ref("b"))
    ages = np.linspace(0, 2, len(EDGE_PROBS)).astype(F32)
    tree = pln.compile_expr_numpy(condition, "label", {"age": ages}, var_to_indices)
    fn = pl.compile_expr(condition, "label", {"age": torch.tensor(ages)}, var_to_indices)

    loss, grad = pln.logic_loss_and_grad([tree], EDGE_PROBS)
    probs = torch.tensor(EDGE_PROBS, requires_grad=True)
    truth = fn(probs)
    falsity = (1.0 - truth).mean()
    if falsity.requires_grad:  # a constant condition has no path back to the predictions
        falsity.backward()
    torch_grad = np.zeros_like(EDGE_PROBS) if probs.grad is None else probs.grad.numpy()

    array_truth = truth_of(tree, EDGE_PROBS)
    np.testing.assert_allclose(np.broadcast_to(truth.detach().numpy(), array_truth.shape), array_truth, atol=1e-6)
    assert loss == pytest.approx(falsity.item(), abs=1e-6)
    np.testing.assert_allclose(torch_grad, grad, atol=1e-6)


def test_torch_terms_are_one_minus_truth_with_the_truth_function_bound(model, people):
    torch = pytest.importorskip("torch", reason="the torch terms need torch")
    p, _ = people
    (term, constant) = compiled(model, [Expression(p.label, "implies", p.label == 1), p.age > 1], backend="torch")
    assert callable(term.__defaults__[0])
    probs = torch.tensor(PROBS)
    np.testing.assert_allclose(term(probs).numpy(), 1 - np.minimum(1 - PROBS + PROBS, 1), atol=1e-6)
    assert constant(probs).dim() == 0 and float(constant(probs)) == 1.0  # no connective: fully false


# ---- without torch -------------------------------------------------------------------------------


def test_the_torch_backend_without_torch_yields_nothing(model, people, monkeypatch):
    p, _ = people
    monkeypatch.setattr(pl, "HAS_TORCH", False)
    assert compiled(model, [p.label == 1], backend="torch") == []
    assert len(compiled(model, [p.label == 1], backend="numpy")) == 1


def test_the_module_imports_without_torch():
    script = textwrap.dedent(
        """
        import sys
        sys.modules["torch"] = None
        from kelvo_duckdb import types as T
        from kelvo_duckdb.model import Model
        from kelvo_duckdb.reasoners.predictive import predictive_logic as pl
        m = Model("t")
        p = m.Concept("Person", identify_by={"id": T.Integer})
        m.Property(f"{p} has {T.Integer:label}")
        nodes = {"Person": {1: 0}}
        print(pl.HAS_TORCH, pl.compile_logic_constraints(m, "Person", "label", nodes, [p.label == 1]),
              len(pl.compile_logic_constraints(m, "Person", "label", nodes, [p.label == 1], backend="numpy")))
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().splitlines()[-1] == "False [] 1"


# ---- training with a constraint ------------------------------------------------------------------


def small_graph(n=60, seed=3):
    rng = np.random.default_rng(seed)
    ids = [f"n{i}" for i in range(n)]
    pairs = [(int(i), int(j)) for i, j in rng.integers(0, n, size=(4 * n, 2)) if i != j]
    labelled = pd.DataFrame({"id": ids[:30], "label": [i % 2 for i in range(30)]})
    return {"N": rng.normal(size=(n, 3))}, {("N", "to", "N"): pairs}, {"N": {k: i for i, k in enumerate(ids)}}, labelled


@pytest.fixture
def nodes_model(model):
    n = model.Concept("N", identify_by={"id": T.String})
    model.Property(f"{n} has {T.Integer:label}")
    return n


def numpy_mean_prob(features, edges, index, labelled, hp, **logic):
    from kelvo_duckdb.reasoners.predictive import predictive_numpy as pn

    net, state = pn.train_gnn_numpy(
        features, edges, labelled, pd.DataFrame(), "N", "classification", index, hp, **logic
    )
    out = net.forward(state["x_dict"], state["edge_arrays"], state["node_counts"])["N"].astype(float)
    return np.mean(pn._softmax(out)[:, 1])


def torch_mean_prob(features, edges, index, labelled, hp, **logic):
    torch = pytest.importorskip("torch", reason="the torch trainer needs torch")
    from kelvo_duckdb.reasoners.predictive import predictive_nn as pnn

    if not pnn.HAS_TORCH_PYG:
        pytest.skip("the torch trainer needs torch_geometric")
    torch.manual_seed(0)
    net, data = pnn.train_gnn_local(features, edges, labelled, pd.DataFrame(), "N", "classification", index, hp,
                                    **logic)
    probs, _, _ = pnn.evaluate_gnn_local(net, data, list(index["N"]), index, "N", "classification")
    return np.mean(probs)


@pytest.mark.parametrize("backend, mean_prob", [("numpy", numpy_mean_prob), ("torch", torch_mean_prob)])
def test_a_label_constraint_raises_the_mean_predicted_probability(model, nodes_model, backend, mean_prob):
    features, edges, index, labelled = small_graph()
    terms = pl.compile_logic_constraints(model, "N", "label", index, [nodes_model.label == 1], backend=backend)
    assert len(terms) == 1
    hp = {"hidden_channels": 8, "n_epochs": 30}
    constrained = mean_prob(features, edges, index, labelled, hp, logic_losses=terms, logic_weight=5.0)
    assert constrained > mean_prob(features, edges, index, labelled, hp) + 0.05
