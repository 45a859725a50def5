#pragma once
// Quote-aware reading of SQL text, character by character (code points, as Python counts them).
// Nothing here raises on malformed SQL: an unterminated literal is reported, and callers then
// stay conservative.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace kelvo::sql_scan {

using Text = std::u32string;
using TextView = std::u32string_view;

// The classes past ASCII, from a table of the Unicode version `re` follows (unicode_classes.cpp).
bool unicode_word_char(char32_t c);
bool unicode_space(char32_t c);

// A word character as `re`'s \w takes it: a letter, a numeric character or the underscore.
inline bool is_word_char(char32_t c) {
	if (c < 128) {
		return c == U'_' || (c >= U'0' && c <= U'9') || ((c | 0x20) >= U'a' && (c | 0x20) <= U'z');
	}
	return unicode_word_char(c);
}

// White space as Python's str.isspace and `re`'s \s take it.
inline bool is_space(char32_t c) {
	if (c < 128) {
		return c == U' ' || (c >= U'\t' && c <= U'\r') || (c >= 0x1c && c <= 0x1f);
	}
	return unicode_space(c);
}

struct Literal {
	size_t end;
	bool terminated;
};
// The literal opening at `i` (single-quoted, E'' escape string, double-quoted identifier or
// dollar-quoted body), or nullopt when none opens there.
std::optional<Literal> skip_literal(TextView sql, size_t i);

std::vector<Text> split_statements(const Text &sql);

struct Position {
	size_t index;
	long depth;
};
struct Scan {
	std::vector<Position> positions;
	bool complete;
};
Scan scan_outside_literals(TextView stmt);

// `lower_word` (ASCII lower case) at i, as a whole word, in any letter case.
bool word_at(TextView stmt, size_t i, TextView lower_word);
Text strip_leading_ctes(const Text &stmt);
bool has_comment_or_returning_outside_literals(const Text &stmt);
// The text with each comment outside literals (`--` to the line's end, `/* */`, which nest) made
// one blank, so that no reading of the text takes a comment for SQL. Nullopt when it holds no
// comment, or when a literal or block comment in it does not end.
std::optional<Text> without_comments(TextView sql);
// Trailing white space, semicolons and comments removed, so that text appended runs as SQL; only
// white space and semicolons when a literal or block comment does not end.
Text strip_trailing_comments(TextView sql);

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

// -- statement shapes ----------------------------------------------------------------------------
// The shapes the statement path reads off every statement, with exactly the semantics of the
// proxy module's patterns of the same purpose (named beside each), so no statement needs `re`:
// keywords match as IGNORECASE does (İ and ı also match i, K matches k, ſ matches s), blanks are
// Unicode white space, word boundaries Unicode word characters. Each looks at the statement's
// start, as `match` does, unless it says otherwise.

// The statement's first word, the run of word characters after its leading blanks, folded the
// way IGNORECASE compares it (İ and ı to i, K to k, ſ to s, ASCII to lower case). At the start,
// a keyword alternation followed by \b matches exactly when this word is one of its keywords.
class FirstWord {
public:
	explicit FirstWord(TextView s);
	explicit FirstWord(std::string_view ascii);
	bool is_one_of(std::initializer_list<std::string_view> keywords) const;
	template <size_t N>
	bool is_one_of(const std::string_view (&keywords)[N]) const {
		return is_one_of(keywords, N);
	}
	bool is_one_of(const std::string_view *keywords, size_t count) const;

private:
	template <class Char>
	void read(std::basic_string_view<Char> s);
	static char ascii_fold(char32_t c);

	char text_[12] = {};
	size_t size_ = 0;
};

// Names are given as the patterns' groups give them: a double-quoted name without its quotes.
struct AddedColumn {
	Text table;
	Text column;
};
// _ALTER_ADD_COLUMN_RE
std::optional<AddedColumn> match_alter_add_column(TextView stmt);
// _CREATE_TABLE_PLAIN_RE
bool matches_create_table_plain(TextView stmt);
// _DDL_TABLE_RE: the table or view named
std::optional<Text> match_ddl_table(TextView stmt);
// _SCHEMA_CONTEXT_RE
bool matches_schema_context(TextView stmt);
// _COLUMN_SAFE_LEADING_RE
bool matches_column_safe_leading(TextView stmt);
// _WRITE_STATEMENT_RE
bool is_write_statement(TextView stmt);
// Whether the first word is one of a statement that can write a table whole: truncate, copy, drop, create.
bool writes_whole_table(TextView stmt);
// Either of the two DDL shapes a model build interleaves with its registrations.
bool is_schema_only_ddl(TextView stmt);
// _VESK_CLEAR_CATALOG_RE through _matches_outside_literals: a match starting outside literals,
// or any match when the text cannot be scanned.
bool clears_catalog(TextView sql);
// _FIVM_VIEW_REGISTRATION_RE, searched anywhere.
bool mentions_view_registration(TextView sql);

