"""A member declared on a concept whose subtypes exist already gets what a subtype declared after
it gets from its own declaration: the same tables, columns and registrations, so that each concept
of the hierarchy keeps its own facts whichever was declared first."""

import json

import pytest

from kelvo_duckdb import JoinTable
from kelvo_duckdb import types as T
from kelvo_duckdb.loader import load_facts
from kelvo_duckdb.model import Model
from kelvo_duckdb.property import ForeignKey

MEMBERS = {
    "bridge": lambda m, p, c: m.Relationship(f"{p} knows {c:friend}"),
    "explicit-bridge": lambda m, p, c: m.Relationship(f"{p} knows {c:friend}", mapped_to=JoinTable("friends", "a", "b")),
    "key-on-target": lambda m, p, c: m.Relationship(f"{p} knows {c:friend}", mapped_to=ForeignKey("friend_of")),
    "weighted": lambda m, p, c: m.Relationship(f"{p} rates {c} with {T.Integer:stars}"),
    "three-place": lambda m, p, c: m.Relationship(f"{p} buys {c} at {c:shop}"),
    "value-bridge": lambda m, p, c: m.Relationship(f"{p} likes {T.String:hobby}"),
    "flag": lambda m, p, c: m.Relationship(f"{p} is active"),
    "key-property": lambda m, p, c: m.Property(f"{p} works at {c:employer}"),
    "value-property": lambda m, p, c: m.Property(f"{p} has {T.String:nick}"),
}


def hierarchy(kind, member_first):
    m = Model("hierarchy")
    p = m.Concept("Person", identify_by={"pid": T.Integer})
    c = m.Concept("Company", identify_by={"cid": T.Integer})
    if member_first:
        MEMBERS[kind](m, p, c)
        e = m.Concept("Employee", extends=[p])
    else:
        e = m.Concept("Employee", extends=[p])
        MEMBERS[kind](m, p, c)
    m.con.execute("SELECT 1").fetchall()  # sends what is queued
    return m, p, e, c


def storage(m):
    tables = [r[0] for r in m.con.execute("SELECT table_name FROM duckdb_tables() ORDER BY 1").fetchall()]
    catalog = json.loads(m.con.execute("SELECT vesk_catalog_json()").fetchone()[0])
    catalog.pop("version")  # how many registrations it took
    catalog["foreign_keys"].sort(key=repr)
    return {t: m.con.execute(f'DESCRIBE "{t}"').fetchall() for t in tables}, catalog


@pytest.mark.parametrize("kind", MEMBERS)
def test_storage_and_registrations_are_the_same_in_either_order(kind):
    before, after = hierarchy(kind, True), hierarchy(kind, False)
    try:
        assert storage(before[0]) == storage(after[0])
    finally:
        before[0].con.close()
        after[0].con.close()


# member name, the fact linking a source to company `v`, and the bridge column that tells the links apart
LINKS = {
    "bridge": ("friend", lambda rel, s, c, v: rel(s, c.lookup(cid=v)), "target_id"),
    "weighted": ("rates_with", lambda rel, s, c, v: rel(s, c.lookup(cid=v), v + 1), "stars"),
    "three-place": ("shop", lambda rel, s, c, v: rel(s, c.lookup(cid=v), c.lookup(cid=v)), "target_id"),
}


@pytest.fixture(params=[True, False], ids=["member-first", "subtype-first"])
def member_first(request):
    return request.param


@pytest.mark.parametrize("kind", LINKS)
def test_a_subtype_entity_keeps_its_own_links(kind, member_first):
    m, p, e, c = hierarchy(kind, member_first)
    try:
        name, fact, column = LINKS[kind]
        m.define(c.new(cid=10), c.new(cid=20), p.new(pid=1), e.new(pid=1))
        load_facts(m, [fact(getattr(p, name), p.lookup(pid=1), c, 10), fact(getattr(e, name), e.lookup(pid=1), c, 20)])
        rel = p.properties[name]
        stored = {who: m.con.execute(f'SELECT source_id, "{column}" FROM "{rel.bridge_for(who).table_name}"').fetchall()
                  for who in ("Person", "Employee")}
        expected = 20 if column == "target_id" else 21
        assert stored == {"Person": [(1, expected - 10)], "Employee": [(1, expected)]}
    finally:
        m.con.close()


def test_queries_read_each_concept_s_links_once(member_first):
    m, p, e, c = hierarchy("bridge", member_first)
    try:
        m.define(c.new(cid=10), c.new(cid=20), p.new(pid=1), e.new(pid=1))
        load_facts(m, [p.friend(p.lookup(pid=1), c.lookup(cid=10)), e.friend(e.lookup(pid=1), c.lookup(cid=20))])
        employees = m.where().select(e.pid, e.friend.cid).to_df()
        everyone = m.where().select(p.pid, p.friend.cid).to_df()
        assert list(employees.itertuples(index=False, name=None)) == [(1, 20)]
        assert sorted(everyone.itertuples(index=False, name=None)) == [(1, 10), (1, 20)]
    finally:
        m.con.close()
