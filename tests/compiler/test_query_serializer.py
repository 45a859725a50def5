"""serialize_query: set operations, the working lists and their identity look-ups, the QUERY node's
sections and top-k options, the aggregate analysis and scalar marks, the FROM list, the refusals,
and what a serialisation leaves behind: nothing changed, the scalar context put back, each thread
and nested query with its own marks."""

import os
import subprocess
import sys
import threading
import types

import pytest

from example_catalog import example_model
from kelvo_duckdb import types as T
from kelvo_duckdb.compiler import ast_serializer as ser
from kelvo_duckdb.compiler.ast_serializer_query import (_dedup_key, _OrderedVarSet, collect_all_aggs,
                                                        expressions_equal, serialize_query)
from kelvo_duckdb.expression import AliasedExpression, Expression, NegatedExpression
from kelvo_duckdb.path import PathPattern, PathTraversal, RepeatPattern
from kelvo_duckdb.query import Query, UnionQuery
from kelvo_duckdb.reasoners.prescriptive.prescriptive_variable import ProblemVariableValuesExpression
from kelvo_duckdb.std import aggregates as agg

ROLLUP = ("vesk: rollup(...) cannot be combined with an aggregate's own .per(...) grouping in the same query -- drop "
          ".per(...) and let rollup(...) supply the whole query's GROUP BY dimensions.")
NO_CONCEPT = (
    "vesk: this query references no concept anywhere in its filters or projections, so it has nothing to run against "
    "(no FROM clause). A bare aggregate like count()/count('*') only means \"count the rows of this query\" when "
    "something else in the same query -- a .where(...) condition or another projection -- already establishes which "
    "concept's rows those are; pass the concept directly instead, e.g. count(Sale).")


def unrelated(names):
    return ("vesk: " + names + " are all referenced in this query, but nothing relates them -- compiling this as-is "
            "would silently produce a Cartesian product (a comma-joined FROM with no connecting predicate). Add a "
            "where(...) condition relating them, e.g. where(ConceptA.some_fk == ConceptB).")


@pytest.fixture(scope="module")
def ex():
    declared = example_model("queries")
    yield declared
    declared.model.con.close()


@pytest.fixture
def p(ex):
    return ex.Person.ref("p")


@pytest.fixture
def c(ex):
    return ex.Company.ref("c")


def section(text, kind):
    """The section of a QUERY node of that kind, as text."""
    assert text.startswith("[9,,,")
    i, depth, start = len("[9,,,"), 0, None
    while i < len(text) - 1:
        if text[i] == "[":
            if depth == 0:
                start = i
            depth += 1
        elif text[i] == "]":
            depth -= 1
            if depth == 0 and text.startswith("[" + str(kind) + ",", start):
                return text[start:i + 1]
        i += 1
    raise AssertionError(f"no section {kind} in {text}")


# -- set operations and the QUERY node -------------------------------------------------------------


def test_set_operations(ex, p):
    a, b = ex.model.select(p.name), ex.model.where(p.active).select(p.name)
    one, two = serialize_query(a), serialize_query(b)
    union = UnionQuery([a, b])
    assert serialize_query(union) == "[17,,UNION," + one + two + "]"
    union.projections = [p.name]
    assert serialize_query(union) == "[17,,UNION,[10,,,[1,name,p]]" + one + two + "]"
    nested = UnionQuery([UnionQuery([a, b], "UNION ALL"), a], "EXCEPT")
    assert serialize_query(nested) == "[17,,EXCEPT,[17,,UNION%20ALL," + one + two + "]" + one + "]"


def test_empty_query_writes_every_section_but_options(ex):
    assert serialize_query(ex.model.select()) == "[9,,,[10,,,][11,,,][12,,,][13,,,][15,,,]]"
    assert section(serialize_query(ex.model.select(1).rollup()), 12) == "[12,rollup,,]"


