// kelvo_duckdb.compiler.datalog_semiring: Semiring, the seven built-ins, IMPLICIT_SEMIRINGS and
// the monotonicity checks.
//
// Each built-in's check is a small adapter that looks its check function up on this module when
// it runs, so the instances can be made before the functions and a test may replace a function.
#include "kelvo/rules/datalog/semiring.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/gc.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/language/schema/member_fields.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/schema/relationship.hpp"
#include "kelvo/language/types/types.hpp"
#include "kelvo/rules/datalog/binders.hpp"
#include "kelvo/rules/datalog/helpers.hpp"
#include "kelvo/rules/datalog/rule.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

namespace kelvo {

namespace {

// An `sql_` field counts as set when it is a non-empty value.
bool set(const nb::object &field) {
	return field.is_valid() && !field.is_none() && truthy(field);
}

// Converts to text first, so an operator that is not a string can be compared as well.
nb::object upper(nb::handle text) {
	return str_of(text).attr("upper")();
}

// The field's own template wins; otherwise one is derived from the operator, compared in upper
// case. An aggregate such as MIN works over rows, so its two-value form LEAST is used here. An
// unknown operator becomes a function call: `xor` gives `XOR({a}, {b})`.
nb::object sql_add(const Semiring &s) {
	if (set(s.sql_add)) {
		return s.sql_add;
	}
	nb::object op = upper(s.add_op);
	if (text_is(op, "MIN")) {
		return nb::str("LEAST({a}, {b})");
	}
	if (text_is(op, "MAX")) {
		return nb::str("GREATEST({a}, {b})");
	}
	if (text_is(op, "SUM") || text_is(op, "+")) {
		return nb::str("({a} + {b})");
	}
	if (text_is(op, "OR")) {
		return nb::str("({a} OR {b})");
	}
	return py_text(text_of(op) + "({a}, {b})");
}

// Unlike in `sql_add`, the operator is compared as written, case included. One that isn't listed
// is placed between the operands: `-` gives `({a} - {b})`.
nb::object sql_mult(const Semiring &s) {
	if (set(s.sql_mult)) {
		return s.sql_mult;
	}
	const nb::object &op = s.mult_op;
	if (text_is(op, "+")) {
		return nb::str("({a} + {b})");
	}
	if (text_is(op, "*")) {
		return nb::str("({a} * {b})");
	}
	if (text_is(op, "LEAST") || text_is(op, "MIN")) {
		return nb::str("LEAST({a}, {b})");
	}
	if (text_is(op, "GREATEST") || text_is(op, "MAX")) {
		return nb::str("GREATEST({a}, {b})");
	}
	if (text_is(op, "AND")) {
		return nb::str("({a} AND {b})");
	}
	return py_text("({a} " + text_of(op) + " {b})");
}

// MAX, in any case, selects `>=`; other operators give `<=` unless the semiring brings its own
// template.
nb::object sql_order(const Semiring &s) {
	if (set(s.sql_order)) {
		return s.sql_order;
	}
	return nb::str(text_is(upper(s.add_op), "MAX") ? "({a} >= {b})" : "({a} <= {b})");
}

// The comparison runs Python code and returns -1 when that raises, which has to be passed on
// rather than read as an answer.
bool equals(nb::handle a, nb::handle b) {
	int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
	if (r < 0) {
		throw nb::python_error();
	}
	return r == 1;
}

bool less(nb::handle a, nb::handle b) {
	int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
	if (r < 0) {
		throw nb::python_error();
	}
	return r == 1;
}

// Infinities are tested first because their Python text, `inf`, is no SQL literal. Booleans need
// their own case since their text would be `True` or `False`. Other values use their text: 0 gives
// `0` and 0.0 gives `0.0`.
nb::object format_zero_value(nb::handle val) {
	nb::float_ inf(std::numeric_limits<double>::infinity());
	if (equals(val, inf)) {
		return nb::str("'Infinity'::DOUBLE");
	}
	if (equals(val, nb::float_(-std::numeric_limits<double>::infinity()))) {
		return nb::str("'-Infinity'::DOUBLE");
	}
	if (PyBool_Check(val.ptr())) {
		return nb::str(val.ptr() == Py_True ? "TRUE" : "FALSE");
	}
	return str_of(val);
}

// An epsilon set on the semiring wins, 0 included. Otherwise an idempotent addition gets 0.0,
// since adding the same value again changes nothing and values can settle exactly, while an
// accumulating one may only creep towards its limit and gets 1e-06.
double convergence_epsilon(const Semiring &s) {
	if (!s.epsilon.is_none()) {
		return nb::cast<double>(nb::float_(s.epsilon));
	}
	return truthy(s.idempotent) ? 0.0 : 1e-06;
}

std::string semiring_repr(const Semiring &s) {
	return "Semiring(" + repr_text(s.name) + ", \u2295=" + text_of(s.add_op) + ", \u2297=" + text_of(s.mult_op) + ")";
}

// Equality goes by name alone, and so does the hash, which keeps the two consistent in dicts and
// sets: semirings of one name are equal even when their operators differ. For a foreign object
// NotImplemented lets Python ask the other operand.
nb::object semiring_eq(const Semiring &self, nb::handle other) {
	Semiring *o = as_semiring(other);
	if (!o) {
		return nb::borrow(Py_NotImplemented);
	}
	return nb::bool_(equals(self.name, o->name));
}

// -- monotonicity ---------------------------------------------------------------------------------

// A built-in's check: forwards to the module's check function of that name, found when it runs.
struct MonotonicityCheck {
	std::string function;
	nb::object noun, suffix; // None for the unit-interval check

