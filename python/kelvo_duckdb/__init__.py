from . import _kelvo  # noqa: F401  (loads the C++ library and makes its modules importable)
from . import path  # noqa: F401  (the module of path walks; the function below takes its name)
from ._entry import Decimal
from .catalog import Catalog
from .compiler.datalog_compiler import SPANNING, TROPICAL, VITERBI, Semiring
from .concept import Concept
from .concept_union import concept_union
from .fivm import fivm_bulk_load
from .model import Model
from .parameter import Parameter
from .property import ForeignKey, Property
from .relationship import JoinTable, Relationship
from .types import Any, Boolean, Date, DateTime, Float, Integer, Number, String
from .semantic_helpers import (New, alias, concat, data, define, distinct, except_, intersect, not_, not_sql,
                               rank_asc, rank_desc, require, select, union, where)
from .std import (aggregates, alglib, bitstring_module, blob_module, constraints, datetime, enum_module,
                  geometry_module, json_module, list_module, map_module, math, numbers, regex, strings, struct_module,
                  system_module, union_module)
from .std import aggregates as _aggregates_module
from .std.aggregates import per
for _name in _aggregates_module.PUBLIC_NAMES:
    globals()[_name] = getattr(_aggregates_module, _name)
del _name
from .std import numbers as _numbers_module
for _name in _numbers_module.PUBLIC_NAMES:
    globals()[_name] = getattr(_numbers_module, _name)
del _name
from .std.math import greatest, least, log2, log10
from .std.strings import md5, sha256

Int = Integer
Int64 = Integer
Bool = Boolean

__all__ = [
    "Parameter", "Model", "Concept", "concept_union", "Property", "ForeignKey", "JoinTable", "Relationship", "Float",
    "Integer", "Int", "Int64", "Bool", "data", "New", "rank_asc", "rank_desc", "Decimal", "String", "Boolean", "Date",
    "DateTime", "Number", "Any", "select", "where", "define", "require", "not_", "not_sql", "union", "concat",
    "intersect", "except_", "alias", "distinct", "strings", "math", "datetime", "aggregates", "alglib", "regex",
    "numbers", "constraints", "list_module", "struct_module", "json_module", "blob_module", "bitstring_module",
    "map_module", "union_module", "geometry_module", "enum_module", "system_module", "Catalog", "per", "path",
    "Semiring", "TROPICAL", "VITERBI", "SPANNING", "least", "greatest", "log10", "log2", "md5", "sha256",
    "fivm_bulk_load",
] + list(_aggregates_module.PUBLIC_NAMES) + list(_numbers_module.PUBLIC_NAMES)

from ._entry import path  # noqa: E402,F811  (last: the package's `path` is the function, not the module)
