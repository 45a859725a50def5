// A recursive component as one WITH RECURSIVE over a tagged union of its relations, one block of
// columns per relation. Without semirings and with every rule reading the component once, it is a
// UNION whose working table is each iteration's new rows (semi-naive by construction). A rule
// reading the component twice, or a relation whose derivations combine by MIN, MAX or OR, makes it
// USING KEY: a term per read takes that read from the last iteration's rows and the others from all
// rows so far (recurring.), and a candidate stays only when it is new or strictly better. A SUM
// relation recomputes every value from all rows so far until none moves by more than 1e-6,
// relatively.
//
// A limit reached ends the recursion instead of raising: the iteration's candidates come out as a
// marker row (a negative tag naming the relation and the limit, every column NULL; a lone relation
// keeps them in its iteration column), after which no term produces anything, and the component's
// rows carry the marker's message as their refusal.
#include "vesk/catalog/resolve.hpp"
#include "vesk/common/sql_text.hpp"
#include "vesk/compile/block.hpp"
#include "vesk/compile/compile.hpp"
#include "vesk/compile/error.hpp"
#include "vesk/datalog/script_parts.hpp"

#include "vesk/datalog/text.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace vesk::datalog {

namespace {

using nodetext::Node;

std::string q(const std::string &name) {
	return quote_identifier(name);
}

std::string block_column(size_t j, size_t c) {
	return q("c" + std::to_string(j + 1) + "_" + std::to_string(c));
}

enum class Mode { Union, Keyed, Naive };

constexpr char kTolerance[] = "1e-06";

// The limits a keyed iteration can reach; a marker's tag is -(8 j + limit) for local relation j.
enum Limit { kConverging = 1, kEndless = 2, kRows = 3, kOverflow = 4 };
constexpr int kLimitSpan = 8;

std::string marker_tag(size_t j, Limit limit) {
	return std::to_string(-static_cast<long long>(kLimitSpan * j + limit));
}

// A SUM relation whose semiring promises no convergence and whose value still moves after as many
// iterations as there are keys grows round a cycle of its data: nothing bounds it.
bool diverges_on_cycles(const Semiring &sr) {
	return sr.add == Semiring::Add::Sum && !sr.p_stable;
}

// A keyed run tests its limits every iteration because a cycle of its data might improve a value
// for ever. Where none can, each value only moves one way (MIN down, MAX up, OR to TRUE) and every
// improvement comes from a derivation that meets no key twice, of which there are finitely many:
// the run ends by itself. That holds for a value that is a component's MIN value plus terms never
// negative, a copy of one read, one computed from outside the component only (finitely many
// candidates per key), and anything under OR, which moves a key once. Whether the terms are never
// negative is a property of the stored rows, so it is a condition the statement tests as it runs.
class Settling {
public:
	// `computes`: a recursive rule computes its head's values.
	Settling(const Program &p, const Stratum &s, bool computes) : p_(p), s_(s), computes_(computes) {
	}

	// The conditions (SQL) under which no cycle can improve a value, or nullopt when one might.
	std::optional<std::vector<std::string>> conditions() {
		StratumReads probe(p_, s_, true);
		for (size_t ri : s_.rules) {
			if (probe.occurrences(ri) == 0) {
				continue; // it starts the run only
			}
			const Rule &rule = p_.rules[ri];
			auto aliases = aliases_of(rule.query);
			for (const auto &t : rule.targets) {
				auto j = local(t.relation);
				if (!j || !settles(rule, t, *j, aliases)) {
					return std::nullopt;
				}
			}
		}
		return conditions_;
	}

private:
	struct Read {
		enum class Kind { Other, ComponentValue, Component, Stored } kind = Kind::Other;
		size_t local = 0;                                         // ComponentValue: the relation
		std::vector<std::pair<std::string, std::string>> columns; // Stored: table and column per branch
	};

