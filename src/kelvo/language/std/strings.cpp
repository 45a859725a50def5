// kelvo_duckdb.std.strings, .regex and .re: the text and regular-expression builders.
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/language/std/binders.hpp"
#include "kelvo/language/std/builder_table.hpp"

namespace kelvo {

namespace {

using R = BuildRule;

// Each parameter with the default `none` goes with the rule DropTrailingNone, while the pads use
// `blank` under Plain. like, ilike and glob share DateLikeCast so that date members are matched as
// text. Positions count from 1: substring of 'hello' from 2 with length 3 is 'ell', part 2 of
// 'a,b,c' split at ',' is 'b', and instr finds 'l' in 'hello' at 3. join takes the list before the
// separator, the reverse of Python's str.join.
constexpr BuilderRow kStrings[] = {
    {"length", "", "expr", R::Plain, "Number of characters of the text."},
    {"lower", "", "expr", R::Plain, "The text in lower case."},
    {"upper", "", "expr", R::Plain, "The text in upper case."},
    {"strip", "", "expr", R::Plain, "The text with whitespace removed at both ends."},
    {"concat", "", "expr1 expr2", R::Plain, "The two texts joined."},
    {"join", "", "exprs separator", R::Plain, "The texts of the list joined with the separator between them."},
    {"replace", "", "expr old new", R::Plain, "The text with every occurrence of `old` replaced by `new`."},
    {"like", "", "expr pattern", R::DateLikeCast,
	 "True when the text matches the LIKE pattern (a date member is matched as its ISO text)."},
    {"startswith", "", "expr prefix", R::Plain, "True when the text begins with `prefix`."},
    {"endswith", "", "expr suffix", R::Plain, "True when the text ends with `suffix`."},
    {"split_part", "", "expr delim part", R::Plain,
	 "The `part`-th piece, counted from 1, of the text split at `delim`."},
    {"contains", "", "expr search_expr", R::Plain, "True when `search_expr` occurs in the text."},
    {"substring", "", "expr start length=none", R::DropTrailingNone,
	 "`length` characters from position `start` (counted from 1), or to the end when `length` is omitted."},
    {"levenshtein", "", "expr1 expr2", R::Plain, "The edit distance between the two texts."},
    {"split", "", "expr delim", R::Plain, "The list of pieces of the text split at `delim`."},
    {"regex_match", "", "expr pattern", R::Plain, "True when the text contains a match of the regular expression."},
    {"soundex", "", "expr", R::Plain, "The Soundex code of the text."},
    {"instr", "", "string substring", R::Plain,
	 "The position (counted from 1) of the first occurrence of `substring`, 0 when it does not occur."},
    {"left", "", "string count", R::Plain, "The first `count` characters."},
    {"right", "", "string count", R::Plain, "The last `count` characters."},
    {"lpad", "", "string width pad_string=blank", R::Plain,
	 "The text padded on the left to `width` with `pad_string`."},
    {"rpad", "", "string width pad_string=blank", R::Plain,
	 "The text padded on the right to `width` with `pad_string`."},
    {"trim", "", "string characters=none", R::DropTrailingNone,
	 "The text with whitespace removed at both ends; with `characters`, every leading and trailing character "
	 "of that set instead."},
    {"ltrim", "", "string characters=none", R::DropTrailingNone, "As trim, at the left end only."},
    {"rtrim", "", "string characters=none", R::DropTrailingNone, "As trim, at the right end only."},
    {"md5", "", "string", R::Plain, "The MD5 digest as 32 hexadecimal characters."},
    {"sha256", "", "string", R::Plain, "The SHA-256 digest as 64 hexadecimal characters."},
    {"reverse", "", "string", R::Plain, "The characters in reverse order."},
    {"repeat", "", "string count", R::Plain, "The text repeated `count` times."},
    {"ascii", "", "string", R::Plain, "The numeric ASCII code of the first character."},
    {"chr", "", "code", R::Plain, "The character whose ASCII or Unicode code is `code`."},
    {"ilike", "", "expr pattern", R::DateLikeCast, "True when the text matches the LIKE pattern, ignoring case."},
    {"glob", "", "expr pattern", R::DateLikeCast, "True when the text matches the file-system-style glob pattern."},
    {"_cast_date_like_to_varchar", "", "expr", R::DateLikeCastValue,
	 "A reference to a Date or DateTime member cast to text for a pattern match; anything else unchanged."},
};

// The second column is filled where the Python name differs from the builder's longer name. The
// text comes before the pattern, the opposite of Python's own re functions, so calls cannot be
// carried over unchanged. On the text 'abc' the pattern 'b' satisfies search but not match, 'ab'
// satisfies match but not fullmatch, and 'abc' satisfies all three.
constexpr BuilderRow kRegex[] = {
    {"match", "regex_match_anchored", "expr pattern", R::Plain,
	 "True when a match of `pattern` begins at the start of the text."},
    {"search", "regex_search", "expr pattern", R::Plain, "True when `pattern` matches anywhere in the text."},
    {"fullmatch", "regex_fullmatch", "expr pattern", R::Plain, "True when `pattern` matches the whole text."},
    {"findall", "regex_findall", "expr pattern", R::Plain, "The list of all non-overlapping matches."},
    {"sub", "regex_sub", "expr pattern replacement", R::Plain, "The text with every match replaced by `replacement`."},
    {"regexp_extract", "", "expr pattern group=0", R::Plain, "The capturing group numbered `group` of the match."},
    {"regexp_escape", "", "expr", R::Plain, "The text with the regular-expression special characters escaped."},
    {"regexp_split_to_array", "", "expr pattern", R::Plain,
	 "The list of pieces of the text split at the matches of `pattern`."},
};

} // namespace

// Fills strings and regex from their tables, then builds re out of the finished regex module. That
// order matters: re is a snapshot, so a name added to regex afterwards does not appear in it.
void bind_strings(nb::module_ &) {
	nb::module_ strings = submodule("kelvo_duckdb.std.strings");
	bind_builder_rows(strings, kStrings);
	nb::module_ regex = submodule("kelvo_duckdb.std.regex");
	bind_builder_rows(regex, kRegex);
	// `re` takes every public name of `regex` and exports the five of the host's module.
	nb::module_ re = submodule("kelvo_duckdb.std.re");
	// Reads the dict of one module while writing to another, so the dict being iterated does not
	// change size, which Python forbids.
	for (auto item : nb::borrow<nb::dict>(regex.attr("__dict__"))) {
		std::string name = nb::cast<std::string>(item.first);
		// Skipping the leading underscore keeps module attributes such as __name__ and __doc__
		// from overwriting those of re.
		if (!name.empty() && name[0] != '_') {
			// Both modules end up holding the same function object, not a copy.
			re.attr(name.c_str()) = item.second;
		}
	}
	// __all__ governs only `from ... import *`. The regexp_ builders are copied as well and stay
	// reachable as attributes of re, but a star import does not bring them in.
	nb::list all;
	// These names must exist as rows of kRegex, since a star import fails on an entry of __all__
	// that the module lacks.
	for (const char *name : {"findall", "fullmatch", "match", "search", "sub"}) {
		all.append(name);
	}
	re.attr("__all__") = all;
}

} // namespace kelvo
