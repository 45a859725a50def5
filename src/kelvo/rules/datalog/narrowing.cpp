// Which rules an evaluation must run: a query's chance to change stored results, and the closure
// of rules that newly added rules affect.
//
// The dependencies are asked of the engine, which sees the members a head reaches through
// traversals. Relations are compared by where they are stored, so writers of one bridge through
// two subtypes are co-writers: a relation that runs is rebuilt from all of its writers.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/compile/sync/catalog_sync.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/member_fields.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/schema/relationship.hpp"
#include "kelvo/rules/datalog/bound_constants.hpp"
#include "kelvo/rules/datalog/evaluation.hpp"
#include "kelvo/rules/datalog/rule.hpp"

#include <deque>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace kelvo {

namespace {

// An unset or None rule list reads as a fresh empty one, so callers can loop without a check; that
// fallback is not attached to the model.
nb::object rules_of(nb::handle model) {
	nb::object rules = state_get(model, &Model::datalog_rules, "datalog_rules");
	return rules.is_valid() && !rules.is_none() ? rules : nb::list();
}

// The member of that name on the concept or the first ancestor holding it, breadth first.
nb::object find_member(nb::handle cpt, const std::string &name) {
	std::deque<nb::object> queue{nb::borrow(cpt)};
	std::unordered_set<const PyObject *> seen;
	nb::str key = py_text(name);
	while (!queue.empty()) {
		nb::object c = queue.front();
		queue.pop_front();
		// With diamond inheritance an ancestor is queued once per path but examined once, and a
		// cycle among parents still ends.
		if (!seen.insert(c.ptr()).second) {
			continue;
		}
		nb::object members = concept_members(c);
		if (!members.is_none()) {
			nb::object found = members.attr("get")(key, nb::none());
			if (!found.is_none()) {
				return found;
			}
		}
		for (nb::handle parent : concept_parents(c)) {
			queue.push_back(nb::borrow(parent));
		}
	}
	return nb::none();
}

std::set<std::string> keys_of(const std::unordered_map<std::string, std::set<std::string>> &by_rule,
                              const std::string &rule) {
	auto at = by_rule.find(rule);
	return at == by_rule.end() ? std::set<std::string>{} : at->second;
}

bool shares(const std::set<std::string> &a, const std::set<std::string> &b) {
	for (const std::string &k : a) {
		if (b.count(k)) {
			return true;
		}
	}
	return false;
}

} // namespace

// The match is by concept, not by member: a query binding Person to a literal counts as soon as
// one rule's head or body touches a member whose source concept is Person. A yes can therefore be
// broader than needed, and a query without bound literals is a no at once.
bool query_can_affect_rules(nb::handle model, nb::handle query) {
	nb::dict bound = detect_bound_constants(query);
	if (nb::len(bound) == 0) {
		return false;
	}
	for (nb::handle rule : rules_of(model)) {
		std::vector<nb::object> members;
		for (nb::handle head : rule_head_properties(rule)) {
			members.push_back(nb::borrow(head));
		}
		for (nb::handle pair : rule_body_properties(rule)) {
			members.push_back(nb::object(pair[0]));
		}
		for (const nb::object &member : members) {
			std::optional<std::string> name = member_source_concept_name(member);
			if (name && !name->empty() && bound.contains(py_text(*name))) {
				return true;
			}
		}
	}
	return false;
}

// Examples: a member kept in join table knows gives "T:knows" from whichever concept the path
// names; one in column age of table person gives "C:person.age". A path that cannot be resolved is
// its own key, so it still equals itself.
std::string physical_relation_key(nb::handle model, const std::string &path) {
	size_t dot = path.find('.');
	if (dot == std::string::npos || dot + 1 == path.size()) {
		return path;
	}
	std::string concept_name = path.substr(0, dot), member_name_part = path.substr(dot + 1);
	nb::object concepts = model_concepts(model);
	nb::object cpt = concepts.is_none() ? nb::none() : concepts.attr("get")(py_text(concept_name), nb::none());
	if (cpt.is_none()) {
		return path;
	}
	nb::object member = find_member(cpt, member_name_part);
	if (member.is_none()) {
		return path;
	}
	nb::object mapping = member_mapping(member, concept_name);
	if (JoinTable *jt = as_join_table(mapping); jt && !jt->table_name.empty()) {
		return "T:" + jt->table_name;
	}
	// A foreign key is kept out of this branch and falls through to the column key below.
	if (!as_join_table(mapping) && !mapping.is_none() && !as_foreign_key(mapping)) {
		nb::object table = attr_or(mapping, "table_name", nb::none());
		if (!table.is_none() && truthy(table)) {
			return "T:" + text_of(table);
		}
	}
	std::optional<std::string> column = member_column_name(member);
	Concept *c = as_concept(cpt);
	// The table is that of the concept the path names, even when the member was found on an
	// ancestor.
	if (column && c && !c->table().empty()) {
		return "C:" + c->table() + "." + *column;
	}
	return path;
}