	std::optional<size_t> local(size_t relation) const {
		auto it = std::find(s_.relations.begin(), s_.relations.end(), relation);
		if (it == s_.relations.end()) {
			return std::nullopt;
		}
		return static_cast<size_t>(it - s_.relations.begin());
	}

	const Semiring *semiring(size_t j) const {
		const auto &sr = s_.semirings[j];
		return sr && p_.relations[s_.relations[j]].single_valued() ? &*sr : nullptr;
	}

	// What a COLUMN node reads: a value of the component, another column of it, or stored columns.
	Read classify(const Node &column, const Aliases &aliases) const {
		const auto &alias = column.value.text;
		auto bridge = bridge_alias(alias);
		bool through_bridge = !aliases.count(alias) && bridge;
		auto it = aliases.find(through_bridge ? bridge->first : alias);
		if (it == aliases.end()) {
			return {};
		}
		const std::string member = through_bridge ? bridge->second : column.name.text;
		Read out;
		bool component = false, stored = false;
		for (const auto &branch : catalog::read_branches(p_.catalog, it->second)) {
			auto r = member_relation(p_.catalog, branch, member);
			if (!r) {
				continue;
			}
			std::optional<size_t> j;
			if (auto known = p_.relations.find(r->key)) {
				j = local(*known);
			}
			std::optional<std::string> value; // the stored column the read gives
			if (!through_bridge && r->kind == Relation::Kind::Column) {
				value = j ? std::string("v") : r->column;
			} else if (!through_bridge && r->mapping.kind == catalog::Mapping::Kind::JV) {
				value = r->mapping.target_key;
			} else if (through_bridge && r->mapping.value_column == column.name.text) {
				value = r->mapping.value_column;
			}
			if (j) {
				bool same = !component || out.local == *j;
				component = true;
				out.kind = value && !stored && same ? Read::Kind::ComponentValue : Read::Kind::Component;
				out.local = *j;
			} else if (value && !component) {
				stored = true;
				out.kind = Read::Kind::Stored;
				out.columns.emplace_back(r->table, *value);
			} else {
				out.kind = component ? Read::Kind::Component : Read::Kind::Other;
				return out;
			}
		}
		return out;
	}

	void component_reads(const Node &n, const Aliases &aliases, std::vector<Read> &out) const {
		if (n.is(nodetext::Kind::COLUMN)) {
			auto r = classify(n, aliases);
			if (r.kind == Read::Kind::ComponentValue || r.kind == Read::Kind::Component) {
				out.push_back(std::move(r));
			}
		}
		for (const auto &c : n.children) {
			component_reads(c, aliases, out);
		}
	}

	static void summands(const Node &n, std::vector<const Node *> &out) {
		if (n.is(nodetext::Kind::OPERATION) && n.name.text == "+" && n.children.size() == 2) {
			summands(n.children[0], out);
			summands(n.children[1], out);
		} else {
			out.push_back(&n);
		}
	}

	static bool non_negative_literal(const Node &n) {
		const auto &text = n.value.text;
		if (!n.is(nodetext::Kind::CONSTANT) || !n.name.text.empty() || text.empty() ||
		    !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.')) {
			return false;
		}
		char *end = nullptr;
		double value = std::strtod(text.c_str(), &end);
		return end == text.c_str() + text.size() && value >= 0;
	}

	// The least value of each column a number that is not negative, or no value at all; read as
	// one aggregate, which a scan answers without a test per row.
	void never_negative(const Read &stored) {
		for (const auto &[table, column] : stored.columns) {
			auto least = "min(" + q(column) + ")";
			auto sql = "(SELECT ((typeof(" + least +
			           ") IN ('TINYINT', 'SMALLINT', 'INTEGER', 'BIGINT', 'HUGEINT', "
			           "'UTINYINT', 'USMALLINT', 'UINTEGER', 'UBIGINT', 'UHUGEINT', 'FLOAT', 'DOUBLE')) OR (typeof(" +
			           least + ") LIKE 'DECIMAL(%')) AND coalesce(TRY_CAST(" + least + " AS DOUBLE) >= 0, TRUE) FROM " +
			           q(table) + ")";
			if (std::find(conditions_.begin(), conditions_.end(), sql) == conditions_.end()) {
				conditions_.push_back(std::move(sql));
			}
		}
	}

