from kelvo_duckdb import *  # noqa: F401,F403
from kelvo_duckdb import __all__ as _core_all
from . import inspect
from . import reasoners
from . import std

__all__ = list(_core_all) + ["inspect", "reasoners", "std"]
