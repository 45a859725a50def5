"""Checking and running query code that a language model wrote.

Three layers, each holding where the one before it might not:

1. The validator (`validate_generated_code`) reads the code's syntax tree: only the node kinds the
   modelling language needs (no `import`, no `try` to swallow a stop, no function, class or
   generator to hold a frame), no name or member that leads out of the namespace, no assignment to
   an attribute, and subscript stores only into names the code bound itself.
2. The capability checks (`capabilities`) hold for the values the code reaches at run time: the
   code is rewritten so that every attribute read, call, subscript, iteration and size-changing
   operator is checked; it can hold only the language's objects, plain values and containers of
   these (a query's rows come as plain data or a read-only `Frame`, never a pandas or numpy
   object), and one operation cannot compute or allocate without bound. The run has the restricted
   namespace as its only globals, a watchdog bounds its time and memory on any thread, and the
   run is read-only on its thread: a member lookup makes no member (and so no column), what the
   library declares for the run goes when it ends, and whatever else of the model's concepts it
   changed (their names, members and attributes) is put back, while what other threads declared
   meanwhile stays.
3. The isolated child (`execute_kelvo_code_isolated`) runs on a read-only connection that reaches
   no file outside the database, in a fresh private working directory, under an address-space and
   CPU-time limit, without new privileges and behind a system-call filter: whatever gets past the
   first two layers there runs no program, opens no socket and writes no file.
"""

import ast
import math
import os
import shutil
import signal
import tempfile
import threading
import time
import types

from . import _native, capabilities

__all__ = [
    "validate_generated_code", "build_restricted_namespace", "execute_kelvo_code", "execute_kelvo_code_isolated",
    "SandboxViolation", "SandboxExecutionError", "IsolationError"
]


class SandboxViolation(Exception):
    """The code was refused before it ran."""


class SandboxExecutionError(Exception):
    """The code ran and broke a condition of the sandbox; the message is complete as it is."""


_FORBIDDEN_NODE_TYPES = (ast.Import, ast.ImportFrom, ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef, ast.Lambda,
                         ast.Global, ast.Nonlocal, ast.Delete)

_ALLOWED_NODE_TYPES = (
    ast.Module, ast.Expr, ast.Assign, ast.AugAssign, ast.AnnAssign, ast.If, ast.For, ast.Pass, ast.Break,
    ast.Continue, ast.Assert, ast.Raise, ast.Name, ast.Constant, ast.Attribute, ast.Subscript, ast.Slice, ast.Call,
    ast.keyword, ast.Starred, ast.List, ast.Tuple, ast.Set, ast.Dict, ast.ListComp, ast.SetComp, ast.DictComp,
    ast.comprehension, ast.BinOp, ast.UnaryOp, ast.BoolOp, ast.Compare, ast.IfExp, ast.JoinedStr, ast.FormattedValue,
    ast.operator, ast.unaryop, ast.boolop, ast.cmpop, ast.expr_context)

_FORBIDDEN_ATTRS = {
    "aggregator", "bind_name", "check_requirements", "column_name", "con", "Concept", "data", "define", "directed",
    "Enum", "exec_gql", "exec_sql", "extends", "flush_and_evaluate", "flush_pending_rules", "format", "format_map",
    "identify_by", "lookup", "mapped_to", "model", "new", "partition_by", "partitions", "path", "prop_obj",
    "properties", "Property", "register_fks", "Relationship", "require", "semiring", "sql_type", "Table",
    "table_name", "to_identity", "weighted"
}


def _introspection_members():
    # The interpreter's own frame, code, generator and traceback members reach the caller's
    # frames and builtins; exact names, so a model member such as f_score stays usable.
    prefixes = ("gi_", "cr_", "ag_", "f_", "co_", "tb_")
    kinds = (types.FrameType, types.CodeType, types.GeneratorType, types.CoroutineType, types.AsyncGeneratorType,
             types.TracebackType)
    return {name for kind in kinds for name in dir(kind) if name.startswith(prefixes)}


# Members that lead to the interpreter's internals, write files, or evaluate text.
_ESCAPE_ATTRS = _introspection_members() | {
    "mro", "to_csv", "to_pickle", "to_parquet", "to_excel", "to_json", "to_hdf", "to_feather", "to_stata", "to_orc",
    "to_html", "to_latex", "to_xml", "to_markdown", "to_clipboard", "to_string", "tofile", "dump", "eval", "query",
    "pipe", "apply"
}

