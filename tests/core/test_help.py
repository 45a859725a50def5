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
