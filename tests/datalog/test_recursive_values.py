"""Values carried through a recursion: shortest distances in the spellings users reach for, each
against Dijkstra, and the refusals of recursions that cannot end, each within seconds."""
import pathlib
import re
import subprocess
import sys

import pytest

import kelvo_duckdb as kd
from kelvo_duckdb import Float
from kelvo_duckdb.std import aggregates as agg

from rule_graphs import shortest_routes, warehouse_model


@pytest.fixture
def logistics():
    m, warehouse, route, lengths = warehouse_model()
    m.Relationship(f"{warehouse} reaches {warehouse:to} in {Float:km}")
    # Far below the default: a recursion that fails to end fails the test in moments.
    m.con.execute("SET vesk_datalog_max_iterations = 200")
    yield m, warehouse, route, lengths
    m.con.close()


def reached(m, warehouse):
    x, y, k = warehouse.ref("x"), warehouse.ref("y"), Float.ref("k")
    frame = m.where(warehouse.to(x, y, k)).select(x.id.alias("s"), y.id.alias("t"), k.alias("km")).to_df()
    return {(int(s), int(t)): float(v) for s, t, v in zip(frame["s"], frame["t"], frame["km"])}


def min_in_both_heads(m, W, a, b, via, r, k):
    m.where(r.src == a, r.dst == b).define(W.to(a, b, agg.min(r.km)))
    m.where(W.to(a, via, k), r.src == via, r.dst == b).define(W.to(a, b, agg.min(k + r.km)))


def min_in_the_recursive_head(m, W, a, b, via, r, k):
    m.where(r.src == a, r.dst == b).define(W.to(a, b, r.km))
    m.where(W.to(a, via, k), r.src == via, r.dst == b).define(W.to(a, b, agg.min(k + r.km)))


def semiring_on_the_member(m, W, a, b, via, r, k):
    W.to.semiring = kd.TROPICAL
    m.where(r.src == a, r.dst == b).define(W.to(a, b, r.km))
    m.where(W.to(a, via, k), r.src == via, r.dst == b).define(W.to(a, b, k + r.km))


@pytest.mark.parametrize("spelling", [min_in_both_heads, min_in_the_recursive_head, semiring_on_the_member],
                         ids=lambda f: f.__name__)
def test_shortest_routes_as_rules_equal_dijkstra(logistics, spelling):
    m, W, R, lengths = logistics
    spelling(m, W, W.ref("a"), W.ref("b"), W.ref("via"), R.ref("r"), Float.ref("k"))
    assert reached(m, W) == shortest_routes(lengths)
    assert W.properties["to"].semiring is kd.TROPICAL
    # A shorter route written afterwards is found by the next read.
    m.con.execute("UPDATE route SET km = 0.5 WHERE src_id = 1 AND dst_id = 2")
    lengths[(1, 2)] = 0.5
    assert reached(m, W) == shortest_routes(lengths)


def summing_round_a_cycle(m, W, a, b, via, r, k):
    # The sum of a distance and a length over every route in: each time round the ring it grows.
    m.where(a.id == 1).define(a.dist(1.0))
    m.where(r.src(a), r.dst(b)).define(b.dist(kd.sum(a.dist + r.km)))
    return (r"vesk: datalog relation Warehouse\.dist under semiring 'counting' still grows after \d+ iterations, "
            r"more than it has keys: a cycle in its data grows it without end \(written by rule 2 of "
            r"Warehouse\.dist\)$")


def summing_past_the_largest_double(m, W, a, b, via, r, k):
    # Two sums that carry each other round the ring, each a hundred orders of magnitude up: past
    # the largest double long before the rounds outnumber the keys, where no value moves any more.
    m.Property(f"{W} has {Float:mass}")
    m.where(a.id == 1).define(a.dist(1.0))
    m.where(r.src == a, r.dst == b).define(b.mass(kd.sum(a.dist * 1e100 + r.km)))
    m.where(r.src == a, r.dst == b).define(b.dist(kd.sum(a.mass * 1e100 + r.km)))
    return (r"vesk: datalog relation Warehouse\.dist under semiring 'counting' grows past the largest value of its "
            r"type after [2-5] iterations: a cycle in its data grows it without end \(written by rule 2 of "
            r"Warehouse\.dist\)$")


CARRIED = ("Non-converging Datalog recursion: rule 2 of {0} computes the value of {0} from values of its own "
           "recursion without an aggregate, so each time round a cycle of the data the value is new and the "
           r"recursion never ends\. A value carried through a recursion needs an aggregate in the head, such as "
           r"agg\.min\(\.\.\.\) for a shortest distance \(agg\.max\(\.\.\.\) for a widest or most reliable one\), or a "
           r"semiring declared on the member before the rules run \({0}\.semiring = TROPICAL\)\.$")


