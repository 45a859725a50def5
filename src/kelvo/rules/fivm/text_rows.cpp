/*
 * Reads rows out of the text of a write, with each value as text and each placeholder replaced by
 * its parameter. Placeholders are matched purely by position, so the pieces of a statement must be
 * read in the order they are written. Names are compared in lower case, and a row is put into the
 * table's column order only if the statement names exactly the table's columns. Whatever does not
 * fit is answered with None, an empty optional or a refusal, so a caller never gets a partly
 * filled row from the reordering.
 */
#include "kelvo/rules/fivm/text_rows.hpp"
#include "kelvo/rules/fivm/upkeep_reads.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/database/proxy/statement_text.hpp"
#include "kelvo/database/proxy/write_shapes.hpp"

#include <map>

namespace kelvo::fivm_upkeep {

std::vector<nb::object> column_names(nb::handle list) {
	std::vector<nb::object> out;
	for (const auto &name : sql_scan::column_list_names(scan_text(list))) {
		out.push_back(py_text(name));
	}
	return out;
}

std::optional<InsertRow> read_insert(nb::handle query, nb::handle params) {
	auto m = sql_scan::search_insert_values(scan_text(query));
	if (!m) {
		return std::nullopt;
	}
	InsertRow row;
	row.table = py_text(m->table);
	std::vector<std::vector<sql_scan::Text>> raw = sql_scan::values_rows(m->values);
	if (raw.empty()) {
		return std::nullopt;
	}
	size_t n = nb::len(params);
	// The position runs on across rows: VALUES (?, 1), (?, ?) with parameters x, y, z gives the
	// rows (x, 1) and (y, z). It must not restart for each row.
	size_t at = 0;
	for (const auto &items : raw) {
		nb::list resolved;
		for (const auto &item : items) {
			if (item == U"?" && at < n) {
				resolved.append(to_text(params[at++]));
			} else {
				resolved.append(py_text(item));
			}
		}
		row.rows.push_back(resolved);
	}
	row.values = row.rows.front();
	row.several = row.rows.size() > 1;
	if (m->columns) {
		row.given = column_names(py_text(*m->columns));
	}
	return row;
}

std::set<std::string> lowered(nb::handle names) {
	std::set<std::string> out;
	for (nb::handle n : names) {
		out.insert(text_of(lower(n)));
	}
	return out;
}

// Works on the first row only. With the list (b, a), the values (1, 2) and a table a, b, the
// result is (2, 1). Without a list, the values count as already in table order and only their
// number is checked.
nb::object order_row(const InsertRow &row, nb::handle table_cols) {
	size_t width = nb::len(table_cols);
	if (!row.given) {
		return nb::len(row.values) == width ? nb::object(row.values) : nb::none();
	}
	if (row.given->size() != nb::len(row.values)) {
		return nb::none();
	}
	std::map<std::string, nb::object> by_name;
	std::set<std::string> names;
	for (size_t i = 0; i < row.given->size(); ++i) {
		std::string n = text_of(lower((*row.given)[i]));
		by_name[n] = row.values[i];
		names.insert(n);
	}
	// The second test catches a repeated name: (a, b, a) has the same set as the table a, b, yet
	// gives three values. Once both hold, the lookup below finds every column.
	if (names != lowered(table_cols) || names.size() != row.given->size()) {
		return nb::none();
	}
	nb::list ordered;
	for (nb::handle c : table_cols) {
		ordered.append(by_name.at(text_of(lower(c))));
	}
	return ordered;
}

// The position is returned so that a second clause can carry on from it. In SET b = ? WHERE a = ?
// AND b = ?, the SET part starts at 0 and returns 1, and the WHERE part starts at 1 and returns 3.
nb::object parse_equalities(nb::handle proxy, nb::handle conjuncts, nb::handle params, nb::handle start) {
	nb::dict out;
	size_t at = nb::cast<size_t>(start);
	size_t n = nb::len(params);
	for (nb::handle fragment : conjuncts) {
		auto m = sql_scan::match_equality(scan_text(fragment));
		if (!m) {
			return nb::none();
		}
		nb::object col = lower(py_text(m->column));
		nb::object value = py_text(sql_scan::unquote_sql_literal(sql_scan::Text(sql_scan::stripped(m->value))));
		if (text_of(value) == "?") {
			if (at >= n) {
				return nb::none();
			}
			value = to_text(params[at++]);
		}
		out[col] = value;
	}
	return nb::make_tuple(out, at);
}

namespace {

// The values of a mapping from lower-cased names, in the table's order; None unless the names are
// exactly the table's columns.
nb::object row_from(nb::handle mapping, nb::handle table_cols) {
	nb::dict m = nb::borrow<nb::dict>(mapping);
	std::set<std::string> keys;
	for (auto [k, _] : m) {
		keys.insert(text_of(k));
	}
	// An exact match is required both ways: a missing column would leave a gap in the row, and an
	// extra one means a condition on something that is not a column of the table.
	if (keys != lowered(table_cols)) {
		return nb::none();
	}
	nb::list out;
	for (nb::handle c : table_cols) {
		out.append(m[lower(c)]);
	}
	return out;
}

nb::list split_and(const sql_scan::Text &text) {
	return texts_list(sql_scan::split_and(text));
}

} // namespace

// Read::none means the text is neither a DELETE nor an UPDATE with a WHERE; Read::refused means it
// is one, but its rows could not be pinned down. In the second case only `out.table` may be relied
// on.
Read read_change(nb::handle proxy, nb::handle query, nb::handle params, TextChange &out) {
	sql_scan::Text text = scan_text(query);
	if (auto m = sql_scan::search_delete_where(text)) {
		out.table = py_text(m->table);
		nb::object parsed = parse_equalities(proxy, split_and(m->predicate), params, nb::int_(0));
		nb::object cols = fallback_columns(proxy, out.table);
		if (parsed.is_none() || cols.is_none()) {
			return Read::refused;
		}
		out.retract = row_from(parsed[0], cols);
		out.add = nb::none();
		return out.retract.is_none() ? Read::refused : Read::read;
	}
	auto m = sql_scan::search_update_where(text);
	if (!m) {
		return Read::none;
	}
	out.table = py_text(m->table);
	// SET is read before WHERE because its placeholders come first in the statement; its end
	// position is where WHERE starts.
	nb::object set =
	    parse_equalities(proxy, texts_list(sql_scan::split_top_level_commas(m->assignments)), params, nb::int_(0));
	if (set.is_none()) {
		return Read::refused;
	}
	nb::object where = parse_equalities(proxy, split_and(m->predicate), params, set[1]);
	nb::object cols = fallback_columns(proxy, out.table);
	if (where.is_none() || cols.is_none()) {
		return Read::refused;
	}
	// Only a WHERE that pins the whole old row tells what the UPDATE replaced.
	out.retract = row_from(where[0], cols);
	if (out.retract.is_none()) {
		return Read::refused;
	}
	// The new row is the old one with the assignments laid over it, so the order of the two loops
	// matters. WHERE a = 1 AND b = 2 with SET b = 3 retracts (1, 2) and adds (1, 3).
	nb::dict combined;
	for (auto [k, v] : nb::borrow<nb::dict>(where[0])) {
		combined[k] = v;
	}
	for (auto [k, v] : nb::borrow<nb::dict>(set[0])) {
		combined[k] = v;
	}
	// WHERE already covers every column, so this fails only when SET assigns a name that the
	// table's columns do not include.
	out.add = row_from(combined, cols);
	return out.add.is_none() ? Read::refused : Read::read;
}

bool upsert_updates(nb::handle query) {
	return sql_scan::upsert_updates(scan_text(query));
}

} // namespace kelvo::fivm_upkeep
