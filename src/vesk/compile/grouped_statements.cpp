// The two other shapes of a grouped block's statement, each tried before the plain one: its facts
// grouped before the variables its keys fix are joined, or its groups read from the shared rows.
#include "vesk/common/sql_text.hpp"
#include "vesk/compile/block.hpp"
#include "vesk/compile/node_pieces.hpp"

#include <algorithm>
#include <set>

namespace vesk::compile {

std::optional<std::string> Block::facts_first(const std::vector<Column> &columns,
                                              const std::vector<std::string> &having, const std::string &tail,
                                              const Reduction &tree) {
	// A grouped block whose keys fix some of its variables (a customer and its address) that no
	// aggregate reads, each reached from the others by to-one links: the others' rows (the sales)
	// are grouped first, on their own, and those variables joined to the groups, one row each.
	// Every group has one binding of them, so the groups are the block's, and the join meets
	// the groups instead of every row.
	if (!grouped || rollup || optional_root || distinct || !laterals.empty() || !hoisted_keys.empty() ||
	    !derived_tables.empty() || !tree.components.empty() || aggregates.empty()) {
		return std::nullopt;
	}
	for (const auto &a : aggregates) {
		if (a.form != Aggregate::Form::Inline || a.local || a.outer >= 0) {
			return std::nullopt;
		}
	}
	for (const auto &f : fragments) {
		if (f.aggregate < 0) {
			return std::nullopt; // a subquery would have to be placed on one side
		}
	}
	const auto edges = determinations(conjuncts);
	const auto fixed = determined(keyed_sources, edges);
	std::set<int> aggregated_items;
	for (const auto &a : aggregates) {
		aggregated_items.insert(a.reads.begin(), a.reads.end());
		aggregated_items.insert(a.filter_reads.begin(), a.filter_reads.end());
	}
	auto has = [](const std::vector<int> &set, int i) { return std::find(set.begin(), set.end(), i) != set.end(); };
	std::vector<int> dims, facts;
	for (int i : kept) {
		if (items[i].scope != 0) {
			return std::nullopt;
		}
		const bool dim = has(fixed, i) && !aggregated_items.count(i) && items[i].source >= 0;
		(dim ? dims : facts).push_back(i);
	}
	if (dims.empty() || facts.empty()) {
		return std::nullopt;
	}
	const auto reached = determined(facts, edges);
	if (!std::all_of(dims.begin(), dims.end(), [&](int i) { return has(reached, i); })) {
		return std::nullopt;
	}
	auto reads_any = [&](const std::vector<int> &read, const std::vector<int> &set) {
		return std::any_of(read.begin(), read.end(), [&](int i) { return has(set, i); });
	};
	auto reads_only = [&](const std::vector<int> &read, const std::vector<int> &set) {
		return !read.empty() && std::all_of(read.begin(), read.end(), [&](int i) { return has(set, i); });
	};
	std::vector<Cond> inner, dim_conds;
	std::vector<std::string> outer_where, keys;
	std::vector<std::string> constants; // the facts' values a group holds one of, besides its keys
	for (const auto &c : block_conds) {
		if (c.aggregate) {
			continue; // among `having`
		}
		const bool d = reads_any(c.items, dims), f = reads_any(c.items, facts);
		if (!d) {
			inner.push_back(c);
			continue;
		}
		if (!f) {
			// A test of one of those variables alone restricts which groups are read: joined to
			// the facts first, it prunes them.
			std::set<int> read(c.items.begin(), c.items.end());
			if (read.size() == 1) {
				return std::nullopt;
			}
			dim_conds.push_back(c);
			continue;
		}
		// A link's side over the facts equals one over the variables every group fixes.
		auto reads = c.node ? conjunct_operand_reads.find(c.node) : conjunct_operand_reads.end();
		auto operands = c.node ? conjunct_operands.find(c.node) : conjunct_operands.end();
		if (reads != conjunct_operand_reads.end() && operands != conjunct_operands.end()) {
			for (size_t k = 0; k < 2; ++k) {
				if (reads_only(reads->second[k], facts) && reads_only(reads->second[1 - k], dims)) {
					constants.push_back(operands->second[k]);
				}
			}
		}
		outer_where.push_back(c.sql);
	}
	for (size_t k = 0; k < key_sql.size() && k < key_node_reads.size(); ++k) {
		const bool d = reads_any(key_node_reads[k], dims), f = reads_any(key_node_reads[k], facts);
		if (d && f) {
			return std::nullopt;
		}
		if (f || !d) {
			keys.insert(keys.end(), key_sql[k].begin(), key_sql[k].end());
		}
	}
	for (const auto &c : constants) {
		if (std::find(keys.begin(), keys.end(), c) == keys.end()) {
			keys.push_back(c);
		}
	}
	// Each side joins its own items and leaves the other's aside.
	auto side = [&](std::vector<Cond> conds, const std::vector<int> &keep, const std::vector<int> &aside) {
		std::vector<bool> was(items.size());
		for (int i : aside) {
			was[i] = items[i].apart;
			items[i].apart = true;
		}
		auto r = reduce(std::move(conds), keep);
		for (int i : aside) {
			items[i].apart = was[i];
		}
		return r;
	};
	std::vector<int> all_facts;
	for (size_t i = 0; i < items.size(); ++i) {
		if (items[i].scope == 0 && !has(dims, static_cast<int>(i))) {
			all_facts.push_back(static_cast<int>(i));
		}
	}
	auto facts_from = side(inner, facts, dims);
	auto dims_from = side(dim_conds, dims, all_facts);
	if (!facts_from.components.empty() || !dims_from.components.empty() || facts_from.clause.from.empty() ||
	    dims_from.clause.from.size() <= 5) {
		return std::nullopt;
	}
	const std::string g = quote_identifier(ctx.aliases.make('g'));
	std::vector<std::string> inner_columns;
	auto column_of = [&](const std::string &sql) {
		auto at = std::find(inner_columns.begin(), inner_columns.end(), sql);
		if (at == inner_columns.end()) {
			inner_columns.push_back(sql);
			at = inner_columns.end() - 1;
		}
		return g + ".\"f" + std::to_string(at - inner_columns.begin() + 1) + "\"";
	};
	// The outside reads each aggregate and each of the facts' values it needs as a column of the
	// groups; longer values first, so that one holding another is read whole.
	std::vector<std::string> values = keys;
	std::sort(values.begin(), values.end(), [](const auto &a, const auto &b) { return a.size() > b.size(); });
	auto outside = [&](std::string text) {
		for (int id : fragments_in(text)) {
			const std::string mark = placeholder(id);
			text.replace(text.find(mark), mark.size(), column_of(resolve(mark, Place::Other)));
		}
		for (const auto &v : values) {
			for (size_t at = text.find(v); at != std::string::npos; at = text.find(v, at)) {
				const std::string by = column_of(v);
				text.replace(at, v.size(), by);
				at += by.size();
			}
		}
		return text;
	};
	std::string select = "SELECT ";
	for (size_t i = 0; i < columns.size(); ++i) {
		select += (i ? ", " : "") + outside(columns[i].sql);
		if (!columns[i].star) {
			select += " AS " + quote_identifier(columns[i].name);
		}
	}
	std::vector<std::string> where;
	for (auto *list : {&dims_from.clause.where, &dims_from.clause.leftover}) {
		for (const auto &c : *list) {
			where.push_back(c.sql);
		}
	}
	for (const auto &w : outer_where) {
		where.push_back(outside(w));
	}
	for (const auto &h : having) {
		where.push_back(outside(h));
	}
	std::string text = select + " FROM (SELECT ";
	const std::string rest =
	    " " + dims_from.clause.from.substr(5) + (where.empty() ? "" : " WHERE " + join(where, " AND ")) + outside(tail);
	std::vector<std::string> inner_where;
	for (auto *list : {&facts_from.clause.where, &facts_from.clause.leftover}) {
		for (const auto &c : *list) {
			inner_where.push_back(c.sql);
		}
	}
	for (size_t i = 0; i < inner_columns.size(); ++i) {
		text += (i ? ", " : "") + inner_columns[i] + " AS \"f" + std::to_string(i + 1) + "\"";
	}
	text += " " + facts_from.clause.from + (inner_where.empty() ? "" : " WHERE " + join(inner_where, " AND ")) +
	        " GROUP BY " + join(keys, ", ") + ") AS " + g + " CROSS JOIN" + rest;
	// Nothing outside may read the facts but through the groups' columns.
	const size_t outer_at = text.find(") AS " + g);
	for (int i : all_facts) {
		const std::string alias = item_alias(i) + ".";
		if (text.find(alias, outer_at) != std::string::npos || select.find(alias) != std::string::npos) {
			return std::nullopt;
		}
	}
	return resolve(text, Place::Other);
}

std::optional<std::string> Block::groups_of_shared_rows(const std::string &select, const std::string &after_from) {
	// A grouped block whose every aggregate has a table over the shared rows, inner-joined on the
	// block's keys, has a group for each row of any of them: it reads its groups from the first,
	// the others joined to it, and its keys from that table's key columns. Its own join of the
	// items, tested against the shared rows (or their product, where only those rows tie them), is
	// not made at all. Only where it reads nothing of the items but its keys.
	if (!shared.read || !grouped || rollup || !laterals.empty() || derived_tables.empty()) {
		return std::nullopt;
	}
	std::vector<std::string> keys;
	for (const auto &k : key_sql) {
		keys.insert(keys.end(), k.begin(), k.end());
	}
	std::vector<size_t> tables;
	for (const auto &a : aggregates) {
		if (a.form != Aggregate::Form::Derived || a.outer >= 0 || !a.shared_rows || !a.inner || a.keys != keys) {
			return std::nullopt;
		}
		if (std::find(tables.begin(), tables.end(), a.table) == tables.end()) {
			tables.push_back(a.table);
		}
	}
	std::sort(tables.begin(), tables.end());
	const DerivedTable &first = derived_tables[tables[0]];
	std::string from = derived_text(tables[0]);
	from = "FROM " + from.substr(first.join.size(), from.size() - first.join.size() - first.on.size());
	for (size_t i = 1; i < tables.size(); ++i) {
		from += " " + derived_text(tables[i]);
	}
	std::string text = select + resolve(" " + from + after_from, Place::Other);
	for (size_t i = 0; i < keys.size(); ++i) {
		const std::string by = first.alias + ".\"k" + std::to_string(i + 1) + "\"";
		for (size_t at = text.find(keys[i]); at != std::string::npos; at = text.find(keys[i], at + by.size())) {
			text.replace(at, keys[i].size(), by);
		}
	}
	for (size_t i = 0; i < items.size(); ++i) {
		const std::string alias = item_alias(static_cast<int>(i));
		if (!alias.empty() && text.find(alias + ".") != std::string::npos) {
			return std::nullopt; // it reads an item beside its keys
		}
	}
	return text;
}

} // namespace vesk::compile
