#include "kelvo/rules/fivm/bridge.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/compile/trees/readers.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/database/proxy/sql_scan.hpp"
#include "kelvo/database/proxy/statement_text.hpp"
#include "kelvo/database/proxy/transactions.hpp"
#include "kelvo/language/expr/concept_reference.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/query/query_objects.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/member_fields.hpp"
#include "kelvo/language/schema/model_access.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/schema/relationship.hpp"
#include "kelvo/language/types/types.hpp"
#include "kelvo/rules/datalog/bound_constants.hpp"
#include "kelvo/rules/datalog/helpers.hpp"
#include "kelvo/rules/datalog/rule.hpp"
#include "kelvo/rules/datalog/scc.hpp"
#include "kelvo/rules/datalog/semiring.hpp"
#include "kelvo/rules/datalog/view_bridge_hooks.hpp"
#include "kelvo/rules/fivm/binders.hpp"
#include "kelvo/rules/fivm/bulk_load.hpp"

#include <cctype>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kelvo {

namespace {

constexpr const char *kFivmBridgeModule = "kelvo_duckdb.compiler.datalog_fivm_bridge";

constexpr const char *kPrefix = "__fivm__";

std::string fivm_view_name(const std::string &table) {
	return kPrefix + table;
}

std::string fivm_property_view_name(const std::string &concept_table, const std::string &prop) {
	return kPrefix + concept_table + "__" + prop;
}

// A write through the model's connection; what is read goes through fetch_all_on_model, which holds
// the statement lock across the statement and its fetch.
void execute(nb::handle model, const std::string &sql, nb::handle params = nb::handle()) {
	if (params.is_valid()) {
		execute_on_model(model, sql, params);
	} else {
		execute_on_model(model, sql);
	}
}

JoinTable *join_table_of(nb::handle member) {
	Relationship *rel = as_relationship(member);
	return rel ? as_join_table(rel->mapped_to) : nullptr;
}

bool is_bridge_relationship(nb::handle member) {
	return as_relationship(member) && join_table_of(member);
}

nb::object rules_of(nb::handle model) {
	nb::object rules = state_get(model, &Model::datalog_rules, "datalog_rules");
	return !rules.is_valid() || rules.is_none() ? nb::object(nb::list()) : rules;
}

// The defining rules of each relation, as compute_sccs gives them.
nb::dict defining_rules(nb::handle model) {
	return nb::borrow<nb::dict>(graph_results(rule_graph(rules_of(model)))[1]);
}

nb::list defining_of(nb::dict &defining, nb::handle relation) {
	nb::object found = mapping_get(defining, relation);
	return found.is_none() ? nb::list() : nb::list(found);
}

bool reads(nb::handle rule, nb::handle relation) {
	for (nb::handle pair : rule_body_properties(rule)) {
		if (nb::object(pair[0]).is(relation)) {
			return true;
		}
	}
	return false;
}

nb::object first_consequence(nb::handle rule) {
	return nb::object(rule_consequences(rule))[0];
}

bool is_relationship_call(nb::handle h) {
	return as_expression(h) && kind_of(h) == ExprKind::PropertyReferenceCall;
}

// The typed reads of the rule heads, members, concepts and queries the bridge walks: each refuses
// what is not of its kind with a TypeError naming what it needed.
[[noreturn]] void not_a(const char *what, nb::handle h) {
	raise_error(PyExc_TypeError, std::string("FIVM bridge: expected ") + what + ", got " + Py_TYPE(h.ptr())->tp_name);
}

PropertyReferenceCall &relationship_call(nb::handle head) {
	if (!is_relationship_call(head)) {
		not_a("a relationship call", head);
	}
	return *static_cast<PropertyReferenceCall *>(as_expression(head));
}

// The value a rule's head writes: the call's target.
nb::object consequence_target(nb::handle head) {
	return relationship_call(head).target;
}

// The concept reference a relationship call is made on.
nb::object call_concept_ref(const PropertyReferenceCall &call) {
	PropertyReference *ref = as_property_reference(call.prop_ref);
	if (!ref) {
		not_a("a member reference", call.prop_ref);
	}
	return ref->concept_ref;
}

nb::object referenced_concept(nb::handle concept_ref) {
	ConceptReference *ref = as_concept_reference(concept_ref);
	if (!ref) {
		not_a("a concept reference", concept_ref);
	}
	return ref->cpt;
}

// A concept's own identity keys (name to type), or None.
nb::object identity_keys(nb::handle concept_obj) {
	Concept *c = as_concept(concept_obj);
	if (!c) {
		not_a("a concept", concept_obj);
	}
	return c->identify_by.is_valid() ? c->identify_by : nb::none();
}

nb::object concept_named(nb::handle model, nb::handle name) {
	return name.is_none() ? nb::none() : model_concept_named(model, text_of(name));
}

// A member's source concept name and target type, a property's or a relationship's.
nb::object source_concept_name(nb::handle member) {
	const std::optional<std::string> *name = nullptr;
	if (Property *p = as_property(member)) {
		name = &p->source_concept_name;
	} else if (Relationship *r = as_relationship(member)) {
		name = &r->source_concept_name;
	} else {
		not_a("a property or a relationship", member);
	}
	return *name ? nb::object(nb::str((*name)->c_str())) : nb::none();
}

nb::object member_target_type(nb::handle member) {
	if (Property *p = as_property(member)) {
		return p->target_type;
	}
	if (Relationship *r = as_relationship(member)) {
		return r->target_type;
	}
	not_a("a property or a relationship", member);
}

Query &query_of(nb::handle query) {
	Query *q = as_query(query);
	if (!q) {
		not_a("a query", query);
	}
	return *q;
}

// A new query over the rule body's model and filters, for the caller to project.
nb::object projected_copy(nb::handle query) {
	Query &q = query_of(query);
	return new_query(q.model, nb::list(q.filters));
}

// -- rule-body SQL -----------------------------------------------------------------------------------

nb::tuple rule_head_aliases(nb::handle rule) {
	nb::object head = first_consequence(rule);
	if (!is_relationship_call(head)) {
		raise_error(PyExc_ValueError, "FIVM bridge: rule '" + rule_label(rule) +
		                                  "' consequence is not a plain relationship call -- not eligible for the "
		                                  "bridge (this should have been excluded by get_fivm_eligible_relations "
		                                  "already)");
	}
	auto *call = static_cast<PropertyReferenceCall *>(as_expression(head));
	return nb::make_tuple(call_concept_ref(*call), call->target);
}

std::string first_key(nb::handle concept_obj) {
	nb::object keys = identity_keys(concept_obj);
	if (keys.is_none() || nb::len(keys) == 0) {
		return "id";
	}
	for (nb::handle k : keys) {
		return text_of(k);
	}
	return "id";
}

nb::object pk_property(nb::handle concept_ref) {
	// The key's member reference, as the query language builds it: `ref.<key>`.
	return nb::getattr(concept_ref, first_key(referenced_concept(concept_ref)).c_str());
}

// The SQL of a rule body's filters selecting the first key of each concept reference, compiled as
// every query of the model is.
std::string body_keys_sql(nb::handle query, std::initializer_list<nb::handle> refs) {
	nb::object q = projected_copy(query);
	nb::list projections;
	for (nb::handle ref : refs) {
		projections.append(pk_property(ref));
	}
	query_of(q).projections = projections;
	return text_of(q.attr("to_sql")());
}

std::string compile_rule_body_sql(nb::handle rule) {
	nb::tuple aliases = rule_head_aliases(rule);
	return body_keys_sql(rule_query(rule), {aliases[0], aliases[1]});
}

// Every quoted occurrence of the table outside literals and comments becomes the view.
std::string redirect_self_reference(const std::string &sql, const std::string &table, const std::string &view) {
	std::string quoted = quote_identifier(table);
	std::string target = quote_identifier(view);
	sql_scan::Text text = scan_text(nb::str(sql.c_str()));
	sql_scan::Text from = scan_text(nb::str(quoted.c_str()));
	sql_scan::Text to = scan_text(nb::str(target.c_str()));
	sql_scan::Text out;
	bool found = false;
	for (size_t i = 0; i < text.size();) {
		if (text.compare(i, from.size(), from) == 0) {
			out += to;
			i += from.size();
			found = true;
			continue;
		}
		if (text[i] == U'\'' || text[i] == U'"' || text[i] == U'$' || text[i] == U'E' || text[i] == U'e') {
			if (auto lit = sql_scan::skip_literal(text, i)) {
				out += text.substr(i, lit->end - i);
				i = lit->end;
				continue;
			}
		}
		if (text.compare(i, 2, U"--") == 0) {
			size_t end = text.find(U'\n', i);
			end = end == sql_scan::Text::npos ? text.size() : end;
			out += text.substr(i, end - i);
			i = end;
			continue;
		}
		if (text.compare(i, 2, U"/*") == 0) {
			size_t end = text.find(U"*/", i + 2);
			end = end == sql_scan::Text::npos ? text.size() : end + 2;
			out += text.substr(i, end - i);
			i = end;
			continue;
		}
		out += text[i++];
	}
	if (!found) {
		raise_error(PyExc_ValueError, "FIVM bridge: expected the recursive rule's own compiled SQL to reference " +
		                                  quoted +
		                                  " (its own physical join table) at least once, but it didn't -- refusing "
		                                  "to guess. Compiled SQL: " +
		                                  sql);
	}
	return text_of(py_text(out));
}

nb::object referenced_base_relations(nb::handle rules, nb::handle exclude) {
	nb::set found;
	for (nb::handle rule : rules) {
		for (nb::handle pair : rule_body_properties(rule)) {
			nb::object relation = pair[0];
			if (relation.is(exclude) || contains(found, relation)) {
				continue;
			}
			if (is_bridge_relationship(relation)) {
				found.add(relation);
			}
		}
	}
	return found;
}

// -- eligibility ------------------------------------------------------------------------------------

nb::object weighted_semiring_fivm_name(nb::handle semiring) {
	if (semiring.is(module_attr(kSemiringModule, "TROPICAL"))) {
		return nb::str("tropical");
	}
	if (semiring.is(module_attr(kSemiringModule, "REAL"))) {
		return nb::str("real");
	}
	return nb::none();
}

nb::object base_rule_filter_literal(nb::handle p, nb::handle base_rule) {
	nb::dict bound = detect_bound_constants(rule_query(base_rule));
	nb::object values = mapping_get(bound, source_concept_name(p));
	if (values.is_none() || nb::len(values) != 1) {
		return nb::none();
	}
	for (nb::handle v : values) {
		return nb::borrow(v);
	}
	return nb::none();
}

// The SQL type of a concept's first identity key, following a key typed by a concept to that
// concept's key; nullopt without identity keys or a composite one.
std::optional<std::string> key_sql_type(nb::handle concept_obj, int depth = 0) {
	nb::object keys = identity_keys(concept_obj);
	if (keys.is_none() || nb::len(keys) == 0 || depth > 32) {
		return std::nullopt;
	}
	nb::object type;
	for (auto [k, v] : nb::borrow<nb::dict>(keys)) {
		type = nb::borrow(v);
		break;
	}
	if (as_concept(type)) {
		return key_sql_type(type, depth + 1);
	}
	Type *t = as_type(type);
	nb::object sql = t ? t->sql_type.get() : nb::none();
	return sql.is_none() ? std::string("VARCHAR") : text_of(sql);
}

bool single_key(nb::handle concept_obj) {
	nb::object keys = identity_keys(concept_obj);
	return keys.is_none() || nb::len(keys) <= 1;
}

std::string type_name_of(nb::handle member) {
	nb::object type = member_target_type(member);
	if (Type *t = as_type(type)) {
		if (const std::string *text = t->name.text()) {
			return *text;
		}
		nb::object name = t->name.get();
		return name.is_none() ? "" : text_of(name);
	}
	// A target typed by a Python class.
	nb::object name = type.is_none() ? nb::object() : attr_opt(type, "__name__");
	return name.is_valid() && !name.is_none() ? text_of(name) : "";
}

std::string column_of(nb::handle member) {
	auto col = member_column_name(member);
	return col ? *col : member_name_text(member);
}

nb::object weighted_eligibility_info(nb::handle model, nb::handle p, nb::handle rules) {
	Property *prop = as_property(p);
	if (!prop || prop->is_concept_to_concept) {
		return nb::none();
	}
	nb::object recursive = nb::none();
	nb::list base;
	int readers = 0;
	for (nb::handle r : rules) {
		if (reads(r, p)) {
			++readers;
			recursive = nb::borrow(r);
		} else {
			base.append(r);
		}
	}
	if (readers != 1) {
		return nb::none();
	}
	// Declared or inferred, the semiring lives in the member's own instance dictionary.
	nb::object semiring = own_field(p, "semiring");
	nb::object semiring_name = weighted_semiring_fivm_name(semiring.is_valid() ? semiring : nb::none());
	if (semiring_name.is_none()) {
		return nb::none();
	}
	nb::list numeric = nb::list(module_attr(kSemiringModule, "_numeric_body_columns")(model, recursive));
	if (nb::len(numeric) != 1) {
		return nb::none();
	}
	nb::object weight_table = numeric[0][0], weight_col = numeric[0][1];
	nb::object structural = nb::none();
	int structurals = 0;
	for (nb::handle pair : rule_body_properties(recursive)) {
		nb::object rel = pair[0];
		if (!rel.is(p) && is_bridge_relationship(rel)) {
			++structurals;
			structural = rel;
		}
	}
	if (structurals != 1 || join_table_of(structural)->table_name != text_of(weight_table)) {
		return nb::none();
	}
	std::string weight_type;
	for (nb::handle pair : rule_body_properties(recursive)) {
		nb::object rel = pair[0];
		if (rel.is(p) || as_relationship(rel)) {
			continue;
		}
		nb::object dest = get_dest_table(model, rel);
		if (!dest.is_none() && text_of(dest) == text_of(weight_table) && column_of(rel) == text_of(weight_col)) {
			weight_type = type_name_of(rel);
			break;
		}
	}
	if (weight_type != "Float" && weight_type != "Integer") {
		return nb::none();
	}
	for (nb::handle b : base) {
		nb::object target = consequence_target(first_consequence(b));
		bool numeric_value = (PyLong_Check(target.ptr()) && !PyBool_Check(target.ptr())) || PyFloat_Check(target.ptr());
		if (!numeric_value || base_rule_filter_literal(p, b).is_none()) {
			return nb::none();
		}
	}
	nb::object concept_obj = concept_named(model, source_concept_name(p));
	if (concept_obj.is_none()) {
		return nb::none();
	}
	nb::object keys = identity_keys(concept_obj);
	if (keys.is_none() || nb::len(keys) == 0) {
		return nb::none();
	}
	nb::dict info;
	info["recursive_rule"] = recursive;
	info["base_rules"] = base;
	info["semiring_name"] = semiring_name;
	info["weight_table"] = weight_table;
	info["weight_col"] = weight_col;
	info["structural_relation"] = structural;
	info["concept"] = concept_obj;
	info["pk_name"] = nb::str(first_key(concept_obj).c_str());
	info["pk_sql_type"] = nb::str(key_sql_type(concept_obj).value_or("VARCHAR").c_str());
	return info;
}

bool touches(nb::handle edges, nb::handle p) {
	for (nb::handle e : edges) {
		if (nb::object(e[0]).is(p) || nb::object(e[1]).is(p)) {
			return true;
		}
	}
	return false;
}

nb::object get_fivm_eligible_relations(nb::handle model) {
	nb::set eligible;
	if (!truthy(nb::getattr(model, "enable_fivm_bridge", nb::bool_(false)))) {
		return eligible;
	}
	nb::object rules = rules_of(model);
	if (nb::len(rules) == 0) {
		return eligible;
	}
	nb::tuple results = graph_results(rule_graph(rules));
	nb::object components = results[0];
	nb::dict defining = nb::borrow<nb::dict>(results[1]);
	nb::object adjacency = results[2], negated = results[3], aggregated = results[4];
	for (nb::handle component : components) {
		if (nb::len(component) != 1) {
			continue;
		}
		nb::object p = component[0];
		nb::object next = mapping_get(adjacency, p);
		if (next.is_none() || !contains(next, p)) {
			continue;
		}
		nb::list rules_of_p = defining_of(defining, p);
		if (nb::len(rules_of_p) == 0 || touches(negated, p) || touches(aggregated, p)) {
			continue;
		}
		if (is_bridge_relationship(p)) {
			int readers = 0;
			bool plain = true;
			for (nb::handle r : rules_of_p) {
				readers += reads(r, p) ? 1 : 0;
				plain = plain && !as_datalog_rule(r)->head_aggregate && is_relationship_call(first_consequence(r));
			}
			// The bridge projects the first key only: a composite identity is left to the rules.
			Relationship *rel = as_relationship(p);
			for (const auto &name : {rel->source_concept_name, rel->target_concept_name}) {
				nb::object c = name ? concept_named(model, nb::str(name->c_str())) : nb::none();
				plain = plain && (c.is_none() || single_key(c));
			}
			if (readers == 1 && plain) {
				eligible.add(p);
			}
			continue;
		}
		if (!weighted_eligibility_info(model, p, rules_of_p).is_none()) {
			eligible.add(p);
		}
	}
	return eligible;
}

// -- registration and copy-back ------------------------------------------------------------------------

// The bridge's own record on a model, kept in the model's instance dictionary: made empty the first
// time it is asked for.
template <class Made>
Made model_record(nb::handle model, const char *name) {
	nb::object found = own_field(model, name);
	if (found.is_valid() && !found.is_none()) {
		return nb::borrow<Made>(found);
	}
	Made made;
	nb::setattr(model, name, made);
	return made;
}

nb::set registered_memo(nb::handle model) {
	return model_record<nb::set>(model, "_fivm_bridge_registered");
}

// Each base table the view's rules read gets its rows in one statement; the tables stay as they are.
void load_view_tables(nb::handle model, const std::string &view, const std::string &payload_column = "") {
	nb::object con = model_con(model);
	nb::object tables = fetch_all_on_model(model, "SELECT vesk_fivm_view_tables(?)", nb::make_tuple(view))[0][0];
	for (nb::handle t : tables) {
		fivm_bulk_load(con, view, text_of(t),
		               payload_column.empty() ? nb::none() : nb::object(nb::str(payload_column.c_str())));
	}
}

void backfill_base_relation(nb::handle model, const std::string &view, nb::handle relation, nb::handle weight_col) {
	JoinTable *jt = join_table_of(relation);
	if (!jt) {
		return;
	}
	fivm_bulk_load(model_con(model), view, jt->table_name, weight_col);
}

// The copy-back's two statements in one transaction, so a failure between them leaves the rows.
template <class Body>
void in_transaction_of(nb::handle model, Body &&body) {
	if (in_transaction(model_con(model))) {
		body();
		return;
	}
	execute(model, "BEGIN TRANSACTION");
	try {
		body();
	} catch (nb::python_error &) {
		guard_ordinary([&] { execute(model, "ROLLBACK"); }, [](nb::python_error &) {});
		throw;
	}
	execute(model, "COMMIT");
}

// The views whose table holds the view's rows as of the record of changes the engine last gave:
// the next copy-back writes only what came and went since. A view leaves it when a copy-back
// fails, and is copied whole in the caller's transaction, whose rollback would undo what the
// record no longer holds.
nb::set delta_ready(nb::handle model) {
	return model_record<nb::set>(model, "_fivm_bridge_delta_ready");
}

void copy_back_boolean(nb::handle model, const std::string &view, const std::string &t, const std::string &source,
                       const std::string &target) {
	nb::object con = model_con(model);
	nb::set ready = delta_ready(model);
	nb::str key(view.c_str());
	bool callers = in_transaction(con);
	bool was_ready = ready.contains(key);
	ready.discard(key);
	bool whole = callers || !was_ready;
	if (whole) {
		// Taken first, though not needed: what changes after it is in the next record.
		fetch_all_on_model(model, "SELECT count(*) FROM vesk_fivm_view_changes(?);", nb::make_tuple(view));
		in_transaction_of(model, [&] {
			execute(model, "DELETE FROM " + t + ";");
			execute(model,
			        "INSERT INTO " + t + " (" + source + ", " + target +
			            ") SELECT * EXCLUDE (payload) FROM vesk_fivm_view(?);",
			        nb::make_tuple(view));
		});
	} else {
		// Taken first, into a table of the session's, so the rows never pass through Python: the first
		// copy after a view is seeded carries all of it.
		std::string changes = quote_identifier("__vesk_changes_" + view);
		execute(model,
		        "CREATE OR REPLACE TEMP TABLE " + changes +
		            " AS SELECT * FROM vesk_fivm_view_changes(?) AS c(s, d, change);",
		        nb::make_tuple(view));
		try {
			in_transaction_of(model, [&] {
				execute(model, "DELETE FROM " + t + " USING (SELECT s, d FROM " + changes +
				                   " WHERE change < 0) AS gone WHERE " + t + "." + source +
				                   " IS NOT DISTINCT FROM gone.s AND " + t + "." + target +
				                   " IS NOT DISTINCT FROM gone.d;");
				execute(model, "INSERT INTO " + t + " (" + source + ", " + target + ") SELECT s, d FROM " + changes +
				                   " WHERE change > 0;");
			});
		} catch (nb::python_error &) {
			guard_ordinary([&] { execute(model, "DROP TABLE IF EXISTS temp.main." + changes); },
			               [](nb::python_error &) {});
			throw;
		}
		execute(model, "DROP TABLE IF EXISTS temp.main." + changes);
	}
	if (!callers) {
		ready.add(key);
	}
}

void sync_boolean_relationship_bridge(nb::handle model, nb::handle relation, nb::handle rules, nb::set registered) {
	JoinTable *jt = join_table_of(relation);
	std::string table = jt->table_name;
	std::string view = fivm_view_name(table);
	nb::object recursive = nb::none();
	nb::list base;
	for (nb::handle r : rules) {
		if (reads(r, relation)) {
			if (recursive.is_none()) {
				recursive = nb::borrow(r);
			}
		} else {
			base.append(r);
		}
	}
	if (recursive.is_none()) {
		raise_error(PyExc_ValueError, "FIVM bridge: relationship '" + table + "' has no recursive rule");
	}
	nb::str view_text(view.c_str());
	if (!registered.contains(view_text)) {
		nb::tuple aliases = rule_head_aliases(recursive);
		auto end_type = [](nb::handle alias) { return key_sql_type(referenced_concept(alias)).value_or("VARCHAR"); };
		std::string columns = quote_identifier(jt->source_key) + " " + end_type(aliases[0]) + ", " +
		                      quote_identifier(jt->target_key) + " " + end_type(aliases[1]);
		std::string sql = redirect_self_reference(compile_rule_body_sql(recursive), table, view);
		fetch_all_on_model(model, "SELECT vesk_create_incremental_view_recursive(?, ?, ?, 'boolean');",
		                   nb::make_tuple(view, columns, sql));
		for (nb::handle b : base) {
			fetch_all_on_model(model, "SELECT vesk_add_incremental_view_rule(?, ?);",
			                   nb::make_tuple(view, compile_rule_body_sql(b)));
		}
		load_view_tables(model, view);
		registered.add(view_text);
	}
	copy_back_boolean(model, view, quote_identifier(table), quote_identifier(jt->source_key),
	                  quote_identifier(jt->target_key));
}

nb::list matching_keys(nb::handle base_rule) {
	nb::object node = call_concept_ref(relationship_call(first_consequence(base_rule)));
	nb::object query = rule_query(base_rule);
	nb::list keys;
	for (nb::handle row : fetch_all_on_model(query_of(query).model, body_keys_sql(query, {node}))) {
		keys.append(row[0]);
	}
	return keys;
}

void seed_constant_base_rule(nb::handle model, const std::string &view, nb::handle base_rule) {
	nb::object constant = consequence_target(first_consequence(base_rule));
	for (nb::handle key : matching_keys(base_rule)) {
		nb::list one;
		one.append(str_of(key));
		fetch_all_on_model(model, "SELECT vesk_fivm_propagate(?, ?, 1, ?, ?);",
		                   nb::make_tuple(view, view, one, str_of(constant)));
	}
}

void apply_constant_base_rules_to_column(nb::handle model, nb::handle base_rules, const std::string &node_table,
                                         const std::string &pk_col, const std::string &prop_col,
                                         const std::string &semiring) {
	std::string c = quote_identifier(prop_col);
	bool tropical = semiring == "tropical";
	std::string assignment = tropical ? c + " = LEAST(COALESCE(" + c + ", ?), ?)" : c + " = COALESCE(" + c + ", ?) + ?";
	nb::object fallback = tropical ? nb::float_(std::numeric_limits<double>::infinity()) : nb::float_(0.0);
	for (nb::handle rule : base_rules) {
		nb::list keys = matching_keys(rule);
		if (nb::len(keys) == 0) {
			continue;
		}
		std::string marks;
		nb::list params;
		params.append(fallback);
		params.append(consequence_target(first_consequence(rule)));
		for (nb::handle k : keys) {
			marks += marks.empty() ? "?" : ", ?";
			params.append(k);
		}
		execute(model,
		        "UPDATE " + quote_identifier(node_table) + " SET " + assignment + " WHERE " + quote_identifier(pk_col) +
		            " IN (" + marks + ");",
		        params);
	}
}

// A registration retried after a failure drops what the failed one appended first.
nb::list meta_list(nb::dict &meta, const std::string &table, const std::string &view) {
	nb::str key(table.c_str());
	nb::list kept;
	if (meta.contains(key)) {
		for (nb::handle e : nb::list(meta[key])) {
			if (text_of(e["fivm_name"]) != view) {
				kept.append(e);
			}
		}
	}
	meta[key] = kept;
	return kept;
}

void sync_weighted_property_bridge(nb::handle model, nb::handle p, nb::handle rules, nb::set registered) {
	nb::object info = weighted_eligibility_info(model, p, rules);
	if (info.is_none()) {
		return;
	}
	Concept *concept_obj = as_concept(info["concept"]);
	std::string node_table = concept_obj->table();
	std::string pk = text_of(info["pk_name"]);
	std::string prop_col = column_of(p);
	JoinTable *jt = join_table_of(info["structural_relation"]);
	std::string weight = text_of(info["weight_col"]);
	std::string semiring = text_of(info["semiring_name"]);
	std::string view = fivm_property_view_name(node_table, member_name_text(p));
	nb::object base_rules = info["base_rules"];
	nb::str view_text(view.c_str());
	if (!registered.contains(view_text)) {
		std::string columns = quote_identifier(pk) + " " + text_of(info["pk_sql_type"]);
		std::string sql = "SELECT e." + quote_identifier(jt->target_key) + " FROM " + quote_identifier(view) +
		                  " AS p1 JOIN " + quote_identifier(jt->table_name) + " AS e ON e." +
		                  quote_identifier(jt->source_key) + " = p1." + quote_identifier(pk);
		fetch_all_on_model(model, "SELECT vesk_create_incremental_view_recursive(?, ?, ?, ?);",
		                   nb::make_tuple(view, columns, sql, semiring));
		nb::dict weighted = model_record<nb::dict>(model, "_fivm_weighted_bridge_meta");
		nb::dict reseed = model_record<nb::dict>(model, "_fivm_base_rule_reseed_meta");
		nb::list edges = meta_list(weighted, lower_ascii(jt->table_name), view);
		nb::dict entry;
		entry["fivm_name"] = view_text;
		entry["weight_col"] = info["weight_col"];
		edges.append(entry);
		nb::list seeds = meta_list(reseed, lower_ascii(node_table), view);
		for (nb::handle rule : base_rules) {
			seed_constant_base_rule(model, view, rule);
			nb::dict seed;
			seed["fivm_name"] = view_text;
			seed["pk_col"] = nb::str(pk.c_str());
			seed["filter_literal"] = base_rule_filter_literal(p, rule);
			seed["payload"] = consequence_target(first_consequence(rule));
			seeds.append(seed);
		}
		backfill_base_relation(model, view, info["structural_relation"], nb::str(weight.c_str()));
		registered.add(view_text);
	}
	std::string t = quote_identifier(node_table);
	std::string c = quote_identifier(prop_col);
	in_transaction_of(model, [&] {
		execute(model, "UPDATE " + t + " SET " + c + " = NULL;");
		execute(model,
		        "UPDATE " + t + " SET " + c +
		            " = fivm.payload FROM (SELECT * FROM vesk_fivm_view(?)) AS fivm(pk_val, " + "payload) WHERE " + t +
		            "." + quote_identifier(pk) + " = fivm.pk_val;",
		        nb::make_tuple(view));
		apply_constant_base_rules_to_column(model, base_rules, node_table, pk, prop_col, semiring);
	});
}

void sync_fivm_bridge(nb::handle model, nb::handle eligible) {
	if (eligible.is_none() || nb::len(eligible) == 0) {
		return;
	}
	nb::dict defining = defining_rules(model);
	nb::set registered = registered_memo(model);
	for (nb::handle relation : eligible) {
		nb::list rules = defining_of(defining, relation);
		if (as_relationship(relation)) {
			sync_boolean_relationship_bridge(model, relation, rules, registered);
		} else if (as_property(relation)) {
			sync_weighted_property_bridge(model, relation, rules, registered);
		}
	}
}

// The entries as bound here, kept for the life of the process: the hooks call a replaced entry
// through the module, the bound one directly.
PyObject *bound_eligible = nullptr;
PyObject *bound_sync = nullptr;

nb::object eligible_relations_hook(nb::handle model) {
	nb::object entry = module_attr(kFivmBridgeModule, "get_fivm_eligible_relations");
	return entry.ptr() == bound_eligible ? get_fivm_eligible_relations(model) : entry(model);
}

void sync_bridge_hook(nb::handle model, nb::handle eligible) {
	nb::object entry = module_attr(kFivmBridgeModule, "sync_fivm_bridge");
	if (entry.ptr() == bound_sync) {
		sync_fivm_bridge(model, eligible);
	} else {
		entry(model, eligible);
	}
}

} // namespace

