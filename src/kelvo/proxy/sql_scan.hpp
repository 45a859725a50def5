#pragma once
// Quote-aware reading of SQL text, character by character (code points, as Python counts them).
// Nothing here raises on malformed SQL: an unterminated literal is reported, and callers then
// stay conservative.
#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace kelvo::sql_scan {

using Text = std::u32string;

bool is_word_char(char32_t c);

struct Literal {
	size_t end;
	bool terminated;
};
// The literal opening at `i` (single-quoted, E'' escape string, double-quoted identifier or
// dollar-quoted body), or nullopt when none opens there.
std::optional<Literal> skip_literal(const Text &sql, size_t i);

std::vector<Text> split_statements(const Text &sql);

struct Position {
	size_t index;
	long depth;
};
struct Scan {
	std::vector<Position> positions;
	bool complete;
};
Scan scan_outside_literals(const Text &stmt);

bool word_at(const Text &stmt, size_t i, const Text &lower_word);
Text strip_leading_ctes(const Text &stmt);
bool has_comment_or_returning_outside_literals(const Text &stmt);

struct WhereSplit {
	std::optional<Text> before;
	std::optional<Text> predicate;
	size_t placeholders;
};
WhereSplit split_top_level_where(const Text &stmt);

// VALUES items, SET lists and single values: plain quotes with doubled-quote escapes only.
std::vector<Text> split_top_level_commas(const Text &text);
std::optional<std::vector<Text>> split_sql_tuple(const Text &text);
Text unquote_sql_literal(const Text &token);

} // namespace kelvo::sql_scan
