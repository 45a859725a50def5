"""The compile cases' queries, built through the public API over the example catalog: one builder per
case name, each taking the declared catalog and returning its Query (or set operation)."""

import datetime
import enum

from kelvo_duckdb.aggregate_expression import AggregateExpression
from kelvo_duckdb.expression import (AliasedExpression, DistinctExpression, ExistsExpression, Expression,
                                     FunctionCallExpression, NegatedExpression, PresenceExpression,
                                     PropertyReference, RelationshipCall)
from kelvo_duckdb.parameter import Parameter
from kelvo_duckdb.query import UnionQuery, _CaseChain
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.std.strings import join
from kelvo_duckdb.wrapper import TableWrapper


class Color(enum.Enum):
    RED = 1


def fn(name, *args):
    return FunctionCallExpression(name, list(args))


def carrier(value, *conditions):
    """A case arm: the value with its conditions, as `where(...).select(value)` gives one."""
    arm = AggregateExpression("", None)
    arm.arg = value
    return arm.where(*conditions) if conditions else arm


def refs(ex):
    return ex.Person.ref("p"), ex.Company.ref("c")


def one_value(ex, value):
    """The `expr/` cases: one projected value v over the person p with id 1; `value` may be a
    function of p."""
    p = ex.Person.ref("p")
    v = value(p) if callable(value) and not isinstance(value, type) else value
    return ex.model.where(p.id == 1).select(AliasedExpression(v, "v"))


def grouped(query, *keys):
    """A query grouped by keys of its own, as the compiler's group-key injection leaves it."""
    query.grouping = list(keys)
    return query


def link(ex, name, *args):
    return RelationshipCall(ex.Person.properties[name], list(args))


def optional_employer(ex, p):
    return p.employer.ref("c").optional()


def negated_strict(expr):
    return NegatedExpression(expr, True)


def with_cte(query, name, sql):
    query._graph_ctes = {name: sql}
    return query


CTE_3 = 'SELECT "p"."name" AS "col_0" FROM "person" AS "p"'
CTE_5 = 'SELECT "c"."id" AS "col_0" FROM "company" AS "c" WHERE ("c"."country" = \'US\')'


def per_country(ex, projections):
    """A query over persons and their employers, projecting what `projections` makes of the
    company c and one grouping key, its country."""
    p, c = refs(ex)
    ex.p = p
    country = c.country
    return ex.model.where(p.employer == c).select(*projections(c, country))


def joined_values(ex):
    c = ex.Company.ref("c")
    country = c.country
    staff = PropertyReference(c, "staff", ex.Company.properties["staff"])
    return ex.model.select(c.country, agg.count(staff).per(country).alias("staff"),
                           agg.sum(c.revenue).per(country).alias("revenue"))


def _p(ex):
    return ex.Person.ref("p")


