"""Small stand-ins shared by the tests."""

import json

import kelvo_duckdb.expression as ex


class Refused(Exception):
    """What a stand-in connection raises for a statement it was told to refuse."""


class Model:
    """All the loaders read of a model: its connection."""

    def __init__(self, con):
        self.con = con


class RecordingCon:
    """Runs statements on a real DuckDB connection and records them. A statement that starts
    with a key of `refuse` raises that exception instead; one that starts with an entry of
    `accept` succeeds without reaching DuckDB (for what would need the network)."""

    def __init__(self, real, refuse=None, accept=()):
        self.real = real
        self.refuse = refuse or {}
        self.accept = tuple(accept)
        self.statements = []

    def execute(self, sql, *params):
        self.statements.append(sql)
        for prefix, exc in self.refuse.items():
            if sql.startswith(prefix):
                raise exc
        if self.accept and sql.startswith(self.accept):
            return None
        return self.real.execute(sql, *params)


class Leaf(ex.BaseExpression):
    """A user-side node with no fields, standing for a column."""

    def __init__(self, label="x"):
        super().__init__()
        self.label = label

    def __repr__(self):
        return self.label


NEGATED_ISIN_MESSAGE = (
    "this negates an isin([...]) call whose list contains None -- SQL's NOT IN with a NULL in the list matches no "
    "rows at all (NULL comparisons are UNKNOWN, not False), which is almost never what 'exclude these values' "
    "means. Drop None from the list first, e.g. isin([v for v in values if v is not None])."
)


def engine_catalog(con):
    """The engine's whole catalog, as the debugging view `vesk_catalog_json()` gives it."""
    return json.loads(con.execute("SELECT vesk_catalog_json()").fetchone()[0])