def a_relationships_value_without_aggregate(m, W, a, b, via, r, k):
    m.where(r.src == a, r.dst == b).define(W.to(a, b, r.km))
    m.where(W.to(a, via, k), r.src == via, r.dst == b).define(W.to(a, b, k + r.km))
    return CARRIED.format(r"Warehouse\.to")


def a_propertys_value_without_aggregate(m, W, a, b, via, r, k):
    m.where(a.id == 1).define(a.dist(0.0))
    m.where(r.src == a, r.dst == b).define(b.dist(a.dist + r.km))
    return CARRIED.format(r"Warehouse\.dist")


def negation_round_the_recursion(m, W, a, b, via, r, k):
    m.Relationship(f"{W} is near {W:near}")
    m.where(r.src == a, r.dst == b).define(a.near(b))
    m.where(r.src == a, r.dst == b, agg.not_exists(b.near(a))).define(a.near(b))
    return (r"^Binder Error: vesk: datalog rules are not stratifiable: rule 2 of Warehouse\.near reads "
            r"Warehouse\.near negated inside its own recursive group$")


@pytest.mark.parametrize("program", [summing_round_a_cycle, summing_past_the_largest_double,
                                     a_relationships_value_without_aggregate,
                                     a_propertys_value_without_aggregate, negation_round_the_recursion],
                         ids=lambda f: f.__name__)
def test_a_recursion_that_cannot_end_is_refused_naming_its_rule(logistics, program):
    m, W, R, lengths = logistics
    m.Property(f"{W} has {Float:dist}")
    message = program(m, W, W.ref("a"), W.ref("b"), W.ref("via"), R.ref("r"), Float.ref("k"))
    with pytest.raises(ValueError, match=message):
        m.flush_and_evaluate()
    assert m.datalog_dirty is True
    assert m.con._con.execute("SELECT count(*) FROM warehouse WHERE dist IS NOT NULL").fetchone() == (0,)


PLACED = ("{}() takes no semiring: a semiring belongs to the member that recursive rules write. Set it on a member "
          "reference before the rules run, as in Warehouse.to.semiring = kelvo_duckdb.TROPICAL, or let an aggregate "
          "in the rule's head give it: Warehouse.to(a, b, agg.min(k + r.km)) makes shortest distances, under TROPICAL.")
MISPLACED = {
    "Relationship": lambda m, W, R: m.Relationship(f"{W} links {W:link} in {Float:km}", semiring=kd.TROPICAL),
    "Property": lambda m, W, R: m.Property(f"{W} has {Float:dist}", semiring=kd.TROPICAL),
    "define": lambda m, W, R: m.where(R.ref("r").src == W.ref("a")).define(W.to(W.ref("a"), W.ref("a"), 0.0),
                                                                           semiring=kd.TROPICAL),
    "Model.define": lambda m, W, R: m.define(semiring=kd.TROPICAL),
    "kelvo_duckdb.define": lambda m, W, R: kd.define(W.to(W.ref("a"), W.ref("a"), 0.0), semiring=kd.TROPICAL),
}


@pytest.mark.parametrize("entry", sorted(MISPLACED))
def test_a_semiring_given_as_a_keyword_is_a_type_error_that_says_where_it_goes(logistics, entry):
    m, W, R, _ = logistics
    with pytest.raises(TypeError) as raised:
        MISPLACED[entry](m, W, R)
    assert str(raised.value) == PLACED.format(entry.split(".")[-1])
    assert m.datalog_rules == [] and "link" not in W.properties and "dist" not in W.properties
    with pytest.raises(TypeError, match=r"^Relationship\(\) got an unexpected keyword argument 'semring'$"):
        m.Relationship(f"{W} links {W:link}", semring=kd.TROPICAL)


def test_help_of_define_shows_how_a_semiring_is_declared():
    import inspect
    from kelvo_duckdb.query import Query
    for entry in (Query.define, kd.Model.define, kd.define):
        doc = inspect.getdoc(entry)
        assert "define(Warehouse.to(a, b, agg.min(r.km)))" in doc and "Warehouse.to.semiring = " in doc
    assert str(inspect.signature(Query.define)) == "(self, *consequences)"
    assert str(inspect.signature(kd.Model.Relationship)) == (
        "(self, fstring, mapped_to=None, required=False, inverse=None, short_name=None)")


def test_the_readmes_shortest_routes_print_what_the_readme_shows(tmp_path):
    readme = (pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text()
    section = readme[readme.index("## Recursive rules"):]
    section = section[:section.index("\n## ", 1)]
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    printed = re.search(r"```text\n(.*?)```", section, re.S).group(1)
    script = tmp_path / "routes.py"
    script.write_text(code)
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert re.sub(r"^LOADED VESK FROM: .*$", "LOADED VESK FROM: .../vesk.duckdb_extension", out.stdout,
                  flags=re.M) == printed
