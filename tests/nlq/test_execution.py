"""Running generated code: the restricted namespace, the checks after a run and the putting back
of the model's names and members, the time and memory limits on any thread, and the isolated
child on a read-only file."""

import os
import threading
import time

import duckdb
import pytest

import kelvo_duckdb as kd
import shop
from kelvo_duckdb import types as T
from kelvo_duckdb.nlq import SandboxExecutionError, SandboxViolation, execute_kelvo_code, execute_kelvo_code_isolated
from kelvo_duckdb.nlq import _native, capabilities
from kelvo_duckdb.nlq.sandbox import _SAFE_BUILTINS, build_restricted_namespace
from kelvo_duckdb.query import get_active_model, set_active_model

OSLO_TOTALS = ("o = Order.ref()\nc = Customer.ref()\n"
               "result = where(o.customer == c, c.city == 'Oslo').select(c.cname, sum(o.amount).per(c)).to_dict()")
OSLO_SQL = ("SELECT c.cname, sum(o.amount) FROM shop_order o JOIN customer c ON o.customer_id = c.cid "
            "WHERE c.city = 'Oslo' GROUP BY c.cname ORDER BY 1")
SPIN = "for i in range(10**12):\n    pass\nresult = i"
GROW = "x = [str(i) for i in range(10**8)]\nresult = len(x)"
SEARCH = "x = 'a' * 4000000\nw = 'a' * 3999999 + 'b'\nz = [x] * 4000000\n"


def rows(records):
    return sorted(tuple(r.values()) for r in records)


def test_the_namespace_holds_the_language_and_the_model_only(shop_model):
    empty = kd.Model("empty")
    try:
        ns = build_restricted_namespace(empty)
        assert len(ns) == 190
        assert set(ns["__builtins__"]) - {"__import__"} == set(_SAFE_BUILTINS)
        assert ns["min"] is kd.aggregates.min and ns["concat"] is kd.strings.concat
        assert ns["union_all"] is kd.concat and ns["abs"] is kd.math.abs
    finally:
        empty.con.close()
    a, b = build_restricted_namespace(shop_model), build_restricted_namespace(shop_model, graphs={"Order": "g"})
    assert a["Customer"] is shop_model.concept_index["Customer"] and b["Order"] == "g"
    assert a["__builtins__"] is not b["__builtins__"] and a["Float"] is not b["Float"]
    assert (a["Float"].name, a["Float"].sql_type) == ("Float", "DOUBLE")
    for name in ("model", "con", "kelvo_duckdb", "print", "type", "getattr"):
        assert name not in a and name not in a["__builtins__"]


def test_a_query_answers_with_the_rows_of_its_sql(shop_model):
    assert rows(execute_kelvo_code(shop_model, OSLO_TOTALS)) == shop_model.con.execute(OSLO_SQL).fetchall()


@pytest.mark.parametrize("before", [None, "other"])
def test_the_active_model_comes_back_after_a_failing_run(shop_model, before):
    other = kd.Model("other") if before else None
    try:
        if other:
            set_active_model(other)
        with pytest.raises(ZeroDivisionError):
            execute_kelvo_code(shop_model, "result = 1 // 0")
        assert get_active_model() is (other or shop_model)
    finally:
        if other:
            other.con.close()


class Mischief:
    """Handed to the run like a graph, and let through the run-time checks as if it were one of the
    language's objects: does what validated code cannot write directly."""

    def __init__(self, model):
        self.model = model

    def rename(self):
        self.model.concept_index["Customer"]._concept_name = "Client"

    def shadow(self):
        customer = self.model.concept_index["Customer"]
        customer.cname = customer.city

    def swap(self):
        customer = self.model.concept_index["Customer"]
        customer.properties["cname"] = customer.properties.pop("city")

    def graft(self):
        for key in ("Customer", "Order"):
            members = self.model.concept_index[key].properties
            members["id"] = next(iter(members.values()))

    def fail(self):
        raise RuntimeError("boom")


@pytest.mark.parametrize("code, message", [
    ("m.graft()\nresult = len(range(1))",
     "generated code referenced propert(y/ies) not declared in the schema: Customer.{id}; Order.{id}. Only reference "
     "names shown in the schema."),
    ("m.rename()\nresult = len(range(1))", "generated code changed a concept's identity: Customer -> Client. Only "
     "reference concepts by the names shown in the schema."),
    ("m.graft()\nm.rename()\nresult = len(range(1))",
     "generated code referenced propert(y/ies) not declared in the schema: Customer.{id}; Order.{id}. Only reference "
     "names shown in the schema."),
    ("m.graft()\nm.rename()\nm.fail()", "boom"),
    ("m.shadow()\nresult = len(range(1))", "generated code changed members of the model: Customer.{cname}. Generated "
     "code reads the model and leaves it as it found it."),
    ("m.swap()\nm.rename()\nresult = len(range(1))", "generated code changed a concept's identity: Customer -> "
     "Client."),
    ("m.swap()\nm.shadow()\nresult = len(range(1))", "generated code changed members of the model: "
     "Customer.{city, cname}."),
    ("x = 1", "generated code must assign its final, materialized answer to a variable named 'result'"),
])
def test_names_and_members_come_back_before_any_error(shop_model, code, message, monkeypatch):
    monkeypatch.setattr(capabilities, "_HELD", capabilities._HELD | {Mischief})

    def state():
        # by identity: the language's objects compare by building expressions
        return {k: ([(n, id(v)) for n, v in c.properties.items()], sorted((n, id(v)) for n, v in vars(c).items()))
                for k, c in shop_model.concept_index.items()}

    before = state()
    with pytest.raises((SandboxExecutionError, RuntimeError)) as info:
        execute_kelvo_code(shop_model, code, graphs={"m": Mischief(shop_model)})
    assert str(info.value).startswith(message)
    assert state() == before
    assert [c._concept_name for c in shop_model.concepts] == ["Customer", "Order"]


