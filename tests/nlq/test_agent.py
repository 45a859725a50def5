"""The agent: the session's look-ups, the command parsing, and the loop on scripted replies
(also through the client and the stand-in)."""

import pytest

from kelvo_duckdb.nlq.agent import (_PROTOCOL, AgentError, AgentResult, AgentSession, _parse, answer_question_agentic,
                                    find_skills_dir)

ANSWER = ("ANSWER\n```python\nc = Customer.ref()\nresult = where(c.city == 'Oslo').select(c.cname).to_dict()\n```")
OSLO = [{"cname": "Ada"}, {"cname": "Cy"}]


@pytest.fixture
def skills(tmp_path):
    root = tmp_path / "skills"
    for name, body in {"vesk-kelvo-querying": "Q" * 50, "zeta-notes": "zeta body"}.items():
        (root / name).mkdir(parents=True)
        (root / name / "SKILL.md").write_text(body, encoding="utf-8")
    (root / "no-file").mkdir()
    (root / "dir-file" / "SKILL.md").mkdir(parents=True)
    return str(root)


def test_the_skills_directory_is_named_or_found_upward(tmp_path, skills, monkeypatch):
    deep = tmp_path / "a" / "b" / "c" / "d" / "e" / "f"
    deep.mkdir(parents=True)
    monkeypatch.delenv("VESK_SKILLS_DIR", raising=False)
    assert find_skills_dir(str(deep / "x.py")) is None  # six candidates: f, e, d, c, b, a
    assert find_skills_dir(str(deep.parent / "x.py")) == skills
    monkeypatch.setenv("VESK_SKILLS_DIR", str(tmp_path / "missing"))
    assert find_skills_dir(str(tmp_path / "f.py")) == skills
    monkeypatch.setenv("VESK_SKILLS_DIR", str(deep))
    assert find_skills_dir(str(tmp_path / "f.py")) == str(deep)


def test_skills_are_listed_resolved_leniently_and_cached_by_their_name(shop_model, skills, tmp_path):
    session = AgentSession(shop_model, skills_dir=skills)
    assert session.list_skills() == ["vesk-kelvo-querying", "zeta-notes"]
    assert session.read_skill("kelvo-querying") == "Q" * 50 and session.read_skill("") == "Q" * 50
    assert session.read_skill("zeta") == "zeta body"
    (tmp_path / "skills" / "zeta-notes" / "SKILL.md").write_text("changed")
    assert session.read_skill("zeta-notes") == "zeta body"  # cached under the resolved name
    assert session.read_skill("zeta") == "changed"  # an approximate name reads the file again
    assert session.read_skill("zeta-notes") == "changed"
    assert session.read_skill("nothing") == "no such skill 'nothing'. Available: vesk-kelvo-querying, zeta-notes"
    bare = AgentSession(shop_model, skills_dir="")
    assert bare.list_skills() == [] and bare.read_skill("x") == "(no skills directory available on this installation)"


def test_concepts_are_described_and_sampled_from_this_model(shop_model):
    session = AgentSession(shop_model, skills_dir="")
    order = "Concept Order\n    Order.oid\n    Order.customer -> Customer   (relationship)\n    Order.amount"
    assert session.describe_concept("Order") == order
    assert session.describe_concept("order") == order and session.describe_concept("Ordr") == order
    assert session.describe_concept("Zebra") == "no concept named 'Zebra'. This model has: Customer, Order"
    assert session.concept_digest() == "Concepts in this model (use DESCRIBE for one's properties):\nCustomer, Order"
    assert session.sample_rows("Customer", 0) == "cid | cname | city\n1 | Ada | Oslo"
    assert session.sample_rows("Order", 50).count("\n") == 4
    assert session.sample_rows("Order", 1) == "oid | customer | amount\n10 | 1 | 5.0"  # by the members' names
    # A column the model leaves out is no more in a sample than in the schema.
    shop_model.con.execute("ALTER TABLE customer ADD COLUMN secret VARCHAR DEFAULT 'hidden'")
    assert session.sample_rows("Customer", 0) == "cid | cname | city\n1 | Ada | Oslo"
    assert session.sample_rows("Nope") == "no concept named 'Nope'"
    shop_model.con.execute("INSERT INTO customer (cid, cname, city) VALUES (4, NULL, '" + "x" * 30 + "')")
    assert session.sample_rows("Customer", 10).splitlines()[-1] == "4 | NULL | " + "x" * 28
    shop_model.con.execute("DELETE FROM shop_order")
    assert session.sample_rows("Order") == "shop_order is empty"
    shop_model.con.execute('CREATE TABLE "odd""name" (OID INT, a INT)')
    shop_model.concept_index["Order"].table_name = 'odd"name'
    assert session.sample_rows("Order") == 'odd"name is empty'  # quoted as an identifier
    shop_model.con.execute('DROP TABLE "odd""name"')
    shop_model.con.execute('CREATE TABLE "odd""name" (a INT)')
    assert session.sample_rows("Order") == 'Order declares no member stored in odd"name'
    shop_model.concept_index["Order"].table_name = "gone"
    assert session.sample_rows("Order").startswith("could not read gone: Catalog Error: Table with name gone")


