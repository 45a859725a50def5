"""Label-history features: counts and means of other rows' labels, behind the resolution horizon."""

import dataclasses
import datetime as dt

import duckdb
import pytest

import kelvo_duckdb as kd
from kelvo_duckdb import Boolean, Date, Float, Integer, String
from kelvo_duckdb.reasoners.predictive import predictive_flatten as pf
from kelvo_duckdb.reasoners.predictive import predictive_label_history as lh

D = dt.date
# id, cust, label, flag, note, happened
EVENTS = [
    (1, 1, 1.0, True, "a", D(2021, 1, 1)),
    (2, 1, 3.0, False, "b", D(2021, 1, 1)),  # same instant as 1
    (3, 1, None, None, "c", D(2021, 1, 2)),  # unlabelled
    (4, 1, 5.0, True, "d", D(2021, 1, 4)),
    (5, 1, 2.0, True, "e", D(2021, 1, 7)),
    (6, 2, 4.0, False, "f", D(2021, 1, 3)),
    (7, 2, 6.0, True, "g", D(2021, 1, 6)),
    (8, None, 1.0, True, "h", D(2021, 1, 9)),  # no key
    (9, 2, 8.0, True, "i", None),  # no cutoff
]


@pytest.fixture
def events():
    m = kd.Model("history")
    m.con.execute("CREATE TABLE event (id INTEGER, cust INTEGER, label DOUBLE, flag BOOLEAN, note VARCHAR, happened DATE)")
    m.con.executemany("INSERT INTO event VALUES (?, ?, ?, ?, ?, ?)", [list(r) for r in EVENTS])
    ev = m.Concept("Event", identify_by={"id": Integer}, table_name="event")
    m.Property(f"{ev} for {Integer:cust}")
    m.Property(f"{ev} scored {Float:label}")
    m.Property(f"{ev} flagged {Boolean:flag}")
    m.Property(f"{ev} noted {String:note}")
    m.Property(f"{ev} at {Date:happened}")
    pf.create_flatten_view(m, ev, "flat_view")
    yield m, ev
    m.con.close()


def _brute(target, days):
    col = {"label": 2, "flag": 3}[target]
    out = {}
    for r in EVENTS:
        seen = []
        if r[1] is not None and r[5] is not None:
            for s in EVENTS:
                if s is r or s[1] != r[1] or s[col] is None or s[5] is None:
                    continue
                if s[5] + dt.timedelta(days=days) <= r[5]:
                    seen.append(float(s[col]))
        out[r[0]] = (len(seen), sum(seen) / len(seen) if seen else None)
    return out


def _run(m, ev, config, target):
    joins, fragments = lh.label_history_join_clauses_and_columns(m, ev, config, target, "happened", "flat", "label_history")
    sql = 'SELECT flat."id", ' + ", ".join(fragments) + ' FROM "flat_view" AS flat\n' + "\n".join(joins)
    rows = m.con.execute(sql + " ORDER BY 1").fetchall()
    return {i: (count, None if mean is None else pytest.approx(mean)) for i, count, mean in rows}


# A mean stays a fraction when the connection divides integers as integers (a flag sums as integers).
@pytest.mark.parametrize("integer_division", [False, True], ids=["float_division", "integer_division"])
@pytest.mark.parametrize("horizon, days", [("0 seconds", 0), ("3 days", 3)])
@pytest.mark.parametrize("target", ["label", "flag"])
def test_counts_and_means_match_brute_force(events, horizon, days, target, integer_division):
    m, ev = events
    m.con.execute(f"SET integer_division = {str(integer_division).lower()}")
    got = _run(m, ev, lh.LabelHistoryConfig("cust", horizon), target)
    assert got == {i: (n, None if mean is None else pytest.approx(mean)) for i, (n, mean) in _brute(target, days).items()}


