"""An aware date-time is one instant wherever it comes from: written as its UTC wall clock from a
literal, a frame or a table with a zone, and found by a literal or a parameter, whatever the
session's TimeZone."""
import datetime as dt
import warnings

import pandas as pd
import pytest

from kelvo_duckdb import Parameter
from kelvo_duckdb import types as T
from kelvo_duckdb.std import aggregates as agg

AT = dt.datetime(2024, 3, 5, 14, 0, tzinfo=dt.timezone(dt.timedelta(hours=2)))
UTC_WALL_CLOCK = "2024-03-05 12:00:00"


@pytest.mark.parametrize("zone", ["UTC", "Europe/Berlin", "Asia/Tokyo"])
def test_every_road_stores_and_finds_the_one_instant(model, zone):
    model.con.execute(f"SET TimeZone = '{zone}'")
    event = model.Concept("Event", identify_by={"eid": T.Integer})
    model.Property(f"{event} happens at {T.DateTime:moment}")
    model.define(event.new(eid=1, moment=AT))
    frame = model.data(pd.DataFrame({"eid": [2], "moment": [AT]}))
    model.define(event.new(eid=frame.eid, moment=frame.moment))
    objects = model.data(pd.DataFrame({"eid": [3], "moment": pd.Series([AT], dtype=object)}))
    model.define(event.new(eid=objects.eid, moment=objects.moment))
    model.con.execute("CREATE TABLE zoned (eid INTEGER, moment TIMESTAMPTZ)")
    model.con.execute("INSERT INTO zoned VALUES (4, ?)", [AT])
    table = model.Table("zoned")
    model.define(event.new(eid=table.eid, moment=table.moment))

    stored = model.con.execute("SELECT eid, CAST(moment AS VARCHAR) FROM event ORDER BY eid").fetchall()
    assert stored == [(i, UTC_WALL_CLOCK) for i in (1, 2, 3, 4)]
    assert model.con.execute("SELECT current_setting('TimeZone')").fetchone()[0] == zone
    e = event.ref("e")
    assert sorted(model.where(e.moment == AT).select(e.eid).to_df()["eid"]) == [1, 2, 3, 4]
    by_parameter = model.where(e.moment == Parameter("at")).select(e.eid)
    assert sorted(by_parameter.to_df(params={"at": AT})["eid"]) == [1, 2, 3, 4]
    assert sorted(by_parameter.to_df(params={"at": AT.astimezone(dt.timezone.utc)})["eid"]) == [1, 2, 3, 4]


# Each road to a frame over a column of TIMESTAMP WITH TIME ZONE, and the SQL whose own frame it
# must equal: DuckDB's conversion of such a column calls DataFrame.drop(inplace=True), which pandas
# 3.1 deprecates, so the library reads those columns itself and gives the same frame.
def _zoned_events(model):
    model.con.execute("CREATE TABLE zoned (eid INTEGER, moment TIMESTAMPTZ, later TIMESTAMPTZ, day DATE)")
    model.con.execute("INSERT INTO zoned VALUES (1, ?, NULL, DATE '2024-03-05'), (2, NULL, ?, NULL),"
                      " (3, TIMESTAMPTZ '9999-12-31 23:59:59.999999+00', TIMESTAMPTZ '1900-01-01 00:00:00+00',"
                      " DATE '1900-01-01')", [AT, AT])
    event = model.Concept("Zoned", table_name="zoned", identify_by={"eid": T.Integer})
    model.Property(f"{event} happens at {T.DateTime:moment}")
    model.Property(f"{event} ends at {T.DateTime:later}")
    return event.ref("e")


ZONED_FRAMES = {
    "the table": (lambda m, e: m.Table("zoned").df, "SELECT * FROM zoned"),
    "a query": (lambda m, e: m.select(e.eid, e.moment, e.later).to_df(),
                "SELECT eid, moment, later FROM zoned"),
    "a query with a parameter": (
        lambda m, e: m.where(e.eid >= Parameter("low")).select(e.eid, e.moment).to_df(params={"low": 2}),
        "SELECT eid, moment FROM zoned WHERE eid >= 2"),
    "an aggregate": (lambda m, e: m.select(agg.max(e.moment).alias("last")).to_df(),
                     "SELECT max(moment) AS last FROM zoned"),
    "a union": (lambda m, e: m.union(m.where(e.eid == 1).select(e.eid, e.moment),
                                     m.where(e.eid == 3).select(e.eid, e.moment)).to_df(),
                "SELECT eid, moment FROM zoned WHERE eid IN (1, 3)"),
}


@pytest.mark.parametrize("zone", ["UTC", "America/New_York", "Asia/Kolkata"])
@pytest.mark.parametrize("road", sorted(ZONED_FRAMES))
def test_a_frame_over_an_aware_column_is_duckdbs_frame_without_its_deprecated_call(model, zone, road):
    model.con.execute(f"SET TimeZone = '{zone}'")
    e = _zoned_events(model)
    build, sql = ZONED_FRAMES[road]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        frame = build(model, e)
    assert [str(w.message) for w in caught] == []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected = model.con.execute(sql).df()
    frame = frame.sort_values(list(frame.columns[:1])).reset_index(drop=True)
    expected = expected.sort_values(list(expected.columns[:1])).reset_index(drop=True)
    pd.testing.assert_frame_equal(frame, expected)
    assert str(frame["moment" if "moment" in frame else "last"].dtype) == f"datetime64[us, {zone}]"
