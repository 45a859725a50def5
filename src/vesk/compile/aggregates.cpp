// Aggregates with set semantics: each is computed over the distinct bindings of its grouping keys
// and of the variables its argument reads. Where the joined rows hold each binding once it is the
// plain SQL aggregate; otherwise a derived table, or a correlated subquery, over a DISTINCT layer.
#include "vesk/common/sql_text.hpp"
#include "vesk/compile/aliases.hpp"
#include "vesk/compile/block.hpp"

#include <algorithm>
#include <optional>

namespace vesk::compile {

namespace {

const Node &unaliased(const Node &n) {
	const Node *p = &n;
	while (p->is(Kind::ALIAS) && p->children.size() == 1) {
		p = &p->children[0];
	}
	return *p;
}

// Duplicates of a binding do not change it.
bool insensitive(const Aggregate &a) {
	return a.f == "min" || a.f == "max" || a.f == "approx_count_distinct" || a.distinct || a.identity;
}

bool covers(const std::vector<int> &have, const std::vector<int> &need) {
	return std::all_of(need.begin(), need.end(),
	                   [&](int i) { return std::find(have.begin(), have.end(), i) != have.end(); });
}

std::vector<int> only(const std::vector<int> &from, const std::vector<int> &within) {
	std::vector<int> out;
	for (int i : from) {
		if (std::find(within.begin(), within.end(), i) != within.end() &&
		    std::find(out.begin(), out.end(), i) == out.end()) {
			out.push_back(i);
		}
	}
	std::sort(out.begin(), out.end());
	return out;
}

std::string join_and(const std::vector<std::string> &parts) {
	std::string out;
	for (size_t i = 0; i < parts.size(); ++i) {
		out += (i ? " AND " : "") + parts[i];
	}
	return out;
}

std::string join(const std::vector<std::string> &parts) {
	std::string out;
	for (size_t i = 0; i < parts.size(); ++i) {
		out += (i ? ", " : "") + parts[i];
	}
	return out;
}

// Marks a nested aggregate's table in a derived table's text until it is written: 0xFD, like the
// fragments' 0xFE, is a byte no valid UTF-8 holds.
constexpr char kNestedTable = '\xFD';
// In a table over a DISTINCT layer of its bindings: the layer's alias, and in a value the column
// of the layer it aggregates, both decided once the table's siblings are known (bytes no valid
// UTF-8 holds either).
constexpr char kLayerAlias = '\xFC';
constexpr char kLayerColumn = '\xFB';

std::string replaced(std::string text, char mark, const std::string &by) {
	for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + by.size())) {
		text.replace(at, 1, by);
	}
	return text;
}

// The layer's column of its i-th value: "x", "x2", ...
std::string layer_column(size_t i) {
	return i == 0 ? "\"x\"" : "\"x" + std::to_string(i + 1) + "\"";
}

std::string where_of(const std::vector<std::string> &conds) {
	return conds.empty() ? std::string() : " WHERE " + join_and(conds);
}

} // namespace

bool Block::root_level(const Node &aggregate_node) const {
	auto it = node_scopes.find(&aggregate_node);
	return it != node_scopes.end() && effective(scopes[it->second].parent) == 0;
}

const Node *Block::compared_count(const Node &n) {
	if (!n.is(Kind::OPERATION) || n.children.size() != 2) {
		return nullptr;
	}
	const auto &op = n.name.text;
	const Node &a = n.children[0], &zero = n.children[1];
	if ((op != "!=" && op != "==" && op != "=") || !a.is(Kind::FUNCTION_CALL) || lower(a.name.text) != "count" ||
	    !zero.is(Kind::CONSTANT) || !zero.name.text.empty() || zero.value.text != "0") {
		return nullptr;
	}
	return &a;
}

const Node *Block::existence_count(const Node &n) const {
	const Node *a = compared_count(n);
	if (!a) {
		return nullptr;
	}
	auto it = node_scopes.find(a);
	return it != node_scopes.end() && !scopes[it->second].sources.empty() ? a : nullptr;
}

Aggregate Block::read_aggregate(const Node &node) {
	Aggregate a;
	a.node = &node;
	a.f = lower(node.name.text);
	// Children stand in the order argument, separator, own filters, then PER keys or the scalar mark.
	int last = -1;
	for (const auto &c : node.children) {
		int at = 0;
		if (c.is(Kind::FUNCTION_CALL) && c.name.text == "string_join_sep") {
			at = 1;
		} else if (c.is(Kind::FILTERS)) {
			at = 2;
		} else if (c.is(Kind::GROUP_BY) || (c.is(Kind::CONSTANT) && c.name.text == "vesk_scalar_agg")) {
			at = 3;
		}
		if (at <= last || (at == 1 && (a.f != "string_join" || c.children.size() != 1))) {
			fail(node, "aggregate '" + a.f + "' has an unexpected child", "aggregate");
		}
		last = at;
		if (at == 0) {
			a.arg = &c;
		} else if (at == 1) {
			a.sep = &c;
		} else if (at == 2) {
			a.own = &c;
		} else if (c.is(Kind::GROUP_BY)) {
			a.per = &c;
		} else {
			a.scalar = true;
		}
	}
	if (a.arg && a.arg->is(Kind::FUNCTION_CALL) && lower(a.arg->name.text) == "distinct") {
		if (a.arg->children.empty()) {
			fail(*a.arg, "distinct over no expressions", "aggregate");
		}
		a.distinct = true;
		if (a.arg->children.size() == 1) {
			a.arg = &a.arg->children[0];
		} else if (a.f != "count") {
			// Only a count has a meaning over combinations: their number.
			fail(*a.arg,
			     a.f +
			         " over distinct(...) of several expressions: count their distinct combinations, as in "
			         "count(distinct(a, b)), or give " +
			         a.f + " one expression",
			     "aggregate");
		} else {
			a.tuple = true; // the argument stays the distinct node: its expressions are one value
		}
	}
	if (a.f != "count" && !a.arg) {
		fail(node, "aggregate '" + a.f + "' needs an argument", "aggregate");
	}
	if (a.f != "count" && a.arg->is(Kind::CONCEPT_SOURCE) && a.arg->value.text != "Primitive") {
		fail(*a.arg,
		     a.f + " of a concept variable: aggregate one of its members, as in " + a.f +
		         "(x.amount), or count the variable, as in count(x)",
		     "aggregate");
	}
	auto it = node_scopes.find(&node);
	a.scope = it == node_scopes.end() ? -1 : it->second;
	a.local = a.scope >= 0 && !scopes[a.scope].sources.empty();
	a.repeated = repeated_scopes.count(a.scope) > 0;
	return a;
}

