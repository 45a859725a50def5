"""The tree rewrites of a query's private clone: nested-query inlining, the variable collectors and
group-key injection; and, for a table of queries, the rows of the direct read equal those of the SQL
text run with the same parameters."""
import pytest

from kelvo_duckdb import types as T
from kelvo_duckdb.compiler import query_prepasses as qp
from kelvo_duckdb.parameter import Parameter
from kelvo_duckdb.query import QueryColumnReference, UnionQuery
from kelvo_duckdb.std import aggregates as agg


@pytest.fixture
def person(model):
    p = model.Concept("Person", identify_by={"pid": T.Integer})
    model.Property(f"{p} has {T.Integer:age}")
    model.Property(f"{p} has {T.String:city}")
    model.Property(f"{p} has {T.Integer:year}")
    model.con.execute(
        "INSERT INTO person VALUES (1, 30, 'x', 2001), (2, 40, 'x', 2001), (3, 50, 'y', 2002), (4, 20, 'y', 2001)")
    return p


def test_inlining_keeps_order_and_copies_each_use(model, person):
    inner = model.where(person.age > 1, person.age < 90)
    empty = model.where()
    empty.filters = []
    a, b = person.age > 2, person.city == "x"
    q = model.where(a, inner, empty, inner, b)
    before = q.filters
    qp.inline_nested_queries(q)
    assert q.filters is not before
    assert len(q.filters) == 6
    assert q.filters[0] is a and q.filters[5] is b
    first, second = q.filters[1:3], q.filters[3:5]
    assert all(f is not g for f in first for g in second + list(inner.filters))
    assert [str(f) for f in first] == [str(f) for f in inner.filters] == [str(f) for f in second]


def test_inlining_flattens_depth_first_and_leaves_unions(model, person):
    innermost = model.where(person.age > 10)
    middle = model.where(person.city == "x", innermost)
    u = UnionQuery([model.select(person.age), model.select(person.year)])
    outer = model.where(middle, u)
    qp.inline_nested_queries(outer)
    assert [str(f) for f in outer.filters[:2]] == [str(person.city == "x"), str(person.age > 10)]
    assert outer.filters[2] is u


def test_inlining_a_union_inlines_each_member(model, person):
    m1 = model.where(model.where(person.age > 1)).select(person.age)
    m2 = model.select(person.year)
    u = UnionQuery([m1, m2])
    qp.inline_nested_queries(u)
    assert [type(f).__name__ for f in m1.filters] == ["Expression"]


def test_collectors_count_identities_not_names(model, person):
    out = set()
    qp.collect_concept_aliases(person.age > 3, out)
    assert out == {id(person)}
    r1, r2 = person.ref("r"), person.ref("r")
    out = set()
    qp.collect_concept_aliases([(r1.age == r2.age,)], out)
    assert out == {id(r1), id(r2)}
    for leaf in [5, None, [], Parameter("k"), "text"]:
        out = set()
        qp.collect_concept_aliases(leaf, out)
        assert out == set()


@pytest.mark.parametrize("descend", [True, False])
def test_collectors_follow_column_references_only_when_asked(model, person, descend):
    r = person.ref("r")
    sub = model.where(r.age > 1).select(r.city)
    out = set()
    qp.collect_concept_aliases(QueryColumnReference(sub, 0) == "x", out, descend)
    assert out == ({id(r)} if descend else set())
    out = set()
    u = UnionQuery([sub, model.select(person.year)])
    qp.collect_concept_aliases_from_query(u, out)
    assert out == {id(r), id(person)}


def grouping_of(q):
    return getattr(q, "grouping", None)


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda p: [p.city, agg.count(p)], [0]),
        (lambda p: [p.city, agg.sum_over(p.age).per(p.city)], None),
        (lambda p: [agg.count(p), 5], None),
        (lambda p: [p.city, p.city, agg.count(p)], [0, 1]),
        (lambda p: [agg.sum(p.age) + p.year, p.city], [0, 1]),
        (lambda p: [agg.sum(p.age) + 1, p.city], [1]),
        (lambda p: [p.city, agg.rank(agg.desc(p.age))], None),
    ],
)
def test_group_keys_are_the_plain_projections(model, person, make, expected):
    q = model.select(*make(person))
    qp.auto_inject_group_keys(q)
    got = grouping_of(q)
    if expected is None:
        assert not got
    else:
        assert [id(g) for g in got] == [id(q.projections[i]) for i in expected]


def test_group_keys_of_a_distinct_projection_and_of_union_members(model, person):
    from kelvo_duckdb.expression import DistinctExpression

    q = model.select(DistinctExpression([person.city, person.year]), agg.count(person))
    qp.auto_inject_group_keys(q)
    assert [str(g) for g in q.grouping] == [str(person.city), str(person.year)]
    m1, m2 = model.select(person.city, agg.count(person)), model.select(person.year, agg.count(person))
    u = UnionQuery([m1, m2])
    qp.auto_inject_group_keys(u)
    assert m1.grouping[0] is m1.projections[0] and m2.grouping[0] is m2.projections[0]
    q = model.select(person.city, agg.count(person))
    q.grouping = [person.year]
    qp.auto_inject_group_keys(q)
    assert str(q.grouping[0]) == str(person.year)


def rows(df):
    keep = [c for c in df.columns if not c.startswith("__")]
    return sorted(map(repr, df[keep].itertuples(index=False, name=None)))


@pytest.mark.parametrize(
    "build",
    [
        lambda m, p: m.select(p.city, agg.count(p)),
        lambda m, p: m.select(p.city, agg.sum_over(p.age).per(p.city)),
        lambda m, p: m.select(p.city, agg.rank(agg.desc(p.age)).per(p.city)),
        lambda m, p: m.where(agg.top(1, agg.desc(p.age)).per(p.city)).select(p.city, p.age),
        lambda m, p: m.where(agg.top(1, agg.desc(agg.count(p).per(p.year)))).select(p.year),
        lambda m, p: m.where(m.where(p.age > 25)).select(p.city, p.age),
    ],
)
def test_direct_read_rows_equal_the_sql_texts(model, person, build):
    q = build(model, person)
    direct = q.to_df()
    assert not [c for c in direct.columns if c.startswith("__")]
    assert rows(direct) == rows(model.con.execute(q.to_sql()).df())
