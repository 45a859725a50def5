// Shapes 1 and 2 (one-row INSERT ... VALUES, UPDATE ... SET c = v WHERE k = w) announce the
// values they wrote. Shapes 3 and 4 (INSERT ... SELECT, UPDATE ... FROM) announce the two source
// column names instead of running the rest of the line as SQL: that text may be string-literal
// data, repeats nextval and other volatile calls, and is cut at the line's end.
#include "kelvo/proxy/edge_mirror.hpp"

#include "kelvo/core/errors.hpp"
#include "kelvo/core/interp.hpp"
#include "kelvo/core/submodules.hpp"
#include "kelvo/proxy/connection_proxy.hpp"
#include "kelvo/proxy/sql_scan.hpp"
#include "kelvo/proxy/statement_text.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

namespace {

nb::object pattern(const char *name) {
	return submodule("kelvo_duckdb.proxy").attr(name);
}

nb::object group(nb::handle match, int i) {
	return match.attr("group")(i);
}

nb::str unquoted(nb::handle text) {
	return py_text(sql_scan::unquote_sql_literal(scan_text(text)));
}

// The placeholder rules of shapes 1 and 2: both "?" take the first two parameters, else a lone
// "?" the first; a "?" no rule replaces stays "?".
void fill_placeholders(nb::object &first, nb::object &second, nb::handle params) {
	const size_t n = params.is_none() ? 0 : nb::len(params);
	const bool a = nb::str(first).equal(nb::str("?")), b = nb::str(second).equal(nb::str("?"));
	if (a && b && n >= 2) {
		first = str_of(params[0]);
		second = str_of(params[1]);
	} else if (a && n >= 1) {
		first = str_of(params[0]);
	} else if (b && n >= 1) {
		second = str_of(params[0]);
	}
}

// Both directions, each in its own guard.
void announce(nb::handle proxy, nb::handle table, nb::handle x, nb::handle y, nb::handle vx, nb::handle vy) {
	nb::object con = proxy_aux_connection(proxy);
	for (int turn = 0; turn < 2; ++turn) {
		nb::list args;
		for (nb::handle v :
		     turn == 0 ? std::vector<nb::handle>{table, x, y, vx, vy} : std::vector<nb::handle>{table, y, x, vy, vx}) {
			args.append(v);
		}
		guard_ordinary([&] { con.attr("execute")("SELECT vesk_add_edge(?, ?, ?, ?, ?)", args).attr("fetchall")(); },
		               [](nb::python_error &) {});
	}
}

// A selected name without its surrounding blanks and quotes.
nb::str bare_name(nb::handle text) {
	std::string s = nb::cast<std::string>(nb::str(text).attr("strip")());
	const size_t b = s.find_first_not_of("'\""), e = s.find_last_not_of("'\"");
	return b == std::string::npos ? nb::str("") : nb::str(s.substr(b, e - b + 1).c_str());
}

// Every shape holds "insert" or "update": a text of ASCII without either matches none of them
// (past ASCII a character may fold onto a letter of them, as IGNORECASE folds).
bool may_hold_a_shape(nb::handle query_str) {
	PyObject *text = query_str.ptr();
	if (!PyUnicode_Check(text) || !PyUnicode_IS_ASCII(text)) {
		return true;
	}
	std::string_view chars(reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(text)),
	                       static_cast<size_t>(PyUnicode_GET_LENGTH(text)));
	auto holds = [&](std::string_view word) {
		for (size_t i = 0; i + word.size() <= chars.size(); ++i) {
			size_t k = 0;
			while (k < word.size() && (chars[i + k] | 0x20) == word[k]) {
				++k;
			}
			if (k == word.size()) {
				return true;
			}
		}
		return false;
	};
	return holds("insert") || holds("update");
}

} // namespace

bool mirror_edge_writes(nb::handle proxy, nb::handle query_str, nb::handle params) {
	if (!may_hold_a_shape(query_str)) {
		return false;
	}
	nb::object m = pattern("_INSERT_PATTERN").attr("search")(query_str);
	if (!m.is_none()) {
		std::vector<sql_scan::Text> items = sql_scan::split_top_level_commas(scan_text(group(m, 4)));
		if (items.size() == 2) {
			nb::object first = py_text(sql_scan::unquote_sql_literal(items[0]));
			nb::object second = py_text(sql_scan::unquote_sql_literal(items[1]));
			fill_placeholders(first, second, params);
			announce(proxy, group(m, 1), group(m, 2), group(m, 3), first, second);
		}
		return true;
	}
	m = pattern("_UPDATE_PATTERN").attr("search")(query_str);
	if (!m.is_none()) {
		nb::object set_value = unquoted(group(m, 3));
		nb::object where = nb::str(group(m, 5)).attr("strip")().attr("rstrip")(";");
		nb::object where_value = unquoted(where);
		fill_placeholders(set_value, where_value, params);
		announce(proxy, group(m, 1), group(m, 2), group(m, 4), set_value, where_value);
		return true;
	}
	m = pattern("_INSERT_SELECT_PATTERN").attr("search")(query_str);
	if (!m.is_none()) {
		announce(proxy, group(m, 1), group(m, 2), group(m, 3), bare_name(group(m, 4)), bare_name(group(m, 5)));
		return true;
	}
	m = pattern("_UPDATE_FROM_PATTERN").attr("search")(query_str);
	if (!m.is_none()) {
		announce(proxy, group(m, 1), group(m, 5), group(m, 2), group(m, 6), group(m, 3));
		return true;
	}
	return false;
}

} // namespace kelvo
