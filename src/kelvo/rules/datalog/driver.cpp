// kelvo_duckdb.compiler.datalog_compiler: one evaluation of a model's rules, its preprocessing,
// and the evaluation that tries the rules one dependency group at a time.
//
// The early returns read flags only: a query on a model whose rules are clean pays for nothing
// else. The engine computes every derived row; the library decides which rules run, in which
// form and under which semiring, and runs the statements the engine hands back.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/interrupts.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/progress.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/compile/graph/graph_refusal.hpp"
#include "kelvo/compile/sync/catalog_sync.hpp"
#include "kelvo/database/proxy/transactions.hpp"
#include "kelvo/language/schema/member_fields.hpp"
#include "kelvo/rules/datalog/binders.hpp"
#include "kelvo/rules/datalog/bound_constants.hpp"
#include "kelvo/rules/datalog/evaluation.hpp"
#include "kelvo/rules/datalog/magic.hpp"
#include "kelvo/rules/datalog/registration.hpp"
#include "kelvo/rules/datalog/rule.hpp"
#include "kelvo/rules/datalog/rule_result.hpp"
#include "kelvo/rules/datalog/scc.hpp"
#include "kelvo/rules/datalog/semiring.hpp"
#include "kelvo/rules/datalog/view_bridge_hooks.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>

