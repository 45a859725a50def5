// Partition knowns, conditions and bounds, and the pruning pass over them.
#include "kelvo/compile/optimizer/partition.hpp"
#include "kelvo/compile/optimizer/binders.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/recursion.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/compile/trees/readers.hpp"
#include "kelvo/compile/trees/shared_helpers.hpp"
#include "kelvo/compile/trees/tree_helpers.hpp"
#include "kelvo/language/expr/aggregate_expression.hpp"
#include "kelvo/language/expr/concept_reference.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/kind.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/schema/relationship.hpp"

#include <string>
#include <unordered_set>
#include <vector>

namespace kelvo {

namespace {

// True for int, float and str objects, subclasses included, so a bool counts as well because
// Python's bool derives from int; None does not.
bool is_literal(nb::handle v) {
	PyObject *p = v.ptr();
	return PyLong_Check(p) || PyFloat_Check(p) || PyUnicode_Check(p);
}

bool is_expression(nb::handle v) {
	return nb::isinstance<Expression>(v);
}

std::string op_of(nb::handle expression) {
	return field_text(nb::cast<Expression &>(expression).op);
}

// The host's comparison: its result object, errors (TypeError between kinds that do not order)
// passing through.
nb::object compare(nb::handle a, nb::handle b, int op) {
	nb::object out = nb::steal(PyObject_RichCompare(a.ptr(), b.ptr(), op));
	// A null result means the comparison raised. The pending Python error is rethrown here, which
	// lets Pruning::visit pick out a TypeError.
	if (!out.is_valid()) {
		throw nb::python_error();
	}
	return out;
}

bool holds(nb::handle a, nb::handle b, int op) {
	return truthy(compare(a, b, op));
}

// Tests identity with Python's True, not truthiness: evaluate also hands back plain values, and a
// literal such as 1 must not pass for a condition that holds.
bool is_true(nb::handle v) {
	return v.ptr() == Py_True;
}

bool is_false(nb::handle v) {
	return v.ptr() == Py_False;
}

// A bound is the pair (value, inclusive): x >= 5 gives (5, True) and x > 5 gives (5, False). None
// in place of a pair means that the side is open.
nb::object bound(nb::handle value, bool inclusive) {
	return nb::make_tuple(value, nb::bool_(inclusive));
}

nb::object value_of(nb::handle b) {
	return b[nb::int_(0)];
}

bool inclusive(nb::handle b) {
	return truthy(b[nb::int_(1)]);
}

// The tighter of two bounds: `op` is Py_GT for lower bounds, Py_LT for upper ones.
nb::object tighter(nb::handle a, nb::handle b, int op) {
	// An open side gives way to the other bound; two open sides give None.
	if (a.is_none()) {
		return nb::borrow(b);
	}
	if (b.is_none()) {
		return nb::borrow(a);
	}
	nb::object va = value_of(a), vb = value_of(b);
	if (holds(va, vb, op)) {
		return nb::borrow(a);
	}
	if (holds(vb, va, op)) {
		return nb::borrow(b);
	}
	// Neither value beats the other, and both bounds must hold, so the exclusive one wins: (5,
	// True) with (5, False) gives (5, False).
	return bound(va, inclusive(a) && inclusive(b));
}

// The concept a variable or a member's variable stands for: a reference's concept, else itself.
nb::object concept_of(nb::handle var) {
	if (ConceptReference *r = as_concept_reference(var)) {
		return r->cpt;
	}
	if (as_concept(var) || as_expression(var)) {
		return nb::borrow(var);
	}
	// Other objects are asked for a "concept" attribute; without one the object stands for itself.
	nb::object own = generic_attr_opt(var, "concept");
	return own.is_valid() ? own : nb::borrow(var);
}

nb::dict new_record() {
	nb::dict record;
	record["lower"] = nb::none();
	record["upper"] = nb::none();
	return record;
}

// Narrows one side of the record kept under the member's canonical text, creating the record with
// both sides open on first use. After x > 3 and x >= 5 the lower side is (5, True).
void tighten(nb::dict &known_bounds, nb::handle ref, const char *side, nb::handle value, bool incl) {
	nb::object key = get_canonical_str(ref);
	nb::object record = mapping_get(known_bounds, key);
	if (record.is_none()) {
		record = new_record();
		// The dict and the local handle share one record object, so the assignment to a side below
		// is seen through known_bounds.
		known_bounds[key] = record;
	}
	nb::object now = record[side];
	record[side] = tighter(now, bound(value, incl), std::string_view(side) == "lower" ? Py_GT : Py_LT);
}

// Descends through "&" only, since a comparison under "|" or a negation need not hold for every
// row the query keeps. Equalities with a literal go to `values`, order comparisons to `bounds`.
void walk_knowns(nb::handle f, nb::dict &values, nb::dict &bounds) {
	if (!is_expression(f)) {
		return;
	}
	WalkGuard guard(" while collecting what a query's filters know");
	auto &e = nb::cast<Expression &>(f);
	std::string op = op_of(f);
	if (op == "&") {
		walk_knowns(e.left, values, bounds);
		walk_knowns(e.right, values, bounds);
		return;
	}
	bool left_ref = as_property_reference(e.left) != nullptr;
	bool right_ref = as_property_reference(e.right) != nullptr;
	if (op == "=" || op == "==") {
		if (left_ref && is_literal(e.right)) {
			// A later equality overwrites an earlier one: x = 5 and x = 6 leave 6, and evaluating
			// x = 5 against that gives False, which brings the conflict to light.
			values[get_canonical_str(e.left)] = e.right;
		} else if (right_ref && is_literal(e.left)) {
			values[get_canonical_str(e.right)] = e.left;
		}
		return;
	}
	bool gt = op == ">", ge = op == ">=", lt = op == "<", le = op == "<=";
	if (!(gt || ge || lt || le)) {
		return;
	}
	if (left_ref && is_literal(e.right)) {
		tighten(bounds, e.left, gt || ge ? "lower" : "upper", e.right, ge || le);
	} else if (right_ref && is_literal(e.left)) {
		// The literal stands on the left, so the side flips: 5 < x is the lower bound (5, False)
		// of x.
		tighten(bounds, e.right, gt || ge ? "upper" : "lower", e.left, ge || le);
	}
}

// The checks of a comparison against the known bounds of its member. With `sound`, a strict
// comparison at an inclusive bound's own value is not taken for true (x >= 5 does not make x > 5
// hold, and a negation above it would turn that into a false contradiction): the test goes on to
// the other side, as it does at an exclusive bound.
nb::object against_bounds(const std::string &op, nb::handle record, nb::handle r, bool sound) {
	nb::object lower = record["lower"], upper = record["upper"];
	// These read a side only when called, so each use must come after the check that the side is
	// not None.
	auto lv = [&] { return value_of(lower); };
	auto uv = [&] { return value_of(upper); };
	auto at_value = [&](nb::handle b) { return !sound && inclusive(b); };
	nb::object t = nb::bool_(true), f = nb::bool_(false);
	if (op == "=" || op == "==") {
		// Bounds can refute an equality but not prove it. With lower (5, True), r = 4 gives False
		// and r = 5 stays open; with (5, False), r = 5 gives False too.
		if (!lower.is_none()) {
			if (inclusive(lower) ? holds(r, lv(), Py_LT) : holds(r, lv(), Py_LE)) {
				return f;
			}
		}
		if (!upper.is_none()) {
			if (inclusive(upper) ? holds(r, uv(), Py_GT) : holds(r, uv(), Py_GE)) {
				return f;
			}
		}
	} else if (op == ">") {
		if (!lower.is_none() && (holds(lv(), r, Py_GT) || (holds(lv(), r, Py_EQ) && at_value(lower)))) {
			return t;
		}
		// Inclusiveness does not matter on this side: x <= 5 and x < 5 both make x > 5 False.
		if (!upper.is_none() && holds(uv(), r, Py_LE)) {
			return f;
		}
	} else if (op == ">=") {
		if (!lower.is_none() && holds(lv(), r, Py_GE)) {
			return t;
		}
		// At an equal value only an exclusive upper bound refutes: x < 10 makes x >= 10 False,
		// while x <= 10 leaves it open.
		if (!upper.is_none() && (holds(uv(), r, Py_LT) || (holds(uv(), r, Py_EQ) && !inclusive(upper)))) {
			return f;
		}
	} else if (op == "<") {
		// The mirror of ">": the upper bound can prove, the lower one refute. With upper (10,
		// False) and lower (15, True), x < 10 passes the first test undecided and becomes False in
		// the second, as 15 >= 10.
		if (!upper.is_none() && (holds(uv(), r, Py_LT) || (holds(uv(), r, Py_EQ) && at_value(upper)))) {
			return t;
		}
		if (!lower.is_none() && holds(lv(), r, Py_GE)) {
			return f;
		}
	} else if (op == "<=") {
		if (!upper.is_none() && holds(uv(), r, Py_LE)) {
			return t;
		}
		if (!lower.is_none() && (holds(lv(), r, Py_GT) || (holds(lv(), r, Py_EQ) && !inclusive(lower)))) {
			return f;
		}
	}
	// The bounds settle nothing. None stands for unknown and must not be read as False.
	return nb::none();
}

// Works in three values: True, False, or None for unknown. A literal yields itself and a member
// its known value, so a comparison above them works on plain values; a node or operator not
// handled here is unknown.
nb::object evaluate(nb::handle expr, nb::handle values, nb::handle bounds, bool sound) {
	if (expr.is_none()) {
		return nb::none();
	}
	if (is_literal(expr)) {
		return nb::borrow(expr);
	}
	WalkGuard guard(" while evaluating a condition against known values");
	if (as_property_reference(expr)) {
		return mapping_get(values, get_canonical_str(expr));
	}
	if (kind_of(expr) == ExprKind::Negated) {
		nb::object inner = evaluate(nb::cast<NegatedExpression &>(expr).expr, values, bounds, sound);
		// Unknown stays unknown under a negation, and so does a plain value that is neither True
		// nor False.
		return is_true(inner)    ? nb::object(nb::bool_(false))
		       : is_false(inner) ? nb::object(nb::bool_(true))
		                         : nb::none();
	}
	if (!is_expression(expr)) {
		return nb::none();
	}
	auto &e = nb::cast<Expression &>(expr);
	std::string op = op_of(expr);
	// Both operands are evaluated before the operator is looked at, so a TypeError from the right
	// one escapes even when the left one is already False.
	nb::object l = evaluate(e.left, values, bounds, sound);
	nb::object r = evaluate(e.right, values, bounds, sound);
	if (op == "&") {
		// One False decides "&" even if the other side is unknown, while True needs both. For "|"
		// the roles of True and False are swapped.
		if (is_false(l) || is_false(r)) {
			return nb::bool_(false);
		}
		return is_true(l) && is_true(r) ? nb::object(nb::bool_(true)) : nb::none();
	}
	if (op == "|") {
		if (is_true(l) || is_true(r)) {
			return nb::bool_(true);
		}
		return is_false(l) && is_false(r) ? nb::object(nb::bool_(false)) : nb::none();
	}
	if (op == "!=") {
		// The bounds are not consulted for "!=": it is decided only when both sides have a value.
		return l.is_none() || r.is_none() ? nb::none() : compare(l, r, Py_NE);
	}
	int cmp;
	if (op == "=" || op == "==") {
		cmp = Py_EQ;
	} else if (op == ">") {
		cmp = Py_GT;
	} else if (op == ">=") {
		cmp = Py_GE;
	} else if (op == "<") {
		cmp = Py_LT;
	} else if (op == "<=") {
		cmp = Py_LE;
	} else {
		return nb::none();
	}
	// Known values come before bounds: with x known as 5, x > 3 is settled as 5 > 3.
	if (!l.is_none() && !r.is_none()) {
		return compare(l, r, cmp);
	}
	// Bounds serve only a member on the left. The right side is judged by its evaluated value, so
	// in x > y a known y = 5 works like the literal 5.
	if (!as_property_reference(e.left) || r.is_none() || !is_literal(r)) {
		return nb::none();
	}
	nb::object record = mapping_get(bounds, get_canonical_str(e.left));
	return record.is_none() ? nb::none() : against_bounds(op, record, r, sound);
}

// -- the pass ---------------------------------------------------------------------------------

// The variables of a walk in the order it reaches them, each once.
class OrderedVariables final : public VariableSink {
public:
	void add(nb::handle v) override {
		// Identity decides, not the alias: two reference objects under one alias are two entries.
		if (seen_.insert(v.ptr()).second) {
			items_.push_back(nb::borrow(v));
		}
	}
	const std::vector<nb::object> &items() const {
		return items_;
	}
	bool contains(nb::handle v) const {
		return seen_.count(v.ptr()) > 0;
	}

private:
	// Raw pointers, valid as keys because items_ holds a reference to each object and so keeps its
	// address from being reused.
	std::unordered_set<const PyObject *> seen_;
	std::vector<nb::object> items_;
};

// The top-level filters with every "&" opened, in order.
void conjuncts(nb::handle f, std::vector<nb::object> &out) {
	// (a & b) & c gives a, b, c in that order; a "|" stays one entry, as neither of its sides must
	// hold alone.
	if (is_expression(f) && kind_of(f) == ExprKind::Expression && op_of(f) == "&") {
		WalkGuard guard(" while opening a query's conjunctions");
		auto &e = nb::cast<Expression &>(f);
		conjuncts(e.left, out);
		conjuncts(e.right, out);
		return;
	}
	out.push_back(nb::borrow(f));
}

// Adds the variables a node reads in the scope it stands in: through aliases, distinct lists,
// operators, function calls, member chains, traversals and an aggregate's keys, never into an
// aggregate's own rows, a negation, a presence test or an embedded query, which are scopes of
// their own (or may become one).
void root_reads(nb::handle n, OrderedVariables &out) {
	if (n.is_none()) {
		return;
	}
	WalkGuard guard(" while finding the variables a query reads at its root");
	switch (kind_of(n)) {
	case ExprKind::Concept:
	case ExprKind::ConceptReference:
		out.add(n);
		return;
	case ExprKind::PropertyReference:
		root_reads(nb::cast<PropertyReference &>(n).concept_ref, out);
		return;
	case ExprKind::Aliased:
		root_reads(nb::cast<AliasedExpression &>(n).expr, out);
		return;
	case ExprKind::Distinct:
		for (const nb::object &e : items_of(nb::cast<DistinctExpression &>(n).exprs)) {
			root_reads(e, out);
		}
		return;
	case ExprKind::Expression: {
		auto &e = nb::cast<Expression &>(n);
		root_reads(e.left, out);
		root_reads(e.right, out);
		return;
	}
	case ExprKind::FunctionCall:
		for (const nb::object &a : items_of(nb::cast<FunctionCallExpression &>(n).args)) {
			// An argument may itself be a list, whose items are then read one by one.
			if (PyList_Check(a.ptr())) {
				for (const nb::object &item : items_of(a)) {
					root_reads(item, out);
				}
			} else {
				root_reads(a, out);
			}
		}
		return;
	case ExprKind::PropertyReferenceCall: {
		// A traversal reads the variable it starts from and its target, or each target when they
		// come as a tuple.
		auto &call = nb::cast<PropertyReferenceCall &>(n);
		root_reads(call.prop_ref, out);
		if (PyTuple_Check(call.target.ptr())) {
			for (const nb::object &t : items_of(call.target)) {
				root_reads(t, out);
			}
		} else {
			root_reads(call.target, out);
		}
		return;
	}
	case ExprKind::RelationshipCall:
		for (const nb::object &a : items_of(nb::cast<RelationshipCall &>(n).args)) {
			root_reads(a, out);
		}
		return;
	case ExprKind::Aggregate:
		for (const nb::object &k : items_of(nb::cast<AggregateExpression &>(n).per)) {
			root_reads(k, out);
		}
		return;
	default:
		return;
	}
}

// A declaration that is None or carries no flag counts as not required. That is the cautious
// answer, since members_never_null then asks for a comparison in the query.
bool member_required(nb::handle decl) {
	if (Property *p = as_property(decl)) {
		return p->required;
	}
	if (Relationship *r = as_relationship(decl)) {
		return r->required;
	}
	return !decl.is_none() && truthy(attr_or(decl, "required", nb::bool_(false)));
}

bool compares_with_literal(const std::string &op) {
	return op == "=" || op == "==" || op == "!=" || op == "<" || op == "<=" || op == ">" || op == ">=";
}

// The canonical texts of the members a conjunct compares with a literal: such a member is not
// NULL on any row the query keeps.
void compared_members(const std::vector<nb::object> &conjunct_list, std::unordered_set<std::string> &out) {
	// Expects conjuncts already opened: a comparison deeper inside an entry, say under "|", is
	// passed over because it need not hold. "!=" counts too, as in SQL a comparison with NULL
	// keeps no row.
	for (const nb::object &c : conjunct_list) {
		if (!is_expression(c) || !compares_with_literal(op_of(c))) {
			continue;
		}
		auto &e = nb::cast<Expression &>(c);
		if (as_property_reference(e.left) && is_literal(e.right)) {
			out.insert(field_text(get_canonical_str(e.left)));
		} else if (as_property_reference(e.right) && is_literal(e.left)) {
			out.insert(field_text(get_canonical_str(e.right)));
		}
	}
}

// Lists the member references below operators and negations in reading order, repeats included: x
// >= 0 & x < 10 gives x twice.
void members_read(nb::handle cond, std::vector<nb::object> &out) {
	if (cond.is_none()) {
		return;
	}
	WalkGuard guard(" while reading a partition's condition");
	if (as_property_reference(cond)) {
		out.push_back(nb::borrow(cond));
	} else if (kind_of(cond) == ExprKind::Negated) {
		members_read(nb::cast<NegatedExpression &>(cond).expr, out);
	} else if (is_expression(cond)) {
		auto &e = nb::cast<Expression &>(cond);
		members_read(e.left, out);
		members_read(e.right, out);
	}
}

// Both out-parameters are written even when the result is false; they are fit for use only on
// true, when each is set and truthy.
bool partitioned(nb::handle var, nb::object &partition_by, nb::object &partitions) {
	nb::object cpt = concept_of(var);
	if (Concept *c = as_concept(cpt)) {
		partition_by = c->partition_by;
		partitions = c->partitions;
	} else {
		partition_by = attr_or(cpt, "partition_by", nb::none());
		partitions = attr_or(cpt, "partitions", nb::none());
	}
	return !partition_by.is_none() && truthy(partition_by) && !partitions.is_none() && truthy(partitions);
}

// Only a reference carries the flag, so a bare concept is not optional.
bool optional_variable(nb::handle var) {
	ConceptReference *r = as_concept_reference(var);
	return r && r->is_optional;
}

// The expression conditions of the model's requirements, in order. A query condition describes
// the rows that violate it, so it tells nothing that holds of every row.
std::vector<nb::object> model_invariants(nb::handle model) {
	std::vector<nb::object> out;
	Model *m = as_model(model);
	nb::object requirements = m ? m->requirements : nb::none();
	for (const nb::object &r : items_of(requirements)) {
		// Entries that are not tuples of at least two items are skipped; the condition is the
		// second item.
		if (!PyTuple_Check(r.ptr()) || nb::len(r) < 2) {
			continue;
		}
		nb::object condition = r[nb::int_(1)];
		if (nb::isinstance<BaseExpression>(condition)) {
			out.push_back(condition);
		}
	}
	return out;
}

nb::list list_of(const std::vector<nb::object> &items) {
	nb::list out;
	for (const nb::object &i : items) {
		out.append(i);
	}
	return out;
}

// One definite False is enough, while None leaves the set possible. `sound` is on because a False
// here discards a partition, so it has to hold for every value the bounds allow.
bool any_false(const std::vector<nb::object> &conditions, nb::handle values, nb::handle bounds) {
	for (const nb::object &c : conditions) {
		if (is_false(evaluate(c, values, bounds, true))) {
			return true;
		}
	}
	return false;
}

struct Candidate {
	nb::object condition; // None for a partition that holds every row
};

// Injected means a condition was appended and another sweep is due; Contradicted means an always
// false filter was appended and the pass ends.
enum class Outcome { Nothing, Injected, Contradicted };

// Holds the working filters across all sweeps and handles one variable at a time. Conditions are
// only appended, so the query's own filters stay in place and in order.
class Pruning {
public:
	Pruning(nb::handle model, std::vector<nb::object> filters) : model_(model), working_(std::move(filters)) {
	}

