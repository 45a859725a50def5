import importlib
import subprocess
import sys

import pytest

import kelvo_duckdb


def test_cpp_submodules_import_by_dotted_path():
    import kelvo_duckdb._testing.nested as nested
    from kelvo_duckdb._testing.nested import target

    assert nested.__name__ == "kelvo_duckdb._testing.nested"
    assert target is nested.target and target() == "original"
    assert sys.modules["kelvo_duckdb._testing.nested"] is nested
    assert kelvo_duckdb._testing.nested is nested
    assert importlib.import_module("kelvo_duckdb._testing") is kelvo_duckdb._testing


def test_registered_parent_is_a_package_and_leaf_is_not():
    import kelvo_duckdb._testing.nested as nested

    assert hasattr(kelvo_duckdb._testing, "__path__")
    assert not hasattr(nested, "__path__")
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("kelvo_duckdb._testing.nested.missing")
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("kelvo_duckdb._testing.no_such_module")


def test_import_needs_no_optional_package():
    optional = ["torch", "torch_geometric", "onnx", "onnxruntime", "sentence_transformers", "tabicl", "shap", "anthropic"]
    code = (
        "import sys\n"
        f"for name in {optional!r}:\n"
        "    sys.modules[name] = None  # any import of it now fails\n"
        "import kelvo_duckdb, kelvo_duckdb._testing\n"
        f"print(sorted(n for n in {optional!r} if sys.modules.get(n) is not None))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"
