"""The full rebuild of a model's engine catalog and its entry."""

import threading

import duckdb
import pytest

import kelvo_duckdb as kd
from kelvo_duckdb.compiler import catalog_sync as cs
from kelvo_duckdb.model import Model
from kelvo_duckdb.property import ForeignKey
from kelvo_duckdb.relationship import JoinTable, Relationship
from standins import engine_catalog


def concepts_of(con):
    return engine_catalog(con)["concepts"]


def members(entry):
    return {p["member"]: p["column"] for p in entry["properties"]}


def mappings(entry):
    return {name: r["mapping"] for name, r in entry["relationships"].items()}


def in_sync(model):
    return model._schema_dirty is False and model._catalog_synced_epoch == cs._SYNC_EPOCH[0]


def declared_only(model):
    """Issues what the declarations queued, then empties the engine's catalog: what a rebuild
    registers afterwards is its own."""
    model.con.execute("SELECT 1").fetchall()
    model.con.execute("SELECT vesk_clear_catalog()")


class Refusing:
    """A connection refusing statements that start with one of `prefixes`."""

    def __init__(self, con, *prefixes):
        self.con, self.prefixes = con, prefixes

    def execute(self, sql, *params):
        if sql.startswith(self.prefixes):
            raise RuntimeError("refused: " + sql)
        return self.con.execute(sql, *params)


# -- a whole model ------------------------------------------------------------------------------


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


def test_only_a_model_is_rebuilt():
    with pytest.raises(TypeError, match="the catalog rebuild is of a Model"):
        cs._sync_catalog_to_cpp_locked(object(), True)


# -- the skip test -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "fields, force, runs",
    [
        ({"_schema_dirty": True}, False, True),  # never synced
        ({"_schema_dirty": False}, False, True),  # no synced epoch: -1
        ({"_schema_dirty": False, "_catalog_synced_epoch": "now"}, False, False),
        ({"_schema_dirty": True, "_catalog_synced_epoch": "now"}, False, True),
        ({"_schema_dirty": False, "_catalog_synced_epoch": "now"}, True, True),
        ({"_schema_dirty": False, "_catalog_synced_epoch": "now"}, 1, True),  # any truth value
        ({"_schema_dirty": False, "_catalog_synced_epoch": "now"}, None, False),
    ],
)
def test_skip_test(model, fields, force, runs):
    model.Concept("Skipped")
    declared_only(model)
    for name, value in fields.items():
        setattr(model, name, cs._SYNC_EPOCH[0] if value == "now" else value)
    before = cs._SYNC_EPOCH[0]
    cs._sync_catalog_to_cpp_locked(model, force)
    assert (cs._SYNC_EPOCH[0] > before) is runs
    assert ("Skipped" in concepts_of(model.con)) is runs


def test_an_empty_model_still_clears_takes_an_epoch_retries_keys_and_ends_in_sync(model, monkeypatch):
    retried = []
    monkeypatch.setattr(cs, "_retry_recorded_fk_failures", retried.append)
    model.con.execute("SELECT vesk_register_concept('Other', 'other', 'id', '')")
    cs._sync_catalog_to_cpp_locked(model, False)
    assert concepts_of(model.con) == {} and retried == [model]
    assert in_sync(model)
    assert "_vesk_internal_catalog_clear" not in vars(model.con)


def test_the_rebuilds_own_clear_takes_exactly_one_epoch(model):
    before = cs._SYNC_EPOCH[0]
    cs._sync_catalog_to_cpp_locked(model, True)
    assert cs._SYNC_EPOCH[0] == before + 1 == model._catalog_synced_epoch


def test_a_clear_landing_during_the_rebuild_leaves_the_model_stale(model):
    model._extra_catalog_syncs.append(cs.invalidate_sync_epoch)
    cs._sync_catalog_to_cpp_locked(model, True)
    assert model._catalog_synced_epoch == cs._SYNC_EPOCH[0] - 1


# -- concepts ------------------------------------------------------------------------------------


def no_keys(m):
    return m.Concept("NoKeys")


def key_without_a_column(m):
    c = m.Concept("Unmapped", identify_by={"code": kd.Integer})
    c.properties["code"].column_name = None
    return c


def keys_on_their_columns(m):
    c = m.Concept("Mapped", identify_by={"a": kd.Integer, "b": kd.Integer})
    m.Property(f"{c} has {kd.Integer:a}", column_name="col_a")
    m.Property(f"{c} has {kd.Integer:b}", column_name="col_b")
    return c


