// The bridge's registration of the views it keeps and their copy-back into the relations' tables,
// and its module: the hooks the rule settling calls (rules/datalog/view_bridge_hooks.hpp). What it reads
// of a model is in bridge_model.hpp, a rule's SQL in rule_body_sql.hpp, what it can keep in
// bridge_eligibility.hpp.
#include "kelvo/rules/fivm/bridge.hpp"
#include "kelvo/rules/fivm/bridge_eligibility.hpp"
#include "kelvo/rules/fivm/bridge_model.hpp"
#include "kelvo/rules/fivm/rule_body_sql.hpp"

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

namespace kelvo::fivm_bridge {

namespace {

// -- registration and copy-back ------------------------------------------------------------------------

// The bridge's own record on a model, kept in the model's instance dictionary: made empty the first
// time it is asked for.
template <class Made>
Made model_record(nb::handle model, const char *name) {
	// A field holding None counts as absent. The object returned is the one stored on the model,
	// so whatever callers add to it is there at the next sync.
	nb::object found = own_field(model, name);
	if (found.is_valid() && !found.is_none()) {
		return nb::borrow<Made>(found);
	}
	Made made;
	nb::setattr(model, name, made);
	return made;
}

// Names of the views whose registration ran to its end. A name is added as the last step, so a
// registration that failed midway is tried again at the next sync.
nb::set registered_memo(nb::handle model) {
	return model_record<nb::set>(model, "_fivm_bridge_registered");
}

// Each base table the view's rules read gets its rows in one statement; the tables stay as they are.
void load_view_tables(nb::handle model, const std::string &view, const std::string &payload_column = "") {
	// The engine answers with one row of one column, the list of tables the view reads, so every
	// rule must be registered with the view before this is asked. An empty payload column is
	// passed on as None.
	nb::object con = model_con(model);
	nb::object tables = fetch_all_on_model(model, "SELECT vesk_fivm_view_tables(?)", nb::make_tuple(view))[0][0];
	for (nb::handle t : tables) {
		fivm_bulk_load(con, view, text_of(t),
		               payload_column.empty() ? nb::none() : nb::object(nb::str(payload_column.c_str())));
	}
}

// A relation without a join table has no edges to load and is passed over silently.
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
	// Inside a caller's transaction the body runs bare: beginning, committing and rolling back
	// stay with the caller.
	if (in_transaction(model_con(model))) {
		body();
		return;
	}
	execute(model, "BEGIN TRANSACTION");
	try {
		body();
	} catch (nb::python_error &) {
		// An error from the rollback itself is swallowed, so the caller sees the one that caused
		// it.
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

// Brings the relation's table in line with the view, either by replacing all rows or by applying
// the changes since the last copy. The table and column names are spliced into the SQL as they
// are, so they must arrive quoted.
void copy_back_boolean(nb::handle model, const std::string &view, const std::string &t, const std::string &source,
                       const std::string &target) {
	nb::object con = model_con(model);
	nb::set ready = delta_ready(model);
	nb::str key(view.c_str());
	bool callers = in_transaction(con);
	bool was_ready = ready.contains(key);
	// Taken out before the record of changes is read, because reading it uses it up. If a later
	// statement fails, the view is still out of the set and the next call copies it whole.
	ready.discard(key);
	// The delta path needs both a table known to match the last record and a transaction of our
	// own. A first copy, a copy after a failure and a copy inside a caller's transaction each go
	// whole.
	bool whole = callers || !was_ready;
	if (whole) {
		// Taken first, though not needed: what changes after it is in the next record.
		fetch_all_on_model(model, "SELECT count(*) FROM vesk_fivm_view_changes(?);", nb::make_tuple(view));
		// Deletes and refills in one transaction, so a failed insert does not leave the table
		// empty. Without payload, the view's columns are matched to source and target by position.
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
		// The view's name is part of the table's name, so views do not overwrite each other's
		// changes, and OR REPLACE clears what an earlier copy may have left.
		execute(model,
		        "CREATE OR REPLACE TEMP TABLE " + changes +
		            " AS SELECT * FROM vesk_fivm_view_changes(?) AS c(s, d, change);",
		        nb::make_tuple(view));
		try {
			in_transaction_of(model, [&] {
				// Rows that went are removed before rows that came are added. With changes (a, b,
				// -1) and (a, c, 1), the pair a, b is deleted and a, c inserted. IS NOT DISTINCT
				// FROM lets a NULL key match a NULL key, which = would not.
				execute(model, "DELETE FROM " + t + " USING (SELECT s, d FROM " + changes +
				                   " WHERE change < 0) AS gone WHERE " + t + "." + source +
				                   " IS NOT DISTINCT FROM gone.s AND " + t + "." + target +
				                   " IS NOT DISTINCT FROM gone.d;");
				execute(model, "INSERT INTO " + t + " (" + source + ", " + target + ") SELECT s, d FROM " + changes +
				                   " WHERE change > 0;");
			});
		} catch (nb::python_error &) {
			// The changes table is dropped on failure too, and an error from that drop does not
			// hide the first one.
			guard_ordinary([&] { execute(model, "DROP TABLE IF EXISTS temp.main." + changes); },
			               [](nb::python_error &) {});
			throw;
		}
		execute(model, "DROP TABLE IF EXISTS temp.main." + changes);
	}
	// Under a caller's transaction the view stays out of the set, since a rollback could still
	// undo the rows just written.
	if (!callers) {
		ready.add(key);
	}
}

// Registers the relation's view the first time, then copies its rows back at every sync. Expects a
// relation with a join table and at least one rule that reads the relation itself.
void sync_boolean_relationship_bridge(nb::handle model, nb::handle relation, nb::handle rules, nb::set registered) {
	JoinTable *jt = join_table_of(relation);
	std::string table = jt->table_name;
	std::string view = fivm_view_name(table);
	nb::object recursive = nb::none();
	nb::list base;
	// A rule that reads the relation it defines is the recursive one; the rules that do not read
	// it are base rules.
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
	// The order matters: create the view with its recursive rule, add the base rules, load the
	// tables they all read, and only then note the view as registered.
	if (!registered.contains(view_text)) {
		nb::tuple aliases = rule_head_aliases(recursive);
		// Each end takes the SQL type of its concept's key, or VARCHAR when none is known.
		auto end_type = [](nb::handle alias) { return key_sql_type(referenced_concept(alias)).value_or("VARCHAR"); };
		std::string columns = quote_identifier(jt->source_key) + " " + end_type(aliases[0]) + ", " +
		                      quote_identifier(jt->target_key) + " " + end_type(aliases[1]);
		// The compiled body reads the relation's physical table. Pointing that at the view makes
		// the recursion feed on the view's own rows rather than on a table that is filled only at
		// copy-back.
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

// Runs the base rule's body and returns the key of each instance that its first consequence would
// write to. The query runs on the model it belongs to.
nb::list matching_keys(nb::handle base_rule) {
	nb::object node = call_concept_ref(relationship_call(first_consequence(base_rule)));
	nb::object query = rule_query(base_rule);
	nb::list keys;
	for (nb::handle row : fetch_all_on_model(query_of(query).model, body_keys_sql(query, {node}))) {
		keys.append(row[0]);
	}
	return keys;
}

// Feeds one entry into the view for each matching key, with the rule's constant as payload. Key
// and constant are both passed as text, the key in a list of one because the view has a single key
// column.
void seed_constant_base_rule(nb::handle model, const std::string &view, nb::handle base_rule) {
	nb::object constant = consequence_target(first_consequence(base_rule));
	for (nb::handle key : matching_keys(base_rule)) {
		nb::list one;
		one.append(str_of(key));
		fetch_all_on_model(model, "SELECT vesk_fivm_propagate(?, ?, 1, ?, ?);",
		                   nb::make_tuple(view, view, one, str_of(constant)));
	}
}

// Merges each rule's constant into the column for the keys it matches, using the semiring's
// addition. Tropical with constant 3 turns 7 into LEAST(7, 3) = 3 and NULL into LEAST(infinity, 3)
// = 3; any other semiring turns 5 into 5 + 3 = 8 and NULL into 0 + 3 = 3.
void apply_constant_base_rules_to_column(nb::handle model, nb::handle base_rules, const std::string &node_table,
                                         const std::string &pk_col, const std::string &prop_col,
                                         const std::string &semiring) {
	std::string c = quote_identifier(prop_col);
	bool tropical = semiring == "tropical";
	std::string assignment = tropical ? c + " = LEAST(COALESCE(" + c + ", ?), ?)" : c + " = COALESCE(" + c + ", ?) + ?";
	// The zero of the addition, which stands in for NULL so that an unset row ends up with the
	// constant alone.
	nb::object fallback = tropical ? nb::float_(std::numeric_limits<double>::infinity()) : nb::float_(0.0);
	for (nb::handle rule : base_rules) {
		nb::list keys = matching_keys(rule);
		// With no keys the list would be empty, and IN () is not valid SQL.
		if (nb::len(keys) == 0) {
			continue;
		}
		std::string marks;
		nb::list params;
		// Parameters follow the order of the marks in the statement: the fallback, the constant,
		// then one per key. Three keys give "?, ?, ?".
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
	// Keeps the entries of other views on the same table and drops those of this view, so a retry
	// does not list it twice. The returned list is the one held in meta, so the caller's appends
	// are recorded without storing it again.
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

// Keeps a property whose value is carried along the edges of a join table. The view is registered
// once; at every sync the property's column is rebuilt from it. Does nothing when the rules do not
// qualify.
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
		// One step of the recursion: a key already in the view, matched to an edge's source,
		// yields that edge's target. No weight appears here; it comes in as the payload column
		// when the edges are loaded.
		std::string sql = "SELECT e." + quote_identifier(jt->target_key) + " FROM " + quote_identifier(view) +
		                  " AS p1 JOIN " + quote_identifier(jt->table_name) + " AS e ON e." +
		                  quote_identifier(jt->source_key) + " = p1." + quote_identifier(pk);
		fetch_all_on_model(model, "SELECT vesk_create_incremental_view_recursive(?, ?, ?, ?);",
		                   nb::make_tuple(view, columns, sql, semiring));
		// Both records are keyed by lower-case table name: the first lists, for an edge table, the
		// views it feeds and their weight column; the second lists, for a node table, the
		// constants its base rules seed.
		nb::dict weighted = model_record<nb::dict>(model, "_fivm_weighted_bridge_meta");
		nb::dict reseed = model_record<nb::dict>(model, "_fivm_base_rule_reseed_meta");
		nb::list edges = meta_list(weighted, lower_ascii(jt->table_name), view);
		nb::dict entry;
		entry["fivm_name"] = view_text;
		entry["weight_col"] = info["weight_col"];
		edges.append(entry);
		nb::list seeds = meta_list(reseed, lower_ascii(node_table), view);
		// Each base rule both seeds the view now and leaves a reseed entry with the key column,
		// filter and payload that describe the same seeding.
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
	// Clearing, copying and merging the constants share one transaction, so a failure leaves the
	// old values in place.
	in_transaction_of(model, [&] {
		// Cleared first, so a node that the view no longer holds ends as NULL instead of keeping
		// its old value. It also stops additive constants from piling up over repeated syncs.
		execute(model, "UPDATE " + t + " SET " + c + " = NULL;");
		// The alias names two columns, the key and the payload, which fits because the view is
		// created with a single key column.
		execute(model,
		        "UPDATE " + t + " SET " + c +
		            " = fivm.payload FROM (SELECT * FROM vesk_fivm_view(?)) AS fivm(pk_val, " + "payload) WHERE " + t +
		            "." + quote_identifier(pk) + " = fivm.pk_val;",
		        nb::make_tuple(view));
		// Has to follow the copy, which would otherwise overwrite the merged constants.
		apply_constant_base_rules_to_column(model, base_rules, node_table, pk, prop_col, semiring);
	});
}

void sync_fivm_bridge(nb::handle model, nb::handle eligible) {
	if (eligible.is_none() || nb::len(eligible) == 0) {
		return;
	}
	// Rules and memo are fetched once for the pass, and the memo is shared by all the relations
	// synced in it.
	nb::dict defining = defining_rules(model);
	nb::set registered = registered_memo(model);
	for (nb::handle relation : eligible) {
		nb::list rules = defining_of(defining, relation);
		// Relationships are kept as boolean views and properties as weighted ones; anything else
		// in the set is passed over.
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

// Looks the entry up in the module at each call. While it is still the function bound here, the
// C++ function is called directly; a replacement set from Python is called as a Python object.
nb::object eligible_relations_hook(nb::handle model) {
	nb::object entry = module_attr(kFivmBridgeModule, "get_fivm_eligible_relations");
	return entry.ptr() == bound_eligible ? get_fivm_eligible_relations(model) : entry(model);
}

// Same choice as in eligible_relations_hook, for the sync entry.
void sync_bridge_hook(nb::handle model, nb::handle eligible) {
	nb::object entry = module_attr(kFivmBridgeModule, "sync_fivm_bridge");
	if (entry.ptr() == bound_sync) {
		sync_fivm_bridge(model, eligible);
	} else {
		entry(model, eligible);
	}
}

} // namespace

} // namespace kelvo::fivm_bridge

namespace kelvo {

void bind_bridge(nb::module_ &) {
	using namespace fivm_bridge;
	nb::module_ m = submodule(kFivmBridgeModule);
	m.attr("_FIVM_PREFIX") = kPrefix;
	m.attr("quote_identifier") = module_attr("kelvo_duckdb.loader_helpers", "quote_identifier");
	m.def("get_fivm_eligible_relations", &get_fivm_eligible_relations, "model"_a.none());
	m.def("sync_fivm_bridge", &sync_fivm_bridge, "model"_a.none(), "eligible_relations"_a.none());
	// Release without a matching decref keeps both functions alive even after the module attribute
	// is replaced. Otherwise their addresses could be reused by another object, and the pointer
	// comparison in the hooks would match wrongly.
	bound_eligible = nb::object(m.attr("get_fivm_eligible_relations")).release().ptr();
	bound_sync = nb::object(m.attr("sync_fivm_bridge")).release().ptr();
	// Installed after the bound entries are set, since the hooks compare against them.
	ViewBridgeHooks hooks;
	hooks.eligible_relations = &eligible_relations_hook;
	hooks.sync_bridge = &sync_bridge_hook;
	install_hooks(hooks);
	// The bridge's inner steps, also callable from Python under underscored names. The hooks do
	// not look these up, so replacing one in the module does not change what sync_fivm_bridge
	// runs.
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
		    // A falsy weight column, such as an empty string, is treated like None, so the edges
		    // load without a weight.
		    backfill_base_relation(model, view, relation,
			                       weight_col.is_none() || !truthy(weight_col) ? nb::handle(nb::none()) : weight_col);
	    },
	    "model"_a.none(), "fivm_name"_a, "relation"_a.none(), "weight_col"_a.none() = nb::none());
	m.def("_seed_constant_base_rule", &seed_constant_base_rule, "model"_a.none(), "fivm_name"_a, "base_rule"_a.none());
	m.def("_apply_constant_base_rules_to_column", &apply_constant_base_rules_to_column, "model"_a.none(),
	      "base_rules"_a.none(), "node_table"_a, "pk_col"_a, "prop_col"_a, "semiring_name"_a);
}

} // namespace kelvo
