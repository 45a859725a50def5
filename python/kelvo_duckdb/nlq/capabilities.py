"""What generated code may hold and do while it runs.

The validator reads the names written in the code; this module holds for the values the code
reaches at run time. The code is rewritten (`rewrite`) so that every attribute read, call,
subscript, subscript store, iteration, unpacking, membership test, formatted field and
size-changing operator goes through a check here:

- The code holds only the modelling language's objects (concepts, references, expressions,
  queries, types, graphs and their proxies), plain values (numbers, text, booleans, None, dates,
  times) and containers of these. What a language call hands back is checked and, for query
  results, made plain: a data frame becomes a `Frame`, numpy and pandas scalars become Python
  ones. Anything else is refused with a SandboxExecutionError naming its type, and so is every
  attribute read or call on a value that is not of an allowed type.
- A plain value offers a fixed list of members (no `format`, no `encode`, no `tofile`); a
  language object offers its public members under the validator's name rules; a method comes
  back as a checked method whose results are checked in turn.
- Subscript stores reach plain lists and dictionaries only.
- One operation stays small between two looks of the watchdog: integers beyond `MAX_INT_BITS`
  bits and growth of more than `MAX_GROWTH` items or characters in one step are refused, and
  lazy sequences (ranges, zip, enumerate) are materialised and searched in chunks, in Python, so
  a time or memory stop reaches them.
"""

import ast
import datetime
import decimal
import itertools
import operator
import re
import uuid

__all__ = ["Frame", "rewrite", "helpers", "MAX_INT_BITS", "MAX_GROWTH"]

MAX_INT_BITS = 1 << 16
MAX_GROWTH = 1 << 22
_CHUNK = 8192


def _refuse(message):
    from .sandbox import SandboxExecutionError
    raise SandboxExecutionError(message)


def _type_name(value):
    return type(value).__name__


class Frame:
    """The rows a query materialised, read-only, missing values as None: `columns`, `rows`
    (tuples), `len()`, iteration (one dictionary per row), `frame[column]` (that column's
    values), `frame[i]` (row i as a dictionary), `frame[a:b]` and `frame[[columns]]` (a Frame),
    `head(n)`, `tail(n)`, `sort_values(by, ascending=True)` (missing values last), `to_dict()` (a
    list of row dictionaries; `orient="list"` gives each column's values) and `to_records()`."""

    __slots__ = ("_columns", "_rows")

    def __init__(self, columns, rows):
        self._columns = tuple(columns)
        self._rows = tuple(tuple(r) for r in rows)

    @classmethod
    def from_pandas(cls, frame):
        values = [_plain_column(frame.iloc[:, i].tolist()) for i in range(frame.shape[1])]
        return cls([str(c) for c in frame.columns], zip(*values) if values else [() for _ in range(len(frame))])

    @property
    def columns(self):
        return list(self._columns)

    @property
    def rows(self):
        return list(self._rows)

    def __len__(self):
        return len(self._rows)

    def __iter__(self):
        columns = self._columns
        return (dict(zip(columns, row)) for row in self._rows)

    def _position(self, column):
        try:
            return self._columns.index(column)
        except ValueError:
            raise KeyError("no column " + repr(column) + "; the columns are " + ", ".join(self._columns)) from None

    def __getitem__(self, key):
        if isinstance(key, str):
            i = self._position(key)
            return [row[i] for row in self._rows]
        if isinstance(key, slice):
            return Frame(self._columns, self._rows[key])
        if isinstance(key, list):
            positions = [self._position(c) for c in key]
            return Frame(key, [tuple(row[i] for i in positions) for row in self._rows])
        if isinstance(key, int) and not isinstance(key, bool):
            return dict(zip(self._columns, self._rows[key]))
        raise TypeError("a Frame is indexed by a column name, a list of them, a row number or a slice, not " +
                        _type_name(key))

    def head(self, n=5):
        return Frame(self._columns, self._rows[:max(0, n)])

    def tail(self, n=5):
        return Frame(self._columns, self._rows[len(self._rows) - max(0, min(n, len(self._rows))):])

    def sort_values(self, by, ascending=True):
        keys = [by] if isinstance(by, str) else list(by)
        orders = [ascending] * len(keys) if isinstance(ascending, bool) else list(ascending)
        if len(orders) != len(keys):
            raise ValueError("sort_values needs one ascending flag per column")
        rows = list(self._rows)
        for column, up in reversed(list(zip(keys, orders))):
            i = self._position(column)
            present = [r for r in rows if not _missing(r[i])]
            present.sort(key=lambda r: r[i], reverse=not up)
            rows = present + [r for r in rows if _missing(r[i])]
        return Frame(self._columns, rows)

    def to_dict(self, orient="records"):
        if orient == "records":
            return list(self)
        if orient == "list":
            return {c: [row[i] for row in self._rows] for i, c in enumerate(self._columns)}
        raise ValueError("to_dict(orient=" + repr(orient) + ") is not supported; use 'records' or 'list'")

    def to_records(self):
        return list(self._rows)

    def __eq__(self, other):
        return isinstance(other, Frame) and (self._columns, self._rows) == (other._columns, other._rows)

    __hash__ = None

    def __reduce__(self):
        return (Frame, (self._columns, self._rows))

    def __repr__(self):
        cells = [list(self._columns)] + [[str(v) for v in row] for row in self._rows]
        widths = [max(len(line[i]) for line in cells) for i in range(len(self._columns))]
        lines = ["  ".join(cell.rjust(w) for cell, w in zip(line, widths)) for line in cells]
        return "\n".join(lines) if self._columns else "(a Frame without columns, " + str(len(self._rows)) + " rows)"


def _missing(value):
    return value is None or (type(value) is float and value != value)


# -- plain values and their members --------------------------------------------------------------------

_SCALARS = frozenset((int, float, bool, str, type(None), datetime.date, datetime.datetime, datetime.time,
                      datetime.timedelta, decimal.Decimal, uuid.UUID, bytes))

_DATE_MEMBERS = ("year", "month", "day", "weekday", "isoweekday", "isoformat", "strftime", "toordinal", "replace")
_TIME_MEMBERS = ("hour", "minute", "second", "microsecond")
_SET_READS = ("union", "intersection", "difference", "symmetric_difference", "issubset", "issuperset", "isdisjoint",
              "copy")

