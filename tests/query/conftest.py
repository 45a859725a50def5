"""TEST-ONLY STAND-IN for the compiler driver, which its own branch builds: `compile_query`,
`canonical_plan_cache_key`, `canonicalize_traversal_vars`, `clone_query` and
`get_projection_columns`, installed on their modules for the tests of this folder only. Drop it
once the driver has landed."""

import importlib
import sys
import types

import pytest

from kelvo_duckdb.compiler.ast_serializer_query import serialize_query
from kelvo_duckdb.compiler.sql_postprocess import postprocess_sql
from kelvo_duckdb.query import Query, UnionQuery


def _clone(q):
    if isinstance(q, UnionQuery):
        copy = UnionQuery([_clone(m) for m in q.queries], q.set_op)
        copy.projections = list(q.projections)
        return copy
    copy = Query(q.model)
    copy.filters = list(q.filters)
    copy.projections = list(q.projections)
    for name in ("_graph_ctes", "grouping", "_is_rollup", "_allow_cross_join"):
        if name in q.__dict__:
            setattr(copy, name, q.__dict__[name])
    return copy


def _compile(query, for_sql_text=False):
    from kelvo_duckdb.compiler.catalog_sync import sync_catalog_to_cpp

    model = query.model
    sync_catalog_to_cpp(model)
    text = serialize_query(_clone(query))
    sql = model.con.execute("SELECT vesk_compile_ast(?)", [text]).fetchone()[0]
    return postprocess_sql(sql)


def _projection_columns(query):
    cur = query.model.con.execute("SELECT * FROM (" + _compile(query) + ") LIMIT 0")
    return [d[0] for d in cur.description if not d[0].startswith("__")]


STANDIN = {
    "kelvo_duckdb.compiler.main": {"compile_query": _compile},
    "kelvo_duckdb.compiler.alias_canon": {"canonical_plan_cache_key": lambda q, ser: "r\0" + ser(q)},
    "kelvo_duckdb.compiler.traversal_canon": {"canonicalize_traversal_vars": lambda q: None},
    "kelvo_duckdb.compiler.ast_clone": {"clone_query": _clone},
    "kelvo_duckdb.compiler.utils": {"get_projection_columns": _projection_columns},
}


@pytest.fixture(autouse=True)
def driver_standin(monkeypatch):
    for name, functions in STANDIN.items():
        try:
            module = importlib.import_module(name)
        except ImportError:
            module = types.ModuleType(name)
            monkeypatch.setitem(sys.modules, name, module)
        for attr, fn in functions.items():
            if not hasattr(module, attr):
                monkeypatch.setattr(module, attr, fn, raising=False)
