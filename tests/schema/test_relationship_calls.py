"""Using a relationship: its call form, its operators, its path-pattern builders, and the
mirroring of a member onto subtypes that already exist."""

import pytest

from kelvo_duckdb import types as T
from kelvo_duckdb.expression import Expression, RelationshipCall
from kelvo_duckdb.path import RepeatPattern
from kelvo_duckdb.rpq import Label, Repeat, Seq
from kelvo_duckdb.relationship import Relationship



@pytest.fixture
def concepts(model):
    return model.Concept("Item", identify_by={"iid": T.Integer}), model.Concept("Tgt", identify_by={"tid": T.Integer})


@pytest.fixture
def link(model, concepts):
    return Relationship(model, "{Concept:Item} link {Concept:Tgt}")


@pytest.fixture
def weighted(model, concepts):
    return Relationship(model, "{Concept:Item} weighs {Concept:Tgt} {Primitive:Float}")


# -- call form --------------------------------------------------------------------------------------


def test_a_call_builds_a_node_with_the_arguments(link, concepts):
    item, tgt = concepts
    node = link(item, tgt)
    assert isinstance(node, RelationshipCall) and node.rel is link and node.is_optional is False
    assert list(node.args) == [item, tgt]


@pytest.mark.parametrize(
    "reading, count, message",
    [
        ("{Concept:Item} on {Primitive:Date:day} holds {Primitive:Float:amount}", 2,
         "'amount' is indexed by day, so it takes 3 arguments (source, 1 index value(s), value); 2 were given"),
        ("{Concept:Item} on {Primitive:Date:day} holds {Primitive:Float:amount}", 4,
         "'amount' is indexed by day, so it takes 3 arguments (source, 1 index value(s), value); 4 were given"),
        ("{Concept:Item} in {Primitive:Integer:year} {Primitive:Integer:month} has {Primitive:Float:amount}", 3,
         "'amount' is indexed by year, month, so it takes 4 arguments (source, 2 index value(s), value); 3 were given"),
    ],
)
def test_indexed_value_calls_must_give_every_index(model, concepts, reading, count, message):
    rel = Relationship(model, reading)
    with pytest.raises(TypeError) as info:
        rel(concepts[0], *range(count - 1))
    assert str(info.value) == message


def test_indexed_value_call_with_the_right_count(model, concepts):
    rel = Relationship(model, "{Concept:Item} on {Primitive:Date:day} holds {Primitive:Float:amount}")
    assert isinstance(rel(concepts[0], "2024-01-01", 3.5), RelationshipCall)


@pytest.mark.parametrize("as_reference", [False, True])
def test_weighted_call_without_the_value_is_refused(weighted, concepts, as_reference):
    item, tgt = concepts
    with pytest.raises(TypeError) as info:
        weighted(item, tgt.ref() if as_reference else tgt)
    assert str(info.value).startswith(
        "'weighs' is a weighted-binary relationship (2 concepts + 1 value), so the direct call form "
        "Rel(source, target, value) takes 3 arguments; 2 were given, both concepts, leaving no value argument.")
    assert isinstance(weighted(item, 1.5), RelationshipCall)
    assert isinstance(weighted(item, tgt, 1.5), RelationshipCall)


def test_weighted_indexed_call_names_its_roles(model, concepts):
    rel = Relationship(model, "{Concept:Item} pays {Concept:Tgt} on {Primitive:Date:day} {Primitive:Float:amount}")
    with pytest.raises(TypeError) as info:
        rel(*concepts)
    assert str(info.value) == (
        "'pays_on' is a weighted-binary relation indexed by day, so the direct call form Rel(source, target, value) "
        "takes 4 arguments (source, target, 1 index value(s), value); 2 were given, both concepts, leaving no index or "
        "value argument.")
    assert isinstance(rel(concepts[0], concepts[1], "2024-01-01"), RelationshipCall)


