// The grounding behind ground_problem (ground.hpp gives the statement's rows): one Grounder per
// problem text, whose build() writes the statement. Its sections, in file order:
//   helpers          node tests, the trees the grounder writes (a leaf, a call, an operation), a
//                    linear form's Term and a binding's Key
//   Grounder
//     names          the problem's aliases resolved against the catalog; a formula's free variables
//     decision variables
//                    the family a member reference decides; a formula as a linear form
//     query trees    the distinct rows of one query, compiled on the direct road; a value's refusal
//     keys           a binding's key projected as columns; several keys as one text
//     families       the CTE of a family's instances: key, position, bounds, refusal
//     constraints and the objective
//                    each construct's scope, its term rows, instance rows and an implication's
//                    antecedent rows; build() walks the problem text in its order
//     assembly       the sections' unions, each from a typed empty member, and the first refusal
//   ground_problem   a refusal of the text itself as the statement's one row
#include "vesk/problem/ground.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "vesk/catalog/resolve.hpp"
#include "vesk/common/sql_text.hpp"
#include "vesk/compile/compile.hpp"
#include "vesk/nodetext/write.hpp"
#include "vesk/problem/problem_text.hpp"

namespace vesk::problem {

using nodetext::Kind;

namespace {

constexpr long long kMaxCoefficients = 50'000'000;

bool is(const Node &n, Kind k) {
	return n.kind == nodetext::number(k);
}

std::string lower(std::string s) {
	std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
	return s;
}

bool is_aggregate(const Node &n) {
	static const std::set<std::string> names = {
	    "count",    "sum",     "min",    "max",  "avg",     "product",     "stddev_samp",          "stddev_pop",
	    "var_samp", "var_pop", "median", "mode", "entropy", "string_join", "approx_count_distinct"};
	return is(n, Kind::FUNCTION_CALL) && names.count(lower(n.name.text)) > 0;
}

// An aggregate's argument: its first child that is neither its filters nor its PER keys.
const Node *aggregate_argument(const Node &agg) {
	for (const auto &c : agg.children) {
		if (!is(c, Kind::FILTERS) && !is(c, Kind::GROUP_BY)) {
			return &c;
		}
	}
	return nullptr;
}

std::vector<Node> aggregate_filters(const Node &agg) {
	for (const auto &c : agg.children) {
		if (is(c, Kind::FILTERS)) {
			return c.children;
		}
	}
	return {};
}

Node leaf(std::string value) {
	return Node(Kind::CONSTANT, "", nodetext::Field(std::move(value)));
}

Node call(const char *name, std::vector<Node> args) {
	return nodetext::branch(Kind::FUNCTION_CALL, nodetext::token(name), "", std::move(args));
}

Node op(const char *symbol, Node a, Node b) {
	std::vector<Node> ch;
	ch.push_back(std::move(a));
	ch.push_back(std::move(b));
	return nodetext::branch(Kind::OPERATION, nodetext::token(symbol), "", std::move(ch));
}

// One term of a linear form: coef (data; absent is 1) times a decision variable, or a constant.
struct Term {
	std::optional<Node> coef;
	int family = -1;           // the variable's family, -1 for a constant
	std::string alias;         // the variable's source
	const Node *agg = nullptr; // the sum it stands in, if any
};
using Linear = std::vector<Term>;

// The columns a binding's key is compared by in a subquery: a composite identity's key columns,
// else the one key value. Compared as they are, they spare a text per row of every join.
struct Key {
	std::vector<std::string> columns;
	bool composite = false;

	// The key text of the row of `table`, as key texts are written everywhere.
	std::string text(const std::string &table) const {
		std::vector<std::string> parts;
		for (const auto &c : columns) {
			parts.push_back(table + "." + quote_identifier(c));
		}
		return composite ? composite_identity(parts) : "CAST(" + parts.at(0) + " AS VARCHAR)";
	}

	std::string equal(const std::string &table, const Key &other, const std::string &other_table) const {
		std::string out;
		for (size_t i = 0; i < columns.size(); ++i) {
			out += std::string(i ? " AND " : "") + table + "." + quote_identifier(columns[i]) + " = " + other_table +
			       "." + quote_identifier(other.columns.at(i));
		}
		return out;
	}
};

struct Grounder {
	const ProblemText &p;
	const catalog::Catalog &catalog;
	std::map<std::string, const Reference *> refs;
	std::vector<Key> family_keys; // by family, once built

	// ---- names

	void resolve_names() {
		for (const auto &r : p.references) {
			const auto *c = catalog.find_concept(r.concept_name);
			if (!c || !c->registered) {
				throw ProblemError("reference '" + r.alias + "'", r.node.offset,
				                   "unknown concept '" + r.concept_name + "' (not registered)");
			}
			auto [at, fresh] = refs.emplace(r.alias, &r);
			if (!fresh && at->second->concept_name != r.concept_name) {
				throw ProblemError("reference '" + r.alias + "'", r.node.offset, "alias names two different concepts");
			}
		}
		for (const auto &f : p.families) {
			const auto *c = catalog.find_concept(f.concept_name);
			if (!c || !c->registered) {
				throw ProblemError(construct_name(f), f.offset,
				                   "unknown concept '" + f.concept_name + "' (not registered)");
			}
			if (!has_member(f.concept_name, f.property)) {
				throw ProblemError(construct_name(f), f.offset,
				                   "concept '" + f.concept_name + "' has no member '" + f.property + "'");
			}
		}
	}

	bool has_member(const std::string &concept_name, const std::string &member) const {
		std::vector<std::string> todo{concept_name};
		std::set<std::string> seen;
		while (!todo.empty()) {
			std::string name = todo.back();
			todo.pop_back();
			if (!seen.insert(name).second) {
				continue;
			}
			const auto *c = catalog.find_concept(name);
			if (!c) {
				continue;
			}
			if (c->find_property(member) || c->relationships.count(member)) {
				return true;
			}
			if (c->parents) {
				todo.insert(todo.end(), c->parents->begin(), c->parents->end());
			}
		}
		return false;
	}

