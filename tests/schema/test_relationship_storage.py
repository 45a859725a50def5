"""Where relationships keep their rows: flag and foreign-key columns, bridge tables and value
bridges on every concept of a hierarchy, and what the engine's catalog is told about them."""

import warnings

import pytest

from kelvo_duckdb import types as T
from kelvo_duckdb.model import Model
from kelvo_duckdb.property import ForeignKey
from kelvo_duckdb.relationship import JoinTable, Relationship
from standins import RecordingCon, engine_catalog
from test_concept_schema import columns as table_columns, primary_key


@pytest.fixture
def model():
    m = Model("storage")
    real = m.con
    yield m
    real.close()


def columns(model, table):
    return [(name, sql_type) for name, sql_type, _ in table_columns(model, table)]


def tables(model):
    return {r[0] for r in model.con.execute("SELECT table_name FROM duckdb_tables()").fetchall()}


def registered(model, concept):
    return {m: r["mapping"] for m, r in engine_catalog(model.con)["concepts"][concept]["relationships"].items()}


def foreign_keys(model):
    return {(f["child_table"], f["child_column"], f["parent_table"], f["parent_column"])
            for f in engine_catalog(model.con)["foreign_keys"]}


@pytest.fixture
def item_tgt(model):
    item = model.Concept("Item", identify_by={"iid": T.Integer})
    tgt = model.Concept("Tgt", identify_by={"tid": T.Integer})
    return item, tgt


# -- unary flags ------------------------------------------------------------------------------------


def test_flag_column_on_the_concept_and_each_descendant(model):
    item = model.Concept("Item", identify_by={"iid": T.Integer})
    model.Concept("Sub", extends=[item])
    model.con.execute("INSERT INTO item VALUES (1)")
    model.con.execute("INSERT INTO sub VALUES (2)")
    real = model.con
    model.con = rec = RecordingCon(real)
    Relationship(model, "{Concept:Item} is active")
    ddl = [s for s in rec.statements if s.startswith(("ALTER", "UPDATE"))]
    assert ddl == [
        'ALTER TABLE "item" ADD COLUMN "is_active" BOOLEAN DEFAULT false;',
        'UPDATE "item" SET "is_active" = false;',
        'ALTER TABLE "sub" ADD COLUMN "is_active" BOOLEAN DEFAULT false;',
        'UPDATE "sub" SET "is_active" = false;',
    ]
    # A fresh stand-in: the first one's column lists were read before its own ALTERs.
    model.con = rec = RecordingCon(real)
    item.properties["is_active"]._sync_schema(item)
    assert not [s for s in rec.statements if s.startswith(("ALTER", "UPDATE"))]
    assert real.execute("SELECT is_active FROM sub").fetchall() == [(False,)]


def test_flag_without_a_name_and_a_renamed_flag(model):
    item = model.Concept("Item", identify_by={"iid": T.Integer})
    flag = Relationship(model, "{Concept:Item} is active")
    flag.name = ""
    flag._sync_schema(item)
    flag.bind_name(item, "enabled")
    names = [c for c, _ in columns(model, "item")]
    assert names == ["iid", "is_active", "unary_flag", "enabled"]


def test_subtype_declared_later_gets_the_flag(model):
    item = model.Concept("Item", identify_by={"iid": T.Integer})
    flag = Relationship(model, "{Concept:Item} is active")
    sub = model.Concept("Sub", extends=[item])
    assert ("is_active", "BOOLEAN") in columns(model, "sub")
    assert sub.properties["is_active"] is flag


# -- foreign-key columns ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "fk_on_source, table, parent, mapping",
    [
        (True, "item", ("tgt", "tid"), "FK:link_id"),
        (False, "tgt", ("item", "iid"), "FKT:link_id"),
    ],
)
def test_foreign_key_column_side_type_and_registration(model, item_tgt, fk_on_source, table, parent, mapping):
    Relationship(model, "{Concept:Item} link {Concept:Tgt}", mapped_to=ForeignKey("link_id"), fk_on_source=fk_on_source)
    assert ("link_id", "BIGINT") in columns(model, table)
    assert registered(model, "Item") == {"link": mapping}
    assert (table, "link_id") + parent in foreign_keys(model)
    assert "rel_item_link_tgt" not in tables(model)


