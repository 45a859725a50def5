"""The field encoder, the text-literal helper and the value leaves of node text: parameters, lists,
plain values and other host values."""

import datetime
import decimal
import enum
import os
import subprocess
import sys
import uuid

import pytest

from kelvo_duckdb.compiler import ast_serializer as ser
from kelvo_duckdb.compiler import ast_serializer_graph as graph
from kelvo_duckdb.parameter import Parameter
from kelvo_duckdb.path import PathTraversalNodes


class Color(enum.Enum):
    RED = 1


class Size(enum.IntEnum):
    BIG = 3


@pytest.mark.parametrize(
    "value, shared, graph_form",
    [
        (None, "", ""),
        ("", "", ""),
        (0, "0", ""),
        (False, "False", ""),
        ([], "%5B%5D", ""),
        (True, "True", "True"),
        (1.5, "1.5", "1.5"),
        ("a b", "a%20b", "a%20b"),
        ("x,y", "x%2Cy", "x%2Cy"),
        ("[a]", "%5Ba%5D", "%5Ba%5D"),
        ("50%", "50%25", "50%25"),
        ("O'Brien", "O%27Brien", "O%27Brien"),
        ("é", "%C3%A9", "%C3%A9"),
        ("a=b+c:d", "a%3Db%2Bc%3Ad", "a%3Db%2Bc%3Ad"),
        ("/x~_.-9Z", "/x~_.-9Z", "/x~_.-9Z"),
        ("\x01", "%01", "%01"),
        ('"', "%22", "%22"),
    ],
)
def test_field_encoders(value, shared, graph_form):
    assert ser.escape(value) == shared
    assert graph.escape(value) == graph_form


def test_a_lone_surrogate_is_the_hosts_encoding_error():
    with pytest.raises(UnicodeEncodeError):
        ser.escape("\ud800")


@pytest.mark.parametrize("value, literal", [("O'Brien", "'O''Brien'"), ("", "''"), (None, "'None'"), (5, "'5'")])
def test_sql_string_literal(value, literal):
    assert ser.sql_string_literal(value) == literal


@pytest.mark.parametrize(
    "value, text",
    [
        (1, "[5,,1]"),
        (-3, "[5,,-3]"),
        (2**70, "[5,," + str(2**70) + "]"),
        (True, "[5,,True]"),
        (Size.BIG, "[5,,3]"),
        (1.5, "[5,,1.5]"),
        (2.0, "[5,,2.0]"),
        (0.0001, "[5,,0.0001]"),
        (-0.0, "[5,,-0.0]"),
        (1e-05, "[5,,1e-05]"),
        (1e16, "[5,,1e%2B16]"),
        (float("inf"), "[5,,inf]"),
        (float("nan"), "[5,,nan]"),
        ("abc", "[5,,%27abc%27]"),
        ("O'Brien", "[5,,%27O%27%27Brien%27]"),
        ("x __VESK_PARAM_k__", "[5,,%27x%20__VESK_PARAM_k__%27]"),
        (decimal.Decimal("1.50"), "[5,,1.50]"),
        (decimal.Decimal("1E+2"), "[5,,1E%2B2]"),
        (decimal.Decimal("1E-7"), "[5,,1E-7]"),
        (None, ""),
        (Parameter("p"), "[5,,%27__VESK_PARAM_p__%27]"),
        (datetime.date(2024, 1, 2), "[5,,2024-01-02]"),
        (datetime.datetime(2024, 1, 2, 3, 4, 5), "[5,,2024-01-02%2003%3A04%3A05]"),
        (Color.RED, "[5,,Color.RED]"),
        (uuid.UUID(int=1), "[5,,00000000-0000-0000-0000-000000000001]"),
    ],
)
def test_value_leaves(value, text):
    assert ser.serialize_node(value) == text