@pytest.fixture
def slow_model():
    m = kd.Model("slow")
    m.Concept("Num", identify_by={"x": T.Integer})
    m.con.execute("INSERT INTO num SELECT range FROM range(3000)")
    yield m
    m.con.close()


SLOW_QUERY = ("a = Num.ref()\nb = Num.ref()\nc = Num.ref()\n"
              "result = where(a.x + b.x + c.x == -1).select(count(a)).to_dict()")


def on_thread(fn):
    box = {}

    def run():
        try:
            box["value"] = fn()
        except BaseException as exc:
            box["error"] = exc

    worker = threading.Thread(target=run)
    worker.start()
    worker.join(30)
    assert not worker.is_alive()
    return box


@pytest.mark.parametrize("thread", ["main", "worker"])
@pytest.mark.parametrize("code, limits, message", [
    (SPIN, {"timeout_seconds": 0.3}, "generated query did not finish within 0.3s"),
    (SLOW_QUERY, {"timeout_seconds": 0.3}, "generated query did not finish within 0.3s"),
    (GROW, {"memory_limit_mb": 40}, "generated query used more than 40 MiB"),
    # One step over a lazy source, built or searched in C, would not see the watchdog until it ended.
    ("result = len(list(range(3 * 10 ** 7)))", {"memory_limit_mb": 40}, "generated query used more than 40 MiB"),
    ("x = sorted(zip(range(3 * 10 ** 7)))\nresult = x", {"memory_limit_mb": 40},
     "generated query used more than 40 MiB"),
    ("x = [*range(3 * 10 ** 7)]\nresult = x", {"memory_limit_mb": 40}, "generated query used more than 40 MiB"),
    ("a, *b = enumerate(range(3 * 10 ** 7))\nresult = b", {"memory_limit_mb": 40},
     "generated query used more than 40 MiB"),
    ("x = []\nx += range(3 * 10 ** 7)\nresult = x", {"memory_limit_mb": 40}, "generated query used more than 40 MiB"),
    ("result = 'a' in range(3 * 10 ** 8)", {"timeout_seconds": 0.3}, "generated query did not finish within 0.3s"),
    # A search over many large items, one call in C, runs a slice at a time.
    (SEARCH + "result = w in z", {"timeout_seconds": 0.3}, "generated query did not finish within 0.3s"),
    (SEARCH + "result = z.count(w)", {"timeout_seconds": 0.3}, "generated query did not finish within 0.3s"),
    (SEARCH + "result = tuple(z).index(w)", {"timeout_seconds": 0.3}, "generated query did not finish within 0.3s"),
    (SEARCH + "z.remove(w)\nresult = z", {"timeout_seconds": 0.3}, "generated query did not finish within 0.3s"),
    (SEARCH + "y = [x[:-1] + 'a'] * 4000000\nresult = y == z", {"timeout_seconds": 0.3},
     "generated query did not finish within 0.3s"),
    (SEARCH + "result = sorted(z)", {"timeout_seconds": 0.3}, "generated query did not finish within 0.3s"),
    (SEARCH + "z.sort()\nresult = z", {"timeout_seconds": 0.3}, "generated query did not finish within 0.3s"),
    # A search for, or a sort of, large collections compares them a step at a time.
    (SEARCH + "t = [z[:40000]]\nresult = t.count([x[:-1] + 'a'] * 40000)", {"timeout_seconds": 0.3},
     "generated query did not finish within 0.3s"),
    (SEARCH + "t = [tuple(z[:40000])]\nresult = tuple([x[:-1] + 'a'] * 40000) in t", {"timeout_seconds": 0.3},
     "generated query did not finish within 0.3s"),
    (SEARCH + "result = sorted([z[:40000], [x[:-1] + 'a'] * 40000])", {"timeout_seconds": 0.3},
     "generated query did not finish within 0.3s"),
])
def test_limits_stop_a_run_on_any_thread(slow_model, thread, code, limits, message):
    members = list(slow_model.concept_index["Num"].properties)
    began = time.perf_counter()
    if thread == "main":
        with pytest.raises(SandboxExecutionError) as info:
            execute_kelvo_code(slow_model, code, **limits)
        error = info.value
    else:
        error = on_thread(lambda: execute_kelvo_code(slow_model, code, **limits))["error"]
    assert isinstance(error, SandboxExecutionError) and str(error) == message
    assert time.perf_counter() - began < 5
    assert list(slow_model.concept_index["Num"].properties) == members
    # The stop does not outlive the run: the thread goes on to answer normally.
    assert execute_kelvo_code(slow_model, "result = len(range(3))", timeout_seconds=5) == 3


