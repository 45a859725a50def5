/*
 * Rebuilds the float features of a row from its raw column values, using a fitted transformer's
 * JSON and a layout that lists a concept's columns by kind. The layout is written to and read from
 * JSON of its own. The FeatureRebuild constructor checks both once and resolves them into a list
 * of sources in feature order; row() then walks that list and writes one float per source. Text is
 * lowered, split at whitespace and counted in hash buckets, and timestamps are split into calendar
 * parts. Columns are known by their position in the layout's lists, so the raw values must come in
 * that same order.
 */
#include "vesk/infer/features.hpp"

#include "vesk/catalog/json.hpp"
#include "vesk/common/error.hpp"
#include "vesk/infer/utf8.hpp"
#include "vesk/infer/word_hash.hpp"

#include <algorithm>
#include <cmath>

namespace vesk::infer {

namespace {

// One lowering, found by binary search, so the table must ascend by cp. The result is kept as
// text, which lets it be longer than one code point.
struct LowerEntry {
	uint32_t cp;
	const char *utf8;
};
// A run reaches from first up to the next entry's first, so the table must ascend and needs no
// ends.
struct SigmaRun {
	uint32_t first;
	int kind; // 0 neither, 1 cased, 2 case-ignorable
};
#include "vesk/infer/text_table.inc"

constexpr uint32_t kCapitalSigma = 0x3a3;
constexpr int64_t kHashedWidth = 16;

[[noreturn]] void refuse(const std::string &what) {
	throw EngineError("vesk_gnn_infer: " + what);
}

bool is_space(uint32_t cp) {
	return std::binary_search(std::begin(kSpace), std::end(kSpace), cp);
}

int sigma_kind(uint32_t cp) {
	// Finds the first run that starts after cp; the one before it holds cp. With runs starting at
	// 10 and 20, 15 lands on 20 and steps back to 10. A cp before the first run is of kind 0.
	auto it = std::upper_bound(std::begin(kSigmaRuns), std::end(kSigmaRuns), cp,
	                           [](uint32_t v, const SigmaRun &r) { return v < r.first; });
	return it == std::begin(kSigmaRuns) ? 0 : std::prev(it)->kind;
}

// A capital sigma lowers to the final form after a cased letter (case-ignorable ones looked
// through) when no cased letter follows.
bool final_sigma(const std::vector<uint32_t> &cps, size_t i) {
	size_t j = i;
	int kind = 0;
	// Running off the start wraps j to size_t(-1), while a break leaves it on the character that
	// decided. The test after the loop tells the two apart, so a sigma with nothing but
	// case-ignorable characters before it is not final.
	while (j-- > 0) {
		kind = sigma_kind(cps[j]);
		if (kind != 2) {
			break;
		}
	}
	if (j == size_t(-1) || kind != 1) {
		return false;
	}
	for (size_t k = i + 1; k < cps.size(); ++k) {
		const int after = sigma_kind(cps[k]);
		if (after != 2) {
			// The first character that is not case-ignorable decides: a cased one makes the sigma
			// an inner one, any other ends the word.
			return after != 1;
		}
	}
	return true;
}

std::string lowered(std::string_view s) {
	// The cast matters where char is signed: bytes from 0x80 up would be negative there and pass
	// as ASCII.
	if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
		std::string out(s);
		for (char &c : out) {
			if (c >= 'A' && c <= 'Z') {
				c = char(c - 'A' + 'a');
			}
		}
		return out;
	}
	const auto cps = code_points(s);
	std::string out;
	out.reserve(s.size());
	for (size_t i = 0; i < cps.size(); ++i) {
		const uint32_t cp = cps[i];
		// Tested ahead of the table, which maps a code point without regard to its neighbours. The
		// context is read from the original code points, not from the lowered output.
		if (cp == kCapitalSigma && final_sigma(cps, i)) {
			append_utf8(out, 0x3c2);
			continue;
		}
		auto it = std::lower_bound(std::begin(kLower), std::end(kLower), cp,
		                           [](const LowerEntry &e, uint32_t v) { return e.cp < v; });
		if (it != std::end(kLower) && it->cp == cp) {
			out += it->utf8;
		} else {
			append_utf8(out, cp);
		}
	}
	return out;
}

// An absent list counts as an empty one; anything else than an array of strings is refused.
std::vector<std::string> names(const JsonValue *v, const char *what) {
	std::vector<std::string> out;
	if (!v) {
		return out;
	}
	if (v->kind != JsonValue::Kind::Array) {
		refuse(std::string("the layout's ") + what + " must be a list of column names");
	}
	for (const auto &item : v->items) {
		if (item.kind != JsonValue::Kind::String) {
			refuse(std::string("the layout's ") + what + " must be a list of column names");
		}
		out.push_back(item.text);
	}
	return out;
}

// An absent member gives null, which entry() takes as a map without entries, so a transformer may
// lack any of the three.
const JsonValue *state_of(const JsonValue &doc, const char *member) {
	const JsonValue *v = doc.member(member);
	if (v && v->kind != JsonValue::Kind::Object) {
		refuse(std::string("the transformer's ") + member + " must be an object");
	}
	return v;
}

const JsonValue *entry(const JsonValue *maps, const std::string &key) {
	return maps ? maps->member(key) : nullptr;
}

} // namespace

