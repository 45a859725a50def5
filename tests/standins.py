"""Small stand-ins shared by the loader tests."""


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