_FORBIDDEN_CALLS = {
    "__import__", "breakpoint", "compile", "delattr", "dir", "eval", "exec", "exit", "getattr", "globals", "help",
    "input", "locals", "memoryview", "open", "quit", "setattr", "vars"
}

_BARE_LITERAL_MESSAGE = (
    "'result' is assigned a bare literal value, not the output of a real query -- this looks like a guess at what "
    "the answer might be, not a computed one. Build the answer with real calls, e.g. "
    "`result = select(...).where(...).to_dict()`.")


def _line(node):
    return str(getattr(node, "lineno", "?"))


def _short(node):
    text = ast.unparse(node)
    return text if len(text) <= 40 else text[:37] + "..."


class _SafetyVisitor(ast.NodeVisitor):

    def __init__(self, bound_names=frozenset()):
        self.violations = []
        self.result_is_bare_literal = False
        # Names the code assigns itself: subscript stores may reach only what these hold.
        self._bound_names = bound_names

    def generic_visit(self, node):
        if isinstance(node, _FORBIDDEN_NODE_TYPES) or not isinstance(node, _ALLOWED_NODE_TYPES):
            self.violations.append(type(node).__name__ + " is not allowed at line " + _line(node))
            return
        super().generic_visit(node)

    def visit_Name(self, node):
        if node.id.startswith("_"):
            self.violations.append("reference to '" + node.id + "' is not allowed at line " + _line(node))

    def visit_Constant(self, node):
        if isinstance(node.value, str) and node.value.startswith("__"):
            self.violations.append("string constant '" + node.value + "' is not allowed at line " + _line(node))

    @staticmethod
    def _is_bare_literal(node):
        if isinstance(node, ast.Constant):
            return True
        if isinstance(node, (ast.List, ast.Tuple, ast.Set)):
            return all(_SafetyVisitor._is_bare_literal(e) for e in node.elts)
        if isinstance(node, ast.Dict):
            return all((k is None or _SafetyVisitor._is_bare_literal(k)) and _SafetyVisitor._is_bare_literal(v)
                       for k, v in zip(node.keys, node.values))
        return False

    def visit_Assign(self, node):
        if any(isinstance(t, ast.Name) and t.id == "result" for t in node.targets):
            self.result_is_bare_literal = self._is_bare_literal(node.value)
        for target in node.targets:
            if isinstance(target, (ast.Tuple, ast.List)):
                self._check_target(target)
        super().generic_visit(node)

    def visit_Attribute(self, node):
        if isinstance(node.ctx, ast.Store):
            self.violations.append("assignment to attribute '." + node.attr + "' is not allowed at line " +
                                   _line(node))
        if node.attr.startswith("_") or node.attr in _FORBIDDEN_ATTRS or node.attr in _ESCAPE_ATTRS:
            self.violations.append("attribute access '." + node.attr + "' is not allowed at line " + _line(node))
        super().generic_visit(node)

    def visit_Subscript(self, node):
        if isinstance(node.ctx, ast.Store):
            root = node.value
            while isinstance(root, ast.Subscript):
                root = root.value
            if not (isinstance(root, ast.Name) and root.id in self._bound_names):
                self.violations.append("assignment into a subscript of '" + _short(node.value) +
                                       "' is not allowed at line " + _line(node) +
                                       ": code may change only the lists and dictionaries it made")
        key = node.slice
        if isinstance(key, ast.Constant) and isinstance(key.value, str) and (key.value.startswith("_")
                                                                             or key.value in _FORBIDDEN_ATTRS):
            self.violations.append("subscript access ['" + key.value + "'] is not allowed at line " + _line(node))
        super().generic_visit(node)

    def _check_target(self, target):
        # Unpacking and loop targets hold names only: an item stored through a subscript there
        # would skip the checks a plain subscript store gets.
        if isinstance(target, ast.Starred):
            target = target.value
        if isinstance(target, (ast.Tuple, ast.List)):
            for element in target.elts:
                self._check_target(element)
        elif isinstance(target, ast.Subscript):
            self.violations.append("a subscript as a loop or unpacking target is not allowed at line " +
                                   _line(target) + "; assign the item on its own line")

    def visit_For(self, node):
        self._check_target(node.target)
        super().generic_visit(node)

    def visit_comprehension(self, node):
        self._check_target(node.target)
        super().generic_visit(node)

    def visit_Call(self, node):
        func = node.func
        if isinstance(func, ast.Name) and func.id in _FORBIDDEN_CALLS:
            self.violations.append("call to '" + func.id + "()' is not allowed at line " + _line(node))
        elif isinstance(func, ast.Attribute) and func.attr in ("format", "format_map"):
            self.violations.append("call to '." + func.attr + "(...)' is not allowed at line " + _line(node))
        super().generic_visit(node)


