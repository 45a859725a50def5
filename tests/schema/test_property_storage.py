"""Storage of declared members: columns, foreign-key columns, descendants, and their registrations."""

import pytest

from kelvo_duckdb import property_schema as ps
from kelvo_duckdb.property import ForeignKey, Property
from kelvo_duckdb.types import Float, Integer, String
from standins import engine_catalog



def columns(model, table):
    return model.con.execute(
        "SELECT column_name, data_type, is_nullable FROM duckdb_columns() WHERE table_name = ? ORDER BY column_index",
        [table],
    ).fetchall()


def registered(model, concept):
    entry = engine_catalog(model.con)["concepts"][concept]
    return entry


def relationships(model):
    return {(concept, name): (rel["target"], rel["mapping"])
            for concept, entry in engine_catalog(model.con)["concepts"].items()
            for name, rel in entry["relationships"].items()}


def fks(model):
    return sorted((f["child_table"], f["child_column"], f["parent_table"], f["parent_column"], f["child_not_null"])
                  for f in engine_catalog(model.con)["foreign_keys"])


@pytest.mark.parametrize(
    "target_identity, column_type",
    [({"cust_no": Integer}, "BIGINT"), ({"code": String}, "VARCHAR"), (None, "VARCHAR")],
)
def test_foreign_key_member_gets_a_typed_column_and_its_registrations(model, target_identity, column_type):
    customer = model.Concept("Customer", identify_by=target_identity)
    order = model.Concept("Order", identify_by={"order_no": Integer})
    prop = model.Property(f"{order} placed by {customer:customer}", required=True)
    assert isinstance(prop.mapped_to, ForeignKey) and prop.mapped_to.column_name == "customer_id"
    assert ("customer_id", column_type, False) in columns(model, "order")
    pk = next(iter(target_identity)) if target_identity else "id"
    assert fks(model) == [("order", "customer_id", "customer", pk, True)]
    assert relationships(model) == {("Order", "customer"): ("Customer", "FK:customer_id")}


def test_a_member_waits_for_its_target_concept(model):
    order = model.Concept("Order")
    prop = Property(model, "{Concept:Order} has {Concept:Customer:buyer}")
    assert prop.mapped_to is None
    assert "buyer_id" not in [c[0] for c in columns(model, "order")]
    model.Concept("Customer", identify_by={"cno": Integer})
    assert isinstance(prop.mapped_to, ForeignKey)
    assert ("buyer_id", "BIGINT", True) in columns(model, "order")
    assert order.properties["buyer"] is prop


def test_weighted_member_without_a_bridge_is_refused_before_any_statement(model):
    a = model.Concept("A")
    b = model.Concept("B")
    before = columns(model, "a")
    with pytest.raises(ValueError) as info:
        model.Property(f"{a} to {b} has {Float:qty}")
    assert str(info.value) == (
        "Property 'qty' (source 'A', target 'B') is a weighted-binary property (2 concepts + 1 value) and needs an "
        "explicit mapped_to=JoinTable(table_name, src_key, tgt_key) -- auto-naming isn't safe here since multiple "
        "weighted properties often share the same value-role name.")
    assert columns(model, "a") == before


def test_unrecognised_mapping_is_refused_with_its_class(model):
    a = model.Concept("A")
    model.Concept("B")
    prop = Property(model, "{Concept:A} has {Concept:B:link}", sync=False)
    prop.bind_name(a, "link", sync=False)
    prop.mapped_to, prop._custom_mapping = ["not", "a", "mapping"], True
    with pytest.raises(ValueError, match=r"^Property 'link' \(source 'A', target 'B'\) has an unrecognized mapped_to "
                                         r"\(list: \['not', 'a', 'mapping'\]\) -- expected a ForeignKey or JoinTable"):
        ps.sync_property_schema(prop, a)


def test_scalar_members_and_existing_columns(model):
    model.con.execute("CREATE TABLE person (id VARCHAR PRIMARY KEY, nick INTEGER)")
    person = model.Concept("Person")
    model.Property(f"{person} has {String:nick}")  # the existing INTEGER column is kept as it is
    model.Property("{Concept:Person} has note")  # no type: VARCHAR
    assert columns(model, "person") == [("id", "VARCHAR", False), ("nick", "INTEGER", True), ("has_note", "VARCHAR", True)]
    assert [p["member"] for p in registered(model, "Person")["properties"]] == ["nick", "has_note"]


