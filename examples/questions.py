"""Questions in plain language, answered through the language-model client against the local
stand-in of the service (bench/llm_standin.py), which replies to the shipped examples' questions
with their code: no network and no key needed."""
import os
import sys

import pandas as pd

import kelvo_duckdb as kd
from kelvo_duckdb import Float, Integer, String
from kelvo_duckdb.nlq import answer_question
from kelvo_duckdb.nlq.corpus import load_corpus
from kelvo_duckdb.nlq.llm import anthropic_generate_fn

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
from llm_standin import LLMStandin, fixtures_from_examples  # noqa: E402

# The quick start's model, which the shipped examples are written over.
model = kd.Model()
model.con.execute("CREATE TABLE customer (cid INTEGER, name VARCHAR, city VARCHAR)")
model.con.execute("INSERT INTO customer VALUES (1, 'Ada', 'Oslo'), (2, 'Bo', 'Rome'), (3, 'Cy', 'Oslo')")
Customer = model.Concept("Customer", identify_by={"cid": Integer})
model.Property(f"{Customer} has {String:name}")
model.Property(f"{Customer} lives in {String:city}")
model.Relationship(f"{Customer} refers {Customer:referred}")
Order = model.Concept("Order", identify_by={"oid": Integer})
model.Property(f"{Order} placed by {Customer:customer}")
model.Property(f"{Order} totals {Float:total}")
orders = model.data(pd.DataFrame({"oid": [10, 11, 12, 13], "cid": [1, 1, 2, 3], "total": [30.0, 12.5, 99.0, 7.0]}))
model.define(Order.new(oid=orders.oid, customer=Customer.lookup(cid=orders.cid), total=orders.total))

standin = LLMStandin(fixtures_from_examples())
os.environ["ANTHROPIC_BASE_URL"] = standin.start()
try:
    generate = anthropic_generate_fn(api_key=standin.api_key)
    corpus_path = os.path.join(os.path.dirname(kd.__file__), "nlq", "examples", "few_shot.json")
    corpus = load_corpus(corpus_path)
    for question in ["Which customers live in Oslo?", "What is each customer's biggest order?"]:
        answer = answer_question(model, question, generate, corpus=corpus, base_dir=os.path.dirname(corpus_path),
                                 suites=["quickstart"])
        print("--", question)
        print(answer.code)
        for row in sorted(answer.result, key=lambda r: r["name"]):
            print("  ", row)
finally:
    standin.stop()
