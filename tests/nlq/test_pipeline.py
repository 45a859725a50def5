"""The question pipeline through the real client and the local stand-in: prompts, code
extraction, retries built from the first prompt, the adapter's refusal and cut-off, and
isolated answers on a read-only file."""

import subprocess
import sys

import duckdb
import pytest

import kelvo_duckdb as kd
import shop
from kelvo_duckdb.nlq import NLQGenerationError, NLQResult, answer_question, build_prompt, serialize_model_schema
from kelvo_duckdb.nlq.pipeline import _SYSTEM_INSTRUCTIONS, _extract_code, build_retry_prompt

QUESTION = "What did each Oslo customer spend?"
GOOD = ("```python\no = Order.ref()\nc = Customer.ref()\nresult = where(o.customer == c, c.city == 'Oslo')"
        ".select(c.cname, sum(o.amount).per(c)).to_dict()\n```")
GOOD_CODE = _extract_code(GOOD)
OSLO_SQL = ("SELECT c.cname, sum(o.amount) FROM shop_order o JOIN customer c ON o.customer_id = c.cid "
            "WHERE c.city = 'Oslo' GROUP BY c.cname ORDER BY 1")
BAD = "```python\nc = Customer.ref()\nresult = where(c.city == 'Oslo').select(c.nickname).to_dict()\n```"


def rows(records):
    return sorted(tuple(r.values()) for r in records)


@pytest.mark.parametrize("reply, code", [
    ("  x = 1\n", "x = 1"),
    ("Here:\n```python\n\n x = 1\n```\nand\n```python\ny = 2\n```", "x = 1"),
    ("```\nx = 1\n```", "x = 1"),
    ("```python   \nx = 1```", "x = 1"),
    ("```python\nx = 1", "```python\nx = 1"),
    ("```py\nx = 1\n```", "```py\nx = 1\n```"),
    ("```Python\nx = 1\n```", "```Python\nx = 1\n```"),
    ("```python x = 1\n```", "```python x = 1\n```"),
])
def test_code_is_the_first_fenced_block_or_the_whole_reply(reply, code):
    assert _extract_code(reply) == code


def test_the_prompt_and_its_retry_are_built_from_their_pieces():
    examples = [{"question": "Q1", "code": "c1", "suite": "s"}]
    history = [{"question": "H1", "code": "h1"}]
    prompt = build_prompt("Why?", "SCHEMA\n", examples, history=history)
    assert prompt.startswith(_SYSTEM_INSTRUCTIONS + "\n# Schema\nSCHEMA\n\n# Example question/code pairs")
    assert prompt.index("\nQuestion: Q1\n```python\nc1\n```\n") < prompt.index("\n# Prior turns in this")
    assert prompt.endswith("\nQuestion: H1\n```python\nh1\n```\n\n# Your question\n\nWhy?\n\n# Your code\n")
    bare = build_prompt("Why?", "S\n", [], history=[])
    assert bare == _SYSTEM_INSTRUCTIONS + "\n# Schema\nS\n\n# Your question\n\nWhy?\n\n# Your code\n"
    assert build_retry_prompt("P", "", "E") == ("P\n# Your previous attempt\n```python\n\n```\n\n# That attempt "
                                                "failed\nE\n\nWrite a corrected version. Output only the corrected "
                                                "code.\n")
    with pytest.raises(KeyError):
        build_prompt("Why?", "S", [{"question": "no code"}])


def test_an_answer_through_the_client_has_the_rows_of_its_sql(shop_model, standin, generate):
    standin.fixtures[QUESTION] = [GOOD]
    result = answer_question(shop_model, QUESTION, generate)
    assert result == NLQResult(question=QUESTION, code=GOOD_CODE, result=result.result, attempts=1)
    assert rows(result.result) == shop_model.con.execute(OSLO_SQL).fetchall()
    (body, _), = standin.requests
    assert body["max_tokens"] == 8000 and body["model"] == "claude-sonnet-5"
    assert serialize_model_schema(shop_model) in body["messages"][0]["content"]


