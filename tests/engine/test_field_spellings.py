"""Fields the library used to write as plain text (window and top-k names, kinds and directions,
the query options' kind and directions, a parameter limit) now arrive percent-encoded. The engine
decodes every field once: each compile case whose text holds such a field, respelled with escapes,
compiles to the same SQL and gives the case's rows on both roads."""
import importlib.util
import os
import re

import duckdb
import pytest

HERE = os.path.dirname(__file__)


def _load_checker():
    found = importlib.util.spec_from_file_location("spellings_check", os.path.join(HERE, "compile_cases", "check.py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


check = _load_checker()


def _case_run():
    found = importlib.util.spec_from_file_location("spellings_case_run", os.path.join(HERE, "test_compile_cases.py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


# The cases with the column names this engine gives on purpose.
CASES = _case_run().CASES

WINDOWS = ["rank", "dense_rank", "percent_rank", "cume_dist", "row_number", "first_value", "last_value", "nth_value",
           "cumsum_asc", "cummax_asc", "cummin_asc", "sum_over", "avg_over", "min_over", "max_over", "count_over",
           "lag", "lead", "top", "bottom"]
# A function-call name, a limit kind, a sort direction or a quoted limit, each as a whole field.
FIELD = re.compile(r"(?<=\[6,)(?:" + "|".join(WINDOWS) + r")(?=,)"
                   r"|(?<=\[5,limit_kind,)[a-z_]+(?=\])"
                   r"|(?<=\[6,sort_key_)[A-Z]+(?=,)"
                   r"|(?<=\[5,limit,)'__VESK_PARAM_\w+__'(?=\])")


def respell(text):
    """Each such field with its first byte percent-encoded, a spelling the reader must take alike."""
    return FIELD.sub(lambda m: "%{:02X}".format(ord(m.group(0)[0])) + m.group(0)[1:], text)


def _respelled_cases():
    out = []
    for case in CASES:
        text = respell(case["node_text"])
        if text != case["node_text"]:
            out.append(dict(case, node_text=text, original=case["node_text"]))
    return out


RESPELLED = _respelled_cases()


@pytest.fixture(scope="module")
def con(engine_path):
    c = duckdb.connect(":memory:", config={"allow_unsigned_extensions": "true"})
    c.execute("LOAD '" + engine_path.replace("'", "''") + "'")
    check.run_sql_file(c, "catalog.sql")
    check.run_sql_file(c, "catalog-registrations.sql")
    yield c
    c.close()


def test_the_cases_hold_every_kind_of_field():
    held = " ".join(c["original"] for c in RESPELLED)
    for token in ["[6,rank,", "[6,top,", "[6,lag,", "[5,limit_kind,bottom]", "sort_key_ASC",
                  "sort_key_DESC", "[5,limit,'__VESK_PARAM_k__']"]:
        assert token in held, token


@pytest.mark.parametrize("case", RESPELLED, ids=[c["name"] for c in RESPELLED])
def test_an_encoded_spelling_compiles_as_the_plain_one(con, case):
    assert check.run_engine_case(con, case) == []
    if "error_contains" not in case:
        assert check.compile_text(con, case["node_text"]) == check.compile_text(con, case["original"])


TOPK = "[6,top,{limit},[12,,,[1,employer,p]][6,sort_keys,,[6,sort_key_DESC,,[1,age,p]]]]"
TOPK_TEXT = "[9,,,[10,,,[1,name,p]][11,,,{topk}][12,,,][13,,,[0,p,Person]][15,,,]]"


@pytest.mark.parametrize("limit", ["'__VESK_PARAM_k__'", "%27__VESK_PARAM_k__%27"])
def test_a_partitioned_top_k_takes_the_quoted_parameter_marker(con, limit):
    text = TOPK_TEXT.format(topk=TOPK.format(limit=limit))
    # The eldest person per employer, the limit given when the statement runs.
    case = {"name": limit, "node_text": text, "rows": [["Cid"], ["Eve"], ["Fay"], ["Gus"]], "columns": ["name"],
            "road": "compile", "params": {"k": 1}}
    assert check.run_engine_case(con, case) == []
    assert check.finish_text(check.compile_text(con, text)).endswith("<= $k)")
    refused = {"name": limit, "node_text": text, "road": "direct",
               "error_contains": "query parameter 'k' needs a value: run the query with params",
               "error_offset": text.index("[6,top,")}
    assert check.run_engine_case(con, refused) == []