std::string Block::aggregate_sql(const Aggregate &a, const std::string &x, const std::string &cond) {
	auto guarded = [&](const std::string &v, const std::string &c) {
		return c.empty() ? v : "CASE WHEN " + c + " THEN " + v + " END";
	};
	const std::string d = a.distinct ? "DISTINCT " : "";
	if (a.f == "count") {
		if (x.empty()) {
			return cond.empty() ? "count(*)" : "count(CASE WHEN " + cond + " THEN 1 END)";
		}
		if (a.identity) {
			// DuckDB counts a row value of NULLs: an absent optional variable is left out by hand.
			std::string c = cond;
			if (a.optional_pair) {
				std::vector<std::string> parts;
				if (!cond.empty()) {
					parts.push_back(cond);
				}
				parts.push_back("(" + a.key_of_x + " IS NOT NULL)");
				c = and_all(parts);
			}
			if (a.exact_rows) {
				// Each binding once: its rows, or where it may be absent its present keys.
				if (a.required) {
					return cond.empty() ? "count(*)" : "count(CASE WHEN " + cond + " THEN 1 END)";
				}
				return "count(" + guarded(a.key_of_x, cond) + ")";
			}
			return "count(DISTINCT " + guarded(x, c) + ")";
		}
		return "count(" + d + guarded(x, cond) + ")";
	}
	if (a.f == "string_join") {
		// Ordered by the values, so the text is the same on every run.
		std::string sep = a.separator.empty() ? "','" : a.separator;
		return "string_agg(" + d + guarded(x, cond) + ", " + sep + " ORDER BY " + x + " ASC NULLS LAST)";
	}
	return a.f + "(" + d + guarded(x, cond) + ")";
}

std::string Block::existence_test(const Node &node, Pos pos, bool &handled) {
	handled = false;
	const Node *count = existence_count(node);
	if (!count) {
		return {};
	}
	handled = true;
	Aggregate a = read_aggregate(*count);
	for (int s : scopes[a.scope].sources) {
		bind_navigation(s);
	}
	std::vector<const Node *> own;
	if (a.own) {
		for (const auto &f : a.own->children) {
			flatten(f, own);
		}
	}
	auto conds = conjuncts_of(a.scope, own, false);
	if (a.arg) {
		// A value counts where it is present; so does an outer variable, which may be optional.
		const Node &x = *a.arg;
		int v = x.is(Kind::CONCEPT_SOURCE) && x.value.text != "Primitive" ? find_source(x.name.text) : -1;
		if (v < 0 || (sources[v].scope != a.scope && sources[v].has_identity())) {
			Cond c;
			{
				RefScope r(*this, c.items);
				c.sql = "(" + (v >= 0 ? key_parts(v, x)[0] : expr(x, {a.scope, false})) + " IS NOT NULL)";
			}
			conds.push_back(std::move(c));
		}
	}
	const bool none = node.name.text != "!=";
	// A root conjunct drops its rows where the test is unknown, as where it is false.
	const bool conjunct = pos.scope == 0 && std::find(conjuncts.begin(), conjuncts.end(), &node) != conjuncts.end();
	if (auto member = key_membership(a.scope, conds, none, conjunct)) {
		return hoistable(*member, pos.scope);
	}
	auto text = scope_text(a.scope, std::move(conds));
	return hoistable(std::string(none ? "(NOT EXISTS " : "(EXISTS ") + "(SELECT 1 " + text.from + where_of(text.where) +
	                     "))",
	                 pos.scope);
}

std::string Block::aggregate(const Node &node, Pos pos) {
	Aggregate a = read_aggregate(node);
	if (a.f == "count" && a.arg && (a.arg->is(Kind::QUERY) || a.arg->is(Kind::SET_OPERATION))) {
		return embedded(*a.arg, {pos.scope, false}, "count");
	}
	const bool root = root_level(node);
	const bool in_call = aggregate_depth > 0;
	const int inner = a.local ? a.scope : effective(a.scope >= 0 ? a.scope : pos.scope);
	if (root) {
		++aggregate_depth;
	}
	std::vector<const Node *> own;
	if (a.own) {
		for (const auto &f : a.own->children) {
			flatten(f, own);
		}
	}
	// A root-level aggregate's reads count for its block only once its form is known.
	std::optional<SuspendRefs> apart;
	if (root) {
		apart.emplace(*this);
	}
	if (a.local) {
		// Its own variables: their navigation, then its filters (links join there), then the argument.
		for (int s : scopes[a.scope].sources) {
			bind_navigation(s);
		}
		a.local_conds = conjuncts_of(a.scope, own, false);
		for (const auto &c : a.local_conds) {
			a.filter_reads.insert(a.filter_reads.end(), c.items.begin(), c.items.end());
		}
	} else {
		RefScope r(*this, a.filter_reads);
		for (const Node *f : own) {
			a.filter_items.emplace_back();
			a.filter_nodes.push_back(f);
			RefScope one(*this, a.filter_items.back());
			a.filters.push_back(as_unit(expr(*f, {inner, true})));
		}
	}
	{
		RefScope r(*this, a.reads);
		const Node *x = a.arg;
		if (x && a.f == "count" && !a.distinct && x->is(Kind::CONCEPT_SOURCE) && x->value.text != "Primitive") {
			int v = find_source(x->name.text);
			if (v < 0) {
				fail(*x, "variable '" + shown(x->name.text) + "' names no FROM entry");
			}
			if (!sources[v].has_identity()) {
				touch(sources[v].item); // its rows are counted
			} else {
				// The key columns as they stand, a row value when there are several: never a text
				// made per row. Its first column is NULL exactly where an optional variable is absent.
				a.identity = true;
				a.required = !sources[v].optional;
				auto parts = key_parts(v, *x);
				a.key_of_x = parts[0];
				if (sources[v].hierarchy()) {
					parts.insert(parts.begin(), concept_name_sql(v));
				}
				a.x = parts.size() == 1 ? parts[0] : "(" + join(parts) + ")";
				a.optional_pair = parts.size() > 1 && sources[v].optional;
			}
		} else if (x && a.tuple) {
			// One row value per combination, unknown where any of its expressions is, so that the
			// count leaves such rows out as it leaves out an unknown single value.
			std::vector<std::string> parts, known;
			for (const auto &e : x->children) {
				parts.push_back(expr(e, {inner, false}));
				known.push_back("(" + parts.back() + " IS NOT NULL)");
			}
			a.x = "CASE WHEN " + join_and(known) + " THEN (" + join(parts) + ") END";
		} else if (x) {
			a.x = expr(*x, {inner, false});
		}
	}
	apart.reset();
	if (root) {
		--aggregate_depth;
	}
	// An aggregate in the argument is a value per binding of its keys: what they read, this one reads.
	for (int id : fragments_in(a.x)) {
		if (int n = fragments[id].aggregate; n >= 0) {
			for (auto *list : {&aggregates[n].key_reads, &aggregates[n].key_sources}) {
				a.reads.insert(a.reads.end(), list->begin(), list->end());
			}
			aggregates[n].outer = root ? static_cast<int>(aggregates.size()) : -1;
		}
	}
	if (a.local) {
		// Its own variables' ties (navigation, bridge ends) read the enclosing row as well.
		for (size_t i = 0; i < items.size(); ++i) {
			if (items[i].scope != a.scope) {
				continue;
			}
			const auto &ties = items[i].source >= 0 ? sources[items[i].source].binding : items[i].on;
			for (const auto &c : ties) {
				a.filter_reads.insert(a.filter_reads.end(), c.items.begin(), c.items.end());
			}
		}
	}
	if (a.sep) {
		a.separator = expr(a.sep->children[0], {pos.scope, false});
	}
	if (!root) {
		// Inside a subquery of the query: computed there, plainly or correlated to its row.
		if (!a.local) {
			return aggregate_sql(a, a.x, a.filters.empty() ? std::string() : and_all(a.filters));
		}
		a.form = Aggregate::Form::Correlated;
		std::vector<int> scope_items;
		for (size_t i = 0; i < items.size(); ++i) {
			if (items[i].scope == a.scope) {
				scope_items.push_back(static_cast<int>(i));
			}
		}
		decide_layer(a, scope_items);
		return hoistable(correlated(a, false), pos.scope);
	}
	if (a.per) {
		RefScope r(*this, a.key_reads);
		for (const auto &k : a.per->children) {
			for (auto &sql : key_of(k, &a.key_sources)) {
				a.keys.push_back(std::move(sql));
			}
		}
	} else if (!a.scalar) {
		(aggregated ? a.block_keys : a.row_keys) = true;
	}
	aggregates.push_back(std::move(a));
	Fragment f;
	f.aggregate = static_cast<int>(aggregates.size()) - 1;
	f.in_call = in_call;
	fragments.push_back(std::move(f));
	return placeholder(static_cast<int>(fragments.size()) - 1);
}