def test_foreign_key_to_the_same_concept_keeps_fk_prefix(model):
    model.Concept("Person", identify_by={"pid": T.String})
    Relationship(model, "{Concept:Person} reports to {Concept:Person}", mapped_to=ForeignKey("boss_id"))
    assert ("boss_id", "VARCHAR") in columns(model, "person")
    assert registered(model, "Person") == {"reports_to": "FK:boss_id"}


def test_foreign_key_rebound_registers_the_new_member_without_ddl(model, item_tgt):
    item, _ = item_tgt
    rel = Relationship(model, "{Concept:Item} link {Concept:Tgt}", mapped_to=ForeignKey("link_id"), fk_on_source=True)
    model.con = rec = RecordingCon(model.con)
    rel.bind_name(item, "pointer")
    assert not [s for s in rec.statements if s.startswith("ALTER")]
    assert registered(model, "Item")["pointer"] == "FK:link_id"


def test_foreign_key_for_a_subtype_uses_its_identity(model, item_tgt):
    item, _ = item_tgt
    Relationship(model, "{Concept:Item} link {Concept:Tgt}", mapped_to=ForeignKey("link_id"))
    model.Concept("Sub", extends=[item], identify_by={"code": T.String})
    assert registered(model, "Sub") == {"link": "FKT:link_id"}
    # Keyed by (child table, child column), the subtype's call replaced the pending one of its parent.
    assert [f for f in foreign_keys(model) if f[:2] == ("tgt", "link_id")] == [("tgt", "link_id", "sub", "code")]


def test_explicit_mapping_of_another_kind_is_stored_and_nothing_made(model, item_tgt):
    other = object()
    rel = Relationship(model, "{Concept:Item} link {Concept:Tgt}", mapped_to=other)
    assert rel.mapped_to is other
    assert "link" not in engine_catalog(model.con)["concepts"]["Item"]["relationships"]


# -- bridges ----------------------------------------------------------------------------------------


def test_auto_named_bridge_layout_keys_and_registration(model, item_tgt):
    item, _ = item_tgt
    rel = Relationship(model, "{Concept:Item} link {Concept:Tgt}")
    assert columns(model, "rel_item_link_tgt") == [("source_id", "BIGINT"), ("target_id", "BIGINT")]
    assert primary_key(model, "rel_item_link_tgt") == [["source_id", "target_id"]]
    assert {("rel_item_link_tgt", "source_id", "item", "iid"), ("rel_item_link_tgt", "target_id", "tgt", "tid")} <= foreign_keys(model)
    assert rel._concept_bridges["Item"] is rel.mapped_to
    assert registered(model, "Item") == {"link": "JT:rel_item_link_tgt:source_id:target_id"}
    first = rel.mapped_to
    rel._sync_schema(item)
    assert rel.mapped_to is not first and rel.mapped_to.table_name == first.table_name


def test_member_name_keeps_its_case_in_the_table_name(model, item_tgt):
    Relationship(model, "{Concept:Item} link {Concept:Tgt}", short_name="Link")
    assert "rel_item_Link_tgt" in tables(model)


def test_target_declared_later_creates_the_bridge(model):
    item = model.Concept("Item", identify_by={"iid": T.Integer})
    rel = Relationship(model, "{Concept:Item} link {Concept:Tgt}")
    assert rel.mapped_to is None and model._schema_dirty
    model.Concept("Tgt", identify_by={"tid": T.String})
    assert columns(model, "rel_item_link_tgt") == [("source_id", "BIGINT"), ("target_id", "VARCHAR")]
    assert registered(model, "Item") == {"link": "JT:rel_item_link_tgt:source_id:target_id"}
    assert item.properties["link"] is rel


