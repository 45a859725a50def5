"""What help() and pydoc show of the modelling language's classes: their docstrings and every public
method's, not bare signatures."""

import pydoc

import pytest

import kelvo_duckdb as kd
from kelvo_duckdb.query import Query


def public_methods(cls):
    return [name for name, value in vars(cls).items() if not name.startswith("_") and callable(value)]


@pytest.mark.parametrize("cls", [kd.Model, Query], ids=lambda c: c.__name__)
def test_help_shows_the_class_and_method_docstrings(cls):
    text = pydoc.render_doc(cls, renderer=pydoc.plaintext)
    assert cls.__doc__ and cls.__doc__.splitlines()[0] in text
    methods = public_methods(cls)
    assert len(methods) > 5
    for name in methods:
        doc = pydoc.getdoc(vars(cls)[name])
        assert doc, f"{cls.__name__}.{name} shows no docstring in help()"
        # the sentence after the signature line reaches the rendered page
        assert doc.splitlines()[-1] in text


def test_help_of_the_model_says_what_exec_gql_is():
    text = pydoc.render_doc(kd.Model, renderer=pydoc.plaintext)
    assert kd.Model.exec_gql is kd.Model.exec_sql
    assert any("exec_gql" in line and "exec_gql =" not in line for line in text.splitlines())


def test_help_of_a_graphs_constructor_documents_each_parameter_and_runs_its_example():
    import inspect
    import re

    doc = pydoc.getdoc(kd.Graph.__init__)
    text = pydoc.render_doc(kd.Graph, renderer=pydoc.plaintext)
    parameters = re.findall(r"(\w+)(?=:| = |,|\))", doc.splitlines()[0].split("(", 1)[1])
    named = ["model", "directed", "weighted", "aggregator", "node_concept", "edge_concept", "edge_src_relationship",
             "edge_dst_relationship", "edge_weight_relationship"]
    assert [p for p in parameters if p in named] == named
    for name in named:
        assert re.search(rf"^(?:\w+, )?{name}(?:, \w+)?: \S", doc, re.M), f"{name} is not documented"
    assert "edge_concept=link" in doc and doc.splitlines()[-1] in text
    # The example, as written, gives a graph over its own edges.
    example = inspect.cleandoc("\n".join(line for line in doc.splitlines() if line.startswith("    ")))
    model = kd.Model("help_example")
    person = model.Concept("Person", identify_by={"pid": kd.Integer})
    person.follows = model.Relationship(f"{person} follows {person:followee}")
    model.define(*[person.new(pid=i) for i in range(3)])
    model.define(person.follows(person.lookup(pid=0), person.lookup(pid=1)),
                 person.follows(person.lookup(pid=1), person.lookup(pid=2)))
    scope = {"model": model, "Person": person, "Graph": kd.Graph, "x": person.ref("x"), "y": person.ref("y")}
    exec(example, scope)
    assert scope["g"].num_edges().to_df()["var_0"].tolist() == [2]
    model.con.close()