	std::vector<nb::object> &working() {
		return working_;
	}

	// One variable of a sweep. A TypeError of literals that do not compare leaves the variable as
	// it is: an optimisation never fails a query.
	Outcome visit(nb::handle var, const OrderedVariables &root) {
		nb::object partition_by, partitions;
		// An injected condition is a top-level filter and binds the whole query, so an optional
		// variable, or one that is not read at the root, is left alone.
		if (!partitioned(var, partition_by, partitions) || optional_variable(var) || !root.contains(var)) {
			return Outcome::Nothing;
		}
		try {
			return prune(var, partition_by, partitions);
		} catch (nb::python_error &e) {
			// prune appends to working_ only as its last act, so an error midway leaves the
			// filters as they were. Errors other than TypeError go on to the caller.
			if (!e.matches(PyExc_TypeError)) {
				throw;
			}
			return Outcome::Nothing;
		}
	}

private:
	const std::vector<nb::object> &invariants() {
		// Read on first use and kept for later variables. A flag marks this rather than an empty
		// list, since a model may have no invariants.
		if (!invariants_read_) {
			invariants_ = model_invariants(model_);
			invariants_read_ = true;
		}
		return invariants_;
	}

	// A row whose member is NULL lies in no partition: every member a condition reads must be
	// required, or compared with a literal by a conjunct of the query.
	bool members_never_null(const std::vector<Candidate> &candidates) {
		// Opened anew on each call, because a variable handled earlier in the sweep may have added
		// a filter.
		std::vector<nb::object> conj;
		for (const nb::object &f : working_) {
			conjuncts(f, conj);
		}
		std::unordered_set<std::string> compared;
		compared_members(conj, compared);
		for (const Candidate &c : candidates) {
			std::vector<nb::object> members;
			members_read(c.condition, members);
			for (const nb::object &m : members) {
				if (!member_required(nb::cast<PropertyReference &>(m).prop_obj) &&
				    !compared.count(field_text(get_canonical_str(m)))) {
					return false;
				}
			}
		}
		return true;
	}

