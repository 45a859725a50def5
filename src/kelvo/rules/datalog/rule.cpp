// kelvo_duckdb.compiler.datalog_rule: DatalogRule and the walk that records what a rule reads.
//
// A read's dependency type decides the shape of the rule graph: reads under a negation and inside
// an aggregate are the edges the stratification check judges. Nodes are found by kind tag; a
// concept or concept reference is a leaf of the walk.
#include "kelvo/rules/datalog/rule.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/gc.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/recursion.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/compile/compiler/node_lowering.hpp"
#include "kelvo/language/expr/aggregate_expression.hpp"
#include "kelvo/language/expr/concept_reference.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/query/query_objects.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/member_fields.hpp"
#include "kelvo/language/schema/member_reference.hpp"
#include "kelvo/language/std/window_nodes.hpp"
#include "kelvo/rules/datalog/binders.hpp"

#include <atomic>
#include <functional>
#include <unordered_set>

namespace kelvo {

namespace {

// Shared by every rule built in the process. init_rule increments before reading, so the first
// rule gets serial 1, and the atomic step keeps serials distinct when rules are built on several
// threads. A construction refused by init_rule's early checks uses up no number.
std::atomic<std::uint64_t> rule_serials{0};

const char *const kSetOperationFilter =
    "union()/intersect()/except_() as a .where() filter is not supported inside .define(); use separate "
    ".where(...).define(...) calls per branch instead, which correctly accumulate.";
const char *const kSeveralConsequences =
    "a single .where(...).define(...) call with 2+ independent consequences (not all merged into one entity "
    "creation) is not supported -- the extra consequences silently fail to materialize on this build. Split into "
    "separate .where(...).define(...) calls, one per consequence, reusing the same .ref()/.lookup() -- this "
    "correctly unions/accumulates across calls.";

// What a read's type depends on, carried from a node to its children.
struct Carried {
	// Turns a read that would be "normal" into "negated", unless `aggregation` or a subject match
	// decides first.
	bool negated = false;
	// Once set it stays set for the whole subtree, since no branch of the walk clears it.
	bool aggregation = false;
	// While an existence test's filters are walked: the alias texts of its subjects.
	const std::unordered_set<std::string> *subjects = nullptr;
	// The polarity given to reads owned by one of `subjects`. It has no meaning while `subjects`
	// is null.
	bool subject_negated = false;

	// Keeps negation and aggregation but forgets the subjects, for parts of an existence test
	// where an alias match must not change the type.
	Carried plain() const {
		return Carried{negated, aggregation, nullptr, false};
	}
};

// An owner that is no concept reference gives an invalid object, while a reference without an
// alias may give None. Callers have to test for both before taking the text.
nb::object owner_alias(nb::handle owner) {
	ConceptReference *ref = as_concept_reference(owner);
	return ref ? ref->alias : nb::object();
}

// The order of the tests is the precedence: aggregation first, then a match on a subject's alias,
// then plain negation. With `negated` and `aggregation` both true the answer is "aggregate".
const char *dep_type_for(const Carried &c, nb::handle owner) {
	if (c.aggregation) {
		return "aggregate";
	}
	if (c.subjects) {
		// The owner is invalid when a relationship call has no arguments. The read then falls
		// through to the plain negation test.
		nb::object alias = owner.is_valid() ? owner_alias(owner) : nb::object();
		if (alias.is_valid() && !alias.is_none() && c.subjects->count(text_of(alias))) {
			return c.subject_negated ? "negated" : "normal";
		}
	}
	return c.negated ? "negated" : "normal";
}

// The set holds (relation, type) pairs, so a repeated read collapses into one entry, while a
// relation read both plainly and under a negation keeps two. Adding hashes the pair, which can
// raise, and that Python error is passed on.
void add_read(nb::handle into, nb::handle relation, const char *dep_type) {
	if (PySet_Add(into.ptr(), nb::make_tuple(relation, dep_type).ptr()) != 0) {
		throw nb::python_error();
	}
}

// Adds to a set owned by the caller and keeps only a borrowed handle to it, so the set must
// outlive the walker. Several walks may share one walker; init_rule uses the same one for the head
// and then for the filters.
class ReadWalk {
public:
	explicit ReadWalk(nb::handle into) : into_(into) {
	}

