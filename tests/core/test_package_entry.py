import subprocess
import sys

import kelvo_duckdb

# The package's public names, in the order its __all__ keeps them.
PUBLIC_ORDER = [
    "Parameter", "Model", "Concept", "concept_union", "Property", "ForeignKey", "JoinTable", "Relationship",
    "Float", "Integer", "Int", "Int64", "Bool", "data", "New", "rank_asc", "rank_desc", "Decimal", "String",
    "Boolean", "Date", "DateTime", "Number", "Any", "select", "where", "define", "require", "not_", "not_sql",
    "union", "concat", "intersect", "except_", "alias", "distinct", "strings", "math", "datetime", "aggregates",
    "alglib", "regex", "numbers", "constraints", "list_module", "struct_module", "json_module", "blob_module",
    "bitstring_module", "map_module", "union_module", "geometry_module", "enum_module", "system_module",
    "Catalog", "per", "Graph", "path", "Semiring", "TROPICAL", "VITERBI", "SPANNING", "least", "greatest",
    "log10", "log2", "md5", "sha256", "fivm_bulk_load",
]


def test_all_lists_bound_names_in_order_without_repeats():
    names = kelvo_duckdb.__all__
    assert len(names) == len(set(names))
    for name in names:
        assert hasattr(kelvo_duckdb, name), name
    fixed = [n for n in names if n in PUBLIC_ORDER]
    assert fixed == sorted(fixed, key=PUBLIC_ORDER.index)
    assert "Model" in names


def test_star_import_binds_exactly_all():
    ns = {}
    exec("from kelvo_duckdb import *", ns)
    ns.pop("__builtins__")
    assert sorted(ns) == sorted(kelvo_duckdb.__all__)


def fresh_interpreter(code):
    """The lines `code` prints in a new interpreter, without the engine loader's line."""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    return [line for line in out.splitlines() if not line.startswith("LOADED VESK FROM: ")]


def test_import_opens_no_database_and_sets_no_active_model():
    code = (
        "import duckdb\n"
        "opened = []\n"
        "real = duckdb.connect\n"
        "duckdb.connect = lambda *a, **k: opened.append(a) or real(*a, **k)\n"
        "import kelvo_duckdb\n"
        "from kelvo_duckdb.query import get_active_model\n"
        "try:\n    get_active_model()\nexcept ValueError as e:\n    print(e)\n"
        "print(len(opened))\n"
        "kelvo_duckdb.Model(require_extension=False)\n"
        "print(len(opened))\n"
    )
    lines = fresh_interpreter(code)
    # the counter is live: building a model does open one
    assert lines == ["No active Model defined. Initialize a Model first.", "0", "1"]


def test_path_is_the_function_over_the_active_model():
    code = (
        "import kelvo_duckdb, sys, types\n"
        "assert callable(kelvo_duckdb.path) and not isinstance(kelvo_duckdb.path, types.ModuleType)\n"
        "import kelvo_duckdb.path\n"
        "assert not isinstance(kelvo_duckdb.path, types.ModuleType)\n"
        "try:\n    kelvo_duckdb.path(1)\nexcept ValueError as e:\n    print(e)\n"
        "m = kelvo_duckdb.Model(require_extension=False)\n"
        "m.path = lambda *a: ('path', a)\n"
        "print(kelvo_duckdb.path(1, 2))\n"
    )
    lines = fresh_interpreter(code)
    assert lines == ["No active Model defined. Initialize a Model first.", "('path', (1, 2))"]
