"""Table-backed enumerations declared by class statements on a model's Enum."""

import duckdb
import pandas as pd
import pytest

from kelvo_duckdb.concept import ConceptReference
from kelvo_duckdb.model_helpers import Enum, has_dataframe_wrapper
from kelvo_duckdb.types import Integer, String



def rows(model, table):
    return model.con.execute(f'SELECT id, name FROM "{table}" ORDER BY id').fetchall()


def test_members_rows_and_lookup_references(model):
    class Color(model.Enum):
        RED = 1
        CRIMSON = 3
        GREEN = 2
        ratio = 0.5
        _hidden = 3
        _flag = True

        def method(self):
            return "kept"

    assert Color._members == {"RED": 1, "CRIMSON": 3, "GREEN": 2}
    assert rows(model, "color") == [(1, "RED"), (2, "GREEN"), (3, "CRIMSON")]
    cpt = model._concepts["Color"]
    assert Color._concept is cpt and cpt.get_identity_scheme() == {"id": Integer}
    assert "name" in cpt.properties
    assert isinstance(Color.RED, ConceptReference) and Color.RED.concept is cpt
    assert Color.RED.lookup_fields == {"id": 1} and Color.CRIMSON.lookup_fields == {"id": 3}
    assert Color.ratio == 0.5 and Color._hidden == 3 and Color.method is not None
    assert list(Color) == [Color.RED, Color.CRIMSON, Color.GREEN]
    assert [a is b for a, b in zip(Color, Color)] == [True] * 3
    assert str(Color) == repr(Color) == "Color"
    assert f"{Color}" == "{Concept:Color}" and f"{Color:paint}" == "{Concept:Color:paint}"


def test_lookup_and_fallback(model):
    class Size(model.Enum):
        SMALL = 1
        LARGE = 2

    assert Size.lookup("LARGE").lookup_fields == {"id": 2}
    assert Size.lookup("HUGE").lookup_fields == {"name": "HUGE"}
    assert Size.lookup(1).lookup_fields == {"name": 1}
    del Size.SMALL
    again = Size.SMALL
    assert again.lookup_fields == {"id": 1} and Size.SMALL is not again
    assert Size.name.prop_obj is Size._concept.properties["name"]
    with pytest.raises(AttributeError):
        Size.colour


def test_empty_and_derived_enumerations(model):
    class Nothing(model.Enum):
        pass

    assert list(Nothing) == [] and rows(model, "nothing") == []

    class Base(model.Enum):
        A = 1
        B = 2

    class Derived(Base):
        C = 3
        A = 9

    # own members first, then the base's; a name in both takes the base's value
    assert Derived._members == {"C": 3, "A": 1, "B": 2}
    assert rows(model, "derived") == [(1, "A"), (2, "B"), (3, "C")]
    assert Derived._concept.extends == [] and Base._members == {"A": 1, "B": 2}


def test_redeclaration_reuses_the_concept_and_adds_new_members(model):
    class Mood(model.Enum):
        HAPPY = 1

    first = Mood._concept

    class Mood(model.Enum):  # noqa: F811
        HAPPY = 1
        SAD = 2

    assert Mood._concept is first and rows(model, "mood") == [(1, "HAPPY"), (2, "SAD")]


@pytest.mark.parametrize(
    "members, error, message",
    [
        ({"RED": 1, "CRIMSON": 1}, ValueError, "enumeration Color gives the id 1 to both RED and CRIMSON"),
        ({"RED": 1, "BLUE": "blue"}, TypeError, "member BLUE of enumeration Color has the value 'blue': a member's"),
        ({"RED": "1"}, TypeError, "member RED of enumeration Color has the value '1'"),
        ({"RED": 1, "flag": True}, TypeError, "member flag of enumeration Color has the value True"),
    ],
)
def test_members_sharing_an_id_or_without_an_integer_id_are_refused_before_anything_is_written(model, members, error,
                                                                                               message):
    with pytest.raises(error) as info:
        type(model.Enum)("Color", (model.Enum,), dict(members))
    assert str(info.value).startswith(message)
    assert "Color" not in model._concepts
    assert model.con.execute("SELECT count(*) FROM duckdb_tables() WHERE table_name = 'color'").fetchone() == (0,)


@pytest.mark.parametrize(
    "stored, message, agreeing",
    [
        # the member's id is stored under another name: its lookup would find that entity
        ([(1, "HAPPY")], "enumeration Mood: member GLAD has the id 1, which the table 'mood' already holds as 'HAPPY'",
         {"HAPPY": 1, "GLAD": 2}),
        # the member's name is stored under another id: two rows would carry the name
        ([(7, "GLAD")], "enumeration Mood: member GLAD has the id 1, but the table 'mood' already holds GLAD with the id 7",
         {"GLAD": 7, "SAD": 2}),
    ],
)
def test_an_enumeration_over_an_existing_table_must_agree_with_its_rows(model, stored, message, agreeing):
    model.con.execute("CREATE TABLE mood (id INTEGER PRIMARY KEY, name VARCHAR)")
    model.con.executemany("INSERT INTO mood VALUES (?, ?)", stored)
    with pytest.raises(ValueError) as info:
        class Mood(model.Enum):
            GLAD = 1
            SAD = 2

    assert str(info.value) == message
    assert rows(model, "mood") == stored and "Mood" not in model._concepts
    # members that agree with the stored rows keep them and add their own
    mood = type(model.Enum)("Mood", (model.Enum,), dict(agreeing))
    assert rows(model, "mood") == sorted({*stored, *((i, n) for n, i in agreeing.items())})
    assert {n: getattr(mood, n).lookup_fields for n in agreeing} == {n: {"id": i} for n, i in agreeing.items()}


def test_bases_and_refusals(model):
    class BoundEnum(model.Enum):
        X = 1

    assert "BoundEnum" not in model._concepts and BoundEnum.X == 1
    for base in (Enum, model.Enum):
        with pytest.raises(AttributeError, match=rf"^Enum {base.__name__} has no attribute nope$"):
            base.nope
        with pytest.raises(AttributeError):
            str(base)
        with pytest.raises(AttributeError):
            format(base, "")
    with pytest.raises(AttributeError):
        class Loose(Enum):
            A = 1
    with pytest.raises(TypeError):
        class Keyed(model.Enum, extra=1):
            A = 1


def test_a_concept_without_an_id_column_fails_at_the_first_row(model):
    model.con.execute("CREATE TABLE shade (code VARCHAR PRIMARY KEY)")
    model.Concept("Shade", identify_by={"code": String})
    with pytest.raises(duckdb.Error, match="id"):
        class Shade(model.Enum):
            DARK = 1


@pytest.mark.parametrize(
    "build, expected",
    [
        (lambda w, c: None, False),
        (lambda w, c: pd.Series([1]), True),
        (lambda w, c: [c.age == 3, w.age == 1], True),
        (lambda w, c: {"k": c.age == 3}, False),
        (lambda w, c: c.age == 3, False),
        (lambda w, c: c.lookup(age=pd.DataFrame({"a": [1]})), True),
        (lambda w, c: c.new(age=w.age), True),
        (lambda w, c: c.age(c, w.age), True),
    ],
)
def test_has_dataframe_wrapper(model, build, expected):
    person = model.Concept("Person")
    model.Property(f"{person} has {Integer:age}")
    wrapper = model.data(pd.DataFrame({"age": [1, 2]}))
    assert has_dataframe_wrapper(build(wrapper, person)) is expected
