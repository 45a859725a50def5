"""The full rebuild of a model's engine catalog and its entry."""

import sys
import threading
import types

import duckdb
import pytest

import kelvo_duckdb as kd
from kelvo_duckdb.compiler import catalog_sync as cs
from kelvo_duckdb.model import Model
from kelvo_duckdb.property import ForeignKey
from kelvo_duckdb.proxy import ConnectionProxy
from standins import engine_catalog


# -- stand-ins carrying exactly what the rebuild reads ------------------------------------------


class FakeRelationshipModule(types.ModuleType):
    """The relationship module as the rebuild looks it up by name: its two classes and the two
    functions it calls, recording their arguments."""

    def __init__(self):
        super().__init__("kelvo_duckdb.relationship")
        self.resolved = []

        class Relationship:
            def __init__(self, **fields):
                self.__dict__.update(fields)

        class JoinTable:
            def __init__(self, table, qualified=False):
                self.table, self.qualified = table, qualified

        self.Relationship, self.JoinTable = Relationship, JoinTable

    def resolve_bridge_qualification(self, model, bridge, source, target):
        self.resolved.append((bridge.table, source, target))
        return bridge if bridge.qualified else self.JoinTable(bridge.table, qualified=True)

    def jt_mapping_string(self, bridge, value_col=None):
        flags = "@q-" if bridge.qualified else "@--"
        return f"JT:{bridge.table}:source_id:target_id" + (f"#{value_col}" if value_col else "") + flags


@pytest.fixture
def rel(monkeypatch):
    module = FakeRelationshipModule()
    monkeypatch.setitem(sys.modules, "kelvo_duckdb.relationship", module)
    return module


class Member:
    def __init__(self, column=None, linked=False, **fields):
        self.is_concept_to_concept = linked
        self.column_name = column
        self.__dict__.update(fields)

    def _column_exists(self, table, column):
        return column in self.__dict__.get("present", ())


class StandInConcept:
    """A concept whose unknown attributes are recorded: the rebuild must never reach them."""

    def __init__(self, name, table=None, keys=(), extends=(), **members):
        self._concept_name, self.table_name = name, table or name.lower()
        self.extends, self.properties = list(extends), dict(members)
        self._keys = list(keys)
        self.hooked = []

    def get_identity_scheme(self):
        return {k: "Integer" for k in self._keys}

    def __getattr__(self, name):
        if not name.startswith("__"):  # pytest itself asks for __name__ when naming cases
            self.hooked.append(name)
        raise AttributeError(name)


class StandInModel:
    def __init__(self, con, *concepts, **fields):
        self.con = con
        self.concepts = list(concepts)
        self.__dict__.update(fields)


@pytest.fixture
def proxied(engine_con):
    return ConnectionProxy(engine_con, None)


def concepts_of(con):
    return engine_catalog(con)["concepts"]


def members(entry):
    return {p["member"]: p["column"] for p in entry["properties"]}


def in_sync(model):
    return model._schema_dirty is False and model._catalog_synced_epoch == cs._SYNC_EPOCH[0]


# -- a real model --------------------------------------------------------------------------------


def test_a_model_is_rebuilt_with_inherited_members_and_then_skipped():
    m = Model()
    person = m.Concept("Person", identify_by={"pid": kd.Integer})
    person.age = m.Property("{Person} has {age:Integer}")
    m.Concept("Child", extends=[person])
    cs.sync_catalog_to_cpp(m)
    found = concepts_of(m.con)
    assert found["Child"]["parents"] == ["Person"] and found["Person"]["parents"] == []
    assert found["Child"]["keys"] == ["pid"]
    assert members(found["Child"]) == {"pid": "pid", "age": "age"}
    assert in_sync(m)

    version = engine_catalog(m.con)["version"]
    before = cs._SYNC_EPOCH[0]
    cs.sync_catalog_to_cpp(m)  # clean and in epoch: nothing at all happens
    assert cs._SYNC_EPOCH[0] == before and engine_catalog(m.con)["version"] == version
    cs.sync_catalog_to_cpp(m, force=True)
    assert cs._SYNC_EPOCH[0] == before + 1 and in_sync(m)


