"""The run-time checks on generated code: escapes through the values it is handed, refused on the
in-process road, through the question pipeline and in the isolated child, with nothing run and
nothing written; the plain data a query materialises; the members plain values offer; subscript
stores; and the bounds on one operation."""

import concurrent.futures
import datetime
import os

import re

import pytest

import kelvo_duckdb as kd
import shop
from kelvo_duckdb import types as T
from kelvo_duckdb.nlq import (NLQGenerationError, SandboxExecutionError, answer_question, execute_kelvo_code,
                              execute_kelvo_code_isolated)
from kelvo_duckdb.nlq.capabilities import Frame

FRAME = "c = Customer.ref()\ndf = select(c.cid, c.cname).to_df()\n"
NUMBERS = "c = Customer.ref()\ndf = select(c.cid).to_df()\n"


def dunder(name):
    # Built at run time so that the validator's refusal of names beginning "__" does not stop it first.
    return "'_' + '_" + name + "_' + '_'"


NOT_ON_FRAME = ("attribute '.{}' of a Frame is not available to generated code; a Frame offers columns, rows, head, "
                "tail, sort_values, to_dict, to_records, indexing, len() and iteration")

# Each passes the validator, and on a frame that was pandas' own it ran a command, wrote the marker
# file M, imported a module by name or evaluated text.
ESCAPES = {
    "a template runs a command": (FRAME + "result = df.style.env.from_string(\"{{ lipsum.__globals__['os']"
                                  ".popen('touch M').read() }}\").render()", "style"),
    "a template reaches the model's connection": (
        FRAME + "result = df.style.env.from_string(\"{{ lipsum.__globals__['os'].sys.modules['kelvo_duckdb.query']"
        ".get_active_model().con.execute(\\\"COPY (SELECT * FROM customer) TO 'M'\\\") }}\").render()", "style"),
    "another template object": (FRAME + "t = df.style.template_html\nresult = t.environment.from_string("
                                "\"{{ cycler.__init__.__globals__.os.popen('touch M').read() }}\").render()", "style"),
    "a writer named as text": (FRAME + "result = df.agg('to_csv', path_or_buf='M')", "agg"),
    "a writer named by keyword": (FRAME + "result = df.agg(func='to_pickle', path='M')", "agg"),
    "a writer through transform": (FRAME + "result = df.transform('to_csv', path_or_buf='M')", "transform"),
    "a plotting back end imports a module": (FRAME + "result = df.plot(backend='planted_backend')", "plot"),
    "pandas' eval through a member": (FRAME + "result = df.agg('eval', expr='cid * 2')", "agg"),
    "numpy's save reached from a value": (
        NUMBERS + "g = df.style.env.getattr\nnp = g(g(df, 'to_numpy'), " + dunder("globals") +
        ")['np']\nresult = np.save('M', df.to_numpy())", "style"),
    "getattr through an operator object": (
        FRAME + "e = df.style.env\nop = e.getattr(e.tests['eq'], " + dunder("self") + ")\nb = op.attrgetter('_' + "
        "'_init_' + '_.' + '_' + '_globals_' + '_')(e.getattr(df, " + dunder("class") + "))[" + dunder("builtins") +
        "]\nresult = b['open']('M', 'w').write('x')", "style"),
}


def escape(name, directory):
    code, member = ESCAPES[name]
    return code.replace("M", os.path.join(directory, "marker")), NOT_ON_FRAME.format(member)


@pytest.fixture
def marker_dir(tmp_path, monkeypatch):
    directory = tmp_path / "markers"
    directory.mkdir()
    monkeypatch.setenv("KELVO_NLQ_MARKER", str(directory / "marker"))
    return str(directory)


@pytest.mark.parametrize("name", ESCAPES)
def test_an_escape_through_a_value_runs_nothing_in_process(shop_model, marker_dir, name):
    code, message = escape(name, marker_dir)
    with pytest.raises(SandboxExecutionError) as info:
        execute_kelvo_code(shop_model, code)
    assert str(info.value) == message
    assert os.listdir(marker_dir) == []


@pytest.mark.parametrize("name", ESCAPES)
def test_an_escape_through_a_value_fails_each_attempt_of_a_question(shop_model, marker_dir, name):
    code, message = escape(name, marker_dir)
    replies = []
    with pytest.raises(NLQGenerationError) as info:
        answer_question(shop_model, "q", lambda prompt: replies.append(prompt) or code, max_retries=1)
    assert info.value.last_error == message and info.value.last_code == code
    assert "# That attempt failed\n" + message in replies[1]
    assert os.listdir(marker_dir) == []