	template <class F>
	void for_each_ref(F &&f) {
		f(noun);
		f(suffix);
	}
};

void run_check(const MonotonicityCheck &check, nb::handle model, nb::handle rule, nb::handle semiring) {
	nb::object fn = module_attr(kSemiringModule, check.function.c_str());
	// The noun also selects the call's form: with one, the function takes five arguments; without,
	// three.
	if (check.noun.is_none()) {
		fn(model, rule, semiring);
	} else {
		fn(model, rule, semiring, check.noun, check.suffix);
	}
}

// The name a member's type goes by for the numeric test: a type's `name`, else its `__name__`.
std::string member_type_name(nb::handle member) {
	// Known member classes are read directly and others through `target_type`. Only when that
	// attribute is absent does a plain `type` count, taken as text.
	nb::object type;
	if (Property *p = as_property(member)) {
		type = p->target_type;
	} else if (Relationship *r = as_relationship(member)) {
		type = r->target_type;
	} else {
		type = attr_opt(member, "target_type");
	}
	if (!type.is_valid()) {
		nb::object plain = attr_opt(member, "type");
		return plain.is_valid() ? text_of(plain) : "";
	}
	if (Type *t = as_type(type)) {
		const std::string *name = t->name.text();
		return name ? *name : text_of(t->name.get());
	}
	for (const char *field : {"name", "__name__"}) {
		nb::object name = attr_opt(type, field);
		if (name.is_valid()) {
			return text_of(name);
		}
	}
	return "";
}

// `_numeric_body_columns`: a lazy sequence of (table, column) for the numeric members the rule's
// body reads, its own heads left out.
struct NumericBodyColumns {
	NumericBodyColumns(nb::object m, nb::object r) : model(std::move(m)), rule(std::move(r)) {
	}

	// Nothing is read from the rule until the first `step`. From then on `members` is a snapshot
	// with references of its own, so later changes to the rule's sets do not disturb the walk.
	nb::object model, rule;
	std::vector<nb::object> members;
	size_t next = 0;
	bool started = false;

	template <class F>
	void for_each_ref(F &&f) {
		f(model);
		f(rule);
		for (nb::object &m : members) {
			f(m);
		}
	}

