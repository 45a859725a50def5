"""Computed members (a body-less define of a property from other members): the columns they are
read under, and definitions that would read their own value."""

import pytest

from kelvo_duckdb import Integer, Parameter


@pytest.fixture
def people(model):
    person = model.Concept("Person", identify_by={"pid": Integer})
    for name in ("age", "age2", "b", "c"):
        model.Property(f"{person} has {Integer:{name}}")
    model.define(person.new(pid=1, age=30), person.new(pid=2, age=40))
    model.define(person.age2(person.age + 1))
    return person


def test_a_computed_member_is_read_under_its_own_name(model, people):
    p = people
    x, y = p.ref("x"), p.ref("y")
    cases = [
        (model.select(p.age2), {"age2": [31, 41]}),
        (model.select(p.pid, p.age2), {"pid": [1, 2], "age2": [31, 41]}),
        (model.select(p.age2.alias("older"), p.age), {"older": [31, 41], "age": [30, 40]}),
        (model.where(x.pid == y.pid).select(x.age2, y.age2), {"x_age2": [31, 41], "y_age2": [31, 41]}),
    ]
    for query, expected in cases:
        # a miss, then a plan-cache hit of the same query
        for _ in range(2):
            frame = query.to_df()
            assert list(frame.columns) == list(expected)
            assert {c: sorted(frame[c].tolist()) for c in frame.columns} == expected
        assert f'AS "{list(expected)[-1]}"' in query.to_sql()
    with_param = model.where(p.age > Parameter("least")).select(p.age2)
    assert with_param.to_df(params={"least": 35})["age2"].tolist() == [41]


@pytest.mark.parametrize("make, settle, cycle", [
    (lambda p: [p.age(p.age + 1)], False, "age -> age"),
    (lambda p: [p.age2(p.age2 * 2)], True, "age2 -> age2"),
    # b is saved as computed from c first, then c would read b
    (lambda p: [p.b(p.c * 2), p.c(p.b + 1)], True, "c -> b -> c"),
    # b still pending, then c would read it
    (lambda p: [p.b(p.c + p.age), p.c(p.age + p.b)], False, "c -> b -> c"),
], ids=["itself", "a computed member redefined", "two members, saved", "two members, pending"])
def test_a_definition_that_reads_its_own_value_is_refused_before_it_is_kept(model, people, make, settle, cycle):
    *before, last = make(people)
    for consequence in before:
        model.define(consequence)
    if settle:
        model.flush_pending_rules()
    kept = list(model._pending_rules)
    with pytest.raises(ValueError, match=r"defines a value from itself \(" + cycle + r"\).*model\.procedure"):
        model.define(last)
    assert list(model._pending_rules) == kept
    # the model still reads, and the member keeps what it had
    frame = model.select(people.pid, people.age, people.age2).to_df().sort_values("pid")
    assert frame["age"].tolist() == [30, 40] and frame["age2"].tolist() == [31, 41]
