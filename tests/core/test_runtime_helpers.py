import collections
import gc
import sys
import threading
import time
import weakref

import pytest

from kelvo_duckdb import _testing as t


# -- exceptions ---------------------------------------------------------------------------------

@pytest.mark.parametrize("key", ["name", 3, ("a", "b"), None])
def test_key_error_carries_only_the_key(key):
    with pytest.raises(KeyError) as info:
        t.raise_key_error(key)
    assert type(info.value) is KeyError
    assert info.value.args == (key,)


def test_exception_chaining_sets_the_cause():
    def fail():
        raise LookupError("inner")

    with pytest.raises(ValueError, match="wrapped") as info:
        t.raise_chained(fail)
    assert type(info.value.__cause__) is LookupError
    assert str(info.value.__cause__) == "inner"


@pytest.mark.parametrize(
    "exc, caught",
    [(ValueError("bad value"), "ValueError: bad value"), (KeyError("k"), "KeyError: 'k'"), (OSError("io"), "OSError: io")],
)
def test_ordinary_exceptions_are_caught(exc, caught):
    def fail():
        raise exc

    assert t.guarded(fail) == caught
    assert t.guarded(lambda: None) == "nothing"


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_interrupts_and_exits_pass_through(exc):
    def fail():
        raise exc()

    with pytest.raises(exc):
        t.guarded(fail)


# -- output -------------------------------------------------------------------------------------

def test_prints_reach_the_current_streams_in_order(capsys):
    print("py 1")
    t.emit("cpp 1")
    t.emit("cpp err", "err", True)
    print("py 2")
    out, err = capsys.readouterr()
    assert out == "py 1\ncpp 1\npy 2\n"
    assert err == "cpp err\n"


def test_flush_is_honoured():
    class Recorder:
        def __init__(self):
            self.parts, self.flushes = [], 0

        def write(self, s):
            self.parts.append(s)

        def flush(self):
            self.flushes += 1

    rec, old = Recorder(), sys.stdout
    sys.stdout = rec
    try:
        t.emit("a", "out", False)
        assert rec.flushes == 0
        t.emit("b", "out", True)
        assert rec.flushes == 1
    finally:
        sys.stdout = old
    assert "".join(rec.parts) == "a\nb\n"


def test_warnings_go_through_the_warnings_module():
    with pytest.warns(UserWarning, match="vesk: careful") as record:
        t.warn("vesk: careful")
    assert len(record) == 1


# -- frames -------------------------------------------------------------------------------------

def test_caller_module_is_the_python_code_that_called():
    assert t.caller_module() == __name__
    ns = {"__name__": "kelvo_duckdb.some_module", "t": t}
    exec("result = t.caller_module()", ns)
    assert ns["result"] == "kelvo_duckdb.some_module"


def test_frame_of_an_operator_is_the_one_that_applied_it():
    a, b = t.Chain(1, 2), t.Chain(3, 4)
    assert (a == b) == __name__
    ns = {"__name__": "kelvo_duckdb.internal", "a": a, "b": b}
    exec("result = a == b", ns)
    assert ns["result"] == "kelvo_duckdb.internal"


# -- subclasses of builtins ---------------------------------------------------------------------

def test_builtin_subclasses_made_in_cpp():
    classes = t.builtin_subclasses()
    s = classes["str"]("hey")
    assert isinstance(s, str) and s == "hey" and s.shout() == "hey!" and s.kind == "text"
    s.extra = 5
    assert s.extra == 5

    d = classes["dict"](b=1, a=2)
    assert isinstance(d, dict) and d.sorted_keys() == ["a", "b"]
    d.note = "x"

    lst = classes["list"]([1, 2, 3])
    assert isinstance(lst, list) and lst.total() == 6

    ud = classes["UserDict"]({"first": 1})
    assert isinstance(ud, collections.UserDict) and ud.first_key() == "first"

    od = classes["OrderedDict"]([("z", 1), ("y", 2)])
    assert isinstance(od, collections.OrderedDict) and od.first_key() == "z"
    od.move_to_end("z")
    assert od.first_key() == "y"
    assert type(od).__module__ == "kelvo_duckdb._testing"


