"""The command line: a TPC-H question answered as JSON equal to its SQL, the table format, standard
output that carries the answer alone (in a real process, the isolated child's included),
"module:attribute" resolution, and the exit statuses with their lines."""

import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

from kelvo_duckdb.nlq.cli import _print_table, _resolve, build_arg_parser, main

QUESTION = "Which nations of EUROPE have the most customers?"
CODE = ("c = Customer.ref()\nn = Nation.ref()\nr = Region.ref()\n"
        "result = where(c.nation == n, n.region == r, r.r_name == 'EUROPE')"
        ".select(n.n_name, count(c).per(n).alias('customers')).to_dict()")
SQL = ("SELECT n_name, count(*) FROM customer JOIN nation ON c_nationkey = n_nationkey JOIN region ON "
       "n_regionkey = r_regionkey WHERE r_name = 'EUROPE' GROUP BY n_name ORDER BY n_name")

APP = textwrap.dedent(f"""
    from tpch_model import tpch_model

    model = tpch_model(0.01).model
    REPLIES = {{"good": ["```python\\n" + {CODE!r} + "\\n```"], "never": ["import os", "x = 1"]}}

    def scripted(prompt):
        for key, replies in REPLIES.items():
            if prompt.count(key) > 1 or key in prompt.split("# Your question")[-1]:
                return replies[min(prompt.count("# That attempt failed"), len(replies) - 1)]
        return "no code"

    def rows(prompt):
        return "result = [dict(a=1, b=None), dict(a=22)]" if "table" in prompt else "result = len(range(2))"
""")


@pytest.fixture
def app(tmp_path, monkeypatch, capsys):
    import importlib

    name = "nlq_cli_app_" + tmp_path.name.replace("-", "_")
    (tmp_path / (name + ".py")).write_text(APP)
    monkeypatch.syspath_prepend(str(tmp_path))
    importlib.import_module(name)
    capsys.readouterr()  # the model's start-up line is not the command's output
    yield name
    sys.modules[name].model.con.close()
    sys.modules.pop(name, None)


def run(capsys, *argv):
    status = main(list(argv))
    out, err = capsys.readouterr()
    return status, out, err


def test_a_tpch_answer_prints_json_equal_to_its_sql(app, capsys, standin):
    pytest.importorskip("anthropic", reason="the client library is the optional 'nlq' extra")
    standin.fixtures[QUESTION] = ["```python\n" + CODE + "\n```"]
    status, out, err = run(capsys, "ask", QUESTION, "--model", app + ":model", "--show-code")
    assert status == 0 and err == "# attempts: 1\n" + CODE + "\n"
    model = sys.modules[app].model
    assert sorted(tuple(r.values()) for r in json.loads(out)) == model.con.execute(SQL).fetchall()
    assert out.startswith('[\n  {\n    "n_name": ')


def test_failures_exit_with_their_lines(app, capsys):
    status, out, err = run(capsys, "ask", "never", "--model", app + ":model", "--generate-fn", app + ":scripted",
                           "--max-retries", "1")
    assert (status, out) == (1, "")
    assert err.startswith("error: Could not produce a valid, executable query for 2 attempt(s). Last error: "
                          "generated code must assign")
    assert err.endswith("\n--- last generated code ---\nx = 1\n")
    for argv, line in [
        (["--model", "app"], "error: could not resolve --model 'app': expected 'module:attribute', got 'app'\n"),
        (["--model", app + ":nothing"], f"error: could not resolve --model '{app}:nothing': module '{app}' has no "
         "attribute 'nothing'\n"),
        (["--model", app + ":model", "--generate-fn", "no_such_mod:f"], "error: could not resolve --generate-fn "
         "'no_such_mod:f': could not import module 'no_such_mod': No module named 'no_such_mod'\n"),
        (["--model", app + ":model", "--generate-fn", app + ":rows", "--corpus", "c.json"],
         "error: --corpus-base-dir is required when --corpus is given\n"),
        (["--model", app + ":model", "--generate-fn", app + ":rows", "--graphs", app + ":none"],
         f"error: module '{app}' has no attribute 'none'\n"),
        (["--model", app + ":model", "--generate-fn", app + ":rows", "--db-path", "x.duckdb"],
         "error: --rebuild-model-fn is required when --db-path is given\n"),
    ]:
        assert run(capsys, "ask", "q", *argv) == (2, "", line)


def test_without_the_client_library_the_built_in_adapter_exits_2(app, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "anthropic", None)
    status, out, err = run(capsys, "ask", "q", "--model", app + ":model")
    assert (status, out) == (2, "") and err.startswith("error: anthropic_generate_fn requires the 'anthropic' package")


def test_results_print_as_a_table_or_as_json_of_any_value(app, capsys):
    status, out, _ = run(capsys, "ask", "table", "--model", app + ":model", "--generate-fn", app + ":rows",
                         "--format", "table")
    assert status == 0 and out == "a   b   \n--  ----\n1   None\n22      \n"
    assert run(capsys, "ask", "n", "--model", app + ":model", "--generate-fn", app + ":rows")[1] == "2\n"
    _print_table([])
    assert capsys.readouterr().out == "(no rows)\n"


