// Shapes 1 and 2 (one-row INSERT ... VALUES, UPDATE ... SET c = v WHERE k = w) announce the
// values they wrote. Shapes 3 and 4 (INSERT ... SELECT, UPDATE ... FROM) announce the two source
// column names instead of running the rest of the line as SQL: that text may be string-literal
// data, repeats nextval and other volatile calls, and is cut at the line's end.
#include "kelvo/database/proxy/edge_mirror.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/hot_path.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/database/proxy/proxy_object.hpp"
#include "kelvo/database/proxy/sql_scan.hpp"
#include "kelvo/database/proxy/statement_text.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

namespace {

using namespace std::string_view_literals;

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
		guard_ordinary([&] { statement_rows(con, nb::str("SELECT vesk_add_edge(?, ?, ?, ?, ?)"), args); },
		               [](nb::python_error &) {});
	}
}

// A selected name without its surrounding blanks and quotes.
nb::str bare_name(nb::handle text) {
	std::string s = nb::cast<std::string>(nb::str(text).attr("strip")());
	const size_t b = s.find_first_not_of("'\""), e = s.find_last_not_of("'\"");
	return b == std::string::npos ? nb::str("") : nb::str(s.substr(b, e - b + 1).c_str());
}

// Where each shape's opening matches: `insert [or ignore|replace] into name (name, name)` for the
// two INSERT shapes, `update name set name = value` followed by blanks and `where` or `from` for
// the two UPDATE shapes (the value, up to a blank, is what either takes there). Over ASCII text,
// where IGNORECASE folds only ASCII letters; each step can match one way only, so the opening
// matches exactly where a backtracking engine would start a match of some shape. Each step moves
// `at` past what it matched, or leaves it and fails.
template <class Char>
class ShapeOpening {
public:
	explicit ShapeOpening(std::basic_string_view<Char> text) : s_(text.data()), n_(text.size()) {
	}

	bool anywhere() const {
		for (size_t p = 0; p + 6 <= n_; ++p) {
			if (at(p)) {
				return true;
			}
		}
		return false;
	}
	// Opening at p only: where the text's facts found one of the two words.
	bool at(size_t p) const {
		char32_t c = folded(p);
		return (c == U'i' && insert_at(p)) || (c == U'u' && update_at(p));
	}

private:
	char32_t folded(size_t i) const {
		return static_cast<char32_t>(s_[i]) | 0x20;
	}
	bool space(size_t i) const {
		return sql_scan::is_space(static_cast<char32_t>(s_[i]));
	}
	bool name_char(size_t i) const {
		char32_t c = static_cast<char32_t>(s_[i]), f = c | 0x20;
		return (c >= U'0' && c <= U'9') || (f >= U'a' && f <= U'z') || c == U'_' || c == U'-';
	}

	bool word(size_t &at, std::string_view lower) const {
		if (n_ - at < lower.size()) {
			return false;
		}
		for (size_t k = 0; k < lower.size(); ++k) {
			if (folded(at + k) != static_cast<char32_t>(lower[k])) {
				return false;
			}
		}
		at += lower.size();
		return true;
	}
	// \s*, or \s+ when `one`
	bool blanks(size_t &at, bool one) const {
		size_t start = at;
		while (at < n_ && space(at)) {
			++at;
		}
		return !one || at > start;
	}
	bool mark(size_t &at, Char c) const {
		if (at < n_ && s_[at] == c) {
			++at;
			return true;
		}
		return false;
	}
	// "?name"?
	bool name(size_t &at) const {
		mark(at, '"');
		size_t start = at;
		while (at < n_ && name_char(at)) {
			++at;
		}
		mark(at, '"');
		return at > start;
	}
	// \s*"?name"?\s*
	bool padded_name(size_t &at) const {
		return blanks(at, false) && name(at) && blanks(at, false);
	}

	bool insert_at(size_t at) const {
		if (!word(at, "insert"sv) || !blanks(at, true)) {
			return false;
		}
		if (!word(at, "into"sv)) {
			if (!word(at, "or"sv) || !blanks(at, true) || !(word(at, "ignore"sv) || word(at, "replace"sv)) ||
			    !blanks(at, true) || !word(at, "into"sv)) {
				return false;
			}
		}
		return blanks(at, true) && name(at) && blanks(at, false) && mark(at, '(') && padded_name(at) && mark(at, ',') &&
		       padded_name(at) && mark(at, ')');
	}

	bool update_at(size_t at) const {
		if (!word(at, "update"sv) || !blanks(at, true) || !name(at) || !blanks(at, true) || !word(at, "set"sv) ||
		    !blanks(at, true) || !name(at) || !blanks(at, false) || !mark(at, '=')) {
			return false;
		}
		blanks(at, false);
		size_t value = at;
		while (at < n_ && !space(at) && s_[at] != ';') {
			++at;
		}
		return at > value && blanks(at, true) && (word(at, "where"sv) || word(at, "from"sv));
	}

	const Char *s_;
	size_t n_;
};

template <class Char>
bool opening_anywhere(std::basic_string_view<Char> text) {
	return ShapeOpening<Char>(text).anywhere();
}

// Only where the facts place the words, when they placed them all.
template <class Char>
bool opening_at_words(std::basic_string_view<Char> text, const sql_scan::TextFacts &facts) {
	ShapeOpening<Char> shapes(text);
	if (facts.write_word_count > facts.write_words.size()) {
		return shapes.anywhere();
	}
	for (size_t k = 0; k < facts.write_word_count; ++k) {
		if (shapes.at(facts.write_words[k])) {
			return true;
		}
	}
	return false;
}

} // namespace

bool may_hold_edge_write(sql_scan::TextView text, const sql_scan::TextFacts &facts) {
	// Past ASCII a character may fold onto a letter of the shapes; each shape opens with one of
	// the two words.
	return !facts.ascii || opening_at_words(text, facts);
}

KELVO_HOT bool may_hold_edge_write(std::string_view ascii, const sql_scan::TextFacts &facts) {
	return opening_at_words(ascii, facts);
}

namespace {

// The same on the text as Python holds it, read in place when it is ASCII.
bool may_hold_a_shape(nb::handle query_str) {
	PyObject *text = query_str.ptr();
	if (!PyUnicode_Check(text) || !PyUnicode_IS_ASCII(text)) {
		return true;
	}
	return opening_anywhere(std::string_view(reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(text)),
	                                         static_cast<size_t>(PyUnicode_GET_LENGTH(text))));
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
