"""A natural-language question answered end to end on TPC-H at scale factor 0.01, through the real
client against the local language-model stand-in.

Fifty fixture questions, each answered by code that compiles a query the model has not seen (the
plan cache never hits). For each, `answer_question` is timed whole and the stand-in's own recorded
handling time is taken off, which leaves what the library and the client cost; beside it, the bare
client call (the adapter sending the same prompt) minus the same service time, and the SQL each
answer ran, executed straight on the model's connection into a frame (the database's own share of
the round trip, which any road pays; its rows must be the answer's). Prints the median and p90 of
each. Target: the library's median and p90 under 20 ms per question.

Run: .venv/bin/python bench/nlq.py [rounds]
"""
import itertools
import os
import statistics
import sys
import time

from llm_standin import LLMStandin
from tpch_model import tpch_model

TARGET_MS = 20.0
COLUMNS = ("c_name", "c_phone", "c_mktsegment", "c_address", "c_comment")
AGGREGATES = ("count(o)", "sum(o.o_totalprice)", "avg(o.o_totalprice)", "min(o.o_totalprice)",
              "max(o.o_totalprice)")
REGIONS = ("EUROPE", "ASIA")


def fixtures():
    """Fifty questions and the code that answers each, every one a different query shape."""
    out = {}
    for column, aggregate, region in itertools.product(COLUMNS, AGGREGATES, REGIONS):
        question = f"Per customer {column} in {region}, what is the {aggregate} of their orders?"
        code = ("c = Customer.ref()\no = Order.ref()\nn = Nation.ref()\nr = Region.ref()\n"
                f"result = where(o.customer == c, c.nation == n, n.region == r, r.r_name == '{region}')"
                f".select(c.{column}, {aggregate}.per(c).alias('v')).to_dict()")
        out[question] = ["```python\n" + code + "\n```"]
    return out


def answer_sql(model, code):
    """The SQL of the query the code materialises, compiled by the library outside any run."""
    from kelvo_duckdb.nlq.sandbox import build_restricted_namespace

    namespace = build_restricted_namespace(model)
    exec(code.replace(".to_dict()", ".to_sql()"), namespace)
    return namespace["result"]


def rows_of(records):
    return sorted(tuple(str(v) for v in r.values()) for r in records)


def p90(values):
    return sorted(values)[max(0, int(len(values) * 0.9 + 0.5) - 1)]


def main(rounds=1):
    from kelvo_duckdb.nlq import answer_question
    from kelvo_duckdb.nlq.llm import anthropic_generate_fn

    model = tpch_model(0.01).model
    standin = LLMStandin(fixtures())
    os.environ["ANTHROPIC_BASE_URL"] = standin.start()
    os.environ["ANTHROPIC_API_KEY"] = "test"
    generate = anthropic_generate_fn()
    library, client, database = [], [], []
    try:
        for _ in range(rounds):
            model.con.execute("SELECT 1")
            for question, replies in standin.fixtures.items():
                before = len(standin.requests)
                start = time.perf_counter()
                answer = answer_question(model, question, generate)
                spent = time.perf_counter() - start
                assert answer.attempts == 1 and answer.result, question
                library.append(spent - sum(s for _, s in standin.requests[before:]))
                prompt = standin.prompts()[-1]
                start = time.perf_counter()
                generate(prompt)
                client.append(time.perf_counter() - start - standin.requests[-1][1])
                sql = answer_sql(model, replies[0].split("```python\n")[1].split("\n```")[0])
                start = time.perf_counter()
                frame = model.con.execute(sql).df()
                database.append(time.perf_counter() - start)
                assert rows_of(frame.convert_dtypes().to_dict(orient="records")) == rows_of(answer.result), question
    finally:
        standin.stop()
        model.con.close()
    ms = lambda v: v * 1e3  # noqa: E731
    print(f"answer_question minus the service: median {ms(statistics.median(library)):.2f} ms, "
          f"p90 {ms(p90(library)):.2f} ms over {len(library)} questions (target < {TARGET_MS:.0f} ms)")
    print(f"bare client call minus the service: median {ms(statistics.median(client)):.2f} ms, "
          f"p90 {ms(p90(client)):.2f} ms")
    print(f"the answers' SQL run directly into a frame: median {ms(statistics.median(database)):.2f} ms, "
          f"p90 {ms(p90(database)):.2f} ms")
    ok = ms(statistics.median(library)) < TARGET_MS and ms(p90(library)) < TARGET_MS
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(*(int(a) for a in sys.argv[1:])))
