"""Names and values holding the node text's separators, quotes, percent signs, blanks, U+0001 and
letters past ASCII reach the engine as the exact texts they are: the node text holds no double
quote and no separator they brought, it compiles, and the rows carry the values unchanged."""

import random

import pytest

from kelvo_duckdb import types as T
from kelvo_duckdb.compiler.ast_serializer_query import serialize_query
from kelvo_duckdb.expression import FunctionCallExpression
from kelvo_duckdb.model import Model
from kelvo_duckdb.property import Property

PIECES = ["'", '"', ",", "[", "]", "%", " ", "\x01", "é", "ß", "Ж", "漢", "%27", "%2C", "a", "b"]


def hostile(rng, prefix, pieces=PIECES):
    return prefix + "".join(rng.choice(pieces) for _ in range(rng.randint(3, 8)))


def quoted(name):
    return '"' + name.replace('"', '""') + '"'


def round_trip(concept, member, alias, value):
    m = Model("hostile")
    try:
        cpt = m.Concept(concept, identify_by={"id": T.Integer})
        setattr(cpt, member, Property(m, "{Concept:%s} has {Primitive:String:%s}" % (concept, member)))
        m.flush_and_evaluate()
        column = cpt.properties[member].column_name
        m.con.execute(f"INSERT INTO {quoted(cpt.table_name)} (id, {quoted(column)}) VALUES (1, ?), (2, 'other')",
                      [value])
        ref = cpt.ref(alias)
        text = serialize_query(m.where(getattr(ref, member) == value).select(getattr(ref, member)))
        assert '"' not in text
        # every bracket of the text is the grammar's own: eleven nodes
        assert text.count("[") == text.count("]") == 11
        sql = m.con.execute("SELECT vesk_compile_ast(?)", [text]).fetchone()[0]
        assert m.con.execute(sql).fetchall() == [(value,)]
        assert m.con.execute(f'SELECT * FROM {quoted("vesk_query_" + text)}').fetchall() == [(value,)]
    finally:
        m.con.close()


@pytest.mark.parametrize("seed", range(6))
def test_hostile_names_and_values_round_trip(seed):
    rng = random.Random(seed)
    round_trip(hostile(rng, "C"), hostile(rng, "m"), hostile(rng, "v"), hostile(rng, ""))


def test_an_alias_holding_u0001_is_an_alias_not_a_bridge_row():
    round_trip("Item", "label", "v\x01w", "x")


@pytest.mark.parametrize("seed", range(3))
def test_a_hostile_function_name_is_refused_by_name(seed, model):
    name = hostile(random.Random(seed), "f")
    text = serialize_query(model.select(FunctionCallExpression(name, [1])))
    with pytest.raises(Exception) as info:
        model.con.execute("SELECT vesk_compile_ast(?)", [text]).fetchone()
    message = str(info.value)
    assert "is not available in queries" in message and f"FUNCTION_CALL '{name}'" in message