def test_skipped_sync_changes_nothing(model):
    off = model.Concept("Off", sync=False)
    prop = Property(model, f"{off} has {String:label}", sync=False)
    assert ps.sync_property_schema(prop, off) is None


def test_hierarchy_receives_members_in_registry_order(model):
    a = model.Concept("A", identify_by={"k": Integer})
    b = model.Concept("B", extends=[a])
    c = model.Concept("C", extends=[b])
    target = model.Concept("T", identify_by={"tk": String})
    model.Property(f"{a} has {Float:score}")
    model.Property(f"{a} points at {target:t}")
    model.Property(f"{b} has {String:only_b}")
    for table in ("b", "c"):
        names = [col[0] for col in columns(model, table)]
        assert "score" in names and "t_id" in names
    assert "only_b" not in [col[0] for col in columns(model, "a")]
    assert "only_b" in [col[0] for col in columns(model, "c")]
    assert c.properties["score"] is a.properties["score"] and c.score.concept_ref is c
    for concept in ("A", "B", "C"):
        members = [p["member"] for p in registered(model, concept)["properties"]]
        assert "score" in members
    assert relationships(model) == {(n, "t"): ("T", "FK:t_id") for n in ("A", "B", "C")}
    assert [f[:2] for f in fks(model)] == [("a", "t_id"), ("b", "t_id"), ("c", "t_id")]


def test_descendant_whose_column_cannot_be_added(model, monkeypatch):
    a = model.Concept("A")
    b = model.Concept("B", extends=[a])
    c = model.Concept("C", extends=[a])
    target = model.Concept("T")
    model.con.execute("DROP TABLE b")  # the column cannot be added there
    model.Property(f"{a} points at {target:t}")
    assert "t" not in b.properties and "t" in c.properties
    assert [f[:2] for f in fks(model)] == [("a", "t_id"), ("c", "t_id")]
    assert any('"b"' in stmt for stmt, _ in model._quiet_failures)


def test_descendant_keeps_its_own_member_of_the_name(model):
    a = model.Concept("A")
    b = model.Concept("B", extends=[a])
    own = model.Property(f"{b} has {String:label}")
    inherited = model.Property(f"{a} has {String:label}")
    assert b.properties["label"] is own and a.properties["label"] is inherited


def test_cyclic_parents_do_not_loop(model):
    a = model.Concept("A")
    b = model.Concept("B", extends=[a])
    a.extends.append(b)
    model.Property(f"{a} has {String:x}")
    assert "x" in b.properties


# -- bridges -------------------------------------------------------------------------------------


def primary_key(model, table):
    row = model.con.execute(
        "SELECT constraint_column_names FROM duckdb_constraints() WHERE table_name = ? AND constraint_type = 'PRIMARY KEY'",
        [table]).fetchone()
    return row and list(row[0])


@pytest.fixture
def shop_item(model):
    return model.Concept("Shop", identify_by={"sid": Integer}), model.Concept("Item", identify_by={"code": String})


def test_weighted_indexed_member_gets_its_bridge(model, shop_item):
    from kelvo_duckdb.relationship import JoinTable

    shop, item = shop_item
    prop = model.Property(f"{shop} stocks {item} on day {Integer:d} has {Float:qty}", required=True,
                          mapped_to=JoinTable("stock", "shop_id", "item_id"))
    assert columns(model, "stock") == [("shop_id", "BIGINT", False), ("item_id", "VARCHAR", False),
                                       ("d", "BIGINT", False), ("qty", "DOUBLE", False)]
    assert primary_key(model, "stock") == ["shop_id", "item_id", "d"]
    assert relationships(model) == {("Shop", "qty"): ("Item", "JT:stock:shop_id:item_id!d#qty")}
    assert fks(model) == [("stock", "item_id", "item", "code", True), ("stock", "shop_id", "shop", "sid", True)]
    assert prop.mapped_to.table_name == "stock" and prop.mapped_to.source_qualified is False


