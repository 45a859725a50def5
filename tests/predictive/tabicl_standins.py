"""What the tabular tests share: a connection that records the statements it runs, and a
relation handed in as a frame."""

import types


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


class Rel:
    """A relation handed in as a frame: what the estimator reads of one is its concept, its
    selected names and its rows."""

    def __init__(self, concept, names, frame):
        self.concept = concept
        self.projections = [types.SimpleNamespace(name=n) for n in names]
        self.frame = frame

    def to_df(self):
        return self.frame.copy()