def test_top_k_options(ex, p):
    def options(*filters):
        q = ex.model.select(p.name)
        q.filters.extend(filters)  # past the builder's refusal of a second top-k
        text = serialize_query(q)
        try:
            return section(text, 16)
        except AssertionError:
            return None

    assert options(agg.top(10, agg.desc(p.age))) == "[16,,,[5,limit,10][5,limit_kind,top][6,sort_key_DESC,,[1,age,p]]]"
    assert options(agg.order_by(p.age)) == "[16,,,[5,limit_kind,top][6,sort_key_ASC,,[1,age,p]]]"
    assert options(agg.top(ser_parameter(), p.age)).startswith("[16,,,[5,limit,'__VESK_PARAM_k__']")
    assert options(agg.bottom(1, p.age), agg.top(2, p.name)) == (
        "[16,,,[5,limit,1][5,limit_kind,bottom][6,sort_key_DESC,,[1,age,p]]]")
    assert options(agg.top(1, p.age).per(p.employer)) is None
    odd = agg.top(1, p.age)
    odd.kind = "to p"
    assert "[5,limit_kind,to%20p]" in options(odd)


def ser_parameter():
    from kelvo_duckdb.parameter import Parameter

    return Parameter("k")


def test_ctes_are_escaped(ex, p):
    q = ex.model.select(p.name)
    q._graph_ctes = {"a b": "SELECT 1, [2]"}
    assert section(serialize_query(q), 15) == "[15,,,[5,a%20b,SELECT%201%2C%20%5B2%5D]]"


def test_entity_creation_filter_looks_the_entity_up(ex, model):
    q = ex.model.where(ex.Project.new(code="apollo", year=2020)).select(ex.Project.title).cross_join()
    assert section(serialize_query(q), 11) == "[11,,,[2,%3D%3D,,[1,code,Project][5,,%27apollo%27]]]"
    thing = model.Concept("Thing", sync=False)
    lookup = serialize_query(model.where(thing.new()).select(1))
    assert section(lookup, 11) == "[11,,,[2,%3D%3D,,[1,id,Thing]]]"
    assert "id" not in thing.properties


# -- aggregates ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "build, equal",
    [
        (lambda ex, p: (1, 1.0), False),
        (lambda ex, p: (True, 1), False),
        (lambda ex, p: ([p], (p,)), False),
        (lambda ex, p: (ex.Person.ref("p"), ex.Person.ref("p")), True),
        (lambda ex, p: (p, ex.Person), False),
        (lambda ex, p: (p.age > 1, p.age < 1), True),
        (lambda ex, p: (agg.sum(p.age), agg.count(p.age)), True),
        (lambda ex, p: (agg.sum(p.age).per(p), agg.sum(p.age)), False),
        (lambda ex, p: (ser_parameter(), __import__("kelvo_duckdb.parameter").parameter.Parameter("z")), True),
        (lambda ex, p: (p.age, ex.Person.ref("p").age), True),
        (lambda ex, p: (p.age, p.name), False),
        (lambda ex, p: (None, None), True),
    ],
)
def test_expressions_equal(ex, p, build, equal):
    a, b = build(ex, p)
    assert expressions_equal(a, b) is equal


def test_collect_all_aggs(ex, p, c):
    total = agg.sum(p.age)
    found = []
    for node in [total, total > 3, agg.count(agg.sum(p.age)), agg.cumsum_asc(agg.max(p.age)),
                 agg.rank(agg.min(p.age)), ser_function([agg.avg(p.age)]), ser_function((agg.avg(p.age),))]:
        collect_all_aggs(node, found)
    assert [a.func for a in found] == ["SUM", "SUM", "COUNT", "MAX", "AVG"]
    assert found[0] is found[1] is total


def ser_function(arg):
    from kelvo_duckdb.expression import FunctionCallExpression

    return FunctionCallExpression("f", [arg])


def test_scalar_marks_and_grouping(ex, p, c):
    q = ex.model.where(p.employer == c).select(agg.count(p).per(c), agg.count(p))
    assert section(serialize_query(q), 10) == (
        "[10,,,[6,count,,[0,p,Person][12,,,[0,c,Company]]][6,count,,[0,p,Person][5,vesk_scalar_agg,true]]]")
    # an aggregate over a grouping key itself is no scalar
    q = ex.model.where(p.employer == c).select(agg.sum(p.age).per(c), agg.count(c))
    assert "vesk_scalar_agg" not in serialize_query(q)
    # a filter's total is marked beside a projected grouping
    q = ex.model.where(p.employer == c, agg.count(p) > 1).select(c.name, agg.count(p).per(c))
    assert section(serialize_query(q), 11).endswith("[6,count,,[0,p,Person][5,vesk_scalar_agg,true]][5,,1]]]")
    # only filters bring keys: the projected total stays unmarked, the grouping comes from the filter
    q = ex.model.where(p.employer == c, agg.count(p).per(c) > 1).select(agg.count(p))
    text = serialize_query(q)
    assert "vesk_scalar_agg" not in text and section(text, 12) == "[12,,,[0,c,Company]]"


