"""Traversal variables: reused names, unsynced stub concepts, renaming; walks, path queries and
what the serializer writes for them."""

import pytest

from kelvo_duckdb import rpq
from kelvo_duckdb import types as T
from kelvo_duckdb.compiler.ast_serializer import serialize_node
from kelvo_duckdb.compiler.ast_serializer_query import serialize_query
from kelvo_duckdb.compiler.traversal_canon import canonicalize_traversal_vars
from kelvo_duckdb.path import (_PATH_STUB_PROPS, _RPQ_STUB_PROPS, PathTraversal, _claim_traversal_var,
                               _traversal_stub)


@pytest.fixture
def g(model):
    class Graph:
        pass

    out = Graph()
    out.model = model
    out.Item = model.Concept("Item", identify_by={"id": T.Integer})
    out.link = model.Relationship("{Concept:Item} connected_to {Concept:Item}")
    out.likes = model.Relationship("{Concept:Item} likes {Concept:Item}")
    return out


def test_stubs_are_unsynced_schema(g):
    model = g.model
    model._schema_dirty = False
    stub = _traversal_stub(model, "rpq_var_q0", _RPQ_STUB_PROPS)
    assert model._concepts["rpq_var_q0_tbl"] is stub and stub._synced is False
    assert dict(stub.identify_by) == {"path_id": str} and stub.identify_by.concept is stub
    assert [(n, p.column_name) for n, p in stub.properties.items()] == list(_RPQ_STUB_PROPS)
    assert stub._traversal_stub_props == _RPQ_STUB_PROPS
    before = dict(model._concepts)
    model._schema_dirty = False
    assert _traversal_stub(model, "rpq_var_q0", tuple(list(_RPQ_STUB_PROPS))) is stub  # equal specs, by value
    assert _traversal_stub(model, "rpq_var_q0", _PATH_STUB_PROPS) is None  # the other layout
    assert dict(model._concepts) == before and model._schema_dirty is False
    tables = {r[0] for r in model.con.execute("SELECT table_name FROM information_schema.tables").fetchall()}
    assert not any(t.endswith("_tbl") for t in tables)


def test_claims_skip_taken_names_and_keep_an_index_per_prefix(g):
    model = g.model
    model.Concept("rpq_var_q0_tbl")
    name, stub = _claim_traversal_var(model, "rpq_var", _RPQ_STUB_PROPS)
    assert name == "rpq_var_q1" and stub._concept_name == "rpq_var_q1_tbl"
    assert model._traversal_var_gen == {"rpq_var": 2}
    assert _claim_traversal_var(model, "path_var", _PATH_STUB_PROPS)[0] == "path_var_q0"
    assert model._traversal_var_gen == {"rpq_var": 2, "path_var": 1}
    assert "_traversal_var_gen" in vars(model)


def test_walk_variables(g):
    pattern = g.model.path(g.Item.connected_to.repeat(1, 3))
    p, q = pattern.all_paths(), pattern.all_paths()
    assert (p._var_name, q._var_name) == ("path_var_q0", "path_var_q1") and p.model is g.model
    assert repr(p) == "path_var_q0_tbl.path_id" and p.alias == "path_var_q0_tbl" and p.alias.ref_obj is p
    assert p.concept is g.model._concepts["path_var_q0_tbl"] and p.is_optional is False
    assert p.length is p.length and p["length"] is p.length and p["nodes"] is p.nodes
    assert p.length.prop_obj is p.concept.properties["length"]
    assert p.path_id.prop_obj is p.concept.properties["path_id"] and p.step.concept_ref is p
    with pytest.raises(AttributeError):
        p._hidden
    assert pattern.where() is pattern and pattern.where(1).where(2)._where_filters == [1, 2]


NO_REF = ("PathTraversal.ref() does not exist because a walk is not bound that way here. all_paths() already RETURNS "
          "the traversal variable, and the endpoints are bound by passing references into model.path() rather than "
          "by p.nodes(0, x):\n"
          "    u, b = Item.lookup(), Item.lookup()\n"
          "    p = model.path(u, Item.connected_to.repeat(1, MAX_HOPS), b).all_paths()\n"
          "    model.select(u.id, b.id, p.path_id, p.length)\n"
          "For two INDEPENDENT traversals over the same pattern, call all_paths() twice -- each call gets its own "
          "variable name, so they never alias. Note that a projection over a path yields one row per NODE, so "
          "counting walks means counting DISTINCT p.path_id.")


@pytest.mark.parametrize("call", [lambda p: PathTraversal.ref(), lambda p: p.ref()])
def test_walks_have_no_ref(g, call):
    p = g.model.path(g.link.repeat(1)).all_paths()
    with pytest.raises(AttributeError) as info:
        call(p)
    assert str(info.value) == NO_REF


