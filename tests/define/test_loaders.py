"""Plain facts through model.define and load_facts: rows written set-based, one transaction per
load, the edge notices of bridge loads, and the engine's count of them."""

import threading

import pandas as pd
import pytest

from kelvo_duckdb import JoinTable
from kelvo_duckdb import types as T
from kelvo_duckdb.loader import load_facts
from kelvo_duckdb.wrapper import DataFrameWrapper


@pytest.fixture
def people(model):
    p = model.Concept("Person", identify_by={"pid": T.Integer})
    model.Property(f"{p} has {T.String:name}")
    model.Property(f"{p} has {T.Integer:age}")
    c = model.Concept("Company", identify_by={"cid": T.String})
    model.Property(f"{p} works at {c:employer}")
    model.Relationship(f"{p} knows {p:friend}")
    return p, c


def rows(model, sql):
    return model.con.execute(sql).fetchall()


def test_literal_and_frame_creations_write_their_rows(model, people):
    p, _ = people
    model.define(p.new(pid=1, name="a", age=30), p.new(pid=2, name="b"))
    frame = model.data(pd.DataFrame({"pid": [3, 4], "name": ["c", "d"], "age": [5, None]}))
    model.define(p.new(pid=frame.pid, name=frame.name, age=frame.age))
    assert rows(model, "SELECT pid, name, age FROM person ORDER BY pid") == [
        (1, "a", 30), (2, "b", None), (3, "c", 5), (4, "d", None)]
    assert model.datalog_dirty is True
    assert rows(model, "SELECT count(*) FROM duckdb_views() WHERE view_name LIKE 'temp_df_%'") == [(0,)]


def test_a_table_wrapper_over_a_parquet_view_drives_a_creation(model, people, tmp_path):
    from kelvo_duckdb.wrapper import TableWrapper

    p, _ = people
    path = str(tmp_path / "p.parquet")
    model.con.execute(f"COPY (SELECT 7 AS pid, 'g' AS label) TO '{path}' (FORMAT parquet)")
    model.con.execute(f"CREATE VIEW src AS SELECT * FROM read_parquet('{path}')")
    src = TableWrapper("src")
    model.define(p.new(pid=src.pid, name=src.label))
    assert rows(model, "SELECT pid, name FROM person") == [(7, "g")]


@pytest.mark.parametrize("wrap", [
    lambda m, f: m.data(f),
    lambda m, f: m.data(f).ref(),
    lambda m, f: DataFrameWrapper(f, name="no_such_table", model=m),
], ids=["data", "ref-view", "hand-made"])
def test_a_frame_is_read_from_its_copy_or_else_from_itself(model, people, wrap):
    p, _ = people
    w = wrap(model, pd.DataFrame({"pid": [3, 1, 2], "name": ["c", "a", "b"]}))
    model.define(p.new(pid=w.pid, name=w.name))
    assert rows(model, "SELECT pid, name FROM person ORDER BY pid") == [(1, "a"), (2, "b"), (3, "c")]
    assert rows(model, "SELECT count(*) FROM duckdb_views() WHERE view_name LIKE 'temp_df_%'") == [(0,)]


def test_two_frames_of_one_concept_each_keep_their_rows(model, people):
    p, _ = people
    a = model.data(pd.DataFrame({"pid": [1], "name": ["a"]}))
    b = model.data(pd.DataFrame({"pid": [2, 3], "name": ["b", "c"]}))
    model.define(p.new(pid=a.pid, name=a.name), p.new(pid=b.pid, name=b.name), p.new(pid=9, name="lit"))
    assert rows(model, "SELECT pid, name FROM person ORDER BY pid") == [(1, "a"), (2, "b"), (3, "c"), (9, "lit")]


def test_a_subtype_is_written_only_into_its_own_table(model, people):
    p, _ = people
    e = model.Concept("Employee", extends=[p])
    model.define(e.new(pid=5, name="e"))
    assert rows(model, "SELECT pid, name FROM employee") == [(5, "e")]
    assert rows(model, "SELECT count(*) FROM person") == [(0,)]