def test_fragments_follow_aggs_but_count_comes_first(events):
    m, ev = events
    for aggs, names in [(("mean", "count"), ["count", "mean"]), (("mean",), ["mean"]), ((), [])]:
        joins, fragments = lh.label_history_join_clauses_and_columns(
            m, ev, lh.LabelHistoryConfig("cust", "1 day", aggs), "label", "happened", "flat", "p"
        )
        assert [f.rsplit(" AS ", 1)[1] for f in fragments] == [f'"p_{n}"' for n in names]
        assert joins[0] == 'LEFT JOIN "event" AS "p_root" ON "flat"."id" = "p_root"."id"'
        assert joins[1].startswith('ASOF LEFT JOIN (SELECT "cust" AS "join_key", ("happened" + INTERVAL \'1 day\') AS')
        assert joins[1].endswith(
            'AS "p_hist" ON "p_root"."cust" = "p_hist"."join_key" AND "p_root"."happened" >= "p_hist"."__cutoff_time"'
        )


def test_config_is_a_mutable_dataclass():
    cfg = lh.LabelHistoryConfig(key_col="cust", resolution_horizon="2 days")
    assert dataclasses.is_dataclass(lh.LabelHistoryConfig)
    assert cfg.aggs == ("count", "mean") and cfg == lh.LabelHistoryConfig("cust", "2 days")
    cfg.resolution_horizon = "-5 days"  # later assignments are not checked again
    assert cfg.resolution_horizon == "-5 days"
    assert lh._SUPPORTED_AGGS == {"count", "mean"}


NEG = (
    " must not be NEGATIVE. A negative horizon moves the cutoff forward, so the history window would include labels "
    "from the row's own future -- the leak this parameter exists to avoid."
)


@pytest.mark.parametrize(
    "horizon, aggs, message, chained",
    [
        ("", ("count",), "LabelHistoryConfig.resolution_horizon is mandatory -- no default.", False),
        (None, ("count",), "LabelHistoryConfig.resolution_horizon is mandatory -- no default.", False),
        ("abc", ("count",), "LabelHistoryConfig.resolution_horizon 'abc' could not be parsed as a duration (e.g. '30 days').", True),
        ("1 day'; --", ("count",), "LabelHistoryConfig.resolution_horizon \"1 day'; --\" could not be parsed as a duration (e.g. '30 days').", True),
        ("-1 day", ("count",), "LabelHistoryConfig.resolution_horizon '-1 day'" + NEG, False),
        ("1 day", ("median", "count"), "LabelHistoryConfig.aggs supports only ['count', 'mean'], got ['median'].", False),
        ("1 day", "mean", "LabelHistoryConfig.aggs supports only ['count', 'mean'], got ['a', 'e', 'm', 'n'].", False),
    ],
)
def test_construction_errors_close_the_probe(monkeypatch, horizon, aggs, message, chained):
    opened = []
    real_connect = duckdb.connect

    def connect(*args):
        con = real_connect(*args)
        opened.append(con)
        return con

    monkeypatch.setattr(duckdb, "connect", connect)
    with pytest.raises(ValueError) as err:
        lh.LabelHistoryConfig("cust", horizon, aggs)
    assert str(err.value) == message
    assert (err.value.__cause__ is not None) == chained
    for con in opened:
        with pytest.raises(duckdb.ConnectionException):
            con.execute("SELECT 1")


@pytest.mark.parametrize(
    "key, target, cutoff, message",
    [
        ("nope", "label", "happened", "label_history: 'nope' is not a property on Event."),
        ("cust", "label", "note", "label_history: cutoff_col 'note' is not a Date/DateTime property on Event."),
        (
            "cust",
            "gone",
            "happened",
            "label_history: target property 'gone' must be a real, already-materialized column on Event -- history "
            "features aggregate OTHER rows' own historical values of it, which only makes sense if it's actually "
            "stored there.",
        ),
        (
            "cust",
            "note",
            "happened",
            "label_history: target property 'note' must be numeric or Boolean on Event -- its history is a count and a "
            "mean.",
        ),
    ],
)
def test_entry_refusals(events, key, target, cutoff, message):
    m, ev = events
    with pytest.raises(ValueError) as err:
        lh.label_history_join_clauses_and_columns(m, ev, lh.LabelHistoryConfig(key, "1 day"), target, cutoff, "flat", "p")
    assert str(err.value) == message
