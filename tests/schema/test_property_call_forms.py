"""The declaration object in the language: direct calls with their arity checks, and operators."""

import pytest

from kelvo_duckdb import property as prop_module
from kelvo_duckdb.expression import Expression, PropertyReference, PropertyReferenceCall
from kelvo_duckdb.model import Model
from kelvo_duckdb.property import Property
from kelvo_duckdb.types import Float, Integer, String

SPELLING = "direct call form Prop(source, target, value)"


@pytest.fixture(scope="module")
def decl():
    m = Model("callforms")
    a, b = m.Concept("A", sync=False), m.Concept("B", sync=False)
    weighted = Property(m, f"{a} to {b} has {Float:qty}", sync=False)
    indexed = Property(m, f"{a} to {b} on day {Integer:d} at {Integer:h} has {Float:qty2}", sync=False)
    scalar = Property(m, f"{a} has {Integer:age}", sync=False)
    link = Property(m, f"{a} knows {b:friend}", sync=False)
    yield {"m": m, "a": a, "b": b, "W": weighted, "X": indexed, "S": scalar, "L": link, "t": Integer.ref("t")}
    m.con.close()


def m2(given, allowed=3):
    return (f"Property 'qty' is a weighted-binary property (2 concepts + 1 value), so the {SPELLING} takes {allowed} "
            f"arguments; {given} were given. To index the value by something in addition to its two concepts -- a "
            "quantity that also varies by day -- declare the extra role in the reading itself, e.g. "
            "f\"{A} to {B} on day {Integer:t} has {Float:qty}\".")


M1 = (f"Property 'qty2' is a weighted-binary relation indexed by d, h, so the {SPELLING} takes 5 arguments (its "
      "concepts, one value per index role, then the value); 6 were given.")
M3 = ("Property 'qty' is a weighted-binary property (2 concepts + 1 value), and the second argument of a 3-argument "
      "call is its TARGET CONCEPT -- a primitive was given instead, which reads as the dotted call form with an extra "
      "index role (a.prop(b, index, value)). A value indexed by something in addition to its two concepts isn't "
      "representable yet; its bridge table has exactly (source_key, target_key, value) columns. Use the 3-argument "
      "direct form Prop(source, target, value), or declare a concept for the extra index.")
M4 = (f"'qty2' is a weighted-binary relation indexed by d, h, so the {SPELLING} takes 5 arguments (source, target, 2 "
      "index value(s), value); 2 were given, both concepts, leaving no index or value argument.")
M5 = (f"'qty' is a weighted-binary relationship (2 concepts + 1 value), so the {SPELLING} takes 3 arguments; 2 were "
      "given, both concepts, leaving no value argument. Pass the value too -- Prop(source, target, value) -- or use "
      "the dotted form source.prop(target, value). Reading the pairs without the value is not a supported spelling: "
      "it used to compile to a query that silently returned no rows.")


@pytest.mark.parametrize(
    "name, args, message",
    [
        ("W", ("a", "b", 1, 2), m2(4)),
        ("W", ("a", "bref"), M5),
        ("W", ("a", "t", 1), M3),
        ("X", ("a", "b", 1, 2, 3, 4), M1),
        ("X", ("a", "bref"), M4),
    ],
)
def test_refused_call_shapes(decl, name, args, message):
    values = {"a": decl["a"], "b": decl["b"], "bref": decl["b"].ref(), "t": decl["t"]}
    with pytest.raises(TypeError) as info:
        decl[name](*[values.get(x, x) if isinstance(x, str) else x for x in args])
    assert str(info.value) == message


def test_full_direct_form_binds_to_the_source_and_orders_the_target(decl):
    a, b, src = decl["a"], decl["b"], decl["a"].ref()
    call = decl["W"](src, b, 9)
    assert isinstance(call, PropertyReferenceCall)
    assert isinstance(call.prop_ref, PropertyReference) and call.prop_ref.concept_ref is src
    assert call.prop_ref.prop_obj is decl["W"] and call.prop_ref.name == "qty"
    assert call.target == (b, 9)
    indexed = decl["X"](a, b, 7, 8, 9)
    assert indexed.prop_ref.concept_ref is a and indexed.target == (b, 9, 7, 8)


@pytest.mark.parametrize(
    "name, args",
    [("W", ("a", 5)), ("W", ("a",)), ("W", ()), ("X", ("a", "t", 1)), ("S", ("a", 30)), ("S", ("a",)),
     ("S", ("a", 1, 2, 3)), ("L", ("a", "b"))],
)
def test_other_calls_keep_the_declaration_and_the_arguments(decl, name, args):
    values = [decl.get(x, x) if isinstance(x, str) else x for x in args]
    call = decl[name](*values)
    assert call.prop_ref is decl[name]
    assert len(call.target) == len(values) and all(x is y for x, y in zip(call.target, values))


def test_keyword_arguments_are_refused_by_the_host(decl):
    with pytest.raises(TypeError):
        decl["S"](decl["a"], value=1)


def test_checks_read_any_object_with_defaults():
    class Bare:
        pass

    prop_module.raise_if_extra_index_roles_called(Bare(), 10, 3, SPELLING)
    prop_module.raise_if_index_role_in_target_position(Bare(), (1, 2, 3))
    prop_module.raise_if_weighted_binary_call_omits_value(Bare(), (1, 2), SPELLING)


def test_equality_between_declarations_is_identity(decl):
    w, s = decl["W"], decl["S"]
    assert (w == w) is True and (w != w) is False
    assert (w == s) is False and (w != s) is True
    assert hash(w) == hash(w) and hash(w) != hash(s)
    assert {w: 1}[w] == 1


@pytest.mark.parametrize(
    "build, op, reflected",
    [
        (lambda p: p == 3, "=", False), (lambda p: p != 3, "!=", False), (lambda p: p > 3, ">", False),
        (lambda p: p >= 3, ">=", False), (lambda p: p < 3, "<", False), (lambda p: p <= 3, "<=", False),
        (lambda p: p + 3, "+", False), (lambda p: p - 3, "-", False), (lambda p: p * 3, "*", False),
        (lambda p: p / 3, "/", False), (lambda p: 3 + p, "+", True), (lambda p: 3 - p, "-", True),
        (lambda p: 3 * p, "*", True), (lambda p: p.isin([1, 2]), "in", False),
        (lambda p: p.not_in([1, 2]), "not in", False),
    ],
)
def test_operators_build_nodes_over_an_unbound_reference(decl, build, op, reflected):
    s = decl["S"]
    node = build(s)
    assert isinstance(node, Expression) and node.op == op
    ref, other = (node.right, node.left) if reflected else (node.left, node.right)
    assert isinstance(ref, PropertyReference) and ref.concept_ref is None and ref.prop_obj is s
    assert other in (3, [1, 2])
    assert build(s) is not node and (build(s).right if reflected else build(s).left) is not ref


def test_operator_refusals(decl):
    s = decl["S"]
    with pytest.raises(TypeError, match="unsupported operand type"):
        10 / s
    with pytest.raises(TypeError, match=r"^isin\(\) requires a list/tuple/set/frozenset, got str$"):
        s.isin("text")
    with pytest.raises(ValueError, match=r"^not_in\(\) received a list containing None"):
        s.not_in([1, None])