_MEMBERS = {
    str: frozenset((
        "capitalize", "casefold", "center", "count", "endswith", "expandtabs", "find", "index", "isalnum", "isalpha",
        "isascii", "isdecimal", "isdigit", "islower", "isnumeric", "isspace", "istitle", "isupper", "join", "ljust",
        "lower", "lstrip", "partition", "removeprefix", "removesuffix", "replace", "rfind", "rindex", "rjust",
        "rpartition", "rsplit", "rstrip", "split", "splitlines", "startswith", "strip", "swapcase", "title", "upper",
        "zfill")),
    int: frozenset(("bit_length", "is_integer")),
    bool: frozenset(),
    float: frozenset(("is_integer", )),
    type(None): frozenset(),
    datetime.date: frozenset(_DATE_MEMBERS),
    datetime.datetime: frozenset(_DATE_MEMBERS + _TIME_MEMBERS + ("date", "time", "timestamp")),
    datetime.time: frozenset(_TIME_MEMBERS + ("isoformat", "strftime", "replace")),
    datetime.timedelta: frozenset(("days", "seconds", "microseconds", "total_seconds")),
    decimal.Decimal: frozenset(),
    uuid.UUID: frozenset(),
    bytes: frozenset(),
    list: frozenset(("append", "extend", "insert", "pop", "remove", "index", "count", "sort", "reverse", "copy",
                     "clear")),
    tuple: frozenset(("index", "count")),
    dict: frozenset(("get", "keys", "values", "items", "pop", "popitem", "setdefault", "update", "copy", "clear")),
    set: frozenset(_SET_READS + ("add", "discard", "remove", "pop", "clear", "update", "intersection_update",
                                 "difference_update", "symmetric_difference_update")),
    frozenset: frozenset(_SET_READS),
    # index and count scan a range element by element in C for anything but an integer
    range: frozenset(("start", "stop", "step")),
    type({}.keys()): frozenset(),
    type({}.values()): frozenset(),
    type({}.items()): frozenset(),
    enumerate: frozenset(),
    zip: frozenset(),
}

# Sources whose length is not memory already spent: materialised and searched in chunks.
_LAZY = frozenset((range, zip, enumerate))

# Types whose values code may hold; language classes join as they are met.
_HELD = set(_MEMBERS) | {Frame}

_language_bases = None


def _language_classes():
    global _language_bases
    if _language_bases is None:
        from .. import rpq
        from ..expression import BaseExpression
        from ..path import PathPattern
        from ..query import Query, UnionQuery
        from ..reasoners.graph import Graph, GraphAlgorithmRelationship, GraphEdgeProxy, GraphNodeProxy
        from ..std.aggregates import PerBuilder, SortKey
        from ..types import NumberType, Type
        _language_bases = (BaseExpression, Query, UnionQuery, Type, NumberType, Graph, GraphAlgorithmRelationship,
                           GraphEdgeProxy, GraphNodeProxy, PerBuilder, SortKey, PathPattern, rpq.Pattern)
    return _language_bases


_refused_names = None


def _member_refused(name):
    global _refused_names
    if _refused_names is None:
        from .sandbox import _ESCAPE_ATTRS, _FORBIDDEN_ATTRS
        _refused_names = frozenset(_FORBIDDEN_ATTRS | _ESCAPE_ATTRS)
    return name.startswith("_") or name in _refused_names


_language_types = {}


def _is_language(t):
    """Whether values of type `t` are the modelling language's objects (answered once per type)."""
    known = _language_types.get(t)
    if known is None:
        known = isinstance(t, type) and issubclass(t, _language_classes())
        _language_types[t] = known
        if known:
            _HELD.add(t)
    return known or (t in _HELD and t not in _MEMBERS and t is not Frame and t is not _Method)


# -- making values plain ---------------------------------------------------------------------------------

_converters = {}


def _converter(t):
    """How a value of type `t` that is not held becomes one, or None."""
    if t in _converters:
        return _converters[t]
    import numpy
    import pandas

    found = None
    if issubclass(t, pandas.DataFrame):
        found = Frame.from_pandas
    elif issubclass(t, pandas.Series):
        found = lambda s: _plain_column(s.tolist())  # noqa: E731
    elif t is type(pandas.NaT) or t is type(pandas.NA):
        found = lambda v: None  # noqa: E731
    elif issubclass(t, pandas.Timestamp):
        found = lambda v: v.to_pydatetime(warn=False)  # noqa: E731
    elif issubclass(t, pandas.Timedelta):
        found = lambda v: v.to_pytimedelta()  # noqa: E731
    elif issubclass(t, numpy.ndarray):
        found = lambda a: _plain_column(a.tolist())  # noqa: E731
    elif issubclass(t, numpy.generic):
        found = lambda v: _plain(v.item())  # noqa: E731
    elif issubclass(t, bytearray):
        found = bytes
    else:
        # Subclasses of the plain types (a library's text type) become the plain type.
        for base in (str, int, float):
            if issubclass(t, base):
                found = base
                break
    _converters[t] = found
    return found


_DICT_ONLY = {dict}


def _plain(value):
    """`value` as something code may hold, containers walked; SandboxExecutionError otherwise."""
    t = type(value)
    if t in _SCALARS:
        return value
    if t is list:
        kinds = set(map(type, value))
        if _SCALARS.issuperset(kinds):
            return value
        # A query's rows, a list of dictionaries of scalars, are checked in one pass in C.
        if kinds == _DICT_ONLY:
            cells = itertools.chain.from_iterable(map(dict.values, value))
            names = itertools.chain.from_iterable(value)
            if _SCALARS.issuperset(map(type, cells)) and _SCALARS.issuperset(map(type, names)):
                return value
        for i, item in enumerate(value):
            ti = type(item)
            if ti in _SCALARS or (ti is dict and _SCALARS.issuperset(map(type, item.values()))
                                  and _SCALARS.issuperset(map(type, item))):
                continue
            plain = _plain(item)
            if plain is not item:
                value[i] = plain
        return value
    if t is dict:
        if not _SCALARS.issuperset(map(type, value)):
            return {_plain(k): _plain(v) for k, v in value.items()}
        if _SCALARS.issuperset(map(type, value.values())):
            return value
        for k, item in value.items():
            plain = _plain(item)
            if plain is not item:
                value[k] = plain
        return value
    if t is tuple or t is set or t is frozenset:
        if _SCALARS.issuperset(map(type, value)):
            return value
        plain = [_plain(item) for item in value]
        return value if all(a is b for a, b in zip(plain, value)) else t(plain)
    return _held(value)


def _plain_column(values):
    for i, value in enumerate(values):
        if type(value) not in _SCALARS:
            values[i] = _plain(value)
        elif value != value:
            values[i] = None  # a frame's NaN stands for a missing value, as a query's rows have it
    return values