def validate_generated_code(code):
    """The parsed tree of `code` when every safety rule holds; SandboxViolation listing every
    broken rule otherwise."""
    try:
        tree = ast.parse(code, mode="exec")
    except SyntaxError as exc:
        raise SandboxViolation("generated code is not valid Python: " + str(exc)) from exc
    bound = frozenset(n.id for n in ast.walk(tree) if isinstance(n, ast.Name) and isinstance(n.ctx, ast.Store))
    visitor = _SafetyVisitor(bound)
    visitor.visit(tree)
    if visitor.violations:
        raise SandboxViolation("; ".join(visitor.violations))
    if visitor.result_is_bare_literal:
        raise SandboxViolation(_BARE_LITERAL_MESSAGE)
    return tree


_SAFE_BUILTINS = {
    "len": len, "range": range, "list": list, "dict": dict, "tuple": tuple, "set": set, "str": str, "int": int,
    "float": float, "bool": bool, "sorted": sorted, "enumerate": enumerate, "zip": zip, "True": True,
    "False": False, "None": None
}

_TOP_LEVEL_DSL_NAMES = ("select", "where", "not_", "not_sql", "union", "intersect", "except_", "alias", "distinct",
                        "count", "sum", "min", "max", "avg", "per", "exists", "not_exists")
_PRIMITIVE_TYPE_NAMES = ("Float", "Integer", "String", "Boolean", "Date", "DateTime")


def _std_tables():
    from ..std import aggregates, numbers
    return ("per", ) + tuple(aggregates.PUBLIC_NAMES), tuple(numbers.PUBLIC_NAMES)


_AGGREGATE_NAMES, _NUMBERS_NAMES = _std_tables()
_DATETIME_NAMES = ("date", "datetime", "year", "month", "day", "days", "hours", "minutes", "seconds", "milliseconds",
                   "microseconds", "weeks", "months", "years", "now", "current_date", "current_time", "date_trunc",
                   "date_diff", "age", "epoch", "strftime", "strptime")
_MATH_NAMES = ("clip", "round", "floor", "ceil", "abs", "sqrt", "pow", "exp", "sin", "cos", "tan", "asin", "acos",
               "atan", "sinh", "cosh", "tanh", "factorial", "isnan", "isinf", "log", "maximum", "minimum", "modulo",
               "coalesce", "haversine", "isclose", "ln", "log10", "log2", "radians", "degrees", "pi", "sign", "acosh",
               "asinh", "atanh", "random", "cbrt", "cot", "acot", "coth", "acoth", "gamma", "lgamma", "urand",
               "bitwise_and", "bitwise_or", "bitwise_xor", "bitwise_not", "bitwise_shift_left",
               "bitwise_shift_right", "least", "greatest")
_STRINGS_NAMES = ("concat", "length", "lower", "upper", "strip", "join", "replace", "like", "startswith",
                  "endswith", "split_part", "contains", "substring", "levenshtein", "split", "regex_match", "soundex",
                  "instr", "left", "right", "lpad", "rpad", "trim", "ltrim", "rtrim", "reverse", "repeat", "ascii",
                  "chr", "ilike", "glob", "md5", "sha256")


def _library_import(name, globals=None, locals=None, fromlist=(), level=0):
    # The library's C++ imports its own modules through the running frame's builtins, which during a
    # run are this table; generated code cannot name this entry (its name begins with "_").
    return __import__(name, None, None, fromlist, 0)


def build_restricted_namespace(model, graphs=None):
    """A fresh global mapping for one run: the safe built-ins, the query language, the model's
    concepts and the caller's graphs, and nothing else."""
    import kelvo_duckdb as root
    from .. import semantic_helpers
    from ..query import UnionQuery
    from ..std import aggregates, datetime, math, numbers, strings
    from ..types import Type

    ns = {"__builtins__": dict(_SAFE_BUILTINS, __import__=_library_import)}
    for name in _TOP_LEVEL_DSL_NAMES:
        ns[name] = getattr(root, name)
    for name in _PRIMITIVE_TYPE_NAMES:
        base = getattr(root, name)
        ns[name] = Type(base.name, base.sql_type)
    ns["UnionQuery"] = UnionQuery
    ns["union_all"] = semantic_helpers.concat
    for module, names in ((aggregates, _AGGREGATE_NAMES), (datetime, _DATETIME_NAMES), (math, _MATH_NAMES),
                          (strings, _STRINGS_NAMES), (numbers, _NUMBERS_NAMES)):
        for name in names:
            ns[name] = getattr(module, name)
    for name, concept in model.concept_index.items():
        ns[name] = concept
    if graphs:
        for name, graph in graphs.items():
            ns[name] = graph
    return ns


