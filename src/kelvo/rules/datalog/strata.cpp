// The semiring step of an evaluation, shared by the stratification check and the preprocessing.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/language/schema/member_fields.hpp"
#include "kelvo/rules/datalog/evaluation.hpp"
#include "kelvo/rules/datalog/rule.hpp"
#include "kelvo/rules/datalog/scc.hpp"
#include "kelvo/rules/datalog/semiring.hpp"

#include <unordered_set>

namespace kelvo {

namespace {

// Ends inside an open quote: each raise appends one member name, or two joined by "' and '", and
// closes the quote itself.
const char *const kAggregationInRecursion =
    "Non-stratifiable Datalog program detected: aggregation inside recursion cycle involving property/relationship '";

// Falls back to the member's own text when it has no name, so an error message can always point at
// something.
std::string display_name(nb::handle member) {
	nb::object name = member_name(member, nb::handle());
	return name.is_valid() ? text_of(name) : text_of(member);
}

// Reads the member's instance dictionary directly, so a semiring attribute found on its class does
// not count. No dictionary, no entry and an entry of None all give an invalid object, which
// callers test with is_valid().
nb::object own_semiring(nb::handle member) {
	PyObject **dict = _PyObject_GetDictPtr(member.ptr());
	if (!dict || !*dict) {
		return nb::object();
	}
	PyObject *found = PyDict_GetItemString(*dict, "semiring");
	return found && found != Py_None ? nb::borrow(found) : nb::object();
}

// Maps each member to the semiring that inference stored on it, which is how forget_stale later
// tells an inferred semiring from a declared one. A value that is missing or not a dict is
// replaced by an empty dict, stored back on the model.
nb::dict inferred_record(nb::handle model) {
	nb::object record = state_get(model, &Model::inferred_semirings, "_inferred_semirings");
	if (!record.is_valid() || !PyDict_Check(record.ptr())) {
		record = nb::dict();
		state_set(model, &Model::inferred_semirings, "_inferred_semirings", record);
	}
	return nb::borrow<nb::dict>(record);
}

// Semirings inferred for relations that are no longer recursive go; one a user declared since,
// or declared in the first place, stays.
void forget_stale(nb::dict &inferred, const RuleGraph &g) {
	std::unordered_set<const PyObject *> recursive;
	for (const auto &component : g.components) {
		if (g.is_recursive(component)) {
			for (size_t node : component) {
				recursive.insert(g.nodes[node].ptr());
			}
		}
	}
	// Walks a copy of the items, because the loop deletes from the same dict.
	for (nb::handle item : nb::list(inferred.items())) {
		nb::object member = item[0];
		if (recursive.count(member.ptr())) {
			continue;
		}
		// Compared by identity: the member loses its semiring only while it still holds the very
		// object recorded for it. The record's entry goes in either case.
		if (own_semiring(member).is(nb::object(item[1]))) {
			PyDict_DelItemString(instance_dict(member).ptr(), "semiring");
		}
		PyDict_DelItem(inferred.ptr(), member.ptr());
	}
}

// A writer that aggregates without an operator, such as the base rule agg.min(r.km) of a shortest
// distance, agrees with one whose operator propagates the same aggregate, agg.min(k + r.km): the
// recursion's semiring is the propagating one.
void drop_unpropagated(nb::handle combos) {
	// Bare pairs are gathered first and discarded after the walk, since an operator for the same
	// aggregate may turn up later in the set. {(min, none), (min, +)} shrinks to {(min, +)}, while
	// {(min, none), (max, +)} keeps both and is reported as a conflict by the caller.
	std::vector<nb::object> bare;
	std::unordered_set<std::string> propagated;
	for (nb::handle pair : nb::list(combos)) {
		nb::object op = pair[1];
		if (op.is_none()) {
			bare.push_back(nb::borrow(pair));
		} else {
			propagated.insert(text_of(pair[0]));
		}
	}
	for (const nb::object &pair : bare) {
		if (propagated.count(text_of(pair[0])) && PySet_Discard(combos.ptr(), pair.ptr()) < 0) {
			throw nb::python_error();
		}
	}
}

std::string member_path(nb::handle member) {
	std::optional<std::string> source = member_source_concept_name(member);
	std::string name = member_name_text(member);
	return source && !source->empty() ? *source + "." + name : name;
}

// A value computed from the recursion's own values with nothing to choose among them is a new
// value every time round a cycle of the data: refused before anything runs, naming the rule.
void refuse_carried_values(nb::handle model, const RuleGraph &g, const std::vector<size_t> &component,
                           const std::unordered_set<size_t> &members) {
	// A member is inside when its graph node belongs to this component; one that the graph does
	// not know is outside.
	auto inside = [&](nb::handle m) {
		auto at = g.number.find(m.ptr());
		return at != g.number.end() && members.count(at->second) > 0;
	};
	for (size_t node : component) {
		const nb::object &member = g.nodes[node];
		// Inference has already run for the whole component, so a semiring found here may be
		// declared or just inferred; either one exempts the member.
		if (own_semiring(member).is_valid()) {
			continue;
		}
		for (const nb::object &rule : g.defining[node]) {
			if (!carries_computed_value(rule, member, inside)) {
				continue;
			}
			std::string path = member_path(member);
			raise_error(PyExc_ValueError,
			            "Non-converging Datalog recursion: " +
			                rule_reference(rule, state_get(model, &Model::datalog_rules, "datalog_rules")) +
			                " computes the value of " + path +
			                " from values of its own recursion without an aggregate, so each time round a cycle "
			                "of the data the value is new and the recursion never ends. A value carried through a "
			                "recursion needs an aggregate in the head, such as agg.min(...) for a shortest distance "
			                "(agg.max(...) for a widest or most reliable one), or a semiring declared on the member "
			                "before the rules run (" +
			                path + ".semiring = TROPICAL).");
		}
	}
}

} // namespace

// Inference and its conflict and monotonicity errors apply in both modes. Only strict also refuses
// recursion that is left without a semiring: an aggregate pair with no built-in, a carried value,
// or an aggregate edge inside the cycle.
void infer_semirings(nb::handle model, const RuleGraph &g, bool strict) {
	MonotonicityReads reads;
	nb::dict inferred = inferred_record(model);
	// Done before the new inference, so a member that has left its cycle does not keep a semiring
	// from an earlier evaluation.
	forget_stale(inferred, g);
	for (const auto &component : g.components) {
		if (!g.is_recursive(component)) {
			continue;
		}
		for (size_t node : component) {
			const std::vector<nb::object> &rules = g.defining[node];
			if (rules.empty()) {
				continue;
			}
			// A set, so rules that agree on aggregate and operator count once; rules without an
			// aggregate add nothing.
			nb::object combos = nb::steal(PySet_New(nullptr));
			for (const nb::object &rule : rules) {
				nb::object pair = rule_aggregate_pair(rule);
				nb::object agg = pair[0];
				if (!agg.is_none() && truthy(agg) && PySet_Add(combos.ptr(), pair.ptr()) != 0) {
					throw nb::python_error();
				}
			}
			if (PySet_Size(combos.ptr()) == 0) {
				continue;
			}
			drop_unpropagated(combos);
			const nb::object &member = g.nodes[node];
			if (PySet_Size(combos.ptr()) > 1) {
				raise_error(PyExc_ValueError,
				            "Multiple conflicting aggregate/propagation operations detected for recursive property '" +
				                display_name(member) + "': " + repr_text(combos));
			}
			// Exactly one pair is left: the empty set and several pairs were dealt with above, and
			// drop_unpropagated removes a bare pair only when a propagating one stays.
			nb::object combo = nb::steal(PyIter_Next(nb::iter(combos).ptr()));
			nb::object semiring = implicit_semiring(nb::object(combo[0]), nb::object(combo[1]));
			if (semiring.is_valid()) {
				// Written to the instance dictionary, where own_semiring looks, and to the record
				// before the checks run, so the two agree even if a check raises.
				instance_dict(member)["semiring"] = semiring;
				inferred[member] = semiring;
				for (const nb::object &rule : rules) {
					verify_monotonicity(model, rule, semiring);
				}
			} else if (strict && !own_semiring(member).is_valid()) {
				raise_error(PyExc_ValueError, kAggregationInRecursion + display_name(member) + "'");
			}
		}
		if (!strict) {
			continue;
		}
		// The checks below need the semirings of every member in the component, so they wait until
		// the loop over its nodes is done.
		std::unordered_set<size_t> members(component.begin(), component.end());
		refuse_carried_values(model, g, component, members);
		// Only edges with both ends in this component matter; an aggregate over a relation outside
		// the cycle is stratified.
		for (auto [bp, hp] : g.aggregate_edges) {
			if (members.count(bp) && members.count(hp) && !own_semiring(g.nodes[hp]).is_valid()) {
				raise_error(PyExc_ValueError, kAggregationInRecursion + display_name(g.nodes[bp]) + "' and '" +
				                                  display_name(g.nodes[hp]) + "'");
			}
		}
	}
}

} // namespace kelvo