	// Recurses by kind, passing `c` down by reference. A branch that changes the context builds a
	// new Carried instead of editing the one it got, so siblings don't affect each other.
	void walk(nb::handle expr, const Carried &c) {
		if (!expr.is_valid() || expr.is_none()) {
			return;
		}
		RecursionGuard guard(" while reading what a rule reads");
		switch (kind_of(expr)) {
		case ExprKind::Exists:
			existence(nb::cast<ExistsExpression &>(expr), c);
			return;
		case ExprKind::Aggregate: {
			auto &agg = nb::cast<AggregateExpression &>(expr);
			// Subjects can be dropped here because dep_type_for tests aggregation before it looks
			// at them. The argument, filters and grouping of an aggregate are therefore all
			// "aggregate" reads.
			Carried inner{c.negated, true, nullptr, false};
			walk(agg.arg, inner);
			walk_all(agg.filters, inner);
			walk_all(agg.per, inner);
			return;
		}
		case ExprKind::Rank:
		case ExprKind::Top: {
			auto &w = *as_window_node(expr);
			// A window's result depends on its whole group, so its sort keys and grouping are read
			// in the same way as the inside of an aggregate.
			Carried inner{c.negated, true, nullptr, false};
			for (nb::handle key : w.sort_keys) {
				SortKey *sk = as_sort_key(key);
				// A key is either a SortKey wrapping an expression or the bare expression itself.
				walk(sk ? nb::handle(sk->expr) : key, inner);
			}
			walk_all(w.grouping, inner);
			return;
		}
		case ExprKind::Negated:
			// Negation is set, not toggled: a negation inside a negation still records "negated".
			// Subjects are dropped too, so a subject's read below this point is also "negated".
			walk(nb::cast<NegatedExpression &>(expr).expr, Carried{true, c.aggregation, nullptr, false});
			return;
		case ExprKind::PropertyReference: {
			auto &ref = *as_property_reference(expr);
			if (!ref.prop_obj.is_none()) {
				// The owner is passed along because inside an existence test the type depends on
				// whose property is read.
				add_read(into_, ref.prop_obj, dep_type_for(c, ref.concept_ref));
			}
			return; // what it hangs off is a concept or a reference: a leaf
		}
		case ExprKind::PropertyReferenceCall: {
			auto &call = nb::cast<PropertyReferenceCall &>(expr);
			if (PropertyReference *ref = as_property_reference(call.prop_ref)) {
				if (!ref->prop_obj.is_none()) {
					add_read(into_, ref->prop_obj, dep_type_for(c, ref->concept_ref));
				}
			}
			// The call's value may contain reads of its own, and they keep the context of the
			// call.
			walk(call.target, c);
			return;
		}
		case ExprKind::RelationshipCall: {
			auto &call = nb::cast<RelationshipCall &>(expr);
			nb::list args = call.args.is_none() ? nb::list() : nb::list(call.args);
			if (!call.rel.is_none()) {
				// The first argument counts as the owner of the relation, so it is the one matched
				// against the subjects of an existence test.
				add_read(into_, call.rel, dep_type_for(c, nb::len(args) ? nb::handle(args[0]) : nb::handle()));
			}
			for (nb::handle arg : args) {
				walk(arg, c);
			}
			return;
		}
		case ExprKind::Expression: {
			auto &e = nb::cast<Expression &>(expr);
			walk(e.left, c);
			walk(e.right, c);
			return;
		}
		case ExprKind::Aliased:
			walk(nb::cast<AliasedExpression &>(expr).expr, c);
			return;
		case ExprKind::Presence:
			walk(nb::cast<PresenceExpression &>(expr).expr, c);
			return;
		default:
			return;
		}
	}

private:
	void walk_all(nb::handle items, const Carried &c) {
		if (items.is_none()) {
			return;
		}
		for (nb::handle item : items) {
			walk(item, c);
		}
	}

