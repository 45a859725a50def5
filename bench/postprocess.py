"""postprocess_sql over generated statements of the engine's shape (CTEs, blocks joined by
UNION ALL, quoted names, literals holding keywords, parameter markers, negated EXISTS and aggregate
conditions for the fix-ups to find), at 100 KB and at 1 MB, timed in one run. A linear pass takes
about ten times as long on the larger text; the goal is a ratio of at most 15."""
import time

import kelvo_duckdb  # noqa: F401 - registers the compiler's modules
from kelvo_duckdb.compiler.sql_postprocess import postprocess_sql


def block(i):
    a = f'"_vk_{i}"'
    kinds = [
        f'SELECT {a}."name" AS "name" FROM "person" AS {a} WHERE {a}."age" > \'__VESK_PARAM_age__\' '
        f"AND {a}.\"note\" = ' AND COUNT(x) > 1 union all WHERE NOT(EXISTS (SELECT 1 FROM \"s\"' ",
        f'SELECT {a}."id" AS "id" FROM "person" AS {a} WHERE NOT(EXISTS (SELECT 1 FROM "knows" '
        f'WHERE "knows"."src" = {a}."id")) AND {a}."age" > 3',
        f'SELECT {a}."city" AS "city" FROM "person" AS {a} WHERE COUNT({a}."id") > 2 AND {a}."age" > 1 '
        f'GROUP BY {a}."city" ORDER BY {a}."city"',
        f'SELECT {a}."n" AS "n" FROM (SELECT "p"."n" FROM "person" AS "p" WHERE "p"."k" IN (1, 2, 3)) AS {a}',
    ]
    return kinds[i % len(kinds)]


def statement(size):
    parts, total, i = [], 0, 0
    while total < size:
        text = block(i)
        parts.append(text)
        total += len(text) + 11
        i += 1
    body = " UNION ALL ".join(parts)
    return f'WITH "cte_0" AS (SELECT 1 AS "col_0") {body}'


def best_time(sql, rounds):
    best = float("inf")
    for _ in range(rounds):
        t0 = time.perf_counter()
        postprocess_sql(sql)
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    small, large = statement(100_000), statement(1_000_000)
    postprocess_sql(small)
    t_small, t_large = best_time(small, 20), best_time(large, 5)
    mb = len(large) / 1_000_000
    print(f"100 KB: {t_small * 1000:.2f} ms   1 MB: {t_large * 1000:.2f} ms   "
          f"{t_large / mb * 1000:.2f} ms per MB")
    print(f"ratio 1 MB / 100 KB: {t_large / t_small:.1f} (linear is about 10; goal at most 15)")


if __name__ == "__main__":
    main()
