#include "vesk/compile/literal.hpp"

#include "vesk/nodetext/node.hpp"

#include <array>

namespace vesk::compile {

namespace {

bool digit(char c) {
	return c >= '0' && c <= '9';
}

bool word_char(char c) {
	return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// n digits at text[at...]
bool digits_at(std::string_view text, size_t at, size_t n) {
	if (at + n > text.size()) {
		return false;
	}
	for (size_t i = 0; i < n; ++i) {
		if (!digit(text[at + i])) {
			return false;
		}
	}
	return true;
}

size_t run_of_digits(std::string_view text, size_t at) {
	size_t n = 0;
	while (at + n < text.size() && digit(text[at + n])) {
		++n;
	}
	return n;
}

bool is_date(std::string_view t) {
	return t.size() == 10 && digits_at(t, 0, 4) && t[4] == '-' && digits_at(t, 5, 2) && t[7] == '-' &&
	       digits_at(t, 8, 2);
}

// hh:mm:ss with an optional fraction of 1 to 9 digits, from `at`; returns the end or npos.
size_t time_end(std::string_view t, size_t at) {
	if (!(digits_at(t, at, 2) && at + 2 < t.size() && t[at + 2] == ':' && digits_at(t, at + 3, 2) &&
	      at + 5 < t.size() && t[at + 5] == ':' && digits_at(t, at + 6, 2))) {
		return std::string_view::npos;
	}
	size_t end = at + 8;
	if (end < t.size() && t[end] == '.') {
		auto n = run_of_digits(t, end + 1);
		if (n < 1 || n > 9) {
			return std::string_view::npos;
		}
		end += 1 + n;
	}
	return end;
}

bool is_integer(std::string_view t) {
	size_t at = !t.empty() && t[0] == '-' ? 1 : 0;
	return at < t.size() && run_of_digits(t, at) == t.size() - at;
}

bool is_decimal_or_exponent(std::string_view t) {
	size_t at = !t.empty() && t[0] == '-' ? 1 : 0;
	auto n = run_of_digits(t, at);
	if (n == 0) {
		return false;
	}
	at += n;
	bool fraction = false;
	if (at < t.size() && t[at] == '.') {
		auto f = run_of_digits(t, at + 1);
		if (f == 0) {
			return false;
		}
		at += 1 + f;
		fraction = true;
	}
	if (at == t.size()) {
		return fraction;
	}
	if (t[at] != 'e' && t[at] != 'E') {
		return false;
	}
	++at;
	if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
		++at;
	}
	auto e = run_of_digits(t, at);
	return e > 0 && at + e == t.size();
}

std::string upper(std::string_view text) {
	std::string out(text);
	for (auto &c : out) {
		if (c >= 'a' && c <= 'z') {
			c = static_cast<char>(c - 'a' + 'A');
		}
	}
	return out;
}

bool iequals(std::string_view a, std::string_view b) {
	return a.size() == b.size() && upper(a) == upper(b);
}

// Whether the library's text fix-ups would see code in this content.
bool needs_hex(std::string_view content) {
	auto up = upper(content);
	static constexpr std::array<std::string_view, 9> kTriggers = {
	    "COUNT(", "SUM(", "AVG(", "MIN(", "MAX(", "ANY_VALUE(", "ALL_DIFFERENT(", "NOT(", "__VESK_PARAM_"};
	for (auto t : kTriggers) {
		if (up.find(t) != std::string::npos) {
			return true;
		}
	}
	for (char c : content) {
		if (c == '"' || static_cast<unsigned char>(c) < 0x20) {
			return true;
		}
	}
	// The word WHERE; a neighbour outside ASCII counts as a boundary, which only hex-encodes more.
	for (size_t at = up.find("WHERE"); at != std::string::npos; at = up.find("WHERE", at + 1)) {
		bool before = at == 0 || !word_char(up[at - 1]);
		bool after = at + 5 == up.size() || !word_char(up[at + 5]);
		if (before && after) {
			return true;
		}
	}
	return false;
}

// The content of a well-formed SQL text literal, quotes undoubled.
std::optional<std::string> literal_content(std::string_view value) {
	if (value.size() < 2 || value.front() != '\'' || value.back() != '\'') {
		return std::nullopt;
	}
	std::string out;
	for (size_t i = 1; i + 1 < value.size(); ++i) {
		if (value[i] == '\'') {
			if (i + 2 < value.size() && value[i + 1] == '\'') {
				out.push_back('\'');
				++i;
				continue;
			}
			return std::nullopt;
		}
		out.push_back(value[i]);
	}
	return out;
}

std::string parenthesised_if_negative(std::string_view t) {
	std::string s(t);
	return !s.empty() && s[0] == '-' ? "(" + s + ")" : s;
}

} // namespace

bool is_digits(std::string_view text) {
	return !text.empty() && run_of_digits(text, 0) == text.size();
}

bool is_identifier(std::string_view text) {
	if (text.empty() || digit(text[0])) {
		return false;
	}
	for (char c : text) {
		if (!word_char(c)) {
			return false;
		}
	}
	return true;
}

std::string text_literal(std::string_view content) {
	if (!needs_hex(content)) {
		std::string out = "'";
		for (char c : content) {
			out.push_back(c);
			if (c == '\'') {
				out.push_back('\'');
			}
		}
		return out + "'";
	}
	constexpr char kHex[] = "0123456789abcdef";
	std::string hex;
	for (char c : content) {
		auto u = static_cast<unsigned char>(c);
		hex.push_back(kHex[u >> 4]);
		hex.push_back(kHex[u & 15]);
	}
	return "decode(unhex('" + hex + "'))";
}

std::optional<Literal> read_literal(std::string_view v) {
	Literal out;
	if (auto name = nodetext::parameter_marker_name(v)) {
		out.kind = Literal::Class::Marker;
		out.marker = *name;
		out.sql = std::string(v);
		return out;
	}
	if (!v.empty() && v[0] == '\'') {
		auto content = literal_content(v);
		if (!content) {
			return std::nullopt;
		}
		out.kind = Literal::Class::Text;
		out.text = *content;
		out.sql = text_literal(*content);
		return out;
	}
	if (is_integer(v)) {
		out.kind = Literal::Class::Integer;
		out.text = std::string(v);
		out.sql = parenthesised_if_negative(v);
		return out;
	}
	if (is_decimal_or_exponent(v)) {
		out.kind = Literal::Class::Decimal;
		out.text = std::string(v);
		out.sql = parenthesised_if_negative(v);
		return out;
	}
	if (v == "inf" || v == "Infinity" || v == "-inf" || v == "-Infinity" || v == "nan" || v == "NaN") {
		out.kind = Literal::Class::Float;
		out.sql = v[0] == '-'                    ? "CAST('-inf' AS DOUBLE)"
		          : (v[0] == 'n' || v[0] == 'N') ? "CAST('nan' AS DOUBLE)"
		                                         : "CAST('inf' AS DOUBLE)";
		return out;
	}
	if (iequals(v, "true") || iequals(v, "false")) {
		out.kind = Literal::Class::Boolean;
		out.truth = iequals(v, "true");
		out.sql = out.truth ? "TRUE" : "FALSE";
		return out;
	}
	if (v.empty() || v == "null") {
		out.sql = "NULL";
		return out;
	}
	if (is_date(v)) {
		out.kind = Literal::Class::Temporal;
		out.sql = "DATE '" + std::string(v) + "'";
		return out;
	}
	if (v.size() > 10 && is_date(v.substr(0, 10)) && (v[10] == ' ' || v[10] == 'T')) {
		auto end = time_end(v, 11);
		if (end == v.size()) {
			out.kind = Literal::Class::Temporal;
			out.sql = "TIMESTAMP '" + std::string(v) + "'";
			return out;
		}
		if (end != std::string_view::npos) {
			auto zone = v.substr(end);
			if (zone == "Z" || (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits_at(zone, 1, 2) &&
			                    zone[3] == ':' && digits_at(zone, 4, 2))) {
				out.kind = Literal::Class::Temporal;
				out.sql = "TIMESTAMPTZ '" + std::string(v) + "'";
				return out;
			}
		}
	}
	if (time_end(v, 0) == v.size()) {
		out.kind = Literal::Class::Temporal;
		out.sql = "TIME '" + std::string(v) + "'";
		return out;
	}
	out.kind = Literal::Class::Text;
	out.text = std::string(v);
	out.sql = text_literal(v);
	return out;
}

} // namespace vesk::compile
