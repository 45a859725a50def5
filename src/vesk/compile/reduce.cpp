// Quantifying what an aggregated block only tests: a variable that nothing reads outside the
// conditions (no projection, key, ordering, or aggregate computed over the block's rows) changes
// which groups exist, never a value, so it becomes an EXISTS test instead of a join that would
// repeat the rows. The same holds in the copy of the block inside a derived aggregate. What the
// kept items fix through to-one links is joined all the same: it has one row per binding of them,
// so it repeats nothing, and an EXISTS over it would leave the items it ties unjoined, a product.
#include "vesk/compile/block.hpp"

#include "vesk/common/sql_text.hpp"

#include <algorithm>
#include <map>
#include <numeric>
#include <optional>

namespace vesk::compile {

Block::Reduction Block::reduce(std::vector<Cond> conds, const std::vector<int> &kept_items) {
	Reduction out;
	std::vector<const Node *> nodes;
	for (const auto &c : conds) {
		if (c.node && !c.aggregate && !c.qualify) {
			nodes.push_back(c.node);
		}
	}
	const std::vector<int> keep = determined(kept_items, determinations(nodes));
	std::set<int> skip;
	for (size_t i = 0; i < items.size(); ++i) {
		if (items[i].scope == 0 && std::find(keep.begin(), keep.end(), static_cast<int>(i)) == keep.end()) {
			skip.insert(static_cast<int>(i));
		}
	}
	if (skip.empty()) {
		out.clause = from_clause(0, std::move(conds));
		return out;
	}
	out.clause = from_clause(0, std::move(conds), &skip);
	auto touches = [&](const Cond &c) {
		return std::any_of(c.items.begin(), c.items.end(), [&](int i) { return skip.count(i) > 0; });
	};
	std::vector<Cond> moved;
	auto split = [&](std::vector<Cond> &list) {
		std::vector<Cond> stay;
		for (auto &c : list) {
			(touches(c) ? moved : stay).push_back(std::move(c));
		}
		list = std::move(stay);
	};
	split(out.clause.where);
	split(out.clause.leftover);
	// Items that only aggregates read, which no condition here names, are not this block's.
	std::set<int> named;
	for (const auto &c : moved) {
		named.insert(c.items.begin(), c.items.end());
	}
	// Which kept items the block's own conditions already join to each other.
	out.joined_group.resize(items.size());
	std::iota(out.joined_group.begin(), out.joined_group.end(), 0);
	auto group_of = [&](int i) {
		while (out.joined_group[i] != i) {
			i = out.joined_group[i] = out.joined_group[out.joined_group[i]];
		}
		return i;
	};
	auto tie = [&](const Cond &c) {
		for (size_t k = 1; k < c.items.size(); ++k) {
			out.joined_group[group_of(c.items[k])] = group_of(c.items[0]);
		}
	};
	for (auto *list : {&out.clause.where, &out.clause.leftover}) {
		for (const auto &c : *list) {
			tie(c);
		}
	}
	for (size_t i = 0; i < items.size(); ++i) {
		if (items[i].scope != 0 || skip.count(static_cast<int>(i))) {
			continue;
		}
		for (const auto &c : items[i].source >= 0 ? sources[items[i].source].binding : items[i].on) {
			if (std::none_of(c.items.begin(), c.items.end(), [&](int j) { return skip.count(j) > 0; })) {
				tie(c);
			}
		}
	}
	for (size_t i = 0; i < items.size(); ++i) {
		out.joined_group[i] = group_of(static_cast<int>(i));
	}
	// The quantified items' own ties: a navigation's binding, a bridge's end conditions.
	for (int q : skip) {
		const auto &conds_of = items[q].source >= 0 ? sources[items[q].source].binding : items[q].on;
		for (const auto &c : conds_of) {
			moved.push_back(c);
		}
	}
	// Items joined by a condition fall into one test.
	std::vector<int> parent(items.size());
	std::iota(parent.begin(), parent.end(), 0);
	auto find = [&](int i) {
		while (parent[i] != i) {
			i = parent[i] = parent[parent[i]];
		}
		return i;
	};
	for (const auto &c : moved) {
		int first = -1;
		for (int i : c.items) {
			if (!skip.count(i)) {
				continue;
			}
			if (first < 0) {
				first = find(i);
			} else {
				parent[find(i)] = first;
			}
		}
	}
	std::map<int, bool> foreign; // per component root: every item apart, none named
	for (int q : skip) {
		auto [at, fresh] = foreign.try_emplace(find(q), true);
		at->second = at->second && items[q].apart && !named.count(q);
	}
	std::vector<int> roots;
	for (int q : skip) {
		int r = find(q);
		if (foreign[r]) {
			continue;
		}
		auto at = std::find(roots.begin(), roots.end(), r);
		if (at == roots.end()) {
			roots.push_back(r);
			out.components.push_back({q});
			out.conditions.emplace_back();
		} else {
			out.components[at - roots.begin()].push_back(q);
		}
	}
	for (auto &c : moved) {
		for (int i : c.items) {
			if (skip.count(i)) {
				auto at = std::find(roots.begin(), roots.end(), find(i));
				if (at != roots.end()) {
					out.conditions[at - roots.begin()].push_back(std::move(c));
				}
				break;
			}
		}
	}
	return out;
}

namespace {

// One side of an equality the engine wrote: its text and the items whose aliases it names.
struct Side {
	std::string sql;
	std::set<int> items;
};

// The aliases an engine-written text names as `<alias>.`: every alias is a quoted identifier, and
// nothing inside a quoted identifier or a text literal is one.
// Past the quoted text that starts at `at` (a literal or a quoted identifier; a doubled quote
// stands for itself).
size_t past_quoted(std::string_view sql, size_t at) {
	const char quote = sql[at];
	for (size_t i = at + 1; i < sql.size(); ++i) {
		if (sql[i] == quote) {
			if (i + 1 < sql.size() && sql[i + 1] == quote) {
				++i;
				continue;
			}
			return i + 1;
		}
	}
	return sql.size();
}

std::set<std::string> qualifiers(std::string_view sql) {
	std::set<std::string> out;
	for (size_t i = 0; i < sql.size();) {
		if (sql[i] != '\'' && sql[i] != '"') {
			++i;
			continue;
		}
		const size_t start = i;
		i = past_quoted(sql, i);
		if (sql[start] == '"' && i < sql.size() && sql[i] == '.') {
			out.insert(std::string(sql.substr(start, i - start)));
		}
	}
	return out;
}

// "(<a> = <b>)" split at its one top-level " = ", outside quotes and literals.
std::optional<std::pair<std::string, std::string>> equality_sides(std::string_view sql) {
	if (sql.size() < 2 || sql.front() != '(' || sql.back() != ')') {
		return std::nullopt;
	}
	std::string_view inner = sql.substr(1, sql.size() - 2);
	std::optional<size_t> at;
	int depth = 0;
	for (size_t i = 0; i < inner.size(); ++i) {
		char c = inner[i];
		if (c == '\'' || c == '"') {
			i = past_quoted(inner, i) - 1;
		} else if (c == '(') {
			++depth;
		} else if (c == ')') {
			if (--depth < 0) {
				return std::nullopt; // the outer parentheses do not hold the whole text
			}
		} else if (depth == 0 && inner.substr(i, 3) == " = ") {
			if (at) {
				return std::nullopt;
			}
			at = i;
		}
	}
	if (!at || depth != 0) {
		return std::nullopt;
	}
	return std::pair{std::string(inner.substr(0, *at)), std::string(inner.substr(*at + 3))};
}

} // namespace

std::string Block::item_alias(int item) const {
	const Item &it = items[item];
	if (it.source >= 0) {
		return sources[it.source].sql_alias;
	}
	auto as = it.sql.rfind(" AS ");
	return as == std::string::npos ? std::string() : it.sql.substr(as + 4);
}

bool Block::ties_fix_rows(const std::vector<int> &group, const std::vector<std::string> &ties,
                          const std::vector<const Node *> &internal) {
	// Where the ties hold the identities of items that fix every other item of the group, each
	// binding of the group has ties of its own: its rows are distinct already.
	std::vector<int> shown;
	for (int i : group) {
		const int s = items[i].source;
		if (s >= 0 && (!sources[s].has_identity() || sources[s].path)) {
			continue;
		}
		std::vector<int> ignored;
		RefScope r(*this, ignored);
		const auto identity = identity_of(i);
		if (!identity.empty() && std::all_of(identity.begin(), identity.end(), [&](const std::string &part) {
			    return std::find(ties.begin(), ties.end(), part) != ties.end();
		    })) {
			shown.push_back(i);
		}
	}
	const auto fixed = determined(shown, determinations(internal));
	return !group.empty() && std::all_of(group.begin(), group.end(), [&](int i) {
		return std::find(fixed.begin(), fixed.end(), i) != fixed.end();
	});
}

std::optional<std::string> Block::pair_join(const Reduction &r, size_t component, SharedRows *over) {
	const auto &group = r.components[component];
	std::set<int> inside(group.begin(), group.end());
	std::map<std::string, int> by_alias;
	for (size_t i = 0; i < items.size(); ++i) {
		by_alias.emplace(item_alias(static_cast<int>(i)), static_cast<int>(i));
	}
	std::vector<std::string> where, columns, on, tie_sql;
	std::vector<const Node *> internal_nodes;
	std::set<int> tied;
	const std::string alias = quote_identifier(ctx.aliases.make('t'));
	for (const auto &c : r.conditions[component]) {
		// A condition reading only the group, or items of its own subquery (an existence test over
		// the group's rows), filters the group's tuples; it ties nothing.
		bool internal = std::all_of(c.items.begin(), c.items.end(),
		                            [&](int i) { return inside.count(i) > 0 || items[i].scope != 0; });
		if (internal) {
			where.push_back(c.sql);
			if (c.node) {
				internal_nodes.push_back(c.node);
			}
			continue;
		}
		// A tie must be an equality of a text over the group with one over the kept items.
		auto sides = fragments_in(c.sql).empty() ? equality_sides(c.sql) : std::nullopt;
		if (!sides) {
			return std::nullopt;
		}
		Side a{sides->first, {}}, b{sides->second, {}};
		for (Side *side : {&a, &b}) {
			for (const auto &q : qualifiers(side->sql)) {
				auto found = by_alias.find(q);
				if (found == by_alias.end()) {
					return std::nullopt;
				}
				side->items.insert(found->second);
			}
		}
		auto within = [&](const Side &x) {
			return !x.items.empty() &&
			       std::all_of(x.items.begin(), x.items.end(), [&](int i) { return inside.count(i) > 0; });
		};
		auto outside = [&](const Side &x) {
			return !x.items.empty() && std::none_of(x.items.begin(), x.items.end(),
			                                        [&](int i) { return inside.count(i) > 0 || items[i].scope != 0; });
		};
		const Side *g = within(a) && outside(b) ? &a : within(b) && outside(a) ? &b : nullptr;
		if (!g) {
			return std::nullopt;
		}
		const Side &k = g == &a ? b : a;
		const std::string column = "\"k" + std::to_string(columns.size() + 1) + "\"";
		columns.push_back((over ? over->column(g->sql) : g->sql) + " AS " + column);
		tie_sql.push_back(g->sql);
		on.push_back("(" + k.sql + " = " + alias + "." + column + ")");
		tied.insert(k.items.begin(), k.items.end());
	}
	// Tied to one kept item, or to items the block joins anyway: a semi-join does it.
	std::set<int> joined_groups;
	for (int i : tied) {
		joined_groups.insert(r.joined_group[i]);
	}
	if (joined_groups.size() < 2) {
		return std::nullopt;
	}
	std::string from;
	for (int i : group) {
		from +=
		    (from.empty() ? "" : " CROSS JOIN ") + (items[i].source >= 0 ? from_item(items[i].source) : items[i].sql);
	}
	// Shared rows repeat a tuple of the group once for each binding of the others.
	if (over) {
		// Its rows passed every test of the block: the group's among them.
		from = over->name;
		where.clear();
	}
	std::string list;
	for (const auto &c : columns) {
		list += (list.empty() ? "" : ", ") + c;
	}
	std::string sql = std::string("INNER JOIN (SELECT ") +
	                  (!over && ties_fix_rows(group, tie_sql, internal_nodes) ? "" : "DISTINCT ") + list + " FROM " +
	                  from;
	for (size_t i = 0; i < where.size(); ++i) {
		sql += (i ? " AND " : " WHERE ") + where[i];
	}
	return sql + ") AS " + alias + " ON " + and_all(on);
}

std::string Block::exists_of(const Reduction &r, size_t component) {
	std::string from;
	for (int i : r.components[component]) {
		from +=
		    (from.empty() ? "" : " CROSS JOIN ") + (items[i].source >= 0 ? from_item(items[i].source) : items[i].sql);
	}
	std::string where;
	for (const auto &c : r.conditions[component]) {
		where += (where.empty() ? " WHERE " : " AND ") + c.sql;
	}
	return "(EXISTS (SELECT 1 FROM " + from + where + "))";
}

} // namespace vesk::compile
