from . import _kelvo  # noqa: F401  (loads the C++ library and makes its modules importable)
from ._entry import Decimal
from .catalog import Catalog
from .concept import Concept
from .model import Model
from .parameter import Parameter
from .property import ForeignKey, Property
from .relationship import JoinTable, Relationship
from .types import Any, Boolean, Date, DateTime, Float, Integer, Number, String

Int = Integer
Int64 = Integer
Bool = Boolean

__all__ = [
    "Parameter", "Model", "Concept", "Property", "ForeignKey", "JoinTable", "Relationship", "Float", "Integer", "Int", "Int64", "Bool", "Decimal", "String", "Boolean", "Date", "DateTime",
    "Number", "Any", "Catalog",
]