	bool settles(const Rule &rule, const Target &t, size_t j, const Aliases &aliases) {
		const Semiring *sr = semiring(j);
		if (!sr) {
			return !computes_; // a relation of sets counts iterations where values are computed
		}
		if (sr->add == Semiring::Add::Or) {
			return true;
		}
		if (sr->add == Semiring::Add::Sum) {
			return false;
		}
		if (!t.value_projection) {
			return true; // an entity's identity
		}
		const Node *value = &rule.query.children.at(0).children.at(*t.value_projection);
		if (value->is(nodetext::Kind::FUNCTION_CALL) && compile::Block::is_aggregate_name(lower(value->name.text))) {
			if (lower(value->name.text) != (sr->add == Semiring::Add::Min ? "min" : "max") ||
			    value->children.size() != 1) {
				return false;
			}
			value = &value->children[0];
		}
		std::vector<Read> reads;
		component_reads(*value, aliases, reads);
		if (reads.empty() || value->is(nodetext::Kind::COLUMN)) {
			return true;
		}
		if (sr->add != Semiring::Add::Min) {
			return false;
		}
		std::vector<const Node *> terms;
		summands(*value, terms);
		size_t own = 0;
		for (const Node *term : terms) {
			if (non_negative_literal(*term)) {
				continue;
			}
			if (!term->is(nodetext::Kind::COLUMN)) {
				return false;
			}
			auto r = classify(*term, aliases);
			if (r.kind == Read::Kind::Stored) {
				never_negative(r);
			} else if (r.kind == Read::Kind::ComponentValue && semiring(r.local) &&
			           semiring(r.local)->add == Semiring::Add::Min) {
				++own;
			} else {
				return false;
			}
		}
		return own == 1;
	}

	const Program &p_;
	const Stratum &s_;
	bool computes_;
	std::vector<std::string> conditions_;
};

class Recursion {
public:
	Recursion(const Program &p, const Stratum &s) : p_(p), s_(s) {
		for (size_t j = 0; j < s.relations.size(); ++j) {
			const auto &sr = s.semirings[j];
			if (sr && rel(j).single_valued()) {
				mode_ = sr->add == Semiring::Add::Sum ? Mode::Naive : std::max(mode_, Mode::Keyed);
			}
		}
		StratumReads probe(p, s, true);
		for (size_t ri : s.rules) {
			bool recursive = probe.occurrences(ri) > 0;
			computes_ = computes_ || (recursive && p.rules[ri].computes_values);
			if (probe.occurrences(ri) > 1 || computes_) {
				mode_ = std::max(mode_, Mode::Keyed);
			}
		}
		if (mode_ == Mode::Keyed) {
			settling_ = Settling(p, s, computes_).conditions();
		}
	}

	bool keyed() const {
		return mode_ != Mode::Union;
	}

	// One relation's rows need no tag: its only other rows are markers, whose keys are NULL, read
	// only once the run has stopped, and whose limit and iteration their "it" holds,
	// -(4 it + limit), where a tag would take a column in every row.
	bool tagged() const {
		return tagged_rows(s_);
	}

	// Whether a row of the working table is a marker, its tag and the iteration it was made in.
	std::string is_marker() const {
		return tagged() ? "(\"t\" < 0)" : "(\"it\" < 0)";
	}
	std::string tag_of_row() const {
		return tagged() ? "\"t\"" : "(-((-\"it\") % " + std::to_string(kLimitSpan) + "))";
	}
	std::string iteration_of_marker() const {
		return tagged() ? "\"it\"" : "((-\"it\") // " + std::to_string(kLimitSpan) + ")";
	}