def test_a_failed_attempt_is_retried_with_its_translated_error(shop_model, standin, generate):
    standin.fixtures[QUESTION] = [BAD, GOOD]
    result = answer_question(shop_model, QUESTION, generate)
    assert result.attempts == 2 and rows(result.result) == shop_model.con.execute(OSLO_SQL).fetchall()
    first, second = standin.prompts()
    assert second.startswith(first + "\n# Your previous attempt\n```python\n" + _extract_code(BAD) + "\n```\n")
    failure = second[second.index("# That attempt failed\n"):]
    assert "AttributeError: Customer has no property 'nickname'" in failure
    assert "Customer_" not in failure.split("\n")[1]


def test_exhausted_attempts_carry_the_last_code_and_error(shop_model, standin, generate):
    standin.fixtures[QUESTION] = ["```python\nimport os\n```", BAD, "```python\nx = 1\n```"]
    with pytest.raises(NLQGenerationError) as info:
        answer_question(shop_model, QUESTION, generate, max_retries=2)
    err = info.value
    assert str(err) == "Could not produce a valid, executable query for 3 attempt(s). Last error: " + err.last_error
    assert err.last_code == "x = 1" and err.last_error.startswith("generated code must assign its final")
    assert "Rejected by the safety validator (this code will never be allowed to run): Import is not allowed at " \
           "line 1" in standin.prompts()[1]


def test_a_negative_retry_count_makes_no_attempt(shop_model):
    with pytest.raises(NLQGenerationError) as info:
        answer_question(shop_model, QUESTION, lambda p: pytest.fail("called"), max_retries=-1)
    assert str(info.value) == "Could not produce a valid, executable query for 0 attempt(s). Last error: "
    assert (info.value.last_code, info.value.last_error) == ("", "")


def test_a_failed_generation_keeps_the_previous_code(shop_model):
    prompts, replies = [], iter([BAD, RuntimeError("service down"), GOOD])

    def generate(prompt):
        prompts.append(prompt)
        reply = next(replies)
        if isinstance(reply, Exception):
            raise reply
        return reply

    assert answer_question(shop_model, QUESTION, generate).attempts == 3
    assert "```python\n" + _extract_code(BAD) + "\n```\n\n# That attempt failed\nRuntimeError: service down" \
        in prompts[2]


def test_refusal_and_cut_off_raise_with_the_responses_fields(shop_model, standin, generate):
    from kelvo_duckdb.nlq.llm import AnthropicGenerationError

    standin.fixtures["refuse"] = [{"stop": "refusal", "text": "ignored", "thinking": "hmm"}]
    standin.fixtures["cut"] = [{"stop": "max_tokens", "text": "o = Order.", "thinking": "hmm"}]
    standin.fixtures["think"] = [{"thinking": "first I think", "text": "x = 1"}]
    with pytest.raises(AnthropicGenerationError) as info:
        generate("# Your question\n\nrefuse\n\n# Your code\n")
    assert (str(info.value), info.value.stop_reason, info.value.partial_text) == \
        ("the model declined to answer this question", "refusal", "")
    assert info.value.stop_details is not None
    with pytest.raises(AnthropicGenerationError) as info:
        generate("# Your question\n\ncut\n\n# Your code\n")
    assert str(info.value).startswith("the generated query hit the 8000-token cap before it was complete")
    assert (info.value.stop_reason, info.value.stop_details, info.value.partial_text) == \
        ("max_tokens", None, "o = Order.")
    assert generate("# Your question\n\nthink\n\n# Your code\n") == "x = 1"
    standin.fixtures[QUESTION] = [{"stop": "refusal"}, GOOD]
    result = answer_question(shop_model, QUESTION, generate)
    assert result.attempts == 2
    assert "AnthropicGenerationError: the model declined" in standin.prompts()[-1]


def test_the_service_refuses_a_request_without_its_key(standin, monkeypatch):
    anthropic = pytest.importorskip("anthropic", reason="the client library is the optional 'nlq' extra")
    from kelvo_duckdb.nlq.llm import anthropic_generate_fn

    with pytest.raises(anthropic.AuthenticationError):
        anthropic_generate_fn(api_key="wrong")("# Your question\n\nq\n\n# Your code\n")