// Starts from what the new rules write and grows to a fixed point. If new rule N writes A, R1
// reads A and writes B, and R2 reads B, all three are returned, while a rule touching only D is
// left out. No value means the dependencies cannot be told, which is different from an empty set.
std::optional<std::set<std::string>> affected_rule_names(nb::handle model, const std::set<std::string> &new_names,
                                                         const std::vector<std::string> &ordered_new_names) {
	nb::object rows =
	    fetch_all(model_con(model), nb::str("SELECT rule_name, writes, reads FROM vesk_datalog_dependencies()"));
	if (nb::len(rows) == 0) {
		return std::nullopt;
	}
	std::unordered_map<std::string, std::string> memo;
	auto key = [&](nb::handle path) {
		std::string text = text_of(path);
		auto at = memo.find(text);
		if (at == memo.end()) {
			at = memo.emplace(text, physical_relation_key(model, text)).first;
		}
		return at->second;
	};
	std::vector<std::string> reported;
	std::unordered_map<std::string, std::set<std::string>> writes, reads;
	for (nb::handle row : rows) {
		std::string name = text_of(row[0]);
		// This test must precede the inserts below, which would make each name look already
		// reported.
		if (!writes.count(name) && !reads.count(name)) {
			reported.push_back(name);
		}
		writes[name].insert(key(row[1]));
		nb::object read = row[2];
		if (!read.is_none()) {
			reads[name].insert(key(read));
		} else {
			reads[name];
		}
	}
	for (const std::string &name : ordered_new_names) {
		// Without its writes, a new rule's dependents would be missed, so no partial answer is
		// given.
		if (!writes.count(name)) {
			return std::nullopt;
		}
	}
	std::set<std::string> must_run(new_names.begin(), new_names.end());
	std::set<std::string> changed;
	for (const std::string &name : new_names) {
		std::set<std::string> w = keys_of(writes, name);
		changed.insert(w.begin(), w.end());
	}
	// One pass is not enough, since a rule listed early may read what a later one writes. The loop
	// ends because must_run only grows, and only by reported names.
	for (bool grew = true; grew;) {
		grew = false;
		for (const std::string &name : reported) {
			if (must_run.count(name)) {
				continue;
			}
			std::set<std::string> w = keys_of(writes, name);
			if (shares(keys_of(reads, name), changed) || shares(w, changed)) {
				must_run.insert(name);
				changed.insert(w.begin(), w.end());
				grew = true;
			}
		}
	}
	return must_run;
}

void refill_rules(nb::handle model, nb::handle rules) {
	nb::object own = state_get(model, &Model::datalog_rules, "datalog_rules");
	// Copied before the slice is replaced, so the argument may be the model's own list.
	nb::list copy(rules);
	if (own.is_valid() && PyList_Check(own.ptr())) {
		// Replacing the contents in place keeps the list object, so other holders of it see the
		// new rules.
		if (PyList_SetSlice(own.ptr(), 0, PY_SSIZE_T_MAX, copy.ptr()) != 0) {
			throw nb::python_error();
		}
		return;
	}
	state_set(model, &Model::datalog_rules, "datalog_rules", copy);
}

// Returns the full rule list when the model was narrowed, to be put back later with refill_rules,
// and an invalid object when nothing was changed.
nb::object narrow_to_affected_rules(nb::handle model) {
	Model *m = as_model(model);
	bool data_dirty = state_flag(model, &Model::datalog_data_dirty, "_datalog_data_dirty", true);
	bool partial = m ? m->datalog_partial : false;
	// Rules left out keep their stored rows, so either flag rules out narrowing.
	if (data_dirty || partial) {
		return nb::object();
	}
	nb::object evaluated = state_get(model, &Model::datalog_evaluated_rules, "_datalog_evaluated_rules");
	if (!evaluated.is_valid() || evaluated.is_none() || nb::len(evaluated) == 0) {
		return nb::object();
	}
	// This must be a copy: refill_rules below rewrites the model's list in place, and the full
	// list has to survive that.
	nb::list current(rules_of(model));
	std::unordered_set<const PyObject *> before;
	for (nb::handle r : evaluated) {
		before.insert(r.ptr());
	}
	std::vector<std::string> ordered;
	for (nb::handle r : current) {
		// Rules are compared by object identity, so one defined again under an old name counts as
		// new.
		if (!before.count(r.ptr())) {
			ordered.push_back(text_of(rule_name(r)));
		}
	}
	// Either nothing is new, or every rule is and none could be left out.
	if (ordered.empty() || ordered.size() == nb::len(current)) {
		return nb::object();
	}
	std::optional<std::set<std::string>> names =
	    affected_rule_names(model, std::set<std::string>(ordered.begin(), ordered.end()), ordered);
	if (!names) {
		return nb::object();
	}
	nb::list subset;
	for (nb::handle r : current) {
		if (names->count(text_of(rule_name(r)))) {
			subset.append(r);
		}
	}
	if (nb::len(subset) == 0 || nb::len(subset) >= nb::len(current)) {
		return nb::object();
	}
	// The list is narrowed before the sync because registration reads the rules from it; if the
	// sync throws, the full list goes back first.
	refill_rules(model, subset);
	try {
		sync_catalog_to_cpp(model, true);
	} catch (...) {
		refill_rules(model, current);
		throw;
	}
	return current;
}

} // namespace kelvo