void Block::decide_layer(Aggregate &a, const std::vector<int> &scope_items) {
	// Correlated: the enclosing row is fixed, so only its own variables can repeat a binding.
	std::vector<int> start = only(a.reads, scope_items);
	a.bindings = start;
	for (size_t i = 0; i < items.size(); ++i) {
		if (std::find(scope_items.begin(), scope_items.end(), static_cast<int>(i)) == scope_items.end()) {
			start.push_back(static_cast<int>(i));
		}
	}
	std::vector<const Node *> own;
	if (a.own) {
		for (const auto &f : a.own->children) {
			flatten(f, own);
		}
	}
	a.exact_rows = covers(determined(start, determinations(own)), scope_items);
	a.layer = !insensitive(a) && !a.exact_rows;
}

// PER keys that group the block's rows as its own keys do: each is one of them, and every other key
// reads only what those keys fix through to-one links, so it splits no group of theirs.
namespace {

// Whether `n` is computed from `parts` alone (a substring of a PER key's value): constants and
// operators over them.
bool built_from(const Node &n, const std::vector<Node> &parts) {
	const Node &u = unaliased(n);
	for (const auto &p : parts) {
		if (unaliased(p) == u) {
			return true;
		}
	}
	if (u.is(Kind::CONSTANT)) {
		return u.children.empty();
	}
	if (!u.is(Kind::OPERATION) && !u.is(Kind::FUNCTION_CALL) && !u.is(Kind::POSTFIX_OP)) {
		return false;
	}
	return !u.children.empty() &&
	       std::all_of(u.children.begin(), u.children.end(), [&](const Node &c) { return built_from(c, parts); });
}

} // namespace

bool Block::same_groups(const Node &per, const std::vector<int> &per_sources) {
	std::vector<bool> matched(key_nodes.size(), false);
	for (const auto &k : per.children) {
		bool found = false;
		for (size_t i = 0; i < key_nodes.size(); ++i) {
			if (unaliased(k) == unaliased(*key_nodes[i])) {
				matched[i] = found = true;
			}
		}
		if (!found) {
			return false;
		}
	}
	std::optional<std::vector<int>> fixed;
	for (size_t i = 0; i < key_nodes.size(); ++i) {
		if (matched[i]) {
			continue;
		}
		if (!fixed) {
			fixed = determined(per_sources, determinations(conjuncts));
		}
		// A key that the PER keys' items fix, or one computed from their values, splits no group.
		if ((i >= key_node_reads.size() || !covers(*fixed, key_node_reads[i])) &&
		    !built_from(*key_nodes[i], per.children)) {
			return false;
		}
	}
	return true;
}