	// The rules that carry relation j round the recursion (all its writers when none reads the
	// component), as a limit's refusal names them.
	std::string carried_by(size_t j) const {
		StratumReads probe(p_, s_, true);
		std::vector<std::string> recursive, all;
		for (size_t ri : s_.rules) {
			const Rule &rule = p_.rules[ri];
			bool writes = std::any_of(rule.targets.begin(), rule.targets.end(),
			                          [&](const Target &t) { return t.relation == s_.relations[j]; });
			if (!writes) {
				continue;
			}
			std::string name = "'" + compile::shown(rule.name) + "'";
			all.push_back(name);
			if (probe.occurrences(ri) > 0) {
				recursive.push_back(name);
			}
		}
		const auto &names = recursive.empty() ? all : recursive;
		if (names.empty()) {
			return "";
		}
		return std::string(" (written by rule") + (names.size() > 1 ? "s " : " ") + join(names, ", ") + ")";
	}

	// The message of a marker row, by its tag; "it" is the iteration that reached the limit.
	std::string marker_message() const {
		const auto iterations = setting("vesk_datalog_max_iterations");
		std::string out = "CASE " + tag_of_row();
		for (size_t j = 0; j < s_.relations.size(); ++j) {
			const auto &sr = s_.semirings[j];
			std::string relation = "vesk: datalog relation " + rel(j).path;
			if (sr) {
				relation += " under semiring '" + sr->name + "'";
			}
			bool grows = sr && sr->add == Semiring::Add::Sum;
			const std::string rules = carried_by(j);
			out += " WHEN " + marker_tag(j, kConverging) + " THEN " + message(relation + " did not converge within ") +
			       " || " + iterations + " || " + message(" iterations (vesk_datalog_max_iterations)" + rules);
			out += " WHEN " + marker_tag(j, kEndless) + " THEN " +
			       message(relation + (grows ? " still grows after " : " still improves after ")) + " || CAST(" +
			       iteration_of_marker() + " AS VARCHAR) || " +
			       message((grows ? " iterations, more than it has keys: a cycle in its data grows it without end"
			                      : " iterations, more than it has keys: a cycle improves it without end") +
			               rules);
			out += " WHEN " + marker_tag(j, kOverflow) + " THEN " +
			       message(relation + " grows past the largest value of its type after ") + " || CAST(" +
			       iteration_of_marker() + " AS VARCHAR) || " +
			       message(" iterations: a cycle in its data grows it without end" + rules);
		}
		const auto rows = "CAST(CAST(" + setting("vesk_datalog_max_rows") + " AS BIGINT) AS VARCHAR)";
		out += " ELSE " + message("vesk: datalog rules derive more than ") + " || " + rows + " || " +
		       message(" rows (vesk_datalog_max_rows)") + " END";
		return out;
	}

