#pragma once
// Path patterns: backtick-quoted labels, " . " for concatenation, "|" for alternation, the
// quantifiers ?, *, +, {m,n} and {m,}, and parentheses. A pattern becomes a deterministic
// automaton over the labels it names, so every labelled path has exactly one run.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/common/error.hpp"

namespace vesk::paths {

// A pattern that does not read: what is wrong and the byte offset it was found at.
class PatternError : public EngineError {
public:
	PatternError(std::string what, size_t offset)
	    : EngineError(what + " at offset " + std::to_string(offset)), what_(std::move(what)), offset_(offset) {
	}
	const std::string &what_text() const {
		return what_;
	}
	size_t offset() const {
		return offset_;
	}

private:
	std::string what_;
	size_t offset_;
};

// Limits that keep a pattern's automaton small: a quantifier's bound, and the states made.
inline constexpr long kMaxRepeatBound = 1000;
inline constexpr size_t kMaxStates = 100000;

struct Automaton {
	std::vector<std::string> labels; // the labels the pattern names, in first use
	int start = 0;
	std::vector<bool> accepting;
	// Per state, per label index: the next state, or -1.
	std::vector<std::vector<int>> next;
	// Per state: whether some accepting state is reachable from it.
	std::vector<bool> live;

	size_t states() const {
		return accepting.size();
	}
	int label_index(std::string_view label) const;
	bool accepts(const std::vector<int> &label_sequence) const;
};

// Throws PatternError.
Automaton compile_pattern(std::string_view text);

} // namespace vesk::paths
