// Quantifying what an aggregated block only tests: a variable that nothing reads outside the
// conditions (no projection, key, ordering, or aggregate computed over the block's rows) changes
// which groups exist, never a value, so it becomes an EXISTS test instead of a join that would
// repeat the rows. The same holds in the copy of the block inside a derived aggregate. What the
// kept items fix through to-one links is joined all the same: it has one row per binding of them,
// so it repeats nothing, and an EXISTS over it would leave the items it ties unjoined, a product.
#include "vesk/compile/block.hpp"

#include <algorithm>
#include <numeric>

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
	std::vector<int> roots;
	for (int q : skip) {
		int r = find(q);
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
				out.conditions[at - roots.begin()].push_back(std::move(c));
				break;
			}
		}
	}
	return out;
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