	// Where no cycle can improve a value, the run needs no limits; where that holds only of some
	// data, the statement holds both runs, each starting only when the data is of its kind.
	std::string sql(const std::string &select) const {
		if (!settling_) {
			return run(select, true, {});
		}
		if (settling_->empty()) {
			return run(select, false, {});
		}
		auto holds = join(*settling_, " AND ");
		return "SELECT * FROM (" + run(select, false, holds) + ") AS \"__vesk_settled\" UNION ALL SELECT * FROM (" +
		       run(select, true, "NOT (" + holds + ")") + ") AS \"__vesk_limited\"";
	}

private:
	// `gate`: a condition the run starts only under, or empty.
	// A settled run counts no iterations: its working table, of its own name, has no "it", which the
	// rows `select` reads get as 0.
	std::string run(const std::string &select, bool limited, const std::string &gate) const {
		const std::string work = limited ? kWorkTable : kSettledTable;
		StratumReads reads(p_, s_, mode_ != Mode::Union, work);
		// Each rule's terms, compiled once: its rows with the reads of the component taken as the
		// mode asks, and whether they start the recursion or continue it.
		struct Term {
			size_t rule;
			std::string sql;
			bool anchor;
		};
		std::vector<Term> terms;
		for (size_t ri : s_.rules) {
			size_t k = reads.occurrences(ri);
			auto compile = [&](const std::vector<bool> &delta) {
				return compile_rule_query(reads.term(ri, delta), reads.catalog()).sql;
			};
			if (k == 0) {
				terms.push_back({ri, compile({}), true});
				if (mode_ == Mode::Naive) {
					terms.push_back({ri, terms.back().sql, false});
				}
			} else if (mode_ == Mode::Naive) {
				terms.push_back({ri, compile(std::vector<bool>(k, false)), false});
			} else {
				for (size_t i = 0; i < k; ++i) {
					std::vector<bool> delta(k, false);
					delta[i] = true;
					terms.push_back({ri, compile(delta), false});
				}
			}
		}
		std::vector<std::string> anchors, steps;
		for (size_t j = 0; j < s_.relations.size(); ++j) {
			std::vector<std::string> start{base_rows(p_, rel(j))}, next;
			bool one_per_key = true;
			for (const auto &t : terms) {
				for (const auto &target : p_.rules[t.rule].targets) {
					if (target.relation == s_.relations[j]) {
						(t.anchor ? start : next).push_back(target_rows(p_, p_.rules[t.rule], target, t.sql));
						one_per_key = one_per_key && (t.anchor || target.one_per_key);
					}
				}
			}
			anchors.push_back(pad(j, anchor(j, join(start, " UNION ALL ")), false, limited));
			if (!next.empty()) {
				steps.push_back(pad(j,
				                    step(j, join(next, " UNION ALL "), next.size() == 1 && one_per_key, limited, work),
				                    true, limited));
			}
		}
		std::vector<std::string> cols, keys;
		if (tagged()) {
			cols.push_back(q("t"));
			keys.push_back(q("t"));
		}
		for (size_t j = 0; j < s_.relations.size(); ++j) {
			const Relation &r = rel(j);
			size_t key_count = semiring(j) ? r.key_count : r.columns.size();
			for (size_t c = 0; c < r.columns.size(); ++c) {
				cols.push_back(block_column(j, c));
				if (c < key_count) {
					keys.push_back(block_column(j, c));
				}
			}
		}
		const auto w = q(work);
		std::string head = "WITH RECURSIVE " + w + "(" + join(cols, ", ");
		if (mode_ == Mode::Union) {
			head += ")";
		} else {
			head += std::string(limited ? ", \"it\"" : "") + ") USING KEY (" + join(keys, ", ") + ")";
		}
		if (steps.empty()) {
			steps.push_back("SELECT * FROM " + w + " WHERE FALSE"); // no read of the component was found
		}
		return head + " AS (SELECT * FROM (" + join(anchors, " UNION ALL ") + ") AS \"__vesk_anchor\"" +
		       (gate.empty() ? "" : " WHERE " + gate) + " UNION SELECT * FROM (" + join(steps, " UNION ALL ") +
		       ") AS \"__vesk_step\")" +
		       (work == kWorkTable
		            ? ""
					: ", " + q(kWorkTable) + " AS (SELECT *, CAST(0 AS BIGINT) AS \"it\" FROM " + w + ")") +
		       " " + select;
	}

	const Relation &rel(size_t j) const {
		return p_.relations[s_.relations[j]];
	}
	// The semiring combining a relation's values, when it has values to combine.
	const Semiring *semiring(size_t j) const {
		const auto &sr = s_.semirings[j];
		return sr && rel(j).single_valued() ? &*sr : nullptr;
	}

	std::vector<std::string> quoted_columns(size_t j, size_t from, size_t to, const std::string &alias = {}) const {
		std::vector<std::string> out;
		for (size_t c = from; c < to; ++c) {
			out.push_back((alias.empty() ? "" : alias + ".") + q(rel(j).columns[c]));
		}
		return out;
	}

