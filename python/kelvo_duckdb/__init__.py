from . import _kelvo  # noqa: F401  (loads the C++ library and makes its modules importable)
from .model import Model

__all__ = ["Model"]