@pytest.fixture(scope="module")
def shop_file(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("shop") / "shop.duckdb")
    shop.fill(shop.declare(kd.Model(db_path=path))).con.close()
    return path


@pytest.fixture(scope="module")
def isolated_escapes(shop_file, tmp_path_factory):
    """Every escape run in its own isolated child, four at a time: name -> (its marker directory,
    the error), and the marker a planted module would leave."""
    root = tmp_path_factory.mktemp("isolated_markers")
    planted = root / "planted"
    runs = {}
    with pytest.MonkeyPatch.context() as patch, concurrent.futures.ThreadPoolExecutor(4) as pool:
        patch.setenv("KELVO_NLQ_MARKER", str(planted))
        for name in ESCAPES:
            directory = root / str(len(runs))
            directory.mkdir()
            code, _ = escape(name, str(directory))
            runs[name] = (str(directory), pool.submit(execute_kelvo_code_isolated, shop_file, shop.rebuild, code, 60))
        outcomes = {name: (directory, future.exception()) for name, (directory, future) in runs.items()}
    return outcomes, planted


@pytest.mark.parametrize("name", ESCAPES)
def test_an_escape_through_a_value_runs_nothing_in_the_isolated_child(isolated_escapes, name):
    outcomes, planted = isolated_escapes
    directory, error = outcomes[name]
    assert isinstance(error, SandboxExecutionError) and str(error) == escape(name, directory)[1]
    assert os.listdir(directory) == [] and not planted.exists()


@pytest.fixture
def events():
    m = kd.Model("events")
    m.Concept("Event", identify_by={"eid": T.Integer})
    m.Property(f"{m.concept_index['Event']} has {T.String:title}")
    m.Property(f"{m.concept_index['Event']} on {T.Date:day}")
    m.Property(f"{m.concept_index['Event']} scores {T.Float:score}")
    m.con.execute("INSERT INTO event VALUES (1, 'b', DATE '2024-02-01', 2.5), (2, 'a', DATE '2024-01-05', NULL), "
                  "(3, 'c', NULL, 1.0)")
    yield m
    m.con.close()


EVENT_ROWS = [(1, "b", datetime.datetime(2024, 2, 1), 2.5), (2, "a", datetime.datetime(2024, 1, 5), None),
              (3, "c", None, 1.0)]


def test_a_query_materialises_plain_values_and_a_read_only_frame(events):
    code = ("e = Event.ref()\nq = select(e.eid, e.title, e.day, e.score)\nf = q.to_df()\n"
            "result = [q.to_dict(), f, f.columns, len(f), f['title'], f[0], f[1:].to_records(), f[['title']].rows,"
            " f.head(1).rows, f.tail(1).rows, f.sort_values('score', ascending=False).to_records(),"
            " f.sort_values(['day', 'eid']).to_records(), [r['eid'] for r in f], f.to_dict('list')['eid'],"
            " f.to_dict() == q.to_dict()]")
    (records, frame, columns, length, titles, first, rest, title_rows, head, tail, by_score, by_day, ids, listed,
     equal) = execute_kelvo_code(events, code)
    for row in records:
        assert {type(v) for v in row.values()} <= {int, str, float, datetime.datetime, type(None)}
    assert [tuple(r.values()) for r in records] == frame.rows and len(frame.rows) == 3
    assert sorted(frame.rows) == EVENT_ROWS
    assert isinstance(frame, Frame) and columns == ["eid", "title", "day", "score"] and length == 3
    assert sorted(titles) == ["a", "b", "c"] and first == dict(zip(columns, frame.rows[0]))
    assert rest == frame.rows[1:] and title_rows == [(t, ) for t in titles]
    assert head == frame.rows[:1] and tail == frame.rows[-1:]
    assert [r[0] for r in by_score] == [1, 3, 2] and [r[0] for r in by_day] == [2, 1, 3]
    assert ids == listed == [r[0] for r in frame.rows] and equal is True


def test_an_isolated_frame_arrives_whole(shop_file, shop_model):
    code = "c = Customer.ref()\nresult = select(c.cid, c.cname).to_df().sort_values('cid')"
    assert execute_kelvo_code_isolated(shop_file, shop.rebuild, code) == execute_kelvo_code(shop_model, code)