def test_unsynced_concept_gets_no_storage(model):
    model.Concept("Tgt", identify_by={"tid": T.Integer})
    quiet = model.Concept("Quiet", identify_by={"qid": T.Integer}, sync=False)
    model._schema_dirty = False
    rel = Relationship(model, "{Concept:Quiet} link {Concept:Tgt}")
    assert model._schema_dirty is True
    assert rel.mapped_to is None and "rel_quiet_link_tgt" not in tables(model)
    assert quiet.properties["link"] is rel


def test_subtype_with_bare_source_gets_its_own_bridge(model, item_tgt):
    item, _ = item_tgt
    rel = Relationship(model, "{Concept:Item} link {Concept:Tgt}")
    parent_bridge = rel.mapped_to
    sub = model.Concept("Sub", extends=[item])
    assert rel._concept_bridges["Sub"].table_name == "rel_sub_link_tgt"
    assert rel.mapped_to is parent_bridge
    assert rel.bridge_for("Sub").table_name == "rel_sub_link_tgt" and rel.bridge_for() is parent_bridge
    assert registered(model, "Sub") == {"link": "JT:rel_sub_link_tgt:source_id:target_id"}
    assert sub.properties["link"] is rel


def test_abstract_declaring_concept_shares_one_qualified_table(model):
    animal = model.Concept("Animal")
    model.Concept("Dog", extends=[animal], identify_by={"did": T.Integer})
    model.Concept("Tgt", identify_by={"tid": T.Integer})
    rel = Relationship(model, "{Concept:Animal} likes {Concept:Tgt}")
    model.Concept("Cat", extends=[animal], identify_by={"cid": T.Integer})
    assert {c: b.table_name for c, b in rel._concept_bridges.items()} == {
        "Animal": "rel_animal_likes_tgt", "Dog": "rel_animal_likes_tgt", "Cat": "rel_animal_likes_tgt"}
    assert columns(model, "rel_animal_likes_tgt") == [("source_id", "VARCHAR"), ("target_id", "BIGINT")]
    for sub in ("Dog", "Cat"):
        assert registered(model, sub) == {"likes": "JT:rel_animal_likes_tgt:source_id:target_id@q-"}
    assert not [f for f in foreign_keys(model) if f[:2] == ("rel_animal_likes_tgt", "source_id")]


def test_redeclaring_subtype_rebuilds_the_empty_bridge_qualified(model, item_tgt):
    rel = Relationship(model, "{Concept:Item} link {Concept:Tgt}")
    model.Concept("Sub", extends=[item_tgt[0]], identify_by={"sid": T.Integer})
    assert columns(model, "rel_item_link_tgt") == [("source_id", "VARCHAR"), ("target_id", "BIGINT")]
    assert rel._concept_bridges["Item"].source_qualified is True and rel.mapped_to.source_qualified is True
    assert rel._concept_bridges["Sub"].table_name == "rel_item_link_tgt"
    assert registered(model, "Sub") == {"link": "JT:rel_item_link_tgt:source_id:target_id@q-"}


def test_redeclaring_subtype_is_refused_over_a_populated_bridge(model, item_tgt):
    Relationship(model, "{Concept:Item} link {Concept:Tgt}")
    model.con.execute("INSERT INTO rel_item_link_tgt VALUES (1, 1)")
    with pytest.raises(ValueError) as info:
        model.Concept("Sub", extends=[item_tgt[0]], identify_by={"sid": T.Integer})
    assert str(info.value).startswith(
        "vesk: the bridge table 'rel_item_link_tgt' already holds 1 row(s) with source_id BIGINT, but source_id "
        "VARCHAR is now required -- declaring a subtype of 'Item' after this relationship"
    )
    assert columns(model, "rel_item_link_tgt")[0] == ("source_id", "BIGINT")


