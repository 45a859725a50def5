#pragma once
// Path patterns: backtick-quoted labels, " . " for concatenation, "|" for alternation, the
// quantifiers ?, *, +, {m,n} and {m,}, and parentheses. A pattern becomes a deterministic
// automaton over the labels it names, so every labelled path has exactly one run.
#include <cstddef>
#include <cstdint>
#include <span>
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

// Limits that keep a pattern's automaton small and its compile short: a quantifier's bound, the
// groups and quantifiers nested in one another, the states made, the deterministic automaton's
// states times the labels it reads, and the sets of states the subset construction visits.
inline constexpr long kMaxRepeatBound = 1000;
inline constexpr int kMaxNesting = 200;
inline constexpr size_t kMaxStates = 100'000;
inline constexpr size_t kMaxStatesTimesLabels = 10'000'000;
inline constexpr size_t kMaxSubsetWork = 20'000'000;

struct Automaton {
	struct Move {
		int label;
		int to;
	};
	std::vector<std::string> labels; // the labels the pattern names, in first use
	std::vector<int> by_name;        // indices into labels, in byte order of the labels
	int start = 0;
	std::vector<bool> accepting;
	// Per state, its moves in ascending label order: state s's are moves[first[s], first[s + 1]).
	std::vector<uint32_t> first{0};
	std::vector<Move> moves;
	// Per state: whether some accepting state is reachable from it.
	std::vector<bool> live;

	size_t states() const {
		return accepting.size();
	}
	std::span<const Move> out(int state) const {
		return {moves.data() + first[state], moves.data() + first[state + 1]};
	}
	// The state after `label`, or -1.
	int next(int state, int label) const;
	int label_index(std::string_view label) const;
	bool accepts(const std::vector<int> &label_sequence) const;
};

// Throws PatternError.
Automaton compile_pattern(std::string_view text);

} // namespace vesk::paths