void bind_bridge(nb::module_ &) {
	nb::module_ m = submodule(kFivmBridgeModule);
	m.attr("_FIVM_PREFIX") = kPrefix;
	m.attr("quote_identifier") = module_attr("kelvo_duckdb.loader_helpers", "quote_identifier");
	m.def("get_fivm_eligible_relations", &get_fivm_eligible_relations, "model"_a.none());
	m.def("sync_fivm_bridge", &sync_fivm_bridge, "model"_a.none(), "eligible_relations"_a.none());
	bound_eligible = nb::object(m.attr("get_fivm_eligible_relations")).release().ptr();
	bound_sync = nb::object(m.attr("sync_fivm_bridge")).release().ptr();
	ViewBridgeHooks hooks;
	hooks.eligible_relations = &eligible_relations_hook;
	hooks.sync_bridge = &sync_bridge_hook;
	install_hooks(hooks);
	m.def("_weighted_eligibility_info", &weighted_eligibility_info, "model"_a.none(), "p"_a.none(), "rules"_a.none());
	m.def("_weighted_semiring_fivm_name", &weighted_semiring_fivm_name, "semiring"_a.none());
	m.def("_base_rule_filter_literal", &base_rule_filter_literal, "p"_a.none(), "base_rule"_a.none());
	m.def("_fivm_view_name", &fivm_view_name, "table_name"_a);
	m.def("_fivm_property_view_name", &fivm_property_view_name, "concept_table"_a, "prop_name"_a);
	m.def("_rule_head_aliases", &rule_head_aliases, "rule"_a.none());
	m.def("_pk_property", &pk_property, "concept_ref"_a.none());
	m.def("_compile_rule_body_sql", &compile_rule_body_sql, "rule"_a.none());
	m.def("_redirect_self_reference", &redirect_self_reference, "sql"_a, "physical_table_name"_a, "fivm_view_name"_a);
	m.def("_referenced_base_relations", &referenced_base_relations, "rules"_a.none(), "exclude"_a.none());
	m.def("_sync_boolean_relationship_bridge", &sync_boolean_relationship_bridge, "model"_a.none(), "relation"_a.none(),
	      "rules"_a.none(), "registered"_a);
	m.def("_sync_weighted_property_bridge", &sync_weighted_property_bridge, "model"_a.none(), "p"_a.none(),
	      "rules"_a.none(), "registered"_a);
	m.def(
	    "_backfill_base_relation",
	    [](nb::handle model, const std::string &view, nb::handle relation, nb::handle weight_col) {
		    backfill_base_relation(model, view, relation,
			                       weight_col.is_none() || !truthy(weight_col) ? nb::handle(nb::none()) : weight_col);
	    },
	    "model"_a.none(), "fivm_name"_a, "relation"_a.none(), "weight_col"_a.none() = nb::none());
	m.def("_seed_constant_base_rule", &seed_constant_base_rule, "model"_a.none(), "fivm_name"_a, "base_rule"_a.none());
	m.def("_apply_constant_base_rules_to_column", &apply_constant_base_rules_to_column, "model"_a.none(),
	      "base_rules"_a.none(), "node_table"_a, "pk_col"_a, "prop_col"_a, "semiring_name"_a);
}

} // namespace kelvo