def inherited_key(m):
    parent = m.Concept("Keyed", identify_by={"kid": kd.Integer})
    m.Property(f"{parent} has {kd.Integer:kid}", column_name="kid_col")
    return m.Concept("Heir", extends=[parent])


def two_parents(m):
    return m.Concept("Two", extends=[m.Concept("P1"), m.Concept("P2")])


@pytest.mark.parametrize(
    "build, keys, parents",
    [
        (no_keys, ["id"], []),
        (key_without_a_column, ["code"], []),
        (keys_on_their_columns, ["col_a", "col_b"], []),
        (inherited_key, ["kid_col"], ["Keyed"]),
        (two_parents, ["id"], ["P1", "P2"]),
    ],
)
def test_key_columns_and_parents(model, build, keys, parents):
    concept = build(model)
    cs._sync_catalog_to_cpp_locked(model, True)
    entry = concepts_of(model.con)[concept._concept_name]
    assert entry["keys"] == keys and entry["parents"] == parents


def test_query_backed_concepts_are_marked_synthetic(model):
    model.Concept("Cte")._is_cte_backed = True
    model.Concept("Plain")
    cs._sync_catalog_to_cpp_locked(model, True)
    found = concepts_of(model.con)
    assert found["Cte"]["synthetic"] is True and found["Plain"]["synthetic"] is False


def test_a_failing_concept_is_reported_and_the_next_goes_on(model, capsys):
    # A key holding "," would read back as two keys: its row is refused before it is sent.
    broken = model.Concept("Broken", identify_by={"a": kd.Integer})
    broken.identify_by["a,b"] = broken.identify_by.pop("a")  # changed in place after declaring
    model.Concept("Fine")
    capsys.readouterr()
    cs._sync_catalog_to_cpp_locked(model, True)
    out = capsys.readouterr().out
    assert out.startswith("WARNING: failed to register concept Broken: vesk: invalid key columns for concept")
    assert "'a,b' holds ','" in out and out.count("\n") == 1
    assert set(concepts_of(model.con)) == {"Fine"} and not in_sync(model)
    # declaring such a key is refused before anything is issued, and leaves no concept behind
    with pytest.raises(ValueError, match=r"^identify_by key 'a,b' of concept 'Broken2' holds ','"):
        model.Concept("Broken2", identify_by={"a,b": kd.Integer})
    assert "Broken2" not in model._concepts


def test_a_cycle_of_parents_ends_those_concepts_with_a_warning(model, capsys):
    a = model.Concept("A")
    b = model.Concept("B", extends=[a])
    a.extends.append(b)
    model.Concept("C")
    cs._sync_catalog_to_cpp_locked(model, True)
    assert capsys.readouterr().out.splitlines() == [
        "WARNING: failed to register concept A: the parents of concept 'A' form a cycle: A -> B -> A",
        "WARNING: failed to register concept B: the parents of concept 'B' form a cycle: B -> A -> B",
    ]
    assert set(concepts_of(model.con)) == {"C"}


# -- member rules --------------------------------------------------------------------------------


def test_inherited_members_follow_the_subtypes_table(model):
    parent = model.Concept("Parent")
    model.Property(f"{parent} has {kd.Integer:shared}", column_name="shared_col")
    model.Property(f"{parent} has {kd.Integer:gone}", column_name="gone_col")
    kid = model.Concept("Kid", extends=[parent])
    model.Property(f"{kid} has {kd.Integer:gone}", column_name="own_col")  # redeclared under the inherited name
    model.Property(f"{kid} has {kd.Integer:extra}", column_name="extra_col")
    model.con.execute('ALTER TABLE "kid" DROP COLUMN "own_col"')
    cs._sync_catalog_to_cpp_locked(model, True)
    found = concepts_of(model.con)
    assert members(found["Parent"]) == {"shared": "shared_col", "gone": "gone_col"}
    assert members(found["Kid"]) == {"shared": "shared_col", "extra": "extra_col"}
    assert in_sync(model)


def test_merge_order_first_parent_first_and_own_members_win(model):
    p1, p2 = model.Concept("P1"), model.Concept("P2")
    for concept, name, column in [(p1, "x", "p1_x"), (p1, "y", "p1_y"), (p2, "y", "p2_y"), (p2, "z", "p2_z")]:
        model.Property(f"{concept} has {kd.Integer:{name}}", column_name=column)
    both = model.Concept("Both", extends=[p1, p2])
    model.Property(f"{both} has {kd.Integer:z}", column_name="own_z")
    del both.properties["y"]  # its declaration took the first parent's; now the parents decide
    cs._sync_catalog_to_cpp_locked(model, True)
    props = concepts_of(model.con)["Both"]["properties"]
    assert [(p["member"], p["column"]) for p in props] == [("x", "p1_x"), ("y", "p2_y"), ("z", "own_z")]


