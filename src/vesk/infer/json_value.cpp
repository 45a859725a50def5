/*
 * Parses JSON text by recursive descent into a tree of JsonValue. One Reader walks the text with a
 * single cursor, at_: value looks at the next character and hands over to string or number, or
 * calls itself for the elements of arrays and objects. Each step leaves the cursor just behind
 * what it consumed, and the first error throws an EngineError that ends the parse.
 */
#include "vesk/infer/json_value.hpp"

#include "vesk/common/error.hpp"
#include "vesk/infer/utf8.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace vesk::infer {

namespace {

// Bounds the recursion of value, and with it the stack that a deeply nested text can use. The
// outermost value has depth 0, so depths 0 to 64 are accepted.
constexpr int kMaxDepth = 64;

// Only refers to the text and to what_, so both must outlive it. The parsed values own their
// strings.
class Reader {
public:
	Reader(std::string_view s, const char *what) : s_(s), what_(what) {
	}

	JsonValue document() {
		JsonValue v = value(0);
		space();
		if (at_ != s_.size()) {
			fail("text after the document");
		}
		return v;
	}

private:
	[[noreturn]] void fail(const std::string &why) const {
		throw EngineError(std::string("vesk_gnn_infer: the ") + what_ + " is not valid JSON: " + why +
		                  " at character " + std::to_string(at_));
	}
	void space() {
		while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) {
			++at_;
		}
	}
	// Moves the cursor only on a match, so callers can try alternatives one after another. At the
	// end of the text substr yields an empty view and the match fails.
	bool take(std::string_view word) {
		if (s_.substr(at_, word.size()) == word) {
			at_ += word.size();
			return true;
		}
		return false;
	}
	JsonValue value(int depth) {
		if (depth > kMaxDepth) {
			fail("nesting deeper than " + std::to_string(kMaxDepth));
		}
		space();
		if (at_ >= s_.size()) {
			fail("the text ends early");
		}
		JsonValue v;
		const char c = s_[at_];
		if (c == '{') {
			++at_;
			v.kind = JsonValue::Kind::Object;
			space();
			if (take("}")) {
				return v;
			}
			while (true) {
				space();
				// string skips its first character unseen, so the quote has to be confirmed here.
				// This also refuses a comma directly before the closing brace.
				if (at_ >= s_.size() || s_[at_] != '"') {
					fail("a member name must be a string");
				}
				std::string key = string();
				space();
				if (!take(":")) {
					fail("':' expected");
				}
				// Repeated names are all kept; member returns the first.
				v.members.emplace_back(std::move(key), value(depth + 1));
				space();
				if (take("}")) {
					return v;
				}
				if (!take(",")) {
					fail("',' or '}' expected");
				}
			}
		}
		if (c == '[') {
			++at_;
			v.kind = JsonValue::Kind::Array;
			space();
			if (take("]")) {
				return v;
			}
			while (true) {
				v.items.push_back(value(depth + 1));
				space();
				if (take("]")) {
					return v;
				}
				if (!take(",")) {
					fail("',' or ']' expected");
				}
			}
		}
		if (c == '"') {
			v.kind = JsonValue::Kind::String;
			v.text = string();
			return v;
		}
		if (take("true")) {
			v.kind = JsonValue::Kind::Bool;
			v.boolean = true;
			return v;
		}
		if (take("false")) {
			v.kind = JsonValue::Kind::Bool;
			return v;
		}
		if (take("null")) {
			// A new JsonValue already has the kind Null.
			return v;
		}
		v.kind = JsonValue::Kind::Number;
		// These tokens come before number, which would take the minus of -Infinity and then fail
		// for want of digits.
		if (take("NaN")) {
			v.number = std::numeric_limits<double>::quiet_NaN();
		} else if (take("Infinity")) {
			v.number = std::numeric_limits<double>::infinity();
		} else if (take("-Infinity")) {
			v.number = -std::numeric_limits<double>::infinity();
		} else {
			v.number = number();
		}
		return v;
	}
	// Checks the form by hand and leaves the conversion to strtod, which alone would also accept
	// forms such as hexadecimal. "-12.5e3" gives -12500.
	double number() {
		const size_t start = at_;
		if (at_ < s_.size() && s_[at_] == '-') {
			++at_;
		}
		auto digits = [&] {
			const size_t b = at_;
			while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') {
				++at_;
			}
			return at_ > b;
		};
		if (!digits()) {
			fail("a value expected");
		}
		if (at_ < s_.size() && s_[at_] == '.') {
			++at_;
			if (!digits()) {
				fail("digits expected after '.'");
			}
		}
		if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
			++at_;
			if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) {
				++at_;
			}
			if (!digits()) {
				fail("digits expected in an exponent");
			}
		}
		// strtod needs a terminating zero, which a string_view does not promise, hence the copy.
		const std::string token(s_.substr(start, at_ - start));
		return std::strtod(token.c_str(), nullptr);
	}
	unsigned hex4() {
		if (at_ + 4 > s_.size()) {
			fail("a short \\u escape");
		}
		unsigned v = 0;
		for (int i = 0; i < 4; ++i) {
			const char h = s_[at_++];
			// Each digit shifts the earlier ones up by four bits: "00e9" gives 0xe9, or 233.
			v <<= 4;
			if (h >= '0' && h <= '9') {
				v |= unsigned(h - '0');
			} else if (h >= 'a' && h <= 'f') {
				v |= unsigned(h - 'a' + 10);
			} else if (h >= 'A' && h <= 'F') {
				v |= unsigned(h - 'A' + 10);
			} else {
				fail("a bad \\u escape");
			}
		}
		return v;
	}
	std::string string() {
		++at_; // the opening quote
		std::string out;
		while (true) {
			if (at_ >= s_.size()) {
				fail("an unterminated string");
			}
			const char c = s_[at_++];
			if (c == '"') {
				return out;
			}
			// Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed
			// and would be refused as control characters.
			if (static_cast<unsigned char>(c) < 0x20) {
				fail("a control character in a string");
			}
			if (c != '\\') {
				out += c;
				continue;
			}
			if (at_ >= s_.size()) {
				fail("an unterminated escape");
			}
			const char e = s_[at_++];
			switch (e) {
			case '"':
			case '\\':
			case '/':
				out += e;
				break;
			case 'b':
				out += '\b';
				break;
			case 'f':
				out += '\f';
				break;
			case 'n':
				out += '\n';
				break;
			case 'r':
				out += '\r';
				break;
			case 't':
				out += '\t';
				break;
			case 'u': {
				unsigned cp = hex4();
				// A high surrogate followed by a low one forms a single code point: d83d and de00
				// give 0x10000 + (0x3d << 10) + 0x200 = 0x1f600.
				if (cp >= 0xd800 && cp < 0xdc00 && s_.substr(at_, 2) == "\\u") {
					const size_t back = at_;
					at_ += 2;
					const unsigned low = hex4();
					if (low >= 0xdc00 && low < 0xe000) {
						cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
					} else {
						// The second escape is no low surrogate, so the cursor goes back and the
						// loop reads it as a character of its own.
						at_ = back;
					}
				}
				// A lone surrogate has no UTF-8 form; the replacement character keeps its place.
				append_utf8(out, cp >= 0xd800 && cp < 0xe000 ? 0xfffd : cp);
				break;
			}
			default:
				fail(std::string("the escape \\") + e);
			}
		}
	}

	std::string_view s_;
	const char *what_;
	size_t at_ = 0;
};

} // namespace

// Searches in document order. Other kinds have no members and give nullptr. The pointer refers
// into this value and is valid only while its members stay unchanged.
const JsonValue *JsonValue::member(std::string_view key) const {
	for (const auto &[k, v] : members) {
		if (k == key) {
			return &v;
		}
	}
	return nullptr;
}

JsonValue parse_json(std::string_view text, const char *what) {
	return Reader(text, what).document();
}

} // namespace vesk::infer