def test_private_aggregate_keeps_its_key_out_of_the_grouping(ex, p, c):
    pr = ex.Project.ref("pr")
    q = ex.model.select(c, agg.count(p).where(p.employer == c).per(c), agg.sum(pr.title))
    text = serialize_query(q)
    assert section(text, 12) == "[12,,,]"
    assert "[6,sum,,[1,title,pr][5,vesk_scalar_agg,true]]" in text
    # once the counted variable is used outside it, the key groups the query again, and the
    # projected person, whom the company does not fix, groups it beside the key
    q = ex.model.select(c, p, agg.count(p).where(p.employer == c).per(c), agg.sum(pr.title))
    assert section(serialize_query(q), 12) == "[12,,,[0,c,Company][0,p,Person]]"


def test_rollup_refusals(ex, p, c):
    with pytest.raises(ValueError) as info:
        serialize_query(ex.model.select(agg.count(p).per(c)).rollup(c))
    assert str(info.value) == ROLLUP
    # before the source check: a rollup of a bare count over nothing gives the rollup message
    with pytest.raises(ValueError) as info:
        serialize_query(ex.model.select(agg.count().per(1)).rollup(1))
    assert str(info.value) == ROLLUP
    text = serialize_query(ex.model.select(p.active, agg.count(p)).rollup(p.active))
    assert section(text, 12) == "[12,rollup,,[1,active,p]]"


def test_a_bare_count_over_nothing_is_refused(ex, p):
    with pytest.raises(ValueError) as info:
        serialize_query(ex.model.select(agg.count()))
    assert str(info.value) == NO_CONCEPT
    assert section(serialize_query(ex.model.select(42)), 13) == "[13,,,]"
    assert section(serialize_query(ex.model.select(p.name, agg.count())), 13) == "[13,,,[0,p,Person]]"


# -- the FROM list ---------------------------------------------------------------------------------


def test_from_list_order(ex, p, c):
    text = serialize_query(ex.model.where(p.age > 30).select(c.name, p.name).cross_join())
    assert section(text, 13) == "[13,,,[0,p,Person][0,c,Company]]"


def test_look_up_fields_become_equalities(ex, p):
    looked = ex.Company.lookup(id=10, country="US")
    q = ex.model.where(p.age > 30).select(looked.name, p.name).cross_join()
    before = list(q.filters)
    text = serialize_query(q)
    a = ser.escape(looked.alias)
    assert section(text, 11) == ("[11,,,[2,%3E,,[1,age,p][5,,30]][2,%3D,,[1,id," + a + "][5,,10]]"
                                 "[2,%3D,,[1,country," + a + "][5,,%27US%27]]]")
    assert section(text, 13) == "[13,,,[0,p,Person][0," + a + ",Company]]"
    assert q.filters == before


def test_walk_ends_join_the_from_list(ex, p):
    start, end = ex.Person.ref("s"), ex.Person.ref("e")
    walk = PathTraversal(PathPattern(ex.model, (start, RepeatPattern(ex.Person.properties["mentors"], 1, 2), end)))
    w = walk.alias
    text = serialize_query(ex.model.where(end.age > 3, walk).select(walk.nodes(0)))
    assert section(text, 13).startswith(f"[13,,,[0,e,Person][0,{w},{w}[16,") and section(text, 13).endswith(
        "[0,s,Person]]")
    # an accessor alone does not bring its walk
    assert section(serialize_query(ex.model.where(end.age > 3).select(walk.nodes(0))), 13) == "[13,,,[0,e,Person]]"


