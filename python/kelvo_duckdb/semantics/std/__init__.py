import importlib as _importlib
import pkgutil as _pkgutil  # noqa: F401  (the walk's records are pkgutil's)
import sys as _sys

from kelvo_duckdb import std as _std
from kelvo_duckdb.std import *  # noqa: F401,F403
from kelvo_duckdb.std import __all__ as _std_all
from kelvo_duckdb._facade import iter_submodules as _iter_submodules

# Each submodule under this package's name is the library's very module, never a second copy.
for _info in _iter_submodules(_std):
    _mod = _importlib.import_module(_std.__name__ + "." + _info.name)
    _sys.modules[__name__ + "." + _info.name] = _mod
    globals().setdefault(_info.name, _mod)

# `list` is the submodule by now.
__all__ = [*_std_all]
