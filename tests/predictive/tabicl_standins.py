"""What the tabular tests share: a connection that records the statements it runs, a
relation handed in as a frame, a model over one customer table, and class maps in the Arrow form
the model call hands them over in."""

import types

import pandas as pd
import pyarrow as pa

import kelvo_duckdb as kd
from kelvo_duckdb import types as T


class Recording:
    """The model's connection, with every executed statement recorded; the rest passes through."""

    def __init__(self, real):
        self.real = real
        self.statements = []

    def execute(self, sql, *params):
        self.statements.append(sql)
        return self.real.execute(sql, *params)

    def __getattr__(self, name):
        return getattr(self.real, name)

    def since(self, start):
        """The statements from `start` on, without the stand-in probe that precedes each call."""
        return [s for s in self.statements[start:] if s != "SELECT tabfm_standin_version();"]



def arrow_maps(maps):
    """A frame column of text-keyed class maps as the model call's result holds them; None: no map."""
    rows = [None if m is None else list(m.items()) for m in maps]
    return pd.arrays.ArrowExtensionArray(pa.chunked_array([pa.array(rows, type=pa.map_(pa.string(), pa.float64()))]))


def arrow_maps_in_pieces(maps):
    """The same column in two chunks, the second a slice of a longer array: its rows start past the
    first entries of its buffers, which hold a class no row names."""
    kind = pa.map_(pa.string(), pa.float64())
    rows = [None if m is None else list(m.items()) for m in maps]
    cut = len(rows) // 2
    tail = pa.array([[("unseen", 1.0)]] + rows[cut:], type=kind).slice(1)
    return pd.arrays.ArrowExtensionArray(pa.chunked_array([pa.array(rows[:cut], type=kind), tail], type=kind))


def customer_model(name, frame, columns):
    """A model over one table `customer` holding `frame`: the key `id`, then one property per
    (column, SQL type, property type) of `columns`, in the frame's column order."""
    m = kd.Model(name)
    m.con.execute(f"CREATE TABLE customer (id INTEGER, {', '.join(f'{col} {sql}' for col, sql, _ in columns)})")
    m.con.register("src", frame)
    m.con.execute("INSERT INTO customer SELECT * FROM src")
    m.con.unregister("src")
    c = m.Concept("Customer", identify_by={"id": T.Integer})
    for col, _, kind in columns:
        m.Property(f"{c} has {kind:{col}}")
    return m, c


class Rel:
    """A relation handed in as a frame: what the estimator reads of one is its concept, its
    selected names and its rows."""

    def __init__(self, concept, names, frame):
        self.concept = concept
        self.projections = [types.SimpleNamespace(name=n) for n in names]
        self.frame = frame

    def to_df(self):
        return self.frame.copy()
