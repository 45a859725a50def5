/*
 * Reads the text of a SQL type and writes it back in one fixed spelling, or returns nothing if it
 * does not fit the grammar. TypeReader is a recursive-descent reader: read_type handles one type
 * and calls itself for map entries and, through members, for struct and union members. The helpers
 * share pos_ and move it forward as they accept text. For example, "map(text,int[3])" becomes
 * "MAP(TEXT, INT[3])".
 */
#include "vesk/compile/cast_type.hpp"

#include "vesk/common/sql_text.hpp"

#include <array>

namespace vesk::compile {

namespace {

// Spelled in upper case because word() folds its input before the comparison. The array size must
// match the list: a spare slot would be an empty name, which an empty word would match.
constexpr std::array<std::string_view, 31> kBases = {
    "BOOLEAN",     "TINYINT",  "SMALLINT",  "INTEGER",  "INT",     "BIGINT",
    "HUGEINT",     "UTINYINT", "USMALLINT", "UINTEGER", "UBIGINT", "UHUGEINT",
    "FLOAT",       "REAL",     "DOUBLE",    "DECIMAL",  "NUMERIC", "VARCHAR",
    "TEXT",        "STRING",   "BLOB",      "DATE",     "TIME",    "TIMESTAMP",
    "TIMESTAMPTZ", "INTERVAL", "UUID",      "JSON",     "BIT",     "TIMESTAMP WITH TIME ZONE",
    "TIMESTAMP_TZ"};

// Bounds the recursion, so deeply nested input is refused instead of using up the stack. The
// outermost type is depth 0.
constexpr size_t kMaxTypeDepth = 32;

class TypeReader {
public:
	explicit TypeReader(std::string_view text) : text_(text) {
	}

	// The whole text must be used up, so "INT x" is refused even though INT alone is valid.
	std::optional<std::string> read() {
		auto type = read_type(0);
		skip();
		if (!type || pos_ != text_.size()) {
			return std::nullopt;
		}
		return type;
	}

private:
	// Only plain blanks are skipped; a tab or line break makes the type fail.
	void skip() {
		while (pos_ < text_.size() && text_[pos_] == ' ') {
			++pos_;
		}
	}
	bool take(char c) {
		skip();
		if (pos_ < text_.size() && text_[pos_] == c) {
			++pos_;
			return true;
		}
		return false;
	}
	std::string word() {
		skip();
		std::string out;
		while (pos_ < text_.size()) {
			char c = text_[pos_];
			bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (c >= '0' && c <= '9');
			if (!letter) {
				break;
			}
			out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
			++pos_;
		}
		return out;
	}
	// Reads at most nine digits. A tenth stays unread, so the caller's search for the closing
	// bracket fails and the type is refused.
	std::optional<std::string> integer() {
		skip();
		std::string out;
		while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9' && out.size() < 9) {
			out.push_back(text_[pos_++]);
		}
		return out.empty() ? std::nullopt : std::optional<std::string>(out);
	}
	// A member name: an identifier as written, or a double-quoted one.
	std::optional<std::string> name() {
		skip();
		if (pos_ < text_.size() && text_[pos_] == '"') {
			std::string out;
			++pos_;
			while (pos_ < text_.size()) {
				if (text_[pos_] == '"') {
					// A doubled quote stands for one quote inside the name, so "a""b" is read as
					// a"b.
					if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '"') {
						out.push_back('"');
						pos_ += 2;
						continue;
					}
					++pos_;
					return out;
				}
				out.push_back(text_[pos_++]);
			}
			return std::nullopt;
		}
		size_t start = pos_;
		while (pos_ < text_.size()) {
			char c = text_[pos_];
			if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (c >= '0' && c <= '9'))) {
				break;
			}
			++pos_;
		}
		if (pos_ == start) {
			return std::nullopt;
		}
		return std::string(text_.substr(start, pos_ - start));
	}

	// Reads one or more pairs of name and type, separated by commas. Names are quoted again on
	// output, so their case and any special characters survive.
	std::optional<std::string> members(size_t depth) {
		std::string out;
		do {
			auto n = name();
			auto t = n ? read_type(depth + 1) : std::nullopt;
			if (!t) {
				return std::nullopt;
			}
			out += (out.empty() ? "" : ", ") + quote_identifier(*n) + " " + *t;
		} while (take(','));
		return out;
	}

	std::optional<std::string> read_type(size_t depth) {
		if (depth > kMaxTypeDepth) {
			return std::nullopt;
		}
		auto base = word();
		std::string out;
		if (base == "STRUCT" || base == "UNION") {
			if (!take('(')) {
				return std::nullopt;
			}
			auto m = members(depth);
			if (!m || !take(')')) {
				return std::nullopt;
			}
			out = base + "(" + *m + ")";
		} else if (base == "MAP") {
			if (!take('(')) {
				return std::nullopt;
			}
			auto k = read_type(depth + 1);
			auto v = k && take(',') ? read_type(depth + 1) : std::nullopt;
			if (!v || !take(')')) {
				return std::nullopt;
			}
			out = "MAP(" + *k + ", " + *v + ")";
		} else {
			if (base == "TIMESTAMP") {
				// "TIMESTAMP WITH TIME ZONE" is the one base of several words.
				auto save = pos_;
				if (word() == "WITH" && word() == "TIME" && word() == "ZONE") {
					base = "TIMESTAMP WITH TIME ZONE";
				} else {
					// word() has already moved past whatever it read, so the position is restored
					// and the text after a plain TIMESTAMP is read again by the code below.
					pos_ = save;
				}
			}
			bool known = false;
			for (auto b : kBases) {
				known = known || b == base;
			}
			if (!known) {
				return std::nullopt;
			}
			out = base;
			// One or two numbers are accepted after any base, so "decimal(10,2)" becomes
			// "DECIMAL(10, 2)". Whether the base takes them is not checked here.
			if (take('(')) {
				auto p = integer();
				if (!p) {
					return std::nullopt;
				}
				out += "(" + *p;
				if (take(',')) {
					auto s = integer();
					if (!s) {
						return std::nullopt;
					}
					out += ", " + *s;
				}
				if (!take(')')) {
					return std::nullopt;
				}
				out += ")";
			}
		}
		// Suffixes can repeat, with or without a length: "int[3][]" becomes "INT[3][]".
		while (take('[')) {
			auto n = integer();
			if (!take(']')) {
				return std::nullopt;
			}
			out += "[" + (n ? *n : std::string()) + "]";
		}
		return out;
	}

	std::string_view text_;
	size_t pos_ = 0;
};

} // namespace

std::optional<std::string> canonical_type(std::string_view text) {
	return TypeReader(text).read();
}

} // namespace vesk::compile
