"""Where a query's statement spends more than the hand-written SQL: the same aggregate over a
100-row table run four ways on one connection, each fetched with fetchall() so no frame conversion
hides the difference:

- hand-written: the SQL a person would write;
- compiled, direct: the engine's SQL for the query as the plan cache holds it, the statement a hit
  runs;
- compiled, query(): that SQL through DuckDB's query() table function, as the replacement scan
  hands it back;
- compiled-query table: `SELECT * FROM "vesk_query_<node text>"`, the statement a miss runs (and
  what SQL users write).

The four alternate in blocks within each round (so drift of the machine hits all alike); the
figures are medians over the rounds, and each side's excess over the hand-written SQL is printed
beside it. Context only: the targets are checked by bench/plan_cache.py.

Run: .venv/bin/python bench/hit_statement.py [rounds] [calls per block]
"""
import statistics
import sys
import time

from kelvo_duckdb.std import aggregates as agg

from company_model import company_model

HAND_WRITTEN = 'SELECT "country", sum("revenue") AS "total" FROM "company" GROUP BY "country"'


def timed(con, sql, calls):
    start = time.perf_counter()
    for _ in range(calls):
        con.execute(sql).fetchall()
    return (time.perf_counter() - start) / calls


class Recording:
    """The model's connection, with the statements issued through it kept."""

    def __init__(self, con):
        self._con, self.statements = con, []

    def execute(self, sql, *params):
        self.statements.append(sql)
        return self._con.execute(sql, *params)

    def __getattr__(self, name):
        return getattr(self._con, name)


def main(rounds=40, block=25):
    model, c = company_model("hit_statement", 100)
    query = model.select(c.country, agg.sum(c.revenue).per(c.country).alias("total"))
    proxy = model.con
    model.con = Recording(proxy)
    query.to_df()  # the miss: the compiled-query table runs, and the plan cache takes its SQL
    prefix = 'SELECT * FROM "vesk_query_'
    (table_sql,) = [s for s in model.con.statements if s.startswith(prefix)]
    model.con = proxy
    (entry,) = model._plan_cache.values()
    direct = str(entry["compiled_sql"])
    raw = model.con._con
    node_text = table_sql[len(prefix):-1].replace('""', '"')
    assert direct == raw.execute("SELECT vesk_compile_ast(?)", [node_text]).fetchone()[0]
    sides = {
        "hand-written": HAND_WRITTEN,
        "compiled, direct": direct,
        "compiled, query()": "SELECT * FROM query('" + direct.replace("'", "''") + "')",
        "compiled-query table": table_sql,
    }
    expected = sorted(raw.execute(HAND_WRITTEN).fetchall())
    for name, sql in sides.items():
        assert sorted(raw.execute(sql).fetchall()) == expected, name
    times = {name: [] for name in sides}
    for r in range(rounds + 2):
        for name, sql in sides.items():
            spent = timed(raw, sql, block)
            if r >= 2:  # the first rounds warm up
                times[name].append(spent)
    base = statistics.median(times["hand-written"])
    for name in sides:
        t = statistics.median(times[name])
        print(f"{name:>22}: {t * 1e6:8.1f} us, {(t - base) * 1e6:+7.1f} us over hand-written, ratio {t / base:.3f}")
    model.con.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(*map(int, sys.argv[1:3])))
