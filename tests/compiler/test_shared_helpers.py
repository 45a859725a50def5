"""Tables and aliases, canonical texts, literals, output column names and the edge fields of
relations."""

import pytest

from kelvo_duckdb import types as T
from kelvo_duckdb.compiler import AliasWrapper, get_projection_columns, get_table_name_with_alias
from kelvo_duckdb.compiler.path_rewrite import resolve_edge_fields
from kelvo_duckdb.compiler.utils import get_canonical_str, is_constant_val
from kelvo_duckdb.concept import Concept
from kelvo_duckdb.expression import DistinctExpression
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.relationship import JoinTable


def test_alias_wrapper_text_equality_and_hash():
    w = AliasWrapper("rel_person_knows", "t1")
    assert str(w) == "rel_person_knows AS t1" == get_table_name_with_alias(w)
    same = AliasWrapper("rel_person_knows", "t1")
    assert w == same and hash(w) == hash(same) and len({w, same}) == 1
    assert w != AliasWrapper("rel_person_knows", "t2") and w != "rel_person_knows AS t1" and w != None  # noqa: E711
    assert (w.table_name, w.alias) == ("rel_person_knows", "t1")


def test_table_names(model):
    person = Concept(model, "Person")
    assert get_table_name_with_alias(person) == "person"
    p = person.ref("of_var")
    assert get_table_name_with_alias(p) == "person AS of_var"
    with pytest.raises(AttributeError):
        get_table_name_with_alias("text")


@pytest.mark.parametrize(
    "value, constant",
    [(True, True), (0, True), (0.0, True), ("", True), (None, False), ([], False), ((1,), False)],
)
def test_constants(value, constant):
    assert is_constant_val(value) is constant


def test_canonical_texts(model):
    person = Concept(model, "Person")
    model.Property(f"{person} has {T.Integer:age}")
    model.Property(f"{person} has {T.String:name}")
    p = person.ref("p")
    assert get_canonical_str((p.age > 30) & (p.name == "x")) == "((p.age > 30) & (p.name = 'x'))"
    assert get_canonical_str(p.age) == "p.age"
    assert get_canonical_str(p) == "p" and get_canonical_str(person) == "person"
    assert get_canonical_str(1.5) == "1.5" and get_canonical_str(None) == "None"
    assert get_canonical_str(5) != get_canonical_str("5")
    q = person.ref("q")
    assert get_canonical_str(p.age) != get_canonical_str(q.age)


def test_projection_columns(model):
    person = Concept(model, "Person")
    company = Concept(model, "Company")
    model.Property(f"{person} has {T.String:name}")
    model.Property(f"{company} has {T.String:name}")
    model.Property(f"{person} works at {company:employer}")
    a, b = person.ref("a"), person.ref("b")
    assert get_projection_columns(model.where(a).select()) == []
    assert get_projection_columns(model.where(a).select(a.name)) == ["name"]
    assert get_projection_columns(model.where(a, b).select(a.name, b.name)) == ["a_name", "b_name"]
    # a concept column of the same name prefixes the member reference only
    assert get_projection_columns(model.where(a, b).select(a, b.name)) == ["name", "b_name"]
    # a navigation alias loses its leading underscores
    nav = person.ref("__nav_p_employer")
    assert get_projection_columns(model.where(a, nav).select(a.name, nav.name)) == ["a_name", "nav_p_employer_name"]


def test_edge_fields(model):
    person = Concept(model, "Person")
    company = Concept(model, "Company")
    knows = model.Relationship(f"{person} knows {person:friend}")
    tagged = model.Relationship(f"{person} is tagged {T.String:tag}")
    model.Property(f"{person} works at {company:employer}")
    assert resolve_edge_fields(person.friend, model) == ("rel_person_friend_person", "source_id", "target_id")
    assert resolve_edge_fields(person.employer, model) == ("person", "employer_id", "id")
    assert resolve_edge_fields(person.tag, model, "") == resolve_edge_fields(person.tag.prop_obj, model)
    custom = JoinTable("edges", "a", "b")
    rel = person.friend.prop_obj
    rel.mapped_to = custom
    assert resolve_edge_fields(rel, model) == ("edges", "a", "b")
    rel.mapped_to = None
    assert resolve_edge_fields(rel, model) == ("rel_person_" + rel.name + "_person", "source_id", "target_id")
    tag = person.tag.prop_obj
    tag.mapped_to = None
    assert resolve_edge_fields(tag, model) == ("rel_person_tag", "source_id", None)
    assert knows is not None and tagged is not None
    for bad, name in [(person, "Concept"), ("text", "str"), (3, "int")]:
        with pytest.raises(ValueError, match=f"^Unsupported relation type for path traversal: {name}$"):
            resolve_edge_fields(bad, model)


@pytest.mark.parametrize("select, columns", [
    # a repeated name is made unique as DuckDB names a result's columns, case aside
    (lambda a, b: [agg.count(a), agg.count(b)], ["val", "val_1"]),
    (lambda a, b: [a.name.alias("val"), agg.count(a), agg.count(b)], ["val", "val_1", "val_2"]),
    (lambda a, b: [a.name.alias("Val"), agg.count(a)], ["Val", "val_1"]),
    # an unaliased rank is named by its projection's position; an aliased one keeps its alias
    (lambda a, b: [a.name, agg.rank(agg.desc(a.age))], ["name", "rank_1"]),
    (lambda a, b: [agg.rank(a.age).alias("r"), agg.dense_rank(a.age)], ["r", "rank_1"]),
    # a distinct marker gives one column per expression; its members count among the names
    (lambda a, b: [DistinctExpression([a.name, b.name])], ["a_name", "b_name"]),
    (lambda a, b: [DistinctExpression([a.age, agg.rank(a.age)])], ["age", "rank_0"]),
    # relationships are not columns of a projected concept, whatever they reach
    (lambda a, b: [a], ["name", "age"]),
])
def test_projection_columns_as_the_engine_writes_them(model, select, columns):
    person = Concept(model, "Person")
    company = Concept(model, "Company")
    model.Property(f"{person} has {T.String:name}")
    model.Property(f"{person} works at {company:employer}")
    model.Relationship(f"{person} has {T.String:tags}")
    model.Property(f"{person} has {T.Integer:age}")
    a, b = person.ref("a"), person.ref("b")
    assert get_projection_columns(model.where(a, b).select(*select(a, b))) == columns