class _AlarmTimeout:
    """The main thread's alarm; the watchdog covers every other thread."""

    def __init__(self, timeout_seconds):
        self._seconds = timeout_seconds
        self._supported = timeout_seconds is not None and hasattr(signal, "SIGALRM") and hasattr(signal, "alarm")
        self._previous_handler = None

    def __enter__(self):
        if self._supported:
            try:
                self._previous_handler = signal.signal(signal.SIGALRM, self._on_alarm)
                signal.alarm(max(1, int(self._seconds)))
            except ValueError:
                self._supported = False
        return self

    def _on_alarm(self, signum, frame):
        raise SandboxExecutionError(_time_message(self._seconds))

    def __exit__(self, exc_type, exc_val, exc_tb):
        if self._supported:
            signal.alarm(0)
            if self._previous_handler is not None:
                signal.signal(signal.SIGALRM, self._previous_handler)
        return False


def _time_message(seconds):
    return "generated query did not finish within " + str(seconds) + "s"


class _WatchdogStop(BaseException):
    """Raised asynchronously in the running thread; a BaseException so no library `except
    Exception` swallows it on its way out."""


class _Monitor:
    """One thread that watches every bounded run of the process, so a run costs a registration
    rather than a thread of its own. It sleeps until a run is registered, then looks every 10 ms
    (or at the nearest deadline) while any is."""

    _POLL_SECONDS = 0.01

    def __init__(self):
        self.lock = threading.Lock()
        self._wake = threading.Condition(self.lock)
        self._runs = set()
        self._thread = None

    def add(self, run):
        with self.lock:
            self._runs.add(run)
            if self._thread is None or not self._thread.is_alive():
                self._thread = threading.Thread(target=self._watch, name="nlq-watchdog", daemon=True)
                self._thread.start()
            self._wake.notify()

    def discard(self, run):
        self._runs.discard(run)  # under self.lock, held by the caller

    def _watch(self):
        while True:
            fired = []
            with self.lock:
                while not self._runs:
                    self._wake.wait()
                now = time.monotonic()
                resident = _native.resident_bytes() if any(r.limit_bytes is not None for r in self._runs) else -1
                for run in list(self._runs):
                    reason = run.reason_at(now, resident)
                    if reason is not None:
                        run.reason = reason
                        _native.raise_in_thread(run.target, _WatchdogStop)
                        self._runs.discard(run)
                        fired.append(run)
                deadlines = [r.deadline for r in self._runs if r.deadline is not None]
                wait = self._POLL_SECONDS
                if deadlines:
                    wait = min(wait, max(0.0, min(deadlines) - now))
                self._wake.wait(wait)
            for run in fired:
                run.interrupt_database()


_MONITOR = _Monitor()


class _Watchdog:
    """Stops the run on the calling thread at its deadline or when the process grows past its
    memory limit: raises in that thread and interrupts the database, whose work no Python check
    sees. Fires at most once; `reason` then holds the message."""

    def __init__(self, timeout_seconds, memory_limit_mb, interrupt=None):
        self._timeout = timeout_seconds
        self._memory_limit_mb = memory_limit_mb
        self.limit_bytes = None if memory_limit_mb is None else memory_limit_mb * 1024 * 1024
        self._interrupt = interrupt
        self.deadline = None
        self.target = None
        self.reason = None
        self._registered = False

    def __enter__(self):
        if self._timeout is None and self.limit_bytes is None:
            return self
        self.target = threading.get_ident()
        self._baseline = _native.resident_bytes()
        if self._timeout is not None:
            self.deadline = time.monotonic() + max(0.0, float(self._timeout))
        self._registered = True
        _MONITOR.add(self)
        return self

    def reason_at(self, now, resident):
        if self.deadline is not None and now >= self.deadline:
            return _time_message(self._timeout)
        if self.limit_bytes is not None and resident >= 0 and self._baseline >= 0:
            if resident - self._baseline > self.limit_bytes:
                return "generated query used more than " + str(self._memory_limit_mb) + " MiB"
        return None

    def interrupt_database(self):
        if self._interrupt is not None:
            try:
                self._interrupt()
            except Exception:
                pass  # a connection already closed has nothing left to stop

    def stop(self):
        if not self._registered:
            return
        with _MONITOR.lock:
            self._registered = False
            _MONITOR.discard(self)
            if self.reason is not None:
                _native.raise_in_thread(self.target, None)  # one still pending must not outlive the run

    def __exit__(self, exc_type, exc_val, exc_tb):
        self.stop()
        return False