// Lowers the whole text before splitting it, then cuts at whitespace; runs of it give no empty
// words, so "  Ab c " gives "ab" and "c".
std::vector<std::string> text_words(std::string_view utf8) {
	const std::string low = lowered(utf8);
	std::vector<std::string> words;
	std::string word;
	const auto cps = code_points(low);
	for (uint32_t cp : cps) {
		if (is_space(cp)) {
			if (!word.empty()) {
				words.push_back(std::move(word));
				// A moved-from string has no specified content, so it is emptied before the next
				// word.
				word.clear();
			}
		} else {
			append_utf8(word, cp);
		}
	}
	if (!word.empty()) {
		words.push_back(std::move(word));
	}
	return words;
}

// Keeps the columns in their order, since a column's position is the index row() reads its value
// by. read_layout takes this form back.
std::string write_layout(const Layout &layout) {
	std::string out = "{\"concept\":";
	catalog::append_json_string(out, layout.concept_name);
	auto list = [&out](const char *name, const std::vector<std::string> &cols) {
		out += ",\"";
		out += name;
		out += "\":[";
		for (size_t i = 0; i < cols.size(); ++i) {
			if (i) {
				out += ',';
			}
			catalog::append_json_string(out, cols[i]);
		}
		out += ']';
	};
	list("numeric", layout.numeric);
	list("category", layout.category);
	list("datetime", layout.datetime);
	list("text", layout.text);
	return out + "}";
}

// Only the concept is required; each of the four lists may be absent.
Layout read_layout(std::string_view json) {
	const JsonValue doc = parse_json(json, "layout");
	const JsonValue *c = doc.member("concept");
	if (doc.kind != JsonValue::Kind::Object || !c || c->kind != JsonValue::Kind::String) {
		refuse("the layout must be an object naming its concept");
	}
	Layout l;
	l.concept_name = c->text;
	l.numeric = names(doc.member("numeric"), "numeric");
	l.category = names(doc.member("category"), "category");
	l.datetime = names(doc.member("datetime"), "datetime");
	l.text = names(doc.member("text"), "text");
	return l;
}

