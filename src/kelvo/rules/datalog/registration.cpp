// kelvo_duckdb.compiler.datalog_catalog_sync: every rule of a model sent to the engine as its rule
// text, at each full catalog rebuild.
//
// Registration works on copies: the body and each consequence are cloned, cleaned and written;
// only what the clone hands back unchanged (entity creations, property facts, traversal caches)
// is the rule's own, and what is done to those comes out the same on every rebuild.
#include "kelvo/rules/datalog/registration.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/pyio.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/compile/compiler/node_text.hpp"
#include "kelvo/compile/sync/catalog_sync.hpp"
#include "kelvo/compile/sync/rule_hooks.hpp"
#include "kelvo/compile/trees/ast_clone.hpp"
#include "kelvo/compile/trees/tree_helpers.hpp"
#include "kelvo/database/proxy/column_cache.hpp"
#include "kelvo/database/proxy/transactions.hpp"
#include "kelvo/language/expr/concept_reference.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/query/query_objects.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/rules/datalog/binders.hpp"
#include "kelvo/rules/datalog/evaluation.hpp"
#include "kelvo/rules/datalog/rule.hpp"
#include "kelvo/rules/datalog/rule_cleanup.hpp"
#include "kelvo/rules/datalog/semiring.hpp"
#include "kelvo/rules/datalog/view_bridge_hooks.hpp"
#include "vesk/datalog/rule_text.hpp"

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace kelvo {

namespace {

constexpr const char *kRegister = "SELECT vesk_register_datalog_rule(?, ?, ?);";
constexpr const char *kProbe = "SELECT vesk_datalog_rule_probe(?, ?);";

// The column types of the rule's probe as the database binds it where the rule will run: on the
// caller's own connection, which sees its open transaction's tables. Binding reads no row and a
// statement that fails to bind aborts no transaction; that failure is the rule's refusal.
// The column types of a rule's probe relation, a failure to bind named by the rule.
nb::list described_types(nb::handle con, nb::handle probe, nb::handle name) {
	nb::object described;
	guard_ordinary([&] { described = fetch_all(raw_connection(con), nb::str("DESCRIBE ") + nb::str(probe)); },
	               [&](nb::python_error &e) {
		               std::string what = error_text(e);
		               raise_from(e, nb::handle(e.type()),
					              "vesk: datalog rule '" + text_of(name) +
					                  "' does not bind against the database: " + what.substr(0, what.find('\n')));
	               });
	nb::list types;
	for (nb::handle row : described) {
		types.append(row[1]);
	}
	return types;
}

nb::list probe_types(nb::handle con, nb::handle via, nb::handle name, nb::handle text) {
	return described_types(con, fetch_one(via, nb::str(kProbe), nb::make_tuple(name, text))[0], name);
}

// A field the rule text carries is text: anything else fails the rule's registration.
std::string text_field(nb::handle value, const char *what) {
	if (!PyUnicode_Check(value.ptr())) {
		raise_error(PyExc_TypeError, std::string("the rule text's ") + what + " must be text, got " +
		                                 nb::cast<std::string>(nb::str(value.type().attr("__name__"))));
	}
	return nb::cast<std::string>(value);
}

class Collect : public VariableSink {
public:
	std::vector<nb::object> variables;
	void add(nb::handle variable) override {
		if (seen_.insert(variable.ptr()).second) {
			variables.push_back(nb::borrow(variable));
		}
	}

private:
	std::unordered_set<const PyObject *> seen_;
};

// A semiring field that a stand-in may lack: `fallback` then.
nb::object semiring_field(nb::handle semiring, const char *name, const char *fallback) {
	nb::object v = attr_opt(semiring, name);
	return v.is_valid() ? v : nb::object(nb::str(fallback));
}

vesk::datalog::SemiringAnnotation annotation(nb::handle semiring) {
	vesk::datalog::SemiringAnnotation a;
	Semiring *s = as_semiring(semiring);
	nb::object name = s ? s->name : attr_or(semiring, "name", str_of(semiring));
	a.name = text_field(name, "semiring name");
	a.add = text_field(s ? s->add_op : semiring_field(semiring, "add_op", "MIN"), "semiring addition");
	a.mult = text_field(s ? s->mult_op : semiring_field(semiring, "mult_op", "+"), "semiring multiplication");
	nb::object weight = s ? own_field(semiring, "weight_prop") : attr_opt(semiring, "weight_prop");
	a.weight = text_field(weight.is_valid() ? weight : nb::object(nb::str("weight")), "weight property");
	if (s) {
		a.zero = text_field(semiring_sql_zero(*s), "zero literal");
	} else if (nb::object zero = attr_opt(semiring, "get_sql_zero"); zero.is_valid()) {
		a.zero = text_field(zero(), "zero literal");
	}
	nb::object p_stable = s ? s->p_stable : attr_or(semiring, "p_stable", nb::none());
	if (!p_stable.is_none()) {
		a.p_stable = text_of(p_stable);
	}
	nb::object absorptive = s ? s->absorptive : attr_or(semiring, "absorptive", nb::bool_(false));
	a.absorptive = truthy(absorptive);
	return a;
}

// The semiring of the first consequence that writes a member carrying one.
nb::object consequence_semiring(nb::handle consequences) {
	for (nb::handle c : consequences) {
		nb::object member;
		if (kind_of(c) == ExprKind::PropertyReferenceCall) {
			PropertyReference *ref = as_property_reference(nb::cast<PropertyReferenceCall &>(c).prop_ref);
			member = ref ? ref->prop_obj : nb::object();
		} else if (kind_of(c) == ExprKind::RelationshipCall) {
			member = nb::cast<RelationshipCall &>(c).rel;
		}
		if (!member.is_valid() || member.is_none()) {
			continue;
		}
		nb::object semiring = own_field(member, "semiring");
		if (semiring.is_valid() && !semiring.is_none()) {
			return semiring;
		}
	}
	return nb::object();
}

// A property fact whose entity creation is among the consequences goes into that creation.
nb::list fold_property_facts(const std::vector<nb::object> &consequences) {
	std::unordered_set<const PyObject *> elements;
	for (const nb::object &c : consequences) {
		elements.insert(c.ptr());
	}
	nb::list out;
	for (const nb::object &c : consequences) {
		std::optional<PropertyFactFields> fact = property_fact_fields(c);
		if (fact && elements.count(fact->entity_creation.ptr())) {
			if (std::optional<EntityCreationFields> creation = entity_creation_fields(fact->entity_creation)) {
				creation->properties[fact->property_name] = fact->value;
				continue;
			}
		}
		out.append(c);
	}
	return out;
}

std::string rule_text(nb::handle rule, nb::handle name) {
	nb::object body = clone_expression(rule_query(rule), nb::none());
	std::vector<nb::object> copies;
	for (nb::handle c : rule_consequences(rule)) {
		copies.push_back(clone_expression(c, nb::none()));
	}
	nb::object consequences = unify_rule_primitives(body, fold_property_facts(copies));
	Query &q = nb::cast<Query &>(body);
	for (nb::handle c : consequences) {
		hoist_consequence_lookups(c, q.filters);
	}
	clear_traversed_targets_only(body);
	// A traversal a head navigates is written once, in the body.
	std::vector<std::pair<nb::object, nb::object>> head_traversals;
	for (nb::handle c : consequences) {
		Collect vars;
		extract_variables(c, vars);
		for (const nb::object &v : vars.variables) {
			if (kind_of(v) != ExprKind::ConceptReference) {
				continue;
			}
			nb::object path = own_field(v, "relationship_path");
			if (!path.is_valid() || path.is_none()) {
				continue;
			}
			bool in_body = false;
			for (nb::handle f : q.filters) {
				in_body = in_body || f.is(v);
			}
			if (!in_body) {
				head_traversals.emplace_back(v, path);
			}
		}
	}
	for (nb::handle c : consequences) {
		clean_query_concept_references(c);
	}
	std::string heads;
	for (nb::handle c : consequences) {
		heads += element_node_text(c);
	}
	for (auto &[v, path] : head_traversals) {
		instance_dict(v)["relationship_path"] = path;
		q.filters.attr("append")(v);
	}
	generic_setattr(body, "_allow_cross_join", nb::bool_(true));
	std::string body_text = nb::cast<std::string>(nb::str(query_node_text(body)));
	std::optional<vesk::datalog::SemiringAnnotation> semiring;
	if (nb::object s = consequence_semiring(consequences); s.is_valid()) {
		semiring = annotation(s);
	}
	return vesk::datalog::write_rule_text(text_field(name, "rule name"), heads, body_text, semiring);
}

bool writes_any(nb::handle rule, nb::handle relations) {
	for (nb::handle head : rule_head_properties(rule)) {
		if (contains(relations, head)) {
			return true;
		}
	}
	return false;
}

// A rule as the registration's warning names it: a user's name as given, else its place.
std::string rule_shown(nb::handle rule, nb::handle rules) {
	if (PyObject **dict = _PyObject_GetDictPtr(rule.ptr()); dict && *dict && PyDict_GetItemString(*dict, "name")) {
		return rule_label(rule);
	}
	return rule_place(rule, rules);
}

void register_rule(nb::handle con, nb::handle via, nb::handle rule) {
	nb::object name = rule_name(rule);
	std::string text = rule_text(rule, name);
	nb::str rule_text_value(text.data(), text.size());
	nb::list types = probe_types(con, via, name, rule_text_value);
	fetch_all(via, nb::str(kRegister), nb::make_tuple(name, rule_text_value, types));
}

// `VALUES` rows of `width` placeholders each, numbered by a leading column so that the answer's
// order is the rules' order whatever the plan.
std::string numbered_rows(size_t count, size_t width) {
	std::string rows;
	for (size_t i = 0; i < count; ++i) {
		rows += (i ? ", (" : "(") + std::to_string(i);
		for (size_t k = 0; k < width; ++k) {
			rows += ", ?";
		}
		rows += ")";
	}
	return rows;
}

// Every rule at once: one probe statement and one registration for the lot, each rule's DESCRIBE
// its own, where one at a time costs three statements a rule. False when anything fails: the
// caller then goes rule by rule, which names the failing rule as a single registration does (the
// engine replaces a registration by name, so what a chunk already took comes out the same).
bool register_all(nb::handle con, nb::handle via, const std::vector<nb::object> &rules) {
	if (rules.size() < 2) {
		return false;
	}
	bool ok = true;
	guard_ordinary(
	    [&] {
		    nb::list names, texts, params;
		    for (const nb::object &rule : rules) {
			    nb::object name = rule_name(rule);
			    std::string text = rule_text(rule, name);
			    nb::str text_value(text.data(), text.size());
			    names.append(name);
			    texts.append(text_value);
			    params.append(name);
			    params.append(text_value);
		    }
		    nb::object probes = fetch_all(via,
			                              "SELECT vesk_datalog_rule_probe(n, t) FROM (VALUES " +
			                                  numbered_rows(rules.size(), 2) + ") AS r(i, n, t) ORDER BY i",
			                              nb::tuple(params));
		    nb::list registered;
		    size_t i = 0;
		    for (nb::handle row : probes) {
			    registered.append(names[i]);
			    registered.append(texts[i]);
			    registered.append(described_types(con, row[0], names[i]));
			    ++i;
		    }
		    if (i != rules.size()) {
			    ok = false;
			    return;
		    }
		    fetch_all(via,
			          "SELECT vesk_register_datalog_rule(n, t, CAST(y AS VARCHAR[])) FROM (VALUES " +
			              numbered_rows(rules.size(), 3) + ") AS r(i, n, t, y) ORDER BY i",
			          nb::tuple(registered));
	    },
	    [&](nb::python_error &) { ok = false; });
	return ok;
}

thread_local bool strict_registration = false;

} // namespace

StrictRegistration::StrictRegistration() : was_(strict_registration) {
	strict_registration = true;
}

StrictRegistration::~StrictRegistration() {
	strict_registration = was_;
}

nb::object fivm_eligible_relations(nb::handle model) {
	return view_bridge().eligible_relations(model);
}

void sync_datalog_rules(nb::handle model) {
	nb::object bridged = fivm_eligible_relations(model);
	bool any_bridged = nb::len(bridged) > 0;
	nb::object con = model_con(model);
	nb::object via = registration_connection(con);
	std::vector<nb::object> taken;
	for (nb::handle rule : nb::list(state_get(model, &Model::datalog_rules, "datalog_rules"))) {
		if (!any_bridged || !writes_any(rule, bridged)) {
			taken.push_back(nb::borrow(rule));
		}
	}
	if (register_all(con, via, taken)) {
		return;
	}
	for (const nb::object &rule : taken) {
		guard_ordinary([&] { register_rule(con, via, rule); },
		               [&](nb::python_error &e) {
			               if (strict_registration) {
				               e.restore();
				               throw nb::python_error();
			               }
			               nb::object rules = naming_rules(model);
			               py_print("WARNING: failed to register datalog rule " + rule_shown(rule, rules) + ": " +
						            with_rule_references(error_text(e), rules));
		               });
	}
}

std::string database_columns(nb::handle model) {
	nb::object row = fetch_one(
	    model_con(model),
	    nb::str("SELECT count(*) || ':' || coalesce(sum(hash(database_name, schema_name, table_name, column_name, "
		        "data_type, column_index)), 0) FROM duckdb_columns() WHERE NOT starts_with(table_name, '__vesk_')"));
	return text_of(row[0]);
}

bool engine_holds_model_rules(nb::handle model, nb::handle bridged, const std::string &columns) {
	Model *m = as_model(model);
	if (!m || m->schema_dirty || !m->synced_epoch || *m->synced_epoch != current_sync_epoch() || nb::len(bridged) > 0 ||
	    m->rule_columns != columns) {
		return false;
	}
	auto any = [](const nb::object &field) { return field.is_valid() && !field.is_none() && truthy(field); };
	// Callables re-run after each rebuild and refused keys asked again there: only a rebuild does those.
	if (any(m->extra_catalog_syncs) || any(m->fk_registration_failures) || !m->datalog_rules.is_valid()) {
		return false;
	}
	nb::list rules(m->datalog_rules);
	nb::object listed = fetch_all(model_con(model), nb::str("SELECT rule_name, rule_text FROM vesk_datalog_rules()"));
	if (nb::len(listed) != nb::len(rules)) {
		return false;
	}
	size_t i = 0;
	for (nb::handle row : listed) {
		nb::handle rule = rules[i++];
		nb::object name = rule_name(rule);
		if (text_of(row[0]) != text_of(name) || text_of(row[1]) != rule_text(rule, name)) {
			return false;
		}
	}
	return true;
}

void record_rule_columns(nb::handle model, std::optional<std::string> columns) {
	if (Model *m = as_model(model)) {
		m->rule_columns = std::move(columns);
	}
}

void refuse_unregistrable_rule(nb::handle model, nb::handle rule) {
	Model *m = as_model(model);
	// A replaced rule class, a model without the engine, or rules the incremental views may take
	// over: the rebuild decides, as before.
	if (!m || !m->extension_loaded || !as_datalog_rule(rule) ||
	    truthy(nb::getattr(model, "enable_fivm_bridge", nb::bool_(false)))) {
		return;
	}
	nb::object con = model_con(model);
	StatementHold hold(con);
	// The probe's statements must not settle the rules already defined: that is a query's work.
	struct Defer {
		Model &m;
		bool was = m.deferring_evaluation;
		explicit Defer(Model &model) : m(model) {
			m.deferring_evaluation = true;
		}
		~Defer() {
			m.deferring_evaluation = was;
		}
	} defer(*m);
	nb::object via = registration_connection(con);
	// A registration the engine takes is replaced at the next rebuild, which the new rule makes due.
	auto probe = [&] { register_rule(con, via, rule); };
	auto refuse = [&](nb::python_error &e) {
		nb::object rules = naming_rules(model);
		// Not among the model's rules yet: named as the next that writes what it writes.
		nb::list with_it = rules.is_valid() && !rules.is_none() ? nb::list(rules) : nb::list();
		with_it.append(rule);
		raise_from(e, PyExc_ValueError,
		           "define: " + rule_reference(rule, with_it) +
		               " cannot be registered, so none of it is kept: " + with_rule_references(error_text(e), with_it));
	};
	guard_ordinary(probe, [&](nb::python_error &first) {
		// A stale catalog may lack what the rule names: try once more against a current one.
		if (!m->schema_dirty) {
			refuse(first);
		}
		sync_catalog_to_cpp(model, false);
		guard_ordinary(probe, refuse);
	});
}

void bind_registration(nb::module_ &) {
	install_hooks(RuleSyncHooks{&sync_datalog_rules});
	nb::module_ m = submodule("kelvo_duckdb.compiler.datalog_catalog_sync");
	m.def("sync_datalog_rules", &sync_datalog_rules, "model"_a);
	m.def("clear_traversed_targets_only", &clear_traversed_targets_only, "node"_a.none());
	m.def("clean_query_concept_references", &clean_query_concept_references, "node"_a.none());
	m.def("hoist_consequence_lookups", &hoist_consequence_lookups, "node"_a.none(), "body_filters"_a);
	m.def("unify_rule_primitives", &unify_rule_primitives, "q"_a, "consequences"_a);
}

} // namespace kelvo