	// One row per key: values combined by the semiring, or distinct rows.
	std::string combined(size_t j, const std::string &rows) const {
		const Relation &r = rel(j);
		if (const Semiring *sr = semiring(j)) {
			auto keys = quoted_columns(j, 0, r.key_count);
			auto v = q(r.columns[r.key_count]);
			const char *agg = sr->add == Semiring::Add::Min   ? "min"
			                  : sr->add == Semiring::Add::Max ? "max"
			                  : sr->add == Semiring::Add::Or  ? "bool_or"
			                                                  : "sum";
			return "SELECT " + join(keys, ", ") + ", " + agg + "(" + v + ") AS " + v + " FROM (" + rows +
			       ") AS \"__vesk_c\" GROUP BY " + join(keys, ", ");
		}
		return "SELECT DISTINCT * FROM (" + rows + ") AS \"__vesk_c\"";
	}

	std::string anchor(size_t j, const std::string &rows) const {
		return mode_ == Mode::Union ? rows : combined(j, rows);
	}

	// The rows of all iterations so far for relation j, as its columns.
	std::string so_far(size_t j, const std::string &work) const {
		std::vector<std::string> cols;
		for (size_t c = 0; c < rel(j).columns.size(); ++c) {
			cols.push_back(block_column(j, c) + " AS " + q(rel(j).columns[c]));
		}
		std::string rows = "SELECT " + join(cols, ", ") + " FROM recurring." + q(work);
		if (tagged()) {
			rows += " WHERE (\"t\" = " + std::to_string(j + 1) + ")";
		}
		return "(" + rows + ")";
	}