// Features are ordered by key, not by the layout: numeric b and datetime a give a_day,
// a_dayofweek, a_month, a_year, b. The concept prefix serves only to look up the transformer's
// entries and is no part of a key.
FeatureRebuild::FeatureRebuild(std::string_view transformer_json, const Layout &layout) {
	const JsonValue doc = parse_json(transformer_json, "transformer");
	if (doc.kind != JsonValue::Kind::Object) {
		refuse("the transformer must be a JSON object");
	}
	const JsonValue *stats = state_of(doc, "continuous_stats"), *cats = state_of(doc, "category_maps"),
	                *dims = state_of(doc, "text_dims");
	const std::string prefix = layout.concept_name + ".";
	// A later key overwrites an earlier one, as the transformer's feature dictionary does.
	std::map<std::string, Source> by_key;
	// The order of the four loops settles equal keys: a numeric column named d_year gives way to
	// the year of a datetime column d.
	for (size_t i = 0; i < layout.numeric.size(); ++i) {
		const std::string &col = layout.numeric[i];
		Source s{Kind::Numeric, i};
		// A column without statistics is kept, with the mean and std that Source starts with.
		if (const JsonValue *pair = entry(stats, prefix + col)) {
			if (pair->kind != JsonValue::Kind::Array || pair->items.size() != 2 ||
			    pair->items[0].kind != JsonValue::Kind::Number || pair->items[1].kind != JsonValue::Kind::Number) {
				refuse("the statistics of " + prefix + col + " must be [mean, std]");
			}
			s.mean = pair->items[0].number;
			s.std = pair->items[1].number;
		}
		by_key[col] = s;
	}
	// One map per category column, fitted or not, so that the column's position finds it. An
	// unfitted one stays empty and yields 0 for every text.
	maps_.resize(layout.category.size());
	for (size_t i = 0; i < layout.category.size(); ++i) {
		const std::string &col = layout.category[i];
		if (const JsonValue *m = entry(cats, prefix + col)) {
			if (m->kind != JsonValue::Kind::Object) {
				refuse("the category map of " + prefix + col + " must be an object");
			}
			for (const auto &[text, code] : m->members) {
				if (code.kind != JsonValue::Kind::Number) {
					refuse("the category map of " + prefix + col + " must map texts to codes");
				}
				maps_[i].emplace(text, int64_t(code.number));
			}
		}
		Source s{Kind::Category, i};
		s.codes = i;
		by_key[col] = s;
	}
	for (size_t i = 0; i < layout.datetime.size(); ++i) {
		const std::string &col = layout.datetime[i];
		by_key[col + "_year"] = Source{Kind::Year, i};
		by_key[col + "_month"] = Source{Kind::Month, i};
		by_key[col + "_day"] = Source{Kind::Day, i};
		by_key[col + "_dayofweek"] = Source{Kind::Weekday, i};
	}
	for (size_t i = 0; i < layout.text.size(); ++i) {
		const std::string &col = layout.text[i];
		const JsonValue *dim = entry(dims, prefix + col);
		if (!dim) {
			continue; // never fitted: the transformer gives it no feature
		}
		if (dim->kind != JsonValue::Kind::Number || dim->number != double(kHashedWidth)) {
			refuse("the text column " + prefix + col + " has features of width " +
			       (dim->kind == JsonValue::Kind::Number ? std::to_string(int64_t(dim->number)) : std::string("?")) +
			       "; the engine rebuilds only hashed text (width 16), not sentence embeddings");
		}
		// Positions are added in ascending order; row() relies on the last being the largest.
		hashed_text_.push_back(i);
		for (int64_t d = 0; d < kHashedWidth; ++d) {
			Source s{Kind::Text, i};
			s.dim = d;
			// Keys sort as text, so _dim_10 to _dim_15 come between _dim_1 and _dim_2. The source
			// carries its own d for that reason.
			by_key[col + "_dim_" + std::to_string(d)] = s;
		}
	}
	for (auto &[key, source] : by_key) {
		keys_.push_back(key);
		sources_.push_back(source);
	}
	if (sources_.empty()) {
		// The width is thus at least 1. keys_ stays empty in this case, so its size is then not
		// the width.
		sources_.push_back(Source{});
	}
	width_ = sources_.size();
}

