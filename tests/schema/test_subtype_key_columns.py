"""A foreign key on a concept with subtypes: every table of the hierarchy holds its column, in
either order of declaration and at any depth, so reads over the concept (which read the subtypes'
tables too) bind, and a subtype's link stored on its own table is found through the parent."""

import pandas as pd
import pytest

from kelvo_duckdb import types as T
from kelvo_duckdb.property import ForeignKey
from kelvo_duckdb.relationship import Relationship

TABLES = {"Item": "item", "SKU": "sku", "Special": "special"}


def declare(model, subtype_first, depth, link="self", adopt=False):
    """Item with `depth` levels of subtypes below it and a `next` foreign key, declared before or
    after the subtypes. `link`: Item to Item, Other to Item (key on the target), or Item to
    Other with the key on the source. `adopt`: the tables exist, without the key column."""
    if adopt:
        for table in ["item", "other"] + list(TABLES.values())[1:depth + 1]:
            model.con.execute(f"CREATE TABLE {table} (id INTEGER PRIMARY KEY)")
    out = {"Item": model.Concept("Item", identify_by={"id": T.Integer})}
    out["Other"] = model.Concept("Other", identify_by={"id": T.Integer})

    def subtypes():
        parent = out["Item"]
        for name in list(TABLES)[1:depth + 1]:
            out[name] = parent = model.Concept(name, extends=[parent])

    if subtype_first:
        subtypes()
    if link == "self":
        model.Relationship("{Concept:Item} next {Concept:Item}", mapped_to=ForeignKey("next_id"))
    elif link == "on_target":
        model.Relationship("{Concept:Other} next {Concept:Item}", mapped_to=ForeignKey("next_id"))
    else:
        Relationship(model, "{Concept:Item} next {Concept:Other}", mapped_to=ForeignKey("next_id"),
                     fk_on_source=True)
    if not subtype_first:
        subtypes()
    return out


def columns(model, table):
    return [r[0] for r in model.con.execute(
        "SELECT column_name FROM duckdb_columns() WHERE table_name = ? ORDER BY column_index", [table]).fetchall()]


def ids(frame):
    return sorted(int(v) for v in frame.iloc[:, 0].tolist() if not pd.isna(v))


ORDERS = pytest.mark.parametrize("subtype_first", [True, False], ids=["subtype-first", "link-first"])
DEPTHS = pytest.mark.parametrize("depth", [1, 2])


@ORDERS
@DEPTHS
@pytest.mark.parametrize("link", ["self", "on_target", "on_source"])
@pytest.mark.parametrize("adopt", [False, True], ids=["created", "adopted"])
def test_every_table_of_the_hierarchy_holds_the_key_column(model, subtype_first, depth, link, adopt):
    c = declare(model, subtype_first, depth, link, adopt)
    names = list(TABLES)[:depth + 1]
    for name in names:
        assert "next_id" in columns(model, TABLES[name]), name
    for i, name in enumerate(names):
        model.con.execute(f"INSERT INTO {TABLES[name]} (id) VALUES ({10 * (i + 1)})")
    # A read over each level unions its own table with those below it.
    for i, name in enumerate(names):
        assert ids(model.select(c[name].id).to_df()) == [10 * (j + 1) for j in range(i, len(names))]


@ORDERS
@DEPTHS
def test_a_subtypes_link_is_found_through_the_parent(model, subtype_first, depth):
    c = declare(model, subtype_first, depth)
    con = model.con
    con.execute("INSERT INTO item (id, next_id) VALUES (1, 2), (2, NULL), (3, 1)")
    deepest = TABLES[list(TABLES)[depth]]
    con.execute("INSERT INTO sku (id, next_id) VALUES (5, 1), (6, 3)")
    if depth == 2:
        con.execute(f"INSERT INTO {deepest} (id, next_id) VALUES (8, 1)")
    x = c["Item"].ref("x")
    pointing_at_1 = ids(model.where(x.next.id == 1).select(x.id).to_df())
    assert pointing_at_1 == ([3, 5, 8] if depth == 2 else [3, 5])
    pairs = model.where(x.id == 6).select(x.id, x.next.id).to_df()
    assert [tuple(int(v) for v in r) for r in pairs.itertuples(index=False)] == [(6, 3)]
    s = c["SKU"].ref("s")
    assert ids(model.select(s.id).to_df()) == ([5, 6, 8] if depth == 2 else [5, 6])


@ORDERS
def test_a_walk_over_the_key_crosses_the_subtypes(model, subtype_first):
    c = declare(model, subtype_first, 1)
    con = model.con
    con.execute("INSERT INTO item (id, next_id) VALUES (1, 5), (2, NULL)")
    con.execute("INSERT INTO sku (id, next_id) VALUES (5, 2), (6, 1)")
    nxt = {1: 5, 2: None, 5: 2, 6: 1}
    u, b = c["Item"].ref("u"), c["Item"].ref("b")
    p = model.path(u, c["Item"].next.repeat(1, 2), b).all_paths()
    got = sorted({(int(r[0]), int(r[1]), int(r[2])) for r in
                  model.select(u.id, b.id, p.length).to_df().itertuples(index=False)})
    expected = set()
    for start in nxt:
        node, hops = start, 0
        while hops < 2 and nxt[node] is not None:
            node, hops = nxt[node], hops + 1
            expected.add((start, node, hops))
    assert got == sorted(expected)