def test_an_undeclared_field_becomes_a_text_member(model, people):
    p, _ = people
    model.define(p.new(pid=1, nickname=12))
    assert rows(model, "SELECT pid, nickname FROM person") == [(1, "12")]
    assert "nickname" in p.properties


def test_member_and_relationship_facts_by_lookups(model, people):
    p, c = people
    model.define(p.new(pid=1), p.new(pid=2), c.new(cid="x"))
    load_facts(model, [p.employer(p.lookup(pid=1), c.lookup(cid="x")),
                       p.friend(p.lookup(pid=1), p.lookup(pid=2)),
                       p.name(p.lookup(pid=2), "bee")])
    assert rows(model, "SELECT pid, employer_id, name FROM person ORDER BY pid") == [(1, "x", None), (2, None, "bee")]
    assert rows(model, "SELECT * FROM rel_person_friend_person") == [(1, 2)]


@pytest.mark.parametrize("call", [
    lambda p, c, s: p.buys_at(p.lookup(pid=2), c.lookup(cid="x"), s.lookup(sid="s1")),
    lambda p, c, s: p.lookup(pid=2).buys_at(c.lookup(cid="x"), s.lookup(sid="s1")),
], ids=["direct", "on-an-entity"])
def test_a_three_place_fact_loads_its_subject_as_the_source(model, people, call):
    p, c = people
    s = model.Concept("Shop", identify_by={"sid": T.String})
    model.Relationship(f"{p} buys {c} at {s}")
    model.define(p.new(pid=2), c.new(cid="x"), s.new(sid="s1"))
    load_facts(model, [call(p, c, s)])
    assert rows(model, "SELECT source_id, field_1, target_id FROM rel_person_buys_at_shop") == [(2, "x", "s1")]


def test_a_frame_bridge_load_announces_both_directions(model, people):
    p, _ = people
    n = 5000
    model.define(*[p.new(pid=i) for i in range(2)])
    model.con.execute(f"INSERT INTO person (pid) SELECT range FROM range(2, {n + 1})")
    frame = model.data(pd.DataFrame({"a": range(n), "b": range(1, n + 1)}))
    load_facts(model, [p.friend(p.lookup(pid=frame.a), p.lookup(pid=frame.b))])
    assert rows(model, "SELECT count(*) FROM rel_person_friend_person") == [(n,)]
    table = "rel_person_friend_person"
    assert rows(model, f"SELECT vesk_debug_edge_count('{table}')") == [(2 * n,)]
    assert rows(model, f"SELECT vesk_debug_edge_version('{table}') > 0") == [(True,)]


@pytest.mark.parametrize("args, expected", [
    (("t", "a", "b", "1", "2"), True),
    (("t", "a", "b", None, "2"), None),
    ((None, "a", "b", "1", "2"), None),
])
def test_add_edge_counts_only_complete_rows(model, args, expected):
    assert model.con.execute("SELECT vesk_add_edge(?, ?, ?, ?, ?)", list(args)).fetchone()[0] is expected
    assert model.con.execute("SELECT vesk_debug_edge_count('t')").fetchone()[0] == (1 if expected else 0)


@pytest.mark.parametrize("facts", [
    lambda p: [p.new(pid=5, name="x"), p.new(pid="notint", name="y")],
    lambda p: [p.new(pid=5, name="x"), p.new(pid=6, age="old")],
])
def test_a_failed_load_leaves_every_table_as_before(model, people, facts):
    import duckdb

    p, _ = people
    model.define(p.new(pid=1, name="a"))
    with pytest.raises(duckdb.Error):
        model.define(*facts(p))
    assert rows(model, "SELECT pid, name FROM person") == [(1, "a")]
    assert rows(model, "SELECT count(*) FROM duckdb_views() WHERE view_name LIKE 'temp_df_%'") == [(0,)]