	// Gives reads about the tested subjects a different polarity from the other reads in the
	// filters. A test whose `agg` is not an aggregate records nothing.
	void existence(ExistsExpression &test, const Carried &c) {
		if (kind_of(test.agg) != ExprKind::Aggregate) {
			return;
		}
		auto *agg = &nb::cast<AggregateExpression &>(test.agg);
		std::unordered_set<std::string> aliases;
		std::vector<nb::object> subjects{agg->arg};
		// `_over` is looked up in the instance dictionary, and its absence simply leaves the
		// aggregate's argument as the only subject.
		nb::object over = instance_dict(test.agg).get("_over", nb::none());
		if (!over.is_none()) {
			for (nb::handle s : over) {
				subjects.push_back(nb::borrow(s));
			}
		}
		for (const nb::object &s : subjects) {
			nb::object alias = owner_alias(s);
			if (alias.is_valid() && !alias.is_none()) {
				aliases.insert(text_of(alias));
			}
		}
		// The conditional applies to the whole `||`, so either equality spelling flips the
		// polarity. With op "=" outside any negation, `subject_negated` is true: a filter's read
		// owned by the subject becomes "negated" and one owned by another reference stays
		// "normal". The same test under a negation gives the subject "normal" and the others
		// "negated".
		bool subject_negated = text_is(test.op, "=") || text_is(test.op, "==") ? !c.negated : c.negated;
		// The argument is the subject itself, so its polarity goes in as ordinary negation and no
		// alias match is needed.
		walk(agg->arg, Carried{subject_negated, c.aggregation, nullptr, false});
		// Holds a pointer to the local `aliases`, so it must not be kept beyond this call.
		Carried filters{c.negated, c.aggregation, &aliases, subject_negated};
		walk_all(agg->filters, filters);
		walk_all(agg->per, c.plain());
	}

	nb::handle into_;
};

// Consequences other than a property fact folded into an entity creation made by the same call.
size_t independent_consequences(nb::handle consequences) {
	// Creations are collected in a first pass because a fact may come before its creation in the
	// list. Matching is by object identity. One creation with two facts on it counts as 1; two
	// facts without a listed creation count as 2, which init_rule refuses.
	std::unordered_set<const PyObject *> creations;
	for (nb::handle c : consequences) {
		if (entity_creation_fields(c)) {
			creations.insert(c.ptr());
		}
	}
	size_t n = 0;
	for (nb::handle c : consequences) {
		std::optional<PropertyFactFields> fact = property_fact_fields(c);
		if (!(fact && creations.count(fact->entity_creation.ptr()))) {
			++n;
		}
	}
	return n;
}

// A head's value that is an aggregate gives the rule its aggregate and the operator under it.
void head_value(DatalogRule &rule, nb::handle value) {
	if (kind_of(value) == ExprKind::Aggregate && class_named(value, "AggregateExpression")) {
		auto &agg = nb::cast<AggregateExpression &>(value);
		// The name is stored in upper case. For a head value like min(d + 1) the rule gets the
		// aggregate "MIN" and the operator "+". Each later head value that is an aggregate
		// overwrites the earlier one.
		rule.head_aggregate = text_of(str_of(agg.func).attr("upper")());
		if (kind_of(agg.arg) == ExprKind::Expression || kind_of(agg.arg) == ExprKind::Exists) {
			rule.propagation_op = text_of(nb::cast<Expression &>(agg.arg).op);
		}
	}
}

void add_head(DatalogRule &rule, nb::handle member) {
	if (PySet_Add(rule.head_properties.ptr(), member.ptr()) != 0) {
		throw nb::python_error();
	}
}

// Fills the head members and records the reads made by the head's values. Each value starts from
// an empty context, so a read in the head is "normal" unless the value itself contains a negation,
// an aggregate, a window or an existence test.
void head_pass(DatalogRule &rule, ReadWalk &reads) {
	for (nb::handle c : rule.consequences) {
		if (kind_of(c) == ExprKind::PropertyReferenceCall) {
			auto &call = nb::cast<PropertyReferenceCall &>(c);
			PropertyReference *ref = as_property_reference(call.prop_ref);
			if (ref && !ref->prop_obj.is_none()) {
				add_head(rule, ref->prop_obj);
			}
			head_value(rule, call.target);
			reads.walk(call.target, Carried{});
		} else if (kind_of(c) == ExprKind::RelationshipCall) {
			// `Concept.member(a, b, value)` writes the member as `a.member(b, value)` does: the
			// rule graph, the semiring of a recursion and the rule's name all see it.
			auto &call = nb::cast<RelationshipCall &>(c);
			// A call on something that is not like a declaration adds no head member, and its
			// arguments are not walked either.
			if (!is_declaration_like(call.rel)) {
				continue;
			}
			add_head(rule, call.rel);
			nb::list args = call.args.is_none() ? nb::list() : nb::list(call.args);
			if (nb::len(args) > 0) {
				// The last argument is taken as the value; the ones before it are treated as keys.
				head_value(rule, args[nb::len(args) - 1]);
			}
			for (nb::handle arg : args) {
				reads.walk(arg, Carried{});
			}
		} else if (std::optional<EntityCreationFields> creation = entity_creation_fields(c)) {
			nb::object members = concept_members(creation->concept_obj);
			for (auto [field, value] : nb::borrow<nb::dict>(creation->properties)) {
				// A field the concept has no member for adds nothing to the head, but its value is
				// still walked for reads.
				if (!members.is_none() && contains(members, field)) {
					add_head(rule, nb::object(members[field]));
				}
				reads.walk(value, Carried{});
			}
		}
	}
}

// Builds the rule in raw storage supplied by the binding layer. The refusals come first, then the
// head and body walks, and the object is constructed last.
void init_rule(DatalogRule *raw, nb::object consequences, nb::object query) {
	Query *q = as_query(query);
	// A query object of another type is accepted through its `filters` attribute, and one without
	// that attribute counts as having no filters.
	nb::object filters = q ? q->filters : attr_or(query, "filters", nb::list());
	for (nb::handle f : filters) {
		if (as_union_query(f)) {
			raise_error(PyExc_NotImplementedError, kSetOperationFilter);
		}
	}
	if (independent_consequences(consequences) > 1) {
		raise_error(PyExc_ValueError, kSeveralConsequences);
	}
	DatalogRule rule{consequences, query,       nb::steal(PySet_New(nullptr)), nb::steal(PySet_New(nullptr)),
	                 std::nullopt, std::nullopt};
	rule.serial = ++rule_serials;
	// The walker writes straight into the rule's own set, which survives the later move because
	// only the reference to it moves.
	ReadWalk reads(rule.body_properties);
	head_pass(rule, reads);
	for (nb::handle f : filters) {
		reads.walk(f, Carried{});
	}
	for (nb::handle c : consequences) {
		if (kind_of(c) == ExprKind::PropertyReferenceCall) {
			reset_traversal_cache(nb::cast<PropertyReferenceCall &>(c).prop_ref);
		}
	}
	// Everything that can raise has run on the local rule by now. An exception earlier leaves
	// `raw` unconstructed, so no half-built rule is ever destroyed or seen.
	new (raw) DatalogRule(std::move(rule));
}

// Runs the same walk from Python with the context spelled out as arguments, adding to the caller's
// `props_set`. Passing None for `exists_subjects` turns alias matching off; an empty sequence
// matches no alias and so gives the same types.
void extract_referenced_properties(nb::handle, nb::handle expr, nb::handle props_set, bool negated, bool aggregation,
                                   nb::handle exists_subjects, bool exists_subject_negated) {
	std::unordered_set<std::string> subjects;
	if (!exists_subjects.is_none()) {
		for (nb::handle s : exists_subjects) {
			subjects.insert(text_of(s));
		}
	}
	Carried c{negated, aggregation, exists_subjects.is_none() ? nullptr : &subjects, exists_subject_negated};
	ReadWalk(props_set).walk(expr, c);
}

// The value variables and the members a head's value reads, by identity.
struct ValueReads {
	// Bare pointers, valid only while the expression is alive. A variable is recognised in the
	// body only if it is the very same object as in the head's value.
	std::unordered_set<const PyObject *> variables;
	std::vector<nb::object> members;