void Block::decide_aggregates(std::vector<int> base, bool reducible, bool minimal) {
	shared = SharedRows{};
	tests_nothing = false;
	std::vector<int> root_items, root_sources;
	for (size_t i = 0; i < items.size(); ++i) {
		if (items[i].scope == 0) {
			root_items.push_back(static_cast<int>(i));
			if (items[i].source >= 0) {
				root_sources.push_back(static_cast<int>(i));
			}
		}
	}
	if (!reducible) {
		base = root_items; // every variable stays joined
	}
	base = only(base, root_items);
	std::vector<std::string> block_keys;
	for (const auto &k : key_sql) {
		block_keys.insert(block_keys.end(), k.begin(), k.end());
	}
	const auto root_edges = determinations(conjuncts);
	const std::string refusal = "an aggregate over variables of its own, with its own grouping, or over rows that the "
	                            "query's joins repeat cannot be combined with rollup(...)";
	// What each aggregate needs of the block's rows if computed there, and whether it sits at the
	// block's level.
	struct Need {
		std::vector<int> bindings, rows;
		std::vector<Determines> edges;
		bool at_level = false, all_rows = false;
	};
	std::vector<Need> needs(aggregates.size());
	for (size_t n = 0; n < aggregates.size(); ++n) {
		auto &a = aggregates[n];
		if (a.block_keys) {
			a.keys = block_keys;
			a.key_sources = keyed_sources;
		}
		if (a.row_keys) {
			a.key_sources = root_sources;
		}
		std::vector<const Node *> own = conjuncts;
		if (a.own) {
			for (const auto &f : a.own->children) {
				flatten(f, own);
			}
		}
		auto &need = needs[n];
		need.edges = determinations(own);
		need.all_rows = a.f == "count" && !a.arg;
		need.bindings = need.all_rows ? root_items : only(a.reads, root_items);
		need.rows = need.bindings;
		for (int i : only(a.filter_reads, root_items)) {
			if (std::find(need.rows.begin(), need.rows.end(), i) == need.rows.end()) {
				need.rows.push_back(i);
			}
		}
		need.at_level = aggregated && ((!a.per && !a.scalar) || (a.per && same_groups(*a.per, a.key_sources)));
	}
	// One that reads rows only aggregates read ranges over them on its own: a table of its own.
	auto apart = [&](size_t n) {
		return std::any_of(needs[n].rows.begin(), needs[n].rows.end(), [&](int i) { return items[i].apart; });
	};
	// A table of its own is joined on its keys: the block reads what they read.
	for (size_t n = 0; n < aggregates.size(); ++n) {
		const auto &a = aggregates[n];
		if (!a.local && a.per && !needs[n].at_level) {
			for (int i : only(a.key_reads, root_items)) {
				if (std::find(base.begin(), base.end(), i) == base.end()) {
					base.push_back(i);
				}
			}
		}
	}
	auto exact_over = [&](size_t n, const std::vector<int> &rows) {
		std::vector<int> start = aggregates[n].key_sources;
		start.insert(start.end(), needs[n].bindings.begin(), needs[n].bindings.end());
		return covers(determined(start, needs[n].edges), rows);
	};
	auto plain = [&](size_t n) {
		const auto &a = aggregates[n];
		return !a.local && (aggregated || a.per || a.scalar);
	};
	// The block joins what it reads itself. An aggregate that needs nothing more and is exact over
	// those rows is computed there; if every aggregate could be computed over the rows of all they
	// read, they all are (the plain form); otherwise those needing more get tables of their own.
	// One that is never at the block's level has its table anyway; joined on keys, that table is
	// probed per row of the block, which should then be the groups' own rows.
	// A threshold over rows the block reads nowhere else, at keys those rows fix by equalities with
	// their values, is computed over those rows alone before anything is joined to them: the test
	// then prunes the groups first, as a hand-written semi-join does, and the other aggregates over
	// those rows get tables of their own (one table where they are alike). So is a value at such
	// keys whose rows nothing but those equalities restricts: grouping the many rows by a column of
	// theirs is cheaper than joining each to its key first.
	std::vector<bool> eager(aggregates.size(), false);
	bool any_eager = false;
	for (size_t n = 0; n < aggregates.size(); ++n) {
		const auto &a = aggregates[n];
		if (!plain(n) || apart(n) || !needs[n].at_level || a.keys.empty() || rollup || needs[n].bindings.empty() ||
		    !only(needs[n].rows, base).empty() || a.key_sources.empty()) {
			continue;
		}
		std::set<const Node *> ties;
		eager[n] = std::all_of(a.key_sources.begin(), a.key_sources.end(), [&](int k) {
			const Determines *e = standing_key(k, needs[n].bindings, root_edges);
			if (e) {
				ties.insert(e->by);
			}
			return e != nullptr;
		});
		eager[n] = eager[n] && (a.in_condition || std::all_of(a.key_sources.begin(), a.key_sources.end(), [&](int k) {
			                        return unrestricted(items[k].source, ties);
		                        }));
		any_eager = any_eager || eager[n];
	}
	// A select list of aggregates alone over one table, each with filters of its own over that
	// table's columns: each set of filters is a scan of its own that the filters prune as it reads,
	// its aggregates computed there (one table per set), which beats testing every filter on every
	// row of one pass. Over joined rows the one pass stays: there the join is the cost, shared.
	bool filtered_scans = aggregated && block_keys.empty() && base.empty() && !rollup && root_items.size() == 1 &&
	                      items[root_items[0]].source >= 0 && !aggregates.empty();
	for (size_t n = 0; filtered_scans && n < aggregates.size(); ++n) {
		const auto &a = aggregates[n];
		filtered_scans = plain(n) && needs[n].at_level && !apart(n) && !a.per && !a.scalar && a.outer < 0 &&
		                 !a.filters.empty() && covers(root_items, needs[n].rows);
	}
	if (filtered_scans) {
		// The block neither joins nor tests the table: over no rows it still has its one row of
		// aggregates of nothing, as the one pass had.
		items[root_items[0]].apart = true;
		for (auto &a : aggregates) {
			a.bindings = only(a.reads, root_items);
			a.exact_rows = true;
			a.layer = false;
			make_derived(a);
		}
		kept.clear();
		return;
	}
	kept = base;
	bool all_inline = !minimal && !any_eager;
	std::vector<int> wider = base;
	for (size_t n = 0; n < aggregates.size(); ++n) {
		if (plain(n) && needs[n].at_level && !apart(n)) {
			for (int i : needs[n].rows) {
				if (std::find(wider.begin(), wider.end(), i) == wider.end()) {
					wider.push_back(i);
				}
			}
		}
	}
	for (size_t n = 0; n < aggregates.size(); ++n) {
		if (!plain(n) || apart(n)) {
			continue;
		}
		all_inline = all_inline && (needs[n].at_level ? insensitive(aggregates[n]) || exact_over(n, wider)
		                                              : aggregates[n].keys.empty());
	}
	if (all_inline) {
		kept = wider;
	}
	// Aggregates at the block's level over one join that repeats some of their rows, whose
	// bindings differ (a sale's, its return's, a purchase's): each would take a copy of the join
	// of its own. The join is computed once instead, every aggregate's table reading its rows (a
	// DISTINCT layer of its bindings where the join repeats them); the block keeps what it reads.
	if (!all_inline && !minimal && aggregated && !rollup && !optional_root && !any_eager) {
		bool alike = aggregates.size() >= 2;
		std::set<std::vector<int>> binding_sets;
		for (size_t n = 0; alike && n < aggregates.size(); ++n) {
			const auto &a = aggregates[n];
			alike = plain(n) && !apart(n) && needs[n].at_level && !a.per && !a.scalar && a.filters.empty() &&
			        a.outer < 0 && covers(wider, needs[n].rows);
			auto b = needs[n].bindings;
			std::sort(b.begin(), b.end());
			binding_sets.insert(std::move(b));
		}
		if (alike && binding_sets.size() >= 2) {
			shared.on = true;
			shared.universe = wider;
			for (auto *list : {&block_key_reads, &keyed_sources}) {
				for (int i : only(*list, root_items)) {
					if (std::find(shared.universe.begin(), shared.universe.end(), i) == shared.universe.end()) {
						shared.universe.push_back(i);
					}
				}
			}
			for (size_t n = 0; n < aggregates.size(); ++n) {
				aggregates[n].bindings = needs[n].bindings;
				make_derived(aggregates[n]);
			}
			return;
		}
	}
	for (size_t n = 0; n < aggregates.size(); ++n) {
		auto &a = aggregates[n];
		if (!a.local) {
			if (!aggregated && !a.per && !a.scalar) {
				a.form = Aggregate::Form::Row; // one value per row of a row-level block
				continue;
			}
			const bool fits = covers(kept, needs[n].rows);
			const bool exact = fits && exact_over(n, kept);
			if (rollup && (!needs[n].at_level || !fits ||
			               !(insensitive(a) || covers(determined(needs[n].bindings, needs[n].edges), kept)))) {
				fail(*a.node, refusal, "aggregate");
			}
			a.form = !eager[n] && needs[n].at_level && fits && (exact || insensitive(a)) ? Aggregate::Form::Inline
			                                                                             : Aggregate::Form::Derived;
			a.exact_rows = exact;
			a.bindings = needs[n].bindings;
		} else {
			if (rollup) {
				fail(*a.node, refusal, "aggregate");
			}
			std::vector<int> scope_items;
			for (size_t i = 0; i < items.size(); ++i) {
				if (items[i].scope == a.scope) {
					scope_items.push_back(static_cast<int>(i));
				}
			}
			// Correlated when its keys fix every outer variable it reads; derived otherwise.
			std::vector<int> read = a.reads;
			read.insert(read.end(), a.filter_reads.begin(), a.filter_reads.end());
			if (covers(determined(a.key_sources, root_edges), only(read, root_sources))) {
				a.form = Aggregate::Form::Correlated;
				decide_layer(a, scope_items);
				// Computed for every row of its keys, over rows that only equalities with the keys
				// tie to the block: aggregated once on their own and joined on the keys, instead of
				// once per row.
				a.apart_rows = !a.layer && stands_apart(a);
				if (a.apart_rows) {
					a.form = Aggregate::Form::Derived;
				}
			} else {
				a.form = Aggregate::Form::Derived;
				auto universe = root_items;
				universe.insert(universe.end(), scope_items.begin(), scope_items.end());
				a.bindings = only(a.reads, universe);
				std::vector<int> start = a.key_sources;
				start.insert(start.end(), a.bindings.begin(), a.bindings.end());
				a.exact_rows = covers(determined(start, needs[n].edges), universe);
				a.layer = !insensitive(a) && !a.exact_rows;
			}
		}
		if (a.form == Aggregate::Form::Derived) {
			make_derived(a);
		}
	}
	// A keyless select list of aggregates alone, some with tables of their own (filters over rows
	// the others do not read) beside others in the block's one pass: the block's pass is then one
	// more scan of the join beside theirs, alike but for its place in the statement. Given tables
	// of their own too, the scans are siblings of one shape, which the database computes once
	// where they share their join; the block joins and tests nothing (its one row stands over no
	// rows too).
	bool siblings = aggregated && block_keys.empty() && base.empty() && !rollup && !optional_root && !minimal;
	bool any_derived = false, any_inline = false;
	for (size_t n = 0; siblings && n < aggregates.size(); ++n) {
		const auto &a = aggregates[n];
		siblings = plain(n) && needs[n].at_level && !a.per && !a.scalar && a.outer < 0;
		any_derived = any_derived || a.form == Aggregate::Form::Derived;
		any_inline = any_inline || a.form == Aggregate::Form::Inline;
	}
	if (siblings && any_derived && any_inline) {
		for (int i : root_items) {
			items[i].apart = true;
		}
		tests_nothing = true;
		for (size_t n = 0; n < aggregates.size(); ++n) {
			if (aggregates[n].form == Aggregate::Form::Inline) {
				aggregates[n].bindings = needs[n].bindings;
				make_derived(aggregates[n]);
			}
		}
		kept.clear();
	}
	for (const auto &a : aggregates) {
		if (a.outer >= 0 && a.form == Aggregate::Form::Inline) {
			fail(*a.node,
			     "aggregate '" + a.f + "' inside aggregate '" + aggregates[a.outer].f +
			         "' would be computed over the same rows as the one around it: give the inner one a grain of "
			         "its own with .per(...), as in " +
			         aggregates[a.outer].f + "(" + a.f + "(x).per(y))",
			     "aggregate");
		}
	}
}