def test_renaming_a_walk(g):
    p = g.model.path(g.link.repeat(1, 2)).all_paths()
    node = g.Item(p.nodes)
    assert g.Item(p.nodes) is node and node.alias == "path_var_q0_node" and node.traversal is p
    step, length = p.nodes["index"], p.length
    p._rebind_traversal_var("path_var_q0")
    assert p.length is length
    p._rebind_traversal_var("path_var_q3")
    assert p._var_name == "path_var_q3" and p.concept._concept_name == "path_var_q3_tbl"
    assert repr(p) == "path_var_q3_tbl.path_id" and repr(step) == "path_var_q3_tbl.step"
    assert node.alias == "path_var_q3_node" and node.alias.ref_obj is node and repr(node) == "path_var_q3_node"
    assert p.length is not length and p.length.prop_obj is p.concept.properties["length"]
    g.model.Concept("path_var_q5_tbl")
    _traversal_stub(g.model, "rpq_var_q6", _RPQ_STUB_PROPS)
    for taken in ("path_var_q5", "rpq_var_q6"):
        p._rebind_traversal_var(taken)
        assert p._var_name == "path_var_q3"


def test_path_query_results(g):
    result = g.model.rpq(1, g.link).paths()
    assert result._var_name == "rpq_var_q0" and repr(result) == "rpq_var_q0_tbl.path_id"
    columns = {m: getattr(result, m).prop_obj.column_name for m in ("path_id", "length", "src", "dst", "nodes",
                                                                     "labels", "group", "rank", "id")}
    assert columns == {"path_id": "path_id", "length": "length", "src": "src", "dst": "dst", "nodes": "nodes",
                       "labels": "labels", "group": "group_num", "rank": "rank_num", "id": "path_id"}
    assert result.edges["label"].prop_obj is result.labels.prop_obj and result.edges.result is result
    for key in ("labels", 0):
        with pytest.raises(KeyError) as info:
            result.edges[key]
        assert info.value.args == (key,)
    for name in ("step", "relationship_fields", "_private"):
        with pytest.raises(AttributeError):
            getattr(result, name)
    src = result.src
    result._rebind_traversal_var("rpq_var_q3")
    assert result.concept._concept_name == "rpq_var_q3_tbl" and src.concept_ref is result
    walk = g.model.path(g.link.repeat(1)).all_paths()
    result._rebind_traversal_var(walk._var_name)  # a walk's stub is of the other layout
    assert result._var_name == "rpq_var_q3"


def test_a_rebuilt_query_registers_nothing(g):
    u = g.Item.ref("u")
    first = g.model.where(g.model.rpq(1, g.link).paths().src == u.id).select(u.id)
    canonicalize_traversal_vars(first)
    g.model._schema_dirty = False
    before = dict(g.model._concepts)
    result = g.model.rpq(1, g.link).paths()
    assert result._var_name == "rpq_var_q0" and result.concept is before["rpq_var_q0_tbl"]
    assert dict(g.model._concepts) == before and g.model._schema_dirty is False


# -- path queries --------------------------------------------------------------------------------

RESTRICTORS = "['ACYCLIC', 'SIMPLE', 'TRAIL', 'WALK']"
SELECTORS = "['ALL_SHORTEST', 'ANY', 'ANY_K', 'ANY_SHORTEST', 'REACHABLE', 'SHORTEST_K', 'SHORTEST_K_GROUPS']"