def _database_interrupt(model):
    # The proxy's interrupt stops the statement of every thread's session of the model.
    return getattr(model.con, "interrupt", None)


def _get_active_model():
    from ..query import get_active_model
    try:
        return get_active_model()
    except ValueError:
        return None


class _ModelSnapshot:
    """The concepts of a model as a run found them: each one's members, name and own attributes
    (where a member is also held), by its key in the concept index, and the declaration serial of
    that moment, which tells what other threads declared while the run went on."""

    def __init__(self, model):
        self._model = model
        self._serial = _native.declaration_serial()
        self._concepts = dict(model.concept_index)
        self._members = {key: dict(c.properties) for key, c in self._concepts.items()}
        self._names = {key: c._concept_name for key, c in self._concepts.items()}
        self._attributes = {key: dict(_own_attributes(c)) for key, c in self._concepts.items()}

    def _theirs(self, value):
        # Declared after the run began and still there once the run forgot its own: another
        # thread's, which the run leaves alone.
        declared = _native.declared(value)
        return declared is not None and declared[0] > self._serial

    def restore(self):
        """Puts back what the run changed of every concept, and nothing else; returns the three
        reports for the checks: members the run added, names it changed, and whatever else it
        changed. Values are compared by identity: the language's objects answer `==` with an
        expression."""
        added, renamed, changed = [], [], []
        for key, concept in self._concepts.items():
            members, before = concept.properties, self._members[key]
            theirs = {n for n, v in members.items() if self._theirs(v)}
            new = sorted(n for n in members if n not in before and n not in theirs)
            if new:
                added.append(key + ".{" + ", ".join(new) + "}")
            altered = {n for n in before if members.get(n, _GONE) is not before[n] and n not in theirs}
            wanted = [(n, before[n] if n in altered else members[n]) for n in before if n in altered or n in members]
            wanted += [(n, v) for n, v in members.items() if n not in before and n in theirs]
            if len(wanted) != len(members) or any(n != m or v is not w for (n, v), (m, w) in zip(wanted, members.items())):
                members.clear()
                members.update(wanted)
            if concept._concept_name != self._names[key]:
                renamed.append(key + " -> " + str(concept._concept_name))
                concept._concept_name = self._names[key]
            attributes, saved = _own_attributes(concept), self._attributes[key]
            extra = {n for n in attributes if n not in saved and n not in theirs}
            moved = {n for n in saved if attributes.get(n, _GONE) is not saved[n] and n not in theirs}
            for name in extra:
                del attributes[name]
            for name in moved:
                attributes[name] = saved[name]
            altered |= moved | (extra - set(new))
            if altered:
                changed.append(key + ".{" + ", ".join(sorted(altered)) + "}")
        return added, renamed, changed


_GONE = object()


def _own_attributes(concept):
    try:
        return vars(concept)
    except TypeError:
        return {}


def execute_kelvo_code(model, code, timeout_seconds=30, graphs=None, memory_limit_mb=2048):
    """Validates `code`, runs it against `model` in the restricted namespace with every value it
    reaches checked, and returns what it bound to `result`."""
    from ..query import set_active_model

    tree = validate_generated_code(code)
    namespace = build_restricted_namespace(model, graphs=graphs)
    compiled = compile(capabilities.rewrite(tree), "<nlq-generated>", "exec")
    namespace.update(capabilities.helpers(namespace))
    snapshot = _ModelSnapshot(model)
    previous = _get_active_model()
    set_active_model(model)
    watchdog = _Watchdog(timeout_seconds, memory_limit_mb, _database_interrupt(model))
    # The run reads the model as it finds it (no member is made by a lookup, so no column either),
    # and what the library declares for it on this thread goes when it ends.
    mark, outer = _native.begin_read_only_run()
    try:
        try:
            try:
                with watchdog, _AlarmTimeout(timeout_seconds):
                    exec(compiled, namespace)
            finally:
                watchdog.stop()
        finally:
            _native.end_read_only_run(outer)
    except BaseException as exc:
        if watchdog.reason is not None:
            raise SandboxExecutionError(watchdog.reason) from None
        too_large = capabilities.bounded_failure(exc) if isinstance(exc, Exception) else None
        if too_large is not None:
            raise SandboxExecutionError(too_large) from None
        raise
    finally:
        if previous is not None:
            set_active_model(previous)
        if not outer:
            _native.forget_read_only_run(model, mark)
        added, renamed, changed = snapshot.restore()
    if added:
        raise SandboxExecutionError("generated code referenced propert(y/ies) not declared in the schema: " +
                                    "; ".join(added) + ". Only reference names shown in the schema.")
    if renamed:
        raise SandboxExecutionError("generated code changed a concept's identity: " + "; ".join(renamed) +
                                    ". Only reference concepts by the names shown in the schema.")
    if changed:
        raise SandboxExecutionError("generated code changed members of the model: " + "; ".join(changed) +
                                    ". Generated code reads the model and leaves it as it found it.")
    if "result" not in namespace:
        raise SandboxExecutionError(
            "generated code must assign its final, materialized answer to a variable named 'result' "
            "(e.g. `result = select(...).where(...).to_dict()`)")
    return namespace["result"]