	// Descends through operators, function arguments and aliases. Other kinds, aggregates among
	// them, end the walk and contribute nothing.
	void walk(nb::handle expr) {
		if (!expr.is_valid() || expr.is_none()) {
			return;
		}
		RecursionGuard guard(" while reading a rule head's value");
		switch (kind_of(expr)) {
		case ExprKind::PrimitiveReference:
			variables.insert(expr.ptr());
			return;
		case ExprKind::PropertyReference:
			if (PropertyReference *ref = as_property_reference(expr); ref && !ref->prop_obj.is_none()) {
				members.push_back(ref->prop_obj);
			}
			return;
		case ExprKind::Expression: {
			auto &e = nb::cast<Expression &>(expr);
			walk(e.left);
			walk(e.right);
			return;
		}
		case ExprKind::FunctionCall:
			for (nb::handle arg : sequence_or_empty(nb::cast<FunctionCallExpression &>(expr).args)) {
				walk(arg);
			}
			return;
		case ExprKind::Aliased:
			walk(nb::cast<AliasedExpression &>(expr).expr);
			return;
		default:
			return;
		}
	}

	static nb::list sequence_or_empty(nb::handle items) {
		return items.is_none() ? nb::list() : nb::list(items);
	}
};

// Whether a body condition binds one of `variables` through a member `inside` holds.
bool binds_from(nb::handle f, const std::unordered_set<const PyObject *> &variables,
                const std::function<bool(nb::handle)> &inside) {
	RecursionGuard guard(" while reading a rule body");
	switch (kind_of(f)) {
	case ExprKind::RelationshipCall: {
		auto &call = nb::cast<RelationshipCall &>(f);
		if (call.rel.is_none() || !inside(call.rel) || call.args.is_none()) {
			return false;
		}
		// Only the arguments themselves are compared, so a variable nested inside an argument's
		// expression does not count as bound here.
		for (nb::handle arg : call.args) {
			if (variables.count(arg.ptr())) {
				return true;
			}
		}
		return false;
	}
	case ExprKind::PropertyReferenceCall: {
		auto &call = nb::cast<PropertyReferenceCall &>(f);
		PropertyReference *ref = as_property_reference(call.prop_ref);
		if (!ref || ref->prop_obj.is_none() || !inside(ref->prop_obj)) {
			return false;
		}
		if (variables.count(call.target.ptr())) {
			return true;
		}
		// A target may be a list or tuple of several values, which is searched one level deep.
		if (PyList_Check(call.target.ptr()) || PyTuple_Check(call.target.ptr())) {
			for (nb::handle t : call.target) {
				if (variables.count(t.ptr())) {
					return true;
				}
			}
		}
		return false;
	}
	case ExprKind::Expression: {
		auto &e = nb::cast<Expression &>(f);
		// Both sides are searched whatever the operator is, so a binding call is found inside a
		// combined condition as well.
		return binds_from(e.left, variables, inside) || binds_from(e.right, variables, inside);
	}
	default:
		return false;
	}
}

// Native rules are read through the member pointer; any other object must offer a Python attribute
// of the same name, or the lookup raises.
nb::object field_or_attribute(nb::handle rule, nb::object DatalogRule::*field, const char *name) {
	if (DatalogRule *r = as_datalog_rule(rule)) {
		return r->*field;
	}
	return nb::getattr(rule, name);
}

} // namespace

// The readiness test matters because a Python instance can exist before its __init__ has finished,
// when there is no constructed DatalogRule to read. The returned pointer is borrowed from `h`.
DatalogRule *as_datalog_rule(nb::handle h) {
	if (!nb::isinstance<DatalogRule>(h) || !nb::inst_ready(h)) {
		return nullptr;
	}
	return nb::inst_ptr<DatalogRule>(h);
}

// Goes through the Python type, so init_rule runs with its checks and its exceptions reach the
// caller.
nb::object new_datalog_rule(nb::handle consequences, nb::handle query) {
	return nb::type<DatalogRule>()(consequences, query);
}

nb::object rule_name(nb::handle rule) {
	// An assigned name lives in the instance dictionary, since the bound class has no `name`
	// field. It wins over the serial; a rule with serial 7 and no name is called "rule_7".
	if (PyObject **dict = _PyObject_GetDictPtr(rule.ptr()); dict && *dict) {
		if (PyObject *name = PyDict_GetItemString(*dict, "name")) {
			return nb::borrow(name);
		}
	}
	if (DatalogRule *r = as_datalog_rule(rule)) {
		return nb::str(("rule_" + std::to_string(r->serial)).c_str());
	}
	nb::object name = attr_opt(rule, "name");
	// Last resort for a foreign object: its address, which is unique only while that object is
	// alive.
	return name.is_valid() ? name
	                       : nb::str(("rule_" + std::to_string(reinterpret_cast<std::uintptr_t>(rule.ptr()))).c_str());
}

std::string rule_label(nb::handle rule) {
	if (PyObject **dict = _PyObject_GetDictPtr(rule.ptr()); dict && *dict) {
		if (PyObject *name = PyDict_GetItemString(*dict, "name")) {
			return text_of(name);
		}
	}
	// Calls the base object's __repr__ directly, so a __repr__ defined by a subclass does not
	// affect the label. Unlike rule_name, an unnamed rule shows no serial here.
	return text_of(nb::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type)).attr("__repr__")(rule));
}

