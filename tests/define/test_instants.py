"""An aware date-time is one instant wherever it comes from: written as its UTC wall clock from a
literal, a frame or a table with a zone, and found by a literal or a parameter, whatever the
session's TimeZone."""
import datetime as dt

import pandas as pd
import pytest

from kelvo_duckdb import Parameter
from kelvo_duckdb import types as T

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