class IsolationError(ValueError):
    """The isolated road itself cannot answer: its database, its rebuilding functions or the child's
    set-up failed. Not a fault of the generated code, so no retry asks for other code."""


# Set in the child's environment: a question asked while the child imports the caller's module is
# refused there, rather than starting a child of its own.
_CHILD_MARK = "KELVO_NLQ_ISOLATED_CHILD"
# A reply larger than this is not read: no answer to a question needs it.
_MAX_REPLY_BYTES = 1 << 30


def check_isolated_database(db_path, model=None):
    """IsolationError (a ValueError) when a child could not read `db_path`: an in-memory database no
    other process sees, or a file the caller's model holds open for writing (DuckDB's lock then
    refuses every other process)."""
    if db_path in (":memory:", ""):
        raise IsolationError("isolated execution needs the model's database file; an in-memory database (" +
                             repr(db_path) + ") is not visible to another process")
    if model is None:
        return
    wanted = os.path.realpath(db_path)
    rows = model.con.execute("SELECT path, readonly FROM duckdb_databases() WHERE path IS NOT NULL").fetchall()
    for path, readonly in rows:
        if not readonly and os.path.realpath(path) == wanted:
            raise IsolationError("isolated execution cannot open " + repr(db_path) +
                                 ": the model holds it read-write, so every child would fail on its lock; open "
                                 "the model read-only (duckdb.connect(path, read_only=True)) to answer in isolation")


def check_isolated_road(db_path, rebuild_model_fn, rebuild_graphs_fn=None, model=None):
    """IsolationError when the isolated road could not start for this database and these
    functions, told before anything is generated (see `check_isolated_database`)."""
    check_isolated_database(db_path, model)
    _function_address(rebuild_model_fn, "rebuild_model_fn")
    if rebuild_graphs_fn is not None:
        _function_address(rebuild_graphs_fn, "rebuild_graphs_fn")


def _function_address(fn, what):
    """(module, qualified name) by which a fresh interpreter imports `fn`; IsolationError naming
    the form the road needs otherwise."""
    import sys

    module, qualname = getattr(fn, "__module__", None), getattr(fn, "__qualname__", None)
    if not callable(fn) or not isinstance(module, str) or not isinstance(qualname, str) or \
            "<" in qualname or "." in qualname:
        raise IsolationError(what + " must be a plain function defined at module level of an importable module "
                             "(no lambda, nested function or method); got " + repr(fn)[:80])
    if module == "__main__":
        # A script's functions: the child imports the script under a name of its own, so its
        # `if __name__ == "__main__":` block does not run there.
        main = sys.modules.get("__main__")
        spec = getattr(main, "__spec__", None)
        if spec is not None and spec.name and spec.name != "__main__":
            module = spec.name
        else:
            path = getattr(main, "__file__", None)
            if not path:
                raise IsolationError(what + " is defined in an interactive session; the isolated child imports it "
                                     "by module, so define it in a module file")
            return {"file": os.path.abspath(path), "name": qualname}
    return {"module": module, "name": qualname}


def _import_function(address):
    import importlib
    import importlib.util
    import sys

    if "file" in address:
        spec = importlib.util.spec_from_file_location("__kelvo_nlq_main__", address["file"])
        module = importlib.util.module_from_spec(spec)
        sys.modules[spec.name] = module
        spec.loader.exec_module(module)
    else:
        module = importlib.import_module(address["module"])
    fn = getattr(module, address["name"], None)
    if not callable(fn):
        raise AttributeError("module " + repr(module.__name__) + " has no function " + repr(address["name"]))
    return fn


