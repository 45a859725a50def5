"""Joins and DISTINCTs that change nothing are left out: a variable read only for its identity,
which another variable's foreign key holds and whose store entry says every value has its row, is
read through that key (a key that may be unknown tested for it, as the join did); a DISTINCT over
columns holding what tells the rows apart is dropped. Where the key may hold a value without its
row, or more than the identity is read, the join stays; on every road the rows are the
hand-written SQL's."""
import pytest

import kelvo_duckdb as kd
from kelvo_duckdb import types as T
from kelvo_duckdb.std import aggregates as agg
from shop_rows import same_on_every_road


@pytest.fixture
def visits(model):
    # The visit table is adopted as it stands: its shop column is declared NOT NULL.
    model.con.execute("CREATE TABLE visit (vid INTEGER PRIMARY KEY, shop_id INTEGER NOT NULL, note_shop INTEGER,"
                      " spent DOUBLE)")
    shop = model.Concept("Shop", identify_by={"sid": T.Integer})
    model.Property(f"{shop} named {T.String:name}")
    visit = model.Concept("Visit", table_name="visit", identify_by={"vid": T.Integer})
    model.Property(f"{visit} at {shop:shop}", mapped_to=kd.ForeignKey("shop_id"))
    model.Property(f"{visit} noted at {shop:noted}", mapped_to=kd.ForeignKey("note_shop"))
    model.Property(f"{visit} spent {T.Float:spent}")
    model.con.execute("INSERT INTO shop VALUES (1, 'North'), (2, 'South'), (3, 'East')")
    model.con.execute("INSERT INTO visit VALUES (1, 1, 1, 2.0), (2, 1, NULL, 3.0), (3, 2, 2, 1.0), (4, 2, 3, 4.0)")
    return model, shop.ref("h"), visit.ref("v")


def joins_shop(q):
    return '"shop" AS "h"' in q.to_sql()


# How the shop is read: "key" through the visit's column, "key tested" through it with a null test
# in place of the join, "joined" through its own table.
SHOP_READS = {
    "a key never unknown, grouped by it": (
        lambda m, h, v: m.where(v.shop == h).select(h.alias("shop"), agg.sum(v.spent).alias("spent")),
        "SELECT shop_id, sum(spent) FROM visit GROUP BY shop_id", "key"),
    "a key that may be unknown, grouped by it": (
        lambda m, h, v: m.where(v.noted == h).select(h.alias("shop"), agg.sum(v.spent).alias("spent")),
        "SELECT h.sid, sum(v.spent) FROM visit v JOIN shop h ON v.note_shop = h.sid GROUP BY h.sid", "key tested"),
    # The visit without a noted shop has no group of its own, nor does it count towards the total;
    # counting the shops counts each once, which the visits' rows alone cannot.
    "a key that may be unknown, counted over the whole": (
        lambda m, h, v: m.where(v.noted == h).select(agg.count(h).alias("n"), agg.sum(v.spent).alias("spent")),
        "SELECT count(DISTINCT h.sid), sum(v.spent) FROM visit v JOIN shop h ON v.note_shop = h.sid", "joined"),
    "a key that may be unknown, one row each": (
        lambda m, h, v: m.where(v.noted == h).select(v.vid, h.alias("shop")),
        "SELECT v.vid, h.sid FROM visit v JOIN shop h ON v.note_shop = h.sid", "key tested"),
    "a member beside the identity": (
        lambda m, h, v: m.where(v.shop == h).select(h.name, agg.sum(v.spent).alias("spent")),
        "SELECT h.name, sum(v.spent) FROM visit v JOIN shop h ON v.shop_id = h.sid GROUP BY h.sid, h.name", "joined"),
    "a condition on the variable": (
        lambda m, h, v: m.where(v.shop == h, h.name != "North").select(h.alias("shop"), v.vid),
        "SELECT h.sid, v.vid FROM visit v JOIN shop h ON v.shop_id = h.sid WHERE h.name <> 'North'", "joined"),
}


@pytest.mark.parametrize("name", sorted(SHOP_READS))
def test_the_shop_is_joined_only_where_its_key_does_not_stand_for_its_row(visits, name):
    m, h, v = visits
    build, hand, read = SHOP_READS[name]
    q = build(m, h, v)
    same_on_every_road(m, q, hand)
    assert joins_shop(q) is (read == "joined")
    assert ("IS NOT NULL" in q.to_sql()) is (read == "key tested")
    if read == "key tested":
        assert '"v"."note_shop" IS NOT NULL' in q.to_sql()