def test_the_plan_cache_is_cleared_and_a_concept_left_out_is_gone():
    m = Model()
    m._plan_cache["k"] = "cached"
    m.con.execute("SELECT vesk_register_concept('Stale', 'stale', 'id', '')")
    m.Concept("Kept")
    cs.sync_catalog_to_cpp(m)
    assert set(concepts_of(m.con)) == {"Kept"}
    assert m._plan_cache.get("k") is None


def test_two_models_on_one_database_each_resync_after_the_others_clear(tmp_path):
    raw = duckdb.connect(str(tmp_path / "db.duckdb"), config={"allow_unsigned_extensions": "true"})
    a = Model(connection=raw)
    a.Concept("Alpha")
    cs.sync_catalog_to_cpp(a)
    assert in_sync(a)
    b = Model(connection=raw.cursor())  # its start-up clears the shared catalog
    assert "Alpha" not in concepts_of(raw) and not in_sync(a)
    b.Concept("Beta")
    cs.sync_catalog_to_cpp(b)
    assert "Beta" in concepts_of(raw) and "Alpha" not in concepts_of(raw)
    cs.sync_catalog_to_cpp(a)
    assert "Alpha" in concepts_of(raw) and in_sync(a) and not in_sync(b)


def test_a_failing_member_prints_one_warning_and_leaves_the_model_dirty(capsys):
    m = Model()
    thing = m.Concept("Thing")
    thing.size = m.Property("{Thing} has {size:Integer}")
    thing.properties["broken"] = Member(linked=True, primitive_bridge_mapping=lambda c: "JV:bad")
    cs.sync_catalog_to_cpp(m)
    lines = [line for line in capsys.readouterr().out.splitlines() if line.startswith("WARNING")]
    assert len(lines) == 1
    assert lines[0].startswith("WARNING: failed to register vesk_register_relationship('Thing', 'broken', '', 'JV:bad'): ")
    assert "invalid mapping string" in lines[0]
    assert members(concepts_of(m.con)["Thing"]) == {"size": "size"}
    assert m._schema_dirty is True and not in_sync(m)


# -- the skip test -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "fields, force, runs",
    [
        ({}, False, True),  # no dirty flag: dirty
        ({"_schema_dirty": False}, False, True),  # no synced epoch: -1
        ({"_schema_dirty": False, "_catalog_synced_epoch": "now"}, False, False),
        ({"_schema_dirty": True, "_catalog_synced_epoch": "now"}, False, True),
        ({"_schema_dirty": False, "_catalog_synced_epoch": "now"}, True, True),
        ({"_schema_dirty": False, "_catalog_synced_epoch": "now"}, 1, True),  # any truth value
        ({"_schema_dirty": False, "_catalog_synced_epoch": "now"}, None, False),
    ],
)
def test_skip_test(proxied, fields, force, runs):
    fields = {k: (cs._SYNC_EPOCH[0] if v == "now" else v) for k, v in fields.items()}
    model = StandInModel(proxied, StandInConcept("Skipped"), **fields)
    before = cs._SYNC_EPOCH[0]
    cs._sync_catalog_to_cpp_locked(model, force)
    assert (cs._SYNC_EPOCH[0] > before) is runs
    assert ("Skipped" in concepts_of(proxied)) is runs


def test_an_empty_model_still_clears_takes_an_epoch_retries_keys_and_ends_in_sync(proxied, monkeypatch):
    retried = []
    monkeypatch.setattr(cs, "_retry_recorded_fk_failures", retried.append)
    proxied.execute("SELECT vesk_register_concept('Other', 'other', 'id', '')")
    model = StandInModel(proxied)
    cs._sync_catalog_to_cpp_locked(model, False)
    assert concepts_of(proxied) == {} and retried == [model]
    assert model._catalog_synced_epoch == cs._SYNC_EPOCH[0] and model._schema_dirty is False
    assert "_vesk_internal_catalog_clear" not in vars(proxied)


