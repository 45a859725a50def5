"""Date-time texts with a zone find the rows stored from aware datetimes of the same instant,
whatever the connection's TimeZone says."""
import datetime as dt

import pytest

from kelvo_duckdb import loader_helpers
from kelvo_duckdb import types as T
from kelvo_duckdb.std import datetime as kdt

PLUS_TWO = dt.timezone(dt.timedelta(hours=2))
MINUS_FIVE = dt.timezone(dt.timedelta(hours=-5))


@pytest.fixture
def events(model):
    e = model.Concept("Event", identify_by={"eid": T.Integer})
    model.Property(f"{e} happens at {T.DateTime:moment}")
    stored = [(1, dt.datetime(2024, 3, 5, 14, 7, 9, tzinfo=PLUS_TWO)),
              (2, dt.datetime(2024, 1, 1, 0, 30, tzinfo=dt.timezone.utc)),
              (3, dt.datetime(2023, 12, 31, 20, 0, tzinfo=MINUS_FIVE))]
    rows = ", ".join(f"({eid}, {loader_helpers.sql_literal(at)})" for eid, at in stored)
    model.con.execute(f"INSERT INTO event (eid, moment) VALUES {rows}")
    return model, e.ref("e")


@pytest.mark.parametrize("zone", ["UTC", "Asia/Tokyo", "America/New_York"])
@pytest.mark.parametrize("text, want", [
    (kdt.datetime(2024, 3, 5, 14, 7, 9, tz="+02:00"), [1]),
    (kdt.datetime(2024, 3, 5, 12, 7, 9), [1]),
    (kdt.datetime(2024, 3, 5, 7, 7, 9, tz="-05:00"), [1]),
    (kdt.datetime(2024, 1, 1, 1, 30, tz="+01:00"), [2]),
    (kdt.datetime(2024, 1, 1, 1, 0, tz="+00:00"), [3]),
])
def test_zoned_text_finds_the_stored_instant(events, zone, text, want):
    model, e = events
    model.con.execute(f"SET TimeZone = '{zone}'")
    assert sorted(model.where(e.moment == text).select(e.eid).to_df()["eid"]) == want


def test_zoned_texts_order_by_their_instant(events):
    model, e = events
    model.con.execute("SET TimeZone = 'Asia/Tokyo'")
    # 00:45 at +01:00 is 23:45 UTC on New Year's Eve, 01:45 at +01:00 is 00:45 UTC on New Year's Day.
    later = model.where(e.moment > kdt.datetime(2024, 1, 1, 0, 45, tz="+01:00")).select(e.eid)
    assert sorted(later.to_df()["eid"]) == [1, 2, 3]
    earlier = model.where(e.moment < kdt.datetime(2024, 1, 1, 1, 45, tz="+01:00")).select(e.eid)
    assert sorted(earlier.to_df()["eid"]) == [2]
    assert "TIMESTAMP '2024-01-01 00:45:00'" in earlier.to_sql()