BUILDERS = {
    "basic/member-single-unaliased": lambda ex: ex.model.select(_p(ex).name),
    "basic/comparison-filter": lambda ex: (lambda p: ex.model.where(p.age > 30).select(p.name))(_p(ex)),
    "basic/two-projections": lambda ex: (lambda p: ex.model.select(p.name, p.age))(_p(ex)),
    "basic/renamed-member": lambda ex: (lambda p: ex.model.select(
        PropertyReference(p, "nm", ex.Person.properties["name"]), p.age))(_p(ex)),
    "basic/concept-variable-projection": lambda ex: ex.model.select(_p(ex)),
    "basic/bare-concept-single-expression": lambda ex: ex.model.select(ex.Person.age * 2),
    "basic/literals-only": lambda ex: ex.model.select(42),
    "basic/fk-equality-duplicate-names-prefixed": lambda ex: (lambda p, c: ex.model.where(p.employer == c).select(
        p.name, c.name))(*refs(ex)),
    "basic/fk-navigation": lambda ex: ex.model.select(_p(ex).employer.ref("Company_1").name),
    "optional/navigation": lambda ex: (lambda p: (lambda c: ex.model.select(p.name, c.name))(
        optional_employer(ex, p)))(_p(ex)),
    "optional/condition-goes-to-on-clause": lambda ex: (lambda p: (lambda c: ex.model.where(c.name == "Acme").select(
        p.name, c.name))(optional_employer(ex, p)))(_p(ex)),
    "optional/bridge-link-nested-join-group": lambda ex: (lambda p, c: ex.model.where(
        link(ex, "works_at", p, c).optional()).select(p.name, c.name))(*refs(ex)),
    "optional/count-of-absent-source-is-zero": lambda ex: (lambda p: (lambda c: ex.model.select(
        p.name, agg.count(c).per(p)))(optional_employer(ex, p)))(_p(ex)),
    "link/bridge-between-root-variables-as-join": lambda ex: (lambda p, c: ex.model.where(p.works_at(c)).select(
        p.name, c.name))(*refs(ex)),
    "link/qualified-ends": lambda ex: (lambda p, f: ex.model.where(p.mentors(f)).select(p.name, f.name))(
        _p(ex), ex.Person.ref("f")),
    "link/qualified-end-of-plain-subtype-source": lambda ex: (lambda e, f: ex.model.where(e.mentors(f)).select(
        e.name, f.name))(ex.Employee.ref("e"), ex.Person.ref("f")),
    "link/negated-link-both-ends-bound": lambda ex: (lambda p, c: ex.model.where(
        p.employer == c, ~p.works_at(c)).select(p.name))(*refs(ex)),
    "link/negation-only-variable-quantified-inside": lambda ex: (lambda p, c: ex.model.where(
        ~p.works_at(c)).select(p.name))(*refs(ex)),
    "link/valued-link-with-value": lambda ex: (lambda p, c: ex.model.where(
        p.works_at(c, datetime.date(2020, 1, 1)), c.id == 10).select(p.name))(*refs(ex)),
    "link/fk-link-is-an-equality": lambda ex: (lambda p, c: ex.model.where(p.employer(c), c.name == "Bolt").select(
        p.name))(*refs(ex)),
    "link/three-concept-roles-all-arguments": lambda ex: (lambda p, pr, c: ex.model.where(
        ex.Person.assigned(p, pr, c)).select(p.name, pr.title, c.name))(_p(ex), ex.Project.ref("pr"),
                                                                          ex.Company.ref("c")),
    "null/null-aware-negated-equality": lambda ex: (lambda p: ex.model.where(~(p.age == 30)).select(p.name))(_p(ex)),
    "null/plain-not-equal-drops-unknown": lambda ex: (lambda p: ex.model.where(p.age != 30).select(p.name))(_p(ex)),
    "null/null-aware-negation-with-negation-only-variable": lambda ex: (lambda p, c: ex.model.where(
        ~(p.employer == c)).select(p.name))(*refs(ex)),
    "null/missing-operands": lambda ex: (lambda p: ex.model.where(p.age(None), p.employer != None).select(  # noqa: E711
        p.name))(_p(ex)),
    "null/not-in-with-unknown-value": lambda ex: (lambda p: ex.model.where(p.employer.not_in([10])).select(
        p.name))(_p(ex)),
    "null/empty-in-list-is-a-contradiction": lambda ex: (lambda p: ex.model.where(p.age.isin([])).select(p.name))(
        _p(ex)),
    "null/empty-not-in-list-is-dropped": lambda ex: (lambda p: ex.model.where(p.age.not_in([])).select(p.name))(
        _p(ex)),
    "null/always-false-comparison-is-a-contradiction": lambda ex: ex.model.where(Expression(1, "==", 2)).select(
        _p(ex).name),
    "null/false-literal-filter-is-a-contradiction": lambda ex: ex.model.where(False).select(_p(ex).name),
    "null/presence-only-variable-as-exists": lambda ex: ex.model.where(ex.Company.ref("c")).select(_p(ex).name),
    "null/boolean-member-and-negated-presence": lambda ex: (lambda p: ex.model.where(
        p.active, NegatedExpression(p.employer, False)).select(p.name))(_p(ex)),
    "null/flag-call": lambda ex: (lambda p: ex.model.where(p.active(True)).select(p.name))(_p(ex)),
    "null/aggregates-skip-unknown-values": lambda ex: (lambda p: grouped(ex.model.select(
        p.employer, agg.count(p), agg.count(p.age), agg.avg(p.age)), p.employer))(_p(ex)),
    "value/membership": lambda ex: (lambda p: ex.model.where(p.tags("vip")).select(p.name))(_p(ex)),
    "value/negated-membership": lambda ex: (lambda p: ex.model.where(~p.tags("vip")).select(p.name))(_p(ex)),
    "value/indexed-value": lambda ex: (lambda p: ex.model.where(p.rate(1, 10)).select(p.name))(_p(ex)),
    "value/presence-and-absence": lambda ex: (lambda p: ex.model.select(
        p.name, PresenceExpression(p.tags).alias("has_tags"), (p.tags == None).alias("no_tags")))(  # noqa: E711
        _p(ex)),
    "agg/count-of-concept-variable": lambda ex: ex.model.select(agg.count(_p(ex))),
    "agg/count-of-rows": lambda ex: ex.model.where(_p(ex).age > 30).select(agg.count()),
    "agg/per-grouped-inline-with-dependent-projection": lambda ex: (lambda p, c: ex.model.where(
        p.employer == c).select(c.name, agg.count(p).per(c)))(*refs(ex)),
    "agg/own-filter-as-case": lambda ex: (lambda p, c: ex.model.where(p.employer == c).select(
        c.name, agg.count(p).where(p.age > 30).per(c)))(*refs(ex)),
    "agg/scalar-mark-beside-per-grouped": lambda ex: (lambda p, c: ex.model.where(p.employer == c).select(
        agg.count(p).per(c), agg.count(p)))(*refs(ex)),
    "agg/exists-test": lambda ex: (lambda p, c: ex.model.where(
        ExistsExpression(agg.count(p).where(p.employer == c), False)).select(c.name))(*refs(ex)),
    "agg/not-exists-test": lambda ex: (lambda p, c: ex.model.where(
        ExistsExpression(agg.count(p).where(p.employer == c), True)).select(c.name))(*refs(ex)),
    "agg/condition-goes-to-having": lambda ex: (lambda p, c: ex.model.where(
        p.employer == c, agg.count(p).per(c) > 2).select(c.name))(*refs(ex)),
    "agg/rollup": lambda ex: (lambda p: ex.model.select(p.active, agg.count(p)).rollup(p.active))(_p(ex)),
    "agg/implicit-grouping": lambda ex: (lambda p: ex.model.select(p.age, agg.count(p)))(_p(ex)),
    "agg/string-join-ordered": lambda ex: (lambda p, c: ex.model.where(p.employer == c).select(
        c.name, agg.string_join(p.name, sep=", ").per(c)))(*refs(ex)),
    "agg/count-distinct-and-count-value": lambda ex: (lambda p: ex.model.select(
        agg.count(DistinctExpression([p.name])), agg.count(p.name)))(_p(ex)),
    "agg/trigger-literal-in-grouped-select-list": lambda ex: (lambda p: ex.model.select(
        p.age, AliasedExpression("where", "w"), agg.count(p).per(p.age).alias("n")))(_p(ex)),
    "agg/case-chain-of-carriers": lambda ex: (lambda p: ex.model.select(p.name, _CaseChain(
        [carrier("senior", p.age > 60), carrier("adult", p.age > 18), "minor"])))(_p(ex)),
    "fanout/sum-of-company-revenue-per-country-counts-each-company-once": lambda ex: (
        lambda p, c: ex.model.where(p.employer == c).select(c.country, agg.sum(c.revenue).per(c.country)))(
        *refs(ex)),
    "fanout/avg-of-company-revenue-per-country-counts-each-company-once": lambda ex: (
        lambda p, c: ex.model.where(p.employer == c).select(c.country, agg.avg(c.revenue).per(c.country)))(
        *refs(ex)),
    "fanout/count-of-a-value-counts-each-company-once": lambda ex: (lambda p, c: ex.model.where(
        p.employer == c).select(c.country, agg.count(c.revenue).per(c.country)))(*refs(ex)),
    "fanout/min-and-max-stay-inline": lambda ex: per_country(ex, lambda c, k: [
        c.country, agg.min(c.revenue).per(k), agg.max(c.revenue).per(k)]),
    "fanout/string-join-lists-each-company-once": lambda ex: (lambda p, c: ex.model.where(
        p.employer == c).select(c.country, agg.string_join(c.name, sep=None).per(c.country)))(*refs(ex)),
    "fanout/distinct-is-over-bindings-not-values": lambda ex: (lambda p, c, w: ex.model.where(
        p.employer == c, p.works_at(w)).select(c.country, agg.sum(p.age).per(c.country)))(
        *refs(ex), ex.Company.ref("w")),
    "fanout/aggregate-only-block": lambda ex: (lambda p, c: ex.model.where(p.employer == c).select(
        agg.sum(c.revenue)))(*refs(ex)),
    "fanout/own-filter-restricts-bindings-existentially": lambda ex: (lambda p, c: ex.model.where(
        p.employer == c).select(c.country, agg.sum(c.revenue).where(p.age > 50).per(c.country)))(*refs(ex)),
    "fanout/count-with-own-filter-is-zero-for-an-empty-group": lambda ex: (lambda p, c: ex.model.where(
        p.employer == c).select(c.country, agg.count(c.revenue).where(p.age > 50).per(c.country)))(*refs(ex)),
    "fanout/condition-on-derived-aggregate-in-having": lambda ex: (lambda p, c: ex.model.where(
        p.employer == c, agg.sum(c.revenue).per(c.country) > 100).select(c.country))(*refs(ex)),
    "fanout/inline-and-derived-aggregates-side-by-side": lambda ex: per_country(ex, lambda c, k: [
        c.country, agg.count(ex.p).per(k), agg.sum(c.revenue).per(k)]),
    "fanout/frame-rows-without-identity-are-numbered": lambda ex: (lambda c: ex.model.where(
        ex.df_1.x < c.id).select(agg.sum(ex.df_1.x)))(ex.Company.ref("c")),
    "fanout/inside-a-correlated-private-aggregate": lambda ex: (lambda p, c, w: ex.model.select(
        c.name, agg.sum(p.age).where(p.employer == c, p.works_at(w)).per(c)))(*refs(ex), ex.Company.ref("w")),
    "subtype/subtype-variable-reads-its-own-table": lambda ex: ex.model.select(ex.Employee.ref("e")),
    "subtype/subtype-own-bridge": lambda ex: (lambda e, c: ex.model.where(e.works_at(c)).select(e.badge, c.name))(
        ex.Employee.ref("e"), ex.Company.ref("c")),
    "subtype/subtype-reaches-parent-bridge": lambda ex: (lambda e, c: ex.model.where(e.likes(c)).select(
        e.badge, c.name))(ex.Employee.ref("e"), ex.Company.ref("c")),
    "subtype/parent-variable-over-shared-bridge": lambda ex: (lambda p, c: ex.model.where(p.likes(c)).select(
        p.name, c.name))(*refs(ex)),
    "subtype/fkt-navigation-to-parent-concept": lambda ex: (lambda c: (lambda s: ex.model.select(c.name, s.name))(
        c.staff.ref("s")))(ex.Company.ref("c")),
    "subtype/equality-of-two-parent-variables-compares-concepts": lambda ex: (lambda p, f: ex.model.where(
        p == f).select(p.name, f.name))(_p(ex), ex.Person.ref("f")),
    "subtype/equality-of-subtype-and-parent-variables": lambda ex: (lambda e, p: ex.model.where(e == p).select(
        e.badge, p.name))(ex.Employee.ref("e"), _p(ex)),
    "subtype/composite-identity-navigation": lambda ex: (lambda p: (lambda pr: ex.model.select(p.name, pr.title))(
        p.project.ref("pr")))(_p(ex)),
    "subtype/count-of-composite-identity": lambda ex: (lambda p, pr: ex.model.where(p.project == pr).select(
        agg.count(pr)))(_p(ex), ex.Project.ref("pr")),
    "subtype/count-per-concept-of-the-hierarchy": lambda ex: (lambda p, e: ex.model.select(
        agg.count(p).alias("n"), agg.count(e).alias("e")))(_p(ex), ex.Employee.ref("e")),
    "many/value-bridge-projected-one-row-per-value": lambda ex: (lambda p: ex.model.select(p.name, p.tags))(_p(ex)),
    "many/bridge-member-projected-as-target-identity": lambda ex: (lambda p: ex.model.select(
        p.name, PropertyReference(p, "works_at", ex.Person.properties["works_at"])))(_p(ex)),
    "many/fkt-member-projected": lambda ex: (lambda c: ex.model.select(
        c.name, PropertyReference(c, "staff", ex.Company.properties["staff"])))(ex.Company.ref("c")),
    "many/compared-value-is-joined": lambda ex: (lambda p: ex.model.where(p.rate > 11).select(p.name, p.rate))(
        _p(ex)),
    "many/count-of-values-per-entity": lambda ex: (lambda p: ex.model.select(p.name, agg.count(p.tags).per(p)))(
        _p(ex)),
    "many/sum-of-indexed-values-per-entity": lambda ex: (lambda p: ex.model.select(
        p.name, agg.sum(p.rate).per(p)))(_p(ex)),
    "many/joined-values-do-not-inflate-aggregates": joined_values,
    "window/rank-partitioned": lambda ex: (lambda p: ex.model.select(
        p.name, agg.rank(agg.desc(p.age)).per(p.employer)))(_p(ex)),
    "window/rank-over-everything-puts-unknown-last": lambda ex: (lambda p: ex.model.select(
        p.name, agg.rank(agg.desc(p.age))))(_p(ex)),
    "window/empty-partition-and-order": lambda ex: (lambda c: ex.model.select(c.name, agg.rank()))(
        ex.Company.ref("c")),
    "window/lag": lambda ex: (lambda c: ex.model.select(c.name, agg.lag(c.revenue, c.revenue)))(
        ex.Company.ref("c")),
    "window/count-over-partition": lambda ex: (lambda c: ex.model.select(c.name, agg.count_over().per(c.country)))(
        ex.Company.ref("c")),
    "window/sum-over-everything": lambda ex: (lambda c: ex.model.select(c.name, agg.sum_over(c.revenue)))(
        ex.Company.ref("c")),
    "window/running-sum-and-max": lambda ex: (lambda c: ex.model.select(
        c.name, agg.cumsum_asc(c.revenue, c.revenue), agg.cummax_asc(c.revenue, c.revenue)))(ex.Company.ref("c")),
    "window/first-and-nth-value": lambda ex: (lambda c: ex.model.select(
        c.name, agg.first_value(c.name, agg.desc(c.revenue)), agg.nth_value(c.name, 2, c.revenue)))(
        ex.Company.ref("c")),
    "window/window-condition-goes-to-qualify": lambda ex: (lambda c: ex.model.where(
        agg.rank(agg.desc(c.revenue)) <= 2).select(c.name))(ex.Company.ref("c")),
    "topk/top-k-puts-unknown-values-last": lambda ex: (lambda p: ex.model.where(agg.top(3, p.age)).select(p.name))(
        _p(ex)),
    "topk/bottom-k-inverts-direction": lambda ex: (lambda p: ex.model.where(agg.bottom(1, p.age)).select(
        p.name))(_p(ex)),
    "topk/order-by-descending-unknown-last": lambda ex: (lambda e: ex.model.where(
        agg.order_by(agg.desc(e.age))).select(e.name))(ex.Employee.ref("e")),
    "topk/limit-zero": lambda ex: (lambda p: ex.model.where(agg.limit(0, p.age)).select(p.name))(_p(ex)),
    "topk/partitioned-top-k-with-hidden-keys": lambda ex: (lambda p: ex.model.where(
        agg.top(1, p.age).per(p.employer)).select(p.name, p.age.alias("__sort_key_0"),
                                                  p.employer.alias("__group_key_1")))(_p(ex)),
    "window/row-number-condition-keeps-unknown-keys-last": lambda ex: (lambda p: ex.model.where(
        agg.row_number(agg.desc(p.age)).per(p.employer) <= 1).select(p.name))(_p(ex)),
    "distinct/two-expressions": lambda ex: (lambda p: ex.model.select(DistinctExpression([p.active, p.employer])))(
        _p(ex)),
    "setop/union": lambda ex: (lambda p: UnionQuery([ex.model.where(p.age > 29).select(p.name),
                                                    ex.model.where(p.age < 29).select(p.name)]))(_p(ex)),
    "setop/union-all-keeps-duplicates": lambda ex: (lambda p: UnionQuery(
        [ex.model.where(p.age > 29).select(p.name), ex.model.where(p.active).select(p.name)], "UNION ALL"))(_p(ex)),
    "setop/intersect": lambda ex: (lambda p: UnionQuery(
        [ex.model.where(p.age > 29).select(p.name), ex.model.where(p.active).select(p.name)], "INTERSECT"))(_p(ex)),
    "setop/one-member-union-keeps-set-semantics": lambda ex: (lambda p: UnionQuery(
        [ex.model.where(p.active).select(p.name)]))(_p(ex)),
    "setop/nested": lambda ex: (lambda p: UnionQuery([
        UnionQuery([ex.model.where(p.age > 29).select(p.name), ex.model.where(p.age < 29).select(p.name)]),
        ex.model.where(p.active).select(p.name)], "EXCEPT"))(_p(ex)),
    "cte/cte-backed-concept": lambda ex: with_cte(ex.model.select(ex.union_3.col_0), "union_3", CTE_3),
    "cte/membership-only-synthetic-source-as-in": lambda ex: (lambda c: with_cte(
        ex.model.where(c.id == ex.union_5.col_0).select(c.name), "union_5", CTE_5))(ex.Company.ref("c")),
    "cte/count-over-concept-without-identity": lambda ex: with_cte(ex.model.select(agg.count(ex.union_3)),
                                                                   "union_3", CTE_3),
    "frame/data-frame-source-keeps-duplicate-rows": lambda ex: ex.model.select(ex.df_1.x, ex.df_1.y),
    "frame/table-column-without-from-entry": lambda ex: ex.model.select(ex.t.a),
    "frame/column-named-allowed-in-stays-its-type": lambda ex: ex.model.select(
        ex.grants.allowed_in, fn("typeof", ex.grants.allowed_in).alias("t")),
    "frame/unknown-table-is-reported-by-the-database": lambda ex: ex.model.select(TableWrapper("nosuch").a),
    "lookup/entity-creation-matching-several-entities": lambda ex: (lambda p: ex.model.where(
        p.employer == ex.Company.new(country="US")).select(p.name))(_p(ex)),
    "embedded/query-on-the-right-of-in": lambda ex: (lambda p, e: ex.model.where(
        Expression(p.name, "in", ex.model.select(e.name))).select(p.name))(_p(ex), ex.Employee.ref("e")),
    "embedded/query-as-projected-value": lambda ex: (lambda e, c: ex.model.select(
        e.name, AliasedExpression(ex.model.select(agg.count(c)), "companies")))(ex.Employee.ref("e"),
                                                                               ex.Company.ref("c")),
    "embedded/query-as-filter-conjunct": lambda ex: (lambda e, c: ex.model.where(
        ex.model.where(c.name == "Acme").select(c.name)).select(e.name))(ex.Employee.ref("e"), ex.Company.ref("c")),
    "expr/text-literal-with-quote": lambda ex: one_value(ex, "O'Brien"),
    "expr/text-literal-with-where-is-hex": lambda ex: one_value(ex, "where now"),
    "expr/text-literal-with-double-quote-is-hex": lambda ex: one_value(ex, 'say "hi"'),
    "expr/text-literal-with-aggregate-name-is-hex": lambda ex: one_value(ex, "count(x)"),
    "expr/text-literal-decoded-once": lambda ex: one_value(ex, "%27"),
    "expr/decimal": lambda ex: one_value(ex, 1.5),
    "expr/exponent": lambda ex: one_value(ex, 1e16),
    "expr/infinity": lambda ex: one_value(ex, float("inf")),
    "expr/boolean": lambda ex: one_value(ex, True),
    "expr/date": lambda ex: one_value(ex, datetime.date(2024, 1, 2)),
    "expr/timestamp": lambda ex: one_value(ex, datetime.datetime(2024, 1, 2, 3, 4, 5)),
    "expr/timestamp-with-zone": lambda ex: one_value(
        ex, fn("epoch", datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc))),
    "expr/other-text-is-a-text-literal": lambda ex: one_value(ex, Color.RED),
    "expr/function-name-lower-cased": lambda ex: one_value(ex, lambda p: fn("Upper", p.name)),
    "expr/log-is-natural": lambda ex: one_value(ex, lambda p: fn("log", p.age)),
    "expr/startswith": lambda ex: one_value(ex, lambda p: fn("startswith", p.name, "A")),
    "expr/glob-is-an-operator": lambda ex: one_value(ex, lambda p: fn("glob", p.name, "A*")),
    "expr/join-of-items": lambda ex: (lambda p, c: ex.model.where(p.id == 1, c.id == 10).select(
        AliasedExpression(join([p.name, c.name], "-"), "v")))(*refs(ex)),
    "expr/cast-to-validated-type": lambda ex: one_value(ex, lambda p: fn("cast", p.age, "varchar")),
    "expr/decimal-cast": lambda ex: one_value(ex, lambda p: fn("decimal", p.age, 10, 2)),
    "expr/list-function-with-aggregate-suffix": lambda ex: one_value(ex, fn("list_max", [1, 2])),
    "expr/regex-replace-every-match": lambda ex: one_value(ex, lambda p: fn("regex_sub", p.name, "n", "N")),
    "expr/struct-pack": lambda ex: one_value(ex, lambda p: fn("struct_pack", "k", p.age)),
    "expr/first-present-value": lambda ex: one_value(ex, lambda p: p.name | "n/a"),
    "expr/logical-or-of-shapes": lambda ex: one_value(ex, lambda p: p.active | (p.age > 60)),
    "expr/implies": lambda ex: one_value(ex, lambda p: Expression(p.active, "implies", p.age > 18)),
    "expr/carrier-without-conditions": lambda ex: one_value(ex, carrier("x")),
    "expr/equality-of-two-missing-operands": lambda ex: one_value(ex, Expression(None, "=", None)),
    "expr/cardinality-of-a-list": lambda ex: one_value(ex, fn("cardinality", [1, 2, 3])),
    "expr/modulo-and-clip": lambda ex: one_value(ex, lambda p: fn("clip", fn("modulo", p.age, 7), 0, 1)),
    "expr/list-literal": lambda ex: one_value(ex, [1, 2]),
    "expr/raw-fragment-is-placed-verbatim": lambda ex: one_value(ex, fn("raw_source", '"p"."age" + 1')),
    "expr/first-present-value-of-two-members-by-type": lambda ex: (lambda p, c: ex.model.where(
        p.id == 7, c.id == 12).select(AliasedExpression(p.name | c.name, "v")))(*refs(ex)),
    "expr/logical-or-of-two-boolean-members-by-type": lambda ex: (lambda p, e: ex.model.where(
        p.id == 2, e.id == 101).select(AliasedExpression(p.active | e.active, "v")))(_p(ex), ex.Employee.ref("e")),
    "param/limit-parameter": lambda ex: (lambda p: ex.model.where(agg.top(Parameter("k"), p.age)).select(p.name))(
        _p(ex)),
    "param/limit-parameter-on-the-direct-road": lambda ex: (lambda p: ex.model.where(
        agg.top(Parameter("k"), p.age)).select(p.name))(_p(ex)),
    "param/parameter-in-a-comparison": lambda ex: (lambda p: ex.model.where(p.age > Parameter("a")).select(p.name))(
        _p(ex)),
    "param/partitioned-top-k-parameter": lambda ex: (lambda p: ex.model.where(
        agg.top(Parameter("k"), p.age).per(p.employer)).select(p.name))(_p(ex)),
    "param/parameter-is-not-a-contradiction": lambda ex: ex.model.where(
        Expression(Parameter("a"), "=", 5)).select(_p(ex).name),
    "inject/concept-and-column-names-with-double-quotes": lambda ex: (lambda o: ex.model.where(o.id == 1).select(
        getattr(o, 'col"x')))(ex.Odd.ref("o")),
    "inject/alias-with-double-quote": lambda ex: (lambda p: ex.model.where(p.id == 1).select(p.name))(
        ex.Person.ref('a"b')),
    "inject/alias-that-looks-like-sql": lambda ex: (lambda p: ex.model.where(p.id == 1).select(p.name))(
        ex.Person.ref('x" FROM person; --')),
    "inject/literal-with-quote-and-semicolon": lambda ex: (lambda p: ex.model.where(
        p.name == "x'; DROP TABLE person; --").select(p.name))(_p(ex)),
    "inject/stored-value-with-quote-and-semicolon-matches": lambda ex: (lambda o: ex.model.where(
        getattr(o, 'col"x') == "it's; DROP TABLE person; --").select(o.id))(ex.Odd.ref("o")),
    "inject/literal-with-double-quote-matches": lambda ex: (lambda o: ex.model.where(
        getattr(o, 'col"x') == 'a"b').select(o.id))(ex.Odd.ref("o")),
    "inject/tables-are-intact-afterwards": lambda ex: ex.model.select(agg.count(_p(ex))),
    "inject/function-name": lambda ex: ex.model.select(fn("evil;drop")),
    "inject/engine-function": lambda ex: ex.model.select(fn("vesk_clear_catalog")),
    "inject/cast-type-name": lambda ex: ex.model.select(fn("cast", 1, "INT); DROP TABLE t")),
    "inject/cte-with-a-second-statement": lambda ex: with_cte(ex.model.select(ex.union_3.col_0), "union_3",
                                                              "SELECT 1 AS col_0; DROP TABLE person"),
    "inject/raw-fragment-with-a-second-statement": lambda ex: ex.model.select(fn("raw_source",
                                                                                "1; DROP TABLE person")),
    "inject/operator": lambda ex: ex.model.where(Expression(1, "<>", 2)).select(_p(ex).name),
    "inject/set-operator": lambda ex: (lambda p: UnionQuery([ex.model.where(p.age > 29).select(p.name),
                                                            ex.model.where(p.age < 29).select(p.name)],
                                                           "UNION BY NAME"))(_p(ex)),
    "inject/lambda-text": lambda ex: ex.model.select(fn("list_filter", _p(ex).name, "x -> x")),
    "error/top-distinct-kind": lambda ex: (lambda p: ex.model.where(agg.top_distinct(3).per(p.age)).select(p.name))(
        _p(ex)),
    "error/set-operation-column-count": lambda ex: (lambda p: UnionQuery(
        [ex.model.select(p.name, p.age), ex.model.where(p.active).select(p.name)]))(_p(ex)),
    "error/variable-only-under-two-negations": lambda ex: (lambda p, c: ex.model.where(
        ~p.works_at(c), negated_strict(c.name == "x")).select(p.name))(*refs(ex)),
    "error/reserved-alias-prefix": lambda ex: ex.model.select(ex.Person.ref("_vk_j1").name),
    "error/query-selects-nothing": lambda ex: ex.model.select(),
    "error/empty-coalesce": lambda ex: ex.model.select(_CaseChain([])),
    "error/derived-aggregate-with-rollup": lambda ex: (lambda p, c: ex.model.where(p.employer == c).select(
        c.country, agg.sum(c.revenue)).rollup(c.country, p.name))(*refs(ex)),
}