def test_value_bridges_register_as_relationships_without_a_target(model):
    item = model.Concept("Item")
    model.Relationship(f"{item} has tag {kd.String:tag}")
    model.Property(f"{item} has {kd.String:plain}", column_name="plain_col")
    cs._sync_catalog_to_cpp_locked(model, True)
    entry = concepts_of(model.con)["Item"]
    assert entry["relationships"]["tag"]["target"] == ""
    assert entry["relationships"]["tag"]["mapping"] == "JV:rel_item_tag:source_id:tag"
    assert members(entry) == {"plain": "plain_col"}


def fk_relationship(m, owner, fk_on_source):
    return Relationship(m, f"{owner} links to {owner:link}", mapped_to=ForeignKey("owner_id"),
                        fk_on_source=fk_on_source)


def fk_property(m, owner, fk_on_source):
    return m.Property(f"{owner} links to {owner:link}", column_name="owner_id")


@pytest.mark.parametrize(
    "declare, fk_on_source, holder, mapping",
    [
        (fk_relationship, False, "Sub", "FKT:owner_id"),  # reached through a subtype: the key is on the target
        (fk_relationship, True, "Sub", "FK:owner_id"),
        (fk_relationship, False, "Owner", "FK:owner_id"),  # the concept is itself the target
        (fk_property, False, "Sub", "FK:owner_id"),  # a property, not a relationship
    ],
)
def test_foreign_key_mappings(model, declare, fk_on_source, holder, mapping):
    owner = model.Concept("Owner")
    model.Concept("Sub", extends=[owner])
    declare(model, owner, fk_on_source)
    cs._sync_catalog_to_cpp_locked(model, True)
    assert concepts_of(model.con)[holder]["relationships"]["link"]["mapping"] == mapping


def test_links_without_settled_storage_use_the_members_column_or_wait(model):
    target = model.Concept("Target")
    src = model.Concept("Src", sync=False)  # its tables are the user's: nothing settles storage
    model.Property(f"{src} has {target:link}", column_name="t_id")
    model.Relationship(f"{src} knows {target}")
    cs._sync_catalog_to_cpp_locked(model, True)
    links = concepts_of(model.con)["Src"]["relationships"]
    assert {name: (r["target"], r["mapping"]) for name, r in links.items()} == {"link": ("Target", "FK:t_id")}
    assert in_sync(model)


def test_bridges_resolve_per_concept_and_replace_the_members_entries(model):
    a, b = model.Concept("A"), model.Concept("B")
    knows = model.Relationship(f"{a} knows {b}", mapped_to=JoinTable("knows_tbl", "src", "tgt"))
    liked = model.Relationship(f"{a} likes {b:liked}")
    knows.properties["since"] = model.Property(f"{a} met {b} in {kd.Integer:since}", mapped_to=JoinTable("met", "a", "b"))
    knows._algebraic_properties = {"symmetric"}
    declared = knows.mapped_to
    model.Concept("S", extends=[a])  # A's end now holds hierarchy-global keys
    cs._sync_catalog_to_cpp_locked(model, True)
    found = concepts_of(model.con)
    for holder in ("A", "S"):
        assert mappings(found[holder])["knows"] == "JT:knows_tbl:src:tgt@q-"
        assert mappings(found[holder])["liked"] == "JT:rel_a_liked_b:source_id:target_id@q-"
    assert knows.mapped_to is not declared and knows.mapped_to.source_qualified is True
    assert liked._concept_bridges["A"].source_qualified and liked._concept_bridges["S"].source_qualified
    assert sorted(engine_catalog(model.con)["relationship_properties"]["knows"]) == ["since", "symmetric"]
    assert in_sync(model)


@pytest.mark.parametrize(
    "weighted, column, suffix",
    [
        (False, None, ""),
        (True, "weight", "#weight"),
        (True, None, "#link"),
    ],
)
def test_bridge_value_column_of_a_property(model, weighted, column, suffix):
    a, b = model.Concept("A"), model.Concept("B")
    reading = f"{a} rates {b} with {kd.Float:link}" if weighted else f"{a} likes {b:link}"
    prop = model.Property(reading, mapped_to=JoinTable("t", "s", "g"))
    prop.column_name = column
    cs._sync_catalog_to_cpp_locked(model, True)
    assert mappings(concepts_of(model.con)["A"])["link"] == "JT:t:s:g" + suffix