def test_inside_the_callers_transaction_the_rows_go_with_its_rollback(model, people):
    p, _ = people
    model.con.execute("BEGIN")
    model.define(p.new(pid=1, name="a"))
    assert rows(model, "SELECT count(*) FROM person") == [(1,)]
    model.con.execute("ROLLBACK")
    assert rows(model, "SELECT count(*) FROM person") == [(0,)]


def test_inline_bridge_fields_literal_and_refused(model, people):
    p, _ = people
    t = model.Concept("Team", identify_by={"tid": T.Integer})
    model.Relationship(f"{p} plays in {t:team}", mapped_to=JoinTable("membership", "pid", "tid"))
    model.define(t.new(tid=1))
    load_facts(model, [p.new(pid=1, team=t.lookup(tid=1))])
    assert rows(model, "SELECT * FROM membership") == [(1, 1)]
    with pytest.raises(ValueError, match=r"sets 'team' to Team.lookup\(tid=9\), which matches no row"):
        load_facts(model, [p.new(pid=2, team=t.lookup(tid=9))])
    assert rows(model, "SELECT count(*) FROM person") == [(1,)]


def test_two_threads_loading_one_keyed_fact_never_collide(model, people):
    p, _ = people
    errors = []

    def load():
        try:
            for _ in range(20):
                model.define(p.new(pid=1, name="a"))
        except Exception as e:  # noqa: BLE001 - the test reports any failure
            errors.append(e)

    threads = [threading.Thread(target=load) for _ in range(2)]
    [t.start() for t in threads]
    [t.join() for t in threads]
    assert errors == [] and rows(model, "SELECT count(*) FROM person") == [(1,)]


@pytest.mark.parametrize("make", [
    lambda p, c: p.new(pid=1, name=p.name),
    lambda p, c: p.employer(p.lookup(pid=1), c.lookup(cid="x")),
])
def test_rule_shaped_defines_are_not_loaded(model, people, make):
    p, c = people
    builder = model.define(make(p, c))
    # A rule waits for the next settling: nothing is written now (read past the proxy, which settles).
    assert type(builder).__name__ == "RuleBuilder" and model._pending_rules == [builder]
    assert model.con._con.execute("SELECT count(*) FROM person").fetchall() == [(0,)]


def test_a_loaded_subtype_entity_is_found_by_a_query_over_its_parent(model, people):
    p, _ = people
    e = model.Concept("Employee", extends=[p])
    model.define(p.new(pid=1, name="a"), e.new(pid=5, name="e"))
    found = model.where().select(p.pid, p.name).to_df().sort_values("pid")
    assert list(found.itertuples(index=False, name=None)) == [(1, "a"), (5, "e")]


def test_a_creation_sourced_from_another_concept_reads_its_table(model, people):
    p, _ = people
    model.define(p.new(pid=1, name="a"), p.new(pid=2, name="b"))
    m = model.Concept("Member", identify_by={"mid": T.Integer})
    model.Property(f"{m} has {T.String:label}")
    load_facts(model, [m.new(mid=p.pid, label=p.name)])
    assert rows(model, "SELECT mid, label FROM member ORDER BY mid") == [(1, "a"), (2, "b")]


def test_a_failing_edge_notice_warns_once_per_statement_and_the_load_stands(model, people, capsys):
    p, _ = people
    model.define(p.new(pid=1), p.new(pid=2))
    model.con.execute("CREATE MACRO vesk_add_edge(a, b, c, d, e) AS error('edge refused')")
    capsys.readouterr()
    load_facts(model, [p.friend(p.lookup(pid=1), p.lookup(pid=2))])
    warning = ("WARNING: vesk_add_edge cache sync failed (Invalid Input Error: edge refused); graph cache may be "
               "stale for: SELECT vesk_add_edge(?, ?, ?, ?, ?)")
    assert capsys.readouterr().out.splitlines() == [warning, warning]
    assert rows(model, "SELECT * FROM rel_person_friend_person") == [(1, 2)]


