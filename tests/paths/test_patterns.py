"""The path-pattern language: coercion, the two operators, the builders, the regular-expression
text, relationship specs, printed forms and messages."""

import types

import pytest

from kelvo_duckdb import rpq
from kelvo_duckdb import types as T


@pytest.fixture
def g(model):
    class Graph:
        pass

    out = Graph()
    out.model = model
    out.Node = model.Concept("Node", identify_by={"id": T.Integer})
    for name in "abcd":
        setattr(out, name, model.Relationship("{Concept:Node} " + name + " {Concept:Node}"))
    return out


A, B, C, D = "`a`", "`b`", "`c`", "`d`"


@pytest.mark.parametrize(
    "build, text",
    [
        (lambda g: rpq.label(g.a), A),
        (lambda g: rpq.seq(g.a, g.b), f"({A}) . ({B})"),
        (lambda g: rpq.alt(g.a, g.b, g.c), f"({A})|({B})|({C})"),
        (lambda g: rpq.star(g.a), f"({A})*"),
        (lambda g: rpq.seq(g.a, rpq.alt(g.b, g.c), rpq.star(g.d)), f"({A}) . (({B})|({C})) . (({D})*)"),
        (lambda g: rpq.repeat(rpq.seq(g.a, g.b), 2, 5), f"(({A}) . ({B})){{2,5}}"),
        (lambda g: g.a >> g.b | g.c, f"(({A}) . ({B}))|({C})"),
        (lambda g: rpq.star(rpq.plus(g.a)), f"(({A})+)*"),
        (lambda g: rpq.opt(g.a), f"({A})?"),
        (lambda g: rpq.repeat(g.a, 0, 1), f"({A})?"),
        (lambda g: rpq.repeat(g.a, 1), f"({A})+"),
        (lambda g: rpq.repeat(g.a, 0), f"({A})*"),
        (lambda g: rpq.repeat(g.a, 3), f"({A}){{3,}}"),
        (lambda g: rpq.repeat(g.a, 1, 1), f"({A}){{1,1}}"),
        (lambda g: rpq.repeat(g.a, 0, 0), f"({A}){{0,0}}"),
        (lambda g: rpq.repeat(g.a, -2, -5), f"({A}){{-2,-5}}"),
        (lambda g: rpq.seq(), ""),
        (lambda g: rpq.alt(), ""),
        (lambda g: rpq.seq(g.a), f"({A})"),
        (lambda g: rpq.label(g.a, "x y.z|(w)"), "`x y.z|(w)`"),
        (lambda g: rpq.label(g.a, 7), "`7`"),
        (lambda g: g.Node.a.repeat(1, 3), f"({A}){{1,3}}"),
    ],
)
def test_rendering(g, build, text):
    assert build(g).to_regex_string() == text


def test_flattening_and_operand_orders(g):
    three = g.a >> g.b >> g.c
    assert type(three) is rpq.Seq and [p.relationship for p in three.patterns] == [g.a, g.b, g.c]
    right = rpq.label(g.a) >> (g.b >> g.c)
    assert len(right.patterns) == 3
    alt = rpq.label(g.a) | g.b | g.c
    assert type(alt) is rpq.Alt and len(alt.patterns) == 3
    kept = rpq.alt(rpq.seq(g.a, g.b), g.c)
    assert type(kept.patterns[0]) is rpq.Seq and len(kept.patterns) == 2
    assert len(rpq.seq(rpq.seq(g.a, g.b), g.c).patterns) == 3
    # a relationship on the left of | has no | of its own; a member reference's | is the logical or
    assert type(g.a | rpq.label(g.b)) is rpq.Alt
    assert type(g.Node.a | rpq.label(g.b)) is not rpq.Alt
    x = rpq.seq(g.a, g.b)
    y = x >> g.c
    assert len(x.patterns) == 2 and len(y.patterns) == 3 and x.patterns is not y.patterns
    atom = rpq.label(g.a)
    assert rpq._as_pattern(atom) is atom and rpq.Repeat(atom).pattern is atom
    assert (rpq.Repeat(atom).min_hops, rpq.Repeat(atom).max_hops) == (0, None)


