"""Lukasiewicz truth trees of the array backend: their values, their gradients and their compiler."""

import numpy as np
import pytest

from kelvo_duckdb import types as T
from kelvo_duckdb.expression import AliasedExpression, NegatedExpression, PresenceExpression, PropertyReferenceCall
from kelvo_duckdb.reasoners.predictive import predictive_logic_numpy as pl

F32 = np.float32


def run(tree, probs):
    """(truth, d truth-sum / d probs) of one tree by its own two passes."""
    probs = np.asarray(probs, F32)
    truth = pl._as_array(tree.forward(probs), probs)
    d = np.zeros_like(probs)
    tree.backward(np.ones_like(truth), probs, d)
    return truth, d


def pair(op, a, b):
    """A binary node over two leaves that read probs[0] and probs[1]."""
    return pl._Binary(op, pl._Probs([0]), pl._Probs([1])), [a, b]


@pytest.mark.parametrize(
    "op, a, b, truth, d_a, d_b",
    [
        ("&", 0.6, 0.4, 0.0, 1, 1),  # at the bound: the gradient passes
        ("&", 0.3, 0.2, 0.0, 0, 0),
        ("&", 0.9, 0.8, 0.7, 1, 1),
        ("|", 0.5, 0.5, 1.0, 1, 1),
        ("|", 0.7, 0.6, 1.0, 0, 0),
        ("|", 0.2, 0.3, 0.5, 1, 1),
        ("implies", 0.3, 0.3, 1.0, -1, 1),
        ("implies", 0.9, 0.2, 0.3, -1, 1),
        ("implies", 0.1, 0.9, 1.0, 0, 0),
        ("==", 0.4, 0.4, 1.0, 0, 0),
        ("=", 0.7, 0.2, 0.5, -1, 1),
        ("!=", 0.4, 0.4, 0.0, 0, 0),
        ("!=", 0.2, 0.7, 0.5, -1, 1),
        ("<", 0.2, 0.7, 0.0, 0, 0),
    ],
)
def test_binary_forms_and_their_subgradients(op, a, b, truth, d_a, d_b):
    tree, probs = pair(op, a, b)
    value, d = run(tree, probs)
    assert value.dtype == F32 and value[0] == pytest.approx(truth, abs=1e-6)
    np.testing.assert_allclose(d, [d_a, d_b], atol=1e-6)
    assert tree._a[0] == pytest.approx(a) and tree._b[0] == pytest.approx(b)


def test_leaves_and_negation():
    probs = np.array([0.1, 0.5, 0.8], F32)
    value, d = run(pl._Probs([2, 2]), probs)
    assert list(value) == [probs[2], probs[2]] and list(d) == [0, 0, 2]
    assert pl._Probs().forward(probs) is probs and pl._Probs([1]).indices.dtype == np.int64
    assert list(run(pl._Const(None), probs)[0]) == [0, 0, 0]
    assert list(run(pl._Const(0.3), probs)[0]) == pytest.approx([0.3] * 3)
    value, d = run(pl._Const([1, 2, 3], [2, 0]), probs)
    assert list(value) == [3, 1] and not d.any()
    assert list(run(pl._Ones(), probs)[0]) == [1, 1, 1]
    value, d = run(pl._Not(pl._Not(pl._Binary("==", pl._Probs(), pl._Const(1.0)))), probs)
    np.testing.assert_allclose(value, probs, rtol=1e-6)
    np.testing.assert_allclose(d, [1, 1, 1])
    value, d = run(pl._Not(pl._Binary("==", pl._Probs(), pl._Const(1.0))), probs)
    np.testing.assert_allclose(d, [-1, -1, -1])
    d = np.zeros(3)  # a float64 gradient takes the float32 one in place
    pl._Probs([2, 2, 0]).backward(np.ones(3, F32), probs, d)
    assert d.dtype == np.float64 and list(d) == [1, 0, 2]
    with pytest.raises(NotImplementedError):
        pl._Node().forward(probs)
    with pytest.raises(IndexError):
        pl._Probs([5]).forward(probs)


def test_loss_sums_the_mean_falsity_of_each_term():
    probs = [0.2, 0.6, 0.9]
    terms = [
        pl._Binary("==", pl._Probs(), pl._Const(1.0)),  # truth = p
        PresenceTerm := pl._Ones(),
        pl._Binary("<", pl._Probs(), pl._Const(1.0)),
        pl._Const(0.3),
        pl._Probs([]),  # no elements: adds nothing
    ]
    loss, grad = pl.logic_loss_and_grad(terms, probs)
    assert loss == pytest.approx((1 - np.mean(probs)) + 0.0 + 1.0 + 0.7, rel=1e-6)
    assert grad.dtype == F32
    np.testing.assert_allclose(grad, [-1 / 3] * 3, rtol=1e-6)
    assert isinstance(PresenceTerm, pl._Node)
    assert pl.logic_loss_and_grad([], np.zeros(2)) == (0.0, pytest.approx(np.zeros(2)))