def test_keyword_arguments_are_refused(link, concepts):
    with pytest.raises(TypeError):
        link(concepts[0], target=concepts[1])


def test_derived_type_without_shape_fields_counts_no_roles(model, concepts):
    class Bare(Relationship):
        pass

    rel = Bare(model, "{Concept:Item} on {Primitive:Date:day} holds {Primitive:Float:amount}")
    rel.extra_primitive_roles = None
    assert isinstance(rel(concepts[0]), RelationshipCall)


# -- operators --------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "build, left, op, right",
    [
        (lambda r: r < 1, "r", "<", 1),
        (lambda r: r <= 1, "r", "<=", 1),
        (lambda r: r > "x", "r", ">", "x"),
        (lambda r: r >= 1, "r", ">=", 1),
        (lambda r: r == 1, "r", "==", 1),
        (lambda r: r != 1, "r", "!=", 1),
        (lambda r: 5 < r, "r", ">", 5),
        (lambda r: 5 == r, "r", "==", 5),
        (lambda r: r + 1, "r", "+", 1),
        (lambda r: r - 1, "r", "-", 1),
        (lambda r: r * 2, "r", "*", 2),
        (lambda r: r / 2, "r", "/", 2),
        (lambda r: 1 + r, 1, "+", "r"),
        (lambda r: 3 - r, 3, "-", "r"),
        (lambda r: 2 * r, 2, "*", "r"),
    ],
)
def test_operators_build_nodes_holding_the_relationship(link, build, left, op, right):
    node = build(link)
    assert isinstance(node, Expression)
    pick = lambda v: link if v == "r" else v  # noqa: E731
    assert node.left is pick(left) or node.left == pick(left)
    assert node.op == op
    assert node.right is pick(right) or node.right == pick(right)


def test_comparisons_with_other_declarations_in_user_code(link, weighted, concepts):
    assert (link == link) is True and (link != link) is False
    assert isinstance(link == weighted, Expression) and (link == weighted).op == "=="
    assert isinstance(link != weighted, Expression)
    assert isinstance(link == concepts[0].iid.prop_obj, Expression)
    assert isinstance(link == concepts[0], Expression)


def test_comparisons_in_the_package_answer_by_identity(link, weighted, concepts):
    # Code of the package's own modules (its tree walkers) gets booleans for member comparisons.
    scope = {"__name__": "kelvo_duckdb.walker"}
    exec("def compare(a, b):\n    return a == b, a != b\n", scope)
    assert scope["compare"](link, weighted) == (False, True)
    assert scope["compare"](link, link) == (True, False)
    assert scope["compare"](link, concepts[0].iid.prop_obj) == (False, True)
    assert isinstance(scope["compare"](link, 1)[0], Expression)


def test_no_reversed_division_and_identity_hashing(link, weighted):
    with pytest.raises(TypeError):
        2 / link
    assert hash(link) == id(link)
    assert len({link, weighted}) == 2 and {link: 1}[link] == 1
    assert bool(link) is True


# -- path-pattern builders --------------------------------------------------------------------------


def test_repeat_defaults_to_exactly_min_hops(link):
    p = link.repeat(2)
    assert isinstance(p, RepeatPattern) and p.relation is link and (p.min_hops, p.max_hops) == (2, 2)
    assert (link.repeat(0, 3).min_hops, link.repeat(0, 3).max_hops) == (0, 3)
    assert (link.repeat(3, 1).min_hops, link.repeat(3, 1).max_hops) == (3, 1)


@pytest.mark.parametrize("args", [(0,), (0, 0)])
def test_repeat_of_zero_hops_is_refused(link, args):
    with pytest.raises(ValueError, match=r"^\.repeat\(0\) means 'exactly 0 hops'"):
        link.repeat(*args)