void Block::make_derived(Aggregate &a) {
	a.form = Aggregate::Form::Derived;
	a.alias = quote_identifier(ctx.aliases.make('a'));
	a.column = "\"v\"";
}

bool Block::reads_derived(const std::string &sql) const {
	for (int id : fragments_in(sql)) {
		int n = fragments[id].aggregate;
		if (n >= 0 && aggregates[n].form == Aggregate::Form::Derived) {
			return true;
		}
	}
	return false;
}

std::string Block::derived_read(const Aggregate &a, bool in_call) const {
	// One value per group of the block, read once per group; inside another aggregate's argument
	// it is read per row, where that aggregate computes over it.
	std::string v = a.alias + "." + a.column;
	if (aggregated && !derived_per_row && !in_call) {
		v = "any_value(" + v + ")";
	}
	if (a.f == "count" && !a.keys.empty()) {
		v = "coalesce(" + v + ", 0)"; // a group none of whose rows pass counts 0
	}
	return v;
}

// SELECT DISTINCT over the bindings: the keys, each binding variable's identity, the argument.
std::string Block::layer_select(const Aggregate &a, const std::vector<std::string> &keys) {
	std::vector<std::string> cols = layer_columns(a, keys);
	if (!a.x.empty()) {
		cols.push_back(a.x + " AS \"x\"");
	}
	if (cols.empty()) {
		cols.push_back("1 AS \"x\"");
	}
	return "SELECT DISTINCT " + join(cols);
}

std::vector<std::pair<std::string, std::string>> Block::layer_parts(const Aggregate &a,
                                                                    const std::vector<std::string> &keys) {
	std::vector<std::pair<std::string, std::string>> parts;
	for (size_t i = 0; i < keys.size(); ++i) {
		parts.emplace_back(keys[i], "\"k" + std::to_string(i + 1) + "\"");
	}
	int b = 0;
	for (int item : a.bindings) {
		if (!keys.empty() && std::find(a.key_sources.begin(), a.key_sources.end(), item) != a.key_sources.end()) {
			continue; // a key variable's identity stands among the keys already
		}
		for (auto &id : identity_of(item)) {
			parts.emplace_back(id, "\"b" + std::to_string(++b) + "\"");
		}
	}
	return parts;
}

std::vector<std::string> Block::layer_columns(const Aggregate &a, const std::vector<std::string> &keys) {
	std::vector<std::string> cols;
	for (auto &[sql, name] : layer_parts(a, keys)) {
		cols.push_back(sql + " AS " + name);
	}
	return cols;
}

std::string Block::correlated(Aggregate &a, bool lateral) {
	const std::string v = lateral ? " AS \"v\"" : "";
	std::string select;
	if (a.layer) {
		select = layer_select(a, {}); // numbers the rows it needs before the FROM is written
	}
	auto text = scope_text(a.scope, a.local_conds);
	numbered.clear();
	if (!a.layer) {
		return "(SELECT " + aggregate_sql(a, a.x, "") + v + " " + text.from + where_of(text.where) + ")";
	}
	Aggregate over = a;
	over.identity = false;
	auto d = quote_identifier(ctx.aliases.make('d'));
	return "(SELECT " + aggregate_sql(over, a.x.empty() ? "" : d + ".\"x\"", "") + v + " FROM (" + select + " " +
	       text.from + where_of(text.where) + ") AS " + d + ")";
}

const Determines *Block::standing_key(int key_item, const std::vector<int> &rows,
                                      const std::vector<Determines> &edges) {
	const Item &it = items[key_item];
	if (it.source < 0 || !sources[it.source].has_identity() || sources[it.source].hierarchy() ||
	    catalog::key_columns(*sources[it.source].entry).size() != 1) {
		return nullptr;
	}
	for (const auto &e : edges) {
		if (e.to == key_item && e.by && e.value && !e.from.empty() && covers(rows, e.from)) {
			return &e;
		}
	}
	return nullptr;
}

Block::OwnRows Block::own_rows(const Aggregate &a) {
	OwnRows out;
	for (size_t i = 0; i < items.size(); ++i) {
		if (items[i].scope == a.scope) {
			out.items.push_back(static_cast<int>(i));
		}
	}
	std::vector<const Node *> own;
	if (a.own) {
		for (const auto &f : a.own->children) {
			flatten(f, own);
		}
	}
	out.edges = determinations(own);
	return out;
}

