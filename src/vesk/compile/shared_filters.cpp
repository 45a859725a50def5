// Keyless aggregates computed in one pass whose own filters share conditions: a row failing one of
// those counts for no aggregate, so the condition is the block's own, where it joins the items it
// ties, instead of a test inside every aggregate over their product.
#include "vesk/compile/block.hpp"

#include <algorithm>

namespace vesk::compile {

void Block::lift_shared_filters(std::vector<Cond> &conds, bool has_keys) {
	// One row however many rows the block has: a GROUP BY would lose the groups such a row leaves
	// empty, and an optional root keeps every row.
	if (!aggregated || has_keys || rollup || optional_root || aggregates.empty()) {
		return;
	}
	for (const auto &c : conds) {
		if (c.qualify) {
			return;
		}
	}
	for (const auto &a : aggregates) {
		if (a.local || a.outer >= 0 || a.form != Aggregate::Form::Inline || a.filters.empty()) {
			return;
		}
	}
	std::vector<std::string> shared;
	for (const auto &f : aggregates[0].filters) {
		// A subquery's text is its own in each aggregate: only plain conditions are alike.
		const bool everywhere =
		    fragments_in(f).empty() && std::all_of(aggregates.begin() + 1, aggregates.end(), [&](const Aggregate &a) {
			    return std::find(a.filters.begin(), a.filters.end(), f) != a.filters.end();
		    });
		if (everywhere && std::find(shared.begin(), shared.end(), f) == shared.end()) {
			shared.push_back(f);
		}
	}
	if (shared.empty()) {
		return;
	}
	const Aggregate &first = aggregates[0];
	for (size_t i = 0; i < first.filters.size(); ++i) {
		if (std::find(shared.begin(), shared.end(), first.filters[i]) == shared.end()) {
			continue;
		}
		Cond c;
		c.sql = first.filters[i];
		c.items = first.filter_items[i];
		c.node = first.filter_nodes[i];
		conds.push_back(std::move(c));
	}
	for (auto &a : aggregates) {
		std::vector<std::string> filters;
		std::vector<std::vector<int>> items;
		std::vector<const Node *> nodes;
		for (size_t i = 0; i < a.filters.size(); ++i) {
			if (std::find(shared.begin(), shared.end(), a.filters[i]) == shared.end()) {
				filters.push_back(std::move(a.filters[i]));
				items.push_back(std::move(a.filter_items[i]));
				nodes.push_back(a.filter_nodes[i]);
			}
		}
		a.filters = std::move(filters);
		a.filter_items = std::move(items);
		a.filter_nodes = std::move(nodes);
	}
}

} // namespace vesk::compile
