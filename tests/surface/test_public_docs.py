"""Every public name a user reaches from the package root says in help() what it does."""

import inspect
import types

import pytest

import kelvo_duckdb as kd
from kelvo_duckdb.query import Query


def _doc_body(fn):
    lines = (inspect.getdoc(fn) or "").splitlines()
    # nanobind puts the signature line first; it is not documentation
    name = getattr(fn, "__name__", "")
    if lines and "(" in lines[0] and (lines[0].startswith(name + "(") or "->" in lines[0]):
        lines = lines[1:]
    return "\n".join(lines).strip()


def _public_callables():
    found = {}
    owners = [(n, getattr(kd, n)) for n in kd.__all__] + [("Query", Query)]
    for owner_name, owner in owners:
        if isinstance(owner, types.ModuleType):
            continue
        if isinstance(owner, type):
            for m in dir(owner):
                if m.startswith("_") or isinstance(inspect.getattr_static(owner, m), property):
                    continue
                fn = getattr(owner, m, None)
                if callable(fn):
                    found[f"{owner_name}.{m}"] = fn
        elif callable(owner):
            found[owner_name] = owner
    return found


PUBLIC = _public_callables()


def test_the_walk_reaches_the_main_entry_points():
    for name in ("Model.Concept", "Model.where", "Query.to_df", "Query.to_sql", "Concept.ref", "concept_union"):
        assert name in PUBLIC


@pytest.mark.parametrize("name", sorted(PUBLIC))
def test_public_callable_has_a_signature_and_a_docstring(name):
    fn = PUBLIC[name]
    inspect.signature(fn)
    assert _doc_body(fn), f"{name} has no docstring"