def test_the_rebuilds_own_clear_takes_exactly_one_epoch(proxied):
    before = cs._SYNC_EPOCH[0]
    model = StandInModel(proxied)
    cs._sync_catalog_to_cpp_locked(model, True)
    assert cs._SYNC_EPOCH[0] == before + 1 == model._catalog_synced_epoch


def test_a_clear_landing_during_the_rebuild_leaves_the_model_stale(proxied):
    model = StandInModel(proxied, _extra_catalog_syncs=[cs.invalidate_sync_epoch])
    cs._sync_catalog_to_cpp_locked(model, True)
    assert model._catalog_synced_epoch == cs._SYNC_EPOCH[0] - 1


# -- concepts ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "concept, keys, parents",
    [
        (StandInConcept("NoKeys"), ["id"], []),
        (StandInConcept("Unmapped", keys=["code"]), ["code"], []),
        (StandInConcept("Mapped", keys=["a", "b"], a=Member("col_a"), b=Member("col_b")), ["col_a", "col_b"], []),
        (StandInConcept("Two", extends=[StandInConcept("P1"), StandInConcept("P2")]), ["id"], ["P1", "P2"]),
    ],
)
def test_key_columns_and_parents(proxied, concept, keys, parents):
    cs._sync_catalog_to_cpp_locked(StandInModel(proxied, concept), True)
    entry = concepts_of(proxied)[concept._concept_name]
    assert entry["keys"] == keys and entry["parents"] == parents
    assert concept.hooked == []


def test_query_backed_concepts_are_marked_synthetic(proxied):
    cte = StandInConcept("Cte")
    cte._is_cte_backed = True
    cs._sync_catalog_to_cpp_locked(StandInModel(proxied, cte, StandInConcept("Plain")), True)
    found = concepts_of(proxied)
    assert found["Cte"]["synthetic"] is True and found["Plain"]["synthetic"] is False


def test_a_failing_concept_is_reported_and_the_next_goes_on(proxied, capsys):
    class Broken(StandInConcept):
        def get_identity_scheme(self):
            raise RuntimeError("no scheme")

    model = StandInModel(proxied, Broken("Broken"), StandInConcept("Fine"))
    cs._sync_catalog_to_cpp_locked(model, True)
    assert capsys.readouterr().out == "WARNING: failed to register concept Broken: no scheme\n"
    assert "Fine" in concepts_of(proxied) and "_catalog_synced_epoch" not in vars(model)


def test_a_cycle_of_parents_ends_that_concept_with_a_warning(proxied, capsys):
    a = StandInConcept("A")
    b = StandInConcept("B", extends=[a])
    a.extends.append(b)
    cs._sync_catalog_to_cpp_locked(StandInModel(proxied, a, StandInConcept("C")), True)
    out = capsys.readouterr().out
    assert out == "WARNING: failed to register concept A: the parents of concept 'A' form a cycle: A -> B -> A\n"
    assert "C" in concepts_of(proxied)


# -- member rules --------------------------------------------------------------------------------


def test_inherited_members_follow_the_subtypes_table(proxied):
    parent = StandInConcept("Parent", shared=Member("shared_col", present=("shared_col",)), gone=Member("gone_col"))
    redeclared = Member("own_col")  # declared again on the subtype, its table lacks the column
    child = StandInConcept("Kid", extends=[parent], gone=redeclared, extra=Member("extra_col"))
    model = StandInModel(proxied, parent, child)
    cs._sync_catalog_to_cpp_locked(model, True)
    found = concepts_of(proxied)
    assert members(found["Parent"]) == {"shared": "shared_col", "gone": "gone_col"}
    assert members(found["Kid"]) == {"shared": "shared_col", "extra": "extra_col"}
    assert in_sync(model) and parent.hooked == child.hooked == []


