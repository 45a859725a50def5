/*
 * Checks SQL text that will be pasted inside parentheses and rewrites it to fit there. One pass
 * copies quoted and dollar-quoted text unchanged, so that semicolons, parentheses and dashes
 * inside strings are not mistaken for syntax. The result is an empty string on success or a reason
 * phrased to follow a subject; out.sql is set only on success, while out.parameter may be set
 * before a later refusal.
 */
#include "vesk/compile/carried_sql.hpp"

#include "vesk/compile/literal.hpp"

namespace vesk::compile {

namespace {

bool space(char c) {
	return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool ident_start(char c) {
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool ident_char(char c) {
	return ident_start(c) || (c >= '0' && c <= '9');
}

// Stops at the first character that cannot be in an identifier, so "select*" gives SELECT and "("
// gives an empty word.
std::string first_word_upper(std::string_view text) {
	std::string word;
	for (char c : text) {
		if (!ident_char(c)) {
			break;
		}
		word.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
	}
	return word;
}

} // namespace

std::string check_carried_sql(std::string_view text, CarriedSql::Use use, CarriedSql &out) {
	// Trim, then drop one trailing ";" (constraint SQL ends with one) and the blanks before it.
	size_t begin = 0, end = text.size();
	while (begin < end && space(text[begin])) {
		++begin;
	}
	while (end > begin && space(text[end - 1])) {
		--end;
	}
	// Just one semicolon is dropped: "SELECT 1 ;" becomes "SELECT 1", but "SELECT 1;;" keeps one
	// and is refused in the scan.
	if (end > begin && text[end - 1] == ';') {
		--end;
		while (end > begin && space(text[end - 1])) {
			--end;
		}
	}
	std::string_view body = text.substr(begin, end - begin);
	if (body.empty()) {
		return "is empty";
	}
	std::string sql;
	sql.reserve(body.size());
	int depth = 0;
	size_t i = 0;
	while (i < body.size()) {
		char c = body[i];
		if (c == '\'' || c == '"') {
			auto close = body.find(c, i + 1);
			// A doubled quote continues the quoted text.
			while (close != std::string_view::npos && close + 1 < body.size() && body[close + 1] == c) {
				close = body.find(c, close + 2);
			}
			if (close == std::string_view::npos) {
				return "has an unterminated quote";
			}
			sql.append(body.substr(i, close + 1 - i));
			i = close + 1;
			continue;
		}
		if ((c == '-' && i + 1 < body.size() && body[i + 1] == '-') ||
		    (c == '/' && i + 1 < body.size() && body[i + 1] == '*')) {
			return "holds a comment";
		}
		if (c == '$') {
			size_t j = i + 1;
			while (j < body.size() && ident_char(body[j])) {
				++j;
			}
			// A tag is empty or starts with a letter or underscore, so $$ and $x$ open strings
			// while $1$ does not.
			if (j < body.size() && body[j] == '$' && (j == i + 1 || ident_start(body[i + 1]))) {
				// A dollar-quoted string: $tag$ ... $tag$.
				std::string_view tag = body.substr(i, j + 1 - i);
				auto close = body.find(tag, j + 1);
				if (close == std::string_view::npos) {
					return "has an unterminated dollar-quoted string";
				}
				sql.append(body.substr(i, close + tag.size() - i));
				i = close + tag.size();
				continue;
			}
			// Only the first name is kept, without its dollar sign; a numbered one such as $1 is
			// recorded as "1".
			if (j > i + 1 && !out.parameter) {
				out.parameter = std::string(body.substr(i + 1, j - i - 1));
			}
			sql.append(body.substr(i, j - i));
			i = j;
			continue;
		}
		if (c == ';') {
			return "must be a single statement";
		}
		if (c == '(') {
			++depth;
		} else if (c == ')' && --depth < 0) {
			return "has unbalanced parentheses";
		}
		sql.push_back(c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\v' ? ' ' : c);
		++i;
	}
	if (depth != 0) {
		return "has unbalanced parentheses";
	}
	if (use == CarriedSql::Use::Statement && sql[0] != '(') {
		auto word = first_word_upper(sql);
		if (word != "SELECT" && word != "WITH" && word != "FROM" && word != "VALUES") {
			return "must begin with SELECT, WITH, FROM, VALUES or '('";
		}
	}
	out.sql = std::move(sql);
	return {};
}

} // namespace vesk::compile