def _held(value):
    """`value` itself when code may hold it (a language object, a plain value, a Frame), its plain
    form when it has one; SandboxExecutionError otherwise. Containers are not walked."""
    t = type(value)
    if t in _HELD or _is_language(t):
        return value
    convert = _converter(t)
    if convert is not None:
        return convert(value)
    _refuse("generated code reached a value of type '" + t.__name__ + "', which it may not use: it works with the "
            "modelling language's objects, plain values (numbers, text, booleans, None, dates) and lists, tuples "
            "and dictionaries of these")


# -- members and calls --------------------------------------------------------------------------------


class _Method:
    """A method of a value the code holds, read without calling it; calling it is checked like
    `value.name(...)`."""

    __slots__ = ("_receiver", "_name", "_function")

    def __init__(self, receiver, name, function):
        self._receiver, self._name, self._function = receiver, name, function

    def __call__(self, *args, **kwargs):
        return _finish_call(self._receiver, self._name, self._function, args, kwargs)

    def __repr__(self):
        return "<method ." + self._name + " of a " + _type_name(self._receiver) + " value>"


_HELD.add(_Method)


def _unavailable(obj, name):
    t = type(obj)
    if t is _Method:
        _refuse("attribute '." + name + "' of a method is not available to generated code")
    if t is Frame:
        _refuse("attribute '." + name + "' of a Frame is not available to generated code; a Frame offers columns, "
                "rows, head, tail, sort_values, to_dict, to_records, indexing, len() and iteration")
    if t in _MEMBERS:
        _refuse("attribute '." + name + "' of a '" + t.__name__ + "' value is not available to generated code")
    if _is_language(t):
        _refuse("attribute '." + name + "' of a '" + t.__name__ + "' is not available to generated code")
    _refuse("generated code cannot use a value of type '" + t.__name__ + "'")


def _readable(obj, name):
    """The kind of `obj` when code may read `name` on it: 'plain', 'frame' or 'language'."""
    t = type(obj)
    members = _MEMBERS.get(t)
    if members is not None:
        if name in members:
            return "plain"
    elif t is Frame:
        if name in _FRAME_MEMBERS:
            return "frame"
    elif _is_language(t) and not _member_refused(name):
        return "language"
    _unavailable(obj, name)


_FRAME_MEMBERS = frozenset(("columns", "rows", "head", "tail", "sort_values", "to_dict", "to_records"))


def _bound_receiver(value):
    """The value a method is bound to, when code may hold it; None for anything else callable."""
    receiver = getattr(value, "__self__", None)
    if receiver is None or not callable(value):
        return None
    t = type(receiver)
    return receiver if t in _MEMBERS or t is Frame or _is_language(t) else None


def attr(obj, name):
    kind = _readable(obj, name)
    value = getattr(obj, name)
    t = type(value)
    if t in _SCALARS or _is_language(t):
        return value
    receiver = _bound_receiver(value)
    if receiver is not None:
        return _Method(receiver, name, value)
    return _plain(value) if kind == "language" else _held(value)


def method(obj, name, /, *args, **kwargs):
    _readable(obj, name)
    value = getattr(obj, name)
    if _is_language(type(value)):
        return _plain(value(*args, **kwargs))
    receiver = _bound_receiver(value)
    if receiver is None:
        _refuse("generated code cannot call '." + name + "' of a '" + type(obj).__name__ + "', a value of type '" +
                type(value).__name__ + "'")
    return _finish_call(receiver, name, value, args, kwargs)


def _finish_call(obj, name, function, args, kwargs):
    t = type(obj)
    search = _SEARCHES.get((t, name))
    if search is _search_sort and not args:
        return search(obj, **kwargs)
    if search is not None and search is not _search_sort and args and not kwargs:
        return search(obj, *args)
    guard = _GUARDS.get((t, name))
    if guard is not None:
        args = guard(obj, args, kwargs)
    if (t, name) in _KEY_CALLS and args:
        as_key(args[0])
    elif (t, name) in _KEYS_CALLS:
        for a in args:
            _check_keys(a, pairs=t is dict)
    result = function(*args, **kwargs)
    if type(result) in _SCALARS:
        return result
    return _held(result) if t in _MEMBERS or t is Frame else _plain(result)


class Calls:
    """What code may call by name in one run: the built-ins and language functions of its
    namespace (by identity); language objects and checked methods are callable as values."""

    __slots__ = ("_callables", )

    def __init__(self, namespace):
        entries = list(namespace["__builtins__"].items()) + list(namespace.items())
        self._callables = {
            id(v): v
            for k, v in entries if not k.startswith("_") and callable(v) and not _is_language(type(v))
        }

    def call(self, fn, /, *args, **kwargs):
        t = type(fn)
        if t is _Method:
            return fn(*args, **kwargs)
        if self._callables.get(id(fn)) is fn:
            if fn is sorted and len(args) == 1 and set(kwargs) <= {"key", "reverse"}:
                return _plain(_sort_in_steps(_collect(args[0]) if type(args[0]) in _LAZY else args[0], **kwargs))
            if fn in _MATERIALISERS and args and type(args[0]) in _LAZY:
                args = (_collect(args[0]), ) + args[1:]
            if (fn is set or fn is dict) and args:
                _check_keys(args[0], pairs=fn is dict)
            elif fn is str and args:
                _check_text(args[0], "writes a text")
            elif fn is int and args and type(args[0]) is decimal.Decimal and args[0].is_finite() and \
                    args[0].adjusted() > MAX_INT_BITS // 3:
                _too_big("computes an integer of more than " + str(MAX_INT_BITS) + " bits with 'int()'")
            result = fn(*args, **kwargs)
            if type(result) is int and result.bit_length() > MAX_INT_BITS:
                # text in a power-of-two base converts in linear time; what follows would not
                _too_big("computes an integer of more than " + str(MAX_INT_BITS) + " bits with 'int()'")
            return result if type(result) in _SCALARS else _plain(result)
        if _is_language(t):
            return _plain(fn(*args, **kwargs))
        _refuse("generated code cannot call a value of type '" + t.__name__ + "'")


_MATERIALISERS = frozenset((list, tuple, set, dict, sorted))


def _collect(iterable):
    """A lazy source's items as a list, built a chunk at a time so the watchdog can stop it."""
    out = []
    source = iter(iterable)
    while True:
        chunk = list(itertools.islice(source, _CHUNK))
        if not chunk:
            return out
        out += chunk


# -- size guards -----------------------------------------------------------------------------------------