bool Block::unrestricted(int s, const std::set<const Node *> &ties) const {
	if (s < 0 || sources[s].optional || sources[s].nav_from >= 0) {
		return false;
	}
	for (size_t t = 0; t < sources.size(); ++t) {
		if (sources[t].nav_from == s) {
			return false;
		}
	}
	for (const Node *c : conjuncts) {
		if (ties.count(c)) {
			continue;
		}
		std::vector<const Node *> stack{c};
		while (!stack.empty()) {
			const Node *n = stack.back();
			stack.pop_back();
			if ((n->is(Kind::CONCEPT_SOURCE) && n->name.text == sources[s].alias) ||
			    (n->is(Kind::COLUMN) && n->value.text == sources[s].alias)) {
				return false;
			}
			for (const auto &ch : n->children) {
				stack.push_back(&ch);
			}
		}
	}
	return true;
}

bool Block::stands_apart(const Aggregate &a) {
	// Its PER keys, each a variable of the block, in order.
	// In a condition it is computed only for the keys the conditions keep, unless it stands
	// elsewhere too: computed once over its own rows, a table serves every use.
	if (!a.per || a.per->children.size() != a.key_sources.size() || a.keys.size() != a.key_sources.size() ||
	    (a.in_condition && !a.repeated) || rollup) {
		return false;
	}
	const auto [scope_items, edges] = own_rows(a);
	std::set<const Node *> by;
	for (size_t k = 0; k < a.key_sources.size(); ++k) {
		const Node &key = a.per->children[k];
		int s = items[a.key_sources[k]].source;
		// Every row of the key variable is the query's: nothing restricts them, so a table of its
		// own computes no group the query does not read (or, read more than once, it is computed once).
		if (!key.is(Kind::CONCEPT_SOURCE) || s < 0 || find_source(key.name.text) != s ||
		    (!a.repeated && !unrestricted(s, {}))) {
			return false;
		}
		const Determines *e = standing_key(a.key_sources[k], scope_items, edges);
		if (!e) {
			return false;
		}
		by.insert(e->by);
	}
	// Nothing but those equalities reads the block's rows.
	auto local = [&](const std::vector<int> &read) {
		return std::all_of(read.begin(), read.end(), [&](int i) { return items[i].scope == a.scope; });
	};
	for (const auto &c : a.local_conds) {
		if (!(c.node && by.count(c.node)) && !local(c.items)) {
			return false;
		}
	}
	for (int i : scope_items) {
		for (const auto &c : items[i].source >= 0 ? sources[items[i].source].binding : items[i].on) {
			if (!local(c.items)) {
				return false;
			}
		}
	}
	return local(a.reads);
}

void Block::derived_apart(Aggregate &a) {
	// Its own rows alone, grouped by the values its equalities compare with the keys' identities.
	const auto [scope_items, edges] = own_rows(a);
	std::set<const Node *> by;
	std::vector<std::string> values, on;
	for (size_t k = 0; k < a.key_sources.size(); ++k) {
		const Determines *e = standing_key(a.key_sources[k], scope_items, edges);
		std::vector<int> scratch;
		RefScope r(*this, scratch);
		values.push_back(expr(*e->value, {a.scope, false}));
		by.insert(e->by);
	}
	std::vector<Cond> conds;
	for (const auto &c : a.local_conds) {
		if (!(c.node && by.count(c.node))) {
			conds.push_back(c);
		}
	}
	auto text = scope_text(a.scope, std::move(conds));
	numbered.clear();
	DerivedTable table;
	table.join = "LEFT JOIN ";
	table.alias = a.alias;
	table.head = "(SELECT ";
	for (size_t k = 0; k < values.size(); ++k) {
		const std::string column = "\"k" + std::to_string(k + 1) + "\"";
		table.head += values[k] + " AS " + column + ", ";
		on.push_back("(" + a.keys[k] + " IS NOT DISTINCT FROM " + a.alias + "." + column + ")");
	}
	table.on = " ON " + and_all(on);
	table.values.push_back(aggregate_sql(a, a.x, ""));
	table.tail = " " + text.from + where_of(text.where) + " GROUP BY " + join(values) + ")";
	a.inner = false;
	add_derived(a, std::move(table));
}

