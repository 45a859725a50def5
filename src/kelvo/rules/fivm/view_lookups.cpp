#include "kelvo/rules/fivm/view_lookups.hpp"
#include "kelvo/rules/fivm/upkeep_reads.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/database/proxy/connection_proxy.hpp"
#include "kelvo/database/proxy/instance_entries.hpp"
#include "kelvo/database/proxy/statement_text.hpp"
#include "kelvo/database/proxy/view_upkeep_hooks.hpp"

#include <algorithm>

namespace kelvo::fivm_upkeep {

nb::object views_for(nb::handle proxy, nb::handle table, const char *function, const EntryKey &memo_key) {
	nb::object memo = own_or_none(proxy, memo_key);
	if (memo.is_none()) {
		memo = nb::dict();
		nb::setattr(proxy, memo_key.text(), memo);
	}
	nb::object key = lower(table);
	if (nb::cast<nb::dict>(memo).contains(key)) {
		return memo[key];
	}
	// A table no view reads has none: the listing of what views read, kept for as long as the
	// views stay as they are, says so without asking the engine for each table written.
	if (ConnectionProxy &p = proxy_of(proxy); p.state) {
		const std::vector<std::string> &read = view_read_tables(proxy, *p.state);
		if (!std::binary_search(read.begin(), read.end(), text_of(key))) {
			return nb::list();
		}
	}
	nb::object row;
	try {
		row = first_row(follow_up(proxy), std::string("SELECT ") + function + "(?)", nb::make_tuple(table));
	} catch (nb::python_error &e) {
		if (!is_ordinary(e)) {
			throw;
		}
		return nb::list();
	}
	nb::list answer;
	if (!row.is_none() && !nb::object(row[0]).is_none()) {
		for (nb::handle v : nb::object(row[0])) {
			answer.append(v);
		}
	}
	memo[key] = answer;
	return answer;
}

nb::object boolean_views_for(nb::handle proxy, nb::handle table) {
	return views_for(proxy, table, "vesk_fivm_boolean_views_for_table", kBooleanMemo);
}

nb::object all_views_for(nb::handle proxy, nb::handle table) {
	return views_for(proxy, table, "vesk_fivm_views_for_table", kAllMemo);
}

const std::vector<std::string> &view_read_tables(nb::handle proxy, ConnectionState &state) {
	if (state.view_tables && state.view_tables_epoch == view_epoch()) {
		return *state.view_tables;
	}
	std::uint64_t epoch = view_epoch();
	std::vector<std::string> tables;
	try {
		nb::object row = first_row(follow_up(proxy), "SELECT vesk_fivm_read_tables()");
		if (!row.is_none() && !nb::object(row[0]).is_none()) {
			for (nb::handle t : nb::object(row[0])) {
				tables.push_back(nb::cast<std::string>(t));
			}
		}
	} catch (nb::python_error &e) {
		if (!is_ordinary(e)) {
			throw;
		}
		static const std::vector<std::string> none;
		return none;
	}
	std::sort(tables.begin(), tables.end());
	state.view_tables = std::move(tables);
	state.view_tables_epoch = epoch;
	return *state.view_tables;
}

// Whether a word of the text after its first, the statement's keyword, names a table a view reads

} // namespace kelvo::fivm_upkeep
