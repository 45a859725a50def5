"""What the filters of a query know of a member (its value, its bounds), three-valued evaluation
against that knowledge, a partition's condition over a query variable, and the trimming of the
halves of a range that known bounds imply: each as a table of cases."""

import pytest

from kelvo_duckdb import types as T
from kelvo_duckdb.expression import Expression, NegatedExpression
from kelvo_duckdb.optimizer.partition import (bind_expr, collect_knowns, evaluate_expression, make_partition_condition,
                                              max_lower, min_upper, prune_redundant_bound)


@pytest.fixture
def item(model):
    i = model.Concept("Item", identify_by={"iid": T.Integer})
    model.Property(f"{i} has {T.Integer:x}")
    model.Property(f"{i} has {T.Integer:year}")
    model.Property(f"{i} has {T.String:region}")
    return i


@pytest.fixture
def x(item):
    return item.ref("v").x


def key(ref):
    return f"{ref.concept_ref.alias}.{ref.name}"


def text(node):
    """A condition's shape: members by name, operators and literals as written."""
    if isinstance(node, Expression):
        return f"({text(node.left)} {node.op} {text(node.right)})"
    if isinstance(node, NegatedExpression):
        return f"not {text(node.expr)}"
    if hasattr(node, "prop_obj"):
        return f"{node.concept_ref.alias}.{node.name}"
    return repr(node)


def test_knowns_of_values_and_bounds(x):
    values, bounds = collect_knowns([x == 3, x > 1, x >= 1, Expression(5, ">", x)])
    assert values == {key(x): 3}
    assert bounds == {key(x): {"lower": (1, False), "upper": (5, False)}}
    # The literal on the left: 5 <= x is a lower bound, 7 == x a value.
    assert collect_knowns([Expression(5, "<=", x), Expression(7, "==", x)]) == (
        {key(x): 7}, {key(x): {"lower": (5, True), "upper": None}})
    # The later fact wins, even against an earlier one.
    assert collect_knowns([x == 1, x == 2])[0] == {key(x): 2}


@pytest.mark.parametrize("build", [
    pytest.param(lambda x: (x > 1) | (x < 0), id="a-disjunction"),
    pytest.param(lambda x: x == None, id="null"),  # noqa: E711
    pytest.param(lambda x: x > __import__("datetime").date(2020, 1, 1), id="a-date"),
    pytest.param(lambda x: NegatedExpression(x == 3), id="a-negation"),
    pytest.param(lambda x: x + 1 > 3, id="a-computed-side"),
])
def test_knowns_come_only_from_conjuncts_comparing_a_member_with_a_literal(x, build):
    assert collect_knowns([build(x)]) == ({}, {})


def test_knowns_open_conjunctions(x):
    values, bounds = collect_knowns([(x > 1) & ((x < 9) & (x == 4))])
    assert values == {key(x): 4} and bounds == {key(x): {"lower": (1, False), "upper": (9, False)}}


@pytest.mark.parametrize("f, a, b, want", [
    (max_lower, (5, True), (5, False), (5, False)),
    (max_lower, (5, True), (5, True), (5, True)),
    (max_lower, (3, True), (7, False), (7, False)),
    (max_lower, None, (3, True), (3, True)),
    (max_lower, None, None, None),
    (min_upper, (5, True), (5, True), (5, True)),
    (min_upper, (5, False), (5, True), (5, False)),
    (min_upper, (3, True), (7, False), (3, True)),
    (min_upper, (3, True), None, (3, True)),
    # The host's comparisons: a bool is an int, an int equals its float, big integers stay exact.
    (max_lower, (True, True), (1, False), (True, False)),
    (max_lower, (1, True), (1.0, True), (1, True)),
    (max_lower, (2**70, True), (2**70 + 1, True), (2**70 + 1, True)),
])
def test_the_tighter_bound(f, a, b, want):
    got = f(a, b)
    assert got == want and (got is None or type(got[1]) is bool)


def test_a_bound_between_kinds_that_do_not_order_is_a_type_error(x):
    with pytest.raises(TypeError):
        max_lower(("a", True), (1, True))
    with pytest.raises(TypeError):
        collect_knowns([x > "a", x > 1])


@pytest.mark.parametrize("member, value, want", [
    ("year", (2020, None), "(v.year >= 2020)"),
    ("year", (None, 2020), "(v.year < 2020)"),
    ("year", (2020, 2030), "((v.year >= 2020) & (v.year < 2030))"),
    ("year", (None, None), "None"),
    ("year", (2020, 2030, 2040), "(v.year = (2020, 2030, 2040))"),
    ("year", [2020, 2030], "(v.year = [2020, 2030])"),
    ("region", "EU", "(v.region = 'EU')"),
])
def test_partition_conditions(item, member, value, want):
    assert text(make_partition_condition(item.ref("v"), member, value)) == want