def test_a_writable_id_column_is_looked_for_in_the_current_schema_only(model):
    from kelvo_duckdb.loader_helpers import has_writable_id_column

    model.con.execute("CREATE SCHEMA other")
    model.con.execute("CREATE TABLE other.doc (ID VARCHAR)")
    model.con.execute("CREATE TABLE doc (body VARCHAR)")
    model.con.execute("CREATE TABLE page (Id VARCHAR, body VARCHAR)")
    assert (has_writable_id_column(model, "doc"), has_writable_id_column(model, "page")) == (False, True)


@pytest.mark.parametrize("frame, error, message", [
    (pd.DataFrame({"pid": [1, 2, 3], "age": ["4", "x", "5"]}, index=[10, 11, 12]), "ConversionException",
     "Person.age: frame column 'age', row 1 (index 11) holds 'x', which is no BIGINT; nothing was loaded"),
    (pd.DataFrame({"pid": [1, None, 3], "age": [1, 2, 3]}), "ConstraintException",
     "Person.pid: frame column 'pid', row 1 (index 1) has no value, and the column requires one; nothing was loaded"),
], ids=["wrong-type", "missing-identity"])
def test_a_bad_frame_row_is_named_and_nothing_is_loaded(model, people, frame, error, message):
    import duckdb

    p, _ = people
    model.define(p.new(pid=9, name="kept"))
    f = model.data(frame)
    with pytest.raises(duckdb.Error) as err:
        model.define(p.new(pid=f.pid, age=f.age))
    assert (type(err.value).__name__, str(err.value), err.value.__cause__) == (error, message, None)
    assert rows(model, "SELECT pid FROM person") == [(9,)]
    assert rows(model, "SELECT count(*) FROM duckdb_views() WHERE view_name LIKE 'temp_df_%'") == [(0,)]


@pytest.fixture
def coded(model, people):
    p, c = people
    model.Property(f"{p} has {T.String:code}")
    model.Relationship(f"{p} visits {c:visited}")
    other = model.Concept("Pet", identify_by={"tag": T.Integer})
    model.Property(f"{other} has {T.String:code}")
    load_facts(model, [p.new(pid=1, code="x"), p.new(pid=2, code="y"), p.new(pid=3, code="none"),
                       c.new(cid="x"), c.new(cid="y"), other.new(tag=1, code="x")])
    return p, c, other


@pytest.mark.parametrize("fact, sql, expected", [
    (lambda p, c, o: p.employer(c.lookup(cid=p.code)), "SELECT pid, employer_id FROM person ORDER BY pid",
     [(1, "x"), (2, "y"), (3, None)]),
    (lambda p, c, o: p.visited(c.lookup(cid=p.code)), "SELECT * FROM rel_person_visited_company ORDER BY 1",
     [(1, "x"), (2, "y")]),
    (lambda p, c, o: p.employer(c.lookup(cid=o.code)), "SELECT pid, employer_id FROM person ORDER BY pid",
     [(1, None), (2, None), (3, None)]),
], ids=["key-column", "bridge", "member-of-another-concept"])
def test_a_target_looked_up_by_a_member_of_the_source_is_joined(model, coded, fact, sql, expected):
    load_facts(model, [fact(*coded)])
    assert rows(model, sql) == expected


@pytest.mark.parametrize("write", [
    lambda m, r: load_facts(m, [r]),
    lambda m, r: m.where().define(r),
], ids=["loader", "immediate-define"])
def test_a_three_place_call_writes_the_triple_into_its_own_columns(model, people, write):
    p, c = people
    s = model.Concept("Shop", identify_by={"sid": T.Integer})
    rel = model.Relationship(f"{p} buys {c} at {s}")
    load_facts(model, [p.new(pid=1), c.new(cid="x"), s.new(sid=7)])
    write(model, getattr(p, rel.name)(p.lookup(pid=1), c.lookup(cid="x"), s.lookup(sid=7)))
    write(model, getattr(p, rel.name)(p.lookup(pid=1), c.lookup(cid="x"), s.lookup(sid=7)))
    table = "rel_person_buys_at_shop"
    assert [(d[0], d[1]) for d in rows(model, f"DESCRIBE {table}")] == [
        ("source_id", "BIGINT"), ("field_1", "VARCHAR"), ("target_id", "BIGINT")]
    assert rows(model, f"SELECT * FROM {table}") == [(1, "x", 7)]


