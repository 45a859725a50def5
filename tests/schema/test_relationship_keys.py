"""Bridge ends and their key formats: qualification verdicts and their resolution, the stored key
SQL, index columns, the rebuild of an auto-named bridge, mapping strings, and the hierarchy walk."""

import re
import types

import pytest

from kelvo_duckdb import relationship as rel
from kelvo_duckdb import types as T
from kelvo_duckdb.loader_helpers import validate_sql_type_name
from kelvo_duckdb.property import ForeignKey
from kelvo_duckdb.relationship import JoinTable
from standins import engine_catalog



# -- verdicts ---------------------------------------------------------------------------------------


def test_verdict_for_missing_or_undeclared_concepts(model):
    assert rel.bridge_endpoint_is_qualified(model, None) is False
    assert rel.bridge_endpoint_is_qualified(model, "") is False
    assert rel.bridge_endpoint_is_qualified(model, "Nowhere") is False


def test_abstract_concept_is_qualified_once_it_has_any_subtype(model):
    base = model.Concept("Base")
    assert rel.bridge_endpoint_is_qualified(model, "Base") is False
    model.Concept("Child", extends=[base])
    assert rel.bridge_endpoint_is_qualified(model, "Base") is True


def test_concrete_concept_is_qualified_once_a_subtype_redeclares_identity(model):
    base = model.Concept("Base", identify_by={"bid": T.Integer})
    model.Concept("Same", extends=[base])
    assert rel.bridge_endpoint_is_qualified(model, "Base") is False
    model.Concept("Own", extends=[base], identify_by={"oid": T.Integer})
    assert rel.bridge_endpoint_is_qualified(model, "Base") is True


@pytest.mark.parametrize(
    "ddl, expected",
    [
        ("CREATE TABLE b (s BIGINT, g BIGINT)", True),
        ("CREATE TABLE b (s VARCHAR, g BIGINT)", False),
        (None, False),
    ],
)
def test_column_type_guard(model, ddl, expected):
    if ddl:
        model.con.execute(ddl)
    assert rel.bridge_key_column_cannot_be_qualified(model, "b", "s") is expected
    assert rel.bridge_key_column_cannot_be_qualified(model, "b", "") is False


@pytest.fixture
def qualified_source(model):
    base = model.Concept("Base")
    model.Concept("Child", extends=[base], identify_by={"cid": T.Integer})
    model.Concept("Tgt", identify_by={"tid": T.Integer})
    return model


@pytest.mark.parametrize(
    "ddl, source_flag",
    [("CREATE TABLE b (s BIGINT, g BIGINT)", False), ("CREATE TABLE b (s VARCHAR, g BIGINT)", True), (None, True)],
)
def test_unstated_flags_follow_the_model_and_the_existing_column(qualified_source, ddl, source_flag):
    model = qualified_source
    if ddl:
        model.con.execute(ddl)
    jt = JoinTable("b", "s", "g", index_keys=["i"])
    out = rel.resolve_bridge_qualification(model, jt, "Base", "Tgt")
    assert out is not jt
    assert (out.source_qualified, out.target_qualified) == (source_flag, False)
    assert out.index_keys == ["i"] and out.index_keys is not jt.index_keys
    assert out._stated_qualification == (None, None)
    assert (jt.source_qualified, jt.target_qualified) == (None, None)


def test_stated_flag_is_kept_over_a_non_string_column(qualified_source):
    model = qualified_source
    model.con.execute("CREATE TABLE b (s BIGINT, g BIGINT)")
    jt = JoinTable("b", "s", "g", source_qualified=True)
    out = rel.resolve_bridge_qualification(model, jt, "Base", "Tgt")
    assert (out.source_qualified, out.target_qualified, out._stated_qualification) == (True, False, (True, None))
    assert jt.target_qualified is None


def test_a_resolved_copy_derives_again_from_its_statement(model):
    base = model.Concept("Base", identify_by={"bid": T.Integer})
    model.Concept("Tgt", identify_by={"tid": T.Integer})
    first = rel.resolve_bridge_qualification(model, JoinTable("b", "s", "g"), "Base", "Tgt")
    assert first.source_qualified is False
    model.Concept("Own", extends=[base], identify_by={"oid": T.Integer})
    again = rel.resolve_bridge_qualification(model, first, "Base", "Tgt")
    assert again.source_qualified is True and again._stated_qualification == (None, None)


def test_fully_stated_mappings_and_other_mappings_come_back_unchanged(model):
    jt = JoinTable("b", "s", "g", False, False)
    fk = ForeignKey("c")
    assert rel.resolve_bridge_qualification(model, jt, "A", "B") is jt
    assert rel.resolve_bridge_qualification(model, fk, "A", "B") is fk
    assert rel.resolve_bridge_qualification(model, None, "A", "B") is None