def test_qualified_ends_store_text_keys_and_get_no_foreign_key(model, shop_item):
    from kelvo_duckdb.relationship import JoinTable

    shop, item = shop_item
    model.Property(f"{shop} links {item:linked}",
                   mapped_to=JoinTable("links", "src", "tgt", source_qualified=True, target_qualified=True))
    assert [c[:2] for c in columns(model, "links")] == [("src", "VARCHAR"), ("tgt", "VARCHAR")]
    assert relationships(model) == {("Shop", "linked"): ("Item", "JT:links:src:tgt@qq")}
    assert fks(model) == []
    model.Property(f"{shop} lists {item:listed}",
                   mapped_to=JoinTable("lists", "src", "tgt", source_qualified=False, target_qualified=True))
    assert relationships(model)[("Shop", "listed")] == ("Item", "JT:lists:src:tgt@-q")
    assert fks(model) == [("lists", "src", "shop", "sid", True)]  # a key column of the bridge: NOT NULL


def test_an_existing_bridge_is_left_as_it_is(model, shop_item):
    from kelvo_duckdb.relationship import JoinTable

    shop, item = shop_item
    model.con.execute("CREATE TABLE stock (shop_id BIGINT, item_id VARCHAR, note VARCHAR)")
    model.Property(f"{shop} stocks {item} has {Float:qty}", required=True,
                   mapped_to=JoinTable("stock", "shop_id", "item_id"))
    assert [c[0] for c in columns(model, "stock")] == ["shop_id", "item_id", "note"]


def test_a_bridge_serves_the_whole_hierarchy(model, shop_item):
    from kelvo_duckdb.relationship import JoinTable

    shop, item = shop_item
    outlet = model.Concept("Outlet", extends=[shop])
    prop = model.Property(f"{shop} carries {item:carried}", mapped_to=JoinTable("carries", "s", "i"))
    assert outlet.properties["carried"] is prop and outlet.carried.concept_ref is outlet
    # registered on the declaring concept only, and no column on the subtype's table
    assert set(relationships(model)) == {("Shop", "carried")}
    assert [c[0] for c in columns(model, "outlet")] == ["sid"]


def test_a_property_on_a_relationship_lives_in_its_bridge(model):
    a, b = model.Concept("A"), model.Concept("B")
    knows = model.Relationship(f"{a} knows {b}")
    since = model.Property(f"{knows} since {Integer:year}")
    assert knows.properties["year"] is since
    assert "year" in [c[0] for c in columns(model, knows.table_name)]
    assert not getattr(model, "_quiet_failures", [])


@pytest.mark.parametrize(
    "reading, subject, target",
    [
        ("{Concept:P} has {Primitive:Integer:age}", "P", "Integer"),
        ("{Concept:P} has note", "P", None),
        ("{Concept:P} has {Primitive:Number.size(10,2):price}", "P", "Number.size(10,2)"),
        ("{Concept:P} works at {Concept:Q:employer}", "P", "Q"),
    ],
)
def test_subject_and_target(model, reading, subject, target):
    model.Concept("P")
    prop = Property(model, reading, sync=False)
    assert (prop.subject, prop.target) == (subject, target)


def test_sync_signature_follows_owner_mapping_and_shape(model):
    person = model.Concept("Person")
    company = model.Concept("Company")
    age = model.Property(f"{person} has {Integer:age}")
    assert age._sync_signature(person) == ("Person", "person", "age", "age", None, False, "NoneType", None, None,
                                           None, None, True)
    employer = model.Property(f"{person} works at {company:employer}")
    # the default foreign key filled in by the first sync is part of the recorded signature
    assert employer._completed_sync_signature == ("Person", "person", "employer", "employer_id", "Company", True,
                                                  "ForeignKey", "employer_id", None, None, None, False)
    assert employer._sync_signature(person) == employer._completed_sync_signature
    employer.mapped_to.column_name = "boss_id"
    assert employer._sync_signature(person) != employer._completed_sync_signature
    assert age._sync_signature(object())[:3] == (None, None, "age")  # an owner without names
