"""The isolated road: the child's reply is data and nothing else, whatever the child started ends with
it, the road works for a plain app module that opens its model at import (from the command line and
from a script without a main guard), and a failure of the road itself is reported once, in the
user's terms, never as a failure of the generated code."""

import datetime
import decimal
import json
import os
import pickle
import subprocess
import sys
import textwrap
import time
import uuid

import pytest

import kelvo_duckdb as kd
import shop
import smuggle
from kelvo_duckdb.nlq import SandboxExecutionError, SandboxViolation, answer_question, execute_kelvo_code_isolated
from kelvo_duckdb.nlq.capabilities import Frame
from kelvo_duckdb.nlq.replies import ReplyError, decode_reply, encode_reply
from kelvo_duckdb.nlq.sandbox import IsolationError

NLQ_TESTS = os.path.dirname(os.path.abspath(__file__))
OSLO = "c = Customer.ref()\nresult = where(c.city == 'Oslo').select(c.cname).to_dict()"


@pytest.fixture
def shop_file(tmp_path):
    path = str(tmp_path / "shop.duckdb")
    shop.fill(shop.declare(kd.Model(db_path=path))).con.close()
    return path


VALUES = [
    [{"cid": 1, "name": "Ada", "total": 12.5, "missing": None, "ok": True}],
    {1: "one", (2, 3): frozenset({4}), "nested": [{"a": (1, [2, {3}])}]},
    [datetime.date(2024, 2, 29), datetime.datetime(2024, 2, 29, 12, 30, 1, 5), datetime.time(23, 59),
     datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone(datetime.timedelta(hours=2))),
     datetime.timedelta(days=-1, seconds=5, microseconds=7)],
    [decimal.Decimal("12.50"), uuid.UUID(int=7), b"\x00\xff", float("inf"), float("-inf"), 2**200, "ünï\u2028"],
    Frame(["a", "b"], [(1, None), (2, "x")]),
    (),
    "text",
]


@pytest.mark.parametrize("value", VALUES, ids=range(len(VALUES)))
def test_a_reply_carries_plain_values_whole(value):
    status, payload = decode_reply(encode_reply("ok", value))
    assert status == "ok" and payload == value and type(payload) is type(value)
    nan = decode_reply(encode_reply("ok", [float("nan")]))[1][0]
    assert nan != nan


class Trap:
    ran = False

    def __reduce__(self):
        return (Trap._spring, ())

    @staticmethod
    def _spring():
        Trap.ran = True
        return "sprung"


@pytest.mark.parametrize("data", [
    pickle.dumps(("ok", Trap())),
    pickle.dumps({"status": "ok", "payload": Trap()}, protocol=0),
    b'{"status": "ok", "payload": {"$": "callable", "v": "os.system"}}',
    b'{"status": "ok", "payload": {"$": "dict", "v": [[[1], 2]]}}',
    b'{"status": "ok", "payload": {"$": "tuple", "v": 3}}',
    b'{"status": "ok", "payload": {"a": 1}}',
    b'{"status": "ok", "payload": {"$": "frame", "columns": ["a"], "rows": [[1, 2]]}}',
    b'{"status": "ok", "payload": NaN}',
    b'{"status": "shell", "payload": "x"}',
    b'{"status": "error", "payload": [1]}',
    b'{"status": "ok", "payload": 1, "extra": 2}',
    b'[' * 100000 + b']' * 100000,
    b'\xff\xfe',
])
def test_a_reply_of_any_other_shape_is_refused_and_runs_nothing(data):
    with pytest.raises(ReplyError, match="reply is malformed"):
        decode_reply(data)
    assert not Trap.ran


def test_a_result_that_is_not_data_stays_in_the_child(shop_file):
    with pytest.raises(SandboxExecutionError, match=r"^TypeError: the result holds a value of type 'Smuggler'"):
        execute_kelvo_code_isolated(shop_file, shop.rebuild, "result = m", rebuild_graphs_fn=smuggle.rebuild_graphs)


def gone(pid, within=10.0):
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except FileNotFoundError:
            return True
        time.sleep(0.05)
    return False


# The deadline leaves the child the time to start and build its graphs first, under load too.
@pytest.mark.parametrize("code, timeout", [("result = s.pid()", 60), ("for i in range(10**12):\n    pass", 8)],
                         ids=["after its answer", "at the deadline"])
def test_whatever_the_child_started_ends_with_it(shop_file, tmp_path, monkeypatch, code, timeout):
    pidfile = tmp_path / "sleeper.pid"
    monkeypatch.setenv("NLQ_SLEEPER_PIDFILE", str(pidfile))
    try:
        got = execute_kelvo_code_isolated(shop_file, shop.rebuild, code, timeout_seconds=timeout,
                                          rebuild_graphs_fn=smuggle.rebuild_graphs_with_a_sleeper)
        assert got == int(pidfile.read_text())
    except SandboxExecutionError as exc:
        assert str(exc) == "isolated query did not finish within 8s and was terminated"
    pid = int(pidfile.read_text())
    assert gone(pid)


def test_refusals_come_before_any_process(shop_file, monkeypatch):
    monkeypatch.setattr(subprocess, "Popen", lambda *a, **k: pytest.fail("a process was started"))
    with pytest.raises(SandboxViolation, match="Import is not allowed"):
        execute_kelvo_code_isolated(shop_file, shop.rebuild, "import os")
    for path in (":memory:", ""):
        with pytest.raises(IsolationError, match="in-memory database"):
            execute_kelvo_code_isolated(path, shop.rebuild, "result = len(x)")
    with pytest.raises(IsolationError, match="must be a plain function defined at module level"):
        execute_kelvo_code_isolated(shop_file, lambda con: shop.rebuild(con), OSLO)