def test_rename_copies_the_rows_and_keeps_the_old_table(model, item_tgt):
    item, _ = item_tgt
    rel = Relationship(model, "{Concept:Item} link {Concept:Tgt}")
    model.con.execute("INSERT INTO rel_item_link_tgt VALUES (1, 2), (3, 4)")
    rel.bind_name(item, "points_to")
    assert model.con.execute("SELECT * FROM rel_item_points_to_tgt ORDER BY 1").fetchall() == [(1, 2), (3, 4)]
    assert "rel_item_link_tgt" in tables(model)
    assert rel.mapped_to.table_name == "rel_item_points_to_tgt"


def test_failed_rename_copy_is_warned_about(model, item_tgt):
    item, _ = item_tgt
    rel = Relationship(model, "{Concept:Item} link {Concept:Tgt}")
    model.con.execute("ALTER TABLE rel_item_link_tgt ADD COLUMN note VARCHAR")
    model.con.execute("INSERT INTO rel_item_link_tgt VALUES (1, 2, 'x')")
    with pytest.warns(RuntimeWarning, match=r"^vesk: the rows of the bridge table 'rel_item_link_tgt' could not be "
                                            r"copied into 'rel_item_points_to_tgt'"):
        rel.bind_name(item, "points_to")
    assert model.con.execute("SELECT count(*) FROM rel_item_points_to_tgt").fetchone() == (0,)
    assert model.con.execute("SELECT count(*) FROM rel_item_link_tgt").fetchone() == (1,)


def test_three_concept_reading_has_a_text_middle_column(model, item_tgt):
    model.Concept("Mid", identify_by={"mid": T.Integer})
    Relationship(model, "{Concept:Item} via {Concept:Mid} to {Concept:Tgt}")
    assert columns(model, "rel_item_via_to_tgt") == [
        ("source_id", "BIGINT"), ("field_1", "VARCHAR"), ("target_id", "BIGINT")]
    assert primary_key(model, "rel_item_via_to_tgt") == [["source_id", "field_1", "target_id"]]


def test_weighted_indexed_bridge_layout_and_mapping(model, item_tgt):
    rel = Relationship(model, "{Concept:Item} ships {Concept:Tgt} in {Primitive:Integer:year} {Primitive:Integer:month} "
                              "{Primitive:Float:qty}")
    table = "rel_item_ships_in_tgt"
    assert columns(model, table) == [("source_id", "BIGINT"), ("target_id", "BIGINT"), ("year", "BIGINT"),
                                     ("month", "BIGINT"), ("qty", "DOUBLE")]
    assert primary_key(model, table) == [["source_id", "target_id", "year", "month"]]
    assert rel.mapped_to.index_keys == ["year", "month"]
    assert registered(model, "Item") == {"ships_in": f"JT:{table}:source_id:target_id!year,month#qty"}


def test_index_role_named_like_a_key_is_refused_before_ddl(model, item_tgt):
    with pytest.raises(ValueError, match=r"declares an index role 'Source_ID', but its bridge table 'rel_item_w_tgt'"):
        Relationship(model, "{Concept:Item} w {Concept:Tgt} {Primitive:Integer:Source_ID} {Primitive:Float:x}")
    assert "rel_item_w_tgt" not in tables(model)


def test_explicit_bridge_over_an_existing_table_is_left_alone(model, item_tgt):
    model.con.execute("CREATE TABLE links (a BIGINT, b BIGINT, note VARCHAR)")
    jt = JoinTable("links", "a", "b")
    rel = Relationship(model, "{Concept:Item} link {Concept:Tgt}", mapped_to=jt)
    assert [c for c, _ in columns(model, "links")] == ["a", "b", "note"]
    assert (jt.source_qualified, jt.target_qualified) == (None, None)
    assert rel.mapped_to is not jt and rel.mapped_to._stated_qualification == (None, None)
    assert {("links", "a", "item", "iid"), ("links", "b", "tgt", "tid")} <= foreign_keys(model)
    assert registered(model, "Item") == {"link": "JT:links:a:b"}


