"""Ranges per row: bounds over one concept's members give one range per row of that concept, each
generated row keyed by the row's identity, equal to a Python expansion of each row's bounds."""

import pytest

from kelvo_duckdb import types as T


def rows(model, name):
    return model.con.execute(f'SELECT * FROM "{name}" ORDER BY ALL').fetchall()


@pytest.fixture
def counted(model):
    n = model.Concept("N", identify_by={"a": T.Integer, "b": T.Integer})
    model.Property(f"{n} has {T.Integer:k}")
    values = {(1, 1): 3, (1, 2): 0, (2, 1): 2, (2, 2): -1, (3, 1): 5}
    model.where().define(*[n.new(a=a, b=b, k=k) for (a, b), k in values.items()])
    return n, values


def expansion(values, bounds):
    return sorted((a, b, r) for (a, b), k in values.items() for r in range(*bounds(k)))


@pytest.mark.parametrize("make, bounds", [
    (lambda n: (n.k,), lambda k: (k,)),
    (lambda n: (1, n.k), lambda k: (1, k)),
    (lambda n: (0, n.k * 2, 3), lambda k: (0, k * 2, 3)),
    (lambda n: (n.k, 0, -1), lambda k: (k, 0, -1)),
    (lambda n: (n.k, n.ref().k + 2), lambda k: (k, k + 2)),
], ids=["member-stop", "number-and-member", "expression-and-step", "downwards", "two-aliases-of-one-concept"])
def test_a_range_per_row_expands_each_rows_bounds(model, counted, make, bounds):
    n, values = counted
    w = model.range(*make(n))
    assert list(w.df.columns) == ["a", "b", "range"] and w._wrapper_name == "vesk_range_1"
    assert sorted(map(tuple, w.df.values.tolist())) == expansion(values, bounds)
    assert sorted(rows(model, "vesk_range_1")) == expansion(values, bounds)


def test_ranges_of_both_kinds_share_one_counter(model, counted):
    n, _ = counted
    names = [model.range(2)._wrapper_name, model.range(n.k)._wrapper_name, model.range(1)._wrapper_name]
    assert names == ["vesk_range_1", "vesk_range_2", "vesk_range_3"]


def test_refused_ranges_per_row_draw_no_number(model, counted):
    n, _ = counted
    other = model.Concept("Other", identify_by={"id": T.Integer})
    model.Property(f"{other} has {T.Integer:m}")
    loose = model.Concept("Loose")
    model.Property(f"{loose} has {T.Integer:m}")
    person = model.Concept("Person", identify_by={"id": T.Integer})
    model.Property(f"{person} has {T.Integer:age}")
    model.Concept("Employee", extends=[person])
    with pytest.raises(ValueError, match=r"^range\(\) bounds reference more than one concept \(N, Other\), so there "
                                         r"is no single row set to generate a range per\."):
        model.range(n.k, other.m)
    with pytest.raises(ValueError, match=r"^range\(\) needs Loose to have an identity so the generated rows can be "
                                         r"joined back to the row that produced them\.$"):
        model.range(loose.m)
    # the bound over a concept with subtypes reads their union: no single table to cut it against
    with pytest.raises(ValueError, match=r"^range\(\) could not evaluate the bound .* against its concept$"):
        model.range(person.age + 1)
    assert not hasattr(model, "_range_counter")