namespace kelvo {

namespace {

// The engine's statements, told which provenance tables exist: read in the transaction the run
// is in, so the run sees the tables as they were listed.
constexpr const char *kEvaluate = "SELECT vesk_evaluate_datalog_rules(list(table_name)) FROM duckdb_tables() "
                                  "WHERE starts_with(table_name, '__vesk_derived__');";

// The rules refusals count places in while an evaluation runs: the list it started from, which
// narrowing and the trials of the group-at-a-time evaluation replace on the model meanwhile.
thread_local PyObject *naming_list = nullptr;

class NamingScope {
public:
	explicit NamingScope(nb::handle rules) : was_(naming_list) {
		if (!naming_list) {
			kept_ = nb::list(rules.is_valid() ? rules : nb::handle(nb::list()));
			naming_list = kept_.ptr();
		}
	}
	~NamingScope() {
		naming_list = was_;
	}
	NamingScope(const NamingScope &) = delete;
	NamingScope &operator=(const NamingScope &) = delete;

private:
	PyObject *was_;
	nb::object kept_;
};

// -- the model's flags, on a Model or a stand-in carrying them ----------------------------------------

bool flag(nb::handle model, const char *name, bool absent) {
	nb::object v = attr_opt(model, name);
	return v.is_valid() ? truthy(v) : absent;
}

bool deferring(nb::handle model) {
	Model *m = as_model(model);
	return m ? m->deferring_evaluation : flag(model, "_deferring_evaluation", false);
}

bool evaluating(nb::handle model) {
	Model *m = as_model(model);
	return m ? m->evaluating_datalog : flag(model, "_evaluating_datalog", false);
}

bool dirty(nb::handle model) {
	Model *m = as_model(model);
	return m ? m->datalog_dirty : flag(model, "datalog_dirty", true);
}

bool partial(nb::handle model) {
	Model *m = as_model(model);
	return m ? m->datalog_partial : flag(model, "_datalog_partial", false);
}

// `auto_evaluate_rules` is the user's switch, kept on the model as an open attribute.
bool switched_on(nb::handle model) {
	return flag(model, "auto_evaluate_rules", true);
}

nb::object rules_of(nb::handle model) {
	nb::object rules = state_get(model, &Model::datalog_rules, "datalog_rules");
	return rules.is_valid() && !rules.is_none() ? rules : nb::object();
}

bool has_rules(nb::handle model) {
	nb::object rules = rules_of(model);
	return rules.is_valid() && nb::len(rules) > 0;
}

void set_evaluating(nb::handle model, bool value) {
	set_state_flag(model, &Model::evaluating_datalog, "_evaluating_datalog", value);
}

void set_dirty(nb::handle model, bool value) {
	if (Model *m = as_model(model)) {
		set_datalog_dirty(*m, value);
		return;
	}
	nb::setattr(model, "datalog_dirty", nb::bool_(value));
}

// After a run: clean, and either a baseline for narrowing or, after a restricted run, stored
// results that other keys' rows may not match.
void mark_evaluated(nb::handle model, bool restricted) {
	nb::list evaluated = restricted ? nb::list() : nb::list(rules_of(model));
	if (Model *m = as_model(model)) {
		m->datalog_dirty = false;
		m->datalog_data_dirty = false;
		m->datalog_partial = restricted;
		m->datalog_evaluated_rules = evaluated;
		return;
	}
	nb::setattr(model, "datalog_dirty", nb::bool_(false));
	set_state_flag(model, &Model::datalog_data_dirty, "_datalog_data_dirty", false);
	set_state_flag(model, &Model::datalog_partial, "_datalog_partial", restricted);
	state_set(model, &Model::datalog_evaluated_rules, "_datalog_evaluated_rules", evaluated);
}

// -- the stages ---------------------------------------------------------------------------------------

RuleGraph current_rule_graph(nb::handle model) {
	nb::object rules = rules_of(model);
	return rule_graph(rules.is_valid() ? rules : nb::list());
}

void verify_stratification(nb::handle model, const RuleGraph &g) {
	infer_semirings(model, g, true);
}

// Magic Sets for each component the query allows, then the semirings; true when a relation was
// restricted. `verified`: the strict pass already ran over this graph, so an unrestricted program
// has its semirings and its checks already, and only a restricted one is checked again.
bool preprocess(nb::handle model, nb::handle query, MagicRecord &record, const RuleGraph &g, bool verified) {
	bool restricted = false;
	bool magic = query.is_valid() && !query.is_none() && may_restrict(model);
	for (const auto &component : g.components) {
		std::vector<nb::object> scc_rules = g.component_rules(component);
		if (scc_rules.empty() || !magic) {
			continue;
		}
		nb::dict seeds = magic_seeds(query, g, component);
		if (nb::len(seeds) == 0) {
			continue;
		}
		std::vector<nb::object> props;
		for (size_t node : component) {
			props.push_back(g.nodes[node]);
		}
		restricted = apply_magic_sets(model, props, scc_rules, seeds, record, true) || restricted;
	}
	if (restricted || !verified) {
		infer_semirings(model, g, false);
	}
	return restricted;
}

// The engine's statements in one transaction: the caller's when one is open, else one of their
// own that a failure rolls back. No statement raises a refusal: a check hands it back as its row,
// and it is raised here, after the clean-ups, so the caller's transaction stays usable; the
// components written before the refused one keep what they wrote, as the next run writes it.
// The engine names a rule by its registered name; what reaches the user names it by reference.
[[noreturn]] void raise_with_references(nb::python_error &e, nb::handle rules) {
	std::string text = error_text(e);
	std::string named = with_rule_references(text, rules);
	if (named == text) {
		throw;
	}
	raise_from(e, nb::handle(e.type()), named);
}

void run_evaluation(nb::handle con, nb::handle rules) {
	bool own = !in_transaction(con);
	TransactionWatch watch(con);
	nb::object execute = con.attr("execute");
	// Inside the caller's transaction an interrupted statement would abort it: Ctrl-C stops the run at
	// a statement's end instead, and the rules wait for the next read.
	std::optional<HeldInterrupts> held;
	if (own) {
		execute("BEGIN");
	} else {
		held.emplace(HeldInterrupts::Stop::between_statements);
	}
	try {
		nb::object script;
		guard_ordinary([&] { script = fetch_one(con, nb::str(kEvaluate))[0]; },
		               [&](nb::python_error &e) { raise_with_references(e, rules); });
		std::optional<std::string> refusal;
		Progress progress(kDatalogLogger, "evaluating the Datalog rules", nb::len(script));
		for (nb::handle item : script) {
			std::string kind = text_of(item["kind"]);
			if (refusal && kind != "cleanup") {
				continue;
			}
			nb::object result = execute(item["statement"]);
			progress.round(kind);
			if (kind == "run" && may_call_graph(item["statement"])) {
				// A graph call's refusal waits for the clean-ups like the engine's own.
				guard_ordinary([&] { raise_graph_refusal(con); },
				               [&](nb::python_error &e) { refusal = error_text(e); });
			}
			if (kind == "check") {
				nb::object found = result.attr("fetchone")()[0];
				if (!found.is_none()) {
					refusal = text_of(found);
				}
			}
		}
		if (refusal) {
			raise_error(nb::module_::import_("duckdb").attr("InvalidInputException"),
			            with_rule_references(*refusal, rules));
		}
		if (held) {
			held->release(); // a signal after the last statement stops the run all the same
		}
		if (own) {
			execute("COMMIT");
		}
		progress.end();
	} catch (nb::python_error &e) {
		if (own) {
			// The rollback ends what the failure began; its own failure says nothing new.
			guard_ordinary([&] { execute("ROLLBACK"); }, [](nb::python_error &) {});
		} else if (watch.aborted_since() && is_ordinary(e)) {
			raise_from(e, PyExc_RuntimeError, TransactionWatch::aborted_text("the evaluation of the Datalog rules"));
		}
		throw;
	}
}

void cleanup(nb::handle model, MagicRecord &record) {
	if (record.rules.is_valid()) {
		refill_rules(model, record.rules);
		record.rules = nb::object();
	}
	// What it cannot undo names a table that is gone, or a concept the next rebuild drops.
	guard_ordinary([&] { cleanup_magic_sets(model, record.tables, record.concepts, record.filters); },
	               [](nb::python_error &) {});
}

void evaluate(nb::handle model, nb::handle query) {
	if (deferring(model) || !switched_on(model) || !has_rules(model)) {
		return;
	}
	// A clean model's stored results answer every query, unless a restricted run left them partial.
	if (!dirty(model) && !partial(model)) {
		return;
	}
	if (evaluating(model)) {
		return;
	}
	nb::object con = model_con(model);
	// Held throughout, so two threads never interleave evaluations of one model.
	StatementHold hold(con);
	NamingScope naming(rules_of(model));
	set_evaluating(model, true);
	MagicRecord record;
	try {
		RuleGraph g = current_rule_graph(model);
		verify_stratification(model, g);
		bool restricted = preprocess(model, query, record, g, true);
		nb::object bridged = fivm_eligible_relations(model);
		view_bridge().sync_bridge(model, bridged);
		// A rewritten program always registers; an unchanged one is already there, and a rebuild
		// would only re-check it and make the read after the run compile again.
		std::string columns = restricted ? std::string() : database_columns(model);
		if (restricted || !engine_holds_model_rules(model, bridged, columns)) {
			sync_catalog_to_cpp(model, true);
			record_rule_columns(model, restricted ? std::nullopt : std::optional<std::string>(columns));
		}
		nb::object full_rules = restricted ? nb::object() : narrow_to_affected_rules(model);
		try {
			run_evaluation(con, naming_rules(model));
		} catch (...) {
			if (full_rules.is_valid()) {
				refill_rules(model, full_rules);
			}
			throw;
		}
		if (full_rules.is_valid()) {
			refill_rules(model, full_rules);
		}
		mark_evaluated(model, restricted);
	} catch (...) {
		cleanup(model, record);
		set_evaluating(model, false);
		throw;
	}
	cleanup(model, record);
	set_evaluating(model, false);
}

nb::object rule_result(nb::handle rule, bool ok, nb::handle error) {
	return new_rule_result(rule, describe_datalog_rule(rule), ok, error);
}

nb::list evaluate_incremental(nb::handle model, nb::handle on_error) {
	nb::list results;
	if (deferring(model) || !switched_on(model) || evaluating(model)) {
		return results;
	}
	nb::object rules = rules_of(model);
	nb::list start = rules.is_valid() ? nb::list(rules) : nb::list();
	if (nb::len(start) == 0) {
		return results;
	}
	NamingScope naming(start);
	RuleGraph g = rule_graph(start);
	nb::list good;
	std::unordered_set<const PyObject *> placed;
	Progress progress(kDatalogLogger, "evaluating the Datalog rules one dependency group at a time",
	                  g.components.size());
	for (const auto &component : g.components) {
		// A rule joins the first group that holds one of its heads.
		std::vector<nb::object> group;
		for (const nb::object &rule : g.component_rules(component)) {
			if (placed.insert(rule.ptr()).second) {
				group.push_back(rule);
			}
		}
		if (group.empty()) {
			continue;
		}
		nb::list trial{nb::handle(good)}; // a copy: `good` stays as it is when the trial fails
		for (const nb::object &rule : group) {
			trial.append(rule);
		}
		refill_rules(model, trial);
		set_dirty(model, true);
		bool ok = true;
		nb::object error = nb::none();
		guard_ordinary(
		    [&] {
			    StrictRegistration strict;
			    evaluate(model, nb::handle());
		    },
		    [&](nb::python_error &e) {
			    ok = false;
			    error = nb::borrow(e.value());
		    });
		if (ok) {
			good = trial;
		}
		for (const nb::object &rule : group) {
			results.append(rule_result(rule, ok, error));
		}
		if (progress.rounds_logged()) {
			std::string heads;
			for (const nb::object &rule : group) {
				heads += (heads.empty() ? "" : "; ") + describe_datalog_rule(rule);
			}
			progress.round(heads + (ok ? ": derived" : ": failed"));
		} else {
			progress.round();
		}
	}
	progress.end();
	bool skip = text_is(on_error, "skip");
	refill_rules(model, skip ? good : start);
	set_dirty(model, !skip);
	return results;
}

nb::object affected_names_entry(nb::handle model, nb::handle new_names) {
	std::vector<std::string> ordered;
	for (nb::handle n : new_names) {
		ordered.push_back(text_of(n));
	}
	std::optional<std::set<std::string>> names =
	    affected_rule_names(model, std::set<std::string>(ordered.begin(), ordered.end()), ordered);
	if (!names) {
		return nb::none();
	}
	nb::object out = nb::steal(PySet_New(nullptr));
	for (const std::string &n : *names) {
		PySet_Add(out.ptr(), nb::str(n.c_str()).ptr());
	}
	return out;
}

} // namespace

std::string describe_datalog_rule(nb::handle rule) {
	std::vector<std::string> texts;
	for (nb::handle head : rule_head_properties(rule)) {
		std::optional<std::string> source = member_source_concept_name(head);
		std::string name = member_name_text(head);
		texts.push_back(source && !source->empty() ? *source + "." + name : name);
	}
	if (texts.empty()) {
		return rule_label(rule);
	}
	std::sort(texts.begin(), texts.end());
	std::string out;
	for (const std::string &t : texts) {
		out += (out.empty() ? "" : ", ") + t;
	}
	return out;
}

std::string rule_place(nb::handle rule, nb::handle rules) {
	bool heads = nb::len(rule_head_properties(rule)) > 0;
	std::string writes = heads ? describe_datalog_rule(rule) : std::string();
	size_t place = 0, before = 0;
	if (rules.is_valid() && !rules.is_none()) {
		for (nb::handle other : rules) {
			if (!heads || (nb::len(rule_head_properties(other)) > 0 && describe_datalog_rule(other) == writes)) {
				++before;
			}
			if (other.is(rule)) {
				place = before;
				break;
			}
		}
	}
	// A rule not in the list yet is the next of its kind.
	std::string n = std::to_string(place ? place : before + 1);
	return heads ? n + " of " + writes : n + " of the model";
}

std::string rule_reference(nb::handle rule, nb::handle rules) {
	if (PyObject **dict = _PyObject_GetDictPtr(rule.ptr()); dict && *dict) {
		if (PyObject *name = PyDict_GetItemString(*dict, "name")) {
			return "rule '" + text_of(name) + "'";
		}
	}
	return "rule " + rule_place(rule, rules);
}

std::string with_rule_references(std::string text, nb::handle rules) {
	if (text.find("'rule_") == std::string::npos || !rules.is_valid() || rules.is_none()) {
		return text;
	}
	auto replace_all = [&](const std::string &from, const std::string &to) {
		for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
			text.replace(at, from.size(), to);
		}
	};
	for (nb::handle rule : rules) {
		if (PyObject **dict = _PyObject_GetDictPtr(rule.ptr()); dict && *dict && PyDict_GetItemString(*dict, "name")) {
			continue; // a user's name is shown as given
		}
		std::string quoted = "'" + text_of(rule_name(rule)) + "'";
		if (text.find(quoted) == std::string::npos) {
			continue;
		}
		std::string reference = rule_reference(rule, rules);
		replace_all("rule " + quoted, reference);
		replace_all(quoted, reference);
	}
	return text;
}