def test_explicit_bridge_with_stated_flag_over_a_bigint_table_is_refused_even_when_empty(model, item_tgt):
    model.con.execute("CREATE TABLE links (a BIGINT, b BIGINT, PRIMARY KEY (a, b))")
    with pytest.raises(ValueError, match=r"^vesk: the bridge table 'links' already holds 0 row\(s\) with a BIGINT"):
        Relationship(model, "{Concept:Item} link {Concept:Tgt}", mapped_to=JoinTable("links", "a", "b", True, False))
    assert columns(model, "links") == [("a", "BIGINT"), ("b", "BIGINT")]


def test_one_join_table_serves_two_relationships(model, item_tgt):
    model.Concept("Other", identify_by={"oid": T.Integer})
    jt = JoinTable("shared", "s", "g")
    a = Relationship(model, "{Concept:Item} a {Concept:Tgt}", mapped_to=jt)
    b = Relationship(model, "{Concept:Other} b {Concept:Tgt}", mapped_to=jt)
    assert a.mapped_to is not b.mapped_to and jt.index_keys == []


# -- value bridges ----------------------------------------------------------------------------------


def test_value_bridge_layout_and_registration(model):
    prod = model.Concept("Product", table_name="prod", identify_by={"code": T.String})
    rel = Relationship(model, "{Concept:Product} allowed in {Primitive:String:Allowed_In}")
    assert columns(model, "rel_prod_allowed_in") == [("source_id", "VARCHAR"), ("Allowed_In", "VARCHAR")]
    assert primary_key(model, "rel_prod_allowed_in") == [["source_id", "Allowed_In"]]
    assert rel.primitive_bridge_mapping() == "JV:rel_prod_allowed_in:source_id:Allowed_In"
    assert engine_catalog(model.con)["concepts"]["Product"]["relationships"]["Allowed_In"]["target"] == ""
    assert model._primitive_bridge_names == {"rel_prod_allowed_in": rel}
    assert rel.bridge_for() is rel.mapped_to is rel._primitive_bridges["Product"]
    assert prod.properties["Allowed_In"] is rel


def test_indexed_value_bridge_keys_on_the_index(model):
    model.Concept("Account", identify_by={"aid": T.Integer})
    rel = Relationship(model, "{Concept:Account} in {Primitive:Integer:r1} {Primitive:Integer:r2} has {Primitive:Float:amount}")
    assert [c for c, _ in columns(model, "rel_account_amount")] == ["source_id", "r1", "r2", "amount"]
    assert primary_key(model, "rel_account_amount") == [["source_id", "r1", "r2"]]
    assert rel.mapped_to.index_keys == ["r1", "r2"]
    assert rel.primitive_bridge_mapping().endswith("!r1,r2")


@pytest.mark.parametrize("second", ["allowed_in", "Allowed_In"])
def test_auto_named_value_bridge_is_claimed_once(model, second):
    model.Concept("Product", identify_by={"code": T.String})
    Relationship(model, "{Concept:Product} allowed in {Primitive:String:allowed_in}")
    with pytest.raises(ValueError) as info:
        Relationship(model, "{Concept:Product} sold in {Primitive:String:%s}" % second)
    assert str(info.value).startswith(
        f"Relationship '{second}' on 'Product' would reuse the auto-named bridge table 'rel_product_allowed_in', "
        "which another relationship already claims.")


def test_explicit_value_bridge_skips_the_claim_and_fills_its_keys(model):
    prod = model.Concept("Product", identify_by={"code": T.String})
    Relationship(model, "{Concept:Product} allowed in {Primitive:String:allowed_in}")
    rel = Relationship(model, "{Concept:Product} sold in {Primitive:String:allowed_in}", mapped_to=JoinTable("sold", "", ""))
    assert [c for c, _ in columns(model, "sold")] == ["source_id", "allowed_in"]
    sub = model.Concept("Gadget", extends=[prod])
    assert rel.bridge_for("Gadget").table_name == "sold"
    assert (rel.mapped_to.source_key, rel.mapped_to.target_key) == ("source_id", "allowed_in")
    assert sub.properties["allowed_in"] is not None