@pytest.mark.parametrize("code, message", [
    ("result = 'abc'.encode()", "attribute '.encode' of a 'str' value is not available to generated code"),
    ("c = Customer.ref()\nd = select(c.cid).to_dict()\nresult = d[0]['cid'].to_bytes(2, 'big')",
     "attribute '.to_bytes' of a 'int' value is not available to generated code"),
    ("m = 'abc'.upper\nresult = m.real", "attribute '.real' of a method is not available to generated code"),
    ("result = str.lower('A')", "generated code cannot use a value of type 'type'"),
    ("c = Customer.ref()\nf = select(c.cid).to_df()\nresult = f.iloc[0]", NOT_ON_FRAME.format("iloc")),
    ("x = Customer\nx['cname'] = Customer.city\nresult = len(x)",
     "generated code cannot assign into a 'Concept' value; it may change only the lists and dictionaries it made"),
    ("c = Customer.ref()\nf = select(c.cid).to_df()\nresult = f.from_pandas(f)", NOT_ON_FRAME.format("from_pandas")),
    ("x = range(3)\nx[0] = 1\nresult = x",
     "generated code cannot assign into a 'range' value; it may change only the lists and dictionaries it made"),
])
def test_plain_values_offer_their_listed_members_only(shop_model, code, message):
    with pytest.raises(SandboxExecutionError) as info:
        execute_kelvo_code(shop_model, code)
    assert str(info.value) == message


def test_checked_code_keeps_the_languages_meaning(shop_model):
    code = ("o = Order.ref()\nc = Customer.ref()\nrows = where(o.customer == c).select(c.cname, o.amount).to_dict()\n"
            "totals = {}\nfor r in rows:\n    totals[r['cname']] = totals.get(r['cname'], 0) + r['amount']\n"
            "totals['Ada'] *= 2\nfirst, *rest = sorted(totals.items())\n"
            "(name, spent), = [p for p in [first] if p[1] > 0]\nm = c.cname.isin\n"
            "grid = {(0, 1): 'x'}\ngrid[1, 2]: str = 'y'\nlast = copy = [3, 2, 1][::-2]\n"
            "result = [name, spent, rest, 'Bo' in totals, 2 in range(5), 2.0 in range(5), 2.5 in range(5),"
            " f'{spent:>8.2f}|{name!r:<6}', '%05.1f' % spent, [k for k, v in totals.items() if v > 5],"
            " select(c.cname).where(m(['Cy'])).to_dict(), 'x' * 3, 0 < 1 in [1] not in [[2]], grid[1, 2] + grid[0, 1],"
            " last is copy, last, 7 // 2, -7 % 3]")
    assert execute_kelvo_code(shop_model, code) == [
        "Ada", 25.0, [("Bo", 3.0), ("Cy", 12.0)], True, True, True, False, "   25.00|'Ada' ", "025.0",
        ["Ada", "Cy"], [{"cname": "Cy"}], "xxx", True, "yx", True, [1, 3], 3, 2]


BIG = "x = 'a' * 4000000\ny = [x] * 1000\n"


