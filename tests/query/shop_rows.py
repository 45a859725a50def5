"""Rows of a frame or a fetch, in one order and one spelling of numbers and unknown values, and the
check that a query gives hand-written SQL's rows on every road."""


def rows(frame_or_rows):
    values = frame_or_rows.values.tolist() if hasattr(frame_or_rows, "values") else frame_or_rows
    return sorted((tuple(None if v != v else float(v) if isinstance(v, (int, float)) else v for v in r)
                   for r in values), key=repr)


def same_on_every_road(m, q, hand):
    """`q` gives the rows of the SQL `hand` through to_df(), to_df(params={}) and its to_sql() text."""
    raw = m.con._con
    want = rows(raw.execute(hand).fetchall())
    assert want, "the data should give the case some rows"
    assert rows(q.to_df()) == want
    assert rows(q.to_df(params={})) == want
    assert rows(raw.execute(q.to_sql()).fetchall()) == want