def _too_big(what):
    _refuse("generated code " + what + " in one step; an answer needs nothing of that size")


def _check_growth(growth, what):
    if growth > MAX_GROWTH:
        _too_big(what + " by " + str(growth) + " items (at most " + str(MAX_GROWTH) + ")")


def _check_result(size, what):
    """A text or sequence that one step would build holds at most MAX_GROWTH items or characters,
    whatever its operands hold."""
    if size > MAX_GROWTH:
        _too_big(what + " of at least " + str(size) + " items or characters (at most " + str(MAX_GROWTH) + ")")


_SEQUENCE_OF = (list, tuple, set, frozenset)


def _text_size(value, limit=MAX_GROWTH):
    """At least the length of the text `str(value)` would build, counted without building it; the
    count stops as soon as it passes `limit`. Every item adds to it, so a structure that holds one
    value many times over is counted in as many steps as it would be written, up to the limit."""
    total, stack, known = 0, [value], {}
    while stack:
        v = stack.pop()
        t = type(v)
        if t is str:
            total += len(v) + 2
        elif t is bytes:
            total += 4 * len(v) + 3
        elif t is int or t is bool:
            total += v.bit_length() // 3 + 2
        elif t is float or v is None:
            total += 24
        elif t in _SEQUENCE_OF or t is dict:
            total += 2 + 2 * len(v) * (2 if t is dict else 1)
            if total > limit:
                return total
            stack.extend(v)
            if t is dict:
                stack.extend(v.values())
        elif t is Frame:
            total += 2 * len(v._rows) * (len(v._columns) + 1)
            if total > limit:
                return total
            stack.extend(v._columns)
            stack.extend(v._rows)
        else:
            # A language object, a date or a number type: its own text, once per object.
            size = known.get(id(v))
            if size is None:
                size = known[id(v)] = len(str(v))
            total += size
        if total > limit:
            return total
    return total


def _check_text(value, what):
    if type(value) is not str:
        _check_result(_text_size(value), what)


def _width_guard(position, keyword):
    def guard(obj, args, kwargs):
        width = args[position] if len(args) > position else kwargs.get(keyword, 0)
        if type(width) is int and width > len(obj):
            _check_result(width, "pads text to a text")
        return args

    return guard


def _expandtabs_guard(obj, args, kwargs):
    size = args[0] if args else kwargs.get("tabsize", 8)
    if type(size) is int:
        _check_result(len(obj) + obj.count("\t") * max(0, size), "expands tabs to a text")
    return args


def _replace_guard(obj, args, kwargs):
    if len(args) >= 2 and type(args[0]) is str and type(args[1]) is str:
        old, new = args[0], args[1]
        if len(new) > len(old):
            times = obj.count(old) if old else len(obj) + 1
            limit = args[2] if len(args) > 2 else kwargs.get("count", -1)
            if type(limit) is int and limit >= 0:
                times = min(times, limit)
            _check_result(len(obj) + times * (len(new) - len(old)), "replaces into a text")
    return args


def _join_guard(obj, args, kwargs):
    if args and type(args[0]) in _LAZY:
        args = (_collect(args[0]), ) + args[1:]
    if args and type(args[0]) not in _SEQUENCE_OF and type(args[0]) is not dict and hasattr(args[0], "__iter__"):
        args = (list(iterate(args[0])), ) + args[1:]
    if args and hasattr(args[0], "__len__"):
        items = args[0]
        size = len(obj) * max(0, len(items) - 1)
        _check_result(size, "joins a text")
        for item in items:
            size += len(item) if type(item) is str else 0
            if size > MAX_GROWTH:
                _check_result(size, "joins a text")
    return args


def _extend_guard(obj, args, kwargs):
    args = _lazy_first_guard(obj, args, kwargs)
    if args and hasattr(args[0], "__len__"):
        _check_result(len(obj) + len(args[0]), "extends a list to a list")
    return args


def _lazy_first_guard(obj, args, kwargs):
    if args and type(args[0]) in _LAZY:
        return (_collect(args[0]), ) + args[1:]
    return args


_DIGITS_RE = re.compile(r"\d+")


def _spec_guard(spec, what):
    for digits in _DIGITS_RE.findall(spec):
        digits = digits.lstrip("0")
        if len(digits) > 7 or (digits and int(digits) > MAX_GROWTH):
            _too_big(what + " to a width of " + digits + " (at most " + str(MAX_GROWTH) + ")")


def _strftime_guard(obj, args, kwargs):
    spec = args[0] if args else kwargs.get("format", "")
    if type(spec) is str:
        _spec_guard(spec, "pads a date")
    return args


_GUARDS = {
    (str, "ljust"): _width_guard(0, "width"),
    (str, "rjust"): _width_guard(0, "width"),
    (str, "center"): _width_guard(0, "width"),
    (str, "zfill"): _width_guard(0, "width"),
    (str, "expandtabs"): _expandtabs_guard,
    (str, "replace"): _replace_guard,
    (str, "join"): _join_guard,
    (list, "extend"): _extend_guard,
    (dict, "update"): _lazy_first_guard,
    (datetime.date, "strftime"): _strftime_guard,
    (datetime.datetime, "strftime"): _strftime_guard,
    (datetime.time, "strftime"): _strftime_guard,
}
for _name in ("update", "intersection_update", "difference_update", "symmetric_difference_update") + _SET_READS:
    _GUARDS[(set, _name)] = _lazy_first_guard
for _name in _SET_READS:
    _GUARDS[(frozenset, _name)] = _lazy_first_guard
del _name

_SEQUENCES = (str, list, tuple, bytes)
# What `list +=` takes, by its size.
_SIZED = frozenset((str, list, tuple, bytes, set, frozenset, dict, type({}.keys()), type({}.values()),
                    type({}.items())))
_PERCENT_RE = re.compile(r"%(?:\([^)]*\))?[#0\- +]*(\*|\d+)?(?:\.(\*|\d+))?")


def _int_bits(a, b, op):
    if op in ("//", "%"):
        return max(a.bit_length(), b.bit_length())
    if op in ("+", "-", "|", "&", "^"):
        return 0  # at most one bit more than an operand, which was checked as it was made
    if op == "**":
        if b <= 0 or abs(a) <= 1:
            return 0
        return a.bit_length() * b
    if op == "<<":
        return a.bit_length() + b if a else 0
    return a.bit_length() + b.bit_length()


