"""Careless input to a declaration is refused with an error naming the construct before any DDL
runs, and a refused declaration leaves nothing behind: declaring it again, correctly, works."""

import pytest

from kelvo_duckdb import types as T
from kelvo_duckdb.property import Property
from kelvo_duckdb.types import Number, Type
from standins import engine_catalog


def tables(model):
    return sorted(r[0] for r in model.con.execute("SELECT table_name FROM duckdb_tables()").fetchall())


def declared(model):
    model.con.execute("SELECT 1").fetchall()  # issues the queued registrations
    return set(engine_catalog(model.con)["concepts"])


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        # names the readings, the engine's lists and mapping strings, or SQL text cannot carry
        (("A,B",), {}, ValueError, "concept name 'A,B' holds ',', which the engine's key and parent lists"),
        (("A{B",), {}, ValueError, "concept name 'A{B' holds '{', which a reading uses"),
        (("A}",), {}, ValueError, "concept name 'A}' holds '}', which a reading uses"),
        (("A\x00B",), {}, ValueError, "concept name 'A\\x00B' holds a NUL character, which no SQL text can carry"),
        (("",), {}, ValueError, "concept name '' is empty"),
        ((5,), {}, TypeError, "name must be a str, got int"),
        (("A",), {"table_name": "a\x00"}, ValueError, "table name 'a\\x00' of concept 'A' holds a NUL character"),
        (("A",), {"identify_by": {"k,j": T.Integer}}, ValueError, "identify_by key 'k,j' of concept 'A' holds ','"),
        (("A",), {"identify_by": {"k:j": T.Integer}}, ValueError,
         "identify_by key 'k:j' of concept 'A' holds ':', which the engine's mapping strings"),
        (("A",), {"identify_by": {"{k}": T.Integer}}, ValueError, "identify_by key '{k}' of concept 'A' holds '{'"),
        (("A",), {"identify_by": {"k\x00": T.Integer}}, ValueError, "identify_by key 'k\\x00' of concept 'A' holds a NUL"),
        (("A",), {"identify_by": {"": T.Integer}}, ValueError, "identify_by key '' of concept 'A' is empty"),
        (("A",), {"identify_by": {5: T.Integer}}, TypeError, "identify_by key of concept 'A' must be a str, got int 5"),
        # identity kinds given as text or as Python types
        (("A",), {"identify_by": {"k": "Integer"}}, TypeError,
         "identify_by value of key 'k' on concept 'A' is the text 'Integer': pass the Type itself"),
        (("A",), {"identify_by": {"k": "BIGINT"}}, TypeError, "identify_by value of key 'k' on concept 'A' is the text"),
        (("A",), {"identify_by": {"k": int}}, TypeError,
         "identify_by value of key 'k' on concept 'A' is the Python type int"),
        (("A",), {"identify_by": {"k": 5}}, TypeError, "identify_by value of key 'k' on concept 'A' must be a Type"),
        # type texts that are more than a type name
        (("A",), {"identify_by": {"k": Type("Integer", "INTEGER DEFAULT 5")}}, ValueError,
         "invalid a.k \"INTEGER DEFAULT 5\": more than a type name ('DEFAULT' follows 'INTEGER')"),
        (("A",), {"identify_by": {"k": Type("Integer", "INTEGER NOT NULL")}}, ValueError,
         "invalid a.k \"INTEGER NOT NULL\": more than a type name"),
        (("A",), {"identify_by": {"k": Type("Integer", "INTEGER CHECK (0)")}}, ValueError,
         "invalid a.k \"INTEGER CHECK (0)\": more than a type name ('CHECK' follows 'INTEGER')"),
        # a type whose name the identity member cannot read back
        (("A",), {"identify_by": {"k": Type("Money", "DECIMAL(10,2)")}}, ValueError,
         "Unrecognized primitive type name 'Money'"),
        # identity keys that would replace what every concept has
        (("A",), {"identify_by": {"ref": T.Integer}}, ValueError, "member name 'ref' on 'A' is taken by Concept.ref"),
        (("A",), {"identify_by": {"_k": T.Integer}}, ValueError, "member name '_k' on 'A' begins with '_'"),
        (("A",), {"identify_by": {"model": T.Integer}}, ValueError, "'model' is reserved on 'A'"),
    ],
)
def test_a_refused_concept_declaration_issues_nothing_and_keeps_nothing(model, args, kwargs, error, message):
    before = tables(model)
    with pytest.raises(error) as info:
        model.Concept(*args, **kwargs)
    assert str(info.value).startswith(message)
    assert tables(model) == before and model._concepts == {}
    assert declared(model) == set()
    # the same concept declared correctly afterwards is a fresh one with its own table
    good = model.Concept("A", identify_by={"k": T.Integer})
    assert model._concepts == {"A": good} and tables(model) == ["a"]
    assert list(good.properties) == ["k"] and declared(model) == {"A"}