def test_unrelated_concepts_are_refused(ex, p, c):
    with pytest.raises(ValueError) as info:
        serialize_query(ex.model.select(p.name, c.name))
    assert str(info.value) == unrelated("Person, Company")
    with pytest.raises(ValueError) as info:
        serialize_query(ex.model.select(p.name, ex.Person.ref("q").name))
    assert str(info.value) == unrelated("Person, Person")
    with pytest.raises(ValueError) as info:
        serialize_query(ex.model.select(p.name, ex.df_1.x))
    assert str(info.value) == unrelated("Person, df_1")


@pytest.mark.parametrize(
    "build",
    [
        lambda ex, p, c: ex.model.where(p.employer == c).select(p.name, c.name),
        lambda ex, p, c: ex.model.select(p.name, c.name).cross_join(),
        lambda ex, p, c: ex.model.where(False).select(p.name, c.name),
        lambda ex, p, c: ex.model.select(p.name, agg.count(c)),
        lambda ex, p, c: ex.model.where(c).select(p.name),
        lambda ex, p, c: ex.model.select(p.age + c.revenue),
        lambda ex, p, c: ex.model.select(p.employer.ref("e").name, c.name, p.name).cross_join(),
        lambda ex, p, c: ex.model.select(ProblemVariableValuesExpression(p, 0, 1),
                                         ProblemVariableValuesExpression(c, 0, 1)),
    ],
)
def test_related_concepts_pass(ex, p, c, build):
    serialize_query(build(ex, p, c))


def test_values_of_different_solutions_do_not_relate(ex, p, c):
    with pytest.raises(ValueError):
        serialize_query(ex.model.select(ProblemVariableValuesExpression(p, 0, 1),
                                        ProblemVariableValuesExpression(c, 1, 1)))


def test_a_cross_joined_query_writes_the_same_text(ex, p, c):
    q = ex.model.where(p.employer == c).select(p.name, c.name)
    text = serialize_query(q)
    q.cross_join()
    assert serialize_query(q) == text


# -- what a call leaves behind ---------------------------------------------------------------------


class Spy:
    """A host value whose text form records the scalar context it is written under."""

    def __init__(self):
        self.seen = []

    def __str__(self):
        self.seen.append(ser._CURRENT_SCALAR_AGG_IDS)
        return "spy"


def test_the_scalar_context_is_the_innermost_querys(ex, p, c):
    total, grouped = agg.count(p), agg.count(p).per(c)
    inner_spy, outer_spy = Spy(), Spy()
    inner = ex.model.where(p.employer == c).select(agg.count(p).per(c), AliasedExpression(inner_spy, "i"))
    q = ex.model.where(p.employer == c).select(grouped, total, AliasedExpression(inner, "x"),
                                                AliasedExpression(outer_spy, "o"))
    serialize_query(q)
    assert outer_spy.seen == [frozenset({id(total)})]
    assert inner_spy.seen == [frozenset()]
    assert ser._CURRENT_SCALAR_AGG_IDS == frozenset()