@pytest.mark.parametrize(
    "expr, name, qualified, expected",
    [
        ("t.id", "O'Brien", True, "concat('O''Brien:', t.id)"),
        ("2", "Sub", 1, "concat('Sub:', 2)"),
        ("t.id", "O'Brien", False, "t.id"),
        ("t.id", "Sub", None, "t.id"),
    ],
)
def test_stored_key_sql(expr, name, qualified, expected):
    assert rel.bridge_endpoint_key_sql(expr, name, qualified) == expected


# -- index columns ----------------------------------------------------------------------------------


def declaration(*roles, name="r"):
    return types.SimpleNamespace(name=name, extra_primitive_roles=list(roles))


def test_index_columns_resolve_types_and_replace_the_mapping_keys():
    jt = JoinTable("t", "s", "g", index_keys=["old"])
    cols = rel.build_bridge_index_columns(declaration(("Integer", "year"), ("String", ""), ("Date", "day")), "t", jt,
                                          reserved=("s", None, "g"))
    assert cols == [("year", "BIGINT"), ("day", "DATE")]
    assert jt.index_keys == ["year", "day"]
    rel.build_bridge_index_columns(declaration(), "t", jt)
    assert jt.index_keys == []


@pytest.mark.parametrize(
    "roles, reserved, clash",
    [
        ((("Integer", "Year"), ("Integer", "year")), (), "year"),
        ((("Integer", "VALUE"),), ("source_id", "target_id", "value"), "VALUE"),
        ((("Integer", "Source_Id"),), ("source_id",), "Source_Id"),
    ],
)
def test_index_roles_must_differ_from_keys_value_and_each_other(roles, reserved, clash):
    jt = JoinTable("t", "s", "g", index_keys=["keep"])
    with pytest.raises(ValueError) as info:
        rel.build_bridge_index_columns(declaration(*roles), "t", jt, reserved=reserved)
    assert str(info.value).startswith(f"Relationship 'r' declares an index role {clash!r}, but its bridge table 't' "
                                      "already has a column of that name")
    assert jt.index_keys == ["keep"]


def test_index_role_message_without_a_name():
    decl = types.SimpleNamespace(extra_primitive_roles=[("Integer", "a"), ("Integer", "a")])
    with pytest.raises(ValueError, match=r"^Relationship '\?' declares"):
        rel.build_bridge_index_columns(decl, "t")


# -- rebuild of a bridge ----------------------------------------------------------------------------


WANTED = {"source_id": "VARCHAR", "target_id": "BIGINT"}
OWNERS = {"source_id": "Item", "target_id": "Tgt"}


def make_bridge(model, rows=0):
    model.con.execute("CREATE TABLE br (source_id BIGINT, target_id BIGINT, PRIMARY KEY (source_id, target_id))")
    for i in range(rows):
        model.con.execute("INSERT INTO br VALUES (?, ?)", [i, i])


def exists(model, table):
    return bool(model.con.execute("SELECT count(*) FROM duckdb_tables() WHERE table_name = ?", [table]).fetchone()[0])


def test_empty_auto_named_bridge_is_dropped(model):
    make_bridge(model)
    assert rel.realign_auto_named_bridge_key_types(model, "br", WANTED, OWNERS) is True
    assert not exists(model, "br")


def test_populated_bridge_is_refused_naming_both_formats(model):
    make_bridge(model, rows=2)
    with pytest.raises(ValueError) as info:
        rel.realign_auto_named_bridge_key_types(model, "br", WANTED, OWNERS)
    assert str(info.value) == (
        "vesk: the bridge table 'br' already holds 2 row(s) with source_id BIGINT, but source_id VARCHAR is now "
        "required -- declaring a subtype of 'Item' after this relationship changed its key format to the "
        "hierarchy-global \"<Concept>:<pk>\". DuckDB cannot retype a primary-key column, so this needs the rows "
        "rewritten: declare the subtype before the relationship, or state the format outright with "
        "mapped_to=JoinTable(..., source_qualified=...)."
    )
    assert exists(model, "br")


def test_a_table_that_is_not_ours_is_refused_even_when_empty(model):
    make_bridge(model)
    with pytest.raises(ValueError, match=r"already holds 0 row\(s\) with source_id BIGINT, but .* 'the endpoint concept'"):
        rel.realign_auto_named_bridge_key_types(model, "br", WANTED, {}, auto_named=False)
    assert exists(model, "br")