def test_merge_order_first_parent_first_and_own_members_win(proxied):
    p1 = StandInConcept("P1", x=Member("p1_x"), y=Member("p1_y"))
    p2 = StandInConcept("P2", y=Member("p2_y"), z=Member("p2_z"))
    child = StandInConcept("Both", extends=[p1, p2], z=Member("own_z"))
    for m in (*p1.properties.values(), *p2.properties.values(), child.properties["z"]):
        m.present = (m.column_name,)
    cs._sync_catalog_to_cpp_locked(StandInModel(proxied, child), True)
    props = concepts_of(proxied)["Both"]["properties"]
    assert [(p["member"], p["column"]) for p in props] == [("x", "p1_x"), ("y", "p2_y"), ("z", "own_z")]


def test_value_bridges_register_as_relationships_without_a_target(proxied):
    bridge = Member(linked=False, is_primitive_valued=True,
                    primitive_bridge_mapping=lambda name: f"JV:rel_{name.lower()}_tag:source_id:tag")
    plain = Member("plain_col", primitive_bridge_mapping=lambda name: None)
    cs._sync_catalog_to_cpp_locked(StandInModel(proxied, StandInConcept("Item", tag=bridge, plain=plain)), True)
    entry = concepts_of(proxied)["Item"]
    assert entry["relationships"]["tag"]["target"] == ""
    assert entry["relationships"]["tag"]["mapping"] == "JV:rel_item_tag:source_id:tag"
    assert members(entry) == {"plain": "plain_col"}


@pytest.mark.parametrize(
    "relationship, fk_on_source, holder, mapping",
    [
        (True, False, "Sub", "FKT:owner_id"),  # reached through a subtype: the key is on the target
        (True, True, "Sub", "FK:owner_id"),
        (True, False, "Owner", "FK:owner_id"),  # the subtype is itself the target
        (False, False, "Sub", "FK:owner_id"),  # a property, not a relationship
    ],
)
def test_foreign_key_mappings(proxied, rel, relationship, fk_on_source, holder, mapping):
    fields = dict(linked=True, mapped_to=ForeignKey("owner_id"), target_concept_name="Owner", fk_on_source=fk_on_source)
    member = rel.Relationship(**fields, is_concept_to_concept=True, column_name=None) if relationship else Member(**fields)
    root = StandInConcept("Owner", link=member)
    sub = StandInConcept("Sub", extends=[root])
    cs._sync_catalog_to_cpp_locked(StandInModel(proxied, root, sub), True)
    assert concepts_of(proxied)[holder]["relationships"]["link"]["mapping"] == mapping


def test_other_mappings_use_the_members_column_and_target_concept(proxied):
    target = StandInConcept("Target")
    member = Member("t_id", linked=True, mapped_to=None, target_concept=target)
    cs._sync_catalog_to_cpp_locked(StandInModel(proxied, target, StandInConcept("Src", link=member)), True)
    link = concepts_of(proxied)["Src"]["relationships"]["link"]
    assert (link["target"], link["mapping"]) == ("Target", "FK:t_id")


def test_join_tables_resolve_per_concept_and_replace_the_members_entries(proxied, rel):
    declared = rel.JoinTable("rel_a_knows_b")
    sub_bridge = rel.JoinTable("rel_s_knows_b")
    member = rel.Relationship(
        is_concept_to_concept=True, column_name=None, mapped_to=declared, target_concept_name="B",
        source_concept_name="A", value_type="Float", value_column_name="",
        _concept_bridges={"A": declared, "S": sub_bridge},
        properties={"since": object()}, _algebraic_properties={"symmetric"},
    )
    member.bridge_for = lambda name: member._concept_bridges.get(name, member.mapped_to)
    a = StandInConcept("A", knows=member)
    model = StandInModel(proxied, a, StandInConcept("S", extends=[a]), StandInConcept("B"))
    cs._sync_catalog_to_cpp_locked(model, True)
    found = concepts_of(proxied)
    assert found["A"]["relationships"]["knows"]["mapping"] == "JT:rel_a_knows_b:source_id:target_id#value@q-"
    assert found["S"]["relationships"]["knows"]["mapping"] == "JT:rel_s_knows_b:source_id:target_id#value@q-"
    assert rel.resolved == [("rel_a_knows_b", "A", "B"), ("rel_s_knows_b", "A", "B")]
    assert member.mapped_to is member._concept_bridges["A"] and member.mapped_to.qualified
    assert member._concept_bridges["S"].qualified
    assert sorted(found["A"]["relationships"]) == ["knows"]
    props = engine_catalog(proxied)["relationship_properties"]
    assert sorted(props["knows"]) == ["since", "symmetric"]
    assert in_sync(model)


