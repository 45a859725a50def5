// What one pass over a text tells of it, and the readings the statement path makes of every
// statement from those facts alone: its first word, quiet reads, plain writes, and the words that
// can name a table.
#include "kelvo/database/proxy/scan_pieces.hpp"
#include "kelvo/database/proxy/sql_scan.hpp"

#include "kelvo/common/core/hot_path.hpp"

#include <array>
#include <type_traits>

namespace kelvo::sql_scan {

using namespace std::string_view_literals;
using namespace pieces;

template <class Char>
KELVO_HOT void FirstWord::read(std::basic_string_view<Char> s) {
	size_t p = 0;
	while (p < s.size() && is_space(static_cast<char32_t>(s[p]))) {
		++p;
	}
	for (; p < s.size() && is_word_char(static_cast<char32_t>(s[p])); ++p) {
		char folded = ascii_fold(static_cast<char32_t>(s[p]));
		if (!folded || size_ == sizeof(text_)) {
			size_ = sizeof(text_) + 1; // no keyword: too long, or a character no keyword holds
			return;
		}
		text_[size_++] = folded;
	}
}

FirstWord::FirstWord(TextView s) {
	read(s);
}

FirstWord::FirstWord(std::string_view ascii) {
	read(ascii);
}

bool FirstWord::is_one_of(std::initializer_list<std::string_view> keywords) const {
	return is_one_of(keywords.begin(), keywords.size());
}

KELVO_HOT bool FirstWord::is_one_of(const std::string_view *keywords, size_t count) const {
	if (size_ == 0 || size_ > sizeof(text_)) {
		return false;
	}
	for (size_t i = 0; i < count; ++i) {
		const std::string_view &k = keywords[i];
		if (k.size() == size_ && k[0] == text_[0] && k.compare(1, size_ - 1, text_ + 1, size_ - 1) == 0) {
			return true;
		}
	}
	return false;
}

char FirstWord::ascii_fold(char32_t c) {
	if (c < 128) {
		return static_cast<char>(c >= U'A' && c <= U'Z' ? c + 32 : c);
	}
	switch (c) {
	case 0x130:
	case 0x131:
		return 'i';
	case 0x212a:
		return 'k';
	case 0x17f:
		return 's';
	default:
		return 0;
	}
}

namespace {

// What a character is to the facts' pass: most are nothing to it. Past ASCII, a code unit of a
// text read in place is no ASCII character either.
enum FactClass : unsigned char { plain, semicolon, comment_mark, letter_v, letter_i, letter_u, past_ascii };
constexpr std::array<FactClass, 256> kFactClasses = [] {
	std::array<FactClass, 256> classes{};
	for (size_t c = 128; c < classes.size(); ++c) {
		classes[c] = past_ascii;
	}
	classes[';'] = semicolon;
	classes['-'] = classes['/'] = comment_mark;
	classes['v'] = classes['V'] = letter_v;
	classes['i'] = classes['I'] = letter_i;
	classes['u'] = classes['U'] = letter_u;
	return classes;
}();

template <class Char>
TextFacts facts_of(std::basic_string_view<Char> sql) {
	TextFacts facts;
	const size_t n = sql.size();
	auto at = [&](size_t i) { return static_cast<char32_t>(sql[i]); };
	// The letters after the one at i, in any case.
	auto followed_by = [&](size_t i, std::string_view rest) {
		if (n - i <= rest.size()) {
			return false;
		}
		for (size_t k = 0; k < rest.size(); ++k) {
			if ((at(i + 1 + k) | 0x20) != static_cast<char32_t>(rest[k])) {
				return false;
			}
		}
		return true;
	};
	auto class_at = [&](size_t i) {
		const char32_t c = at(i);
		return c < kFactClasses.size() ? kFactClasses[c] : past_ascii;
	};
	size_t first_semicolon = TextView::npos;
	for (size_t i = 0; i < n; ++i) {
		FactClass cls = class_at(i);
		// The run of plain characters between the few the facts look at, in one tight loop.
		while (cls == plain && ++i < n) {
			cls = class_at(i);
		}
		if (i == n) {
			break;
		}
		const char32_t c = at(i);
		switch (cls) {
		case plain:
			break;
		case past_ascii:
			facts.ascii = false;
			break;
		case semicolon:
			first_semicolon = std::min(first_semicolon, i);
			break;
		case comment_mark:
			facts.comment = facts.comment || (i + 1 < n && at(i + 1) == (c == U'-' ? U'-' : U'*'));
			break;
		case letter_v:
			facts.vesk = facts.vesk || followed_by(i, "esk"sv);
			break;
		case letter_i:
		case letter_u:
			if (followed_by(i, (c | 0x20) == U'i' ? "nsert"sv : "pdate"sv)) {
				if (facts.write_word_count < facts.write_words.size()) {
					facts.write_words[facts.write_word_count] = static_cast<std::uint32_t>(i);
				}
				++facts.write_word_count;
			}
			break;
		}
	}
	// Past the last character that is no semicolon and no ASCII blank.
	size_t content_end = n;
	while (content_end > 0) {
		const char32_t c = at(content_end - 1);
		if (c != U';' && c != U' ' && (c < U'\t' || c > U'\r')) {
			break;
		}
		--content_end;
	}
	facts.semicolon = first_semicolon != TextView::npos;
	facts.several = facts.semicolon && first_semicolon < content_end;
	facts.first = FirstWord(sql);
	return facts;
}

} // namespace

TextFacts text_facts(TextView sql) {
	return facts_of(sql);
}

KELVO_HOT TextFacts text_facts(std::string_view ascii) {
	return facts_of(ascii);
}

constexpr std::string_view kQuietWords[] = {"select"sv,   "from"sv,      "values"sv, "show"sv,
                                            "describe"sv, "summarize"sv, "pragma"sv};
constexpr std::string_view kWriteWords[] = {"insert"sv, "update"sv, "delete"sv};

KELVO_HOT bool is_quiet_read(const TextFacts &facts) {
	return !facts.several && facts.ascii && !facts.vesk && facts.first.is_one_of(kQuietWords);
}

KELVO_HOT bool is_plain_write(const TextFacts &facts) {
	return !facts.several && facts.ascii && !facts.vesk && !facts.comment && facts.first.is_one_of(kWriteWords);
}

bool is_quiet_read(TextView sql) {
	return is_quiet_read(text_facts(sql));
}

bool may_write_existing_table(TextView sql, const TextFacts &facts) {
	if (facts.several || facts.comment) {
		return true;
	}
	// Leading WITH clauses are read past only where there are some: their strip copies the text.
	std::optional<Text> stripped;
	if (lower_equals(sql, skip_spaces(sql, 0), "with")) {
		stripped = strip_leading_ctes(Text(sql));
	}
	TextView body = stripped ? TextView(*stripped) : sql;
	FirstWord first = stripped ? FirstWord(body) : facts.first;
	if (first.is_one_of({"insert"sv, "update"sv, "delete"sv, "truncate"sv, "copy"sv, "drop"sv})) {
		return true;
	}
	if (!first.is_one_of({"create"sv})) {
		return false;
	}
	// CREATE OR REPLACE, or CREATE TABLE ... AS: a plain CREATE TABLE with its columns, or of
	// anything else, leaves every existing table's rows as they were.
	auto has_word = [&](std::string_view lower_word) {
		Text w(lower_word.begin(), lower_word.end());
		for (size_t i = 0; i < body.size(); ++i) {
			if ((i == 0 || !is_word_char(body[i - 1])) && word_at(body, i, w)) {
				return true;
			}
		}
		return false;
	};
	return has_word("replace"sv) || (has_word("table"sv) && has_word("as"sv));
}

namespace {

// Each word goes to the test as ASCII text: a text past ASCII is refused before any word.
template <class Char>
std::optional<bool> table_word_in(std::basic_string_view<Char> sql, const TextFacts &facts, WordTest test) {
	if (!facts.ascii || facts.vesk) {
		return std::nullopt;
	}
	constexpr size_t npos = std::basic_string_view<Char>::npos;
	const size_t n = sql.size();
	std::string buffer; // a word that is not there as ASCII text: of code points, or unquoted
	auto ascii = [&](std::basic_string_view<Char> word, bool quoted) -> std::string_view {
		if constexpr (std::is_same_v<Char, char>) {
			if (!quoted) {
				return word;
			}
		}
		buffer.clear();
		for (size_t k = 0; k < word.size(); ++k) {
			buffer += static_cast<char>(word[k]);
			k += quoted && word[k] == '"' ? 1 : 0;
		}
		return buffer;
	};
	size_t i = 0;
	while (i < n) {
		const char32_t c = static_cast<char32_t>(sql[i]);
		if (c == U'-' && i + 1 < n && sql[i + 1] == '-') {
			size_t end = sql.find('\n', i);
			i = end == npos ? n : end + 1;
			continue;
		}
		if (c == U'/' && i + 1 < n && sql[i + 1] == '*') {
			i = block_comment_end(sql, i);
			if (i == npos) {
				return std::nullopt;
			}
			continue;
		}
		if (c == U'"') {
			size_t j = i + 1;
			bool doubled = false;
			for (; j < n; ++j) {
				if (sql[j] == '"') {
					if (j + 1 < n && sql[j + 1] == '"') {
						doubled = true;
						++j;
						continue;
					}
					break;
				}
			}
			if (j >= n) {
				return std::nullopt;
			}
			if (test(ascii(sql.substr(i + 1, j - i - 1), doubled))) {
				return true;
			}
			i = j + 1;
			continue;
		}
		if (auto literal = literal_at(sql, i)) {
			if (!literal->terminated) {
				return std::nullopt;
			}
			i = literal->end;
			continue;
		}
		if (is_word_char(c)) {
			size_t j = i;
			while (j < n && (is_word_char(static_cast<char32_t>(sql[j])) || sql[j] == '$')) {
				++j;
			}
			if (!(c >= U'0' && c <= U'9') && test(ascii(sql.substr(i, j - i), false))) {
				return true;
			}
			i = j;
			continue;
		}
		++i;
	}
	return false;
}

} // namespace

std::optional<bool> any_table_word(TextView sql, const TextFacts &facts, WordTest test) {
	return table_word_in(sql, facts, test);
}

std::optional<bool> any_table_word(std::string_view ascii, const TextFacts &facts, WordTest test) {
	return table_word_in(ascii, facts, test);
}

} // namespace kelvo::sql_scan