def _check_operands(op, a, b):
    ta, tb = type(a), type(b)
    if (ta is int or ta is bool) and (tb is int or tb is bool):
        if _int_bits(a, b, op) > MAX_INT_BITS:
            verb = "divides" if op in ("//", "%") else "computes"
            _too_big(verb + " an integer of more than " + str(MAX_INT_BITS) + " bits with '" + op + "'")
    elif op == "*":
        if ta in _SEQUENCES and (tb is int or tb is bool):
            _check_result(len(a) * b, "repeats a sequence into one")
        elif tb in _SEQUENCES and (ta is int or ta is bool):
            _check_result(len(b) * a, "repeats a sequence into one")
    elif op == "+":
        if ta in _SEQUENCES and (tb is ta or (ta is list and tb in _SIZED)):
            _check_result(len(a) + len(b), "joins two sequences into one")
    elif op in ("|", "&", "-", "^"):
        # a set or a view combined with another iterable hashes each of its items
        if ta in _HASHED:
            _check_keys(b, pairs=ta is dict)
        if tb in _HASHED:
            _check_keys(a, pairs=tb is dict)
    elif op == "%" and ta is str:
        _check_result(len(a) + _text_size(b), "formats a text")
        for star_or_width, precision in _PERCENT_RE.findall(a):
            for digits in (star_or_width, precision):
                if digits == "*":
                    _refuse("generated code formats text with a width taken from its arguments ('%*'); write the "
                            "width in the format")
                digits = digits.lstrip("0")
                if len(digits) > 7 or (digits and int(digits) > MAX_GROWTH):
                    _too_big("pads text to a width of " + digits + " (at most " + str(MAX_GROWTH) + ")")


_BINARY = {
    "*": operator.mul, "**": operator.pow, "<<": operator.lshift, "%": operator.mod, "//": operator.floordiv,
    "+": operator.add, "-": operator.sub, "|": operator.or_, "&": operator.and_, "^": operator.xor
}
_IN_PLACE = {
    "+": operator.iadd, "-": operator.isub, "*": operator.imul, "/": operator.itruediv, "//": operator.ifloordiv,
    "%": operator.imod, "**": operator.ipow, "<<": operator.ilshift, ">>": operator.irshift, "&": operator.iand,
    "|": operator.ior, "^": operator.ixor, "@": operator.imatmul
}


def binop(op, a, b):
    _check_operands(op, a, b)
    result = _BINARY[op](a, b)
    return result if type(result) in _SCALARS else _held(result)


def inplace(op, a, b):
    if type(b) in _LAZY and (type(a) is list or type(a) is dict):
        b = _collect(b)  # list += and dict |= consume any iterable in C
    if op in _BINARY:
        _check_operands(op, a, b)
    result = _IN_PLACE[op](a, b)
    return result if type(result) in _SCALARS else _held(result)


def contains(item, container):
    t = type(container)
    if t is range and type(item) in (float, decimal.Decimal):
        # a range holds whole numbers only; asked for anything else it would scan every item in C
        return item == item and abs(item) != float("inf") and item == int(item) and int(item) in container
    if t in _LAZY and not (t is range and type(item) in (int, bool)):
        source = iter(container)
        while True:
            chunk = list(itertools.islice(source, _CHUNK))
            if not chunk:
                return False
            if _find(chunk, item, 0, len(chunk)) >= 0:
                return True
    if t is list or t is tuple:
        return _find(container, item, 0, len(container)) >= 0
    if t in _HASHED:
        as_key(item)
    elif t is _VALUES and _large(item):
        return any(_equal(v, item) for v in container)
    if t not in _HELD and not _is_language(t):
        _refuse("generated code cannot use a value of type '" + t.__name__ + "'")
    return item in container


# Item comparisons one step of a search may make, counted by the size of what is sought: a search
# over many large items runs a slice at a time, so a time stop reaches it between slices.
_SEARCH_BUDGET = 1 << 20


