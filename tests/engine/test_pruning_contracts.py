"""What partition pruning leans on in the engine: the always-false comparison it appends empties
the query and sets the contradiction flag on both roads, wherever it stands among the root's
conjuncts; and a condition on an optional source's member stays in that source's ON clause, so
the outer rows stay."""
import importlib.util
import os

import duckdb
import pytest

HERE = os.path.join(os.path.dirname(__file__), "compile_cases")
_found = importlib.util.spec_from_file_location("pruning_compile_cases", os.path.join(HERE, "check.py"))
check = importlib.util.module_from_spec(_found)
_found.loader.exec_module(check)

FLAG = "SELECT vesk_last_compile_was_contradiction()"
NEVER = "[2,%3D%3D,,[5,,1][5,,2]]"
OLDER = "[2,%3E,,[1,age,p][5,,30]]"


@pytest.fixture(scope="module")
def con(engine_path):
    c = duckdb.connect(":memory:", config={"allow_unsigned_extensions": "true"})
    c.execute("LOAD '" + engine_path.replace("'", "''") + "'")
    check.run_sql_file(c, "catalog.sql")
    check.run_sql_file(c, "catalog-registrations.sql")
    yield c
    c.close()


def people(filters):
    return f"[9,,,[10,,,[1,name,p]][11,,,{filters}][12,,,][13,,,[0,p,Person]][15,,,]]"


def both_roads(con, text):
    """(rows, flag) of the compile road, then of the direct road."""
    compiled = con.execute(check.compile_text(con, text)).fetchall()
    compile_flag = con.execute(FLAG).fetchone()[0]
    direct = con.execute(f"SELECT * FROM {check.query_table(text)}").fetchall()
    direct_flag = con.execute(FLAG).fetchone()[0]
    return (compiled, compile_flag), (direct, direct_flag)


@pytest.mark.parametrize("filters", [NEVER, OLDER + NEVER, NEVER + OLDER, f"[3,%26,,{OLDER}{NEVER}]"],
                         ids=["alone", "after-a-condition", "before-a-condition", "inside-a-conjunction"])
def test_an_always_false_root_conjunct_empties_the_query_on_both_roads(con, filters):
    for rows, flag in both_roads(con, people(filters)):
        assert rows == [] and flag is True
    # A query without it sets the flag back.
    for rows, flag in both_roads(con, people(OLDER)):
        assert rows and flag is False


OPTIONAL = ("[9,,,[10,,,[1,name,p][1,name,c]][11,,,{filters}][12,,,]"
            "[13,,,[0,p,Person][0,c,Company[1,employer,p][5,optional,true]]][15,,,]]")


@pytest.mark.parametrize("condition", ["[2,%3D,,[1,name,c][5,,%27Nobody%27]]", "[2,%3D,,[1,name,c][5,,%27Acme%27]]"],
                         ids=["no-company-matches", "one-company-matches"])
def test_a_condition_on_an_optional_source_s_member_stays_in_its_on_clause(con, condition):
    text = OPTIONAL.format(filters=condition)
    sql = check.compile_text(con, text)
    _, _, joined = sql.partition(" LEFT JOIN ")
    assert "WHERE" not in joined and ("'Nobody'" in joined or "'Acme'" in joined)
    everyone = con.execute(check.compile_text(con, people(""))).fetchall()
    for rows, flag in both_roads(con, text):
        assert len(rows) == len(everyone) and flag is False