	// The aliases a node reads, in text order; an alias no reference names is refused.
	void aliases(const Node &n, std::vector<std::string> &out, const std::string &construct, size_t at) const {
		auto add = [&](const std::string &a) {
			if (!refs.count(a)) {
				throw ProblemError(construct, at, "unknown alias '" + a + "' (no reference names it)");
			}
			if (std::find(out.begin(), out.end(), a) == out.end()) {
				out.push_back(a);
			}
		};
		if (is(n, Kind::COLUMN)) {
			add(n.value.text);
		} else if (is(n, Kind::CONCEPT_SOURCE) && n.value.text != "Primitive") {
			add(n.name.text);
		} else if (is(n, Kind::RELATIONSHIP_CALL)) {
			add(n.value.text);
			for (const auto &c : n.children) {
				if (is(c, Kind::CONSTANT) && refs.count(c.value.text)) {
					add(c.value.text);
				}
			}
		}
		if (!is(n, Kind::CONCEPT_SOURCE) && !is(n, Kind::COLUMN)) {
			for (const auto &c : n.children) {
				aliases(c, out, construct, at);
			}
		}
	}

	// The aliases read outside aggregates and by their PER keys: the formula's free variables.
	void free_aliases(const Node &n, std::vector<std::string> &out, const std::string &construct, size_t at) const {
		if (is_aggregate(n)) {
			for (const auto &c : n.children) {
				if (is(c, Kind::GROUP_BY)) {
					aliases(c, out, construct, at);
				}
			}
			return;
		}
		if (is(n, Kind::COLUMN) || is(n, Kind::CONCEPT_SOURCE) || is(n, Kind::RELATIONSHIP_CALL)) {
			aliases(n, out, construct, at);
			return;
		}
		for (const auto &c : n.children) {
			free_aliases(c, out, construct, at);
		}
	}

	// ---- decision variables

	// The family a member reference decides, or -1 when it is data.
	int family_of(const Node &n) const {
		if (!is(n, Kind::COLUMN) || !n.children.empty()) {
			return -1;
		}
		auto r = refs.find(n.value.text);
		if (r == refs.end()) {
			return -1;
		}
		for (size_t f = 0; f < p.families.size(); ++f) {
			if (p.families[f].concept_name == r->second->concept_name && p.families[f].property == n.name.text) {
				return int(f);
			}
		}
		return -1;
	}

	bool has_variable(const Node &n) const {
		if (family_of(n) >= 0) {
			return true;
		}
		return std::any_of(n.children.begin(), n.children.end(), [&](const Node &c) { return has_variable(c); });
	}

	static Linear scaled(Linear terms, const Node &factor, const char *how) {
		for (auto &t : terms) {
			if (std::string(how) == "*") {
				t.coef = t.coef ? op("*", factor, std::move(*t.coef)) : factor;
			} else {
				t.coef = op("/", t.coef ? std::move(*t.coef) : leaf("1"), factor);
			}
		}
		return terms;
	}

	static Linear negated(Linear terms) {
		for (auto &t : terms) {
			t.coef = t.coef ? op("-", leaf("0"), std::move(*t.coef)) : leaf("-1");
		}
		return terms;
	}

