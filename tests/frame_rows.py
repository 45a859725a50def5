"""The rows of a result frame as plain values, to compare with those of hand-written SQL: numpy
scalars as Python values, every missing value as None, whole floats as ints (an outer join or a
sum over a huge integer hands them back as floats)."""

import pandas as pd


def cell(v):
    if hasattr(v, "item"):
        v = v.item()
    if v is None or v is pd.NA or (isinstance(v, float) and v != v):
        return None
    if isinstance(v, float) and v.is_integer():
        return int(v)
    return v


def rows(frame, ordered=False):
    found = [tuple(cell(v) for v in r) for r in frame.astype(object).itertuples(index=False, name=None)]
    return found if ordered else sorted(found, key=repr)