nb::object naming_rules(nb::handle model) {
	return naming_list ? nb::borrow(naming_list) : rules_of(model);
}

void bind_driver(nb::module_ &) {
	nb::module_ m = submodule(kCompilerModule);
	nb::module_ semiring = nb::module_::import_(kSemiringModule);
	for (const char *name : {"Semiring", "TROPICAL", "VITERBI", "SPANNING", "IMPLICIT_SEMIRINGS", "verify_monotonicity",
	                         "format_zero_value"}) {
		m.attr(name) = semiring.attr(name);
	}
	nb::module_ helpers = nb::module_::import_("kelvo_duckdb.compiler.datalog_helpers");
	m.attr("get_dest_table") = helpers.attr("get_dest_table");
	m.attr("get_relation_value_sum") = helpers.attr("get_relation_value_sum");
	m.attr("compute_sccs") = nb::module_::import_("kelvo_duckdb.compiler.datalog_scc").attr("compute_sccs");
	nb::module_ magic = nb::module_::import_("kelvo_duckdb.compiler.datalog_magic");
	m.attr("apply_magic_sets") = magic.attr("apply_magic_sets");
	m.attr("cleanup_magic_sets") = magic.attr("cleanup_magic_sets");
	m.attr("DatalogRule") = nb::module_::import_(kRuleModule).attr("DatalogRule");

	m.def(
	    "infer_semirings_and_verify_stratification",
	    [](nb::handle model) { verify_stratification(model, current_rule_graph(model)); }, "model"_a);
	m.def("_detect_bound_constants", &detect_bound_constants, "query"_a.none());
	m.def(
	    "apply_datalog_preprocessing_and_rewrites",
	    [](nb::handle model, nb::handle query) {
		    MagicRecord record;
		    preprocess(model, query, record, current_rule_graph(model), false);
		    return nb::make_tuple(record.tables, record.concepts, record.filters);
	    },
	    "model"_a, "query"_a.none() = nb::none());
	m.def("_query_can_affect_rules", &query_can_affect_rules, "model"_a, "query"_a.none());
	m.def("_physical_relation_key", &physical_relation_key, "model"_a, "relation_path"_a);
	m.def("_affected_rule_names", &affected_names_entry, "model"_a, "new_rule_names"_a);
	m.def(
	    "_narrow_to_affected_rules",
	    [](nb::handle model) -> nb::object {
		    nb::object full = narrow_to_affected_rules(model);
		    return full.is_valid() ? full : nb::none();
	    },
	    "model"_a);
	m.def("evaluate_datalog_rules", &evaluate, "model"_a, "query"_a.none() = nb::none());
	m.def("evaluate_datalog_rules_incremental", &evaluate_incremental, "model"_a, "on_error"_a.none() = "collect");
	m.def("_describe_datalog_rule", &describe_datalog_rule, "rule"_a);
}

} // namespace kelvo