def test_specs_split_at_the_last_colon(app):
    assert _resolve(app + ":rows").__name__ == "rows"
    with pytest.raises(ValueError, match=r"^could not import module 'a:b': No module named 'a:b'"):
        _resolve("a:b:c")
    with pytest.raises(ValueError, match=r"^module 'json' has no attribute 'dumps.x'$"):
        _resolve("json:dumps.x")
    with pytest.raises(ValueError, match=r"^module 'json' has no attribute ''$"):
        _resolve("json:")


def test_the_parser_declares_its_options_and_help():
    parser = build_arg_parser()
    ask = parser._subparsers._group_actions[0].choices["ask"]
    options = [a for a in ask._actions if a.dest != "help"]
    assert len(options) == 18 and [a.dest for a in options][:3] == ["question", "model", "generate_fn"]
    assert next(a for a in options if a.dest == "retrieval_method").help is None
    args = parser.parse_args(["ask", "q", "--model", "m:a", "--suites", "tpch, ldbc"])
    assert args.suites.split(",") == ["tpch", " ldbc"] and args.timeout_seconds is None and args.k_examples == 6


def test_a_missing_key_is_reported_once_before_any_request(app, capsys, standin, monkeypatch, tmp_path):
    pytest.importorskip("anthropic", reason="the client library is the optional 'nlq' extra")
    for name in ("ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("HOME", str(tmp_path))  # no credentials file of the machine's either
    status, out, err = run(capsys, "ask", "q", "--model", app + ":model")
    assert (status, out) == (2, "") and standin.requests == []
    assert err == ("error: anthropic_generate_fn has no API key: pass api_key=... or set ANTHROPIC_API_KEY in the "
                   "environment (for a local try without the service, see \"Questions in plain language\" in the "
                   "README)\n")


NLQ_TESTS = pathlib.Path(__file__).resolve().parent
SHOP_APP = textwrap.dedent("""
    import os

    import duckdb
    import shop

    model = shop.rebuild(duckdb.connect(os.environ["NLQ_SHOP_DB"], read_only=True,
                                        config={"allow_unsigned_extensions": "true"}))
    print("the app has its model")

    def oslo(prompt):
        print("asked for code")
        return "c = Customer.ref()\\nresult = where(c.city == 'Oslo').select(c.cname).to_dict()"
""")


def command(cwd, *argv, **env):
    paths = [str(NLQ_TESTS), str(NLQ_TESTS.parents[1] / "bench"), os.environ.get("PYTHONPATH", "")]
    done = subprocess.run([sys.executable, "-m", "kelvo_duckdb.nlq", "ask", *argv], cwd=cwd, capture_output=True,
                          text=True, timeout=300, env=dict(os.environ, PYTHONPATH=os.pathsep.join(paths), **env))
    assert done.returncode == 0, done.stderr
    return done.stdout, done.stderr


def test_the_readmes_local_try_prints_only_the_answer(tmp_path, standin):
    pytest.importorskip("anthropic", reason="the client library is the optional 'nlq' extra")
    import quickstart
    from llm_standin import fixtures_from_examples

    standin.fixtures.update(fixtures_from_examples())
    text = quickstart.README.read_text()
    first_model = text[text.index("## Set-up and a first model"):].split("```python\n", 1)[1].split("```", 1)[0]
    (tmp_path / "app.py").write_text(first_model)
    question = "Which customers live in Oslo?"
    out, err = command(tmp_path, question, "--model", "app:model")
    assert json.loads(out) == [{"name": "Ada"}, {"name": "Cy"}] and out.startswith("[")
    assert err.startswith("LOADED VESK FROM: ") and "\n-- a filter\nname\n Ada\n" in err
    out, _ = command(tmp_path, question, "--model", "app:model", "--format", "table")
    assert out == "name\n----\nAda \nCy  \n"


def test_the_isolated_child_prints_nothing_on_standard_output(tmp_path):
    import kelvo_duckdb as kd
    import shop

    path = str(tmp_path / "shop.duckdb")
    shop.fill(shop.declare(kd.Model(db_path=path))).con.close()
    (tmp_path / "shop_app.py").write_text(SHOP_APP)
    out, err = command(tmp_path, "q", "--model", "shop_app:model", "--generate-fn", "shop_app:oslo", "--db-path", path,
                       "--rebuild-model-fn", "shop:rebuild", NLQ_SHOP_DB=path)
    assert json.loads(out) == [{"cname": "Ada"}, {"cname": "Cy"}]
    # the app's model, then the child's
    assert err.count("LOADED VESK FROM: ") == 2 and "the app has its model\n" in err and "asked for code\n" in err


def test_the_program_exits_with_the_parsers_status():
    done = subprocess.run([sys.executable, "-m", "kelvo_duckdb.nlq", "ask", "q"], capture_output=True, text=True)
    assert done.returncode == 2 and done.stdout == ""
    assert "the following arguments are required: --model" in done.stderr