@pytest.mark.parametrize("reply, parsed", [
    ("DESCRIBE Order\nthen ANSWER x", ("DESCRIBE", "Order", "then ANSWER x")),
    ("\n\n   SAMPLE  Customer 5  \n", ("SAMPLE", "Customer 5", "")),
    ("I will DESCRIBE Order", (None, "", "")),
    ("describe Order", (None, "", "")),
    ("TRYING things", (None, "", "")),
    ("TRY\n```python\nresult = q\n```\nafter", ("TRY", "", "result = q")),
    ("TRY result = q", ("TRY", "result = q", "")),
])
def test_the_first_command_line_wins(reply, parsed):
    assert _parse(reply) == parsed


def scripted(*replies):
    prompts = []
    it = iter(replies)

    def generate(prompt):
        prompts.append(prompt)
        return next(it)

    generate.prompts = prompts
    return generate


def test_a_loop_looks_up_tries_and_answers(shop_model, skills):
    session = AgentSession(shop_model, skills_dir=skills)
    try_code = ANSWER.replace("ANSWER", "TRY", 1)
    gen = scripted("DESCRIBE Customer", "SAMPLE Customer 2", try_code, ANSWER)
    result = answer_question_agentic("Who lives in Oslo?", gen, session)
    assert isinstance(result, AgentResult) and result.result == OSLO and result.steps == 4
    assert [t["command"] for t in result.trace] == ["DESCRIBE Customer", "SAMPLE Customer 2", "TRY", "ANSWER"]
    assert result.trace[2]["observation"] == "2 row(s)" and result.skills_read == ["vesk-kelvo-querying"]
    assert gen.prompts[0] == "\n\n---\n\n".join([
        _PROTOCOL, "Reference available: READ vesk-kelvo-querying", session.concept_digest(),
        "Question: Who lives in Oslo?"
    ])
    assert gen.prompts[2].endswith("SAMPLE Customer 2\n\ncid | cname | city\n1 | Ada | Oslo\n2 | Bo | Rome")
    assert "That ran and returned 2 row(s). Re-issue it as ANSWER" in gen.prompts[3]
    assert _PROTOCOL.splitlines()[3].index("the full") == 28


def test_repeats_nudge_and_failures_are_shown_until_the_loop_gives_up(shop_model, skills):
    session = AgentSession(shop_model, skills_dir=skills)
    bad = "ANSWER\nc = Customer.ref()\nresult = where(c.town == 'Oslo').select(c.cname).to_dict()"
    gen = scripted("READ kelvo", "READ kelvo", "hmm", "READ Customer", "READ kelvo", "ANSWER", bad)
    with pytest.raises(AgentError) as info:
        answer_question_agentic("Q", gen, session, max_steps=7, observation_limit=10)
    err = info.value
    assert (str(err), err.steps) == ("no answer after 7 steps", 7)
    assert err.last_code == bad.split("\n", 1)[1] and "Customer has no property 'town'" in err.last_error
    first_nudge, second_nudge = gen.prompts[2].split("\n\n---\n\n")[-1], gen.prompts[5].split("\n\n---\n\n")[-1]
    assert first_nudge == "You already ran `READ kelvo`. It said:\n\nQQQQQQQQQQ\n\nIssue a *different* command."
    assert second_nudge.endswith("Issue a *different* command. You have enough to answer: write ANSWER followed by "
                                 "Kelvo that binds `result` and ends in .to_dict().")
    assert "hmm\n\nNo command found." in gen.prompts[3]
    assert gen.prompts[4].endswith("READ Customer\n\nCustomer i")
    assert gen.prompts[6].endswith("ANSWER\n\nANSWER needs the Kelvo on the lines after it. Write the command, then "
                                   "the code, ending in `result = <query>.to_dict()`.")
    with pytest.raises(AgentError, match="^no answer after 0 steps$"):
        answer_question_agentic("Q", lambda p: pytest.fail("called"), session, max_steps=0)


def test_the_agent_through_the_client_and_the_stand_in(shop_model, standin, generate):
    standin.fixtures["Who lives in Oslo?"] = [{"thinking": "look first", "text": "DESCRIBE Customer"}, ANSWER]
    result = answer_question_agentic("Who lives in Oslo?", generate, AgentSession(shop_model, skills_dir=""),
                                     seed_skill=None)
    assert result.result == OSLO and result.steps == 2 and result.skills_read == []
    assert "Reference available" not in standin.prompts()[0]
