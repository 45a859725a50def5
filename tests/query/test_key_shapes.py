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


@pytest.fixture
def offers(model):
    # Part 1 has two suppliers, supplier 2 two parts; the bids repeat pairs (1, 1) and (3, 3).
    for ddl in ("CREATE TABLE part (pid INTEGER, brand VARCHAR)", "CREATE TABLE supp (sid INTEGER, rating DOUBLE)",
                "CREATE TABLE offer (part_id INTEGER, supp_id INTEGER, qty INTEGER)",
                "CREATE TABLE bid (bid INTEGER, part_id INTEGER, supp_id INTEGER)",
                "INSERT INTO part VALUES (1, 'a'), (2, 'a'), (3, 'b'), (4, 'b')",
                "INSERT INTO supp VALUES (1, 1.5), (2, 2.0), (3, 4.0)",
                "INSERT INTO offer VALUES (1, 1, 5), (1, 2, 5), (2, 2, 5), (3, 3, 5)",
                "INSERT INTO bid VALUES (1, 1, 1), (2, 1, 1), (3, 2, 2), (4, 3, 3), (5, 3, 3)"):
        model.con.execute(ddl)
    part = model.Concept("Part", identify_by={"pid": T.Integer})
    model.Property(f"{part} has {T.String:brand}")
    supp = model.Concept("Supp", identify_by={"sid": T.Integer})
    model.Property(f"{supp} has {T.Float:rating}")
    # An offer is its pair; a bid has an identity of its own, so its pairs may repeat.
    offer = model.Concept("Offer", table_name="offer", identify_by={"part_id": part, "supp_id": supp})
    model.Property(f"{offer} has {T.Integer:qty}")
    bid = model.Concept("Bid", table_name="bid", identify_by={"bid": T.Integer})
    model.Property(f"{bid} for {part:part}", mapped_to=kd.ForeignKey("part_id"))
    model.Property(f"{bid} from {supp:supp}", mapped_to=kd.ForeignKey("supp_id"))
    return model, part.ref("p"), supp.ref("s"), offer.ref("o"), bid.ref("b")


def pairs_of(table):
    return f"(SELECT DISTINCT part_id, supp_id FROM {table}) o JOIN part p ON o.part_id = p.pid JOIN supp s ON o.supp_id = s.sid"


# A variable the query only tests, tying two others: joined on its distinct ties, which its rows
# already are where the ties hold its identity.
TIES = {
    "suppliers counted per brand, over the offers": (
        lambda m, p, s, o, b: m.where(o.part_id == p, o.supp_id == s).select(
            p.brand, agg.count(kd.distinct(s)).alias("n")),
        f"SELECT p.brand, count(DISTINCT s.sid) FROM {pairs_of('offer')} GROUP BY 1", False),
    "suppliers counted per brand, over the bids": (
        lambda m, p, s, o, b: m.where(b.part == p, b.supp == s).select(p.brand, agg.count(kd.distinct(s)).alias("n")),
        f"SELECT p.brand, count(DISTINCT s.sid) FROM {pairs_of('bid')} GROUP BY 1", True),
    "ratings summed per brand, over the offers": (
        lambda m, p, s, o, b: m.where(o.part_id == p, o.supp_id == s).select(p.brand, agg.sum(s.rating).alias("r")),
        f"SELECT brand, sum(rating) FROM (SELECT DISTINCT p.brand, s.sid, s.rating FROM {pairs_of('offer')}) "
        "GROUP BY 1", False),
    "ratings summed per brand, over the bids": (
        lambda m, p, s, o, b: m.where(b.part == p, b.supp == s).select(p.brand, agg.sum(s.rating).alias("r")),
        f"SELECT brand, sum(rating) FROM (SELECT DISTINCT p.brand, s.sid, s.rating FROM {pairs_of('bid')}) "
        "GROUP BY 1", True),
}


@pytest.mark.parametrize("name", sorted(TIES))
def test_a_tying_variable_is_joined_on_distinct_ties_only_where_its_rows_may_repeat_them(offers, name):
    m, p, s, o, b = offers
    build, hand, distinct_ties = TIES[name]
    q = build(m, p, s, o, b)
    same_on_every_road(m, q, hand)
    sql = q.to_sql()
    # Joined on its ties, or with the others as they stand: never only probed per pair.
    assert ' AS "k1", ' in sql or "EXISTS" not in sql, "the tying variable should be joined on its ties"
    assert ("(SELECT DISTINCT \"o\"." in sql or "(SELECT DISTINCT \"b\"." in sql) is distinct_ties