def test_a_condition_written_on_the_concept_is_read_through_the_variable(model, item):
    other = model.Concept("Other", identify_by={"oid": T.Integer})
    model.Property(f"{other} has {T.Integer:x}")
    v = item.ref("v")
    bound = make_partition_condition(v, "x", (item.x > 1000) & (other.x > 1))
    assert bound.left.left.concept_ref is v and bound.right.left.concept_ref is other
    assert text(bind_expr(NegatedExpression(item.x == 1), v)) == "not (v.x = 1)"
    # Nothing of the variable's concept: the very objects back.
    lone = other.x > 1
    assert bind_expr(other.x, v) is not None and bind_expr(lone.left, v) is lone.left and bind_expr(None, v) is None
    with pytest.raises(AttributeError):
        make_partition_condition(v, "no_such_member", 1)


@pytest.mark.parametrize("record, want", [
    ({"lower": (120, False), "upper": None}, "(v.x < 200)"),
    ({"lower": None, "upper": None}, "((v.x >= 100) & (v.x < 200))"),
    ({"lower": (100, True), "upper": (200, False)}, "None"),
    ({"lower": (100, True), "upper": (150, True)}, "None"),
    # A known x >= 100 keeps x > 100: the candidate is tighter.
    ({"lower": (99, True), "upper": (250, False)}, "((v.x >= 100) & (v.x < 200))"),
])
def test_redundant_halves_of_a_range(x, record, want):
    cond = (x >= 100) & (x < 200)
    assert text(prune_redundant_bound(cond, {key(x): record})) == want
    assert text(prune_redundant_bound(cond, {})) == "((v.x >= 100) & (v.x < 200))"
    kept = x > 100
    assert prune_redundant_bound(kept, {key(x): {"lower": (100, True), "upper": None}}) is kept


UNKNOWN = object()


def lower(v, inclusive):
    return {"lower": (v, inclusive), "upper": None}


def upper(v, inclusive):
    return {"lower": None, "upper": (v, inclusive)}


@pytest.mark.parametrize("build, value, record, want", [
    (lambda x: x == 5, 5, None, True),
    (lambda x: x == 5, 6, None, False),
    (lambda x: x == 5, UNKNOWN, None, None),
    (lambda x: x == 5, UNKNOWN, lower(5, False), False),
    (lambda x: x == 5, UNKNOWN, upper(5, True), None),
    (lambda x: x != 5, UNKNOWN, None, None),
    (lambda x: x != 5, 5, None, False),
    (lambda x: NegatedExpression(x == 5), 5, None, False),
    (lambda x: (x == 1) | (x == 2), 3, None, False),
    (lambda x: (x == 5) | (x == 2), 5, None, True),
    (lambda x: (x == 1) | (x == 2), UNKNOWN, lower(2, False), False),
    (lambda x: (x == 1) & (x > 9), UNKNOWN, lower(3, True), False),
    (lambda x: (x == 5) & (x > 9), UNKNOWN, lower(3, True), None),
    (lambda x: x > 5, UNKNOWN, lower(5, True), True),
    (lambda x: x > 5, UNKNOWN, lower(5, False), None),
    (lambda x: x > 5, UNKNOWN, {"lower": (5, False), "upper": (3, False)}, False),
    (lambda x: x >= 5, UNKNOWN, lower(5, False), True),
    (lambda x: x >= 5, UNKNOWN, lower(5, True), True),
    (lambda x: x >= 5, UNKNOWN, upper(5, False), False),
    (lambda x: x < 5, UNKNOWN, lower(5, True), False),
    (lambda x: x < 5, UNKNOWN, upper(5, True), True),
    (lambda x: x <= 5, UNKNOWN, lower(5, False), False),
    # Only the form with the member on the left is tested against bounds.
    (lambda x: Expression(5, "<", x), UNKNOWN, lower(9, False), None),
    (lambda x: x + 1, 5, None, None),
    # The host's equality of literals: a bool is an int, an int equals its float, big integers
    # stay exact.
    (lambda x: x == 1, True, None, True),
    (lambda x: x == 1.0, 1, None, True),
    (lambda x: x == 2**70, 2**70 + 1, None, False),
])
def test_three_valued_evaluation(x, build, value, record, want):
    values = {} if value is UNKNOWN else {key(x): value}
    bounds = {} if record is None else {key(x): record}
    assert evaluate_expression(build(x), values, bounds) is want


def test_two_non_strict_comparisons_are_no_contradiction_but_two_strict_ones_are(x):
    values, bounds = collect_knowns([x <= 50, x >= 100])
    assert evaluate_expression(x <= 50, values, bounds) is True
    assert evaluate_expression(x >= 100, values, bounds) is True
    values, bounds = collect_knowns([x > 120, x < 100])
    assert evaluate_expression(x > 120, values, bounds) is False


@pytest.mark.parametrize("value", [0, "", 2.5, "EU"])
def test_a_literal_evaluates_to_itself_and_a_false_test_takes_booleans_only(value):
    got = evaluate_expression(value, {}, {})
    assert got == value and got is not False
    assert evaluate_expression(NegatedExpression(value), {}, {}) is None
    assert evaluate_expression(None, {}, {}) is None
