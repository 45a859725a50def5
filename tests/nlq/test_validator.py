"""The safety validator: each rule's message, walk order, the node-kind allowlist, and the escapes
that a denylist alone lets through."""

import ast

import pytest

from kelvo_duckdb.nlq import SandboxViolation, validate_generated_code
from kelvo_duckdb.nlq.sandbox import _BARE_LITERAL_MESSAGE


def refusal(code):
    with pytest.raises(SandboxViolation) as info:
        validate_generated_code(code)
    return str(info.value)


@pytest.mark.parametrize("code, message", [
    ("import os", "Import is not allowed at line 1"),
    ("x = 1\nfrom os import path", "ImportFrom is not allowed at line 2"),
    ("def f():\n    import os", "FunctionDef is not allowed at line 1"),
    ("class A: pass", "ClassDef is not allowed at line 1"),
    ("f = lambda: 1", "Lambda is not allowed at line 1"),
    ("global g", "Global is not allowed at line 1"),
    ("del x", "Delete is not allowed at line 1"),
    ("_x = 1", "reference to '_x' is not allowed at line 1"),
    ("for _ in range(3): pass", "reference to '_' is not allowed at line 1"),
    ("y = x.__class__", "attribute access '.__class__' is not allowed at line 1"),
    ("y = Customer.table_name", "attribute access '.table_name' is not allowed at line 1"),
    ("y = f'{m.con}'", "attribute access '.con' is not allowed at line 1"),
    ("y = d['model']", "subscript access ['model'] is not allowed at line 1"),
    ("y = eval('1')", "call to 'eval()' is not allowed at line 1"),
    ("y = __import__('os')", "call to '__import__()' is not allowed at line 1; reference to '__import__' is not "
     "allowed at line 1"),
    ("y = 'a{}'.format(1)", "call to '.format(...)' is not allowed at line 1; attribute access '.format' is not "
     "allowed at line 1"),
    ("y = 'a'.format", "attribute access '.format' is not allowed at line 1"),
    ("import os\ny = x._a\nz = open('f')", "Import is not allowed at line 1; attribute access '._a' is not "
     "allowed at line 2; call to 'open()' is not allowed at line 3"),
    ("y = d['__builtins__']", "subscript access ['__builtins__'] is not allowed at line 1; string constant "
     "'__builtins__' is not allowed at line 1"),
    ("Customer.cname = Customer.city", "assignment to attribute '.cname' is not allowed at line 1"),
    ("x = Customer\nx.cname += 1", "assignment to attribute '.cname' is not allowed at line 2"),
    ("Customer.properties: int = 1", "assignment to attribute '.properties' is not allowed at line 1; attribute "
     "access '.properties' is not allowed at line 1"),
    ("Customer['cname'] = 1", "assignment into a subscript of 'Customer' is not allowed at line 1: code may change "
     "only the lists and dictionaries it made"),
    ("x = {}\nx[0][1] = Customer\nf()[0] = 1\nx.y[0] += 1", "assignment into a subscript of 'f()' is not allowed "
     "at line 3: code may change only the lists and dictionaries it made; assignment into a subscript of 'x.y' is "
     "not allowed at line 4: code may change only the lists and dictionaries it made"),
    ("d = {}\nfor d[0] in x: pass", "a subscript as a loop or unpacking target is not allowed at line 2; assign the "
     "item on its own line"),
    ("d = {}\na, (b, *d[0]) = x", "a subscript as a loop or unpacking target is not allowed at line 2; assign the "
     "item on its own line"),
    ("d = {}\ny = [1 for d[0] in x]", "a subscript as a loop or unpacking target is not allowed at line 2; assign the "
     "item on its own line"),
])
def test_each_rule_gives_its_message_in_walk_order(code, message):
    assert refusal(code) == message


@pytest.mark.parametrize("code", [
    "", "y = d[0]", "y = d[k]", "y = d['name']", "result = -1", "result = 1 / 2", "result = other",
    "result = {**other}", "result = [1]\nresult = q.to_dict()", "result: list = []", "result += 1",
    "result, y = 1, 2", "s = Order.f_score", "y = [x for x in range(3) if x]", "y = {k: v for k, v in z}",
    "if a:\n    y = 1\nelif b:\n    y = 2\nelse:\n    pass", "for i in range(3):\n    if i:\n        break",
    "assert x, 'm'", "raise ValueError('no')", "y = x[1:2]", "y = f(*a, k=1)", "y = a if b else c",
    "y = f'{x!r:>4}'", "d = {}\nd['k'] = 1\nd['k'] += 1\nd[0:1] = [2]", "rows = [[0]]\nrows[0][0] = 1",
    "a, (b, *c) = x\nfor k, v in d.items(): pass"
])
def test_code_of_the_modelling_language_passes(code):
    assert isinstance(validate_generated_code(code), ast.Module)


@pytest.mark.parametrize("code", [
    "result = 3", "result = 'x'", "result = [1, (2, 'a')]", "result = []", "result = {}", "result = {1: None}",
    "result = q.to_dict()\nresult = []", "if a:\n    result = q.to_dict()\nelse:\n    result = []"
])
def test_a_guessed_literal_result_is_refused(code):
    assert refusal(code) == _BARE_LITERAL_MESSAGE


def test_a_rule_violation_hides_the_bare_literal_report():
    assert refusal("result = 1\ny = x._a") == "attribute access '._a' is not allowed at line 2"


@pytest.mark.parametrize("code, kind", [
    ("while True: pass", "While"), ("try:\n    x = 1\nexcept Exception:\n    pass", "Try"),
    ("try:\n    x = 1\nexcept* Exception:\n    pass", "TryStar"), ("with a as b: pass", "With"),
    ("g = (x for x in y)", "GeneratorExp"), ("x = (y := 1)", "NamedExpr"), ("match x:\n    case 1: pass", "Match"),
    ("type T = int", "TypeAlias"), ("async def f(): pass", "AsyncFunctionDef"),
])
def test_kinds_outside_the_modelling_language_are_refused(code, kind):
    assert refusal(code).startswith(kind + " is not allowed at line ")


def test_the_generator_frame_escape_is_refused_at_every_step():
    code = ("out = []; box = []; g = (out.append(x.gi_frame.f_back) for x in box); box.append(g); list(g)\n"
            "m = out[0].f_back.f_builtins.get('__import__')('os')")
    message = refusal(code)
    for part in ("GeneratorExp is not allowed at line 1", "attribute access '.f_back' is not allowed at line 2",
                 "attribute access '.f_builtins' is not allowed at line 2",
                 "string constant '__import__' is not allowed at line 2"):
        assert part in message


@pytest.mark.parametrize("member", [
    "gi_frame", "cr_frame", "ag_frame", "f_globals", "f_locals", "co_consts", "tb_frame", "tb_next", "mro",
    "to_csv", "to_parquet", "to_pickle", "tofile", "dump", "eval", "query", "pipe", "apply"
])
def test_members_that_reach_internals_or_files_are_refused(member):
    assert refusal(f"y = df.{member}") == f"attribute access '.{member}' is not allowed at line 1"


def test_a_syntax_error_names_the_parser_description():
    with pytest.raises(SandboxViolation) as info:
        validate_generated_code("x = (1,")
    assert str(info.value).startswith("generated code is not valid Python: ")
    assert "line 1" in str(info.value) and isinstance(info.value.__cause__, SyntaxError)