def test_value_bridge_refuses_a_composite_identity(model):
    model.Concept("Pair", identify_by={"a": T.Integer, "b": T.Integer})
    with pytest.raises(ValueError, match=r"but 'Pair' has a composite primary key \('a', 'b'\)\. Collapsing"):
        Relationship(model, "{Concept:Pair} has {Primitive:String:tag}")
    assert "rel_pair_tag" not in tables(model)


def test_value_bridge_moves_on_rename(model):
    prod = model.Concept("Product", identify_by={"code": T.String})
    rel = Relationship(model, "{Concept:Product} has {Primitive:String:a}")
    model.con.execute("INSERT INTO rel_product_a VALUES ('p', 'x')")
    rel.bind_name(prod, "b")
    assert model.con.execute("SELECT * FROM rel_product_b").fetchall() == [("p", "x")]
    assert "rel_product_a" not in tables(model)
    assert model._primitive_bridge_names == {"rel_product_b": rel}
    assert rel.primitive_bridge_mapping() == "JV:rel_product_b:source_id:b"
    assert engine_catalog(model.con)["concepts"]["Product"]["relationships"]["b"]["mapping"] == "JV:rel_product_b:source_id:b"


def test_failed_value_move_keeps_the_old_table_and_claim(model):
    prod = model.Concept("Product", identify_by={"code": T.String})
    rel = Relationship(model, "{Concept:Product} has {Primitive:String:a}")
    model.con.execute("ALTER TABLE rel_product_a ADD COLUMN extra INTEGER")
    model.con.execute("INSERT INTO rel_product_a VALUES ('p', 'x', 1)")
    with pytest.raises(ValueError, match=r"^Relationship 'b' on 'Product' cannot move its rows from 'rel_product_a' "
                                         r"to 'rel_product_b': 'rel_product_a' holds the columns \(source_id VARCHAR, "
                                         r"a VARCHAR, extra INTEGER\), not the bridge's own; both tables"):
        rel.bind_name(prod, "b")
    assert "rel_product_a" in tables(model) and "rel_product_b" not in tables(model)
    assert model._primitive_bridge_names == {"rel_product_a": rel}
    # the member stays where its rows are
    assert rel.name == "a" and rel.mapped_to.table_name == "rel_product_a" and prod.properties["a"] is rel
    assert "b" not in prod.properties


# A table of the new name that already exists: what the move finds there and what it does.
@pytest.mark.parametrize(
    "existing, rows, moved",
    [
        # columns in another order are matched by name, so no value lands in the key
        ("(b VARCHAR, source_id VARCHAR, PRIMARY KEY (source_id, b))", [], [("p", "x"), ("p", "y"), ("q", "x")]),
        ("(source_id VARCHAR, b VARCHAR, PRIMARY KEY (source_id, b))", [("z", "z")], "already holds 1 row"),
        ("(source_id VARCHAR, b INTEGER)", [], "do not match"),
        ("(source_id VARCHAR, value VARCHAR)", [], "do not match"),
        # a narrower key would drop rows through INSERT OR IGNORE
        ("(source_id VARCHAR PRIMARY KEY, b VARCHAR)", [], "1 of its 3 row(s) would not fit"),
    ],
)
def test_value_move_onto_an_existing_table(model, existing, rows, moved):
    prod = model.Concept("Product", identify_by={"code": T.String})
    rel = Relationship(model, "{Concept:Product} has {Primitive:String:a}")
    model.con.execute("INSERT INTO rel_product_a VALUES ('p', 'x'), ('p', 'y'), ('q', 'x')")
    model.con.execute(f"CREATE TABLE rel_product_b {existing}")
    for row in rows:
        model.con.execute("INSERT INTO rel_product_b VALUES (?, ?)", list(row))
    if isinstance(moved, list):
        rel.bind_name(prod, "b")
        assert model.con.execute("SELECT source_id, b FROM rel_product_b ORDER BY ALL").fetchall() == moved
        assert "rel_product_a" not in tables(model)
        return
    with pytest.raises(ValueError, match="cannot move its rows from 'rel_product_a' to 'rel_product_b'") as info:
        rel.bind_name(prod, "b")
    assert moved in str(info.value)
    assert model.con.execute("SELECT count(*) FROM rel_product_a").fetchone() == (3,)
    assert model.con.execute("SELECT * FROM rel_product_b ORDER BY ALL").fetchall() == rows
    assert rel.name == "a" and rel.mapped_to.table_name == "rel_product_a"