def test_without_a_key_the_adapter_refuses_when_it_is_built(standin, monkeypatch, tmp_path):
    pytest.importorskip("anthropic", reason="the client library is the optional 'nlq' extra")
    from kelvo_duckdb.nlq.llm import anthropic_generate_fn

    for name in ("ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("HOME", str(tmp_path))
    for key in (None, ""):
        with pytest.raises(ValueError, match=r"^anthropic_generate_fn has no API key: pass api_key=\.\.\. or set "
                           r"ANTHROPIC_API_KEY in the environment"):
            anthropic_generate_fn(api_key=key)
    standin.fixtures["q"] = ["x = 1"]
    assert anthropic_generate_fn(api_key="test")("# Your question\n\nq\n\n# Your code\n") == "x = 1"
    assert standin.requests and standin.requests[0][0]["messages"][0]["content"].endswith("q\n\n# Your code\n")


def test_without_the_client_library_the_adapter_says_how_to_install_it(monkeypatch):
    monkeypatch.setitem(sys.modules, "anthropic", None)
    from kelvo_duckdb.nlq.llm import anthropic_generate_fn

    with pytest.raises(ImportError, match=r"requires the 'anthropic' package. Install it with `pip install "
                       r"kelvo-duckdb\[nlq\]`") as info:
        anthropic_generate_fn()
    assert isinstance(info.value.__cause__, ImportError)


def test_the_package_imports_no_optional_module():
    code = ("import sys, kelvo_duckdb.nlq as n; print(len(n.__all__), sorted(m for m in sys.modules if "
            "m.startswith(('anthropic', 'torch', 'sentence_transformers', 'kelvo_duckdb.nlq.'))))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip().splitlines()[-1] == ("12 ['kelvo_duckdb.nlq._native', 'kelvo_duckdb.nlq.capabilities', "
                                            "'kelvo_duckdb.nlq.corpus', "
                                            "'kelvo_duckdb.nlq.error_translation', 'kelvo_duckdb.nlq.pipeline', "
                                            "'kelvo_duckdb.nlq.sandbox', 'kelvo_duckdb.nlq.schema']")


@pytest.fixture
def shop_file(tmp_path):
    path = str(tmp_path / "shop.duckdb")
    shop.fill(shop.declare(kd.Model(db_path=path))).con.close()
    return path


def test_an_isolated_answer_has_the_same_rows(shop_file, standin, generate):
    reader = shop.rebuild(duckdb.connect(shop_file, read_only=True, config={"allow_unsigned_extensions": "true"}))
    try:
        standin.fixtures[QUESTION] = [GOOD]
        result = answer_question(reader, QUESTION, generate, db_path=shop_file, rebuild_model_fn=shop.rebuild)
        assert rows(result.result) == reader.con.execute(OSLO_SQL).fetchall()
    finally:
        reader.con.close()


def test_isolation_is_refused_where_no_child_could_read(shop_file, shop_model):
    with pytest.raises(ValueError, match="in-memory database"):
        answer_question(shop_model, QUESTION, lambda p: GOOD, db_path=":memory:", rebuild_model_fn=shop.rebuild)
    writer = kd.Model(db_path=shop_file)
    try:
        with pytest.raises(ValueError, match="holds it read-write.*open the model read-only"):
            answer_question(writer, QUESTION, lambda p: GOOD, db_path=shop_file, rebuild_model_fn=shop.rebuild)
    finally:
        writer.con.close()


def test_the_client_library_is_imported_when_the_first_prompt_is_sent(standin):
    # In a fresh interpreter: an adapter built with a key at hand (as a module may build it at import,
    # which the isolated child then reads) imports nothing until it sends.
    import subprocess
    import sys

    pytest.importorskip("anthropic", reason="the client library is the optional 'nlq' extra")
    standin.fixtures["q"] = ["x = 1"]
    code = ("import sys\nfrom kelvo_duckdb.nlq.llm import anthropic_generate_fn\n"
            "generate = anthropic_generate_fn()\nprint('anthropic' in sys.modules)\n"
            "print(generate('# Your question\\n\\nq\\n\\n# Your code\\n'))\nprint('anthropic' in sys.modules)\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.stdout.splitlines()[-3:] == ["False", "x = 1", "True"], done.stderr
