"""`x.rel == y` (or `x.rel == y.id`, `y`'s identity) as a conjunct of a query's filters, over a
relationship between two concepts kept in a bridge or in a key column on the target's table, is the
link `rel(x, y)`: its node text is the call form's, so both compile to the same joins and give the
same rows; `x.a.rel == y` links the entity `x.a` reaches. Everywhere the two do not
mean the same (a negation, a disjunction, a relationship of three concepts, a key column on the
source's own table, which is an equality already) the equality stays as it was written."""
import pytest

from kelvo_duckdb import ForeignKey, not_
from kelvo_duckdb import types as T
from kelvo_duckdb.compiler.ast_serializer_query import serialize_query
from kelvo_duckdb.std import aggregates as agg


@pytest.fixture
def people(model):
    person = model.Concept("Person", identify_by={"pid": T.Integer})
    company = model.Concept("Company", identify_by={"cid": T.Integer})
    project = model.Concept("Project", identify_by={"jid": T.Integer})
    model.Relationship(f"{person} befriends {person:friend}")
    model.Relationship(f"{company} employs {person:staff}", mapped_to=ForeignKey("employer_id"))
    model.Relationship(f"{person} works on {project:project} at {company:site}")
    model.Property(f"{person} reports to {company:boss}")
    model.con.execute("INSERT INTO company VALUES (10), (11)")
    model.con.execute("INSERT INTO project VALUES (100), (101)")
    model.con.execute("INSERT INTO person (pid, employer_id, boss_id) VALUES (1, 10, 10), (2, 10, 11), (3, 11, NULL), (4, NULL, 10)")
    model.con.execute("INSERT INTO rel_person_friend_person VALUES (1, 2), (1, 3), (2, 3), (4, 1)")
    model.con.execute("INSERT INTO rel_person_site_company (source_id, field_1, target_id) VALUES (1, 100, 10), (1, 101, 10), (2, 100, 11)")
    return model, person, company


def pairs(frame):
    return sorted(frame.itertuples(index=False, name=None))


def text(q):
    q.to_sql()
    return serialize_query(q)


def filters(q):
    """The FILTERS section of the query's node text (the sources are listed as the query meets them)."""
    t = text(q)
    return t[t.index("[11,,,"):t.index("[12,")]


LINKS = {
    "a bridge": (lambda P, C, x, y, c: (x.friend == y, P.friend(x, y)),
                 [(1, 2), (1, 3), (2, 3), (4, 1)]),
    "a bridge, the variable first": (lambda P, C, x, y, c: (y == x.friend, P.friend(x, y)),
                                     [(1, 2), (1, 3), (2, 3), (4, 1)]),
    "a key column on the target's table": (lambda P, C, x, y, c: (c.staff == x, C.staff(c, x)),
                                           [(1, 10), (2, 10), (3, 11)]),
    "a bridge, the target's identity": (lambda P, C, x, y, c: (x.friend == y.pid, P.friend(x, y)),
                                        [(1, 2), (1, 3), (2, 3), (4, 1)]),
    "a bridge, the target's identity first": (lambda P, C, x, y, c: (y.pid == x.friend, P.friend(x, y)),
                                              [(1, 2), (1, 3), (2, 3), (4, 1)]),
    "a key column on the target's table, its identity": (lambda P, C, x, y, c: (c.staff == x.pid, C.staff(c, x)),
                                                         [(1, 10), (2, 10), (3, 11)]),
}


@pytest.mark.parametrize("name", sorted(LINKS))
def test_a_relationship_equality_is_the_call_form(people, name):
    m, person, company = people
    x, y, c = person.ref("x"), person.ref("y"), company.ref("c")
    build, want = LINKS[name]
    equality, call = build(person, company, x, y, c)
    other = c if name.startswith("a key column") else y
    by_equality = m.where(equality).select(x.pid, other)
    by_call = m.where(call).select(x.pid, other)
    assert filters(by_equality) == filters(by_call)
    assert "[14," in filters(by_equality)
    for q in (by_equality, by_call):
        assert pairs(q.to_df()) == want
        assert pairs(q.to_df(params={})) == want


def test_inside_a_conjunction_and_beside_other_conditions(people):
    m, person, _ = people
    x, y = person.ref("x"), person.ref("y")
    q = m.where((x.friend == y) & (y.pid > 2), x.pid < 4).select(x.pid, y.pid)
    assert "[14,friend,x,[5,,y]]" in text(q)
    assert pairs(q.to_df()) == [(1, 3), (2, 3)]


def test_counted_per_target_as_the_call_form_counts(people):
    m, person, _ = people
    x, y = person.ref("x"), person.ref("y")
    counted = [m.where(link).select(y.pid, agg.count(x).per(y).alias("n")) for link in (x.friend == y,
                                                                                          person.friend(x, y))]
    assert text(counted[0]) == text(counted[1])
    assert pairs(counted[0].to_df()) == [(1, 1), (2, 1), (3, 2)]


def test_a_navigations_entity_links_as_the_call_form_through_it_does(people):
    m, person, _ = people
    x, y, t = person.ref("x"), person.ref("y"), person.ref("t")
    by_equality = m.where(x.friend.friend == y).select(x.pid, y.pid)
    by_call = m.where(person.friend(x, t), person.friend(t, y)).select(x.pid, y.pid)
    assert "[14,friend," in filters(by_equality) and "EXISTS" not in by_equality.to_sql()
    assert pairs(by_equality.to_df()) == pairs(by_call.to_df()) == [(1, 3), (4, 2), (4, 3)]


KEPT = {
    "under a negation": (lambda P, x, y, c: not_(x.friend == y), "[1,friend,x]", 12),
    "in a disjunction": (lambda P, x, y, c: (x.friend == y) | (y.pid == 4), "[1,friend,x]", 8),
    "a relationship of three concepts": (lambda P, x, y, c: x.site == c, "[1,site,x]", 2),
    "a key column on the source's table": (lambda P, x, y, c: x.boss == c, "[1,boss,x]", 3),
    "the identity of another concept": (lambda P, x, y, c: x.friend == c.cid, "[1,friend,x]", 0),
}


@pytest.mark.parametrize("name", sorted(KEPT))
def test_an_equality_that_means_more_than_the_link_stays_one(people, name):
    m, person, company = people
    x, y, c = person.ref("x"), person.ref("y"), company.ref("c")
    condition, member, count = KEPT[name]
    second = c if "concept" in name or "source" in name else y
    q = m.where(condition(person, x, y, c)).select(x.pid, second)
    assert member in text(q) and "[14," not in text(q)
    assert len(q.to_df()) == count
    assert pairs(q.to_df(params={})) == pairs(q.to_df())