// Ignores any assigned name, so two native rules sharing a name still get different texts.
std::string rule_serial_text(nb::handle rule) {
	DatalogRule *r = as_datalog_rule(rule);
	return std::to_string(r ? r->serial : reinterpret_cast<std::uintptr_t>(rule.ptr()));
}

// True when the value written to `member` is computed from members that `inside` accepts, read
// either directly in the value or through a variable bound in the body. For a head path(x, d + 1)
// over a body path(y, d), the variable d is found among the arguments of path, so the answer is
// true if `inside` accepts path. Rules with a head aggregate are answered false at once.
bool carries_computed_value(nb::handle rule, nb::handle member, const std::function<bool(nb::handle)> &inside) {
	DatalogRule *r = as_datalog_rule(rule);
	if (!r || r->head_aggregate) {
		return false;
	}
	for (nb::handle c : r->consequences) {
		nb::object value;
		if (kind_of(c) == ExprKind::PropertyReferenceCall) {
			auto &call = nb::cast<PropertyReferenceCall &>(c);
			PropertyReference *ref = as_property_reference(call.prop_ref);
			if (ref && ref->prop_obj.is(member)) {
				value = call.target;
			}
		} else if (kind_of(c) == ExprKind::RelationshipCall) {
			auto &call = nb::cast<RelationshipCall &>(c);
			if (call.rel.is(member) && !call.args.is_none() && nb::len(call.args) > 0) {
				value = call.args[nb::len(call.args) - 1];
			}
		}
		// A value passed along as it is, such as a bare variable or a constant, is not computed;
		// only operators and function calls go further.
		if (!value.is_valid() || (kind_of(value) != ExprKind::Expression && kind_of(value) != ExprKind::FunctionCall)) {
			continue;
		}
		ValueReads reads;
		reads.walk(value);
		for (const nb::object &m : reads.members) {
			if (inside(m)) {
				return true;
			}
		}
		// Without variables the body cannot link the value to a member, so the next consequence is
		// tried.
		if (reads.variables.empty()) {
			continue;
		}
		Query *q = as_query(r->query);
		for (nb::handle f : q ? q->filters : nb::list()) {
			if (binds_from(f, reads.variables, inside)) {
				return true;
			}
		}
	}
	return false;
}