def test_a_key_judged_to_hold_a_value_without_its_row_keeps_the_join(model):
    # The foreign key is judged on the data when it is declared: a visit of shop 9, which does not
    # exist, has it refused, and the join keeps that visit out.
    model.con.execute("CREATE TABLE shop (sid INTEGER PRIMARY KEY)")
    model.con.execute("CREATE TABLE visit (vid INTEGER PRIMARY KEY, shop_id INTEGER NOT NULL, spent DOUBLE)")
    model.con.execute("INSERT INTO shop VALUES (1), (2)")
    model.con.execute("INSERT INTO visit VALUES (1, 1, 2.0), (2, 2, 3.0), (3, 9, 7.0)")
    shop = model.Concept("Shop", table_name="shop", identify_by={"sid": T.Integer})
    visit = model.Concept("Visit", table_name="visit", identify_by={"vid": T.Integer})
    model.Property(f"{visit} at {shop:shop}", mapped_to=kd.ForeignKey("shop_id"))
    model.Property(f"{visit} spent {T.Float:spent}")
    h, v = shop.ref("h"), visit.ref("v")
    q = model.where(v.shop == h).select(h.alias("shop"), agg.sum(v.spent).alias("spent"))
    same_on_every_road(model, q, "SELECT h.sid, sum(v.spent) FROM visit v JOIN shop h ON v.shop_id = h.sid"
                                 " GROUP BY h.sid")
    assert joins_shop(q)


# An aggregate over the variable itself takes each shop once; the visits' rows would repeat a shop
# once per visit (shop 2 has two, shop 3 two noted).
HELD_AGGREGATES = {
    "counted over the whole": (
        lambda m, h, v: m.where(v.noted == h).select(agg.count(h).alias("n")),
        "SELECT count(DISTINCT note_shop) FROM visit"),
    "counted per shop": (
        lambda m, h, v: m.where(v.shop == h).select(h.sid, agg.count(h).per(h).alias("n")),
        "SELECT DISTINCT shop_id, 1 FROM visit"),
    "its identity summed per shop": (
        lambda m, h, v: m.where(v.shop == h).select(h.alias("shop"), agg.sum(h.sid).per(h).alias("s")),
        "SELECT DISTINCT shop_id, shop_id FROM visit"),
    "counted per shop beside the visits counted": (
        lambda m, h, v: m.where(v.shop == h).select(
            h.sid, agg.count(v).per(h).alias("visits"), agg.count(h).per(h).alias("n")),
        "SELECT shop_id, count(*), 1 FROM visit GROUP BY shop_id"),
}


@pytest.mark.parametrize("name", sorted(HELD_AGGREGATES))
def test_an_aggregate_over_the_variable_a_key_holds_takes_each_entity_once(visits, name):
    m, h, v = visits
    m.con.execute("INSERT INTO visit VALUES (5, 2, 3, 1.0)")
    build, hand = HELD_AGGREGATES[name]
    same_on_every_road(m, build(m, h, v), hand)


DISTINCT = {
    "the identities of every variable": (
        lambda m, h, v: m.where(v.shop == h).select(kd.distinct(v.vid, h.sid)), False,
        "SELECT v.vid, v.shop_id FROM visit v"),
    "the identity of the variable that fixes the other": (
        lambda m, h, v: m.where(v.shop == h).select(kd.distinct(v.vid, v.spent)), False,
        "SELECT vid, spent FROM visit"),
    "a value that repeats": (
        lambda m, h, v: m.where(v.shop == h).select(kd.distinct(h.name)), True,
        "SELECT DISTINCT h.name FROM visit v JOIN shop h ON v.shop_id = h.sid"),
}


@pytest.mark.parametrize("name", sorted(DISTINCT))
def test_a_distinct_over_what_tells_the_rows_apart_is_dropped(visits, name):
    m, h, v = visits
    build, kept, hand = DISTINCT[name]
    q = build(m, h, v)
    same_on_every_road(m, q, hand)
    assert ("SELECT DISTINCT" in q.to_sql()) is kept
