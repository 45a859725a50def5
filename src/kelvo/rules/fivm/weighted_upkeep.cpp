/*
 * Sends written rows to two kinds of view in the engine: those that take one column of the row as
 * a payload, and those seeded when a key column equals a set literal. Entries name the view and
 * the column, and column names are lower-cased before they are compared. Values pair with columns
 * by position, so a row must follow the order of the column list it comes with. The
 * statement-level functions turn rows to text before they match or send them.
 */
#include "kelvo/rules/fivm/weighted_upkeep.hpp"
#include "kelvo/rules/fivm/engine_calls.hpp"
#include "kelvo/rules/fivm/upkeep_reads.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/database/proxy/connection_proxy.hpp"
#include "kelvo/database/proxy/instance_entries.hpp"
#include "kelvo/database/proxy/statement_text.hpp"

#include <algorithm>

namespace kelvo::fivm_upkeep {

void propagate_weighted(nb::handle proxy, nb::handle table, int op, nb::handle values, nb::handle table_cols,
                        nb::handle views, bool record) {
	std::vector<std::string> cols;
	for (nb::handle c : table_cols) {
		cols.push_back(text_of(lower(c)));
	}
	for (nb::handle entry : views) {
		std::string weight = text_of(lower(entry["weight_col"]));
		// With columns id, src, cost and a weight_col of Cost, the position is 2 and values[2] is
		// the payload; the row itself still goes whole, weight included.
		auto it = std::find(cols.begin(), cols.end(), weight);
		if (it == cols.end()) {
			continue;
		}
		nb::object payload = values[static_cast<size_t>(it - cols.begin())];
		nb::object view = entry["fivm_name"];
		call_engine(proxy, kWeightedCall, nb::make_tuple(view, table, op, values, payload), view, table, record);
	}
}

namespace {

// The weight column's position among the table's columns, or -1.
long weight_place(nb::handle entry, nb::handle table_cols) {
	std::string weight = text_of(lower(entry["weight_col"]));
	long i = 0;
	for (nb::handle c : table_cols) {
		if (text_of(lower(c)) == weight) {
			return i;
		}
		++i;
	}
	return -1;
}

} // namespace

std::optional<OrderedRow> single_row(nb::handle proxy, nb::handle query, const InsertRow &row) {
	nb::object cols = fallback_columns(proxy, row.table);
	// An upsert that updates may change a stored row instead of adding this one, so its VALUES do
	// not tell what the table gained.
	if (cols.is_none() || row.several || upsert_updates(query)) {
		return std::nullopt;
	}
	nb::object ordered = order_row(row, cols);
	if (ordered.is_none()) {
		return std::nullopt;
	}
	register_layout(proxy, row.table, cols);
	return OrderedRow{cols, ordered};
}

void seed_entries(nb::handle proxy, nb::handle entries, const std::map<std::string, nb::object> &by_name) {
	for (nb::handle entry : entries) {
		auto it = by_name.find(text_of(lower(entry["pk_col"])));
		// by_name must have lower-case keys, as only pk_col is lower-cased here. A NULL key is
		// turned away before the text comparison, so it seeds no view.
		if (it == by_name.end() || it->second.is_none() || text_of(it->second) != text_of(entry["filter_literal"])) {
			continue;
		}
		nb::object view = entry["fivm_name"];
		nb::list key;
		key.append(it->second);
		call_engine(proxy, kSeedCall, nb::make_tuple(view, view, key, to_text(entry["payload"])), view, view, false);
	}
}

namespace {

void seed_matching(nb::handle proxy, nb::handle entries, nb::handle cols, nb::handle values) {
	std::map<std::string, nb::object> by_name;
	size_t i = 0;
	for (nb::handle c : cols) {
		by_name[text_of(lower(c))] = values[i++];
	}
	seed_entries(proxy, entries, by_name);
}

} // namespace

void weighted_rows_in(nb::handle proxy, nb::handle table, nb::handle cols, int multiplicity, nb::handle old_rows,
                      nb::handle rows) {
	nb::object entries = meta_entries(proxy, "_fivm_weighted_bridge_meta", table);
	if (entries.is_none() || cols.is_none()) {
		return;
	}
	register_layout(proxy, table, cols);
	size_t width = nb::len(cols);
	// Each entry's rows as one batch, in their order; a view whose weight column the table lacks
	// takes none.
	auto each = [&](nb::handle list, int op, auto &&keep) {
		if (!list.is_valid() || list.is_none()) {
			return;
		}
		std::vector<nb::list> texts;
		for (nb::handle row : list) {
			if (nb::len(row) != width) {
				break;
			}
			texts.push_back(texts_of(row));
		}
		for (nb::handle entry : entries) {
			long w = weight_place(entry, cols);
			if (w < 0) {
				continue;
			}
			std::vector<nb::object> rows, payloads;
			for (const nb::list &values : texts) {
				if (keep(entry, values)) {
					rows.push_back(values);
					payloads.push_back(values[static_cast<size_t>(w)]);
				}
			}
			call_engine_rows(proxy, entry["fivm_name"], table, op, rows, payloads, true);
		}
	};
	// What an UPDATE left in place but for its weight is re-added, which replaces the weight; only
	// the rows it moved elsewhere are retracted.
	auto key_of = [&](nb::handle entry, nb::handle values) {
		long w = weight_place(entry, cols);
		nb::list key;
		long i = 0;
		for (nb::handle v : values) {
			if (i++ != w) {
				key.append(v);
			}
		}
		// The repr quotes each value, so one value "a, b" cannot pass for the two values a and b.
		return text_of(nb::repr(key));
	};
	// Counts rather than a set, so repeats pair one to one: with old rows (a, 1) and (a, 2), the
	// new row (a, 5) and the weight second, one old row is skipped, the other is retracted, and
	// (a, 5) is added.
	std::map<std::string, int> kept;
	if (old_rows.is_valid() && !old_rows.is_none()) {
		for (nb::handle row : rows) {
			for (nb::handle entry : entries) {
				// The view's name is part of the key because each view may leave out a different
				// column as its weight.
				++kept[text_of(entry["fivm_name"]) + "\x1f" + key_of(entry, texts_of(row))];
			}
		}
	}
	// keep runs once per entry and row, which the count taken down here relies on.
	each(old_rows, -1, [&](nb::handle entry, nb::handle values) {
		auto it = kept.find(text_of(entry["fivm_name"]) + "\x1f" + key_of(entry, values));
		if (it != kept.end() && it->second > 0) {
			--it->second;
			return false;
		}
		return true;
	});
	each(rows, multiplicity, [](nb::handle, nb::handle) { return true; });
}

void reseed_rows_in(nb::handle proxy, nb::handle table, nb::handle cols, nb::handle rows) {
	nb::object entries = meta_entries(proxy, "_fivm_base_rule_reseed_meta", table);
	if (entries.is_none() || !rows.is_valid() || rows.is_none() || cols.is_none()) {
		return;
	}
	for (nb::handle row : rows) {
		nb::list values = texts_of(row);
		seed_matching(proxy, entries, cols, values);
	}
}

} // namespace kelvo::fivm_upkeep
