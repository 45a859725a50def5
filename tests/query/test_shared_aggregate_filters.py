"""Aggregates side by side without keys, whose own filters share conditions (the tie between a line
and its part, a date range): those conditions restrict the rows every aggregate reads, so the
statement joins the variables on them once instead of testing them inside each aggregate over
every pairing of the rows. The values are the hand-written SQL's on every road, also when no row
meets the shared conditions (one row of nothing) and when only the filters of some aggregates
differ."""
import datetime

import pytest

import kelvo_duckdb as kd
from kelvo_duckdb import types as T
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.std import strings
from shop_rows import same_on_every_road

LINES = [(1, 1, 10.0, "2024-01-03"), (2, 1, 4.0, "2024-02-01"), (3, 2, 6.0, "2024-01-20"), (4, 3, 2.0, "2024-01-09"),
         (5, 9, 7.0, "2024-01-05")]


@pytest.fixture
def sales(model):
    model.con.execute("CREATE TABLE part (pid INTEGER, kind VARCHAR)")
    model.con.execute("CREATE TABLE line (lid INTEGER, part_id INTEGER, price DOUBLE, shipped DATE)")
    model.con.execute("INSERT INTO part VALUES (1, 'PROMO tin'), (2, 'plain tin'), (3, 'PROMO box')")
    for row in LINES:
        model.con.execute("INSERT INTO line VALUES (?, ?, ?, ?)", list(row))
    part = model.Concept("Part", identify_by={"pid": T.Integer})
    model.Property(f"{part} has {T.String:kind}")
    line = model.Concept("Line", identify_by={"lid": T.Integer})
    model.Property(f"{line} of {part:part}", mapped_to=kd.ForeignKey("part_id"))
    model.Property(f"{line} has {T.Float:price}")
    model.Property(f"{line} has {T.Date:shipped}")
    return model, line.ref("l"), part.ref("p")


def tied(l, p, start):
    return (l.part == p, l.shipped >= start, l.shipped < datetime.date(2024, 2, 1))


JOINED = "FROM line l JOIN part p ON l.part_id = p.pid WHERE l.shipped >= DATE '{start}' AND l.shipped < DATE '2024-02-01'"

CASES = {
    "a filtered share of a sum": (
        lambda l, p, s: [(100.0 * agg.sum(l.price).where(*tied(l, p, s), strings.like(p.kind, "PROMO%"))
                          / agg.sum(l.price).where(*tied(l, p, s))).alias("share")],
        "SELECT 100.0 * sum(CASE WHEN p.kind LIKE 'PROMO%' THEN l.price END) / sum(l.price) " + JOINED),
    "a count and a sum beside each other": (
        lambda l, p, s: [agg.count(l).where(*tied(l, p, s)).alias("n"),
                         agg.sum(l.price).where(*tied(l, p, s), l.price > 3).alias("big")],
        "SELECT count(*), sum(CASE WHEN l.price > 3 THEN l.price END) " + JOINED),
    "the tie alone shared": (
        lambda l, p, s: [agg.sum(l.price).where(l.part == p, l.shipped >= s).alias("late"),
                         agg.max(l.price).where(l.part == p, strings.like(p.kind, "PROMO%")).alias("promo")],
        "SELECT sum(CASE WHEN l.shipped >= DATE '{start}' THEN l.price END), "
        "max(CASE WHEN p.kind LIKE 'PROMO%' THEN l.price END) FROM line l JOIN part p ON l.part_id = p.pid"),
}


@pytest.mark.parametrize("start", [datetime.date(2024, 1, 4), datetime.date(2025, 1, 1)], ids=["rows", "no rows"])
@pytest.mark.parametrize("name", sorted(CASES))
def test_conditions_every_aggregate_has_join_the_rows_once(sales, name, start):
    m, l, p = sales
    build, hand = CASES[name]
    q = m.select(*build(l, p, start))
    same_on_every_road(m, q, hand.format(start=start.isoformat()))
    select_list, _, rest = q.to_sql().partition(" FROM ")
    assert '"p"."pid"' not in select_list and '"l"."part_id" = "p"."pid"' in rest