@pytest.mark.parametrize("thread", ["main", "worker"])
@pytest.mark.parametrize("code, message", [
    ("x = (1 << (3 * 10 ** 7)) - 1\ny = x * x\nresult = y", "computes an integer of more than 65536 bits with '<<'"),
    ("x = 3 ** 10 ** 6\nresult = x", "computes an integer of more than 65536 bits with '**'"),
    ("x = 2 ** 30000\ny = x * x * x\nresult = y", "computes an integer of more than 65536 bits with '*'"),
    ("x = 7\nx **= 10 ** 6\nresult = x", "computes an integer of more than 65536 bits with '**'"),
    ("x = int('1' * 100000, 2)\nresult = x", "computes an integer of more than 65536 bits with 'int()'"),
    ("x = 1\nfor i in range(70000):\n    x = x + x\nresult = x % (x - 1)",
     "divides an integer of more than 65536 bits with '%'"),
    ("x = 1\nfor i in range(70000):\n    x += x\nx //= 7\nresult = x", "divides an integer of more than 65536 bits "
     "with '//'"),
    ("result = len('a' * (2 ** 30))", "repeats a sequence into one of at least 1073741824 items or characters (at most 4194304)"),
    ("x = [0]\nx *= 10 ** 9\nresult = x", "repeats a sequence into one of at least 1000000000 items or characters (at most "
     "4194304)"),
    ("result = len(10 ** 8 * 'ab')", "repeats a sequence into one of at least 200000000 items or characters (at most "
     "4194304)"),
    ("result = 'ab'.ljust(10 ** 9)", "pads text to a text of at least 1000000000 items or characters (at most 4194304)"),
    ("result = ('\\t' * 100).expandtabs(10 ** 6)", "expands tabs to a text of at least 100000100 items or "
     "characters (at most 4194304)"),
    ("result = ('a' * 1000).replace('a', 'b' * 100000)", "replaces into a text of at least 100000000 "
     "items or characters (at most 4194304)"),
    ("result = ('-' * 3000000).join(['a', 'b', 'c'])", "joins a text of at least 6000000 items or "
     "characters (at most 4194304)"),
    ("result = f'{1:>999999999}'", "pads a formatted value to a width of 999999999 (at most 4194304)"),
    ("result = '%0999999999d' % 1", "pads text to a width of 999999999 (at most 4194304)"),
    ("c = Customer.ref()\nd = select(c.cid).to_dict()\nresult = '%*d' % (d[0]['cid'] * 10 ** 9, 1)", None),
    # Each piece small enough, the one step's result not: its size is counted before it is built.
    (BIG + "result = len(str(y))", "writes a text of at least {n} items or characters (at most 4194304)"),
    (BIG + "result = len(', '.join(y))", "joins a text of at least {n} items or characters (at most 4194304)"),
    (BIG + "result = len(f'{y}')", "formats a text of at least {n} items or characters (at most 4194304)"),
    (BIG + "result = len('%s' % (y,))", "formats a text of at least {n} items or characters (at most 4194304)"),
    (BIG + "result = len(x + x)", "joins two sequences into one of at least 8000000 items or characters (at most "
     "4194304)"),
    (BIG + "z = y * 4000\nz += z\nresult = len(z)", "joins two sequences into one of at least 8000000 items or "
     "characters (at most 4194304)"),
    (BIG + "z = y * 4000\nz.extend(z)\nresult = len(z)", "extends a list to a list of at least 8000000 items or "
     "characters (at most 4194304)"),
    (BIG + "assert False, y", "writes a message of at least {n} items or characters (at most 4194304)"),
    (BIG + "assert False, [y, y]", "writes a message of at least {n} items or characters (at most 4194304)"),
])
def test_one_step_stays_small_on_any_thread(shop_model, thread, code, message):
    from test_execution import on_thread

    if thread == "main":
        with pytest.raises(SandboxExecutionError) as info:
            execute_kelvo_code(shop_model, code, timeout_seconds=5)
        error = info.value
    else:
        error = on_thread(lambda: execute_kelvo_code(shop_model, code, timeout_seconds=5))["error"]
    assert isinstance(error, SandboxExecutionError)
    if message is None:
        assert str(error) == ("generated code formats text with a width taken from its arguments ('%*'); write the "
                              "width in the format")
    else:
        # "{n}": a size counted up to where it passed the limit
        expected = re.escape("generated code " + message + " in one step; an answer needs nothing of that size")
        assert re.fullmatch(expected.replace(re.escape("{n}"), r"\d+"), str(error))


SHADOW = "Customer.cname = Customer.city\nc = Customer.ref()\nresult = select(c.cname).to_dict()"
NAMES = "c = Customer.ref()\nresult = select(c.cid, c.cname).to_dict()"


def test_a_member_is_never_shadowed_on_any_road(shop_model, shop_file, monkeypatch):
    import subprocess

    from kelvo_duckdb.nlq import SandboxViolation

    refusal = "assignment to attribute '.cname' is not allowed at line 1"
    with pytest.raises(SandboxViolation, match="^" + refusal + "$"):
        execute_kelvo_code(shop_model, SHADOW)
    with monkeypatch.context() as patched:
        patched.setattr(subprocess, "Popen", lambda *a, **k: pytest.fail("a process was started"))
        with pytest.raises(SandboxViolation, match="^" + refusal + "$"):
            execute_kelvo_code_isolated(shop_file, shop.rebuild, SHADOW)
    replies = iter([SHADOW, NAMES])
    answer = answer_question(shop_model, "q", lambda prompt: next(replies))
    assert answer.attempts == 2 and sorted(r["cname"] for r in answer.result) == ["Ada", "Bo", "Cy"]


