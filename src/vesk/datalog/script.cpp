/*
 * Turns the registered rules into the ordered SQL statements of one run. program_of resolves the
 * rules and groups them into strata; script_of then walks the strata in order, creating each one's
 * new sets, checking them and only then writing them back, with clean-ups after. target_rows and
 * base_rows build the row queries the sets are made from. evaluation runs script_of twice over one
 * Program, the second time with `fresh` set, and Evaluation::where picks between the two results.
 */
#include "vesk/datalog/script.hpp"

#include "vesk/common/sql_text.hpp"
#include "vesk/compile/block.hpp"
#include "vesk/compile/compile.hpp"
#include "vesk/compile/error.hpp"
#include "vesk/datalog/script_parts.hpp"
#include "vesk/datalog/text.hpp"

#include <algorithm>
#include <set>

namespace vesk::datalog {

// Returned unquoted: base_rows quotes it for SQL, while evaluation keeps it raw so that it can be
// compared with the names of existing tables.
std::string provenance_table_name(const std::string &relation_key) {
	return "__vesk_derived__" + relation_key;
}

// Numbered from 1, so relation 0 gets __vesk_new_1. The result is already quoted and goes into
// statements as it stands.
std::string new_set(size_t relation) {
	return quote_identifier("__vesk_new_" + std::to_string(relation + 1));
}

std::string setting(const char *name) {
	return "current_setting(" + quote_literal(name) + ")";
}

std::string message(const std::string &text) {
	return quote_literal(text);
}

// The binding query's columns are renamed by position through the alias list after kBindingAlias,
// so rule.columns must keep the order of the compiled select list. The route and the target's
// values are SQL over those names.
std::string target_rows(const Program &p, const Rule &rule, const Target &target, const std::string &binding_sql) {
	const Relation &r = p.relations[target.relation];
	std::string select, where;
	auto condition = [&](const std::string &c) { where += (where.empty() ? " WHERE " : " AND ") + c; };
	if (target.route) {
		condition("(" + *target.route + ")");
	}
	for (size_t i = 0; i < r.columns.size(); ++i) {
		// A column without a value becomes NULL. If it is also required, the condition reads (NULL
		// IS NOT NULL) and this target yields no rows.
		auto v = target.values.find(r.columns[i]);
		std::string sql = v == target.values.end() ? "NULL" : v->second;
		select += (i ? ", " : "") + sql + " AS " + quote_identifier(r.columns[i]);
		bool required = i < r.key_count || r.kind == Relation::Kind::Column;
		// An entity's key columns past entity_keys may be NULL: with key_count 3 and two
		// entity_keys, the column at position 2 gets no condition.
		if (required && r.kind == Relation::Kind::Entity && i >= r.entity_keys.size()) {
			required = false;
		}
		if (required) {
			condition("(" + sql + " IS NOT NULL)");
		}
	}
	std::string columns;
	for (size_t i = 0; i < rule.columns.size(); ++i) {
		columns += (i ? ", " : "") + quote_identifier(rule.columns[i]);
	}
	return "SELECT " + select + " FROM (" + binding_sql + ") AS " + quote_identifier(kBindingAlias) + "(" + columns +
	       ")" + where;
}

std::string base_rows(const Program &program, const Relation &r) {
	const std::string s = quote_identifier("__vesk_s");
	const std::string p = quote_identifier("__vesk_p");
	const std::string table = quote_identifier(r.table) + " AS " + s;
	const std::string provenance = quote_identifier(provenance_table_name(r.key)) + " AS " + p;
	if (r.kind == Relation::Kind::Column) {
		auto id = r.identity_sql(s);
		auto column = s + "." + quote_identifier(r.column);
		const std::string stored = "SELECT " + id + " AS \"k\", " + column + " AS \"v\" FROM " + table;
		// On a fresh run the provenance table does not exist, so the statement must not name it.
		if (program.fresh) {
			return stored + " WHERE (" + column + " IS NOT NULL)";
		}
		// A cell the engine overwrote holds a derived value; the stored one is its prior value. Known
		// cells are read apart from overwritten ones, so that no row without a value meets the
		// provenance table: before the first run none has a value, after it most are overwritten and
		// few had a prior one.
		return stored + " LEFT JOIN " + provenance + " ON (" + p + ".\"k\" = " + id + ") WHERE (" + column +
		       " IS NOT NULL) AND (" + p + ".\"k\" IS NULL) UNION ALL SELECT " + p + ".\"k\", " + p +
		       ".\"prior\" FROM " + provenance + " INNER JOIN " + table + " ON (" + p + ".\"k\" = " + id + ") WHERE (" +
		       p + ".\"prior\" IS NOT NULL)";
	}
	std::string cols, match;
	for (size_t i = 0; i < r.columns.size(); ++i) {
		cols += (i ? ", " : "") + s + "." + quote_identifier(r.columns[i]);
	}
	if (program.fresh) {
		return "SELECT " + cols + " FROM " + table;
	}
	// A stored row counts as derived when its whole key equals that of a provenance row; the other
	// columns play no part.
	for (size_t i = 0; i < r.key_count; ++i) {
		auto c = quote_identifier(r.columns[i]);
		match += (i ? " AND " : "") + ("(" + p + "." + c + " = " + s + "." + c + ")");
	}
	return "SELECT " + cols + " FROM " + table + " WHERE (NOT EXISTS (SELECT 1 FROM " + provenance + " WHERE " + match +
	       "))";
}

namespace {

// A non-recursive component: each relation's rows from every target of its writers.
std::vector<std::string> plain_stratum(const Program &p, const Stratum &s) {
	std::vector<std::string> out;
	// Indexed by the program-wide rule number, so entries of rules outside this stratum stay
	// empty. Each rule is compiled once, however many targets reuse its SQL.
	std::vector<std::string> compiled(p.rules.size());
	for (size_t ri : s.rules) {
		compiled[ri] = compile_rule_query(p.rules[ri].query, p.catalog).sql;
	}
	for (size_t rel : s.relations) {
		std::string derived;
		for (size_t ri : s.rules) {
			// One rule may write the same relation through several targets. UNION ALL keeps
			// duplicate keys, which resolved_set reduces to one row each. `derived` cannot stay
			// empty, because stratify puts a relation in a stratum only together with the rules
			// that write it.
			for (const auto &t : p.rules[ri].targets) {
				if (t.relation == rel) {
					derived += (derived.empty() ? "" : " UNION ALL ") + target_rows(p, p.rules[ri], t, compiled[ri]);
				}
			}
		}
		// resolved_set expects a refusal column on its input; plain rows carry none, hence a typed
		// NULL.
		derived = "SELECT *, CAST(NULL AS VARCHAR) AS " + quote_identifier(kRefusal) + " FROM (" + derived +
		          ") AS \"__vesk_t\"";
		out.push_back(resolved_set(p, s, rel, derived, false));
	}
	return out;
}

} // namespace

const char *kind_name(Statement::Kind kind) {
	switch (kind) {
	case Statement::Kind::Run:
		return "run";
	case Statement::Kind::Check:
		return "check";
	case Statement::Kind::Cleanup:
		return "cleanup";
	}
	// Reached only when `kind` holds a value outside the enumerators.
	return "run";
}

namespace {

// The Program keeps a reference to the catalog, which must outlive it. All rules are resolved
// before stratify runs, since a later rule may write a relation that an earlier one reads.
Program program_of(const catalog::Catalog &catalog, const std::vector<RegisteredRule> &rules) {
	Program p{catalog, {}, {}, {}};
	for (const auto &r : rules) {
		p.rules.push_back(resolve_rule(catalog, r.parsed, p.relations));
	}
	p.strata = stratify(p.relations, p.rules);
	return p;
}

// A link given a middle participant reads or writes its bridge's middle column, which only a
// bridge of three roles has, and which the catalog does not describe. The program's first check
// looks for each such column, so a rule over a bridge of two roles is refused by name before
// anything runs, instead of every evaluation failing on a column the database cannot find.
std::optional<std::string> middle_columns_check(const Program &p) {
	std::vector<std::string> tests;
	std::set<std::string> seen;
	auto need = [&](const Rule &rule, const Relation &r, bool reads) {
		// One test per rule and relation. Targets are looked at before reads, so a rule that does
		// both is reported as giving the link.
		if (r.kind != Relation::Kind::Bridge || !seen.insert(rule.name + "\x01" + r.key).second) {
			return;
		}
		// Only the part after the last dot is compared with table_name: "s.t" is looked up as "t".
		const std::string table = r.table.substr(r.table.rfind('.') == std::string::npos ? 0 : r.table.rfind('.') + 1);
		// Without an ELSE the CASE is NULL when the column exists, so the coalesce below returns
		// the first failing test's message, or NULL when all pass.
		tests.push_back("CASE WHEN NOT EXISTS (SELECT 1 FROM duckdb_columns() WHERE (lower(table_name) = lower(" +
		                quote_literal(table) + ")) AND (column_name = " + quote_literal(compile::kMiddleColumn) +
		                ")) THEN " +
		                message("vesk: datalog rule '" + compile::shown(rule.name) + "' " +
		                        (reads ? "reads " + r.path + " with" : "gives " + r.path) +
		                        " a middle participant, which its bridge " + r.table + " does not hold (it has no " +
		                        "column " + compile::kMiddleColumn +
		                        "): only a relationship of three roles links a source to a middle and a target") +
		                " END");
	};
	for (const auto &rule : p.rules) {
		for (const auto &t : rule.targets) {
			if (t.values.count(compile::kMiddleColumn)) {
				need(rule, p.relations[t.relation], false);
			}
		}
		const Aliases aliases = aliases_of(rule.query);
		std::vector<const nodetext::Node *> stack{&rule.query};
		while (!stack.empty()) {
			const nodetext::Node *n = stack.back();
			stack.pop_back();
			for (const auto &c : n->children) {
				stack.push_back(&c);
			}
			size_t targets = 0;
			for (const auto &c : n->children) {
				// Only a call with at least two CONSTANT children is taken to have a middle
				// participant.
				targets += c.is(nodetext::Kind::CONSTANT) ? 1 : 0;
			}
			auto source = aliases.find(n->value.text);
			if (!n->is(nodetext::Kind::RELATIONSHIP_CALL) || targets < 2 || source == aliases.end()) {
				continue;
			}
			if (auto r = member_relation(p.catalog, source->second, n->name.text, true)) {
				need(rule, *r, true);
			}
		}
	}
	if (tests.empty()) {
		return std::nullopt;
	}
	return "SELECT coalesce(" + join(tests, ", ") + ") AS " + quote_identifier(kRefusal);
}

std::vector<Statement> script_of(const Program &p) {
	std::vector<Statement> out;
	auto run = [&](std::string sql) { out.push_back({std::move(sql), Statement::Kind::Run}); };
	if (auto middle = middle_columns_check(p)) {
		out.push_back({std::move(*middle), Statement::Kind::Check});
	}
	auto drop = [&](const std::string &table) {
		out.push_back({"DROP TABLE IF EXISTS " + table, Statement::Kind::Cleanup});
	};
	// These come before any stratum because base_rows reads the provenance tables unless the run
	// is fresh.
	for (auto &sql : provenance_tables(p)) {
		run(std::move(sql));
	}
	for (const auto &s : p.strata) {
		if (s.rules.empty()) {
			continue;
		}
		// A single relation can read the recursion's working table within the same statement.
		// Several relations need one statement each, and a WITH table is gone after its own, so
		// the rows are first kept in a temporary table that each of them reads.
		if (s.recursive && s.relations.size() == 1) {
			auto rows = recursive_query(p, s, stratum_rows(p, s, 0, kWorkTable));
			run(resolved_set(p, s, s.relations[0], rows, true));
		} else if (s.recursive) {
			run("CREATE OR REPLACE TEMP TABLE " + quote_identifier(kStratumTable) + " AS " +
			    recursive_query(p, s, "SELECT * FROM " + quote_identifier(kWorkTable)));
			for (size_t j = 0; j < s.relations.size(); ++j) {
				run(resolved_set(p, s, s.relations[j], stratum_rows(p, s, j, kStratumTable), true));
			}
			drop(quote_identifier(kStratumTable));
		} else {
			for (auto &sql : plain_stratum(p, s)) {
				run(std::move(sql));
			}
		}
		out.push_back({stratum_check(p, s), Statement::Kind::Check});
		// New entities first: the other relations of the component may hold rows about them.
		auto order = s.relations;
		// Stable, so relations otherwise keep their ascending order: 1, 4, 6 with 4 an entity
		// becomes 4, 1, 6.
		std::stable_partition(order.begin(), order.end(),
		                      [&](size_t r) { return p.relations[r].kind == Relation::Kind::Entity; });
		for (size_t rel : order) {
			for (auto &sql : write_back(p, rel)) {
				run(std::move(sql));
			}
		}
		// As clean-ups these also run after a refusal, when some sets may never have been created;
		// IF EXISTS lets them pass.
		for (size_t rel : s.relations) {
			drop(new_set(rel));
		}
	}
	return out;
}

} // namespace

std::vector<Statement> evaluation_script(const catalog::Catalog &catalog, const std::vector<RegisteredRule> &rules) {
	return script_of(program_of(catalog, rules));
}

Evaluation evaluation(const catalog::Catalog &catalog, const std::vector<RegisteredRule> &rules) {
	Program p = program_of(catalog, rules);
	Evaluation out;
	out.any = script_of(p);
	// The set removes repeats when several targets write one relation, and gives the sorted order
	// the field promises.
	std::set<std::string> names;
	for (const auto &rule : p.rules) {
		for (const auto &t : rule.targets) {
			names.insert(provenance_table_name(p.relations[t.relation].key));
		}
	}
	out.provenance.assign(names.begin(), names.end());
	// Set only after `any` is built. Relations, rules and strata do not depend on the flag, so the
	// same Program serves both scripts.
	p.fresh = true;
	out.fresh = script_of(p);
	return out;
}

// A single existing table is enough to need `any`, as the engine may own rows there. The reference
// points into this Evaluation and must not outlive it.
const std::vector<Statement> &Evaluation::where(const std::set<std::string, std::less<>> &existing) const {
	for (const auto &name : provenance) {
		if (existing.count(name)) {
			return any;
		}
	}
	return fresh;
}

} // namespace vesk::datalog
