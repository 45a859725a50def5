#pragma once
// kelvo_duckdb.compiler.datalog_semiring: the algebra a recursive relation is evaluated under, the
// built-in instances, the table that infers one from a rule head's aggregate and operator, and the
// monotonicity checks that the data a recursive rule reads is run against.
#include "kelvo/common/core/python.hpp"

#include <string>

namespace kelvo {

inline constexpr const char *kSemiringModule = "kelvo_duckdb.compiler.datalog_semiring";

// Every field holds what the caller gave, unconverted: a user's semiring is an open record.
struct Semiring {
	nb::object name, add_op, mult_op, zero, identity, p_stable, absorptive, idempotent, naturally_ordered, sql_add,
	    sql_mult, sql_order, sql_zero, epsilon, monotonicity_check;

	template <class F>
	void for_each_ref(F &&f) {
		for (nb::object *o :
		     {&name, &add_op, &mult_op, &zero, &identity, &p_stable, &absorptive, &idempotent, &naturally_ordered,
		      &sql_add, &sql_mult, &sql_order, &sql_zero, &epsilon, &monotonicity_check}) {
			f(*o);
		}
	}
};

Semiring *as_semiring(nb::handle h);

// The SQL literal of a semiring's zero: its `sql_zero` when set, else its zero value formatted.
nb::object semiring_sql_zero(const Semiring &s);

// The built-in for (aggregate, operator), or an invalid object when the pair is no key.
nb::object implicit_semiring(nb::handle aggregate, nb::handle op);

// Runs the semiring's monotonicity check, when it has one, for the rule's data.
void verify_monotonicity(nb::handle model, nb::handle rule, nb::handle semiring);

// While one lives on this thread, the built-in monotonicity checks read each column once: the rules
// of one relation read the same weights, and nothing is written between the checks of one pass.
class MonotonicityReads {
public:
	MonotonicityReads();
	~MonotonicityReads();
	MonotonicityReads(const MonotonicityReads &) = delete;
	MonotonicityReads &operator=(const MonotonicityReads &) = delete;

private:
	bool outermost_;
};

// What help() of the rule-writing entry points says of recursion and semirings, after each one's own
// first paragraph.
inline constexpr const char *kRecursionHelp =
    "A rule may read what it writes. A value carried through such a recursion needs an aggregate in the "
    "head, which also gives the recursion its semiring: agg.min(x + y) gives TROPICAL (shortest "
    "distances), agg.max(x * y) VITERBI, agg.sum(x * y) REAL. Shortest routes as a relationship's value, "
    "each Route having src, dst and km:\n\n"
    "    model.Relationship(f\"{Warehouse} reaches {Warehouse:to} in {Float:km}\")\n"
    "    a, b, via, r, k = Warehouse.ref(\"a\"), Warehouse.ref(\"b\"), Warehouse.ref(\"via\"), "
    "Route.ref(\"r\"), Float.ref(\"k\")\n"
    "    model.where(r.src == a, r.dst == b).define(Warehouse.to(a, b, agg.min(r.km)))\n"
    "    model.where(Warehouse.to(a, via, k), r.src == via, r.dst == b).define(\n"
    "        Warehouse.to(a, b, agg.min(k + r.km)))\n\n"
    "A semiring is declared on the member the rules write, never passed to define: Warehouse.to.semiring = "
    "kelvo_duckdb.TROPICAL, set before the rules run.";

// Keywords given to `entry` (a declaration or a rule's define), which takes none beyond its own:
// a semiring is refused with where it goes, any other keyword as Python refuses it. Returns when
// there are none.
void refuse_keywords(const char *entry, nb::handle kwargs);

} // namespace kelvo
