#pragma once
// kelvo_duckdb.compiler.datalog_semiring: the algebra a recursive relation is evaluated under, the
// built-in instances, the table that infers one from a rule head's aggregate and operator, and the
// monotonicity checks that the data a recursive rule reads is run against.
#include "kelvo/core/python.hpp"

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

} // namespace kelvo