// What a text of statements did once it ran: whether it writes (is_write_statement), and what
// its statements did to table shapes, in text order; an `everything` effect is the last one,
// because the statements after it are not examined.
struct ColumnEffect {
	enum Kind { added, dropped, everything } kind;
	Text table;
	Text column;
};
// The transaction controls among a text's statements, in text order: BEGIN and START open a
// transaction, COMMIT and END commit it, ROLLBACK and ABORT roll it back.
enum class TransactionControl : unsigned char { begin, commit, rollback };
std::vector<TransactionControl> transaction_controls(TextView sql);

struct StatementEffects {
	bool writes = false;
	std::vector<ColumnEffect> columns;
};
StatementEffects statement_effects(TextView sql);

// False only when the text cannot hold two statements: no semicolon before its trailing run of
// semicolons and ASCII blanks.
bool may_hold_several_statements(TextView sql);

// What one pass over a text tells of it, so that the statement path reads no more of a statement
// than what the statement can need.
struct TextFacts {
	bool semicolon = false; // a semicolon anywhere
	bool several = false;   // as may_hold_several_statements
	bool ascii = true;      // no character past ASCII
	bool vesk = false;      // "vesk" in ASCII letters of any case, anywhere
	bool comment = false;   // "--" or "/*" anywhere, inside literals too
	// Where "insert" or "update" starts, in ASCII letters of any case, anywhere: the first few, in
	// text order, and how many there are in all.
	std::array<std::uint32_t, 4> write_words{};
	size_t write_word_count = 0;
	FirstWord first{TextView()}; // the text's, its only statement's when it has no semicolon
	// Whether the text may name one of the engine's functions as the patterns find them: past ASCII
	// a character may fold onto a letter of their names.
	bool may_name_engine() const {
		return vesk || !ascii;
	}
};
TextFacts text_facts(TextView sql);
// The same of a text of ASCII characters, read where Python keeps it.
TextFacts text_facts(std::string_view ascii);
// The same readings as above, from the facts of the same text.
std::vector<TransactionControl> transaction_controls(TextView sql, const TextFacts &facts);
StatementEffects statement_effects(TextView sql, const TextFacts &facts);

// Whether the text is one statement that reads and nothing more, so that no upkeep after it can
// apply: its first word SELECT, FROM, VALUES, SHOW, DESCRIBE, SUMMARIZE or PRAGMA, no semicolon
// but trailing ones, and no mention of the engine's functions ("vesk", in any case, anywhere:
// registrations, the catalog's clear, view creation).
bool is_quiet_read(const TextFacts &facts);
bool is_quiet_read(TextView sql);
// Whether the text is one INSERT, UPDATE or DELETE with no comment and no mention of the engine's
// functions, of ASCII characters: its first keyword tells all the statement path reads of it but
// the tables it names.
bool is_plain_write(const TextFacts &facts);
// Whether a text may write rows of a table that exists before it, told from its first keyword
// (after leading WITH clauses): INSERT, UPDATE, DELETE, TRUNCATE, COPY, DROP, and a CREATE that
// replaces a table or fills one from a query. True, too, for any text that may hold several
// statements or holds a comment, whose first keyword tells nothing of the rest.
bool may_write_existing_table(TextView sql, const TextFacts &facts);

// A test of one word (ASCII text), borrowed for the length of the call it is handed to.
class WordTest {
public:
	template <class F>
	WordTest(F &test) // made in place from the caller's lambda
	    : test_(&test), call_([](void *t, std::string_view word) { return (*static_cast<F *>(t))(word); }) {
	}
	bool operator()(std::string_view word) const {
		return call_(test_, word);
	}

private:
	void *test_;
	bool (*call_)(void *, std::string_view);
};

// The words a text can name a table with, handed to `test` in text order, repeats included, until
// it takes one: its bare words and its double-quoted identifiers (without their quotes), outside
// string literals and comments. Whether `test` took one; nullopt when the words cannot be told this
// simply, and a caller must read the text whole: a character past ASCII, an unterminated literal or
// comment before the word taken, or a mention of the engine's functions ("vesk", in any case,
// anywhere). One pass over the text.
std::optional<bool> any_table_word(TextView sql, const TextFacts &facts, WordTest test);
std::optional<bool> any_table_word(std::string_view ascii, const TextFacts &facts, WordTest test);

// Trailing white space removed, then every trailing semicolon.
Text strip_trailing_semicolons(TextView sql);

} // namespace kelvo::sql_scan
