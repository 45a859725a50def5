// A value as its column reads it: the kind a declared type falls into, numbers read and written
// back as the engine compares them, and the column list of a view or table.
#include "vesk/fivm/view.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <limits>
#include <queue>
#include <unordered_map>
#include <unordered_set>

namespace vesk::fivm {

std::string lower(std::string s) {
	for (char &c : s) {
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	}
	return s;
}

std::string upper(std::string s) {
	for (char &c : s) {
		c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
	}
	return s;
}

// Text of nothing but spaces leaves b equal to e and gives an empty string.
std::string trim(const std::string &s) {
	size_t b = 0, e = s.size();
	while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) {
		++b;
	}
	while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) {
		--e;
	}
	return s.substr(b, e - b);
}

// Drops a parenthesised part before matching, so VARCHAR(20) is compared as VARCHAR. The match is
// case-sensitive and expects upper case, which read_columns supplies; a type not listed counts as
// text.
ValueKind kind_of(const std::string &type) {
	std::string base = type.substr(0, type.find('('));
	base = trim(base);
	static const char *integers[] = {"TINYINT",  "SMALLINT",  "INTEGER",  "INT",     "BIGINT", "HUGEINT",
	                                 "INT1",     "INT2",      "INT4",     "INT8",    "LONG",   "SHORT",
	                                 "UTINYINT", "USMALLINT", "UINTEGER", "UBIGINT", "SIGNED"};
	static const char *floats[] = {"DOUBLE", "FLOAT", "REAL", "FLOAT4", "FLOAT8"};
	for (const char *t : integers) {
		if (base == t) {
			return ValueKind::integer;
		}
	}
	for (const char *t : floats) {
		if (base == t) {
			return ValueKind::floating;
		}
	}
	if (base == "BOOLEAN" || base == "BOOL" || base == "LOGICAL") {
		return ValueKind::boolean;
	}
	return ValueKind::text;
}

std::optional<double> number(const std::string &text) {
	std::string t = trim(text);
	if (t.empty()) {
		return std::nullopt;
	}
	std::string l = lower(t);
	if (l == "infinity" || l == "inf" || l == "+infinity") {
		return std::numeric_limits<double>::infinity();
	}
	if (l == "-infinity" || l == "-inf") {
		return -std::numeric_limits<double>::infinity();
	}
	char *end = nullptr;
	double d = std::strtod(t.c_str(), &end);
	// The whole text must be consumed, so 12x is no number. Trimming comes first because strtod
	// skips leading spaces but not trailing ones.
	if (end != t.c_str() + t.size()) {
		return std::nullopt;
	}
	return d;
}

std::string format_double(double d) {
	char buf[64];
	// Kept for a NaN, which equals nothing and so fails each comparison below. For 0.1 one digit
	// is enough, where this form would give 0.10000000000000001.
	std::snprintf(buf, sizeof buf, "%.17g", d);
	// The shortest text that reads back as the same double.
	for (int p = 1; p <= 17; ++p) {
		char shorter[64];
		std::snprintf(shorter, sizeof shorter, "%.*g", p, d);
		if (std::strtod(shorter, nullptr) == d) {
			return shorter;
		}
	}
	return buf;
}

std::string normalise(const std::string &view, const Column &c, const std::string &text) {
	auto refuse = [&]() -> std::string {
		throw EngineError("vesk: F-IVM view '" + view + "': '" + text + "' is not a value of column " + c.name + " (" +
		                  c.type + ")");
	};
	switch (c.kind) {
	case ValueKind::text:
		return text;
	case ValueKind::boolean: {
		std::string l = lower(trim(text));
		if (l == "true" || l == "t" || l == "1") {
			return "true";
		}
		if (l == "false" || l == "f" || l == "0") {
			return "false";
		}
		return refuse();
	}
	case ValueKind::integer: {
		std::string t = trim(text);
		char *end = nullptr;
		// strtoll sets errno on overflow but does not clear it on success, so an old error would
		// be mistaken for a new one.
		errno = 0;
		long long v = std::strtoll(t.c_str(), &end, 10);
		if (!t.empty() && end == t.c_str() + t.size() && errno == 0) {
			return std::to_string(v);
		}
		// Second try, for integers written as 1.0 or 1e3. Whole digits go through strtoll first
		// because a double cannot hold every 64-bit integer exactly.
		auto d = number(t);
		// The bound lies just under 2^63, about 9.22e18, beyond which the cast to long long would
		// be undefined.
		if (d && std::isfinite(*d) && std::floor(*d) == *d && std::fabs(*d) < 9.2e18) {
			return std::to_string(static_cast<long long>(*d));
		}
		return refuse();
	}
	case ValueKind::floating: {
		auto d = number(text);
		if (!d) {
			return refuse();
		}
		return format_double(*d);
	}
	}
	return text;
}

// Splits the list at commas outside quotes and parentheses, then reads a name and a type from each
// part: a DECIMAL(10,2), "x,y" INT gives two columns.
std::vector<Column> read_columns(const std::string &what, const std::string &columns) {
	std::vector<std::string> parts;
	std::string cur;
	int depth = 0;
	bool quoted = false;
	for (size_t i = 0; i < columns.size(); ++i) {
		char c = columns[i];
		// A doubled quote inside a name flips the flag twice and so leaves it unchanged.
		if (c == '"') {
			quoted = !quoted;
		} else if (!quoted && c == '(') {
			++depth;
		} else if (!quoted && c == ')') {
			--depth;
		} else if (!quoted && depth == 0 && c == ',') {
			parts.push_back(cur);
			cur.clear();
			continue;
		}
		cur += c;
	}
	// The last part has no comma after it. An empty list or a trailing comma leaves an empty part,
	// refused below for want of a name.
	parts.push_back(cur);
	std::vector<Column> out;
	for (const auto &raw : parts) {
		std::string p = trim(raw);
		Column col;
		size_t rest = 0;
		if (!p.empty() && p[0] == '"') {
			size_t i = 1;
			for (; i < p.size(); ++i) {
				if (p[i] == '"') {
					if (i + 1 < p.size() && p[i + 1] == '"') {
						col.name += '"';
						++i;
						continue;
					}
					break;
				}
				col.name += p[i];
			}
			rest = i + 1;
		} else {
			size_t i = 0;
			while (i < p.size() && !std::isspace(static_cast<unsigned char>(p[i]))) {
				++i;
			}
			col.name = p.substr(0, i);
			rest = i;
		}
		// An unclosed quote puts rest past the end, where substr would throw; the test turns that
		// into an empty type, which the next check refuses. Upper case is what kind_of matches.
		col.type = upper(trim(rest < p.size() ? p.substr(rest) : ""));
		if (col.name.empty() || col.type.empty()) {
			throw EngineError("vesk: " + what + ": a column needs a name and a type, in \"" + columns + "\"");
		}
		col.kind = kind_of(col.type);
		out.push_back(std::move(col));
	}
	return out;
}

} // namespace vesk::fivm