def test_query_fields(g):
    q = g.model.rpq(1, g.link)
    assert (q.start_values, q.start_concept_name, q.start_concept_obj, q.start_where, q.start_pk_prop) == ([1], None,
                                                                                                         None, None, None)
    assert (q.selector_name, q.k, q.restrictor, q.model) == ("ANY_SHORTEST", 0, "WALK", g.model)
    starts = [1, "a"]
    assert g.model.rpq(starts, g.link).start_values == [1, "a"] and g.model.rpq(starts, g.link).start_values is not starts
    assert g.model.rpq("abc", g.link).start_values == ["abc"] and g.model.rpq((True, 1.5), g.link).start_values == [
        True, 1.5]
    assert g.model.rpq((), g.link).start_values == []
    whole = g.model.rpq(g.Item, g.link)
    assert (whole.start_values, whole.start_concept_name, whole.start_concept_obj, whole.start_pk_prop) == (
        [], "Item", g.Item, None)
    filtered = g.model.rpq(g.Item, g.link, start_where=g.Item.id > 3)
    assert filtered.start_pk_prop == "id"
    assert type(filtered.pattern) is rpq.Label
    assert rpq._normalize_selector(rpq.Selector.SHORTEST(3)) == ("SHORTEST_K", 3)
    assert rpq._normalize_selector("SHORTEST_K") == ("SHORTEST_K", 0)
    assert rpq._normalize_selector(("ANY_K", 2)) == ("ANY_K", 2)
    assert rpq.Selector.SHORTEST_GROUPS(2) == ("SHORTEST_K_GROUPS", 2)
    q = g.model.rpq(1, g.link)
    assert q.paths()._var_name != q.all_paths()._var_name


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(start=1, restrictor="walk", pattern="x"), ValueError, f"restrictor must be one of {RESTRICTORS}, got 'walk'"),
        (dict(start=1, start_where=True, pattern="x"), ValueError, "start_where is only valid when start is a Concept"),
        (dict(start="Item", start_where="ref"), ValueError,
         "start_where must only reference start's own properties, not another concept or a relationship traversal"),
        (dict(start="Pair", start_where="pair"), ValueError,
         "rpq start_where requires concept 'Pair' to have exactly one identity property, got ['a', 'b']"),
        (dict(start="ref"), TypeError,
         "a Concept must be the sole value of rpq's start argument (start from every row of that concept's own "
         "table), not one element of a list/tuple mixed with other values"),
        (dict(start=[1, "Item"]), TypeError, "a Concept must be the sole value"),
        (dict(start=None, pattern="x"), TypeError,
         "rpq start value None must be a literal scalar (str/int/float/bool) or a bare Concept, got NoneType"),
        (dict(start="link"), TypeError, "rpq start value"),
        (dict(start=1, pattern="x", selector="bad"), TypeError, "Cannot use str as an RPQ pattern operand"),
        (dict(start=1, selector=("ANY_K",)), ValueError,
         "rpq selector tuple must have exactly 2 elements (name, k), got ('ANY_K',)"),
        (dict(start=1, selector="any"), ValueError, f"selector must be one of {SELECTORS}, got 'any'"),
    ],
)
def test_query_checks_in_order(g, kwargs, error, message):
    pair = g.model.Concept("Pair", identify_by={"a": T.Integer, "b": T.Integer})
    objects = {"Item": g.Item, "Pair": pair, "ref": g.Item.ref("r"), "link": g.link}
    conditions = {"ref": g.Item.ref("r").id > 1, "pair": pair.a > 1}
    args = dict(pattern=g.link)
    args.update(kwargs)
    start = args.pop("start")
    start = objects.get(start, start) if isinstance(start, str) else start
    if isinstance(start, list):
        start = [objects.get(v, v) for v in start]
    if isinstance(args.get("start_where"), str):
        args["start_where"] = conditions[args["start_where"]]
    with pytest.raises(error) as info:
        g.model.rpq(start, args.pop("pattern"), **args)
    assert str(info.value).startswith(message)


# -- node text -----------------------------------------------------------------------------------


def test_node_at_a_step(g):
    p = g.model.path(g.link.repeat(1, 3)).all_paths()
    assert serialize_node(p.nodes(2)) == "[1,node_id,path_var_q0_tbl[5,,2]]"
    assert serialize_node(p.nodes(-1)) == "[1,node_id,path_var_q0_tbl[5,,-1]]"
    for bad in ("1", 1.0, True):
        with pytest.raises(TypeError, match="integer step index"):
            serialize_node(p.nodes(bad))


def test_marker_of_a_real_query(g):
    e = g.Item.ref("e")
    result = g.model.rpq(["a'b", 5], g.link >> rpq.label(g.likes, "fond of"), end=e,
                         selector=rpq.Selector.SHORTEST(3), restrictor=rpq.Restrictor.TRAIL).paths()
    assert serialize_node(result) == (
        "[0,rpq_var_q0_tbl,rpq_var_q0_tbl[16,__vesk_rpq__,%28%60connected_to%60%29%20.%20%28%60fond%20of%60%29,"
        "[5,,SHORTEST_K][5,,3][5,,TRAIL][16,e,Item][16,,][5,,][5,,a%27b][5,,5]"
        "[16,connected_to,Item,[5,,connected_to]][16,fond%20of,Item,[5,,likes]]]]")


def test_walk_conditions_join_every_query_that_reads_the_walk(g):
    u, b = g.Item.ref("u"), g.Item.ref("b")
    pattern = g.model.path(u, g.Item.connected_to.repeat(1, 3), b)
    condition = u.id > 5
    pattern.where(condition)
    p = pattern.all_paths()
    with_walk = serialize_query(g.model.select(b.id, p.length))
    without = serialize_query(g.model.select(b.id))
    assert "[2,%3E,,[1,id,u][5,,5]]" in with_walk and "[2,%3E,,[1,id,u]" not in without
    twice = serialize_query(g.model.where(condition).select(p.length))
    assert twice.count("[2,%3E,,[1,id,u][5,,5]]") == 1