def test_a_three_place_call_with_two_ends_is_refused_before_any_write(model, people):
    p, c = people
    s = model.Concept("Shop", identify_by={"sid": T.Integer})
    rel = model.Relationship(f"{p} buys {c} at {s}")
    with pytest.raises(TypeError, match="needs three ends, got 2"):
        load_facts(model, [p.new(pid=1), getattr(p, rel.name)(p.lookup(pid=1), c.lookup(cid="x"))])
    assert rows(model, "SELECT count(*) FROM person") == [(0,)]


# -- a creation of a stored identity ---------------------------------------------------------------


def stored_people(model, people):
    p, _ = people
    model.define(p.new(pid=1, name="a", age=30), p.new(pid=2, name="b", age=31))
    return p


def frame_again(model, p):
    f = model.data(pd.DataFrame({"pid": [1, 3], "age": [40, 50]}))
    model.define(p.new(pid=f.pid, age=f.age))


def table_again(model, p):
    from kelvo_duckdb.wrapper import TableWrapper

    model.con.execute("CREATE TABLE again AS SELECT * FROM (VALUES (1, 40), (3, 50)) v(pid, age)")
    model.define(p.new(pid=TableWrapper("again").pid, age=TableWrapper("again").age))


@pytest.mark.parametrize("again", [
    lambda m, p: m.define(p.new(pid=1, age=40), p.new(pid=3, age=50)),
    frame_again,
    table_again,
    lambda m, p: m.where().define(p.new(pid=1, age=40), p.new(pid=3, age=50)),
], ids=["literal", "frame", "table", "immediate-define"])
def test_a_creation_of_a_stored_identity_writes_the_members_it_names(model, people, again):
    p = stored_people(model, people)
    again(model, p)
    assert rows(model, "SELECT pid, name, age FROM person ORDER BY pid") == [
        (1, "a", 40), (2, "b", 31), (3, None, 50)]


def test_a_creation_adds_a_new_member_to_stored_entities(model, people):
    p = stored_people(model, people)
    towns = model.data(pd.DataFrame({"pid": [2, 4], "town": ["Oslo", "Rome"]}))
    model.define(p.new(pid=towns.pid, city=towns.town))
    assert rows(model, "SELECT pid, name, city FROM person ORDER BY pid") == [
        (1, "a", None), (2, "b", "Oslo"), (4, None, "Rome")]


def test_a_creation_over_another_concept_s_table_writes_into_stored_entities(model, people):
    p = stored_people(model, people)
    member = model.Concept("Member", identify_by={"mid": T.Integer})
    model.Property(f"{member} has {T.String:label}")
    model.Property(f"{member} has {T.Integer:rank}")
    load_facts(model, [member.new(mid=p.pid, label=p.name)])
    model.con.execute("UPDATE member SET rank = 7")
    model.con.execute("UPDATE person SET name = 'renamed' WHERE pid = 1")
    load_facts(model, [member.new(mid=p.pid, label=p.name)])
    assert rows(model, "SELECT mid, label, rank FROM member ORDER BY mid") == [(1, "renamed", 7), (2, "b", 7)]


def test_a_composite_identity_is_matched_on_every_key(model):
    acc = model.Concept("Account", identify_by={"bank": T.String, "num": T.Integer})
    model.Property(f"{acc} has {T.String:owner}")
    model.define(acc.new(bank="b", num=1, owner="x"), acc.new(bank="b", num=2, owner="y"))
    model.define(acc.new(bank="b", num=2, owner="z"), acc.new(bank="c", num=1, owner="w"))
    assert rows(model, "SELECT bank, num, owner FROM account ORDER BY ALL") == [
        ("b", 1, "x"), ("b", 2, "z"), ("c", 1, "w")]