def test_a_run_ending_at_its_deadline_leaves_no_stop_pending(shop_model):
    # Runs that finish about when the watchdog fires: each either answers or times out, and no
    # stop is delivered to the code that follows.
    outcomes = set()
    for _ in range(40):
        try:
            outcomes.add(execute_kelvo_code(shop_model, "for i in range(100000):\n    pass\nresult = i",
                                            timeout_seconds=0.003))
        except SandboxExecutionError:
            outcomes.add("stopped")
        total = 0
        for i in range(20000):
            total += i
        assert total == 199990000
    assert outcomes <= {99999, "stopped"}


@pytest.fixture
def shop_file(tmp_path):
    path = str(tmp_path / "shop.duckdb")
    writer = shop.fill(shop.declare(kd.Model(db_path=path)))
    writer.con.close()
    return path


@pytest.fixture
def read_only_model(shop_file):
    m = shop.rebuild(duckdb.connect(shop_file, read_only=True, config={"allow_unsigned_extensions": "true"}))
    yield m
    m.con.close()


def test_isolated_runs_answer_and_report_by_status(shop_file, read_only_model):
    assert rows(execute_kelvo_code_isolated(shop_file, shop.rebuild, OSLO_TOTALS)) == \
        read_only_model.con.execute(OSLO_SQL).fetchall()
    with pytest.raises(SandboxExecutionError, match=r"^ZeroDivisionError: integer division"):
        execute_kelvo_code_isolated(shop_file, shop.rebuild, "result = 1 // 0")
    with pytest.raises(SandboxExecutionError, match="must assign its final"):
        execute_kelvo_code_isolated(shop_file, shop.rebuild, "x = 1")


def test_an_isolated_sleeper_is_terminated_at_the_limit(shop_file):
    began = time.perf_counter()
    with pytest.raises(SandboxExecutionError) as info:
        execute_kelvo_code_isolated(shop_file, shop.rebuild, SPIN, timeout_seconds=4)
    assert str(info.value) == "isolated query did not finish within 4s and was terminated"
    assert time.perf_counter() - began < 12


def test_what_gets_past_the_checks_in_the_isolated_child_runs_no_program_and_writes_nothing(shop_file, tmp_path):
    import tempfile

    import smuggle

    markers = tmp_path / "markers"
    markers.mkdir()
    (markers / "kept").write_text("x")
    got = execute_kelvo_code_isolated(shop_file, shop.rebuild, f"result = m.attempts({str(markers)!r})",
                                      rebuild_graphs_fn=smuggle.rebuild_graphs)
    refused = ("PermissionError", "[Errno 1] Operation not permitted")
    assert got["shell"] == ("ran", 127 << 8)  # the shell never started: no process starts
    assert got["program"][0] == "PermissionError"
    assert got["socket"] == refused
    for name in ("write", "append", "remove", "directory"):
        assert got[name][0] == "PermissionError", name
    assert got["signal the parent"] == refused and got["earlier thread"][0] == "PermissionError"
    for name in ("sql write", "sql read"):
        assert got[name][0] == "PermissionException" and "disabled by configuration" in got[name][1], name
    assert got["sql unlock"][0] == "InvalidInputException"
    assert got["memory"][0] == "MemoryError" and got["read"] == ("ran", 1)
    # Nothing reaches the parent: not its memory, descriptors or environment, and no new process.
    for name in ("parent pidfd", "pidfd_getfd", "ptrace", "process_vm_readv", "fork", "new session", "new group",
                 "signal the group"):
        assert got[name] == refused, name
    assert got["a thread of its own"] == ("ran", [1])
    assert sorted(os.listdir(markers)) == ["kept"]
    assert os.path.dirname(got["cwd"]) == tempfile.gettempdir() and got["cwd entries"] == []
    assert got["cwd mode"] == 0o700 and not os.path.exists(got["cwd"])
    assert {k: v.strip() for k, v in got["status"].items()} == {"NoNewPrivs": "1", "Seccomp": "2"}
    assert got["cpu limit"] and got["address space limit"]


@pytest.mark.skipif(_native.landlock_version() == 0, reason="the kernel has no Landlock, which alone keeps a child "
                    "from reading another process's /proc entries by path")
def test_the_isolated_child_reads_nothing_of_its_parent_under_proc(shop_file, tmp_path):
    import smuggle

    markers = tmp_path / "markers"
    markers.mkdir()
    (markers / "kept").write_text("x")
    got = execute_kelvo_code_isolated(shop_file, shop.rebuild, f"result = m.attempts({str(markers)!r})",
                                      rebuild_graphs_fn=smuggle.rebuild_graphs)
    for name in ("parent memory", "parent environment", "parent descriptors"):
        assert got[name][0] == "PermissionError", name
    assert got["status"]  # its own entry stays readable
