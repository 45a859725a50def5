"""The facade package: the root's very objects under a second layout, the standard library's
modules under the facade's dotted names, and what importing it loads."""

import subprocess
import sys
import types

import pytest

import kelvo_duckdb
import kelvo_duckdb.semantics as facade
import kelvo_duckdb.semantics.std as fstd
import kelvo_duckdb.std as std

STD_ALL = ["paths", "strings", "math", "datetime", "aggregates", "alglib", "regex", "numbers", "constraints",
           "list_module", "struct_module", "json_module", "blob_module", "bitstring_module", "map_module",
           "union_module", "geometry_module", "enum_module", "system_module"]
RENAMED = {"list": "list_module", "struct": "struct_module", "json": "json_module", "blob": "blob_module",
           "bitstring": "bitstring_module", "map": "map_module", "union": "union_module",
           "geometry": "geometry_module", "system": "system_module"}


def run_fresh(code):
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.split()


def test_every_root_name_is_the_roots_object():
    assert all(getattr(facade, n) is getattr(kelvo_duckdb, n) for n in kelvo_duckdb.__all__)
    assert facade.Model is kelvo_duckdb.Model and facade.select is kelvo_duckdb.select
    assert facade._core_all is kelvo_duckdb.__all__
    assert facade.__all__ is not kelvo_duckdb.__all__
    assert facade.__all__ == kelvo_duckdb.__all__ + ["inspect", "reasoners", "std"]
    assert facade.__doc__ is None


def test_a_star_import_binds_the_export_list():
    star = {}
    exec("from kelvo_duckdb.semantics import *", star)
    assert sorted(k for k in star if k != "__builtins__") == sorted(facade.__all__)


def test_the_reasoner_modules():
    star = {}
    exec("from kelvo_duckdb.semantics.reasoners import *", star)
    assert [k for k in star if k != "__builtins__"] == ["graph", "prescriptive", "predictive"]
    for name in ("graph", "prescriptive", "predictive"):
        module = sys.modules["kelvo_duckdb.semantics.reasoners." + name]
        source = sys.modules["kelvo_duckdb.reasoners." + name]
        assert getattr(facade.reasoners, name) is module
        assert "kelvo_duckdb.reasoners." + name in sys.modules
        # A reasoner's facade offers exactly the names the reasoner offers (its __all__, else its
        # public names other than its modules), as the same objects.
        offered = getattr(source, "__all__", None)
        names = list(offered) if offered is not None else [
            n for n, v in vars(source).items() if not n.startswith("_") and not isinstance(v, types.ModuleType)]
        assert sorted(n for n in vars(module) if not n.startswith("_")) == sorted(names)
        assert getattr(module, "__all__", None) == offered
        assert all(getattr(module, n) is getattr(source, n) for n in names)


@pytest.mark.parametrize("short", sorted(RENAMED))
def test_renamed_standard_modules_are_one_object(short):
    module = sys.modules["kelvo_duckdb.std." + short]
    assert sys.modules["kelvo_duckdb.semantics.std." + short] is module
    assert getattr(fstd, short) is module and getattr(fstd, RENAMED[short]) is module


def test_the_standard_library_facade():
    assert fstd.__all__ == STD_ALL and fstd.__all__ is not std.__all__ and fstd._std_all is std.__all__
    assert fstd._std is std
    assert all(getattr(fstd, n) is getattr(std, n) for n in STD_ALL)
    star = {}
    exec("from kelvo_duckdb.semantics.std import *", star)
    assert sorted(k for k in star if k != "__builtins__") == sorted(STD_ALL)
    registered = sorted(k.rsplit(".", 1)[1] for k in sys.modules if k.startswith("kelvo_duckdb.semantics.std."))
    assert len(registered) == 20 and "re" in registered and "re" not in std.__all__
    import kelvo_duckdb.semantics.std.re as facade_re
    import kelvo_duckdb.semantics.std.strings as facade_strings

    assert facade_re is sys.modules["kelvo_duckdb.std.re"] and facade_strings is std.strings


def test_the_walk_reports_each_submodule_once():
    from kelvo_duckdb._facade import iter_submodules

    found = [info.name for info in iter_submodules(std)]
    assert len(found) == len(set(found)) == 20
    assert set(found) == set(STD_ALL) - set(RENAMED.values()) | set(RENAMED) | {"re"}


def test_the_root_alone_does_not_load_the_facade():
    loaded = run_fresh(
        "import sys, kelvo_duckdb\n"
        "print(*(n for n in ('kelvo_duckdb.semantics', 'kelvo_duckdb.reasoners.predictive',\n"
        "                    'kelvo_duckdb.reasoners.prescriptive') if n in sys.modules))\n"
        "import kelvo_duckdb.semantics\n"
        "print('after', *(n for n in ('kelvo_duckdb.reasoners.predictive', 'kelvo_duckdb.reasoners.prescriptive')\n"
        "                 if n in sys.modules))")
    assert loaded == ["after", "kelvo_duckdb.reasoners.predictive", "kelvo_duckdb.reasoners.prescriptive"]


def test_the_facade_imports_without_the_optional_packages():
    optional = ["torch", "torch_geometric", "onnx", "onnxruntime", "sentence_transformers", "tabicl", "shap",
                "anthropic"]
    out = run_fresh(
        "import sys\n"
        f"for name in {optional!r}:\n"
        "    sys.modules[name] = None\n"
        "import kelvo_duckdb.semantics as s\n"
        "import kelvo_duckdb.semantics.std.json, kelvo_duckdb.semantics.inspect\n"
        "print(s.__all__[-1], s.inspect.schema.__name__)")
    assert out == ["std", "schema"]
