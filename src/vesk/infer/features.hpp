#pragma once
// The feature rebuild of native inference: the same matrix the library's transformer gives for
// one concept's rows, from its JSON text and the raw values the caller's statement sends.
#include "vesk/infer/json_value.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vesk::infer {

// Which of the concept's columns each list argument of a node row carries, in order. The
// library writes it with `write_layout` and the engine reads it back with `read_layout`.
struct Layout {
	std::string concept_name;
	std::vector<std::string> numeric; // continuous columns, then integer ones
	std::vector<std::string> category;
	std::vector<std::string> datetime;
	std::vector<std::string> text;
};

std::string write_layout(const Layout &layout);
Layout read_layout(std::string_view json);

// One node's raw values, each list in the layout's order; a NULL is nullopt.
struct RawValues {
	const double *numeric;                      // NULL already 0.0
	const std::optional<std::string> *category; // NULL reads as "missing"
	const std::optional<int64_t> *datetime;     // microseconds since the epoch
	const std::string *text;                    // NULL already ""
};

// Lower-cases as the host's str.lower does and splits at its str.isspace characters.
std::vector<std::string> text_words(std::string_view utf8);

class FeatureRebuild {
public:
	FeatureRebuild(std::string_view transformer_json, const Layout &layout);
	size_t width() const {
		return width_;
	}
	const std::vector<std::string> &keys() const {
		return keys_;
	}
	// Writes the node's features, float32 as the export fed them, into out[0, width).
	void row(const RawValues &values, float *out) const;

private:
	enum class Kind { Numeric, Category, Year, Month, Day, Weekday, Text, Zero };
	struct Source {
		Kind kind = Kind::Zero;
		size_t column = 0; // position in its layout list
		double mean = 0, std = 1;
		size_t codes = 0; // into maps_
		int64_t dim = 0;
	};
	std::vector<std::unordered_map<std::string, int64_t>> maps_; // per category column
	std::vector<Source> sources_;                                // in key order
	std::vector<std::string> keys_;
	std::vector<size_t> hashed_text_; // text columns that hash, by layout position
	size_t width_ = 0;
};

} // namespace vesk::infer