namespace {

struct Civil {
	int64_t year;
	unsigned month, day, weekday; // weekday: Monday 0
};

Civil civil_from_micros(int64_t micros) {
	int64_t days = micros / 86400000000LL;
	// Division rounds toward zero, so times before 1970 need one day less: -1 microsecond is on
	// day -1, 1969-12-31.
	if (micros % 86400000000LL < 0) {
		--days;
	}
	// Day 0 gives 3, Thursday. The second + 7 lifts the negative remainder of earlier days: day -4
	// gives -1, then 6, Sunday.
	const int64_t weekday = ((days + 3) % 7 + 7) % 7; // 1970-01-01 was a Thursday
	// Counts days from 0000-03-01, so that a leap day falls at the end of its year, in eras of 400
	// years or 146097 days. Day 0 gives era 4, day 135080 of it, year 369 and day 306 of that
	// year, which is month 1, day 1.
	const int64_t z = days + 719468;
	const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
	const int64_t doe = z - era * 146097;
	const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
	const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
	const int64_t mp = (5 * doy + 2) / 153;
	const unsigned d = unsigned(doy - (153 * mp + 2) / 5 + 1);
	const unsigned m = unsigned(mp < 10 ? mp + 3 : mp - 9);
	// January and February belong to the year that began the March before, hence the one added:
	// 369 + 1600 + 1 = 1970.
	return {yoe + era * 400 + (m <= 2), m, d, unsigned(weekday)};
}

// DuckDB's infinite timestamps, which the host reads as not-a-time.
bool finite_timestamp(int64_t micros) {
	return micros != INT64_MAX && micros != -INT64_MAX;
}

} // namespace

// Fills out in the order of sources_, so it must have room for width_ floats. Text is hashed
// first, as the sixteen features of a column share one count.
void FeatureRebuild::row(const RawValues &values, float *out) const {
	// Each hashed text column's bucket counts once a row.
	std::vector<double> counts(hashed_text_.size() * size_t(kHashedWidth), 0.0);
	// Leads from a text column's position to its block of counts. With columns 0 and 2 hashed it
	// has 3 entries, and slot_of[2] is 1, so bucket 5 of column 2 is counts[21].
	std::vector<size_t> slot_of(hashed_text_.empty() ? 0 : hashed_text_.back() + 1, 0);
	for (size_t h = 0; h < hashed_text_.size(); ++h) {
		slot_of[hashed_text_[h]] = h;
		for (const auto &w : text_words(values.text[hashed_text_[h]])) {
			counts[h * size_t(kHashedWidth) + size_t(text_hash_bucket(w, kHashedWidth))] += 1.0;
		}
	}
	for (size_t k = 0; k < sources_.size(); ++k) {
		const Source &s = sources_[k];
		double v = 0.0;
		switch (s.kind) {
		case Kind::Numeric:
			v = (values.numeric[s.column] - s.mean) / s.std;
			break;
		case Kind::Category: {
			const auto &text = values.category[s.column];
			const auto &codes = maps_[s.codes];
			// A null looks up the text "missing", which may have a code of its own. A text without
			// a code gives 0, the same as code 0.
			auto it = codes.find(text ? *text : std::string("missing"));
			v = it == codes.end() ? 0.0 : double(it->second);
			break;
		}
		case Kind::Year:
		case Kind::Month:
		case Kind::Day:
		case Kind::Weekday: {
			const auto &ts = values.datetime[s.column];
			// Stands in for a null or infinite timestamp and makes all four calendar features 0.
			Civil c{2000, 1, 1, 0};
			if (ts && finite_timestamp(*ts)) {
				c = civil_from_micros(*ts);
			}
			// Friday 2024-03-15 gives 2.4, 2/12, 14/31 and 4/7. Years before 2000 come out
			// negative.
			v = s.kind == Kind::Year    ? double(c.year - 2000) / 10.0
			    : s.kind == Kind::Month ? double(c.month - 1) / 12.0
			    : s.kind == Kind::Day   ? double(c.day - 1) / 31.0
			                            : double(c.weekday) / 7.0;
			break;
		}
		case Kind::Text:
			v = counts[slot_of[s.column] * size_t(kHashedWidth) + size_t(s.dim)];
			break;
		case Kind::Zero:
			break;
		}
		out[k] = float(v);
	}
}

} // namespace vesk::infer