@pytest.mark.parametrize(
    "fields, value_col",
    [
        ({"target_type": None}, None),
        ({"target_type": "Float", "column_name": "weight"}, "weight"),
        ({"target_type": "Float", "column_name": None}, "link"),
    ],
)
def test_join_table_value_column_of_a_property(proxied, rel, fields, value_col):
    calls = []
    rel.jt_mapping_string = lambda bridge, value_col=None: calls.append(value_col) or "JT:t:s:t@--"
    member = Member(linked=True, mapped_to=rel.JoinTable("t", qualified=True), target_concept_name="B")
    member.__dict__.update(fields)
    cs._sync_catalog_to_cpp_locked(StandInModel(proxied, StandInConcept("A", link=member)), True)
    assert calls == [value_col]


def test_one_failing_member_keeps_its_concept_and_siblings(proxied, capsys):
    bad = Member(linked=True)  # no mapping at all
    model = StandInModel(proxied, StandInConcept("Host", before=Member("b"), bad=bad, after=Member("a")))
    cs._sync_catalog_to_cpp_locked(model, True)
    assert capsys.readouterr().out.startswith("WARNING: failed to register property bad on Host: ")
    assert members(concepts_of(proxied)["Host"]) == {"before": "b", "after": "a"}
    assert "_catalog_synced_epoch" not in vars(model)


# -- views, extra syncs, constraints, rules, the clear -------------------------------------------


class Refusing:
    """A connection refusing statements that start with one of `prefixes`."""

    def __init__(self, con, *prefixes):
        self.con, self.prefixes = con, prefixes

    def execute(self, sql, *params):
        if sql.startswith(self.prefixes):
            raise RuntimeError("refused: " + sql)
        return self.con.execute(sql, *params)


def test_views_constraints_and_extra_syncs(engine_con, capsys):
    ran = []

    def failing():
        raise ValueError("extra broke")

    model = StandInModel(
        engine_con, StandInConcept("V"),
        views={"v1": "SELECT 1"}, constraints={"c1": "x > 0", "c2": "y > 0"},
        _extra_catalog_syncs=[failing, lambda: ran.append(1)],
    )
    cs._sync_catalog_to_cpp_locked(model, True)
    cat = engine_catalog(engine_con)
    assert "v1" in cat["views"] and cat["constraints"] == {"c1": "x > 0", "c2": "y > 0"}
    assert ran == [1]
    assert capsys.readouterr().out == "WARNING: failed to re-run extra catalog sync: extra broke\n"
    assert "_catalog_synced_epoch" not in vars(model)


@pytest.mark.parametrize(
    "refused, warning, clean",
    [
        ("SELECT vesk_register_view", "", False),
        ("SELECT vesk_register_constraint", "WARNING: failed to re-register constraint c1: refused: ", False),
        ("SELECT vesk_clear_catalog", "", True),
    ],
)
def test_refused_statements(engine_con, capsys, refused, warning, clean):
    model = StandInModel(Refusing(engine_con, refused), StandInConcept("R"), views={"v1": "SELECT 1"},
                         constraints={"c1": "x > 0"})
    cs._sync_catalog_to_cpp_locked(model, True)
    assert capsys.readouterr().out.startswith(warning)
    assert "R" in concepts_of(engine_con)
    assert ("_catalog_synced_epoch" in vars(model)) is clean


def test_rules_are_registered_last_and_their_error_propagates(proxied, monkeypatch):
    seen = []

    def failing(model):
        seen.append(concepts_of(proxied))
        raise RuntimeError("rules broke")

    monkeypatch.setattr(cs, "sync_datalog_rules", failing)
    model = StandInModel(proxied, StandInConcept("Ruled"), datalog_rules=["r"])
    with pytest.raises(RuntimeError, match="rules broke"):
        cs._sync_catalog_to_cpp_locked(model, True)
    assert "Ruled" in seen[0] and "_catalog_synced_epoch" not in vars(model)
    monkeypatch.setattr(cs, "sync_datalog_rules", lambda m: seen.append("again"))
    cs._sync_catalog_to_cpp_locked(StandInModel(proxied, datalog_rules=[]), True)
    assert seen[-1] != "again"


