"""The isolated child's one message to its parent, as data and nothing else.

The message is JSON: `{"status": ..., "payload": ...}`. A payload is made of JSON's own values
(text, whole numbers, finite floats, booleans, null and arrays, an array standing for a list) and of
objects that each carry one tag under "$" for what JSON lacks: "dict" (its items as [key, value]
pairs, so keys keep their type), "tuple", "set", "frozenset", "float" (nan, inf, -inf), "date",
"datetime", "time" (ISO text), "timedelta" ([days, seconds, microseconds]), "decimal", "uuid",
"bytes" (hex) and "frame" (a query's `Frame`: its columns and rows). Reading a message checks every
part of that shape and builds nothing but these values: a message names no class, function or module
for the parent to call, whatever the child that wrote it ran.
"""

import datetime
import decimal
import json
import math
import uuid

__all__ = ["STATUSES", "encode_reply", "decode_reply", "ReplyError"]

# "road": the child could not set up the run (import the rebuilding functions, open the database,
# rebuild the model or graphs, confine itself); the others as the in-process road reports.
STATUSES = frozenset(("ok", "violation", "execution_error", "error", "road"))

_MAX_DEPTH = 200


class ReplyError(ValueError):
    """A message that is not of the shape above; or a result that cannot take it."""


def _tagged(tag, value):
    return {"$": tag, "v": value}


def _encode(value, depth):
    if depth > _MAX_DEPTH:
        raise ReplyError("the result nests deeper than " + str(_MAX_DEPTH) + " levels")
    t = type(value)
    if value is None or t is bool or t is int or t is str:
        return value
    if t is float:
        return value if math.isfinite(value) else _tagged("float", repr(value))
    if t is list:
        return [_encode(v, depth + 1) for v in value]
    if t is dict:
        return _tagged("dict", [[_encode(k, depth + 1), _encode(v, depth + 1)] for k, v in value.items()])
    if t is tuple or t is set or t is frozenset:
        return _tagged(t.__name__, [_encode(v, depth + 1) for v in value])
    if t is datetime.datetime or t is datetime.date or t is datetime.time:
        return _tagged(t.__name__, value.isoformat())
    if t is datetime.timedelta:
        return _tagged("timedelta", [value.days, value.seconds, value.microseconds])
    if t is decimal.Decimal:
        return _tagged("decimal", str(value))
    if t is uuid.UUID:
        return _tagged("uuid", str(value))
    if t is bytes:
        return _tagged("bytes", value.hex())
    from .capabilities import Frame

    if t is Frame:
        return {"$": "frame", "columns": [_encode(c, depth + 1) for c in value.columns],
                "rows": [[_encode(v, depth + 2) for v in row] for row in value.rows]}
    raise ReplyError("the result holds a value of type '" + t.__name__ + "', which does not leave the isolated child: "
                     "materialise the answer into plain values (for example with .to_dict())")


def encode_reply(status, payload):
    """The message's bytes; ReplyError when the payload holds anything but the values above."""
    if status not in STATUSES:
        raise ReplyError("unknown status " + repr(status))
    return json.dumps({"status": status, "payload": _encode(payload, 0)}, ensure_ascii=False,
                      allow_nan=False).encode("utf-8")


def _fail(what):
    raise ReplyError("the isolated child's reply is malformed: " + what)


def _items(node, depth):
    items = node.get("v")
    if type(items) is not list:
        _fail("'" + node["$"] + "' without a list of items")
    return [_decode(v, depth + 1) for v in items]


def _text(node):
    text = node.get("v")
    if type(text) is not str:
        _fail("'" + node["$"] + "' without its text")
    return text


def _hashable(value):
    try:
        hash(value)
    except TypeError:
        _fail("a key or set item of type '" + type(value).__name__ + "'")
    return value


_FLOATS = {"nan": math.nan, "inf": math.inf, "-inf": -math.inf}


def _decode(node, depth):
    if depth > _MAX_DEPTH:
        _fail("nested deeper than " + str(_MAX_DEPTH) + " levels")
    t = type(node)
    if node is None or t is bool or t is int or t is str:
        return node
    if t is float:
        if not math.isfinite(node):
            _fail("a bare non-finite number")
        return node
    if t is list:
        return [_decode(v, depth + 1) for v in node]
    if t is not dict:
        _fail("a value of type '" + t.__name__ + "'")
    tag = node.get("$")
    if tag == "frame":
        if set(node) != {"$", "columns", "rows"} or type(node["columns"]) is not list or \
                type(node["rows"]) is not list:
            _fail("a frame without its columns and rows")
        from .capabilities import Frame

        columns = [_decode(c, depth + 1) for c in node["columns"]]
        if any(type(c) is not str for c in columns):
            _fail("a frame column that is not text")
        rows = []
        for row in node["rows"]:
            if type(row) is not list or len(row) != len(columns):
                _fail("a frame row that does not match its columns")
            rows.append(tuple(_decode(v, depth + 2) for v in row))
        return Frame(columns, rows)
    if set(node) != {"$", "v"}:
        _fail("an object that is not one tagged value")
    if tag == "dict":
        if type(node["v"]) is not list:
            _fail("'dict' without its items")
        out = {}
        for pair in node["v"]:
            if type(pair) is not list or len(pair) != 2:
                _fail("a dictionary item that is not a [key, value] pair")
            out[_hashable(_decode(pair[0], depth + 1))] = _decode(pair[1], depth + 1)
        return out
    if tag == "tuple":
        return tuple(_items(node, depth))
    if tag == "set" or tag == "frozenset":
        items = [_hashable(v) for v in _items(node, depth)]
        return set(items) if tag == "set" else frozenset(items)
    try:
        if tag == "float":
            return _FLOATS[_text(node)]
        if tag == "datetime":
            return datetime.datetime.fromisoformat(_text(node))
        if tag == "date":
            return datetime.date.fromisoformat(_text(node))
        if tag == "time":
            return datetime.time.fromisoformat(_text(node))
        if tag == "timedelta":
            parts = node["v"]
            if type(parts) is not list or len(parts) != 3 or any(type(p) is not int for p in parts):
                _fail("'timedelta' without its three whole numbers")
            return datetime.timedelta(days=parts[0], seconds=parts[1], microseconds=parts[2])
        if tag == "decimal":
            return decimal.Decimal(_text(node))
        if tag == "uuid":
            return uuid.UUID(_text(node))
        if tag == "bytes":
            return bytes.fromhex(_text(node))
    except (KeyError, ValueError, OverflowError, decimal.InvalidOperation) as exc:
        if isinstance(exc, ReplyError):
            raise
        _fail("a '" + str(tag) + "' value that does not read: " + str(exc))
    _fail("an unknown tag " + repr(tag)[:40])


def decode_reply(data):
    """(status, payload) of a message's bytes; ReplyError for anything but the shape above."""
    try:
        message = json.loads(data.decode("utf-8"), parse_constant=lambda name: _fail("the constant " + name))
    except (UnicodeDecodeError, json.JSONDecodeError, RecursionError) as exc:
        _fail("not JSON text (" + type(exc).__name__ + ")")
    if type(message) is not dict or set(message) != {"status", "payload"}:
        _fail("not an object of a status and a payload")
    status = message["status"]
    if status not in STATUSES:
        _fail("an unknown status " + repr(status)[:40])
    payload = _decode(message["payload"], 0)
    if status != "ok" and type(payload) is not str:
        _fail("a '" + status + "' status without its text")
    return status, payload
