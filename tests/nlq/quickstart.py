"""The README's first model, the one the package's worked examples are written over: its code run as
it stands, and the referrals between its customers as a graph."""

import contextlib
import io
import pathlib
import re

import kelvo_duckdb as kd

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def readme_model():
    text = README.read_text()
    section = text[text.index("## Set-up and a first model"):]
    code = re.search(r"```python\n(.*?)```", section[:section.index("\n## ", 1)], re.S).group(1)
    namespace = {}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(compile(code, str(README), "exec"), namespace)
    return namespace["model"]


def referrals(model):
    """A directed graph over the customers with an edge for each referral."""
    customer = model.concept_index["Customer"]
    graph = kd.Graph(model, directed=True, weighted=False, node_concept=customer)
    c, d = customer.ref(), customer.ref()
    for pair in model.where(c.referred == d).select(c.cid.alias("a"), d.cid.alias("b")).to_dict():
        model.define(graph.Edge.new(src=customer.lookup(cid=pair["a"]), dst=customer.lookup(cid=pair["b"])))
    return graph