@pytest.mark.parametrize(
    "value, text",
    [
        ([3, 1, 2], "[26,,,[5,,3][5,,1][5,,2]]"),
        ((3, 1, 2), "[26,,,[5,,3][5,,1][5,,2]]"),
        ({3, 1, 2}, "[26,,,[5,,1][5,,2][5,,3]]"),
        (frozenset({"b", "c", "a"}), "[26,,,[5,,%27a%27][5,,%27b%27][5,,%27c%27]]"),
        ([], "[26,,,]"),
        ([1, None], "[26,,,[5,,1]]"),
        ([2, "a"], "[26,,,[5,,2][5,,%27a%27]]"),
        # members that do not compare are put in the order of their node texts
        ({2, "a", None}, "[26,,,[5,,%27a%27][5,,2]]"),
        ([[1], (2,)], "[26,,,[26,,,[5,,1]][26,,,[5,,2]]]"),
    ],
)
def test_lists_keep_their_order_and_sets_are_sorted(value, text):
    assert ser.serialize_node(value) == text


def test_a_set_of_nodes_is_ordered_by_node_text(model):
    p = model.Concept("Person").ref("p")
    q = model.Concept("Quote").ref("q")
    assert ser.serialize_node({q, p}) == "[26,,,[0,p,Person][0,q,Quote]]"
    assert ser.serialize_node([q, p]) == "[26,,,[0,q,Quote][0,p,Person]]"


def test_set_order_does_not_follow_hash_order():
    code = (
        "import kelvo_duckdb\n"
        "from kelvo_duckdb.compiler.ast_serializer import serialize_node\n"
        "print(serialize_node({'pear', 'apple', 'fig', 'kiwi', 'plum', 1.5, 3}))\n"
    )
    texts = set()
    for seed in ("1", "2", "3"):
        env = dict(os.environ, PYTHONHASHSEED=seed)
        texts.add(subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                                 check=True).stdout)
    assert len(texts) == 1


def test_a_text_shaped_like_a_parameter_marker_is_written_as_data():
    # bare, where a parameter's marker is quoted: the engine reads it as the text it spells
    assert ser.serialize_node("__VESK_PARAM_k__") == "[5,,__VESK_PARAM_k__]"
    assert ser.serialize_node(["ok", "__VESK_PARAM_limit_2__"]) == "[26,,,[5,,%27ok%27][5,,__VESK_PARAM_limit_2__]]"
    assert ser.serialize_node(Parameter("k")) == "[5,,%27__VESK_PARAM_k__%27]"


@pytest.mark.parametrize("text", ["__VESK_PARAM_a__", "2024-01-01T00:00:00+05:00"])
def test_a_text_is_found_as_text_on_every_road(model, text):
    from kelvo_duckdb import types as T

    code = model.Concept("Code", identify_by={"cid": T.Integer})
    model.Property(f"{code} has {T.String:val}")
    model.con.execute("INSERT INTO code VALUES (1, ?), (2, 'other')", [text])
    c = code.ref("c")
    q = model.where(c.val == text).select(c.cid, c.val)
    want = [(1, text)]
    assert [tuple(r) for r in q.to_df().itertuples(index=False)] == want
    assert [tuple(r) for r in q.to_df(params={}).itertuples(index=False)] == want
    assert model.con.execute(q.to_sql()).fetchall() == want
    assert model.select(c.cid, kd_concat(c.val, "!")).where(c.cid == 1).to_df().iloc[0, 1] == text + "!"


def kd_concat(a, b):
    from kelvo_duckdb.std import strings

    return strings.concat(a, b)


def test_a_library_object_no_rule_takes_is_refused_naming_its_class():
    with pytest.raises(TypeError, match="PathTraversalNodes"):
        ser.serialize_node(PathTraversalNodes(None))


def test_a_user_node_of_its_own_class_is_a_literal_of_its_text_form():
    from standins import Leaf

    assert ser.serialize_node(Leaf("x y")) == "[5,,x%20y]"


def test_module_constants():
    assert ser._RPQ_MARKER_NAME == "__vesk_rpq__"
    assert ser._PATH_ACCESSOR_COLUMNS == {
        "PathTraversalNodeIndex": "step", "PathTraversalNodeAt": "node_id", "PathRelationshipFieldsIndex": "step",
        "PathRelationshipFieldsFieldIndex": "fidx", "PathRelationshipFieldsField": "field_1"}
    assert ser._CURRENT_SCALAR_AGG_IDS == frozenset()
    with pytest.raises(AttributeError):
        ser._CURRENT_SCALAR_AGG_IDS = {1}