	// `grouped`: the rows hold one per key already, so they need no combining. `limited`: the
	// iteration tests the run's limits.
	std::string step(size_t j, const std::string &rows, bool grouped, bool limited, const std::string &work) const {
		if (mode_ == Mode::Union) {
			return rows;
		}
		const Relation &r = rel(j);
		const Semiring *sr = semiring(j);
		const std::string c = q("__vesk_n"), o = q("__vesk_o"), i = q("__vesk_i");
		std::string candidates = rows;
		if (sr && sr->add == Semiring::Add::Sum) {
			candidates += " UNION ALL " + base_rows(p_, r); // every value is recomputed: the stored one is a term
		}
		std::vector<std::string> same;
		size_t key_count = sr ? r.key_count : r.columns.size();
		for (size_t k = 0; k < key_count; ++k) {
			auto col = q(r.columns[k]);
			same.push_back("(" + o + "." + col + " = " + c + "." + col + ")");
		}
		// The limits read the iteration's own values, so they and the settings they compare with are
		// evaluated once per iteration, not per candidate.
		const std::string it = "\"it\"", keys_so_far = "\"n\"";
		const auto max_iterations = "CAST(" + setting("vesk_datalog_max_iterations") + " AS BIGINT)";
		// Without a cycle that keeps improving, no value moves after as many iterations as there
		// are keys.
		const auto endless = "(" + it + " > " + keys_so_far + " + 1)";
		std::vector<std::string> where;
		std::vector<std::pair<std::string, Limit>> limits{
		    {"(" + keys_so_far + " > CAST(" + setting("vesk_datalog_max_rows") + " AS BIGINT))", kRows}};
		if (!sr) {
			where.push_back("(NOT EXISTS (SELECT 1 FROM " + so_far(j, work) + " AS " + o + " WHERE " +
			                join(same, " AND ") + "))");
			if (computes_) {
				limits.emplace_back("(" + it + " > " + max_iterations + ")", kConverging);
			}
		} else {
			auto v = q(r.columns[r.key_count]);
			std::string old = o + "." + v, now = c + "." + v;
			std::string zero = sr->zero ? *sr->zero : std::string();
			if (sr->add == Semiring::Add::Sum) {
				auto was = "coalesce(" + old + ", " + (zero.empty() ? "0" : zero) + ")";
				// A value past the largest of its type moves no more by this test; it is kept, to
				// end the iteration with a marker below.
				where.push_back("((abs(" + now + " - " + was + ") > " + kTolerance + " * greatest(abs(" + now +
				                "), abs(" + was + ")))" + (limited ? " OR NOT isfinite(" + now + "))" : ")"));
				if (diverges_on_cycles(*sr)) {
					limits.emplace_back(endless, kEndless);
				}
				limits.emplace_back("(" + it + " > " + max_iterations + ")", kConverging);
			} else {
				const char *better = sr->add == Semiring::Add::Min ? " < " : " > ";
				where.push_back(zero.empty()
				                    ? "((" + o + "." + q(r.columns[0]) + " IS NULL) OR (" + now + better + old + "))"
									: "(" + now + better + "coalesce(" + old + ", " + zero + "))");
				limits.emplace_back(endless, kEndless);
			}
		}
		if (!grouped || (sr && sr->add == Semiring::Add::Sum)) {
			candidates = combined(j, candidates);
		}
		std::vector<std::string> over, tag;
		for (const auto &[condition, limit] : limits) {
			over.push_back(condition);
			tag.push_back(" WHEN " + condition + " THEN " +
			              (tagged()
			                   ? marker_tag(j, limit)
							   : "-(" + std::to_string(kLimitSpan) + " * " + it + " + " + std::to_string(limit) + ")"));
		}
		// The candidates are tested against the rows so far before they meet the iteration's values,
		// so the join with the rows so far holds only their own columns.
		std::string kept = "(" + candidates + ") AS " + c;
		if (sr) {
			kept += " LEFT JOIN " + so_far(j, work) + " AS " + o + " ON " + join(same, " AND ");
		}
		kept = "(SELECT " + c + ".* FROM " + kept + " WHERE " + join(where, " AND ") + ")";
		if (!limited) {
			return "SELECT " + c + ".*" + (tagged() ? ", " + std::to_string(j + 1) + " AS \"__vesk_t\"" : "") +
			       " FROM " + kept + " AS " + c;
		}
		// The iteration's number, how many rows the iterations so far hold, whether the last one
		// reached a limit (its marker stops every term: the run ends with this iteration), whether
		// this one reaches a limit and the tag its rows carry. Only the count reads all rows so far.
		// An empty working table stops the terms too: the recursion goes on while its step yields
		// rows, and over no rows the aggregates still give one, whose terms would recompute the rows
		// so far round after round until their values overflow.
		std::string from = kept + " AS " + c + " CROSS JOIN (SELECT *, (" + join(over, " OR ") +
		                   ") AS \"reached\", CASE" + join(tag, "") + " ELSE " +
		                   (tagged() ? std::to_string(j + 1) : it) +
		                   " END AS \"tag\" FROM (SELECT max(\"it\") + 1 AS \"it\", coalesce(bool_or" + is_marker() +
		                   ", TRUE) AS \"stop\" FROM " + q(kWorkTable) +
		                   ") CROSS JOIN (SELECT count(*) AS \"n\" FROM recurring." + q(kWorkTable) + ")) AS " + i;
		// A SUM value past the largest of its type (a double's infinity) ends the iteration too.
		std::string reached = i + ".\"reached\"", marker_tag_sql = i + ".\"tag\"";
		if (sr && sr->add == Semiring::Add::Sum) {
			const auto overflow = "bool_or(NOT isfinite(" + c + "." + q(r.columns[r.key_count]) + ")) OVER ()";
			const auto marker = tagged() ? marker_tag(j, kOverflow)
			                             : "-(" + std::to_string(kLimitSpan) + " * " + i + ".\"it\" + " +
			                                   std::to_string(kOverflow) + ")";
			marker_tag_sql = "CASE WHEN " + reached + " THEN " + marker_tag_sql + " WHEN " + overflow + " THEN " +
			                 marker + " ELSE " + marker_tag_sql + " END";
			reached = "(" + reached + " OR " + overflow + ")";
		}
		std::vector<std::string> cols;
		for (const auto &col : quoted_columns(j, 0, r.columns.size())) {
			cols.push_back("CASE WHEN " + reached + " THEN NULL ELSE " + c + "." + col + " END AS " + col);
		}
		// Untagged, a row's "it" is its iteration or its marker.
		std::string marks =
		    tagged() ? i + ".\"it\", " + marker_tag_sql + " AS \"__vesk_t\"" : marker_tag_sql + " AS \"it\"";
		return "SELECT " + join(cols, ", ") + ", " + marks + " FROM " + from + " WHERE (NOT " + i + ".\"stop\")";
	}

