"""Every query a test runs through to_df() is also run as the statement its to_sql() shows, and the
two must give the same columns and the same rows: to_df() may answer through another road (a
split, the compiled-query table, post-processing), never with other rows. A test whose statements,
logs, timings or kept state the second run would disturb, or whose reads race with writers, is
marked `sql_text_apart` (or `alone`).

The check runs after the test's own to_df() returned, on the same connection, and is reported when
the test ends, so a test that expects to_df() to raise, or counts its rows, sees nothing of it."""

import collections
import datetime
import threading
import warnings

import pytest

from frame_rows import cell

_local = threading.local()
_found = None  # the current test's disagreements, while one is checked


def _utc(params):
    # to_df hands an aware instant to the database as the UTC wall clock the library stores.
    if not params:
        return params
    out = {}
    for name, value in params.items():
        if isinstance(value, datetime.datetime) and value.tzinfo is not None:
            value = value.astimezone(datetime.timezone.utc).replace(tzinfo=None)
        out[name] = value
    return out


def _value(v):
    # A list, array or struct cell compares by its items: an array is not hashable, and a frame
    # read one way holds a list where another holds an array.
    if isinstance(v, dict):
        return tuple((k, _value(x)) for k, x in v.items())
    if isinstance(v, (list, tuple)) or (hasattr(v, "tolist") and getattr(v, "ndim", 0) > 0):
        return tuple(_value(x) for x in (v.tolist() if hasattr(v, "tolist") else v))
    return cell(v)


def _rows(frame):
    return collections.Counter(tuple(_value(v) for v in r)
                               for r in frame.astype(object).itertuples(index=False, name=None))


def _compare(query, params, frame, found):
    try:
        sql = query.to_sql()
    except Exception as exc:  # noqa: BLE001 -- the disagreement is the report
        found.append(f"to_df() gave {len(frame)} rows, to_sql() raised {type(exc).__name__}: {str(exc)[:300]}")
        return
    from kelvo_duckdb.query import _connection_lock

    model = query.model
    try:
        # The model's statement lock across execute and fetch: another thread of the test must
        # not run a statement on the connection between them.
        # The check's own read says nothing to the test: DuckDB's frame of an aware column warns of
        # a pandas deprecation the library's reads avoid.
        with _connection_lock(model), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            result = model.con.execute(sql, _utc(params)) if params else model.con.execute(sql)
            other = result.df()
    except Exception as exc:  # noqa: BLE001
        found.append(f"to_sql()'s statement raised {type(exc).__name__}: {str(exc)[:300]}\n  {sql[:300]}")
        return
    # Columns the statement carries for to_df()'s own finishing (sort keys, identities) are named
    # with two underscores; a user's own column of such a name is in both.
    shown = set(frame.columns)
    columns = [c for c in other.columns if c in shown or not str(c).startswith("__")]
    other = other[columns]
    if list(frame.columns) != columns:
        found.append(f"columns {list(frame.columns)} from to_df(), {columns} from to_sql()\n  {sql[:300]}")
        return
    mine, theirs = _rows(frame), _rows(other)
    if mine != theirs:
        found.append(f"rows differ: to_df() alone {sorted(mine - theirs, key=repr)[:5]}, to_sql() alone "
                     f"{sorted(theirs - mine, key=repr)[:5]}\n  {sql[:300]}")


def _checked(original):
    def to_df(self, params=None):
        frame = original(self, params)
        found = _found
        # A sub-query that a split runs inside to_df() is checked as part of the outer query.
        if found is not None and not getattr(_local, "busy", False):
            _local.busy = True
            try:
                _compare(self, params, frame, found)
            finally:
                _local.busy = False
        return frame

    to_df.__doc__ = original.__doc__
    to_df.checked_against_sql_text = True
    return to_df


def install():
    from kelvo_duckdb.query import Query, UnionQuery

    for cls in (Query, UnionQuery):
        if not getattr(cls.to_df, "checked_against_sql_text", False):
            cls.to_df = _checked(cls.to_df)


@pytest.fixture(autouse=True)
def sql_text_agreement(request):
    """Checks each to_df() of the test against its to_sql() statement (see the module's text)."""
    global _found
    node = request.node
    if node.get_closest_marker("alone") or node.get_closest_marker("sql_text_apart"):
        yield
        return
    found = []
    _found = found
    try:
        yield
    finally:
        _found = None
    if found:
        pytest.fail("to_df() and to_sql() disagree:\n" + "\n".join(found[:5]), pytrace=False)