@pytest.mark.parametrize(
    "precision, scale, error, message",
    [
        (0, 0, ValueError, "Number.size(0, 0): the precision must be from 1 to 38, got 0"),
        (39, 2, ValueError, "Number.size(39, 2): the precision must be from 1 to 38, got 39"),
        (10, 11, ValueError, "Number.size(10, 11): the scale must be from 0 to the precision 10, got 11"),
        (10, -1, ValueError, "Number.size(10, -1): the scale must be from 0 to the precision 10, got -1"),
        (10 ** 30, 2, ValueError, "Number.size(1000000000000000000000000000000, 2): the precision must be from 1"),
        ("10", 2, TypeError, "Number.size: the precision must be an int, got str '10'"),
        (True, 0, TypeError, "Number.size: the precision must be an int, got bool True"),
        (10, 2.0, TypeError, "Number.size: the scale must be an int, got float 2.0"),
        (10, None, TypeError, "Number.size: the scale must be an int, got NoneType None"),
    ],
)
def test_number_size_outside_the_decimal_range_is_refused(precision, scale, error, message):
    with pytest.raises(error) as info:
        Number.size(precision, scale)
    assert str(info.value).startswith(message)


@pytest.mark.parametrize("p, s", [(1, 0), (38, 38), (38, 0), (10, 2)])
def test_number_size_inside_the_range(p, s):
    assert Number.size(p, s).sql_type == f"DECIMAL({p},{s})"


@pytest.mark.parametrize(
    "reading, message",
    [
        ("{Concept:A} has {Primitive:Number.size(50,2):x}", "Number.size(50,2): the precision must be from 1 to 38"),
        ("{Concept:A} has {Primitive:Number.size(10,12):x}", "Number.size(10,12): the scale must be from 0 to the"),
    ],
)
def test_a_refused_member_is_not_kept(model, reading, message):
    a = model.Concept("A")
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        model.Property(reading)
    assert "x" not in a.properties and "x" not in vars(a)
    assert [r[0] for r in model.con.execute("SELECT column_name FROM duckdb_columns() WHERE table_name = 'a'").fetchall()] == ["id"]
    model.Property("{Concept:A} has {Primitive:Number.size(10,2):x}")
    assert "x" in a.properties


def test_a_refused_redeclaration_keeps_the_member_it_would_have_replaced(model):
    a = model.Concept("A")
    first = model.Property(f"{a} has {T.Integer:x}")
    with pytest.raises(ValueError):
        model.Property("{Concept:A} has {Primitive:Number.size(99,2):x}")
    assert a.properties["x"] is first and a.x.prop_obj is first


def test_a_nul_in_a_name_never_reaches_sql_text(model):
    a = model.Concept("A")
    with pytest.raises(ValueError, match=r"^the name 'x\\x00y' holds a NUL character, which no SQL text can carry"):
        model.Property(f"{a} has {T.Integer:x}", column_name="x\x00y")
    with pytest.raises(ValueError, match=r"^member name 'a\\x00' on 'A' holds a NUL character"):
        Property(model, f"{a} has {T.Integer:x}", short_name="a\x00")
    assert [r[0] for r in model.con.execute("SELECT column_name FROM duckdb_columns() WHERE table_name = 'a'").fetchall()] == ["id"]


@pytest.mark.parametrize(
    "name, message",
    [
        ("ref", "member name 'ref' on 'A' is taken by Concept.ref, which every concept has"),
        ("new", "member name 'new' on 'A' is taken by Concept.new"),
        ("lookup", "member name 'lookup' on 'A' is taken by Concept.lookup"),
        ("get_identity_scheme", "member name 'get_identity_scheme' on 'A' is taken by Concept.get_identity_scheme"),
        ("alias", "member name 'alias' on 'A' is taken by Concept.alias"),
        ("_x", "member name '_x' on 'A' begins with '_'"),
        ("__init__", "member name '__init__' on 'A' begins with '_'"),
    ],
)
@pytest.mark.parametrize("declare", ["reading", "short_name", "assignment", "relationship"])
def test_members_named_after_a_concept_method_or_beginning_with_an_underscore_are_refused(model, name, message,
                                                                                             declare):
    a = model.Concept("A")
    model.Concept("B")
    method = getattr(type(a), name, None)
    with pytest.raises(ValueError) as info:
        if declare == "reading":
            model.Property(f"{{Concept:A}} has {{Primitive:Integer:{name}}}")
        elif declare == "short_name":
            model.Property(f"{a} has {T.Integer:x}", short_name=name)
        elif declare == "assignment":
            setattr(a, name, Property(model, f"{a} has {T.Integer:x}", sync=False))
        else:
            model.Relationship(f"{{Concept:A}} knows {{Concept:B:{name}}}")
    assert str(info.value).startswith(message)
    assert name not in a.properties
    if method is not None:
        assert getattr(type(a), name) is method and name not in vars(a)
    assert a.ref("x") is not None  # the concept's own methods still answer


def test_a_member_called_name_stays_allowed(model):
    a = model.Concept("A")
    model.Property(f"{a} has {T.String:name}")
    assert "name" in a.properties