def test_chains_from_one_prefix_keep_their_own_children(g):
    def names(p):
        return [c.relationship.name for c in p.patterns]

    base = g.a >> g.b
    left, right = base >> g.c, base >> g.d
    deeper = left >> g.a
    assert (names(base), names(left), names(right), names(deeper)) == (
        ["a", "b"], ["a", "b", "c"], ["a", "b", "d"], ["a", "b", "c", "a"])
    # a change to a node's list reaches the nodes built from it later, never those built before
    seen = base.patterns
    seen.append(rpq.label(g.d))
    after = base >> g.c
    assert names(after) == ["a", "b", "d", "c"] and names(left) == ["a", "b", "c"]
    assert rpq.seq(left, left).to_regex_string() == "(`a`) . (`b`) . (`c`) . (`a`) . (`b`) . (`c`)"


def test_atoms(g):
    member = g.Node.a
    atom = rpq._as_pattern(member)
    assert type(atom) is rpq.Label and atom.relationship is member and atom._rel_obj is g.a and atom.label == "a"
    direct = rpq.label(g.a)
    assert direct.relationship is direct._rel_obj is g.a
    assert rpq.label(g.a) != rpq.label(g.a)  # patterns are equal only to themselves


@pytest.mark.parametrize(
    "build, specs",
    [
        (lambda g: g.a >> g.a, [("a", "Node", "a")]),
        (lambda g: g.a >> rpq.label(g.a, "hop"), [("a", "Node", "a"), ("hop", "Node", "a")]),
        (lambda g: rpq.label(g.a, "x") | rpq.label(g.b, "x"), [("x", "Node", "a"), ("x", "Node", "b")]),
        (lambda g: rpq.seq(rpq.star(g.c), rpq.alt(g.b, g.a), g.c), [("c", "Node", "c"), ("b", "Node", "b"),
                                                                  ("a", "Node", "a")]),
        (lambda g: rpq.label(g.Node.a), [("a", "Node", "a")]),
    ],
)
def test_relationship_specs(g, build, specs):
    pattern = build(g)
    assert pattern.collect_relationship_specs() == specs
    assert pattern.collect_relationship_specs() is not pattern.collect_relationship_specs()


def test_printed_forms(g):
    assert repr(rpq.label(g.a)) == "rpq.label('a')"
    assert repr(rpq.label(g.a, 3)) == "rpq.label(3)"
    assert repr(g.a >> g.b) == "rpq.seq(rpq.label('a'), rpq.label('b'))"
    assert repr(rpq.alt(g.a, g.b)) == "rpq.alt(rpq.label('a'), rpq.label('b'))"
    assert repr(rpq.star(g.a)) == "rpq.repeat(rpq.label('a'), 0, None)"
    assert repr(rpq.opt(g.a)) == "rpq.repeat(rpq.label('a'), 0, 1)"
    assert repr(g.a.repeat(1, 4)) == "{Concept:a}.repeat(1, 4)"
    assert repr(g.Node.ref("u").a.repeat(2)) == "u.a.repeat(2, 2)"


@pytest.mark.parametrize(
    "build",
    [
        lambda g: rpq.label(g.a) >> "x",
        lambda g: "x" >> rpq.label(g.a),
        lambda g: "x" | rpq.label(g.a),
        lambda g: rpq.seq(g.a, "x"),
        lambda g: rpq.star("x"),
    ],
)
def test_operands_that_are_no_pattern(g, build):
    with pytest.raises(TypeError) as info:
        build(g)
    assert str(info.value) == "Cannot use str as an RPQ pattern operand"


def test_backticks_are_refused(g):
    message = "RPQ label 'a`b' cannot contain a backtick (vesk_rpq_walk's regex grammar has no escape sequence for one)"
    with pytest.raises(ValueError) as info:
        rpq.label(g.a, "a`b")
    assert str(info.value) == message
    with pytest.raises(ValueError, match="RPQ label 'x`y' cannot"):
        rpq.Label(types.SimpleNamespace(name="x`y"))  # the default label, from the name
    with pytest.raises(ValueError, match="cannot contain a backtick"):
        g.a.label("x`")


def test_the_base_kind_renders_nothing():
    for call in (lambda p: p.to_regex_string(), lambda p: p.collect_relationship_specs()):
        with pytest.raises(NotImplementedError) as info:
            call(rpq.Pattern())
        assert info.value.args == ()