class Rows:
    """A tree of another kind: the predictions at `rows`, or one number when `rows` is None."""

    def __init__(self, rows=None, number=None):
        self.rows, self.number, self.seen = rows, number, None

    def forward(self, probs):
        return self.number if self.rows is None else probs[self.rows]

    def backward(self, cot, probs, d_probs):
        self.seen = np.array(cot)
        if self.rows is not None:
            np.add.at(d_probs, self.rows, cot)


def test_trees_of_another_kind_inside_ours():
    probs = np.array([0.2, 0.6, 0.9], F32)
    value, d = run(pl._Not(Rows([2, 0])), probs)
    np.testing.assert_allclose(value, [0.1, 0.8], rtol=1e-6)
    np.testing.assert_allclose(d, [-1, 0, -1])
    number = Rows(number=0.7)  # one number spans the predictions
    value, d = run(pl._Binary("&", number, pl._Probs()), probs)
    np.testing.assert_allclose(value, np.maximum(probs + 0.7 - 1, 0), rtol=1e-6)
    np.testing.assert_allclose(d, [0, 1, 1])
    np.testing.assert_allclose(number.seen, [0, 1, 1])


@pytest.mark.parametrize(
    "tree",
    [
        pl._Binary("&", pl._Probs([0, 1]), pl._Probs([0, 1, 2])),
        pl._Binary("==", Rows(number=0.5), pl._Probs([0, 1])),  # a number from elsewhere spans all rows
    ],
)
def test_rows_that_do_not_pair_up_are_refused(tree):
    with pytest.raises(ValueError, match="broadcast"):
        tree.forward(np.array([0.2, 0.6, 0.9], F32))


# ---- the compiler --------------------------------------------------------------------------------


@pytest.fixture
def person(model):
    p = model.Concept("Person", identify_by={"pid": T.Integer})
    model.Property(f"{p} has {T.Integer:age}")
    model.Property(f"{p} is {T.Integer:label}")
    return p


AGES = np.array([10.0, 0.0, 1.0], F32)


def test_compiled_conditions_read_predictions_and_static_values(person):
    probs = np.array([0.2, 0.6, 0.9], F32)
    tree = pl.compile_expr_numpy(person.label == 1, "label", {"age": AGES})
    assert isinstance(tree, pl._Binary) and isinstance(tree.left, pl._Probs) and tree.left.indices is None
    value, d = run(tree, probs)
    np.testing.assert_allclose(value, probs, rtol=1e-6)
    np.testing.assert_allclose(d, [1, 1, 1])
    tree = pl.compile_expr_numpy((person.label == 1) | (person.age == 1), "label", {"age": AGES})
    # soft equality is not clamped: age 10 against 1 has truth -8
    np.testing.assert_allclose(run(tree, probs)[0], np.minimum(probs + 1 - np.abs(AGES - 1), 1), rtol=1e-6)
    unknown = pl.compile_expr_numpy(person.age == 0, "label", {})
    assert isinstance(unknown.left, pl._Const) and list(run(unknown, probs)[0]) == [1, 1, 1]


def test_compiler_shapes(person):
    def compiled(expr, var_to_indices=None):
        return pl.compile_expr_numpy(expr, "label", {"age": AGES}, var_to_indices)

    assert isinstance(compiled(NegatedExpression(person.label == 1, False)), pl._Not)
    assert isinstance(compiled(PresenceExpression(person.age)), pl._Ones)
    assert isinstance(compiled(AliasedExpression(person.label, "x")), pl._Probs)
    assert isinstance(compiled(PropertyReferenceCall(person.label, 1)), pl._Probs)  # a call reads as its member
    assert compiled(0.3).value == pytest.approx(0.3) and compiled(True).value == 1.0
    assert compiled("text").value == 0.0 and compiled(None).value == 0.0
    q = person.ref("q")
    grounded = compiled(q.label == person.age, {"q": [2, 2, 0], "Person": [0, 1, 2]})
    assert list(grounded.left.indices) == [2, 2, 0] and list(grounded.right.indices) == [0, 1, 2]
    value, d = run(grounded, np.array([0.1, 0.5, 1.0], F32))
    np.testing.assert_allclose(value, 1 - np.abs(np.array([1.0, 1.0, 0.1]) - AGES), rtol=1e-5)
    np.testing.assert_allclose(d, [1, 0, 0], atol=1e-6)  # two rows read node 2, their signs cancel
    assert compiled(q.label == 1).left.indices is None
