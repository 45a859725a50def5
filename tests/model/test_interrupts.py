"""An interrupt in the middle of the library's work leaves the caller's data as it was, leaves
nothing of the library's own work lost, and reaches the caller as the KeyboardInterrupt it was."""
import numpy as np
import pytest

import kelvo_duckdb as kd
from kelvo_duckdb import Integer


class Interrupting:
    """A value whose text form is read while the library works: then it interrupts, once armed."""

    armed = False

    def __str__(self):
        if Interrupting.armed:
            raise KeyboardInterrupt
        return "0"

    __repr__ = __str__


class ScalarLike:
    """A zero-dimensional array-like whose `item` interrupts, as a load reads it."""

    dtype = np.dtype("int64")
    ndim = 0

    def item(self):
        raise KeyboardInterrupt


@pytest.fixture
def counted():
    m = kd.Model()
    c = m.Concept("C", identify_by={"id": Integer})
    for name in ("n", "twice", "more", "last"):
        m.Property(f"{c} has {Integer:{name}}")
    m.define(c.new(id=1, n=1))
    yield m, c
    Interrupting.armed = False
    m.con.close()


def test_computed_members_an_interrupt_stops_are_computed_by_the_next_flush(counted):
    m, c = counted
    m.define(c.twice(c.n * 2))
    m.define(c.more(c.n + Interrupting()))
    m.define(c.last(c.n + 5))
    Interrupting.armed = True
    with pytest.raises(KeyboardInterrupt):
        m.flush_and_evaluate()
    # The interrupted member and the one after it wait for the next flush.
    assert len(m._pending_rules) == 2
    Interrupting.armed = False
    m.flush_and_evaluate()
    assert m.con.execute("SELECT id, n, twice, more, last FROM c").fetchall() == [(1, 1, 2, 1, 6)]


@pytest.mark.parametrize("in_transaction", [False, True])
def test_a_load_an_interrupt_stops_leaves_the_callers_rows_as_they_were(counted, in_transaction):
    m, c = counted
    if in_transaction:
        m.con.execute("BEGIN")
        m.con.execute("INSERT INTO c (id, n) VALUES (2, 2)")
    before = m.con.execute("SELECT * FROM c ORDER BY id").fetchall()
    with pytest.raises(KeyboardInterrupt):
        m.define(c.new(id=3, n=3), c.new(id=4, n=ScalarLike()))
    assert m.con.execute("SELECT * FROM c ORDER BY id").fetchall() == before
    if in_transaction:
        m.con.execute("COMMIT")  # the caller's transaction is still usable and keeps its own row
        assert [r[0] for r in m.con.execute("SELECT id FROM c ORDER BY id").fetchall()] == [1, 2]