def test_a_failing_entry_releases_both_locks(proxied, monkeypatch):
    model = StandInModel(proxied)
    monkeypatch.setattr(cs, "_sync_catalog_to_cpp_locked", lambda m, f: (_ for _ in ()).throw(RuntimeError("boom")))
    with pytest.raises(RuntimeError, match="boom"):
        cs.sync_catalog_to_cpp(model)
    got = []

    def other():
        with proxied.statement_lock(), cs._catalog_lock(model):
            got.append(True)

    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert got == [True]


def test_entering_again_inside_both_locks_does_not_block():
    m = Model()
    with m.con.statement_lock(), cs._catalog_lock(m):
        cs.sync_catalog_to_cpp(m, True)
    assert in_sync(m)


# -- with the real declarations -----------------------------------------------------------------


def test_a_rebuild_registers_what_the_declarations_registered():
    from kelvo_duckdb.relationship import JoinTable

    m = Model("rebuild_real")
    try:
        person = m.Concept("Person", identify_by={"pid": kd.Integer})
        employee = m.Concept("Employee", extends=[person])
        company = m.Concept("Company", identify_by={"cid": kd.String})
        m.Property(f"{person} has {kd.Integer:age}")
        m.Property(f"{person} works at {company:employer}")
        m.Relationship(f"{person} knows {person:friend}")
        m.Relationship(f"{person} has nickname {kd.String:nickname}")
        m.Relationship(f"{person} rates {company} has {kd.Float:score}", mapped_to=JoinTable("ratings", "p", "c"))
        m.con.execute("SELECT 1").fetchall()
        declared = engine_catalog(m.con)["concepts"]
        cs.sync_catalog_to_cpp(m, force=True)
        rebuilt = engine_catalog(m.con)["concepts"]
        assert set(rebuilt) == set(declared) and m._schema_dirty is False
        for name in ("Person", "Employee", "Company"):
            assert rebuilt[name]["keys"] == declared[name]["keys"]
            assert rebuilt[name]["parents"] == declared[name]["parents"]
            assert {p["member"]: p["column"] for p in rebuilt[name]["properties"]} == {
                p["member"]: p["column"] for p in declared[name]["properties"]}
            # a rebuild also registers inherited bridges on subtypes declared before them; every
            # mapping the declarations registered comes back unchanged
            mappings = {k: r["mapping"] for k, r in rebuilt[name]["relationships"].items()}
            assert {k: r["mapping"] for k, r in declared[name]["relationships"].items()}.items() <= mappings.items()
        assert rebuilt["Employee"]["parents"] == ["Person"]
        assert {k: r["mapping"] for k, r in rebuilt["Employee"]["relationships"].items()}["friend"] == (
            rebuilt["Person"]["relationships"]["friend"]["mapping"])
        assert {"friend", "nickname", "rates_has", "employer"} <= set(rebuilt["Person"]["relationships"])
    finally:
        m.con.close()


def test_links_to_concepts_not_declared_yet_wait_without_failing_the_rebuild(capsys):
    m = Model("rebuild_pending_target")
    try:
        a = m.Concept("A", identify_by={"aid": kd.Integer})
        m.Relationship(f"{a} knows {{Concept:X}}")
        m.Property("{Concept:A} has {Concept:Y:why}")
        cs.sync_catalog_to_cpp(m, force=True)
        assert "WARNING" not in capsys.readouterr().out and m._schema_dirty is False
        assert engine_catalog(m.con)["concepts"]["A"]["relationships"] == {}
        m.Concept("X")
        cs.sync_catalog_to_cpp(m, force=True)
        assert list(engine_catalog(m.con)["concepts"]["A"]["relationships"]) == ["knows"]
    finally:
        m.con.close()
