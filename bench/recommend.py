"""The recommendation report on queries of 10 to 1,000 variables: chains, rings and square grids
of one relationship over one concept, and a 12-clique.

For each shape and size, the median time of `recommend_views()` over the built query, and that
time per variable. Targets: for each shape the cost per variable stays within 2x across the sizes
(the cycle search is bounded, so a large grid costs no more per variable than a small one); the
12-clique's report, whose search stops at its bound, under 1 s.

Run: .venv/bin/python bench/recommend.py [repetitions]
"""
import itertools
import math
import sys

import kelvo_duckdb as kd
from kelvo_duckdb import types as T
from timing import medians

SIZES = (10, 100, 1000)
FLAT_TARGET = 2.0
CLIQUE_TARGET = 1.0


def chain(n):
    return [(i, i + 1) for i in range(n - 1)]


def ring(n):
    return chain(n) + [(n - 1, 0)]


def grid(n):
    side = max(2, round(math.sqrt(n)))
    at = lambda r, c: r * side + c  # noqa: E731
    right = [(at(r, c), at(r, c + 1)) for r in range(side) for c in range(side - 1)]
    down = [(at(r, c), at(r + 1, c)) for r in range(side - 1) for c in range(side)]
    return right + down


def clique(n):
    return list(itertools.combinations(range(n), 2))


def query_of(model, link, node, edges):
    count = 1 + max(max(e) for e in edges)
    refs = [node.ref() for _ in range(count)]
    return model.where(*[link(refs[a], refs[b]) for a, b in edges]), count


def main(repetitions=5):
    model = kd.Model("recommend_bench")
    node = model.Concept("Node", identify_by={"nid": T.Integer})
    link = model.Relationship(f"{node} links {node:other}")
    ok = True
    for shape in (chain, ring, grid):
        per_variable = []
        for n in SIZES:
            query, count = query_of(model, link, node, shape(n))
            (median, ) = medians([query.recommend_views], repetitions)
            per_variable.append(median / count)
            print(f"{shape.__name__:6} {count:5} variables: {median * 1e3:9.3f} ms, "
                  f"{median / count * 1e6:7.2f} us per variable")
        spread = max(per_variable) / min(per_variable)
        ok &= spread <= FLAT_TARGET
        print(f"{shape.__name__:6} cost per variable spread {spread:.2f}x (target <= {FLAT_TARGET}x)")
    query, _ = query_of(model, link, node, clique(12))
    (median, ) = medians([query.recommend_views], repetitions)
    ok &= median < CLIQUE_TARGET
    print(f"12-clique: {median * 1e3:.1f} ms (target < {CLIQUE_TARGET * 1e3:.0f} ms)")
    model.con.close()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(*(int(a) for a in sys.argv[1:])))