@pytest.mark.parametrize("shared", [False, True])
def test_renaming_back_brings_no_deleted_row_back(model, shared):
    prod = model.Concept("Product", identify_by={"code": T.String})
    rel = Relationship(model, "{Concept:Product} has {Primitive:String:a}")
    if shared:  # another member reads the old table, which therefore keeps its rows
        Relationship(model, "{Concept:Product} also {Primitive:String:c}",
                     mapped_to=JoinTable("rel_product_a", "source_id", "a"))
    model.con.execute("INSERT INTO rel_product_a VALUES ('p', 'x'), ('q', 'y')")
    rel.bind_name(prod, "b")
    model.con.execute("DELETE FROM rel_product_b WHERE source_id = 'p'")
    if not shared:
        rel.bind_name(prod, "a")
        assert model.con.execute("SELECT * FROM rel_product_a").fetchall() == [("q", "y")]
        assert "rel_product_b" not in tables(model)
        return
    with pytest.raises(ValueError, match="already holds 2 row"):
        rel.bind_name(prod, "a")
    assert model.con.execute("SELECT * FROM rel_product_b").fetchall() == [("q", "y")]
    assert rel.name == "b" and rel.mapped_to.table_name == "rel_product_b"


def test_value_move_keeps_a_table_another_member_maps_onto(model):
    prod = model.Concept("Product", identify_by={"code": T.String})
    rel = Relationship(model, "{Concept:Product} has {Primitive:String:a}")
    Relationship(model, "{Concept:Product} also {Primitive:String:c}", mapped_to=JoinTable("rel_product_a", "source_id", "a"))
    model.con.execute("INSERT INTO rel_product_a VALUES ('p', 'x')")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        rel.bind_name(prod, "b")
    assert model.con.execute("SELECT * FROM rel_product_b").fetchall() == [("p", "x")]
    assert "rel_product_a" in tables(model)


def test_value_bridges_per_concept_of_the_hierarchy(model):
    prod = model.Concept("Product", identify_by={"code": T.String})
    early = model.Concept("Early", extends=[prod])
    rel = Relationship(model, "{Concept:Product} has {Primitive:String:tag}")
    assert rel.primitive_bridge_mapping("Early") == "JV:rel_early_tag:source_id:tag"
    assert rel.bridge_for("Late") is rel.mapped_to and rel.primitive_bridge_mapping("Late") is None
    model.Concept("Late", extends=[prod])
    assert rel.primitive_bridge_mapping("Late") == "JV:rel_late_tag:source_id:tag"
    assert rel.mapped_to.table_name == "rel_product_tag"
    assert early.properties["tag"] is rel
    assert registered(model, "Late") == {"tag": "JV:rel_late_tag:source_id:tag"}


def test_value_member_with_empty_name_makes_nothing(model):
    prod = model.Concept("Product", identify_by={"code": T.String})
    rel = Relationship(model, "{Concept:Other} has {Primitive:String:tag}")
    rel.name = ""
    rel._sync_primitive_bridge(prod)
    assert not hasattr(rel, "_primitive_bridges") and rel.primitive_bridge_mapping() is None


# -- names the engine's texts cannot carry -----------------------------------------------------------


def test_concept_names_that_would_mis_split_are_refused(model, item_tgt):
    model.Concept("Odd@One", table_name="odd", identify_by={"oid": T.Integer})
    with pytest.raises(ValueError, match=r"the concept name 'Odd@One' contains '@'"):
        Relationship(model, "{Concept:Item} is active", short_name="x").bind_name(model._concepts["Odd@One"], "x")
    assert "x" not in [c for c, _ in columns(model, "odd")]


