from . import _kelvo  # noqa: F401  (loads the C++ library and makes its modules importable)
from . import path  # noqa: F401  (the module of path walks; the function below takes its name)
from ._entry import Decimal
from .catalog import Catalog
from .concept import Concept
from .concept_union import concept_union
from .model import Model
from .parameter import Parameter
from .property import ForeignKey, Property
from .relationship import JoinTable, Relationship
from .types import Any, Boolean, Date, DateTime, Float, Integer, Number, String

Int = Integer
Int64 = Integer
Bool = Boolean

__all__ = [
    "Parameter", "Model", "Concept", "concept_union", "Property", "ForeignKey", "JoinTable", "Relationship", "Float",
    "Integer", "Int", "Int64", "Bool", "Decimal", "String", "Boolean", "Date", "DateTime", "Number", "Any", "Catalog",
    "path",
]

from ._entry import path  # noqa: E402,F811  (last: the package's `path` is the function, not the module)
