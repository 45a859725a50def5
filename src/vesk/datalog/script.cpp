#include "vesk/datalog/script.hpp"

#include "vesk/common/sql_text.hpp"
#include "vesk/compile/compile.hpp"
#include "vesk/datalog/script_parts.hpp"

#include <algorithm>
#include <set>

namespace vesk::datalog {

std::string provenance_table_name(const std::string &relation_key) {
	return "__vesk_derived__" + relation_key;
}

std::string new_set(size_t relation) {
	return quote_identifier("__vesk_new_" + std::to_string(relation + 1));
}

std::string setting(const char *name) {
	return "current_setting(" + quote_literal(name) + ")";
}

std::string message(const std::string &text) {
	return quote_literal(text);
}

std::string target_rows(const Program &p, const Rule &rule, const Target &target, const std::string &binding_sql) {
	const Relation &r = p.relations[target.relation];
	std::string select, where;
	auto condition = [&](const std::string &c) { where += (where.empty() ? " WHERE " : " AND ") + c; };
	if (target.route) {
		condition("(" + *target.route + ")");
	}
	for (size_t i = 0; i < r.columns.size(); ++i) {
		auto v = target.values.find(r.columns[i]);
		std::string sql = v == target.values.end() ? "NULL" : v->second;
		select += (i ? ", " : "") + sql + " AS " + quote_identifier(r.columns[i]);
		bool required = i < r.key_count || r.kind == Relation::Kind::Column;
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
	std::vector<std::string> compiled(p.rules.size());
	for (size_t ri : s.rules) {
		compiled[ri] = compile_rule_query(p.rules[ri].query, p.catalog).sql;
	}
	for (size_t rel : s.relations) {
		std::string derived;
		for (size_t ri : s.rules) {
			for (const auto &t : p.rules[ri].targets) {
				if (t.relation == rel) {
					derived += (derived.empty() ? "" : " UNION ALL ") + target_rows(p, p.rules[ri], t, compiled[ri]);
				}
			}
		}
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
	return "run";
}

namespace {

Program program_of(const catalog::Catalog &catalog, const std::vector<RegisteredRule> &rules) {
	Program p{catalog, {}, {}, {}};
	for (const auto &r : rules) {
		p.rules.push_back(resolve_rule(catalog, r.parsed, p.relations));
	}
	p.strata = stratify(p.relations, p.rules);
	return p;
}

std::vector<Statement> script_of(const Program &p) {
	std::vector<Statement> out;
	auto run = [&](std::string sql) { out.push_back({std::move(sql), Statement::Kind::Run}); };
	auto drop = [&](const std::string &table) {
		out.push_back({"DROP TABLE IF EXISTS " + table, Statement::Kind::Cleanup});
	};
	for (auto &sql : provenance_tables(p)) {
		run(std::move(sql));
	}
	for (const auto &s : p.strata) {
		if (s.rules.empty()) {
			continue;
		}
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
		std::stable_partition(order.begin(), order.end(),
		                      [&](size_t r) { return p.relations[r].kind == Relation::Kind::Entity; });
		for (size_t rel : order) {
			for (auto &sql : write_back(p, rel)) {
				run(std::move(sql));
			}
		}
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
	std::set<std::string> names;
	for (const auto &rule : p.rules) {
		for (const auto &t : rule.targets) {
			names.insert(provenance_table_name(p.relations[t.relation].key));
		}
	}
	out.provenance.assign(names.begin(), names.end());
	p.fresh = true;
	out.fresh = script_of(p);
	return out;
}

const std::vector<Statement> &Evaluation::where(const std::set<std::string, std::less<>> &existing) const {
	for (const auto &name : provenance) {
		if (existing.count(name)) {
			return any;
		}
	}
	return fresh;
}

} // namespace vesk::datalog