# Cases whose query the language does not build, and why.
NOT_BUILT = {
    "link/bridge-navigation-and-link-property": "reads the value column of a bridge as a relationship property "
                                                "(`since` of works_at); declaring one is not part of the language "
                                                "yet",
    "agg/private-aggregate-correlated-group-by-elided": "its query grouping comes from the compiler's group-key "
                                                        "injection, not from the query itself",
    "subtype/member-only-on-the-subtype-is-not-a-member-of-the-parent": "the language refuses `p.badge` on a "
                                                                        "Person itself",
    "inject/limit-that-is-not-a-number": "top() refuses a limit that is not an integer or a Parameter",
    "error/unknown-concept": "a declared concept is registered, so the catalog knows it",
    "error/unknown-relationship": "a relationship the catalog lacks",
    "error/value-bridge-used-as-link": "a value member is called as an equality, never as a link",
    "error/navigation-through-a-value-member": "navigation exists only through links",
    "error/aggregate-with-two-arguments": "an aggregate has one argument; more are refused by the serializer",
    "error/nesting-too-deep": "a tree that deep is refused with RecursionError before any text is written",
    "error/alias-names-two-sources": "two FROM entries under one alias need a source that no element names",
    "error/unexpected-end": "the serializer writes only whole nodes",
    "error/trailing-text": "the serializer writes only whole nodes",
    "error/nul-byte": "the writer refuses a NUL in a field",
    "error/kind-not-part-of-a-query": "rule text is not written by the query serializer",
    "error/root-not-a-query": "the query serializer's root is a query or a set operation",
    "error/sections-out-of-order": "the serializer writes the sections in their order",
    "error/malformed-bridge-alias": "a bridge alias always names its three parts",
}

# Where the serializer's text differs from the case's, and how: (case text, written text).
CHANGED_TEXTS = {
    # A partitioned top-k's Parameter limit is the quoted marker, never the parameter's display text.
    "param/partitioned-top-k-parameter": ("[6,top,Parameter(k),", "[6,top,'__VESK_PARAM_k__',"),
    # A query variable writes its navigation and its optional mark wherever it stands; the engine
    # takes children written again for the FROM entry's.
    "optional/count-of-absent-source-is-zero": ("[6,count,,[0,c,Company][12,",
                                                "[6,count,,[0,c,Company[1,employer,p][5,optional,true]][12,"),
}
