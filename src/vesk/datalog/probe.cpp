/*
 * Turns one datalog rule into a SELECT whose column types a database can report, and later judges
 * those reported types. Both entry points resolve the rule afresh through the same helper, so the
 * check walks targets and columns in the order the probe wrote them. For a written column that
 * order is the rule's value, then the stored value, and the two functions must keep to it
 * together. A rule without targets still yields one column, which the count check allows for.
 */
#include "vesk/datalog/probe.hpp"

#include "vesk/common/error.hpp"
#include "vesk/common/sql_text.hpp"
#include "vesk/compile/compile.hpp"
#include "vesk/compile/error.hpp"
#include "vesk/datalog/script_parts.hpp"

#include "vesk/datalog/text.hpp"

namespace vesk::datalog {

namespace {

// The probe's rule alone, resolved as an evaluation resolves it.
struct Probed {
	Program program;
	std::string binding_sql;
};

// Resolves the rule into an otherwise empty program, so it sits at index 0 and its targets'
// relation numbers index this program's own list. binding_sql stays empty when there are no
// targets; rule_probe returns before it would use it.
Probed probed(const catalog::Catalog &catalog, const RuleText &text) {
	Probed out{Program{catalog, {}, {}, {}}, {}};
	out.program.rules.push_back(resolve_rule(catalog, text, out.program.relations));
	const Rule &rule = out.program.rules[0];
	if (!rule.targets.empty()) {
		out.binding_sql = compile_rule_query(rule.query, catalog).sql;
	}
	return out;
}

// The stored rows of a relation as its columns, the shape its write-back compares with.
std::string stored_rows(const Relation &r) {
	const auto s = quote_identifier("__vesk_s");
	std::vector<std::string> cols;
	if (r.kind == Relation::Kind::Column) {
		// rule_probe selects these by the names in r.columns, so for a Column relation the aliases
		// k and v have to match them.
		cols = {r.identity_sql(s) + " AS \"k\"", s + "." + quote_identifier(r.column) + " AS \"v\""};
	} else {
		for (const auto &c : r.columns) {
			cols.push_back(s + "." + quote_identifier(c));
		}
	}
	return "SELECT " + join(cols, ", ") + " FROM " + quote_identifier(r.table) + " AS " + s;
}

bool is_text_type(const std::string &type) {
	return type == "VARCHAR" || type.rfind("VARCHAR(", 0) == 0;
}

bool takes_no_text(const std::string &type) {
	static const char *const kNumbers[] = {"TINYINT",  "SMALLINT",  "INTEGER",  "BIGINT",  "HUGEINT",
	                                       "UTINYINT", "USMALLINT", "UINTEGER", "UBIGINT", "UHUGEINT",
	                                       "FLOAT",    "DOUBLE",    "BOOLEAN"};
	for (const char *n : kNumbers) {
		if (type == n) {
			return true;
		}
	}
	// DECIMAL is matched by prefix because its name carries width and scale, as in DECIMAL(18,3);
	// the names above must match whole, so INTEGER[] is not taken for a number.
	return type.rfind("DECIMAL", 0) == 0;
}

} // namespace

std::string rule_probe(const catalog::Catalog &catalog, const RuleText &text) {
	Probed p = probed(catalog, text);
	const Rule &rule = p.program.rules[0];
	if (rule.targets.empty()) {
		return "SELECT NULL AS \"nothing\" WHERE FALSE";
	}
	// Each side binds in a CTE of its own, where nothing outside it can stand in for a column.
	std::vector<std::string> select, ctes, from;
	for (size_t i = 0; i < rule.targets.size(); ++i) {
		const Target &t = rule.targets[i];
		const Relation &r = p.program.relations[t.relation];
		const auto n = quote_identifier("__vesk_n" + std::to_string(i + 1));
		const auto s = quote_identifier("__vesk_s" + std::to_string(i + 1));
		for (size_t c = 0; c < r.columns.size(); ++c) {
			const auto col = quote_identifier(r.columns[c]);
			// Numbers start at 1: the third column of the second target comes out as v2_3 and
			// s2_3, which stays unique when two targets write the same relation.
			const auto tag = std::to_string(i + 1) + "_" + std::to_string(c + 1);
			select.push_back(n + "." + col + " AS " + quote_identifier("v" + tag));
			select.push_back(s + "." + col + " AS " + quote_identifier("s" + tag));
		}
		ctes.push_back(n + " AS (" + target_rows(p.program, rule, t, p.binding_sql) + ")");
		ctes.push_back(s + " AS (" + stored_rows(r) + ")");
		from.push_back(n);
		from.push_back(s);
	}
	return "WITH " + join(ctes, ", ") + " SELECT " + join(select, ", ") + " FROM " + join(from, " CROSS JOIN ") +
	       " LIMIT 0";
}

void check_probe_types(const catalog::Catalog &catalog, const RuleText &text, const std::vector<std::string> &types) {
	Probed p = probed(catalog, text);
	const Rule &rule = p.program.rules[0];
	size_t expected = 0;
	for (const auto &t : rule.targets) {
		expected += 2 * p.program.relations[t.relation].columns.size();
	}
	auto refuse = [&](const std::string &what) {
		throw EngineError("vesk: datalog rule '" + compile::shown(text.name) + "' " + what);
	};
	// A rule with one target of two columns expects 4 types, and one without targets expects 1 for
	// the placeholder column. Passing this test is what keeps the unchecked indexing below in
	// range.
	if (types.size() != std::max<size_t>(expected, 1)) {
		refuse("was probed with " + std::to_string(types.size()) + " column types; its probe has " +
		       std::to_string(std::max<size_t>(expected, 1)) + " columns");
	}
	size_t at = 0;
	for (const auto &t : rule.targets) {
		const Relation &r = p.program.relations[t.relation];
		for (const auto &c : r.columns) {
			const auto &value = types[at++];
			const auto &stored = types[at++];
			if (is_text_type(value) && takes_no_text(stored)) {
				std::string where = r.kind == Relation::Kind::Column ? r.path : r.path + " (column " + c + ")";
				refuse("writes a text value (" + value + ") into " + where + ", whose column is " + stored +
				       "; its conversion would fail as the rows are written");
			}
		}
	}
}

} // namespace vesk::datalog