	nb::object step() {
		if (!started) {
			started = true;
			nb::object heads = rule_head_properties(rule);
			// A member read in two ways, say normally and negated, stands in two pairs and is
			// therefore given twice.
			for (nb::handle pair : rule_body_properties(rule)) {
				nb::object member = pair[0];
				if (!contains(heads, member)) {
					members.push_back(member);
				}
			}
		}
		while (next < members.size()) {
			// The position moves on before the member is examined, so a skipped member, or one
			// whose table look-up throws, is not tried again.
			nb::object member = members[next++];
			std::string type = member_type_name(member);
			if (type != "Float" && type != "Integer" && type != "Number") {
				continue;
			}
			// A member without a column name of its own is looked for under its member name.
			std::optional<std::string> column = member_column_name(member);
			return nb::make_tuple(get_dest_table(model, member), py_text(column ? *column : member_name_text(member)));
		}
		// An invalid object, distinct from None, marks the end.
		return nb::object();
	}
};

// Each `@` in `select` stands for the column, so the template can't use that character otherwise.
// `MIN(@)` on table road and column km gives SELECT MIN(km) FROM road WHERE km IS NOT NULL, with
// the identifiers as `quote_identifier` writes them.
std::string check_statement(const char *select, const std::string &table, const std::string &column) {
	std::string c = quote_identifier(column);
	std::string out = "SELECT ";
	for (const char *p = select; *p; ++p) {
		if (*p == '@') {
			out += c;
		} else {
			out += *p;
		}
	}
	return out + " FROM " + quote_identifier(table) + " WHERE " + c + " IS NOT NULL";
}

std::string semiring_title(nb::handle semiring) {
	// Turns `tropical` into `Tropical` for the start of a message; a semiring without a name reads
	// `None`.
	return text_of(str_of(attr_or(semiring, "name", nb::none())).attr("capitalize")());
}

// Runs `check(table, column)` for each numeric body column in turn, each found only when the
// previous one passed.
template <class Check>
void each_numeric_column(nb::handle model, nb::handle rule, Check &&check) {
	// A check reports a violation by throwing, which ends the walk, so columns after the first bad
	// one are not queried.
	NumericBodyColumns walk(nb::borrow(model), nb::borrow(rule));
	for (nb::object pair = walk.step(); pair.is_valid(); pair = walk.step()) {
		check(text_of(pair[0]), text_of(pair[1]));
	}
}

// The checks' answers by statement, while a MonotonicityReads lives on this thread.
thread_local std::unordered_map<std::string, nb::object> *check_answers = nullptr;

// Answers come from the map while one is active; otherwise each call runs its statement. The key
// is the statement's text alone, without the connection, so a scope has to stay with one database
// whose checked tables do not change meanwhile. A None row is remembered like any other, while a
// failed query stores nothing.
nb::object check_row(nb::handle con, const std::string &sql) {
	if (check_answers) {
		auto found = check_answers->find(sql);
		if (found != check_answers->end()) {
			return found->second;
		}
	}
	nb::object row = fetch_one(con, py_text(sql));
	if (check_answers) {
		check_answers->emplace(sql, row);
	}
	return row;
}

void check_non_negative(nb::handle model, nb::handle rule, nb::handle semiring, nb::handle noun, nb::handle suffix) {
	nb::object con = model_con(model);
	each_numeric_column(model, rule, [&](const std::string &table, const std::string &column) {
		nb::object row = check_row(con, check_statement("MIN(@)", table, column));
		// An empty column gives a row whose minimum is None, which passes. Zero passes too; a
		// minimum of -0.5 raises.
		if (row.is_none() || row[0].is_none() || !less(row[0], nb::int_(0))) {
			return;
		}
		raise_error(PyExc_ValueError, "Monotonicity violation: " + semiring_title(semiring) +
		                                  " semiring requires non-negative " + text_of(noun) + text_of(suffix) +
		                                  ". Found negative value " + text_of(row[0]) + " in '" + table + "." + column +
		                                  "'.");
	});
}

void check_unit_interval(nb::handle model, nb::handle rule, nb::handle semiring) {
	nb::object con = model_con(model);
	each_numeric_column(model, rule, [&](const std::string &table, const std::string &column) {
		nb::object row = check_row(con, check_statement("MIN(@), MAX(@)", table, column));
		// No row, or a column without values, passes: there is nothing that could lie outside the
		// range.
		if (row.is_none() || row[0].is_none() || row[1].is_none()) {
			return;
		}
		// Both ends belong to the range: a minimum of 0.0 and a maximum of 1.0 pass, while 0.2 and
		// 1.5 raise because 1.0 is less than 1.5.
		if (!less(row[0], nb::float_(0.0)) && !less(nb::float_(1.0), row[1])) {
			return;
		}
		raise_error(PyExc_ValueError, "Monotonicity violation: " + semiring_title(semiring) +
		                                  " semiring requires values in range [0, 1]. Found values [" +
		                                  text_of(row[0]) + ", " + text_of(row[1]) + "] in '" + table + "." + column +
		                                  "'.");
	});
}

nb::object make_check(const char *function, const char *noun, const char *suffix) {
	// A null noun becomes None, which is how `run_check` knows to use the three-argument form.
	nb::object n = noun ? nb::object(nb::str(noun)) : nb::none();
	nb::object s = suffix ? nb::object(nb::str(suffix)) : nb::none();
	return nb::cast(MonotonicityCheck{function, n, s});
}

// One row of the built-ins' table; `constant` is the module attribute, `name` the text that
// equality and error messages use.
struct BuiltIn {
	const char *constant, *name, *add, *mult;
	nb::object zero, identity, p_stable;
	bool absorptive, idempotent;
	const char *sql_zero;
	nb::object check;
};

nb::dict implicit_table() {
	// Read from the module at each look-up, so a table put in its place is picked up.
	return nb::borrow<nb::dict>(nb::module_::import_(kSemiringModule).attr("_IMPLICIT_SEMIRINGS"));
}

} // namespace

// Gives null both for a foreign object and for an instance whose `__init__` has not run, whose
// fields must not be read. Callers use null to fall back to attribute access.
Semiring *as_semiring(nb::handle h) {
	if (!nb::isinstance<Semiring>(h) || !nb::inst_ready(h)) {
		return nullptr;
	}
	return nb::inst_ptr<Semiring>(h);
}

nb::object semiring_sql_zero(const Semiring &s) {
	// The field holds SQL text, so the string `0` counts as set; only an empty or absent one falls
	// back to formatting `zero`.
	return set(s.sql_zero) ? s.sql_zero : format_zero_value(s.zero);
}

// Needs the exact pair, case included: (MIN, +) finds TROPICAL, while (MIN, *) finds nothing and
// gives an invalid object, not None. A failed look-up throws instead of passing for a missing
// pair.
nb::object implicit_semiring(nb::handle aggregate, nb::handle op) {
	PyObject *found = PyDict_GetItemWithError(implicit_table().ptr(), nb::make_tuple(aggregate, op).ptr());
	if (!found) {
		if (PyErr_Occurred()) {
			throw nb::python_error();
		}
		return nb::object();
	}
	return nb::borrow(found);
}

// The order matters: the class must exist before the built-ins are made by calling it,
// `_MonotonicityCheck` must be registered before `make_check` converts one to Python, and the
// implicit table needs the finished constants.
void bind_semiring(nb::module_ &) {
	nb::module_ m = submodule(kSemiringModule);
	nb::class_<Semiring> cls(m, "Semiring", nb::dynamic_attr(), nb::is_weak_referenceable(),
	                         nb::type_slots(gc_slots<Semiring>()));
	cls.def(
	    "__init__",
	    [](Semiring *raw, nb::object name, nb::object add_op, nb::object mult_op, nb::object zero, nb::object identity,
		   nb::object p_stable, nb::object absorptive, nb::object idempotent, nb::object naturally_ordered,
		   nb::object sql_add, nb::object sql_mult, nb::object sql_order, nb::object sql_zero, nb::object epsilon,
		   nb::object monotonicity_check) {
		    // The fields are filled by position, so this list has to follow the declaration order
		    // of `Semiring`.
		    new (raw) Semiring{name,       add_op,     mult_op,           zero,    identity, p_stable,
			                   absorptive, idempotent, naturally_ordered, sql_add, sql_mult, sql_order,
			                   sql_zero,   epsilon,    monotonicity_check};
	    },
	    "name"_a.none(), "add_op"_a.none(), "mult_op"_a.none(), "zero"_a.none(), "identity"_a.none(),
	    "p_stable"_a.none() = nb::none(), "absorptive"_a.none() = false, "idempotent"_a.none() = false,
	    "naturally_ordered"_a.none() = true, "sql_add"_a.none() = nb::none(), "sql_mult"_a.none() = nb::none(),
	    "sql_order"_a.none() = nb::none(), "sql_zero"_a.none() = nb::none(), "epsilon"_a.none() = nb::none(),
	    "monotonicity_check"_a.none() = nb::none());
	for (auto [field, member] :
	     {std::pair{"name", &Semiring::name}, std::pair{"add_op", &Semiring::add_op},
	      std::pair{"mult_op", &Semiring::mult_op}, std::pair{"zero", &Semiring::zero},
	      std::pair{"identity", &Semiring::identity}, std::pair{"p_stable", &Semiring::p_stable},
	      std::pair{"absorptive", &Semiring::absorptive}, std::pair{"idempotent", &Semiring::idempotent},
	      std::pair{"naturally_ordered", &Semiring::naturally_ordered}, std::pair{"sql_add", &Semiring::sql_add},
	      std::pair{"sql_mult", &Semiring::sql_mult}, std::pair{"sql_order", &Semiring::sql_order},
	      std::pair{"sql_zero", &Semiring::sql_zero}, std::pair{"epsilon", &Semiring::epsilon},
	      std::pair{"monotonicity_check", &Semiring::monotonicity_check}}) {
		// The member pointer is captured by value because the accessors outlive the loop. The
		// setters work on the built-in instances as well, so assigning to a field of TROPICAL
		// changes it for all its users in the process.
		cls.def_prop_rw(
		    field, [member](const Semiring &s) { return s.*member; },
		    [member](Semiring &s, nb::object value) { s.*member = std::move(value); }, nb::arg("value").none());
	}
	cls.def("get_sql_add", &sql_add,
	        "The SQL template that adds two values, {a} and {b} its operands: TROPICAL.get_sql_add() gives "
	        "\"LEAST({a}, {b})\".")
	    .def("get_sql_mult", &sql_mult,
		     "The SQL template that multiplies two values along a path: TROPICAL.get_sql_mult() gives "
		     "\"({a} + {b})\".")
	    .def("get_sql_order", &sql_order,
		     "The SQL template true where {a} is at least as good as {b}: TROPICAL.get_sql_order() gives "
		     "\"({a} <= {b})\".")
	    .def("get_sql_zero", &semiring_sql_zero,
		     "The SQL literal of the zero, the value of no derivation: TROPICAL.get_sql_zero() gives "
		     "\"'Infinity'::DOUBLE\".")
	    .def("get_convergence_epsilon", &convergence_epsilon,
		     "The tolerance under which an improvement counts as none, or None when values must match: "
		     "VITERBI.get_convergence_epsilon().")
	    .def(
	        "is_convergent", [](const Semiring &s) { return !s.p_stable.is_none(); },
	        "True when recursion under it reaches a fixed point (it declares p_stable): TROPICAL.is_convergent().")
	    .def("__repr__", &semiring_repr)
	    .def("__eq__", &semiring_eq, "other"_a.none())
	    .def(
	        "__ne__",
	        [](const Semiring &self, nb::handle other) -> nb::object {
		        nb::object eq = semiring_eq(self, other);
		        // NotImplemented is passed through; negating its truth value would give an answer
		        // where none was found.
		        return eq.is(nb::handle(Py_NotImplemented)) ? eq : nb::bool_(!truthy(eq));
	        },
	        "other"_a.none())
	    .def("__hash__", [](const Semiring &s) { return nb::hash(s.name); });

	nb::class_<MonotonicityCheck>(m, "_MonotonicityCheck", nb::type_slots(gc_slots<MonotonicityCheck>()))
	    .def("__call__", &run_check, "model"_a.none(), "rule"_a.none(), "semiring"_a.none());

	double inf = std::numeric_limits<double>::infinity();
	const char *tropical_reason = " (to guarantee adding an edge never decreases path cost)";
	const char *sum_reason = " (SUM-based accumulation must be monotonically non-decreasing to converge)";
	nb::object none = nb::none();
	// In each numeric row `zero` leaves a value unchanged under the addition and `identity` does
	// so under the multiplication: for TROPICAL, MIN(inf, 5) is 5 and 0 + 5 is 5. COUNTING alone
	// declares no `p_stable`, so its `is_convergent` is false. BOOLEAN and SPANNING carry no
	// check, so `verify_monotonicity` asks nothing of their data.
	BuiltIn builtins[] = {
	    {"BOOLEAN", "boolean", "OR", "AND", nb::bool_(false), nb::bool_(true), nb::int_(0), true, true, "FALSE", none},
	    {"TROPICAL", "tropical", "MIN", "+", nb::float_(inf), nb::int_(0), nb::int_(1), false, true,
		 "'Infinity'::DOUBLE", make_check("_check_non_negative", "weights", tropical_reason)},
	    {"VITERBI", "viterbi", "MAX", "*", nb::float_(0.0), nb::float_(1.0), nb::int_(1), false, true, "0.0",
		 make_check("_check_unit_interval", nullptr, nullptr)},
	    {"SPANNING", "spanning", "MAX", "LEAST", nb::float_(-inf), nb::float_(inf), nb::int_(1), true, true,
		 "'-Infinity'::DOUBLE", none},
	    {"COUNTING", "counting", "SUM", "*", nb::int_(0), nb::int_(1), none, false, false, "0",
		 make_check("_check_non_negative", "values", sum_reason)},
	    {"REAL", "real", "SUM", "*", nb::float_(0.0), nb::float_(1.0), nb::int_(1), false, false, "0.0",
		 make_check("_check_non_negative", "values", sum_reason)},
	    {"FUZZY", "fuzzy", "MAX", "MIN", nb::float_(0.0), nb::float_(1.0), nb::int_(1), true, true, "0.0",
		 make_check("_check_unit_interval", nullptr, nullptr)},
	};
	for (const BuiltIn &b : builtins) {
		// This equals the default `convergence_epsilon` gives an accumulating semiring; stated
		// here, it does not depend on that default.
		nb::object epsilon = std::string(b.constant) == "REAL" ? nb::object(nb::float_(1e-06)) : none;
		nb::object sql_mult_text = std::string(b.constant) == "FUZZY" ? nb::object(nb::str("LEAST({a}, {b})")) : none;
		// Add and order templates are left as None, so they are derived from the operator on
		// request.
		m.attr(b.constant) =
		    cls(b.name, b.add, b.mult, b.zero, b.identity, b.p_stable, nb::bool_(b.absorptive), nb::bool_(b.idempotent),
			    nb::bool_(true), none, sql_mult_text, none, nb::str(b.sql_zero), epsilon, b.check);
	}
	nb::dict implicit;
	// A SUM over products maps to REAL and a SUM over sums to COUNTING. BOOLEAN has no pair and is
	// not reached through this table.
	for (auto [agg, op, constant] :
	     {std::tuple{"MIN", "+", "TROPICAL"}, std::tuple{"MAX", "*", "VITERBI"}, std::tuple{"MAX", "LEAST", "SPANNING"},
	      std::tuple{"SUM", "*", "REAL"}, std::tuple{"MAX", "MIN", "FUZZY"}, std::tuple{"SUM", "+", "COUNTING"}}) {
		implicit[nb::make_tuple(agg, op)] = m.attr(constant);
	}
	// Shared by every model of the process, so no caller may change it.
	m.attr("_IMPLICIT_SEMIRINGS") = implicit;
	// The proxy is a read-only view of the same dict, which `implicit_semiring` reads directly.
	m.attr("IMPLICIT_SEMIRINGS") = nb::module_::import_("types").attr("MappingProxyType")(implicit);

	m.def("verify_monotonicity", &verify_monotonicity, "model"_a.none(), "rule"_a.none(), "semiring"_a.none());
	// The iterator returns itself from `__iter__`, so it can be run through once; a second loop
	// over it finds nothing.
	nb::class_<NumericBodyColumns>(m, "_NumericBodyColumns", nb::type_slots(gc_slots<NumericBodyColumns>()))
	    .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
	    .def("__next__", [](NumericBodyColumns &walk) {
		    nb::object pair = walk.step();
		    if (!pair.is_valid()) {
			    throw nb::stop_iteration();
		    }
		    return pair;
	    });
	m.def(
	    "_numeric_body_columns",
	    [](nb::object model, nb::object rule) { return NumericBodyColumns(std::move(model), std::move(rule)); },
	    "model"_a.none(), "rule"_a.none());
	m.def("_check_non_negative", &check_non_negative, "model"_a.none(), "rule"_a.none(), "semiring"_a.none(),
	      "value_noun"_a.none(), "reason_suffix"_a.none());
	m.def("_check_unit_interval", &check_unit_interval, "model"_a.none(), "rule"_a.none(), "semiring"_a.none());
	m.def("format_zero_value", &format_zero_value, "val"_a.none());
}

// Returns when there are no keywords and throws a TypeError otherwise. `semiring` is looked for
// first, so its longer explanation appears even when other unknown keywords came before it.
void refuse_keywords(const char *entry, nb::handle kwargs) {
	if (!kwargs.is_valid() || kwargs.is_none() || nb::len(kwargs) == 0) {
		return;
	}
	nb::dict given = nb::borrow<nb::dict>(kwargs);
	if (given.contains("semiring")) {
		raise_error(PyExc_TypeError,
		            std::string(entry) +
		                "() takes no semiring: a semiring belongs to the member that recursive rules write. Set it "
		                "on a member reference before the rules run, as in Warehouse.to.semiring = "
		                "kelvo_duckdb.TROPICAL, or let an aggregate in the rule's head give it: "
		                "Warehouse.to(a, b, agg.min(k + r.km)) makes shortest distances, under TROPICAL.");
	}
	// Of several unknown keywords the one given first is named, since a dict keeps insertion
	// order.
	nb::object first = nb::list(given.keys())[0];
	raise_error(PyExc_TypeError, std::string(entry) + "() got an unexpected keyword argument '" + text_of(first) + "'");
}

// Scopes can nest: an inner one finds the map already there, shares its answers and leaves it
// alone when it ends. The pointer belongs to the thread, so a scope must end on the thread it
// began on.
MonotonicityReads::MonotonicityReads() : outermost_(check_answers == nullptr) {
	if (outermost_) {
		check_answers = new std::unordered_map<std::string, nb::object>();
	}
}

MonotonicityReads::~MonotonicityReads() {
	if (outermost_) {
		// Deleting the map releases the Python rows in it, so the interpreter lock must be held
		// here.
		delete check_answers;
		check_answers = nullptr;
	}
}

// Returns normally when the data passes or when there is no check; a violation arrives as the
// check's own exception. An object that is not a `Semiring` is accepted, and if it lacks the
// attribute it counts as having no check.
void verify_monotonicity(nb::handle model, nb::handle rule, nb::handle semiring) {
	Semiring *s = as_semiring(semiring);
	nb::object check = s ? s->monotonicity_check : attr_or(semiring, "monotonicity_check", nb::none());
	if (!check.is_none()) {
		check(model, rule, semiring);
	}
}

} // namespace kelvo
