"""A failure of generated code as text in the modelling language's vocabulary: the compiled
query's table name elided, automatic aliases named by their concepts, an embedded inner error
unwrapped, and a note for failures whose cause is known."""

import json
import re

from .sandbox import SandboxExecutionError

__all__ = ["translate_error"]

_KNOWN_PATTERNS = [
    (re.compile(r"LATERAL join cannot contain (aggregates|window functions)"),
     "a correlated aggregate/window function referencing an outer concept isn't supported in this shape -- try "
     "`.per(...)` directly on the outer concept instead, or restructure so the aggregate doesn't need to reference "
     "the outer reference."),
    (re.compile(r"Cannot join the WCOJ result back to concept"),
     "an internal join-strategy limit was hit joining through a concept with a composite primary key inside a "
     "filtered aggregate -- not a rule violation in the query itself, but this specific shape isn't supported yet; "
     "try restructuring the join or filing this as a repro."),
]
_ALIAS_RE = re.compile(r"\b[A-Za-z_][A-Za-z0-9_]*_\d+\b")
_VESK_QUERY_SENTINEL_RE = re.compile(r'"?vesk_query_\[[^"\n]*"?')
_DYNAMIC_QUERY_JSON_RE = re.compile(r"Failed to bind dynamic query: (\{.*\})")
_INTERNAL_PREFIXES = frozenset({"query", "union", "intersect", "except"})
_TRAILING_COUNTER_RE = re.compile(r"_\d+$")


def _unwrap_double_encoded_json(message):
    match = _DYNAMIC_QUERY_JSON_RE.search(message)
    if not match:
        return message
    try:
        inner = json.loads(match.group(1))
    except ValueError:
        return message
    if not isinstance(inner, dict) or not inner.get("exception_message"):
        return message
    position = inner.get("position")
    suffix = " (position " + str(position) + ")" if position else ""
    return message[:match.start()] + "syntax error in the compiled SQL: " + str(inner["exception_message"]) + suffix


def _elide_vesk_query_sentinel(message):
    return _VESK_QUERY_SENTINEL_RE.sub("<compiled query>", message)


def _deobfuscate_aliases(message, model):
    concept_names = {c._concept_name for c in model.concepts} if model is not None else set()

    def _replace(match):
        token = match.group(0)
        stripped = _TRAILING_COUNTER_RE.sub("", token)
        if stripped in concept_names:
            return "`" + stripped + "` (your `.ref()` of it)"
        if stripped in _INTERNAL_PREFIXES:
            return "an internal intermediate query"
        return token

    return _ALIAS_RE.sub(_replace, message)


def translate_error(exc, model=None):
    if isinstance(exc, SandboxExecutionError):
        text = str(exc)
    else:
        text = type(exc).__name__ + ": " + str(exc)
    text = _unwrap_double_encoded_json(text)
    text = _elide_vesk_query_sentinel(text)
    if model is not None:
        text = _deobfuscate_aliases(text, model)
    for pattern, note in _KNOWN_PATTERNS:
        if pattern.search(text):
            return text + "\n\nKelvo note: " + note
    return text