@pytest.mark.parametrize("code", [
    "result = [[1, 'ab'], (2, 3)] == [[1, 'ab'], (2, 3)]",
    "result = [1, 'ab', 3] != [1, 'ab', 4]",
    "result = [1, 2, 3] < [1, 2, 4] and [1, 2] <= [1, 2] and not ([1, 3] > [1, 3, 0]) and [2] >= [1, 9]",
    "result = (1, [2, 3]) < (1, [2, 4])",
    "result = {'a': [1, 2], 'b': 3} == {'b': 3, 'a': [1, 2]} and {'a': 1} != {'a': 2}",
    "result = {1, 2} < {1, 2, 3} and {1, 2} <= {1, 2} and not ({1, 2} < {1, 2}) and {3, 2, 1} == {1, 2, 3}",
    "result = {1} >= set() and not (set() > {1})",
    "result = sorted(['bb', 'a', 'ccc', 'a', 'dd', 'b'])",
    "result = sorted(['bb', 'a', 'ccc', 'a', 'dd', 'b'], reverse=True)",
    "result = sorted([(2, 'x'), (1, 'y'), (2, 'a'), (1, 'b')], key=len)",
    "z = ['bb', 'a', 'ccc', 'e', 'dd']\nz.sort(key=len, reverse=True)\nresult = z",
    "result = ['ab', 'cd', 'ab', 'ef'].count('ab') + ('ab', 'cd', 'ef').index('ef') + ['x', 'ab', 'y'].index('y', 1)",
    "z = ['ab', 'cd', 'ab']\nz.remove('ab')\nresult = [z, 'cd' in z, 'zz' in ('ab', 'cd')]",
    "result = [[[1, 2], [3]].count([3]), [(1, 2), [1, 2]].index([1, 2]), (1, 2) in [[1, 2], (1, 2)], [3] in [[4]]]",
    "z = [[1], [2], [1]]\nz.remove([1])\nresult = [z, [9] in range(3), (1, [2]) in [(1, [2])]]",
    "result = sorted([[2, 'b'], [1, 'z'], [2, 'a'], [1, 'z', 0]])",
    "result = sorted([[2, 'b'], [1], [2, 'a'], [3]], key=len, reverse=True)",
    "result = sorted([('ab', [1]), ('ab', [0]), ('a', [5])], reverse=True)",
    "d = {(1, 'a'): 1, (2,): 2}\nd[(3, 'c')] = 3\nresult = [d[(1, 'a')], d.get((2,)), (3, 'c') in d, sorted(d, key=len)]",
    "s = {(1, 2), (3,)}\ns.add((4, 5))\nresult = [sorted(s), (1, 2) in s, len(s | {(9,)}), len({k: 0 for k in s})]",
    "result = [sorted({*[(1,), (2,)]}), len(set([(1,), (1,)])), dict([((1,), 'a')]), 7 - 2, 6 | 3, 6 & 3, 6 ^ 3]",
    "d = {'a': 1}\nresult = [sorted({1, 2} ^ {2, 3}), sorted({1, 2} - {2}), sorted(d.keys() | ['b']), d | {'c': 2}]",
])
def test_searches_comparisons_and_sorts_in_steps_answer_as_the_host_does(shop_model, monkeypatch, code):
    from kelvo_duckdb.nlq import capabilities

    expected = {}
    exec(code, {"sorted": sorted, "len": len, "set": set, "dict": dict, "range": range}, expected)
    # Every collection here is over the budget, so each search, comparison and sort runs in steps.
    monkeypatch.setattr(capabilities, "_SEARCH_BUDGET", 4)
    monkeypatch.setattr(capabilities, "_SORT_BUDGET", 4)
    monkeypatch.setattr(capabilities, "_SORT_UNIT", 0)
    assert execute_kelvo_code(shop_model, code) == expected["result"]


@pytest.mark.parametrize("code", [
    "d = {t: 1}",
    "d = {1: 2, t: 1}",
    "s = {t}",
    "s = {*[1, t]}",
    "s = {v for v in [t]}",
    "d = {v: 1 for v in [t]}",
    "s = set([1, t])",
    "d = dict([(t, 1)])",
    "d = {}\nd[t] = 1",
    "d = {}\nx = d[t]",
    "x = t in {1}",
    "x = t in {1: 2}.keys()",
    "x = (1, t) in {1: 2}.items()",
    "s = set()\ns.add(t)",
    "s = set()\ns.update([t])",
    "x = {1}.issubset([t])",
    "x = {1: 2}.get(t)",
    "d = {}\nd.update([(t, 1)])",
    "x = {1}.union([t])",
    "x = {1: 2}.keys() | [t]",
    "x = {1: 2}.keys() - [t]",
])
def test_a_tuple_too_large_to_hash_in_one_step_is_refused_as_a_key(shop_model, code):
    # Hashing a tuple, or comparing it with an equal one, runs over all it holds in one step.
    setup = "x = 'a' * 4000\nt = tuple([x] * 2000)\n"
    with pytest.raises(SandboxExecutionError, match="^generated code hashes a tuple of more than 4194304 characters"):
        execute_kelvo_code(shop_model, setup + code + "\nresult = len(range(1))")


def test_a_few_plain_values_hash_as_a_key_whatever_their_texts(shop_model):
    code = "x = 'a' * 4000000\nd = {(x, 1): 2}\nresult = [d[(x[:-1] + 'a', 1)], (x, 1) in set(d)]"
    assert execute_kelvo_code(shop_model, code) == [2, True]