def test_labels_stars_and_sequences(link, weighted):
    assert isinstance(link.label(), Label) and link.label().label == "link"
    assert link.label("hop").label == "hop"
    for method, bounds in (("star", (0, None)), ("plus", (1, None)), ("opt", (0, 1))):
        p = getattr(link, method)()
        assert isinstance(p, Repeat) and (p.min_hops, p.max_hops) == bounds
        assert p.pattern.relationship is link
    seq = link >> weighted
    assert isinstance(seq, Seq) and [p.relationship for p in seq.patterns] == [link, weighted]
    seq = link.star() >> link
    assert isinstance(seq.patterns[1], Label)
    with pytest.raises(ValueError, match="backtick"):
        link.label("a`b")


def test_left_operand_leaving_the_operator_to_the_relationship(link):
    with pytest.raises(TypeError, match="Cannot use int as an RPQ pattern operand"):
        3 >> link


@pytest.fixture
def union_rel(model, concepts):
    concepts[1]._is_concept_union = True
    concepts[1]._union_members = []
    return Relationship(model, "{Concept:Item} r {Concept:Tgt}")


@pytest.mark.parametrize("method, call", [
    ("star", lambda r, o: r.star()),
    ("plus", lambda r, o: r.plus()),
    ("opt", lambda r, o: r.opt()),
    ("repeat", lambda r, o: r.repeat(0)),
    ("label", lambda r, o: r.label()),
    ("label", lambda r, o: r >> o),
    ("label", lambda r, o: 3 >> r),
])
def test_union_typed_relationships_refuse_every_builder(union_rel, link, method, call):
    with pytest.raises(NotImplementedError) as info:
        call(union_rel, link)
    assert str(info.value) == (f"'r'.{method}() -- RPQ traversal through a concept_union(...)-typed relationship is "
                               "not supported yet")


# -- members mirrored onto existing subtypes --------------------------------------------------------


def test_existing_subtypes_receive_the_member_with_storage_of_their_own(model, concepts):
    item, _ = concepts
    sub = model.Concept("Sub", extends=[item])
    rel = Relationship(model, "{Concept:Item} link {Concept:Tgt}")
    assert sub.properties["link"] is rel and sub.link.prop_obj is rel and sub.link.concept_ref is sub
    assert rel.bridge_for("Sub").table_name == "rel_sub_link_tgt"
    assert rel.mapped_to.table_name == "rel_item_link_tgt"


def test_a_subtype_member_of_the_same_name_is_kept(model, concepts):
    item, _ = concepts
    sub = model.Concept("Sub", extends=[item])
    own = Relationship(model, "{Concept:Sub} link {Concept:Tgt}")
    Relationship(model, "{Concept:Item} link {Concept:Tgt}")
    assert sub.properties["link"] is own


def test_propagation_does_not_reenter_and_ends_clean_on_errors(model, concepts):
    item, _ = concepts
    subs = [model.Concept(n, extends=[item]) for n in ("S1", "S2", "S3")]
    rel = Relationship(model, "{Concept:Item} is active")
    rel.name = "shiny"
    rel._propagating = True
    rel._propagate_to_descendants(item)
    assert all("shiny" not in s.properties for s in subs)
    rel._propagating = False

    calls = []
    original = type(subs[1]).__setattr__

    def failing(self, name, value):
        if self is subs[1] and name == "shiny":
            raise RuntimeError("refused")
        calls.append(name)
        original(self, name, value)

    type(subs[1]).__setattr__ = failing
    try:
        with pytest.raises(RuntimeError, match="refused"):
            rel._propagate_to_descendants(item)
    finally:
        type(subs[1]).__setattr__ = original
    assert rel._propagating is False
    assert "shiny" in subs[0].properties and "shiny" not in subs[2].__dict__
    rel._propagate_to_descendants(item)
    assert subs[2].shiny.prop_obj is rel


def test_a_member_without_a_name_is_not_propagated(model, concepts):
    item, _ = concepts
    sub = model.Concept("Sub", extends=[item])
    rel = Relationship(model, "{Concept:Item} is active")
    rel.name = ""
    rel._propagate_to_descendants(item)
    assert "" not in sub.properties