@pytest.mark.parametrize(
    "wanted",
    [{"source_id": "BIGINT", "target_id": "BIGINT"}, {"missing": "VARCHAR"}],
)
def test_nothing_to_rebuild(model, wanted):
    make_bridge(model, rows=1)
    assert rel.realign_auto_named_bridge_key_types(model, "br", wanted, OWNERS) is False
    assert rel.realign_auto_named_bridge_key_types(model, "absent", WANTED, OWNERS) is False
    assert rel.realign_auto_named_bridge_key_types(model, "", WANTED, OWNERS) is False


def test_non_string_wanted_over_a_string_column_is_no_mismatch(model):
    model.con.execute("CREATE TABLE br (source_id VARCHAR, target_id BIGINT)")
    assert rel.realign_auto_named_bridge_key_types(model, "br", {"source_id": "BIGINT"}, OWNERS) is False


# -- mapping strings --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "mapping, kwargs, expected",
    [
        (JoinTable("t", "s", "g"), {}, "JT:t:s:g"),
        (JoinTable("t", "s", "g", None, True, ["a", "b"]), {"value_col": "w"}, "JT:t:s:g!a,b#w@-q"),
        (JoinTable("t", "s", "g", True, False), {"value_col": ""}, "JT:t:s:g@q-"),
        (JoinTable("t", "s", "g", False, None), {"value_col": None}, "JT:t:s:g"),
        (JoinTable("t", "s", "g", index_keys=["i"]), {"prefix": "JV"}, "JV:t:s:g!i"),
        (types.SimpleNamespace(table_name="t", source_key="s", target_key="g"), {}, "JT:t:s:g"),
    ],
)
def test_mapping_string_components_in_their_order(mapping, kwargs, expected):
    assert rel.jt_mapping_string(mapping, **kwargs) == expected


@pytest.mark.parametrize(
    "mapping, kwargs, exc, fragment",
    [
        # Joined as before, this would read back as the two index columns "a" and "b".
        (JoinTable("t", "s", "g", index_keys=["a,b"]), {}, ValueError, "index column \"a,b\" contains ','"),
        (JoinTable("t", "s", "g"), {"prefix": "JV", "value_col": "w"}, ValueError, "has no value column"),
        (JoinTable("t", "s", "g", True), {"prefix": "JV"}, ValueError, "has no qualified ends"),
        (JoinTable("t", "", "g"), {}, ValueError, "empty source key"),
        (JoinTable("t", "s", "g"), {"prefix": "FK"}, ValueError, "JT or JV, not 'FK'"),
        # A non-text index key is refused by a stand-in's mapping string; a JoinTable refuses it sooner.
        (types.SimpleNamespace(table_name="t", source_key="s", target_key="g", index_keys=[1]), {}, TypeError,
         "expected str instance"),
    ],
)
def test_mapping_string_refuses_what_the_engine_would_read_otherwise(mapping, kwargs, exc, fragment):
    with pytest.raises(exc, match=re.escape(fragment)):
        rel.jt_mapping_string(mapping, **kwargs)


def test_a_join_table_refuses_a_non_text_index_key():
    with pytest.raises(TypeError, match="index_keys must be a str"):
        JoinTable("t", "s", "g", index_keys=[1])


def test_mapping_strings_read_back_in_the_engine(model):
    model.con.execute("SELECT vesk_register_relationship('A', 'r', 'B', ?)",
                      [rel.jt_mapping_string(JoinTable("t", "s", "g", True, None, ["i"]), value_col="w")])
    from standins import engine_catalog

    storage = engine_catalog(model.con)["concepts"]["A"]["relationships"]["r"]["storage"]
    assert (storage["index"], storage["value_column"], storage["source_qualified"], storage["target_qualified"]) == (
        ["i"], "w", True, False)


# -- hierarchy walk ---------------------------------------------------------------------------------


def names(concepts):
    return [c._concept_name for c in concepts]


def test_descendants_in_declaration_order_each_once(model):
    a = model.Concept("A")
    b = model.Concept("B", extends=[a])
    model.Concept("C", extends=[b])
    model.Concept("D", extends=[a])
    e = model.Concept("E", extends=[b])
    model.Concept("F", extends=[e, b])
    assert names(rel.concept_descendants(a)) == ["B", "C", "D", "E", "F"]
    assert names(rel.concept_descendants(e)) == ["F"]


def test_descendants_follow_every_change_after_an_answer(model):
    a = model.Concept("A")
    b = model.Concept("B", extends=[a])
    c = model.Concept("C")
    rel.concept_descendants(a).clear()  # each answer is a list of its own
    assert names(rel.concept_descendants(a)) == ["B"]
    c.extends.append(b)
    assert names(rel.concept_descendants(a)) == ["B", "C"]
    c.extends[0] = a  # in place, the list's length unchanged
    assert names(rel.concept_descendants(b)) == [] and names(rel.concept_descendants(a)) == ["B", "C"]
    b.extends = []
    assert names(rel.concept_descendants(a)) == ["C"]
    del model._concepts["C"]
    assert names(rel.concept_descendants(a)) == []
    d = model.Concept("D", extends=[b])
    b._concept_name = "A"  # an entry named like the concept counts as it
    assert names(rel.concept_descendants(a)) == ["D"]
    b.name = "B"
    assert names(rel.concept_descendants(a)) == []