def test_one_failing_member_keeps_its_concept_and_siblings(model, capsys):
    host, other = model.Concept("Host"), model.Concept("Other")
    model.Property(f"{host} has {kd.Integer:before}", column_name="b")
    bad = model.Property(f"{host} has {other:bad}")
    model.Property(f"{host} has {kd.Integer:after}", column_name="a")
    bad.mapped_to = ForeignKey("bad!col")  # no mapping string reads as this column
    capsys.readouterr()
    cs._sync_catalog_to_cpp_locked(model, True)
    out = capsys.readouterr().out
    assert out.startswith("WARNING: failed to register property bad on Host: ") and out.count("\n") == 1
    assert "bad!col" in out
    entry = concepts_of(model.con)["Host"]
    assert members(entry) == {"before": "b", "after": "a"} and entry["relationships"] == {}
    assert not in_sync(model)


def test_a_row_the_engine_refuses_prints_one_warning_and_leaves_the_model_dirty(model, capsys):
    thing, other = model.Concept("Thing"), model.Concept("Other")
    model.Property(f"{thing} has {kd.Integer:size}")
    model.Property(f"{thing} has {other:link}")
    proxy = model.con
    model.con = Refusing(proxy, "SELECT vesk_register_relationship")
    capsys.readouterr()
    cs._sync_catalog_to_cpp_locked(model, True)
    lines = [line for line in capsys.readouterr().out.splitlines() if line.startswith("WARNING")]
    assert lines == ["WARNING: failed to register vesk_register_relationship('Thing', 'link', 'Other', "
                     "'FK:link_id'): refused: SELECT vesk_register_relationship(?, ?, ?, ?);"]
    assert members(concepts_of(proxy)["Thing"]) == {"size": "size"}
    assert not in_sync(model)
    model.con = proxy


def test_a_value_that_is_no_member_is_reported_as_that_member(model, capsys):
    thing = model.Concept("Thing")
    thing.properties["stray"] = "not a member"
    capsys.readouterr()
    cs._sync_catalog_to_cpp_locked(model, True)
    assert capsys.readouterr().out == (
        "WARNING: failed to register property stray on Thing: a concept's member is a Property or a Relationship, "
        "got 'not a member'\n")
    assert "Thing" in concepts_of(model.con) and not in_sync(model)


# -- views, extra syncs, constraints, rules, the clear -------------------------------------------


def test_views_constraints_and_extra_syncs(model, capsys):
    ran = []

    def failing():
        raise ValueError("extra broke")

    model.Concept("V")
    model.views["v1"] = "SELECT 1"
    model.constraints["c1"] = "x > 0"
    model.constraints["c2"] = "y > 0"
    model._extra_catalog_syncs.extend([failing, lambda: ran.append(1)])
    cs._sync_catalog_to_cpp_locked(model, True)
    cat = engine_catalog(model.con)
    assert "v1" in cat["views"] and cat["constraints"] == {"c1": "x > 0", "c2": "y > 0"}
    assert ran == [1]
    assert capsys.readouterr().out == "WARNING: failed to re-run extra catalog sync: extra broke\n"
    assert not in_sync(model)


@pytest.mark.parametrize(
    "refused, warning",
    [
        ("SELECT vesk_register_view", ""),
        ("SELECT vesk_register_constraint", "WARNING: failed to re-register constraint c1: refused: "),
    ],
)
def test_refused_statements(model, capsys, refused, warning):
    model.Concept("R")
    model.views["v1"] = "SELECT 1"
    model.constraints["c1"] = "x > 0"
    proxy = model.con
    model.con = Refusing(proxy, refused)
    capsys.readouterr()
    cs._sync_catalog_to_cpp_locked(model, True)
    assert capsys.readouterr().out.startswith(warning)
    assert "R" in concepts_of(proxy) and not in_sync(model)
    model.con = proxy


def test_a_refused_view_is_kept_on_the_model(model):
    model.views["v1"] = "SELECT 1"
    proxy = model.con
    model.con = Refusing(proxy, "SELECT vesk_register_view")
    cs._sync_catalog_to_cpp_locked(model, True)
    assert model._quiet_failures == [
        ("vesk_register_view for view 'v1'", "refused: SELECT vesk_register_view(?, ?)")]
    model.con = proxy