	Linear linearize(const Node &n, const Node *agg, const std::string &construct) const {
		if (!has_variable(n)) {
			return {Term{n, -1, "", agg}};
		}
		int f = family_of(n);
		if (f >= 0) {
			return {Term{std::nullopt, f, n.value.text, agg}};
		}
		auto refuse = [&](const std::string &what) -> Linear { throw ProblemError(construct, n.offset, what); };
		if (is(n, Kind::ALIAS) && n.children.size() == 1) {
			return linearize(n.children[0], agg, construct);
		}
		if (is(n, Kind::OPERATION) && n.children.size() == 2) {
			const std::string &o = n.name.text;
			const Node &a = n.children[0], &b = n.children[1];
			if (o == "+" || o == "-") {
				Linear out = linearize(a, agg, construct);
				Linear rest = linearize(b, agg, construct);
				if (o == "-") {
					rest = negated(std::move(rest));
				}
				out.insert(out.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
				return out;
			}
			if (o == "*") {
				if (has_variable(a) && has_variable(b)) {
					return refuse("a product of two decision variables is not linear");
				}
				return has_variable(a) ? scaled(linearize(a, agg, construct), b, "*")
				                       : scaled(linearize(b, agg, construct), a, "*");
			}
			if (o == "/") {
				if (has_variable(b)) {
					return refuse("a quotient by a decision variable is not linear");
				}
				return scaled(linearize(a, agg, construct), b, "/");
			}
			return refuse("operator '" + o + "' over a decision variable is not linear");
		}
		if (is_aggregate(n)) {
			if (lower(n.name.text) != "sum") {
				return refuse(lower(n.name.text) + " over a decision variable is not linear (sum is)");
			}
			if (agg) {
				return refuse("a sum over a decision variable inside another aggregate is not linear");
			}
			const Node *arg = aggregate_argument(n);
			if (!arg) {
				return refuse("sum needs an argument");
			}
			return linearize(*arg, &n, construct);
		}
		return refuse("this use of a decision variable is not linear (only +, -, products and quotients by data, "
		              "and sum are)");
	}

	// ---- query trees

	Node source(const std::string &alias) const {
		return refs.at(alias)->node;
	}

	static Node as_double(Node n) {
		std::vector<Node> args;
		args.push_back(std::move(n));
		return call("float", std::move(args));
	}

	// The distinct rows of one query over the given sources, compiled on the direct road: a
	// parameter marker has no value on the solve path either. The compiler leaves the DISTINCT out
	// where the columns already tell every row apart (a family's key, a term's bindings).
	std::string compile(std::vector<Node> projections, std::vector<Node> filters, const std::vector<std::string> &used,
	                    const std::string &construct, size_t at) const {
		std::vector<Node> distinct;
		distinct.push_back(call("distinct", std::move(projections)));
		std::vector<Node> from;
		for (const auto &r : p.references) {
			if (std::find(used.begin(), used.end(), r.alias) != used.end() &&
			    std::none_of(from.begin(), from.end(), [&](const Node &s) { return s.name.text == r.alias; })) {
				from.push_back(r.node);
			}
		}
		std::vector<Node> sections;
		sections.push_back(nodetext::branch(Kind::PROJECTIONS, "", "", std::move(distinct)));
		sections.push_back(nodetext::branch(Kind::FILTERS, "", "", std::move(filters)));
		sections.push_back(nodetext::branch(Kind::GROUP_BY, "", "", {}));
		sections.push_back(nodetext::branch(Kind::FROM_CONCEPTS, "", "", std::move(from)));
		sections.push_back(nodetext::branch(Kind::CTES, "", "", {}));
		Node q = nodetext::branch(Kind::QUERY, "", "", std::move(sections));
		try {
			return compile_node_text(nodetext::write_node_text(q), catalog, CompileRoad::Direct).sql;
		} catch (const ProblemError &) {
			throw;
		} catch (const EngineError &e) {
			throw ProblemError(construct, at, e.what());
		}
	}

	static std::string columns(const std::vector<std::string> &names) {
		std::string out;
		for (size_t i = 0; i < names.size(); ++i) {
			out += (i ? ", " : "") + quote_identifier(names[i]);
		}
		return out;
	}

	// Which infinity a value may be: a coefficient none, a lower bound -inf, an upper bound +inf.
	enum class Infinity { None, Negative, Positive };

	// A value's refusal on its row, NULL when it serves: NULL, NaN or an infinity it may not be,
	// naming the construct and the key. A refusal is a row the library reads, never an error of the
	// statement: that would abort the caller's transaction.
	static std::string refusal(const std::string &value, const std::string &what, const std::string &key,
	                           Infinity allowed) {
		std::string out = "CASE WHEN " + value + " IS NULL OR isnan(" + value + ") THEN " +
		                  quote_literal("vesk problem error: " + what + " is NULL or NaN for key ") + " || " + key;
		auto refuse = [&](const char *test, const char *shown) {
			out += std::string(" WHEN ") + test + " THEN " +
			       quote_literal("vesk problem error: " + what + " is " + shown + " for key ") + " || " + key;
		};
		if (allowed == Infinity::None) {
			refuse(("isinf(" + value + ")").c_str(), "infinite");
		} else if (allowed == Infinity::Negative) {
			refuse((value + " = CAST('inf' AS DOUBLE)").c_str(), "+inf");
		} else {
			refuse((value + " = CAST('-inf' AS DOUBLE)").c_str(), "-inf");
		}
		return out + " END";
	}

	// ---- keys

	// Projects the key of `alias` as columns named `stem` and a number.
	Key add_key(std::vector<Node> &proj, std::vector<std::string> &names, const std::string &alias,
	            const std::string &stem) const {
		const auto *c = catalog.find_concept(refs.at(alias)->concept_name);
		size_t first = proj.size();
		Key key;
		key.composite = c && !c->synthetic && catalog::composite_key(*c);
		if (key.composite) {
			for (const auto &k : catalog::key_columns(*c)) {
				proj.push_back(Node(Kind::COLUMN, nodetext::Field(k), nodetext::Field(alias)));
			}
		} else {
			proj.push_back(call("coalesce", {source(alias)}));
		}
		for (size_t i = first; i < proj.size(); ++i) {
			key.columns.push_back(stem + std::to_string(key.columns.size()));
			names.push_back(key.columns.back());
		}
		return key;
	}

	// The text of several keys as one: the composite text of their texts.
	static std::string keys_text(const std::vector<Key> &keys, const std::string &table) {
		if (keys.size() == 1) {
			return keys[0].text(table);
		}
		std::vector<std::string> parts;
		for (const auto &k : keys) {
			parts.push_back(k.text(table));
		}
		return composite_identity(parts);
	}

	static std::string key_columns(const std::vector<Key> &keys, const std::string &table) {
		std::string out;
		for (const auto &k : keys) {
			for (const auto &c : k.columns) {
				out += (out.empty() ? "" : ", ") + table + "." + quote_identifier(c);
			}
		}
		return out;
	}

	// ---- families

	// The CTE of a family's instances: its key columns, key text, position "r" in key order, bounds
	// and refusal.
	std::string family_rows(size_t index, Key &key) const {
		const Family &f = p.families[index];
		std::string construct = construct_name(f);
		std::string alias;
		for (const auto &r : p.references) {
			if (r.concept_name == f.concept_name) {
				alias = r.alias;
				break;
			}
		}
		if (alias.empty()) {
			throw ProblemError(construct, f.offset, "no reference ranges over concept '" + f.concept_name + "'");
		}
		std::vector<std::string> used{alias};
		for (const auto &x : f.filters) {
			aliases(x, used, construct, f.offset);
		}
		std::vector<Node> proj;
		std::vector<std::string> names;
		key = add_key(proj, names, alias, "n");
		for (const auto *b : {&f.lower, &f.upper}) {
			if (*b) {
				aliases(**b, used, construct, f.offset);
				proj.push_back(as_double(**b));
				names.push_back(b == &f.lower ? "lo" : "hi");
			}
		}
		std::string sql = compile(std::move(proj), f.filters, used, construct, f.offset);
		bool bin = f.type == VarType::Binary;
		auto given = [&](const char *col) { return std::find(names.begin(), names.end(), col) != names.end(); };
		auto bound = [&](const char *col, const char *fallback) {
			return given(col) ? quote_identifier(col) : std::string(bin ? fallback : "CAST(NULL AS DOUBLE)");
		};
		std::vector<std::string> refusals;
		if (given("lo")) {
			refusals.push_back(refusal("\"lo\"", construct + "'s lower bound", "\"key\"", Infinity::Negative));
		}
		if (given("hi")) {
			refusals.push_back(refusal("\"hi\"", construct + "'s upper bound", "\"key\"", Infinity::Positive));
		}
		// Instances are told apart by their key columns; the text is made once per instance.
		std::string order = key.composite ? "\"key\"" : quote_identifier(key.columns[0]);
		return "SELECT " + key_columns({key}, "\"f\"") + ", \"key\", row_number() OVER (ORDER BY " + order +
		       ") AS \"r\", " + bound("lo", "0.0") + " AS \"lo\", " + bound("hi", "1.0") + " AS \"hi\", " +
		       first_refusal(refusals) + " AS \"err\" FROM (SELECT *, " + key.text("\"f\"") + " AS \"key\" FROM (" +
		       sql + ") AS \"f\"(" + columns(names) + ")) AS \"f\"";
	}

	static std::string first_refusal(const std::vector<std::string> &refusals) {
		if (refusals.empty()) {
			return "CAST(NULL AS VARCHAR)";
		}
		if (refusals.size() == 1) {
			return refusals[0];
		}
		std::string out = "coalesce(";
		for (size_t i = 0; i < refusals.size(); ++i) {
			out += (i ? ", " : "") + refusals[i];
		}
		return out + ")";
	}

	// ---- constraints and the objective

	struct Scope {
		int c; // constraint ordinal, -1 for the objective
		std::string construct;
		size_t offset;
		std::vector<std::string> free;   // free variables in key order
		std::vector<Node> free_filters;  // default filters on them alone
		std::vector<Node> other_filters; // the rest, which restrict the aggregates' rows
	};

	Scope scope_of(int c, const std::string &construct, size_t offset, const Node &formula,
	               const std::vector<Node> &filters, const std::vector<std::string> &keys) const {
		Scope s{c, construct, offset, {}, {}, {}};
		std::vector<std::string> found, every;
		free_aliases(formula, found, construct, offset);
		// A key may also name a variable that only the sums read: the constraint then holds per its rows.
		aliases(formula, every, construct, offset);
		for (const auto &x : filters) {
			aliases(x, every, construct, offset);
		}
		for (const auto &k : keys) {
			auto at = std::find_if(every.begin(), every.end(),
			                       [&](const std::string &a) { return a == k || refs.at(a)->concept_name == k; });
			if (at == every.end()) {
				throw ProblemError(construct, offset,
				                   "keyed_by names '" + k + "', which is no variable of the constraint");
			}
			if (std::find(s.free.begin(), s.free.end(), *at) == s.free.end()) {
				s.free.push_back(*at);
			}
		}
		for (const auto &r : p.references) {
			if (std::find(found.begin(), found.end(), r.alias) != found.end() &&
			    std::find(s.free.begin(), s.free.end(), r.alias) == s.free.end()) {
				s.free.push_back(r.alias);
			}
		}
		for (const auto &x : filters) {
			std::vector<std::string> read;
			aliases(x, read, construct, offset);
			bool on_free = std::all_of(read.begin(), read.end(), [&](const std::string &a) {
				return std::find(s.free.begin(), s.free.end(), a) != s.free.end();
			});
			(on_free ? s.free_filters : s.other_filters).push_back(x);
		}
		return s;
	}

	// The rows of one term: (c, row i, column j, coefficient a, constant k, refusal). Its variable
	// and its instance are found by their key columns. A member off the family's instances is data,
	// its value times the coefficient a constant; with `data_refusals` that value is refused where
	// it is NULL, NaN or infinite.
	std::string term_rows(const Scope &s, const Term &t, bool data_refusals) const {
		std::vector<std::string> used = s.free;
		std::vector<Node> proj;
		std::vector<std::string> names;
		std::vector<Key> free;
		for (size_t i = 0; i < s.free.size(); ++i) {
			free.push_back(add_key(proj, names, s.free[i], "k" + std::to_string(i) + "_"));
		}
		std::vector<Node> filters = s.free_filters;
		if (t.agg) {
			aliases(*t.agg, used, s.construct, s.offset);
			for (const auto &x : s.other_filters) {
				aliases(x, used, s.construct, s.offset);
				filters.push_back(x);
			}
			for (const auto &x : aggregate_filters(*t.agg)) {
				filters.push_back(x);
			}
		}
		Node coef = t.coef ? *t.coef : leaf("1");
		aliases(coef, used, s.construct, s.offset);
		proj.push_back(as_double(coef));
		names.push_back("a");
		Key var;
		if (t.family >= 0) {
			const Family &f = p.families[t.family];
			var = add_key(proj, names, t.alias, "v");
			proj.push_back(
			    as_double(nodetext::Node(Kind::COLUMN, nodetext::Field(f.property), nodetext::Field(t.alias))));
			names.push_back("d");
		}
		if (t.agg) {
			// Each binding of what the summed argument reads counts once.
			std::vector<std::string> read;
			aliases(*aggregate_argument(*t.agg), read, s.construct, s.offset);
			for (const auto &a : read) {
				// The variable's own binding is its key already.
				bool own = t.family >= 0 && a == t.alias;
				if (!own && std::find(s.free.begin(), s.free.end(), a) == s.free.end()) {
					add_key(proj, names, a, "b" + std::to_string(names.size()) + "_");
				}
			}
		}
		std::string sql = compile(std::move(proj), std::move(filters), used, s.construct, s.offset);
		const std::string x = "\"x\"", c = std::to_string(s.c);
		bool keyed = s.c >= 0 && !s.free.empty();
		std::string instance_key = keyed ? keys_text(free, x) : "''";
		// Without an instance key (the objective, a constraint over sums alone) a refusal names the
		// decision variable's.
		std::string key = !keyed && t.family >= 0 ? var.text(x) : instance_key;
		std::string err = refusal(x + ".\"a\"", s.construct + "'s coefficient", key, Infinity::None);
		std::string from = " FROM (" + sql + ") AS " + x + "(" + columns(names) + ")";
		std::string j = "CAST(NULL AS BIGINT)", k = x + ".\"a\"", i = "CAST(NULL AS BIGINT)";
		if (t.family >= 0) {
			from += " LEFT JOIN \"_vk_j" + std::to_string(t.family) + "\" AS \"v\" ON " +
			        var.equal(x, family_keys.at(size_t(t.family)), "\"v\"");
			j = "\"v\".\"j\"";
			std::string d = x + ".\"d\"";
			k = "CASE WHEN \"v\".\"j\" IS NOT NULL THEN 0.0 ELSE " + x + ".\"a\" * " + d + " END";
			if (data_refusals) {
				// The objective has no instance key: a refusal of its data names the entity's.
				std::string data_key = s.c < 0 ? var.text(x) : instance_key;
				std::string what =
				    "vesk problem error: " + s.construct + " reads a member that is data here, and it is ";
				err = "coalesce(" + err + ", CASE WHEN \"v\".\"j\" IS NOT NULL THEN NULL WHEN " + d +
				      " IS NULL OR isnan(" + d + ") THEN " + quote_literal(what + "NULL or NaN for key ") + " || " +
				      data_key + " WHEN isinf(" + d + ") THEN " + quote_literal(what + "infinite for key ") + " || " +
				      data_key + " END)";
			}
		}
		if (keyed) {
			from += " LEFT JOIN \"_vk_ck" + c + "\" AS \"ci\" ON ";
			for (size_t n = 0; n < free.size(); ++n) {
				from += (n ? " AND " : "") + free[n].equal(x, free[n], "\"ci\"");
			}
			i = "\"ci\".\"i\"";
		} else if (s.c >= 0) {
			i = "(SELECT \"i\" FROM \"_vk_cr\" WHERE \"c\" = " + c + ")";
		}
		return "SELECT " + c + " AS \"c\", " + i + " AS \"i\", " + j + " AS \"j\", " + x + ".\"a\" AS \"a\", " + k +
		       " AS \"k\", " + err + " AS \"err\"" + from;
	}

	// The CTE of a constraint's instances, one per binding of its free variables that meets the
	// filters on them alone: their key columns and the instance key. `keys` is set to the columns.
	std::string instance_rows(const Scope &s, std::vector<Key> &keys) const {
		std::vector<Node> proj;
		std::vector<std::string> names;
		std::vector<std::string> used = s.free;
		for (size_t i = 0; i < s.free.size(); ++i) {
			keys.push_back(add_key(proj, names, s.free[i], "k" + std::to_string(i) + "_"));
		}
		for (const auto &x : s.free_filters) {
			aliases(x, used, s.construct, s.offset);
		}
		std::string sql = compile(std::move(proj), s.free_filters, used, s.construct, s.offset);
		return "SELECT " + key_columns(keys, "\"x\"") + ", " + keys_text(keys, "\"x\"") + " AS \"ikey\" FROM (" + sql +
		       ") AS \"x\"(" + columns(names) + ")";
	}

	// The condition of an implication, x == v with x a binary family's member and v data: the rows
	// (instance, x's column, v) that the solve driver reads its indicator from.
	std::string antecedent_rows(const Scope &s, const Node &n) const {
		bool equality = is(n, Kind::OPERATION) && (n.name.text == "=" || n.name.text == "==") && n.children.size() == 2;
		int side = !equality ? -1 : family_of(n.children[0]) >= 0 ? 0 : family_of(n.children[1]) >= 0 ? 1 : -1;
		if (side < 0 || has_variable(n.children[1 - side]) ||
		    p.families[family_of(n.children[side])].type != VarType::Binary) {
			throw ProblemError(s.construct, n.offset,
			                   "implies needs a condition x == v, x the member of a bin family and v data");
		}
		const Node &x = n.children[side];
		return term_rows(s, Term{n.children[1 - side], family_of(x), x.value.text, nullptr}, false);
	}

	int family_argument(const Node &call_node, const std::string &construct) const {
		const Node *arg = aggregate_argument(call_node);
		int f = arg ? family_of(*arg) : -1;
		if (f < 0) {
			throw ProblemError(construct, call_node.offset,
			                   lower(call_node.name.text) +
			                       " needs the member of a decision-variable family as its argument");
		}
		return f;
	}

	std::string build() {
		resolve_names();
		Sections out;
		for (size_t f = 0; f < p.families.size(); ++f) {
			Key key;
			std::string cte = "\"_vk_f" + std::to_string(f) + "\"";
			out.family_ctes.push_back(cte + " AS (" + family_rows(f, key) + ")");
			out.family_sizes.push_back("SELECT " + std::to_string(f) + " AS \"ord\", count(*) AS \"n\" FROM " + cte);
			out.families.push_back("SELECT " + std::to_string(f) + " AS \"ord\", " + quote_literal(p.families[f].name) +
			                       " AS \"name\", \"key\", \"r\", " + std::to_string(int(p.families[f].type)) +
			                       " AS \"t\", \"lo\", \"hi\", \"err\" FROM " + cte);
			// Each instance with its column, for the terms to find it by its key columns.
			out.numbered.push_back("\"_vk_j" + std::to_string(f) + "\" AS (SELECT " + key_columns({key}, "\"f\"") +
			                       ", \"f\".\"r\" - 1 + \"o\".\"off\" AS \"j\" FROM " + cte +
			                       " AS \"f\" JOIN \"_vk_vo\" AS \"o\" ON \"o\".\"ord\" = " + std::to_string(f) + ")");
			family_keys.push_back(std::move(key));
		}
		for (size_t c = 0; c < p.constraints.size(); ++c) {
			const Constraint &k = p.constraints[c];
			std::string construct = construct_name(k);
			const Node &n = k.formula;
			std::string fn = is(n, Kind::FUNCTION_CALL) ? lower(n.name.text) : "";
			if (fn == "sos1" || fn == "sos2" || fn == "all_different") {
				int f = family_argument(n, construct);
				if (fn == "all_different" && p.families[f].type == VarType::Continuous) {
					throw ProblemError(construct, n.offset, "all_different needs an int or bin family");
				}
				out.markers.push_back("SELECT " + quote_literal(k.name) + " AS \"name\", " + quote_literal(fn) +
				                      " AS \"kind\", " + std::to_string(c) +
				                      " AS \"set\", \"j\", \"r\" FROM \"_vk_vj\" WHERE \"ord\" = " + std::to_string(f));
				continue;
			}
			const Node *cmp = &n;
			bool implication = is(n, Kind::OPERATION) && n.name.text == "implies" && n.children.size() == 2;
			if (implication) {
				cmp = &n.children[1];
			}
			if (!is(*cmp, Kind::OPERATION) || cmp->children.size() != 2) {
				throw ProblemError(construct, cmp->offset,
				                   "a constraint is a comparison (<=, >=, =, ==, !=, < or >), implies, sos1, sos2 or "
				                   "all_different");
			}
			std::string o = cmp->name.text;
			const Node *left = &cmp->children[0], *right = &cmp->children[1];
			if (!has_variable(*left) && has_variable(*right)) {
				// Variables to the left, data to the right: a row's bound is the constraint's data side.
				std::swap(left, right);
				o = o == "<=" ? ">=" : o == ">=" ? "<=" : o == "<" ? ">" : o == ">" ? "<" : o;
			}
			bool not_equal = o == "!=";
			bool lo_on = o == ">=" || o == ">" || o == "=" || o == "==" || not_equal;
			bool hi_on = o == "<=" || o == "<" || o == "=" || o == "==" || not_equal;
			if (!lo_on && !hi_on) {
				throw ProblemError(construct, cmp->offset,
				                   "operator '" + o + "' is not a supported constraint (<=, >=, =, ==, !=, < or >)");
			}
			Scope s = scope_of(int(c), construct, k.offset, n, k.filters, k.keys);
			out.constructs.emplace_back(int(c), construct);
			Linear lin = linearize(*left, nullptr, construct);
			Linear rhs = negated(linearize(*right, nullptr, construct));
			lin.insert(lin.end(), std::make_move_iterator(rhs.begin()), std::make_move_iterator(rhs.end()));
			int strict = 0;
			if (o == "<" || o == ">" || not_equal) {
				for (const auto &t : lin) {
					if (t.family >= 0 && p.families[t.family].type == VarType::Continuous) {
						throw ProblemError(construct, cmp->offset,
						                   std::string(not_equal ? "!=" : "a strict comparison") +
						                       " needs integer variables only");
					}
				}
				strict = not_equal ? 0 : 1;
			}
			if (not_equal) {
				out.row_markers.push_back(
				    "SELECT 4, \"name\", '!=', \"i\", NULL, NULL, NULL, NULL FROM \"_vk_cr\" WHERE \"c\" = " +
				    std::to_string(c));
			}
			if (implication) {
				out.antecedents.push_back(antecedent_rows(s, n.children[0]));
				out.row_markers.push_back(
				    "SELECT 4, " + quote_literal(k.name) +
				    ", 'implies', \"i\", \"j\", NULL, NULL, \"a\" FROM \"_vk_at\" WHERE \"c\" = " + std::to_string(c) +
				    " AND \"i\" IS NOT NULL AND \"j\" IS NOT NULL");
			}
			bool integral = o == "<" || o == ">" || not_equal;
			out.integral = out.integral || integral;
			std::string member = "SELECT " + std::to_string(c) + " AS \"c\", " + quote_literal(k.name) +
			                     " AS \"name\", " + (s.free.empty() ? "''" : "\"ikey\"") + " AS \"ikey\", " +
			                     (lo_on ? "TRUE" : "FALSE") + " AS \"lo_on\", " + (hi_on ? "TRUE" : "FALSE") +
			                     " AS \"hi_on\", " + std::to_string(strict) + " AS \"strict\", " +
			                     (integral ? "TRUE" : "FALSE") + " AS \"integral\"";
			if (!s.free.empty()) {
				std::vector<Key> keys;
				std::string cte = "\"_vk_c" + std::to_string(c) + "\"";
				out.instance_ctes.push_back(cte + " AS (" + instance_rows(s, keys) + ")");
				member += " FROM " + cte;
				// Each instance with its row, for the terms to find it by its key columns.
				out.numbered.push_back("\"_vk_ck" + std::to_string(c) + "\" AS (SELECT " + key_columns(keys, "\"x\"") +
				                       ", \"cr\".\"i\" FROM " + cte +
				                       " AS \"x\" JOIN \"_vk_cr\" AS \"cr\" ON \"cr\".\"c\" = " + std::to_string(c) +
				                       " AND \"cr\".\"ikey\" = \"x\".\"ikey\")");
			}
			out.instances.push_back(member);
			for (const auto &t : lin) {
				out.terms.push_back(term_rows(s, t, true));
			}
		}
		if (p.objective) {
			const Objective &o = *p.objective;
			out.sense = o.maximize ? "maximize" : "minimize";
			Scope s = scope_of(-1, construct_name(o), o.offset, o.formula, {}, {});
			out.constructs.emplace_back(-1, construct_name(o));
			for (const auto &t : linearize(o.formula, nullptr, construct_name(o))) {
				out.terms.push_back(term_rows(s, t, true));
			}
		}
		return assemble(out);
	}

	static std::string unioned(const std::string &empty, const std::vector<std::string> &members) {
		std::string out = empty;
		for (const auto &m : members) {
			out += " UNION ALL SELECT * FROM (" + m + ")";
		}
		return out;
	}

	// The statement's sections, each in the order the problem text gives them.
	struct Sections {
		std::vector<std::string> family_ctes, family_sizes, families, instance_ctes, instances, numbered, terms,
		    antecedents, markers, row_markers;
		std::string sense;
		std::vector<std::pair<int, std::string>> constructs;
		bool integral = false; // some constraint compares integers (<, > or !=)
	};

	static std::string assemble(const Sections &in) {
		// Each union starts from a typed empty member, so an empty section still has its columns.
		const std::string term_columns =
		    R"(SELECT CAST(NULL AS BIGINT) AS "c", CAST(NULL AS BIGINT) AS "i", CAST(NULL AS BIGINT) AS "j", )"
		    R"(CAST(NULL AS DOUBLE) AS "a", CAST(NULL AS DOUBLE) AS "k", CAST(NULL AS VARCHAR) AS "err" WHERE FALSE)";
		std::string v = unioned(
		    R"(SELECT CAST(NULL AS BIGINT) AS "ord", CAST(NULL AS VARCHAR) AS "name", CAST(NULL AS VARCHAR) AS "key", )"
		    R"(CAST(NULL AS BIGINT) AS "r", CAST(NULL AS BIGINT) AS "t", CAST(NULL AS DOUBLE) AS "lo", )"
		    R"(CAST(NULL AS DOUBLE) AS "hi", CAST(NULL AS VARCHAR) AS "err" WHERE FALSE)",
		    in.families);
		std::string ci = unioned(
		    R"(SELECT CAST(NULL AS BIGINT) AS "c", CAST(NULL AS VARCHAR) AS "name", CAST(NULL AS VARCHAR) AS "ikey", )"
		    R"(FALSE AS "lo_on", FALSE AS "hi_on", 0 AS "strict", FALSE AS "integral" WHERE FALSE)",
		    in.instances);
		std::string mk = unioned(
		    R"(SELECT CAST(NULL AS VARCHAR) AS "name", CAST(NULL AS VARCHAR) AS "kind", CAST(NULL AS BIGINT) AS "set", )"
		    R"(CAST(NULL AS BIGINT) AS "j", CAST(NULL AS BIGINT) AS "r" WHERE FALSE)",
		    in.markers);
		std::string w = R"(SELECT CAST(NULL AS BIGINT) AS "c", CAST(NULL AS VARCHAR) AS "what" WHERE FALSE)";
		for (const auto &[c, what] : in.constructs) {
			w += " UNION ALL SELECT " + std::to_string(c) + ", " + quote_literal(what);
		}
		const std::string no_numbers = ", NULL, NULL, NULL, NULL, NULL, NULL";
		// The first refusal of each kind, in key order.
		auto first_refusal_of = [&](const char *cte, const char *order) {
			return std::string(R"(UNION ALL SELECT 5, "err")") + no_numbers + R"( FROM (SELECT "err" FROM ")" + cte +
			       R"(" WHERE "err" IS NOT NULL ORDER BY )" + order + " LIMIT 1)";
		};
		const std::string whole_numbers =
		    R"('vesk problem error: constraint ''' || "name" || ''' compares integers (<, > or !=) and needs whole )"
		    R"(numbers, found ' || )";
		std::vector<std::string> ctes = in.family_ctes;
		ctes.push_back("\"_vk_v\" AS (" + v + ")");
		// A family's columns follow the families before it: an offset, not a second sort.
		ctes.push_back(
		    R"("_vk_vo" AS (SELECT "ord", CAST(sum("n") OVER (ORDER BY "ord") - "n" AS BIGINT) AS "off" FROM ()" +
		    unioned(R"(SELECT CAST(NULL AS BIGINT) AS "ord", CAST(NULL AS BIGINT) AS "n" WHERE FALSE)",
			        in.family_sizes) +
		    "))");
		ctes.push_back(R"("_vk_vj" AS (SELECT "v".*, "v"."r" - 1 + "o"."off" AS "j" FROM "_vk_v" AS "v" JOIN "_vk_vo" )"
		               R"(AS "o" USING ("ord")))");
		ctes.insert(ctes.end(), in.instance_ctes.begin(), in.instance_ctes.end());
		ctes.push_back("\"_vk_ci\" AS (" + ci + ")");
		ctes.push_back(R"("_vk_cr" AS (SELECT *, row_number() OVER (ORDER BY "c", "ikey") - 1 AS "i" FROM )"
		               R"((SELECT DISTINCT * FROM "_vk_ci")))");
		ctes.insert(ctes.end(), in.numbered.begin(), in.numbered.end());
		ctes.push_back("\"_vk_tj\" AS (" + unioned(term_columns, in.terms) + ")");
		ctes.push_back("\"_vk_at\" AS (" + unioned(term_columns, in.antecedents) + ")");
		// Each row's constant: a variable's term adds 0 to it, so only the others are grouped.
		ctes.push_back(
		    R"("_vk_k" AS (SELECT "c", "i", sum("k") AS "k" FROM "_vk_tj" WHERE "k" <> 0 GROUP BY "c", "i"))");
		// Grounding stops at kMaxCoefficients term rows of one constraint: its rows are left out.
		ctes.push_back(R"("_vk_n" AS (SELECT "c" FROM "_vk_tj" GROUP BY "c" HAVING count(*) > )" +
		               std::to_string(kMaxCoefficients) + ")");
		ctes.push_back("\"_vk_w\" AS (" + w + ")");
		ctes.push_back("\"_vk_mk\" AS (" + mk + ")");
		std::string with;
		for (const auto &cte : ctes) {
			with += (with.empty() ? "WITH " : ", ") + cte;
		}
		std::vector<std::string> parts = {
		    with,
		    R"(SELECT CAST(0 AS TINYINT) AS "part", "name", "key", "t" AS "i", "j", "lo", "hi", )"
		    R"(CAST(NULL AS DOUBLE) AS "a" FROM "_vk_vj")",
		    // Integer comparisons (<, >, !=) need whole numbers: b - 1 is the next integer only then. A
		    // row or coefficient that is not one is refused in its place.
		    R"(UNION ALL SELECT CAST(CASE WHEN "bad" THEN 5 ELSE 1 END AS TINYINT), CASE WHEN "bad" THEN )" +
		        whole_numbers +
		        R"("k" ELSE "name" END, "ikey", "i", NULL, CASE WHEN "lo_on" THEN "strict" - "k" END, )"
		        R"(CASE WHEN "hi_on" THEN -"strict" - "k" END, NULL FROM (SELECT "cr".*, coalesce("k"."k", 0.0) AS "k", )"
		        R"("cr"."integral" AND coalesce("k"."k", 0.0) <> round(coalesce("k"."k", 0.0)) AS "bad" FROM "_vk_cr" )"
		        R"(AS "cr" LEFT JOIN "_vk_k" AS "k" ON "k"."c" = "cr"."c" AND "k"."i" = "cr"."i"))",
		    // A coefficient per term: the library sums those of one row and column.
		    R"(UNION ALL SELECT 2, NULL, NULL, "i", "j", NULL, NULL, "a" FROM "_vk_tj" WHERE "i" IS NOT NULL AND "j" )"
		    R"(IS NOT NULL AND "c" NOT IN (SELECT "c" FROM "_vk_n"))",
		    R"(UNION ALL SELECT 4, "name", "kind", "set", "j", NULL, NULL, "r" FROM "_vk_mk")",
		};
		if (in.integral) {
			// Only a constraint over integers has coefficients that must be whole: the terms of the
			// others are not read again for it.
			parts.push_back(
			    R"(UNION ALL SELECT 5, "err")" + no_numbers + R"( FROM (SELECT min()" + whole_numbers +
			    R"("a") AS "err" FROM (SELECT any_value("cr"."name") AS "name", sum("tj"."a") AS "a" FROM "_vk_tj" AS )"
			    R"("tj" JOIN "_vk_cr" AS "cr" ON "cr"."c" = "tj"."c" AND "cr"."i" = "tj"."i" WHERE "cr"."integral" )"
			    R"(AND "tj"."j" IS NOT NULL GROUP BY "cr"."i", "tj"."j") WHERE "a" <> round("a")) WHERE "err" IS NOT )"
			    R"(NULL)");
		}
		for (const auto &m : in.row_markers) {
			parts.push_back("UNION ALL SELECT * FROM (" + m + ")");
		}
		if (!in.sense.empty()) {
			std::string s = quote_literal(in.sense);
			// A coefficient per term, as for the rows: the reader sums those of one column.
			parts.push_back("UNION ALL SELECT 3, " + s +
			                R"(, NULL, NULL, "j", NULL, NULL, "a" FROM "_vk_tj" WHERE "c" = -1 AND "j" IS NOT NULL )"
			                R"(AND "c" NOT IN (SELECT "c" FROM "_vk_n"))");
			parts.push_back(
			    "UNION ALL SELECT 3, " + s +
			    R"(, NULL, NULL, NULL, NULL, NULL, coalesce((SELECT sum("k") FROM "_vk_k" WHERE "c" = -1), )"
			    R"(0.0))");
		}
		parts.push_back(first_refusal_of("_vk_vj", R"("j")"));
		parts.push_back(first_refusal_of("_vk_tj", R"("c", "i")"));
		parts.push_back(first_refusal_of("_vk_at", R"("c", "i")"));
		parts.push_back(R"(UNION ALL SELECT 5, 'vesk problem error: ' || "what" || ' grounds to more than )" +
		                std::to_string(kMaxCoefficients) + R"( coefficients')" + no_numbers +
		                R"( FROM "_vk_n" JOIN "_vk_w" USING ("c"))");
		std::string sql;
		for (const auto &part : parts) {
			sql += (sql.empty() ? "" : " ") + part;
		}
		return sql;
	}
};

} // namespace

Grounding ground_problem(std::string_view problem_text, const catalog::Catalog &catalog) {
	try {
		ProblemText p = read_problem_text(problem_text);
		Grounder g{p, catalog, {}, {}};
		return {g.build(), std::nullopt};
	} catch (const EngineError &e) {
		std::string refusal = e.what();
		return {R"(SELECT CAST(5 AS TINYINT) AS "part", )" + quote_literal(refusal) +
		            R"( AS "name", CAST(NULL AS VARCHAR) AS "key", CAST(NULL AS BIGINT) AS "i", )"
		            R"(CAST(NULL AS BIGINT) AS "j", CAST(NULL AS DOUBLE) AS "lo", CAST(NULL AS DOUBLE) AS "hi", )"
		            R"(CAST(NULL AS DOUBLE) AS "a")",
		        refusal};
	}
}

std::string compile_problem(std::string_view problem_text, const catalog::Catalog &catalog) {
	return ground_problem(problem_text, catalog).sql;
}

} // namespace vesk::problem