def test_threads_see_their_own_marks(ex):
    barrier = threading.Barrier(2)
    seen = {}

    class Waiting(Spy):
        def __str__(self):
            barrier.wait(timeout=10)
            return super().__str__()

    def run(name):
        p, c = ex.Person.ref("p"), ex.Company.ref("c")
        total, spy = agg.count(p), Waiting()
        serialize_query(ex.model.where(p.employer == c).select(agg.count(p).per(c), total,
                                                               AliasedExpression(spy, "s")))
        seen[name] = (spy.seen, id(total))

    threads = [threading.Thread(target=run, args=(n,)) for n in ("a", "b")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for spies, total_id in seen.values():
        assert spies == [frozenset({total_id})]


def test_nothing_given_is_changed(ex, p, c):
    negation = NegatedExpression(p.age == 3)
    inner = negation.expr
    creation = ex.Company.new(id=10)
    fields = dict(creation._properties)
    q = ex.model.where(negation, p.employer == c, creation).select(p.name, c.name, agg.count(p).per(c)).cross_join()
    filters, projections = q.filters, list(q.projections)
    kept = list(filters)
    serialize_query(q)
    assert q.filters is filters and q.filters == kept and q.projections == projections
    assert negation.expr is inner and creation._properties == fields
    assert not hasattr(q, "grouping") and "_graph_ctes" not in q.__dict__
    bad = ex.model.where(negation).select(p.name, c.name)
    kept = list(bad.filters)
    with pytest.raises(ValueError):
        serialize_query(bad)
    assert bad.filters == kept and negation.expr is inner
    assert ser._CURRENT_SCALAR_AGG_IDS == frozenset()


def test_a_failing_section_puts_the_context_back(ex, p, c):
    class Broken:
        def __str__(self):
            raise RuntimeError("broken")

    q = ex.model.where(p.employer == c).select(agg.count(p).per(c), agg.count(p), AliasedExpression(Broken(), "b"))
    with pytest.raises(RuntimeError, match="broken"):
        serialize_query(q)
    assert ser._CURRENT_SCALAR_AGG_IDS == frozenset()


@pytest.mark.parametrize("write", [serialize_query, ser.serialize_node])
def test_a_very_deep_tree_raises_recursion_error(ex, p, write):
    # "&" and "|" in turn: no chain of one operator to read as one node
    chain = p.age > 0
    for i in range(100_000):
        chain = (chain & (p.age > 0)) if i % 2 else (chain | (p.age > 0))
    q = ex.model.where(chain).select(p.name)
    with pytest.raises(RecursionError):
        write(q if write is serialize_query else chain)


@pytest.mark.parametrize("op", ["&", "|"])
def test_a_long_chain_of_one_operator_is_one_node(ex, p, op):
    chain = p.age > 0
    for i in range(5_000):
        chain = (chain & (p.age > i)) if op == "&" else (chain | (p.age > i))
    text = ser.serialize_node(chain)
    kind = "3" if op == "&" else "4"
    assert text.startswith(f"[{kind},%{ord(op):02X},,[2,%3E,,[1,age,p][5,,0]][2,%3E,,[1,age,p][5,,0]]")
    assert text.count("[2,%3E,,") == 5_001 and text.count(f"[{kind},") == 1


def test_one_query_gives_one_text_in_any_interpreter():
    code = (
        "import sys\n"
        "sys.path.insert(0, %r)\n"
        "from example_catalog import example_model\n"
        "from kelvo_duckdb.compiler.ast_serializer_query import serialize_query\n"
        "from kelvo_duckdb.std import aggregates as agg\n"
        "ex = example_model()\n"
        "p, c, f = ex.Person.ref('p'), ex.Company.ref('c'), ex.Person.ref('f')\n"
        "def build():\n"
        "    return ex.model.where(p.employer == c, p.mentors(f), c.country.isin({'US', 'DE', 'FR', 'IT'}))"
        ".select(f.name, c.name, agg.count(p).per(c))\n"
        "first, second = serialize_query(build()), serialize_query(build())\n"
        "assert first == second\n"
        "print(first)\n" % os.path.dirname(os.path.dirname(__file__))
    )
    texts = set()
    for seed in ("0", "7"):
        out = subprocess.run([sys.executable, "-c", code], env=dict(os.environ, PYTHONHASHSEED=seed),
                             capture_output=True, text=True, check=True).stdout
        texts.add(out.splitlines()[-1])
    assert len(texts) == 1
    assert "[13,,,[0,p,Person][0,c,Company][0,f,Person]]" in texts.pop()


# -- Query.to_sql ---------------------------------------------------------------------------------


def test_to_sql_compiles_the_query(ex, p):
    sql = ex.model.where(p.age > 40).select(p.name).to_sql()
    assert sql.startswith("SELECT ") and sorted(ex.model.con.execute(sql).fetchall()) == [('Cid',), ('Fay',)]


# -- the ordered set -------------------------------------------------------------------------------


def test_ordered_var_set(ex, p):
    s = _OrderedVarSet()
    assert not s and len(s) == 0
    q = ex.Person.ref("p")
    s.add(p)
    s.add(q)
    s.add(p)
    assert list(s) == [p, q] and len(s) == 2
    a, b = T.Integer.ref("n"), T.Integer.ref("n")
    s.add(a)
    assert b in s and list(s)[-1] is a
    union = UnionQuery([ex.model.select(p.name)])
    other = UnionQuery([ex.model.select(p.name)])
    s.update([union[0], union[0], other[0], p])
    assert len(s) == 5
    assert _dedup_key(a) == ("PrimitiveReference", "n")
    assert _dedup_key(p) == id(p)
    assert s._d[_dedup_key(union[0])].union_query is union