	// Builds one condition per partition and drops those that the filters or the model's
	// invariants refute. None left means a contradiction, one left lets its condition be injected,
	// and several left change nothing.
	Outcome prune(nb::handle var, nb::handle partition_by, nb::handle partitions) {
		std::vector<Candidate> candidates;
		for (auto &[name, value] : mapping_items(partitions)) {
			candidates.push_back({make_partition_condition(var, partition_by, value)});
		}
		if (!members_never_null(candidates)) {
			return Outcome::Nothing;
		}
		std::vector<nb::object> bound_invariants;
		for (const nb::object &inv : invariants()) {
			// Puts `var` in place of the concept, so that the invariant speaks of the same
			// variable as the partition's condition.
			bound_invariants.push_back(bind_expr(inv, var));
		}
		// These pointers lead into `candidates`, which must not grow from here on.
		std::vector<const Candidate *> survivors;
		for (const Candidate &c : candidates) {
			// Without a condition every row fits, so nothing can rule this partition out.
			if (c.condition.is_none()) {
				survivors.push_back(&c);
				continue;
			}
			// The condition joins the filters before the knowns are collected, so that each is
			// tested against the other. For the filter x >= 15 and the partition (0, 10) the
			// bounds are (15, True) and (10, False); x < 10 is then False and the partition drops
			// out.
			std::vector<nb::object> tested = working_;
			tested.push_back(c.condition);
			nb::list tested_list = list_of(tested);
			auto [values, bounds] = collect_knowns(tested_list);
			if (!any_false(tested, values, bounds) && !any_false(bound_invariants, values, bounds)) {
				survivors.push_back(&c);
			}
		}
		// `partitions` was not empty, so each one has been refuted. The constant comparison makes
		// the query return no rows.
		if (survivors.empty()) {
			working_.push_back(new_expression(nb::int_(1), "==", nb::int_(2)));
			return Outcome::Contradicted;
		}
		if (survivors.size() > 1 || survivors[0]->condition.is_none()) {
			return Outcome::Nothing;
		}
		// The bounds come from the filters without the candidate, which would otherwise look
		// redundant beside itself. For the filter x >= 3 and the partition (0, 10), x >= 0 falls
		// away and x < 10 is injected.
		auto existing = collect_knowns(list_of(working_)).second;
		nb::object condition = prune_redundant_bound(survivors[0]->condition, existing);
		if (condition.is_none()) {
			return Outcome::Nothing;
		}
		// The sweeps need this to end: an equality is not trimmed by bounds, so the next sweep
		// would find the same sole survivor, add it again and report Injected each time.
		nb::object canon = get_canonical_str(condition);
		for (const nb::object &f : working_) {
			if (get_canonical_str(f).equal(canon)) {
				return Outcome::Nothing;
			}
		}
		working_.push_back(condition);
		return Outcome::Injected;
	}