def test_a_refused_clear_fails_the_rebuild_before_anything_is_registered(model):
    model.Concept("R")
    declared_only(model)
    model.views["v1"] = "SELECT 1"
    proxy = model.con
    refusing = model.con = Refusing(proxy, "SELECT vesk_clear_catalog")
    with pytest.raises(RuntimeError) as caught:
        cs._sync_catalog_to_cpp_locked(model, True)
    assert str(caught.value) == ("the catalog rebuild could not clear the engine's catalog: "
                                 "SELECT vesk_clear_catalog(); failed: refused: SELECT vesk_clear_catalog();")
    assert "_vesk_internal_catalog_clear" not in vars(refusing)
    assert concepts_of(proxy) == {} and engine_catalog(proxy)["views"] == {}
    assert not in_sync(model)
    model.con = proxy


def test_rules_are_registered_last_and_their_error_propagates(model, monkeypatch):
    seen = []

    def failing(m):
        seen.append(concepts_of(m.con))
        raise RuntimeError("rules broke")

    monkeypatch.setattr(cs, "sync_datalog_rules", failing)
    model.Concept("Ruled")
    model.datalog_rules.append("r")
    with pytest.raises(RuntimeError, match="rules broke"):
        cs._sync_catalog_to_cpp_locked(model, True)
    assert "Ruled" in seen[0] and not in_sync(model)
    monkeypatch.setattr(cs, "sync_datalog_rules", lambda m: seen.append("again"))
    other = Model()
    cs._sync_catalog_to_cpp_locked(other, True)
    assert seen[-1] != "again"
    other.con.close()


def test_a_failing_entry_releases_both_locks(model, monkeypatch):
    monkeypatch.setattr(cs, "_sync_catalog_to_cpp_locked", lambda m, f: (_ for _ in ()).throw(RuntimeError("boom")))
    with pytest.raises(RuntimeError, match="boom"):
        cs.sync_catalog_to_cpp(model)
    got = []

    def other():
        with model.con.statement_lock(), cs._catalog_lock(model):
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


# -- the declarations and the rebuild -----------------------------------------------------------


def test_a_rebuild_registers_what_the_declarations_registered():
    m = Model("rebuild_real")
    try:
        person = m.Concept("Person", identify_by={"pid": kd.Integer})
        employee = m.Concept("Employee", extends=[person])  # before the members: each syncs it as well
        company = m.Concept("Company", identify_by={"cid": kd.String})
        a, b = m.Concept("A"), m.Concept("B")
        m.Property(f"{person} has {kd.Integer:age}")
        m.Property(f"{person} works at {company:employer}")
        m.Relationship(f"{person} knows {person:friend}")
        m.Relationship(f"{person} has nickname {kd.String:nickname}")
        m.Relationship(f"{person} rates {company} has {kd.Float:score}", mapped_to=JoinTable("ratings", "p", "c"))
        m.Relationship(f"{company} employs {person:staff}")
        m.Relationship(f"{person} is active")
        m.Relationship(f"{a} knows {b}", mapped_to=JoinTable("knows_tbl", "src", "tgt"))
        m.Relationship(f"{a} likes {b:liked}")
        m.Property(f"{a} owns {b:owned}", mapped_to=JoinTable("owns_tbl", "s", "t"))
        m.Concept("Manager", extends=[person])  # after them: it synchronizes what it inherits
        m.Concept("S", extends=[a])  # and makes A's bridge ends hierarchy-global
        m.con.execute("SELECT 1").fetchall()
        declared = concepts_of(m.con)
        cs.sync_catalog_to_cpp(m, force=True)
        rebuilt = concepts_of(m.con)
        assert set(rebuilt) == set(declared) and m._schema_dirty is False
        # Only the rebuild registers unary flags; everything else is the same row on both paths.
        flags = {"Person", "Employee", "Manager"}
        for name, entry in rebuilt.items():
            for field in ("table", "keys", "parents", "synthetic"):
                assert entry[field] == declared[name][field], (name, field)
            for rows, declared_rows, only_rebuilt in [
                (members(entry), members(declared[name]), {"is_active"} if name in flags else set()),
                (mappings(entry), mappings(declared[name]), set()),
            ]:
                assert set(rows) - set(declared_rows) == only_rebuilt, name
                assert {k: v for k, v in rows.items() if k not in only_rebuilt} == declared_rows, name
        # a subtype that existed before a link keeps its own, as one declared after it does
        assert mappings(rebuilt["Employee"])["friend"] == "JT:rel_employee_friend_person:source_id:target_id"
        assert mappings(rebuilt["Manager"])["friend"] == "JT:rel_manager_friend_person:source_id:target_id"
        assert mappings(rebuilt["A"])["knows"] == "JT:knows_tbl:src:tgt@q-"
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