def _open_read_only(db_path, memory_limit_mb):
    """A connection that reads `db_path` and writes nothing to it, also beside a connection that the
    caller's module opened on the same file at import: the file is attached read-only to a database
    of the child's own, as the default catalog, under the name it has when opened alone."""
    import duckdb

    from ..loader_helpers import quote_identifier

    config = {"allow_unsigned_extensions": "true"}
    if memory_limit_mb is not None:
        config["memory_limit"] = str(memory_limit_mb) + "MiB"
    con = duckdb.connect(":memory:", config=config)
    stem = os.path.splitext(os.path.basename(db_path))[0]
    name = stem if stem and stem.lower() not in ("memory", "system", "temp") else "kelvo_isolated"
    con.execute("ATTACH '" + db_path.replace("'", "''") + "' AS " + quote_identifier(name) + " (READ_ONLY)")
    con.execute("USE " + quote_identifier(name))
    return con


def _confine_child(con, workdir, memory_limit_mb, cpu_seconds):
    """Everything after this in the child runs on a read-only connection that reaches no file
    outside its database and can no longer be reconfigured, in `workdir`, under the process's
    operating-system limits and system-call filter."""
    con.execute("SET enable_external_access = false")
    con.execute("SET lock_configuration = true")
    os.chdir(workdir)
    address_space = None
    if memory_limit_mb is not None:
        in_use = _native.address_space_bytes()
        if in_use >= 0:
            address_space = in_use + memory_limit_mb * 1024 * 1024
    _native.confine_process(address_space, cpu_seconds)


def _isolated_worker(db_path, rebuild_model_fn, code, reply, rebuild_graphs_fn=None, memory_limit_mb=2048,
                     workdir=None, cpu_seconds=None):
    """The child's work: sets up, confines itself and runs `code`, then hands `reply` its one
    message as (status, payload). A failure before the code runs is the road's ("road")."""
    try:
        try:
            con = _open_read_only(db_path, memory_limit_mb)
            model = rebuild_model_fn(con)
            graphs = rebuild_graphs_fn(model) if rebuild_graphs_fn is not None else None
            _confine_child(con, workdir if workdir is not None else tempfile.mkdtemp(), memory_limit_mb, cpu_seconds)
        except Exception as exc:
            reply("road", _road_text("setting up", exc))
            return
        # The parent's wait is the hard limit; the child's own alarm would only cap it.
        result = execute_kelvo_code(model, code, timeout_seconds=None, graphs=graphs, memory_limit_mb=memory_limit_mb)
        reply("ok", result)
    except SandboxViolation as exc:
        reply("violation", str(exc))
    except SandboxExecutionError as exc:
        reply("execution_error", str(exc))
    except Exception as exc:
        reply("error", type(exc).__name__ + ": " + str(exc))


def _road_text(step, exc):
    return "the isolated child failed " + step + " (" + type(exc).__name__ + ": " + str(exc) + ")"


def _child_main(reply_fd):
    """The isolated child's entry, in a fresh interpreter: reads its request (JSON) on standard
    input, writes its one reply (see `replies`) on `reply_fd`; standard output goes to standard
    error, since the parent's output may carry the caller's answer."""
    import json
    import sys

    from . import replies

    os.dup2(2, 1)
    sys.stdout = sys.stderr
    out = os.fdopen(reply_fd, "wb")

    def reply(status, payload):
        try:
            data = replies.encode_reply(status, payload)
        except replies.ReplyError as exc:
            data = replies.encode_reply("error", "TypeError: " + str(exc))
        out.write(data)
        out.flush()

    try:
        try:
            request = json.load(sys.stdin)
            sys.path[:0] = [p for p in request["sys_path"] if p not in sys.path]
            rebuild_model_fn = _import_function(request["rebuild_model_fn"])
            graphs_address = request["rebuild_graphs_fn"]
            rebuild_graphs_fn = _import_function(graphs_address) if graphs_address is not None else None
        except Exception as exc:
            reply("road", _road_text("importing its rebuilding functions", exc))
            return 0
        _isolated_worker(request["db_path"], rebuild_model_fn, request["code"], reply, rebuild_graphs_fn,
                         request["memory_limit_mb"], request["workdir"], request["cpu_seconds"])
    finally:
        out.close()
    return 0


def _end_child(process, grace_seconds):
    """Ends the child's whole process group, whatever it started, and reaps the child: the child
    has `grace_seconds` to end on its own first. The group is signalled before the child is reaped,
    so its number still names it."""
    deadline = time.monotonic() + grace_seconds
    while process.poll() is None and time.monotonic() < deadline and _alive_unreaped(process.pid):
        time.sleep(0.01)
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass
    process.wait()