	// Rows of relation j as the component's tagged rows: its block filled, the others NULL.
	std::string pad(size_t j, const std::string &rows, bool step, bool limited) const {
		std::vector<std::string> cols;
		if (tagged()) {
			cols.push_back(step && mode_ != Mode::Union ? "\"__vesk_r\".\"__vesk_t\"" : std::to_string(j + 1));
		}
		for (size_t jj = 0; jj < s_.relations.size(); ++jj) {
			for (size_t c = 0; c < rel(jj).columns.size(); ++c) {
				cols.push_back(jj == j ? "\"__vesk_r\"." + q(rel(j).columns[c]) : std::string("NULL"));
			}
		}
		if (mode_ != Mode::Union && limited) {
			// Wide enough for a lone relation's marker, -(4 it + limit), at any iteration.
			cols.push_back(step ? "\"__vesk_r\".\"it\"" : "CAST(0 AS BIGINT)");
		}
		return "SELECT " + join(cols, ", ") + " FROM (" + rows + ") AS \"__vesk_r\"";
	}

	const Program &p_;
	const Stratum &s_;
	Mode mode_ = Mode::Union;
	bool computes_ = false; // a recursive rule computes its head's values
	// The conditions under which no cycle improves a value, when some are known.
	std::optional<std::vector<std::string>> settling_;
};

} // namespace

bool tagged_rows(const Stratum &s) {
	return s.relations.size() > 1;
}

bool keyed_recursion(const Program &p, const Stratum &s) {
	return Recursion(p, s).keyed();
}

std::string recursive_query(const Program &p, const Stratum &s, const std::string &select) {
	return Recursion(p, s).sql(select);
}

std::string stratum_rows(const Program &p, const Stratum &s, size_t j, const std::string &table) {
	const Relation &r = p.relations[s.relations[j]];
	std::vector<std::string> cols;
	for (size_t c = 0; c < r.columns.size(); ++c) {
		cols.push_back(block_column(j, c) + " AS " + q(r.columns[c]));
	}
	Recursion recursion(p, s);
	std::vector<std::string> where;
	if (recursion.tagged()) {
		where.push_back("(\"t\" = " + std::to_string(j + 1) + ")");
	} else if (recursion.keyed()) {
		where.push_back("(NOT " + recursion.is_marker() + ")");
	}
	const auto &sr = s.semirings[j];
	if (sr && sr->zero && r.single_valued()) {
		where.push_back("(" + block_column(j, r.key_count) + " IS DISTINCT FROM " + *sr->zero + ")");
	}
	std::string refusal = "CAST(NULL AS VARCHAR)";
	std::string rows = join(where, " AND ");
	if (recursion.keyed()) {
		// The component's markers come with its first relation's rows.
		refusal = "CASE WHEN " + recursion.is_marker() + " THEN " + recursion.marker_message() + " END";
		if (j == 0) {
			rows = "(" + rows + ") OR " + recursion.is_marker();
		}
	}
	return "SELECT " + join(cols, ", ") + ", " + refusal + " AS " + q(kRefusal) + " FROM " + q(table) +
	       (rows.empty() ? "" : " WHERE " + rows);
}

} // namespace vesk::datalog