@pytest.mark.parametrize(
    "make, construct, char",
    [
        (lambda m: Relationship(m, "{Concept:Item} link {Concept:Tgt}", short_name="a#b"), "Relationship name 'a#b'", "#"),
        (lambda m: Relationship(m, "{Concept:Item} link {Concept:Tgt}", mapped_to=JoinTable("t:x", "s", "g")),
         "the bridge table 't:x'", ":"),
        (lambda m: Relationship(m, "{Concept:Item} link {Concept:Tgt}", mapped_to=JoinTable("t", "s@1", "g")),
         "the bridge column 's@1'", "@"),
        (lambda m: Relationship(m, "{Concept:Item} link {Concept:Tgt}", mapped_to=ForeignKey("fk!")),
         "the foreign-key column 'fk!'", "!"),
        (lambda m: Relationship(m, "{Concept:Item} has {Primitive:String:tag}", mapped_to=JoinTable("v", "s", "a,b")),
         "the bridge column 'a,b'", ","),
    ],
)
def test_names_that_would_mis_split_are_refused(model, item_tgt, make, construct, char):
    before, members = tables(model), set(item_tgt[0].properties)
    with pytest.raises(ValueError) as info:
        make(model)
    assert construct in str(info.value) and f"contains '{char}'" in str(info.value)
    # refused before anything is bound, so no later catalog rebuild trips over it
    assert tables(model) == before and set(item_tgt[0].properties) == members


# -- registrations never break a declaration ---------------------------------------------------------


READINGS = [
    ("{Concept:Item} link {Concept:Tgt}", {}, "rel_item_link_tgt"),
    ("{Concept:Item} link {Concept:Tgt}", {"mapped_to": ForeignKey("link_id"), "fk_on_source": True}, None),
    ("{Concept:Item} has {Primitive:String:tag}", {}, "rel_item_tag"),
]


@pytest.mark.parametrize("reading, options, table", READINGS)
def test_a_refused_registration_leaves_the_storage(model, item_tgt, monkeypatch, reading, options, table):
    import kelvo_duckdb.catalog_batch as cb

    def refuse(*_):
        raise RuntimeError("engine said no")

    monkeypatch.setattr(cb, "queue", refuse)
    rel = Relationship(model, reading, **options)
    assert table is None or table in tables(model)
    assert rel.mapped_to is not None


@pytest.mark.parametrize("reading, options, table", READINGS)
def test_an_interrupt_during_registration_propagates(model, item_tgt, monkeypatch, reading, options, table):
    import kelvo_duckdb.catalog_batch as cb

    def interrupt(*_):
        raise KeyboardInterrupt

    monkeypatch.setattr(cb, "queue", interrupt)
    with pytest.raises(KeyboardInterrupt):
        Relationship(model, reading, **options)


def test_weighted_value_type_is_resolved_by_the_storage(model, item_tgt):
    rel = Relationship(model, "{Concept:Item} costs {Concept:Tgt} {Primitive:Number.size(10,2):price}",
                       short_name="costs")
    assert rel.value_type == "Number.size(10,2)"
    assert columns(model, "rel_item_costs_tgt")[-1] == ("price", "DECIMAL(10,2)")
    assert registered(model, "Item") == {"costs": "JT:rel_item_costs_tgt:source_id:target_id#price"}


def test_foreign_key_column_type_is_checked_before_ddl(model, item_tgt, monkeypatch):
    import kelvo_duckdb.concept_schema as cs

    monkeypatch.setattr(cs, "_resolve_concept_identity_sql_type", lambda c: "BIGINT, evil VARCHAR")
    with pytest.raises(ValueError, match=r"^invalid tgt\.link_id "):
        Relationship(model, "{Concept:Item} link {Concept:Tgt}", mapped_to=ForeignKey("link_id"))
    assert [c for c, _ in columns(model, "tgt")] == ["tid"]