# -- garbage collection -------------------------------------------------------------------------

@pytest.mark.parametrize("through", ["member", "dict", "both"])
def test_dropped_cycles_are_collected(through):
    a, b = t.Chain(None, None), t.Chain(None, None)
    if through in ("member", "both"):
        a.left, b.left = b, a
    if through in ("dict", "both"):
        a.partner, b.partner = b, a
    refs = [weakref.ref(a), weakref.ref(b)]
    del a, b
    gc.collect()
    assert [r() for r in refs] == [None, None]


# -- deep trees ---------------------------------------------------------------------------------

def deep_chain(n):
    node = t.Chain(0, 0)
    for i in range(n):
        node = node & i
    return node


def test_deep_tree_raises_recursion_error_instead_of_crashing():
    node = deep_chain(200_000)
    with pytest.raises(RecursionError):
        repr(node)
    with pytest.raises(RecursionError):
        node.depth()
    del node  # releasing 200k levels must not overflow the stack either


def test_shallow_trees_still_walk():
    assert repr(t.Chain(1, "a") & 2) == "((1 & 'a') & 2)"
    assert (1 & t.Chain(2, 3)).depth() == 2
    assert deep_chain(500).depth() == 501


# -- re-entrant lock ----------------------------------------------------------------------------

def test_lock_is_reentrant_and_checks_its_owner():
    lock = t.ReentrantLock()
    with lock:
        with lock:
            assert lock._is_owned()
        assert lock._is_owned()
    assert not lock._is_owned()
    with pytest.raises(RuntimeError, match="un-acquired"):
        lock.release()


def test_lock_waits_without_holding_the_gil():
    lock = t.ReentrantLock()
    order = []
    holding, tried = threading.Event(), threading.Event()

    def holder():
        with lock:
            holding.set()
            # Held until the main thread has tried, however the threads are scheduled; then this
            # thread needs the GIL to finish while the main thread waits for the lock.
            tried.wait()
            for i in range(3):
                time.sleep(0.01)
                order.append(f"holder {i}")

    th = threading.Thread(target=holder)
    th.start()
    holding.wait()
    assert not lock.acquire(blocking=False)
    assert not lock.acquire(timeout=0.001)
    tried.set()
    with lock:
        order.append("main")
    th.join()
    assert order == ["holder 0", "holder 1", "holder 2", "main"]


def test_lock_excludes_and_wakes_every_waiter_under_contention():
    lock = t.ReentrantLock()
    counts = {"in": 0, "most": 0, "done": 0}
    rounds, threads = 300, 4

    def worker():
        for i in range(rounds):
            with lock:
                with lock:  # the inner take and leave must not free the lock for the others
                    counts["in"] += 1
                    counts["most"] = max(counts["most"], counts["in"])
                if i % 16 == 0:
                    time.sleep(0)  # hand the GIL over while holding, so others wait in earnest
                counts["in"] -= 1
                counts["done"] += 1

    workers = [threading.Thread(target=worker) for _ in range(threads)]
    for th in workers:
        th.start()
    for th in workers:
        th.join(timeout=60)
    assert not any(th.is_alive() for th in workers), "a waiter was never woken"
    assert counts == {"in": 0, "most": 1, "done": rounds * threads}
    assert lock.acquire(blocking=False)
    lock.release()


def test_lock_refuses_a_release_by_a_thread_that_does_not_hold_it():
    lock = t.ReentrantLock()
    errors = []

    def other():
        try:
            lock.release()
        except RuntimeError as e:
            errors.append(str(e))

    with lock:
        th = threading.Thread(target=other)
        th.start()
        th.join()
        assert lock._is_owned()
    assert errors == ["cannot release un-acquired lock"]
    assert not lock._is_owned() and lock.acquire(blocking=False)
    lock.release()


# -- late-bound module functions ----------------------------------------------------------------

def test_module_function_is_looked_up_at_call_time(monkeypatch):
    import kelvo_duckdb._testing.nested as nested

    assert t.call_through("kelvo_duckdb._testing.nested", "target") == "original"
    monkeypatch.setattr(nested, "target", lambda: "replaced")
    assert t.call_through("kelvo_duckdb._testing.nested", "target") == "replaced"