def test_descendants_end_on_cycles_and_match_by_name(model):
    a = model.Concept("A")
    b = model.Concept("B", extends=[a])
    a.extends = [b]
    assert names(rel.concept_descendants(a)) == ["B"]


def test_a_loop_met_on_the_way_does_not_hide_a_later_path(model):
    t = model.Concept("T")
    p = model.Concept("P")
    model.Concept("Q", extends=[p])
    p.extends = [model.Concept("R", extends=[p]), t]  # P -> R -> P loops; P -> T is the way down
    assert names(rel.concept_descendants(t)) == ["P", "Q", "R"]


def test_a_deep_extends_chain_is_walked_without_recursion(model):
    root = prev = model.Concept("L0", identify_by={"k": T.Integer})
    for i in range(1, 1000):
        prev = model.Concept(f"L{i}", extends=[prev])
    assert len(rel.concept_descendants(root)) == 999
    model.Property(f"{root} has {T.Integer:size}")  # reaches every level's table
    assert [c for (c,) in model.con.execute(
        "SELECT column_name FROM duckdb_columns() WHERE table_name = 'l999' ORDER BY column_index").fetchall()] == [
        "k", "size"]
    assert engine_catalog(model.con)["concepts"]["L999"]["parents"] == ["L998"]


def test_an_entry_with_the_same_name_counts_as_the_concept():
    fake = types.SimpleNamespace(_concepts={})
    a = types.SimpleNamespace(_concept_name="A", extends=[], model=fake)
    twin = types.SimpleNamespace(_concept_name="A", extends=[])
    g = types.SimpleNamespace(_concept_name="G", extends=[twin])
    fake._concepts.update(A=a, G=g)
    assert rel.concept_descendants(a) == [g]


def test_descendants_without_a_model():
    assert rel.concept_descendants(types.SimpleNamespace(model=None)) == []
    assert rel.concept_descendants(types.SimpleNamespace()) == []


# -- type names in DDL ------------------------------------------------------------------------------


@pytest.mark.parametrize("sql_type", ["BIGINT, evil VARCHAR", "INT,x", "A, DECIMAL(1,2)"])
def test_comma_outside_parentheses_is_refused(sql_type):
    with pytest.raises(ValueError, match=r"^invalid t\.c .*comma outside parentheses"):
        validate_sql_type_name(sql_type, context="t.c")


def test_comma_inside_parentheses_is_allowed():
    assert validate_sql_type_name("DECIMAL(10, 2)", context="t.c") == "DECIMAL(10, 2)"


# -- a link column of another type than the key it refers to ---------------------------------------


@pytest.mark.parametrize("column_type, values", [("VARCHAR", "'1', '2'"), ("BIGINT", "1, 2"), ("INTEGER", "1, 2")])
def test_an_entity_read_through_a_link_column_gives_its_key_in_the_keys_type(model, column_type, values):
    # Read through the link column in place of a join to the customers, converted to their key's type.
    model.con.execute("CREATE TABLE customer (cid INTEGER NOT NULL PRIMARY KEY)")
    model.con.execute("INSERT INTO customer VALUES (1), (2)")
    model.con.execute(f"CREATE TABLE orders (oid INTEGER, cust {column_type} NOT NULL)")
    model.con.execute(f"INSERT INTO orders SELECT 10 + i, v FROM (SELECT unnest([{values}]) AS v, "
                      "generate_subscripts([0, 0], 1) AS i)")
    customer = model.Concept("Customer", identify_by={"cid": T.Integer})
    order = model.Concept("Order", table_name="orders", identify_by={"oid": T.Integer})
    order.customer = model.Property(f"{order} placed by {customer:customer}", mapped_to=ForeignKey("cust"))
    o, c = order.ref("o"), customer.ref("c")
    key_type = model.con.execute("SELECT cid FROM customer").df().dtypes.iloc[0]
    in_place = model.where(o.customer == c).select(o.oid, c.cid)
    assert '"customer"' not in in_place.to_sql()
    for query in (in_place, model.select(o.oid, o.customer.cid)):
        frame = query.to_df()
        assert sorted(frame.values.tolist()) == [[11, 1], [12, 2]]
        assert frame.dtypes.iloc[1] == key_type
