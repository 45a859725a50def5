// Windows, ranking and the partitioned top-k. Every ordering puts unknown values last in both
// directions and adds no tie-breaker; a row_number() never orders by one term alone.
#include "vesk/compile/block.hpp"
#include "vesk/compile/literal.hpp"

#include <algorithm>
#include <array>

namespace vesk::compile {

namespace {

// What each window takes: its argument, its ordering, the option that closes it, its SQL name and
// the frame it is computed over.
struct WindowKind {
	std::string_view name;
	std::string_view sql;
	int argument; // 0 none, 1 required, 2 optional
	bool sorts;
	std::string_view option; // a trailing [6,<option>,,N] child, required
	std::string_view frame;
};

constexpr std::string_view kWhole = "ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING";
constexpr std::string_view kRunning = "ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW";

constexpr std::array<WindowKind, 18> kWindows = {{
    {"rank", "rank", 0, true, "", ""},
    {"dense_rank", "dense_rank", 0, true, "", ""},
    {"percent_rank", "percent_rank", 0, true, "", ""},
    {"cume_dist", "cume_dist", 0, true, "", ""},
    {"row_number", "row_number", 0, true, "", ""},
    {"first_value", "first_value", 1, true, "", kWhole},
    {"last_value", "last_value", 1, true, "", kWhole},
    {"nth_value", "nth_value", 1, true, "window_index", kWhole},
    {"cumsum_asc", "sum", 1, true, "", kRunning},
    {"cummax_asc", "max", 1, true, "", kRunning},
    {"cummin_asc", "min", 1, true, "", kRunning},
    {"sum_over", "sum", 1, false, "", ""},
    {"avg_over", "avg", 1, false, "", ""},
    {"min_over", "min", 1, false, "", ""},
    {"max_over", "max", 1, false, "", ""},
    {"count_over", "count", 2, false, "", ""},
    {"lag", "lag", 1, true, "lag_offset", ""},
    {"lead", "lead", 1, true, "lag_offset", ""},
}};

const WindowKind *find_window(std::string_view name) {
	for (const auto &w : kWindows) {
		if (w.name == name) {
			return &w;
		}
	}
	return nullptr;
}

bool is_sort_keys(const Node &n) {
	return n.is(Kind::FUNCTION_CALL) && n.name.text == "sort_keys";
}

bool is_option(const Node &n, std::string_view name) {
	return n.is(Kind::FUNCTION_CALL) && n.name.text == name && n.children.size() == 1;
}

std::string join(const std::vector<std::string> &parts) {
	std::string out;
	for (size_t i = 0; i < parts.size(); ++i) {
		out += (i ? ", " : "") + parts[i];
	}
	return out;
}

} // namespace

bool Block::is_window_name(std::string_view n) {
	return find_window(n) != nullptr;
}

std::string Block::over(const Node &partition, const Node &sorts, Pos pos, bool row_number, bool invert,
                        const std::string &frame, const Node *window) {
	Pos value{pos.scope, false};
	std::vector<std::string> part;
	for (const auto &p : partition.children) {
		// A concept variable partitions by its identity, the concept included for a hierarchy.
		const Node *n = &p;
		while (n->is(Kind::ALIAS) && n->children.size() == 1) {
			n = &n->children[0];
		}
		std::vector<int> reads;
		if (n->is(Kind::CONCEPT_SOURCE) && n->value.text != "Primitive" && find_source(n->name.text) >= 0) {
			int s = find_source(n->name.text);
			if (sources[s].hierarchy()) {
				part.push_back(concept_name_sql(s));
			}
			for (auto &k : key_parts(s, *n)) {
				part.push_back(k);
			}
			reads.push_back(sources[s].item);
		} else if (!n->is(Kind::CONSTANT)) {
			RefScope r(*this, reads);
			part.push_back(expr(*n, value));
		} else {
			continue;
		}
		if (window && pos.scope == 0) {
			refuse_unfixed_partition(*window, *n, reads);
		}
	}
	std::vector<std::string> terms, order;
	std::vector<bool> descending;
	bool may_be_null = false;
	for (const auto &sk : sorts.children) {
		if (!sk.is(Kind::FUNCTION_CALL) || sk.name.text.rfind("sort_key_", 0) != 0 || sk.children.size() != 1) {
			fail(sk, "a sort key must be a sort_key_<direction> node", "window");
		}
		if (sk.children[0].is(Kind::CONSTANT)) {
			continue; // a constant orders nothing
		}
		terms.push_back(expr(sk.children[0], value));
		descending.push_back((sk.name.text == "sort_key_DESC") != invert);
		may_be_null = may_be_null || !never_null(sk.children[0]);
	}
	// The pinned DuckDB rewrites a row_number() <= 1 over one ordering term into an arg-max that can
	// pick a row whose key is unknown; a leading null test keeps the order and stops the rewrite.
	// A term that is never unknown has no such row, and keeps the rewrite's speed.
	if (row_number && terms.size() == 1 && may_be_null) {
		order.push_back("(" + terms[0] + " IS NULL) ASC NULLS LAST");
	}
	for (size_t i = 0; i < terms.size(); ++i) {
		order.push_back(terms[i] + (descending[i] ? " DESC NULLS LAST" : " ASC NULLS LAST"));
	}
	std::vector<std::string> clauses;
	if (!part.empty()) {
		clauses.push_back("PARTITION BY " + join(part));
	}
	if (!order.empty()) {
		clauses.push_back("ORDER BY " + join(order));
	}
	if (!frame.empty()) {
		clauses.push_back(frame);
	}
	std::string out = "OVER (";
	for (size_t i = 0; i < clauses.size(); ++i) {
		out += (i ? " " : "") + clauses[i];
	}
	return out + ")";
}

std::string Block::window(const Node &node, Pos pos) {
	const auto name = lower(node.name.text);
	const WindowKind &w = *find_window(name);
	const auto &ch = node.children;
	size_t at = 0;
	const Node *arg = nullptr;
	if (w.argument && at < ch.size() && !ch[at].is(Kind::GROUP_BY)) {
		arg = &ch[at++];
	}
	if (w.argument == 1 && !arg) {
		fail(node, "window '" + name + "' needs an argument", "window");
	}
	if (at >= ch.size() || !ch[at].is(Kind::GROUP_BY)) {
		fail(node, "a window node needs its partition (and sort keys)", "window");
	}
	const Node &partition = ch[at++];
	static const Node kNoSorts(Kind::FUNCTION_CALL, nodetext::Field("sort_keys", true), nodetext::Field());
	const Node *sorts = &kNoSorts;
	if (w.sorts) {
		if (at >= ch.size() || !is_sort_keys(ch[at])) {
			fail(node, "a window node needs its partition and sort keys", "window");
		}
		sorts = &ch[at++];
	}
	std::vector<std::string> args;
	Pos value{pos.scope, false};
	if (arg) {
		args.push_back(expr(*arg, value));
	}
	if (!w.option.empty()) {
		if (at >= ch.size() || !is_option(ch[at], w.option)) {
			fail(node, "window '" + name + "' needs its " + std::string(w.option) + " child", "window");
		}
		args.push_back(expr(ch[at++].children[0], value));
		if (w.option == "lag_offset" && at < ch.size() && is_option(ch[at], "lag_default")) {
			args.push_back(expr(ch[at++].children[0], value));
		}
	}
	if (at != ch.size()) {
		fail(ch[at], "unexpected child of window '" + name + "'", "window");
	}
	std::string call = std::string(w.sql) + "(";
	if (w.sql == "count" && !arg) {
		call += "*";
	}
	call += join(args) + ")";
	return call + " " + over(partition, *sorts, pos, name == "row_number", false, std::string(w.frame), &node);
}

std::string Block::top_k(const Node &node, Pos pos) {
	auto kind = lower(node.name.text);
	if (kind == "top_distinct" || kind == "bottom_distinct") {
		fail(node, "limit kind '" + kind + "' is not supported", "top-k");
	}
	if (node.children.size() != 2 || !node.children[0].is(Kind::GROUP_BY) || !is_sort_keys(node.children[1])) {
		fail(node, "a partitioned top-k needs its partition and sort keys", "top-k");
	}
	std::string bound;
	const auto &k = node.value.text;
	if (is_digits(k)) {
		bound = k;
	} else {
		std::optional<std::string> name;
		if (k.rfind("Parameter(", 0) == 0 && k.back() == ')' && is_identifier(k.substr(10, k.size() - 11))) {
			name = k.substr(10, k.size() - 11);
		} else {
			name = nodetext::parameter_marker_name(k);
		}
		if (!name) {
			fail(node, "limit '" + shown(k) + "' is neither a number nor a parameter", "top-k");
		}
		if (ctx.road == CompileRoad::Direct) {
			fail(node, "query parameter '" + *name + "' needs a value: run the query with params", "top-k");
		}
		bound = nodetext::parameter_marker(*name);
	}
	// Bottom-k inverts every direction; unknown values stay last.
	return "(row_number() " + over(node.children[0], node.children[1], pos, true, kind == "bottom", "") +
	       " <= " + bound + ")";
}

void Block::refuse_unfixed_partition(const Node &window, const Node &term, const std::vector<int> &reads) {
	// In a block that aggregates each row is a group of its keys: a window over those rows is
	// partitioned only by what the groups fix (a key, or what a keyed variable reaches by to-one
	// links). Anything else has no one value in a group, and DuckDB would refuse it in SQL's words.
	if (!aggregated || rollup) {
		return;
	}
	auto bare = [](const Node &n) {
		const Node *p = &n;
		while (p->is(Kind::ALIAS) && p->children.size() == 1) {
			p = &p->children[0];
		}
		return p;
	};
	if (std::any_of(key_nodes.begin(), key_nodes.end(), [&](const Node *k) { return *bare(*k) == term; })) {
		return;
	}
	std::vector<int> keyed;
	for (const Node *k : key_nodes) {
		const Node &n = *bare(*k);
		int s = n.is(Kind::CONCEPT_SOURCE) && n.value.text != "Primitive" ? find_source(n.name.text) : -1;
		if (s >= 0) {
			keyed.push_back(sources[s].item);
		}
	}
	const auto fixed = determined(keyed, determinations(conjuncts));
	for (int item : reads) {
		if (items[item].scope == 0 && std::find(fixed.begin(), fixed.end(), item) == fixed.end()) {
			fail(term,
			     "window '" + lower(window.name.text) +
			         "' is partitioned by what the query's groups do not fix: each row of this query is a group of "
			         "its keys (its plain projections, or the .per(...) of its aggregates), so a partition must be "
			         "one of those keys or fixed by them; partition by a key, or give the aggregates beside it the "
			         "partition's grain with .per(...)",
			     "window");
		}
	}
}

} // namespace vesk::compile