void Block::derived_table(Aggregate &a) {
	if (a.apart_rows) {
		derived_apart(a);
		return;
	}
	// The block's rows again, uncorrelated. Without variables of its own, its copy joins only what
	// it reads (its keys, its argument) and quantifies the rest; a quantified part tied only to what
	// the keys fix holds for the whole group, which the block itself asks, and is left out.
	const int self = static_cast<int>(&a - aggregates.data());
	// Nor a condition on this aggregate's value, or on another's whose table the copy does not
	// join (a threshold such as count >= 3 filters the block's rows, not the rows it counts).
	auto reads_apart = [&](const Cond &c) {
		for (int id : fragments_in(c.sql)) {
			int j = fragments[id].aggregate;
			if (j >= 0 &&
			    (j == self || (aggregates[j].form == Aggregate::Form::Derived && aggregates[j].outer != self))) {
				return true;
			}
		}
		return false;
	};
	std::vector<int> keep;
	std::vector<std::string> exists;
	std::string from;
	std::vector<std::string> where;
	std::vector<Determines> edges;
	{
		std::vector<const Node *> own = conjuncts;
		if (a.own) {
			for (const auto &f : a.own->children) {
				flatten(f, own);
			}
		}
		edges = determinations(own);
	}
	a.fixed = determined(a.key_sources, edges);
	const auto &fixed = a.fixed;
	// A condition on a value of a derived table (this one's or another's) is read where those tables
	// are joined, never inside a copy, which has none of them; one whose rows the keys fix (what it
	// reads inside subqueries of its own aside) holds for a whole group, so the block's own test of
	// it leaves the groups' values as they are.
	auto per_group = [&](const Cond &c) {
		return std::all_of(c.items.begin(), c.items.end(), [&](int i) {
			return items[i].scope != 0 || std::find(fixed.begin(), fixed.end(), i) != fixed.end();
		});
	};
	std::vector<Cond> conds;
	for (const auto &c : block_conds) {
		if (c.aggregate || c.qualify || reads_apart(c) || (reads_derived(c.sql) && per_group(c))) {
			continue;
		}
		conds.push_back(c);
	}
	// A key variable that the aggregated rows fix, by an equality of its identity with a value of
	// theirs, is left out of the copy, that value standing for its key: the copy then aggregates
	// those rows alone, before anything is joined to them, and the join on the key brings the
	// variable back. Only where nothing else the copy asks reads it beside an unfixed item.
	std::vector<std::string> copy_keys = a.keys;
	std::set<int> standing_in;
	std::set<const Node *> stood_by;
	// Not beside an outer join, whose copy keeps every item as it stands, nor over shared rows,
	// which are the same for every copy.
	if (!a.local && !a.keys.empty() && !optional_root && !shared.on) {
		std::vector<int> rows = a.bindings;
		rows.insert(rows.end(), a.reads.begin(), a.reads.end());
		for (int k : a.key_sources) {
			const Determines *e =
			    std::find(rows.begin(), rows.end(), k) != rows.end() ? nullptr : standing_key(k, rows, edges);
			// Its own filters may read the variable only through that equality.
			for (size_t f = 0; e && f < a.filter_items.size(); ++f) {
				const auto &read = a.filter_items[f];
				if (a.filter_nodes[f] != e->by && std::find(read.begin(), read.end(), k) != read.end()) {
					e = nullptr;
				}
			}
			if (!e) {
				continue;
			}
			bool alone = std::all_of(conds.begin(), conds.end(), [&](const Cond &c) {
				bool reads_k = std::find(c.items.begin(), c.items.end(), k) != c.items.end();
				return !reads_k || c.node == e->by || covers(fixed, c.items);
			});
			const std::string key_sql = key_parts(items[k].source, *sources[items[k].source].node)[0];
			auto at = std::find(copy_keys.begin(), copy_keys.end(), key_sql);
			if (!alone || at == copy_keys.end()) {
				continue;
			}
			std::vector<int> scratch;
			RefScope r(*this, scratch);
			*at = expr(*e->value, {0, false});
			standing_in.insert(k);
			stood_by.insert(e->by);
		}
		conds.erase(std::remove_if(conds.begin(), conds.end(),
		                           [&](const Cond &c) { return c.node && stood_by.count(c.node) > 0; }),
		            conds.end());
	}
	std::vector<int> scope_items;
	if (a.local) {
		for (size_t i = 0; i < items.size(); ++i) {
			if (items[i].scope == a.scope) {
				scope_items.push_back(static_cast<int>(i));
			}
		}
	} else {
		for (size_t f = 0; f < a.filters.size(); ++f) {
			if (stood_by.count(a.filter_nodes[f])) {
				continue; // the key's value stands in its place
			}
			Cond c;
			c.sql = a.filters[f];
			c.items = a.filter_items[f];
			// Its node too: a to-one link among its own filters joins what it fixes (a sale's
			// promotion) where the copy would otherwise test it row by row.
			c.node = a.filter_nodes[f];
			c.own = true;
			conds.push_back(std::move(c));
		}
	}
	// It joins its keys, its argument, and (with variables of its own) the outer items they read.
	for (auto *list : {&a.key_reads, &a.key_sources, &a.bindings, &a.reads}) {
		keep.insert(keep.end(), list->begin(), list->end());
	}
	if (a.local) {
		keep.insert(keep.end(), a.filter_reads.begin(), a.filter_reads.end());
	}
	if (a.block_keys) {
		keep.insert(keep.end(), block_key_reads.begin(), block_key_reads.end());
	}
	keep.erase(std::remove_if(keep.begin(), keep.end(), [&](int i) { return standing_in.count(i) > 0; }), keep.end());
	std::vector<int> universe = scope_items;
	for (size_t i = 0; i < items.size(); ++i) {
		// An outer join's rows stay as they are: with one, the copy keeps every item.
		if (items[i].scope == 0 &&
		    (optional_root || std::find(keep.begin(), keep.end(), static_cast<int>(i)) != keep.end())) {
			universe.push_back(static_cast<int>(i));
		}
	}
	if (shared.on) {
		universe = shared.universe;
	}
	// Exact over what it joins: no DISTINCT layer needed.
	{
		std::vector<int> start = a.key_sources;
		start.insert(start.end(), a.bindings.begin(), a.bindings.end());
		a.exact_rows = covers(determined(start, edges), universe);
		a.layer = !insensitive(a) && !a.exact_rows;
	}
	std::vector<std::pair<std::string, std::string>> layer;
	if (a.layer) {
		layer = layer_parts(a, copy_keys); // numbers the rows it needs before the FROM is written
	}
	{
		auto reduced = reduce(conds, universe);
		from = reduced.clause.from;
		for (auto *list : {&reduced.clause.where, &reduced.clause.leftover}) {
			for (auto &c : *list) {
				where.push_back(c.sql);
			}
		}
		for (size_t k = 0; k < reduced.components.size(); ++k) {
			bool implied = !a.keys.empty();
			for (const auto &c : reduced.conditions[k]) {
				implied = implied && !c.own;
				for (int i : c.items) {
					bool inside = std::find(reduced.components[k].begin(), reduced.components[k].end(), i) !=
					              reduced.components[k].end();
					implied = implied && (inside || std::find(fixed.begin(), fixed.end(), i) != fixed.end());
				}
			}
			if (implied) {
				a.dropped.insert(a.dropped.end(), reduced.components[k].begin(), reduced.components[k].end());
			} else if (auto join = pair_join(reduced, k)) {
				from += " " + *join;
			} else {
				where.push_back(exists_of(reduced, k));
			}
		}
	}
	if (a.local) {
		auto own = scope_text(a.scope, a.local_conds);
		from = from.empty() ? own.from : from + " CROSS JOIN " + own.from.substr(5);
		where.insert(where.end(), own.where.begin(), own.where.end());
	}
	numbered.clear();
	if (from.empty()) {
		from = "FROM (SELECT 1 AS \"x\") AS \"_vk_one\"";
	}
	// The tables of the aggregates its argument holds are joined here, where it reads them.
	for (const auto &inner : aggregates) {
		if (inner.outer == self && inner.form == Aggregate::Form::Derived) {
			from += " " + std::string(1, kNestedTable) + std::to_string(inner.table) + kNestedTable;
		}
	}
	std::vector<std::string> keys, on;
	for (size_t i = 0; i < a.keys.size(); ++i) {
		keys.push_back("\"k" + std::to_string(i + 1) + "\"");
		on.push_back("(" + a.keys[i] + " IS NOT DISTINCT FROM " + a.alias + "." + keys.back() + ")");
	}
	// Over shared rows it reads the CTE's columns: its keys, bindings and argument are among them.
	std::string rows = " " + from + where_of(where);
	Aggregate over_rows = a;
	if (shared.on) {
		if (shared.rows.empty()) {
			shared.name = quote_identifier(ctx.aliases.make('r'));
			shared.rows = rows;
			std::vector<const Node *> nodes;
			for (const auto &c : conds) {
				if (c.node && !c.aggregate && !c.qualify) {
					nodes.push_back(c.node);
				}
			}
			shared.joined = determined(universe, determinations(nodes));
		}
		// Each copy's semi-joins have aliases of their own: alike but for those, they are the same rows.
		if (number_aliases(rows) == number_aliases(shared.rows)) {
			shared.read = true;
			a.shared_rows = true;
			rows = " FROM " + shared.name;
			for (auto &k : copy_keys) {
				k = shared.column(k);
			}
			for (auto &part : layer) {
				part.first = shared.column(part.first);
			}
			if (!a.x.empty()) {
				over_rows.x = shared.column(a.x);
			}
			if (!a.key_of_x.empty()) {
				over_rows.key_of_x = shared.column(a.key_of_x);
			}
		}
	}
	// Without filters of its own its copy holds every group of the block: an inner join then loses
	// no group, and spares the block the tests the copy already makes. Not where it joins rows the
	// block does not: those may be missing for a group.
	const bool joins_apart = std::any_of(universe.begin(), universe.end(), [&](int i) { return items[i].apart; });
	a.inner = !keys.empty() && !a.local && a.filters.empty() && !joins_apart;
	const std::string join_kind = keys.empty() ? "CROSS JOIN " : a.inner ? "INNER JOIN " : "LEFT JOIN ";
	DerivedTable table;
	table.join = join_kind;
	table.alias = a.alias;
	table.on = keys.empty() ? std::string() : " ON " + and_all(on);
	if (a.layer) {
		// Its value is one column of the layer: aggregates over the same bindings at the same keys,
		// under the same conditions, share one layer (a column each) and one table (a value each),
		// so siblings over one set of rows read it once.
		Aggregate over = a;
		over.identity = false;
		std::vector<std::string> outer;
		for (auto &k : keys) {
			outer.push_back(std::string(1, kLayerAlias) + "." + k);
		}
		table.layered = true;
		table.layer_alias = quote_identifier(ctx.aliases.make('d'));
		table.head = "(SELECT ";
		for (const auto &o : outer) {
			table.head += o + ", ";
		}
		table.values.push_back(aggregate_sql(over, a.x.empty() ? "" : std::string(1, kLayerColumn), ""));
		for (auto &[sql, name] : layer) {
			table.layer_head.push_back(sql + " AS " + name);
		}
		if (!a.x.empty()) {
			table.layer_values.push_back(over_rows.x);
		}
		table.tail = rows + ") AS " + std::string(1, kLayerAlias);
		if (!keys.empty()) {
			table.tail += " GROUP BY " + join(outer);
		}
		table.tail += ")";
	} else {
		// Its value is one column among the keys: aggregates over the same rows at the same keys
		// (alike but for what they compute) share one table, a column each.
		std::vector<std::string> cols;
		for (size_t i = 0; i < copy_keys.size(); ++i) {
			cols.push_back(copy_keys[i] + " AS " + keys[i] + ", ");
		}
		table.head = "(SELECT ";
		for (const auto &c : cols) {
			table.head += c;
		}
		table.values.push_back(aggregate_sql(over_rows, over_rows.x, ""));
		table.tail = rows;
		if (!copy_keys.empty()) {
			table.tail += " GROUP BY " + join(copy_keys);
		}
		table.tail += ")";
	}
	add_derived(a, std::move(table));
}