def _search_slice(item):
    return max(1, _SEARCH_BUDGET // max(1, _text_size(item, _SEARCH_BUDGET)))


def _large(value):
    """A collection one comparison with which could pass a step's budget."""
    return type(value) in _COLLECTIONS and _text_size(value, _SEARCH_BUDGET) > _SEARCH_BUDGET


def _find(sequence, item, start, stop):
    """The first position of `item` in sequence[start:stop], or -1, searched a slice at a time;
    a large collection sought is compared with each item in steps."""
    if _large(item):
        for i in range(start, stop):
            if _equal(sequence[i], item):
                return i
        return -1
    step = _search_slice(item)
    for begin in range(start, stop, step):
        end = min(stop, begin + step)
        part = sequence[begin:end]
        if item in part:
            return begin + part.index(item)
    return -1


def _bounds(sequence, args):
    n = len(sequence)
    start = args[0] if len(args) > 0 else 0
    stop = args[1] if len(args) > 1 else n
    return slice(start, stop).indices(n)[:2]


def _search_index(obj, item, *bounds):
    start, stop = _bounds(obj, bounds)
    found = _find(obj, item, start, stop)
    if found < 0:
        raise ValueError(type(obj).__name__ + ".index(x): x not in " + type(obj).__name__)
    return found


def _search_count(obj, item):
    if _large(item):
        return sum(1 for candidate in obj if _equal(candidate, item))
    step, total = _search_slice(item), 0
    for begin in range(0, len(obj), step):
        total += obj[begin:begin + step].count(item)
    return total


def _search_remove(obj, item):
    found = _find(obj, item, 0, len(obj))
    if found < 0:
        raise ValueError("list.remove(x): x not in list")
    del obj[found]


# What one sort in C may compare, in characters of its items: each item takes part in about log2(n)
# comparisons, each costing at most its size; below _SORT_UNIT characters a comparison costs about
# the same whatever it compares.
_SORT_BUDGET = 1 << 31
_SORT_UNIT = 64
# Values whose comparison takes the same time whatever they hold.
_FIXED_SIZE = frozenset((int, float, bool, type(None), datetime.date, datetime.datetime, datetime.time,
                         datetime.timedelta, uuid.UUID))


class _InSteps:
    """A sort key compared as `compare` compares: one comparison in Python each, so a time stop
    reaches a sort between any two."""

    __slots__ = ("value", )

    def __init__(self, value):
        self.value = value

    def __lt__(self, other):
        return bool(compare("<", self.value, other.value))


def _sort_in_steps(items, key=None, reverse=False):
    """`sorted(items, key=key, reverse=reverse)`, its comparisons bounded per step: one sort in C
    while what its items would cost to compare stays within the budget, else one sort whose every
    comparison is a step of its own. Either keeps the order of equal items."""
    items = items if type(items) is list else list(iterate(items))
    keys = items if key is None else [key(v) for v in items]
    kinds = set(map(type, keys))
    if not kinds <= _FIXED_SIZE:
        rounds = max(1, len(keys).bit_length())
        if kinds <= {str, bytes}:
            weight = sum(n for n in map(len, keys) if n > _SORT_UNIT)
        else:
            weight = _text_size(keys, _SORT_BUDGET // rounds + 1) - _SORT_UNIT * len(keys)
        if weight * rounds > _SORT_BUDGET:
            order = sorted(range(len(keys)), key=lambda i: _InSteps(keys[i]), reverse=reverse)
            return [items[i] for i in order]
    if key is None:
        return sorted(items, reverse=reverse)
    order = sorted(range(len(keys)), key=keys.__getitem__, reverse=reverse)
    return [items[i] for i in order]


def _search_sort(obj, **kwargs):
    if not kwargs.keys() <= {"key", "reverse"}:
        return obj.sort(**kwargs)  # fails as the host's does
    obj[:] = _sort_in_steps(obj, **kwargs)


# Searches and sorts of lists and tuples, written as above in place of the one C call.
_SEARCHES = {
    (list, "index"): _search_index, (tuple, "index"): _search_index, (list, "count"): _search_count,
    (tuple, "count"): _search_count, (list, "remove"): _search_remove, (list, "sort"): _search_sort
}

# -- keys ---------------------------------------------------------------------------------------------------

_KEYS_VIEW, _VALUES, _ITEMS_VIEW = type({}.keys()), type({}.values()), type({}.items())
# Containers that hash what is looked up in them.
_HASHED = frozenset((set, frozenset, dict, _KEYS_VIEW, _ITEMS_VIEW))
# Tuples of at most this many plain values hash and compare in little time whatever their texts.
_SHORT_KEY = 256


def as_key(value):
    """`value` as a dict key, a set item or a lookup in either. Hashing a tuple or frozenset and
    comparing it with an equal one are each one step in C, over all it holds: one whose text would
    pass the bounded size is refused, unless it holds a few plain values only."""
    t = type(value)
    if (t is tuple or t is frozenset) and (len(value) > _SHORT_KEY or not _SCALARS.issuperset(map(type, value))) \
            and _text_size(value) > MAX_GROWTH:
        _too_big("hashes a " + t.__name__ + " of more than " + str(MAX_GROWTH) + " characters (as a key or set "
                 "item)")
    return value


def _check_keys(values, pairs=False):
    """Each item of `values` (the first of each pair, for `pairs`) checked as a key; the keys of
    a dict, a set and a keys view were checked as they went in."""
    t = type(values)
    if t is not list and t is not tuple and t is not _VALUES and t is not _ITEMS_VIEW:
        return
    if pairs:
        try:
            values = [v[0] for v in values if type(v) is tuple or type(v) is list]
        except IndexError:
            return  # the call itself fails, as the host's does
    kinds = set(map(type, values))
    if tuple in kinds or frozenset in kinds:
        for v in values:
            as_key(v)


def as_keys(values):
    """The items of a starred element of a set display, each checked as a key."""
    _check_keys(values)
    return values


# Calls that look up or add their first argument as a key, and calls that hash each item of their
# arguments.
_KEY_CALLS = frozenset(((set, "add"), (set, "discard"), (set, "remove"), (dict, "get"), (dict, "pop"),
                        (dict, "setdefault")))
_KEYS_CALLS = frozenset([(t, name) for t in (set, frozenset) for name in _MEMBERS[t]] + [(dict, "update")])

_ORDER = {
    "==": operator.eq, "!=": operator.ne, "<": operator.lt, "<=": operator.le, ">": operator.gt, ">=": operator.ge
}
_COLLECTIONS = frozenset((list, tuple, dict, set, frozenset))


def compare(op, a, b):
    """`a op b`; between two collections larger than one step's comparisons, item by item in
    Python, with the host's answer, so that a time stop reaches it."""
    if type(a) in _COLLECTIONS and type(b) in _COLLECTIONS and \
            _text_size(a, _SEARCH_BUDGET) + _text_size(b, _SEARCH_BUDGET) > _SEARCH_BUDGET:
        return _compare_in_steps(op, a, b)
    return _ORDER[op](a, b)


def _equal(a, b):
    return a is b or bool(compare("==", a, b))


def _compare_in_steps(op, a, b):
    ta, tb = type(a), type(b)
    if ta is tb and (ta is list or ta is tuple):
        for x, y in zip(a, b):
            if not _equal(x, y):
                return op == "!=" if op in ("==", "!=") else compare(op, x, y)
        return _ORDER[op](len(a), len(b))
    if ta is dict and tb is dict and op in ("==", "!="):
        same = len(a) == len(b) and all(k in b and _equal(v, b[k]) for k, v in a.items())
        return same if op == "==" else not same
    sets = (set, frozenset)
    if ta in sets and tb in sets:
        if op in ("==", "!="):
            same = len(a) == len(b) and all(x in b for x in a)
            return same if op == "==" else not same
        small, large = (a, b) if op in ("<", "<=") else (b, a)
        inside = all(x in large for x in small)
        return inside and (len(small) < len(large) if op in ("<", ">") else True)
    return _ORDER[op](a, b)


class _Field:
    """One replacement field of an f-string, not yet written: the text is built only once the
    whole string is known to stay small. Never handed to generated code."""

    __slots__ = ("value", "conversion", "spec")

    def __init__(self, value, conversion, spec):
        self.value, self.conversion, self.spec = value, conversion, spec

    def text(self):
        value = self.value
        if self.conversion == ord("s"):
            value = str(value)
        elif self.conversion == ord("r"):
            value = repr(value)
        elif self.conversion == ord("a"):
            value = ascii(value)
        return format(value, self.spec or "")


def field(value, conversion, spec):
    return _Field(value, conversion, spec)


def fstring(*parts):
    """An f-string's text, its size counted before any of it is written."""
    total = 0
    for part in parts:
        if type(part) is str:
            total += len(part)
            continue
        if part.spec:
            _spec_guard(part.spec, "pads a formatted value")
            total += max(int(d) for d in _DIGITS_RE.findall(part.spec) or ["0"])
        # ascii() writes a character past ASCII as up to ten
        total += _text_size(part.value, MAX_GROWTH - total) * (10 if part.conversion == ord("a") else 1)
        if total > MAX_GROWTH:
            _check_result(total, "formats a text")
    return "".join(part if type(part) is str else part.text() for part in parts)


def message(value):
    """An assertion's message as text, of a bounded size: the failure is read after the run."""
    _check_text(value, "writes a message")
    return value if type(value) is str else str(value)


def bounded_failure(exc):
    """A message that stands for `exc` when its own text would be larger than an answer's, or
    None: the failure is read after the run, where no limit holds."""
    size = _text_size(getattr(exc, "args", ()))
    if size > MAX_GROWTH:
        return ("generated code failed with " + type(exc).__name__ + ", whose message holds more than " +
                str(MAX_GROWTH) + " characters; an answer needs nothing of that size")
    return None


# -- subscripts, iteration and unpacking -----------------------------------------------------------------------


def item(obj, index):
    t = type(obj)
    if t is dict:
        as_key(index)
    if t in _MEMBERS or t is Frame:
        value = obj[index]
        return value if type(value) in _SCALARS else _held(value)
    if _is_language(t):
        return _plain(obj[index])
    _refuse("generated code cannot use a value of type '" + t.__name__ + "'")


def store_item(obj, index, value):
    t = type(obj)
    if t is not list and t is not dict:
        _refuse("generated code cannot assign into a '" + t.__name__ + "' value; it may change only the lists and "
                "dictionaries it made")
    if type(value) in _LAZY:
        value = _collect(value)
    if t is dict:
        as_key(index)
    obj[index] = value


def iterate(obj, shape=None):
    t = type(obj)
    if t is range or t is str or t is Frame:
        source = iter(obj)
    elif t in _MEMBERS or _is_language(t):
        source = (v if type(v) in _SCALARS else _held(v) for v in obj)
    else:
        _refuse("generated code cannot use a value of type '" + t.__name__ + "'")
    if shape is None:
        return source
    return (unpack(v, shape) for v in source)


def spread(obj):
    """The items of a starred argument or display element: a lazy source in chunks."""
    t = type(obj)
    if t in _LAZY:
        return _collect(obj)
    return list(iterate(obj))


def unpack(value, shape):
    """`value`'s items for an unpacking target of this shape (a tuple of None for a name, "*" for a
    starred name, or a nested shape), each checked; nested targets get their items the same way."""
    items = _collect(iterate(value))
    star = shape.index("*") if "*" in shape else None
    if star is None:
        if len(items) != len(shape):
            return items  # the assignment itself raises the host's error for the wrong count
        return tuple(v if s is None else unpack(v, s) for v, s in zip(items, shape))
    before, after = shape[:star], shape[star + 1:]
    if len(items) < len(before) + len(after):
        return items
    head = [v if s is None else unpack(v, s) for v, s in zip(items, before)]
    tail_start = len(items) - len(after)
    tail = [v if s is None else unpack(v, s) for v, s in zip(items[tail_start:], after)]
    return tuple(head + items[len(before):tail_start] + tail)


# -- the rewrite -------------------------------------------------------------------------------------------

_PREFIX = "_sandbox_"
_OPERATOR_TEXT = {
    ast.Add: "+", ast.Sub: "-", ast.Mult: "*", ast.Div: "/", ast.FloorDiv: "//", ast.Mod: "%", ast.Pow: "**",
    ast.LShift: "<<", ast.RShift: ">>", ast.BitAnd: "&", ast.BitOr: "|", ast.BitXor: "^", ast.MatMult: "@"
}
_CHECKED_BINARY = (ast.Mult, ast.Pow, ast.LShift, ast.Mod, ast.FloorDiv, ast.Add, ast.Sub, ast.BitOr, ast.BitAnd,
                   ast.BitXor)
_COMPARISON_TEXT = {ast.Eq: "==", ast.NotEq: "!=", ast.Lt: "<", ast.LtE: "<=", ast.Gt: ">", ast.GtE: ">="}
_CHECKED_COMPARISONS = (ast.In, ast.NotIn) + tuple(_COMPARISON_TEXT)


def helpers(namespace):
    """The checked operations a rewritten program calls, under the names it calls them by."""
    calls = Calls(namespace)
    return {
        _PREFIX + "attr": attr, _PREFIX + "method": method, _PREFIX + "call": calls.call, _PREFIX + "item": item,
        _PREFIX + "store_item": store_item, _PREFIX + "iter": iterate, _PREFIX + "unpack": unpack,
        _PREFIX + "spread": spread, _PREFIX + "binop": binop, _PREFIX + "inplace": inplace,
        _PREFIX + "contains": contains, _PREFIX + "compare": compare, _PREFIX + "field": field, _PREFIX + "fstring": fstring,
        _PREFIX + "message": message, _PREFIX + "slice": slice, _PREFIX + "key": as_key, _PREFIX + "keys": as_keys
    }


def _shape(target):
    """The unpacking shape of a store target, or None for a plain name."""
    if isinstance(target, (ast.Tuple, ast.List)):
        return tuple("*" if isinstance(e, ast.Starred) else _shape(e) for e in target.elts)
    return None


def _name(identifier, context, like):
    return ast.copy_location(ast.Name(id=identifier, ctx=context), like)


def _constant(value, like):
    return ast.copy_location(ast.Constant(value), like)


class _Rewriter(ast.NodeTransformer):

    def __init__(self):
        self._temporaries = 0

    def _call(self, name, args, node, keywords=()):
        return ast.copy_location(
            ast.Call(func=_name(_PREFIX + name, ast.Load(), node), args=list(args), keywords=list(keywords)), node)

    def _temporary(self):
        self._temporaries += 1
        return "_sandbox_value_" + str(self._temporaries)

    # expressions

    def visit_Attribute(self, node):
        self.generic_visit(node)
        if isinstance(node.ctx, ast.Load):
            return self._call("attr", [node.value, _constant(node.attr, node)], node)
        return node

    def visit_Call(self, node):
        func = node.func
        args = [self.visit(a) for a in node.args]
        keywords = [self.visit(k) for k in node.keywords]
        if isinstance(func, ast.Attribute):
            return self._call("method", [self.visit(func.value), _constant(func.attr, node)] + args, node, keywords)
        return self._call("call", [self.visit(func)] + args, node, keywords)

    def visit_Starred(self, node):
        self.generic_visit(node)
        if isinstance(node.ctx, ast.Load):
            node.value = self._call("spread", [node.value], node)
        return node

    def _key(self, key):
        if isinstance(key, ast.Slice):
            parts = [self.visit(p) if p is not None else _constant(None, key) for p in (key.lower, key.upper, key.step)]
            return self._call("slice", parts, key)
        if isinstance(key, ast.Tuple):
            return ast.copy_location(ast.Tuple(elts=[self._key(e) for e in key.elts], ctx=ast.Load()), key)
        return self.visit(key)

    def visit_Subscript(self, node):
        if isinstance(node.ctx, ast.Load):
            return self._call("item", [self.visit(node.value), self._key(node.slice)], node)
        return node

    def visit_BinOp(self, node):
        self.generic_visit(node)
        if isinstance(node.op, _CHECKED_BINARY):
            return self._call("binop", [_constant(_OPERATOR_TEXT[type(node.op)], node), node.left, node.right], node)
        return node

    def _keyed(self, element):
        if isinstance(element, ast.Starred):
            element.value = self._call("keys", [element.value], element)
            return element
        return self._call("key", [element], element)

    def visit_Set(self, node):
        self.generic_visit(node)
        node.elts = [self._keyed(e) for e in node.elts]
        return node

    def visit_Dict(self, node):
        self.generic_visit(node)
        node.keys = [k if k is None else self._keyed(k) for k in node.keys]
        return node

    def visit_SetComp(self, node):
        self.generic_visit(node)
        node.elt = self._keyed(node.elt)
        return node

    def visit_DictComp(self, node):
        self.generic_visit(node)
        node.key = self._keyed(node.key)
        return node

    def _comparison(self, left, op, right, node):
        if isinstance(op, (ast.In, ast.NotIn)):
            test = self._call("contains", [left, right], node)
            if isinstance(op, ast.NotIn):
                test = ast.copy_location(ast.UnaryOp(op=ast.Not(), operand=test), node)
            return test
        if type(op) in _COMPARISON_TEXT:
            return self._call("compare", [_constant(_COMPARISON_TEXT[type(op)], node), left, right], node)
        return ast.copy_location(ast.Compare(left=left, ops=[op], comparators=[right]), node)

    def visit_Compare(self, node):
        self.generic_visit(node)
        if not any(isinstance(op, _CHECKED_COMPARISONS) for op in node.ops):
            return node
        if len(node.ops) == 1:
            return self._comparison(node.left, node.ops[0], node.comparators[0], node)
        # A chain: each middle operand evaluated once, held in a temporary, the tests joined by `and`.
        tests, left = [], node.left
        for i, (op, right) in enumerate(zip(node.ops, node.comparators)):
            if i < len(node.ops) - 1:
                name = self._temporary()
                held = ast.copy_location(ast.NamedExpr(target=_name(name, ast.Store(), node), value=right), node)
                tests.append(self._comparison(left, op, held, node))
                left = _name(name, ast.Load(), node)
            else:
                tests.append(self._comparison(left, op, right, node))
        return ast.copy_location(ast.BoolOp(op=ast.And(), values=tests), node)

    def visit_JoinedStr(self, node):
        parts = []
        for value in node.values:
            if isinstance(value, ast.FormattedValue):
                spec = self.visit(value.format_spec) if value.format_spec is not None else _constant(None, value)
                parts.append(
                    self._call("field", [self.visit(value.value), _constant(value.conversion, value), spec], value))
            else:
                parts.append(value)
        return self._call("fstring", parts, node)

    def visit_Assert(self, node):
        self.generic_visit(node)
        if node.msg is not None:
            node.msg = self._call("message", [node.msg], node.msg)
        return node

    def _iterated(self, iterable, target):
        shape = _shape(target)
        return self._call("iter", [iterable] + ([] if shape is None else [_constant(shape, iterable)]), iterable)

    def visit_comprehension(self, node):
        self.generic_visit(node)
        node.iter = self._iterated(node.iter, node.target)
        return node

    # statements

    def visit_For(self, node):
        self.generic_visit(node)
        node.iter = self._iterated(node.iter, node.target)
        return node

    def _store(self, target, value, node):
        """Statements that store `value` (an expression evaluated once) into `target`."""
        if isinstance(target, ast.Subscript):
            call = self._call("store_item", [self.visit(target.value), self._key(target.slice), value], node)
            return [ast.copy_location(ast.Expr(value=call), node)]
        shape = _shape(target)
        if shape is not None:
            value = self._call("unpack", [value, _constant(shape, node)], node)
        return [ast.copy_location(ast.Assign(targets=[target], value=value), node)]

    def visit_Assign(self, node):
        value = self.visit(node.value)
        if len(node.targets) == 1:
            target = node.targets[0]
            if isinstance(target, ast.Name):
                node.value = value
                return node
            if (isinstance(target, (ast.Tuple, ast.List)) and isinstance(value, (ast.Tuple, ast.List))
                    and len(value.elts) == len(target.elts) and all(isinstance(e, ast.Name) for e in target.elts)
                    and not any(isinstance(e, ast.Starred) for e in value.elts)):
                # `a, b = x, y`: each item is an expression already checked
                node.value = value
                return node
            return self._store(target, value, node)
        name = self._temporary()
        statements = [ast.copy_location(ast.Assign(targets=[_name(name, ast.Store(), node)], value=value), node)]
        for target in node.targets:
            statements += self._store(target, _name(name, ast.Load(), node), node)
        return statements

    def visit_AnnAssign(self, node):
        node.annotation = self.visit(node.annotation)
        if node.value is None:
            return node
        value = self.visit(node.value)
        if isinstance(node.target, ast.Subscript):
            return self._store(node.target, value, node)
        node.value = value
        return node

    def visit_AugAssign(self, node):
        op = _constant(_OPERATOR_TEXT[type(node.op)], node)
        value = self.visit(node.value)
        target = node.target
        if isinstance(target, ast.Name):
            current = _name(target.id, ast.Load(), node)
            combined = self._call("inplace", [op, current, value], node)
            return ast.copy_location(ast.Assign(targets=[_name(target.id, ast.Store(), node)], value=combined), node)
        if isinstance(target, ast.Subscript):
            holder, key = self._temporary(), self._temporary()
            load = lambda n: _name(n, ast.Load(), node)  # noqa: E731
            statements = [
                ast.Assign(targets=[_name(holder, ast.Store(), node)], value=self.visit(target.value)),
                ast.Assign(targets=[_name(key, ast.Store(), node)], value=self._key(target.slice)),
            ]
            current = self._call("item", [load(holder), load(key)], node)
            combined = self._call("inplace", [op, current, value], node)
            statements.append(ast.Expr(value=self._call("store_item", [load(holder), load(key), combined], node)))
            return [ast.copy_location(s, node) for s in statements]
        return node


def rewrite(tree):
    """`tree` (a validated module) with every checked operation routed through `helpers`; each
    new node carries the location of the node it replaces."""
    return _Rewriter().visit(tree)
