from . import _kelvo  # noqa: F401  (loads the C++ library and makes its modules importable)
from ._entry import Decimal
from .catalog import Catalog
from .concept import Concept
from .model import Model
from .parameter import Parameter
from .types import Any, Boolean, Date, DateTime, Float, Integer, Number, String

Int = Integer
Int64 = Integer
Bool = Boolean

__all__ = [
    "Parameter", "Model", "Concept", "Float", "Integer", "Int", "Int64", "Bool", "Decimal", "String", "Boolean", "Date", "DateTime",
    "Number", "Any", "Catalog",
]