void Block::add_derived(Aggregate &a, DerivedTable table) {
	auto read_from = [&](size_t index, const std::string &column) {
		a.alias = derived_tables[index].alias;
		a.column = column;
		a.table = index;
	};
	std::string shape = table.join + table.head + "\x02" + table.tail + " ON " + join(a.keys);
	if (table.layered) {
		shape += "\x02" + join(table.layer_head);
	}
	// A derived table is not correlated: every engine alias its text names is its own, so two
	// copies that differ only in those aliases (a semi-join's each copy made anew) are one table.
	// So are two whose subqueries (an existence test in their filters) were each written anew.
	shape = number_aliases(unfragmented(shape));
	auto [at, fresh] = derived_group_of.try_emplace(shape, derived_tables.size());
	// A layered value reads its column of the layer: the first table's own, or in a sibling the
	// group's column of the same value, added where the group has none.
	auto layer_read = [&](size_t column) {
		table.values[0] =
		    replaced(table.values[0], kLayerColumn, std::string(1, kLayerAlias) + "." + layer_column(column));
	};
	if (fresh) {
		if (table.layered && !table.values.empty()) {
			layer_read(0);
		}
		a.table = derived_tables.size();
		derived_tables.push_back(std::move(table));
		return;
	}
	auto &group = derived_tables[at->second];
	if (table.values.empty()) {
		read_from(at->second, "\"v\"");
		return;
	}
	if (table.layered) {
		size_t column = 0;
		if (!table.layer_values.empty()) {
			auto found = std::find(group.layer_values.begin(), group.layer_values.end(), table.layer_values[0]);
			if (found == group.layer_values.end()) {
				group.layer_values.push_back(table.layer_values[0]);
				found = group.layer_values.end() - 1;
			}
			column = static_cast<size_t>(found - group.layer_values.begin());
		}
		layer_read(column);
	}
	auto same = std::find(group.values.begin(), group.values.end(), table.values[0]);
	if (same == group.values.end()) {
		group.values.push_back(table.values[0]);
		same = group.values.end() - 1;
	}
	read_from(at->second, DerivedTable::column(static_cast<size_t>(same - group.values.begin())));
}

std::string Block::SharedRows::column(const std::string &expr) {
	auto at = std::find(columns.begin(), columns.end(), expr);
	if (at == columns.end()) {
		columns.push_back(expr);
		at = columns.end() - 1;
	}
	return name + ".\"c" + std::to_string(at - columns.begin() + 1) + "\"";
}

std::string Block::shared_cte() {
	if (!shared.read) {
		return "";
	}
	std::vector<std::string> cols;
	for (size_t i = 0; i < shared.columns.size(); ++i) {
		cols.push_back(shared.columns[i] + " AS \"c" + std::to_string(i + 1) + "\"");
	}
	if (cols.empty()) {
		cols.push_back("1 AS \"c0\"");
	}
	// Materialized: every table reading it would otherwise compute the join again.
	return shared.name + " AS MATERIALIZED (SELECT " + join(cols) + shared.rows + ")";
}

std::string Block::DerivedTable::column(size_t i) {
	return i == 0 ? "\"v\"" : "\"v" + std::to_string(i + 1) + "\"";
}

std::string Block::derived_text(size_t table) const {
	const DerivedTable &d = derived_tables[table];
	std::string out = d.join + d.head;
	for (size_t i = 0; i < d.values.size(); ++i) {
		out += (i ? ", " : "") + d.values[i] + " AS " + DerivedTable::column(i);
	}
	if (d.layered) {
		std::vector<std::string> cols = d.layer_head;
		for (size_t i = 0; i < d.layer_values.size(); ++i) {
			cols.push_back(d.layer_values[i] + " AS " + layer_column(i));
		}
		if (cols.empty()) {
			cols.push_back("1 AS \"x\"");
		}
		out += " FROM (SELECT DISTINCT " + join(cols);
	}
	// Nested tables stand as marks until now: a table may still gain columns after one joins it.
	for (size_t i = 0; i < d.tail.size();) {
		size_t mark = d.tail.find(kNestedTable, i);
		if (mark == std::string::npos) {
			out.append(d.tail, i, std::string::npos);
			break;
		}
		out.append(d.tail, i, mark - i);
		size_t end = d.tail.find(kNestedTable, mark + 1);
		out += derived_text(std::stoul(d.tail.substr(mark + 1, end - mark - 1)));
		i = end + 1;
	}
	if (d.layered) {
		out = replaced(std::move(out), kLayerAlias, d.layer_alias);
	}
	return out + " AS " + d.alias + d.on;
}

std::string Block::row_value(Aggregate &a) {
	// One binding per row: the aggregate over that row's own value, if its filters hold.
	Aggregate over = a;
	over.identity = false;
	over.optional_pair = false;
	auto d = quote_identifier(ctx.aliases.make('d'));
	std::string x = a.identity ? a.key_of_x : a.x;
	return "(SELECT " + aggregate_sql(over, x.empty() ? "" : d + ".\"x\"", "") + " FROM (SELECT " +
	       (x.empty() ? std::string("1") : x) + " AS \"x\"" + where_of(a.filters) + ") AS " + d + ")";
}

} // namespace vesk::compile