@pytest.fixture
def read_only_model(shop_file):
    import duckdb

    m = shop.rebuild(duckdb.connect(shop_file, read_only=True, config={"allow_unsigned_extensions": "true"}))
    yield m
    m.con.close()


@pytest.mark.parametrize("rebuild, calls, message", [
    (smuggle.rebuild_failing, 1, "the isolated child failed setting up (ValueError: the model's tables are not "
     "there)"),
    (lambda con: shop.rebuild(con), 0, "rebuild_model_fn must be a plain function defined at module level"),
])
def test_a_failure_of_the_road_is_reported_once(read_only_model, shop_file, rebuild, calls, message):
    asked = []

    def generate(prompt):
        asked.append(prompt)
        return OSLO

    with pytest.raises(IsolationError) as info:
        answer_question(read_only_model, "q", generate, db_path=shop_file, rebuild_model_fn=rebuild)
    assert str(info.value).startswith(message) and len(asked) == calls


APP = textwrap.dedent("""
    import os

    import duckdb
    import shop

    # Opened at import, read-only, in the configuration of the app's own choosing.
    model = shop.rebuild(duckdb.connect(os.environ["NLQ_SHOP_DB"], read_only=True,
                                        config={"allow_unsigned_extensions": "true"}))
    print("the app has its model")


    def rebuild(con):
        return shop.rebuild(con)


    def oslo(prompt):
        return "c = Customer.ref()\\nresult = where(c.city == 'Oslo').select(c.cname).to_dict()"


    def failing(con):
        raise ValueError("the model's tables are not there")
""")

SCRIPT = textwrap.dedent("""
    import json

    from kelvo_duckdb.nlq import answer_question
    import app

    answer = answer_question(app.model, "q", app.oslo, db_path=app.os.environ["NLQ_SHOP_DB"],
                             rebuild_model_fn=app.rebuild)
    print("ANSWER " + json.dumps(answer.result))
""")


# The rebuilding function defined in the script itself, which asks with or without a main guard.
OWN_SCRIPT = textwrap.dedent("""
    import json
    import os

    from kelvo_duckdb.nlq import answer_question
    import app


    def rebuild(con):
        return app.rebuild(con)


    def ask():
        answer = answer_question(app.model, "q", app.oslo, db_path=os.environ["NLQ_SHOP_DB"], rebuild_model_fn=rebuild)
        print("ANSWER " + json.dumps(answer.result))
""")


def python(cwd, *argv, **env):
    paths = [NLQ_TESTS, os.environ.get("PYTHONPATH", "")]
    return subprocess.run([sys.executable, *argv], cwd=cwd, capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(paths), **env))


ASK = ["-m", "kelvo_duckdb.nlq", "ask", "q", "--model", "app:model", "--generate-fn", "app:oslo", "--db-path"]
ANSWER = 'ANSWER [{"cname": "Ada"}, {"cname": "Cy"}]'


@pytest.mark.parametrize("case", ["command line", "script without a guard", "script of its own rebuild, guarded",
                                  "script of its own rebuild, unguarded", "a failing rebuild"])
def test_the_road_works_for_an_app_module_that_opens_its_model_at_import(shop_file, tmp_path, case):
    (tmp_path / "app.py").write_text(APP)
    (tmp_path / "script.py").write_text(SCRIPT)
    (tmp_path / "guarded.py").write_text(OWN_SCRIPT + "\nif __name__ == '__main__':\n    ask()\n")
    (tmp_path / "unguarded.py").write_text(OWN_SCRIPT + "\nask()\n")
    if case == "command line":
        done = python(tmp_path, *ASK, shop_file, "--rebuild-model-fn", "app:rebuild", NLQ_SHOP_DB=shop_file)
        assert done.returncode == 0, done.stderr
        assert json.loads(done.stdout) == [{"cname": "Ada"}, {"cname": "Cy"}]
        assert done.stderr.count("the app has its model") == 2  # the caller's and the child's import
    elif case == "script without a guard":
        # It asks at import; the child never runs it.
        done = python(tmp_path, "script.py", NLQ_SHOP_DB=shop_file)
        assert done.returncode == 0 and done.stdout.splitlines()[-1] == ANSWER, done.stderr
    elif case == "script of its own rebuild, guarded":
        # The child imports the script under a name of its own, so the guarded block does not run.
        done = python(tmp_path, "guarded.py", NLQ_SHOP_DB=shop_file)
        assert done.returncode == 0 and done.stdout.splitlines()[-1] == ANSWER, done.stderr
    elif case == "script of its own rebuild, unguarded":
        done = python(tmp_path, "unguarded.py", NLQ_SHOP_DB=shop_file)
        assert done.returncode == 1 and "kelvo_duckdb.nlq.sandbox.IsolationError: the isolated child failed " \
            "importing its rebuilding functions (IsolationError: a question was asked inside the isolated child" \
            in done.stderr
    else:
        # One line in the user's terms, no retries, exit status 2.
        done = python(tmp_path, *ASK, shop_file, "--rebuild-model-fn", "app:failing", NLQ_SHOP_DB=shop_file)
        assert (done.returncode, done.stdout) == (2, "")
        assert done.stderr.splitlines()[-1] == ("error: the isolated child failed setting up (ValueError: the "
                                                "model's tables are not there)")
