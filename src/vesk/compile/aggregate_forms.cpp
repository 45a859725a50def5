// The form of each root-level aggregate (inline, correlated, derived, per row), once every item of
// its block is known, and whether it is computed over a DISTINCT layer of its bindings.
#include "vesk/compile/aggregates.hpp"
#include "vesk/compile/block.hpp"
#include "vesk/compile/node_pieces.hpp"

#include <algorithm>
#include <optional>
#include <set>

namespace vesk::compile {

using namespace aggregate_parts;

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

} // namespace vesk::compile