nb::object rule_head_properties(nb::handle rule) {
	return field_or_attribute(rule, &DatalogRule::head_properties, "head_properties");
}

nb::object rule_body_properties(nb::handle rule) {
	return field_or_attribute(rule, &DatalogRule::body_properties, "body_properties");
}

nb::object rule_consequences(nb::handle rule) {
	return field_or_attribute(rule, &DatalogRule::consequences, "consequences");
}

nb::object rule_query(nb::handle rule) {
	return field_or_attribute(rule, &DatalogRule::query, "query");
}

// Returns (aggregate, operator) with None for whichever is absent, the same shape for native and
// foreign rules.
nb::object rule_aggregate_pair(nb::handle rule) {
	if (DatalogRule *r = as_datalog_rule(rule)) {
		return nb::make_tuple(r->head_aggregate ? nb::object(nb::str(r->head_aggregate->c_str())) : nb::none(),
		                      r->propagation_op ? nb::object(nb::str(r->propagation_op->c_str())) : nb::none());
	}
	return nb::make_tuple(attr_or(rule, "head_aggregate", nb::none()), attr_or(rule, "propagation_op", nb::none()));
}

void bind_rule(nb::module_ &) {
	nb::module_ m = submodule(kRuleModule);
	// Dynamic attributes provide the instance dictionary where rule_name and rule_label look for
	// "name", and the collector slots are needed because a rule holds Python objects that may
	// refer back to it. Assigning `consequences` or `query` later does not repeat the walk, so the
	// two property sets stay as init_rule filled them.
	nb::class_<DatalogRule>(m, "DatalogRule", nb::dynamic_attr(), nb::is_weak_referenceable(),
	                        nb::type_slots(gc_slots<DatalogRule>()))
	    .def("__init__", &init_rule, "consequences"_a.none(), "query"_a.none())
	    .def_rw("consequences", &DatalogRule::consequences, nb::arg("value").none())
	    .def_rw("query", &DatalogRule::query, nb::arg("value").none())
	    .def_rw("body_properties", &DatalogRule::body_properties, nb::arg("value").none())
	    .def_rw("head_properties", &DatalogRule::head_properties, nb::arg("value").none())
	    .def_rw("head_aggregate", &DatalogRule::head_aggregate, nb::arg("value").none())
	    .def_rw("propagation_op", &DatalogRule::propagation_op, nb::arg("value").none())
	    .def("_extract_referenced_properties", &extract_referenced_properties, "expr"_a.none(), "props_set"_a,
		     "negated"_a = false, "aggregation"_a = false, "exists_subjects"_a.none() = nb::none(),
		     "exists_subject_negated"_a = false);
}

} // namespace kelvo