def _alive_unreaped(pid):
    # Whether the child still runs, asked without reaping it (so its group stays addressable).
    try:
        return os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None
    except ChildProcessError:
        return False


def _read_reply(fd, timeout_seconds):
    """The child's reply bytes, read until it closes its end; None when the time ran out first."""
    import selectors

    deadline = None if timeout_seconds is None else time.monotonic() + max(0.0, float(timeout_seconds))
    chunks, size = [], 0
    with selectors.DefaultSelector() as selector:
        selector.register(fd, selectors.EVENT_READ)
        while True:
            wait = None if deadline is None else max(0.0, deadline - time.monotonic())
            if not selector.select(wait):
                return None
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                return b"".join(chunks)
            size += len(chunk)
            if size > _MAX_REPLY_BYTES:
                raise SandboxExecutionError("the isolated query's answer is larger than " +
                                            str(_MAX_REPLY_BYTES >> 20) + " MiB; ask for fewer rows")
            chunks.append(chunk)


def execute_kelvo_code_isolated(db_path, rebuild_model_fn, code, timeout_seconds=30, rebuild_graphs_fn=None,
                                memory_limit_mb=2048):
    """Runs `code` in a fresh interpreter on a read-only connection to `db_path`, confined by the
    operating system (see `_confine_child`), with a hard limit of `timeout_seconds`. The child
    imports only this package and the modules of the rebuilding functions (never the caller's
    `__main__` as such), runs in a process group of its own, ended with whatever it started, and
    answers with data only (see `replies`)."""
    import json
    import subprocess
    import sys

    from . import replies

    if os.environ.get(_CHILD_MARK):
        raise IsolationError("a question was asked inside the isolated child, while it imported the module of a "
                             "rebuilding function: keep the module's own questions under "
                             "`if __name__ == \"__main__\":`, or define the rebuilding functions in a module "
                             "that asks none at import")
    check_isolated_database(db_path)
    validate_generated_code(code)
    request = {"db_path": os.path.abspath(db_path), "code": code, "memory_limit_mb": memory_limit_mb,
               "rebuild_model_fn": _function_address(rebuild_model_fn, "rebuild_model_fn"),
               "rebuild_graphs_fn": None if rebuild_graphs_fn is None else
               _function_address(rebuild_graphs_fn, "rebuild_graphs_fn")}
    # CPU time sums every thread's: the limit leaves each core the child may run on the whole wait.
    request["cpu_seconds"] = None if timeout_seconds is None else \
        math.ceil(timeout_seconds * len(os.sched_getaffinity(0))) + 1
    workdir = tempfile.mkdtemp(prefix="kelvo-nlq-")
    request["workdir"] = workdir
    # The child finds what the caller imports, from where the caller imports it.
    request["sys_path"] = [os.getcwd() if p == "" else p for p in sys.path if isinstance(p, str)]
    env = dict(os.environ, **{_CHILD_MARK: "1"})
    read_end, write_end = os.pipe()
    process, reaped = None, False
    try:
        try:
            process = subprocess.Popen(
                [sys.executable, "-c", "import sys\nfrom kelvo_duckdb.nlq.sandbox import _child_main\n"
                 "sys.exit(_child_main(int(sys.argv[1])))", str(write_end)],
                stdin=subprocess.PIPE, stdout=2, pass_fds=(write_end, ), env=env, start_new_session=True)
        finally:
            os.close(write_end)
        try:
            with process.stdin:
                process.stdin.write(json.dumps(request).encode("utf-8"))
        except BrokenPipeError:
            pass  # the child ended before it read: its silence below says so
        data = _read_reply(read_end, timeout_seconds)
        if data is None:
            raise SandboxExecutionError("isolated query did not finish within " + str(timeout_seconds) +
                                        "s and was terminated")
        if not data:
            _end_child(process, 5)
            reaped = True
            raise SandboxExecutionError("isolated worker process ended unexpectedly (exit code " +
                                        str(process.returncode) + ") without a result")
        status, payload = replies.decode_reply(data)
        _end_child(process, 5)
        reaped = True
    finally:
        # Any exit from the wait, an interrupt included, leaves no process of the child's behind, and
        # no directory.
        os.close(read_end)
        if process is not None and not reaped:
            _end_child(process, 0)
        shutil.rmtree(workdir, ignore_errors=True)
    if status == "ok":
        return payload
    if status == "violation":
        raise SandboxViolation(payload)
    if status == "road":
        raise IsolationError(payload)
    raise SandboxExecutionError(payload)