	// Borrowed: the caller keeps the model alive while the pass runs.
	nb::handle model_;
	std::vector<nb::object> working_;
	std::vector<nb::object> invariants_;
	bool invariants_read_ = false;
};

} // namespace

// Leaves `expr` as it is: operators, negations and matching member references are built anew,
// while other nodes are returned as the same objects.
nb::object bind_expr(nb::handle expr, nb::handle concept_var) {
	if (expr.is_none()) {
		return nb::none();
	}
	WalkGuard guard(" while binding a condition to a query variable");
	if (PropertyReference *ref = as_property_reference(expr)) {
		// Concepts are matched by identity; a member of another concept keeps its own variable.
		if (concept_of(ref->concept_ref).is(concept_of(concept_var))) {
			return new_property_reference(concept_var, ref->name, ref->prop_obj);
		}
		return nb::borrow(expr);
	}
	if (is_expression(expr)) {
		auto &e = nb::cast<Expression &>(expr);
		nb::object left = bind_expr(e.left, concept_var);
		nb::object right = bind_expr(e.right, concept_var);
		return make_node(new Expression(std::move(left), e.op, std::move(right)));
	}
	if (kind_of(expr) == ExprKind::Negated) {
		return new_negation(bind_expr(nb::cast<NegatedExpression &>(expr).expr, concept_var), false);
	}
	return nb::borrow(expr);
}

nb::object make_partition_condition(nb::handle concept_var, nb::handle partition_by, nb::handle value) {
	// Read before the form of the value is looked at, so a missing attribute raises even when the
	// value brings its own expression.
	nb::object prop_ref = nb::steal(PyObject_GetAttr(concept_var.ptr(), partition_by.ptr()));
	if (!prop_ref.is_valid()) {
		throw nb::python_error();
	}
	if (is_expression(value) || kind_of(value) == ExprKind::Negated || as_property_reference(value)) {
		return bind_expr(value, concept_var);
	}
	// A pair is a half-open range with None for an open end. (0, 10) gives x >= 0 & x < 10, so a
	// neighbour (10, 20) does not share the 10, and (None, None) gives None, meaning no condition.
	if (PyTuple_Check(value.ptr()) && PyTuple_GET_SIZE(value.ptr()) == 2) {
		nb::object low = value[nb::int_(0)], high = value[nb::int_(1)];
		nb::object condition = nb::none();
		if (!low.is_none()) {
			condition = new_expression(prop_ref, ">=", low);
		}
		if (!high.is_none()) {
			nb::object upper = new_expression(prop_ref, "<", high);
			condition = condition.is_none() ? upper : new_expression(condition, "&", upper);
		}
		return condition;
	}
	return new_expression(prop_ref, "=", value);
}

// The larger value wins: (3, True) and (5, False) give (5, False).
nb::object max_lower(nb::handle l1, nb::handle l2) {
	return tighter(l1, l2, Py_GT);
}

// The smaller value wins: (10, True) and (7, False) give (7, False).
nb::object min_upper(nb::handle u1, nb::handle u2) {
	return tighter(u1, u2, Py_LT);
}

// Returns the part of `cond` that the known bounds do not already imply, or None when they imply
// all of it. Only a member on the left compared in order with a literal can be dropped.
nb::object prune_redundant_bound(nb::handle cond, nb::handle known_bounds) {
	if (!is_expression(cond)) {
		return nb::borrow(cond);
	}
	WalkGuard guard(" while trimming a partition's condition");
	auto &e = nb::cast<Expression &>(cond);
	std::string op = op_of(cond);
	if (op == "&") {
		nb::object left = prune_redundant_bound(e.left, known_bounds);
		nb::object right = prune_redundant_bound(e.right, known_bounds);
		// None from one side means it is implied, so the other stands alone; when both are, the
		// result is None.
		if (left.is_none()) {
			return right;
		}
		if (right.is_none()) {
			return left;
		}
		return new_expression(left, "&", right);
	}
	bool lower = op == ">" || op == ">=";
	bool upper = op == "<" || op == "<=";
	if (!(lower || upper) || !as_property_reference(e.left) || !is_literal(e.right)) {
		return nb::borrow(cond);
	}
	nb::object record = mapping_get(known_bounds, get_canonical_str(e.left));
	if (record.is_none()) {
		return nb::borrow(cond);
	}
	nb::object candidate = bound(e.right, op == ">=" || op == "<=");
	nb::object existing = record[lower ? "lower" : "upper"];
	// The known bound implies the new one if merging them changes nothing. A known x > 5 drops x
	// >= 5, but a known x >= 5 keeps x > 5, because the merged (5, False) differs from (5, True).
	if (!existing.is_none() && tighter(existing, candidate, lower ? Py_GT : Py_LT).equal(existing)) {
		return nb::none();
	}
	return nb::borrow(cond);
}

// Reads the list as one conjunction: all filters feed the same two dicts, in order.
std::pair<nb::dict, nb::dict> collect_knowns(nb::handle filters) {
	nb::dict values, bounds;
	for (const nb::object &f : items_of(filters)) {
		walk_knowns(f, values, bounds);
	}
	return {values, bounds};
}

nb::object evaluate_expression(nb::handle expr, nb::handle known_values, nb::handle known_bounds) {
	// Runs without `sound`: with x >= 5 known, x > 5 gives True here, where the pruning pass gets
	// None.
	return evaluate(expr, known_values, known_bounds, false);
}

// Sweeps over the variables until one sweep injects nothing, since a condition added for one
// variable can narrow what is possible for another. Empty filters come back as the same object;
// otherwise the result is a new list, and the flag tells whether a contradiction was found.
std::pair<nb::object, bool> optimize_semantic_partitioning(nb::handle filters, nb::handle projections,
                                                           nb::handle model) {
	std::vector<nb::object> given = items_of(filters);
	if (given.empty()) {
		return {nb::borrow(filters), false};
	}
	std::vector<nb::object> own_projections = items_of(projections);
	Pruning pruning(model, std::move(given));
	bool contradiction = false;
	while (true) {
		// This is the live list that visit appends to, so the loops over it must be done before
		// the first visit.
		std::vector<nb::object> &working = pruning.working();
		OrderedVariables vars, root;
		for (const nb::object &f : working) {
			extract_variables(f, vars);
		}
		for (const nb::object &p : own_projections) {
			extract_variables(p, vars);
		}
		bool any_partitioned = false;
		for (const nb::object &v : vars.items()) {
			nb::object by, parts;
			any_partitioned = any_partitioned || partitioned(v, by, parts);
		}
		if (!any_partitioned) {
			break;
		}
		std::vector<nb::object> conj;
		for (const nb::object &f : working) {
			conjuncts(f, conj);
		}
		for (const nb::object &c : conj) {
			if (kind_of(c) != ExprKind::Negated && kind_of(c) != ExprKind::Presence) {
				root_reads(c, root);
			}
		}
		for (const nb::object &p : own_projections) {
			root_reads(p, root);
		}
		bool injected = false;
		for (const nb::object &v : vars.items()) {
			// A later variable is tested against conditions injected earlier in this sweep, but
			// `vars` and `root` take them in only on the next one.
			Outcome o = pruning.visit(v, root);
			if (o == Outcome::Contradicted) {
				contradiction = true;
				break;
			}
			injected = injected || o == Outcome::Injected;
		}
		if (contradiction || !injected) {
			break;
		}
	}
	return {list_of(pruning.working()), contradiction};
}

void bind_partition(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.optimizer.partition");
	m.def("bind_expr", &bind_expr, "expr"_a.none(), "concept_var"_a.none());
	m.def("make_partition_condition", &make_partition_condition, "concept_var"_a.none(), "partition_by"_a.none(),
	      "val"_a.none());
	m.def("max_lower", &max_lower, "l1"_a.none(), "l2"_a.none());
	m.def("min_upper", &min_upper, "u1"_a.none(), "u2"_a.none());
	m.def("prune_redundant_bound", &prune_redundant_bound, "cond"_a.none(), "known_bounds"_a.none());
	// The lambda hands Python a tuple in place of the C++ pair.
	m.def(
	    "collect_knowns",
	    [](nb::handle filters) {
		    auto [values, bounds] = collect_knowns(filters);
		    return nb::make_tuple(values, bounds);
	    },
	    "filters"_a.none());
	m.def("evaluate_expression", &evaluate_expression, "expr"_a.none(), "known_values"_a.none(),
	      "known_bounds"_a.none());
	m.def(
	    "optimize_semantic_partitioning",
	    [](nb::handle filters, nb::handle projections, nb::handle model) {
		    auto [out, contradicted] = optimize_semantic_partitioning(filters, projections, model);
		    return nb::make_tuple(out, contradicted);
	    },
	    "filters"_a.none(), "projections"_a.none(), "model"_a.none());
}

} // namespace kelvo
