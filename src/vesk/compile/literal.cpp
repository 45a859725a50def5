/*
 * Turns the decoded value of a constant into SQL that can stand in an expression, together with a
 * class that callers can branch on. read_literal tries one recogniser after another and returns at
 * the first match, so whatever no recogniser claims ends as text. The recognisers are small
 * scanners over a string_view that check a shape and hand back a bool, a run length or an end
 * position, with npos for no match. Text goes through text_literal, which picks between a quoted
 * and a hex form, while date-times with a zone are recalculated to UTC by the calendar helpers. No
 * state is shared between calls.
 */
#include "vesk/compile/literal.hpp"

#include "vesk/nodetext/node.hpp"

#include <array>

namespace vesk::compile {

namespace {

bool digit(char c) {
	return c >= '0' && c <= '9';
}

bool word_char(char c) {
	return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// n digits at text[at...]
bool digits_at(std::string_view text, size_t at, size_t n) {
	// The bounds test comes first, so callers may probe any offset of a short text and simply get
	// false.
	if (at + n > text.size()) {
		return false;
	}
	for (size_t i = 0; i < n; ++i) {
		if (!digit(text[at + i])) {
			return false;
		}
	}
	return true;
}

// Yields 0 when `at` is at or past the end, which lets callers look behind a trailing "." or "e"
// without a bounds check of their own.
size_t run_of_digits(std::string_view text, size_t at) {
	size_t n = 0;
	while (at + n < text.size() && digit(text[at + n])) {
		++n;
	}
	return n;
}

// Checks the shape only: "2024-13-45" passes. Month and day ranges are tested in utc_wall_clock,
// for zoned values alone.
bool is_date(std::string_view t) {
	return t.size() == 10 && digits_at(t, 0, 4) && t[4] == '-' && digits_at(t, 5, 2) && t[7] == '-' &&
	       digits_at(t, 8, 2);
}

// hh:mm:ss with an optional fraction of 1 to 9 digits, from `at`; returns the end or npos.
size_t time_end(std::string_view t, size_t at) {
	// Relies on && stopping at the first failure, so no index is read before its bound is known.
	// Hours, minutes and seconds are not range-checked here.
	if (!(digits_at(t, at, 2) && at + 2 < t.size() && t[at + 2] == ':' && digits_at(t, at + 3, 2) &&
	      at + 5 < t.size() && t[at + 5] == ':' && digits_at(t, at + 6, 2))) {
		return std::string_view::npos;
	}
	size_t end = at + 8;
	if (end < t.size() && t[end] == '.') {
		auto n = run_of_digits(t, end + 1);
		if (n < 1 || n > 9) {
			return std::string_view::npos;
		}
		// Skips the dot and its digits: "12:30:00.250" has end 8 and n 3, so the result is 12.
		end += 1 + n;
	}
	return end;
}

bool is_integer(std::string_view t) {
	size_t at = !t.empty() && t[0] == '-' ? 1 : 0;
	// The `at < t.size()` test rejects both the empty text and a lone "-", for which a run of 0
	// digits would otherwise equal the 0 characters left.
	return at < t.size() && run_of_digits(t, at) == t.size() - at;
}

// Needs digits before any dot and after it, so ".5" and "1." are refused. "1.5", "1e5" and
// "-2.5E-3" are accepted.
bool is_decimal_or_exponent(std::string_view t) {
	size_t at = !t.empty() && t[0] == '-' ? 1 : 0;
	auto n = run_of_digits(t, at);
	if (n == 0) {
		return false;
	}
	at += n;
	bool fraction = false;
	if (at < t.size() && t[at] == '.') {
		auto f = run_of_digits(t, at + 1);
		if (f == 0) {
			return false;
		}
		at += 1 + f;
		fraction = true;
	}
	if (at == t.size()) {
		// Without a fraction or an exponent the text is a plain integer, which is_integer claims
		// instead.
		return fraction;
	}
	if (t[at] != 'e' && t[at] != 'E') {
		return false;
	}
	++at;
	if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
		++at;
	}
	auto e = run_of_digits(t, at);
	return e > 0 && at + e == t.size();
}

std::string upper(std::string_view text) {
	std::string out(text);
	for (auto &c : out) {
		if (c >= 'a' && c <= 'z') {
			c = static_cast<char>(c - 'a' + 'A');
		}
	}
	return out;
}

bool iequals(std::string_view a, std::string_view b) {
	return a.size() == b.size() && upper(a) == upper(b);
}

// Whether the library's text fix-ups would see code in this content.
bool needs_hex(std::string_view content) {
	// The search runs on an upper-cased copy, so triggers match in any case. They match as
	// substrings too: "discount(5)" contains "COUNT(" and gets encoded, which costs readability
	// but leaves the value the same.
	auto up = upper(content);
	static constexpr std::array<std::string_view, 9> kTriggers = {
	    "COUNT(", "SUM(", "AVG(", "MIN(", "MAX(", "ANY_VALUE(", "ALL_DIFFERENT(", "NOT(", "__VESK_PARAM_"};
	for (auto t : kTriggers) {
		if (up.find(t) != std::string::npos) {
			return true;
		}
	}
	for (char c : content) {
		if (c == '"' || static_cast<unsigned char>(c) < 0x20) {
			return true;
		}
	}
	// The word WHERE; a neighbour outside ASCII counts as a boundary, which only hex-encodes more.
	for (size_t at = up.find("WHERE"); at != std::string::npos; at = up.find("WHERE", at + 1)) {
		bool before = at == 0 || !word_char(up[at - 1]);
		bool after = at + 5 == up.size() || !word_char(up[at + 5]);
		if (before && after) {
			return true;
		}
	}
	return false;
}

// The content of a well-formed SQL text literal, quotes undoubled.
std::optional<std::string> literal_content(std::string_view value) {
	if (value.size() < 2 || value.front() != '\'' || value.back() != '\'') {
		return std::nullopt;
	}
	std::string out;
	for (size_t i = 1; i + 1 < value.size(); ++i) {
		if (value[i] == '\'') {
			// `i + 2 < size` makes sure the second quote of a pair is not the closing one. In
			// 'it''s' the pair becomes one quote, whereas 'a'' is refused because its inner quote
			// has no partner.
			if (i + 2 < value.size() && value[i + 1] == '\'') {
				out.push_back('\'');
				++i;
				continue;
			}
			return std::nullopt;
		}
		out.push_back(value[i]);
	}
	return out;
}

// The parentheses keep the sign attached to its number wherever the SQL is placed; a minus written
// directly before a bare -5 would form "--", which starts an SQL comment.
std::string parenthesised_if_negative(std::string_view t) {
	std::string s(t);
	return !s.empty() && s[0] == '-' ? "(" + s + ")" : s;
}

} // namespace

bool is_digits(std::string_view text) {
	return !text.empty() && run_of_digits(text, 0) == text.size();
}

bool is_identifier(std::string_view text) {
	if (text.empty() || digit(text[0])) {
		return false;
	}
	for (char c : text) {
		if (!word_char(c)) {
			return false;
		}
	}
	return true;
}

std::string text_literal(std::string_view content) {
	if (!needs_hex(content)) {
		std::string out = "'";
		for (char c : content) {
			out.push_back(c);
			if (c == '\'') {
				out.push_back('\'');
			}
		}
		return out + "'";
	}
	constexpr char kHex[] = "0123456789abcdef";
	std::string hex;
	for (char c : content) {
		// Goes through unsigned char because a plain char may be negative for bytes from 0x80 up,
		// and the shift would then give an index outside kHex.
		auto u = static_cast<unsigned char>(c);
		hex.push_back(kHex[u >> 4]);
		hex.push_back(kHex[u & 15]);
	}
	// unhex yields a blob and decode reads it as UTF-8 text again. The letter a followed by a
	// newline becomes decode(unhex('610a')).
	return "decode(unhex('" + hex + "'))";
}

// Checks nothing: the caller must already have established that these n characters exist and are
// digits.
int number_at(std::string_view t, size_t at, size_t n) {
	int value = 0;
	for (size_t i = 0; i < n; ++i) {
		value = value * 10 + (t[at + i] - '0');
	}
	return value;
}

bool leap_year(int y) {
	return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in_month(int y, int m) {
	static constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
	// `m` must be 1 to 12, as it indexes the table directly.
	return m == 2 && leap_year(y) ? 29 : days[static_cast<size_t>(m - 1)];
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's civil algorithms).
long long days_from_civil(int y, int m, int d) {
	// Years are counted from March, so January and February belong to the year before and a leap
	// day falls at the year's end. For 1970-01-01 this gives y 1969, era 4, yoe 369, doy 306 and
	// doe 135080; 4 * 146097 + 135080 is 719468, so the result is 0.
	y -= m <= 2 ? 1 : 0;
	long long era = (y >= 0 ? y : y - 399) / 400;
	long long yoe = y - era * 400;
	long long doy = (153LL * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
	long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
	return era * 146097 + doe - 719468;
}

void civil_from_days(long long z, int &y, int &m, int &d) {
	z += 719468;
	// Subtracting 146096 before dividing rounds negative values down rather than towards zero,
	// which keeps doe within 0 to 146096.
	long long era = (z >= 0 ? z : z - 146096) / 146097;
	long long doe = z - era * 146097;
	long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
	long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
	long long mp = (5 * doy + 2) / 153;
	d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
	m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
	y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

std::string padded(int value, size_t width) {
	std::string digits = std::to_string(value);
	return std::string(width > digits.size() ? width - digits.size() : 0, '0') + digits;
}

// The wall-clock text of a zoned date-time `v` (checked shape, time ending at `end`) moved to UTC.
// DuckDB drops the offset when it casts a zoned text to TIMESTAMP, and a TIMESTAMPTZ compares by
// the connection's TimeZone; the library stores an aware datetime as the TIMESTAMP of its UTC
// instant, so that is what the text must become. nullopt for a text no calendar holds.
std::optional<std::string> utc_wall_clock(std::string_view v, size_t end) {
	int year = number_at(v, 0, 4), month = number_at(v, 5, 2), day = number_at(v, 8, 2);
	int hour = number_at(v, 11, 2), minute = number_at(v, 14, 2), second = number_at(v, 17, 2);
	// The month is tested before days_in_month is called, since that function indexes its table by
	// month.
	if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
	    second > 59) {
		return std::nullopt;
	}
	auto zone = v.substr(end);
	int offset = 0;
	if (zone != "Z") {
		int zone_hours = number_at(zone, 1, 2), zone_minutes = number_at(zone, 4, 2);
		if (zone_hours > 23 || zone_minutes > 59) {
			return std::nullopt;
		}
		// The result is in minutes and carries the sign of the zone: "+02:00" gives 120, "-05:30"
		// gives -330.
		offset = (zone[0] == '-' ? -1 : 1) * (zone_hours * 60 + zone_minutes);
	}
	// Local time is UTC plus the offset, so the offset is subtracted: 01:30+02:00 falls at 23:30
	// on the day before.
	long long minutes = days_from_civil(year, month, day) * 1440 + hour * 60 + minute - offset;
	// Rounds down for instants before 1970 as well. For -30 minutes it gives day -1, leaving
	// in_day at 1410, or 23:30; plain division would give day 0 and a negative time.
	long long days = minutes >= 0 ? minutes / 1440 : -((-minutes + 1439) / 1440);
	long long in_day = minutes - days * 1440;
	civil_from_days(days, year, month, day);
	// Moving to UTC can leave the four-digit years: 0001-01-01 00:00:00+01:00 lands in year 0.
	if (year < 1 || year > 9999) {
		return std::nullopt;
	}
	// Seconds and fraction are copied from the input unchanged, because an offset in whole minutes
	// cannot alter them.
	return padded(year, 4) + "-" + padded(month, 2) + "-" + padded(day, 2) + " " +
	       padded(static_cast<int>(in_day / 60), 2) + ":" + padded(static_cast<int>(in_day % 60), 2) + ":" +
	       std::string(v.substr(17, end - 17));
}

// The end of the time of a date-time text with a zone designator (Z or +hh:mm), or npos.
size_t zoned_time_end(std::string_view v) {
	if (!(v.size() > 10 && is_date(v.substr(0, 10)) && (v[10] == ' ' || v[10] == 'T'))) {
		return std::string_view::npos;
	}
	auto end = time_end(v, 11);
	if (end == std::string_view::npos) {
		return end;
	}
	auto zone = v.substr(end);
	bool offset = zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits_at(zone, 1, 2) && zone[3] == ':' &&
	              digits_at(zone, 4, 2);
	return zone == "Z" || offset ? end : std::string_view::npos;
}

// The library's text of a duration, P<days>DT<seconds>[.<fraction>]S with the days signed (the
// parts of a timedelta), as the INTERVAL it is; nullopt for any other text.
std::optional<std::string> interval_sql(std::string_view v) {
	// Six characters is the shortest possible form, "P0DT0S", and the check also makes reading
	// v[1] valid.
	if (v.size() < 6 || v[0] != 'P') {
		return std::nullopt;
	}
	size_t at = v[1] == '-' ? 2 : 1;
	size_t days = run_of_digits(v, at);
	if (days == 0 || days > 9 || v.substr(at + days, 2) != "DT") {
		return std::nullopt;
	}
	const size_t seconds_at = at + days + 2;
	size_t seconds = run_of_digits(v, seconds_at);
	if (seconds == 0 || seconds > 5) {
		return std::nullopt;
	}
	size_t end = seconds_at + seconds;
	if (end < v.size() && v[end] == '.') {
		auto fraction = run_of_digits(v, end + 1);
		if (fraction < 1 || fraction > 9) {
			return std::nullopt;
		}
		end += 1 + fraction;
	}
	if (end + 1 != v.size() || v[end] != 'S') {
		return std::nullopt;
	}
	// The day count is copied with its sign: "P-1DT86399.5S" becomes INTERVAL '-1 days 86399.5
	// seconds'.
	return "INTERVAL '" + std::string(v.substr(1, at + days - 1)) + " days " +
	       std::string(v.substr(seconds_at, end - seconds_at)) + " seconds'";
}

std::optional<Literal> read_literal(std::string_view v) {
	Literal out;
	// Markers are tried first; further down, one could be taken for ordinary text and quoted, and
	// would no longer act as a parameter.
	if (auto name = nodetext::parameter_marker_name(v)) {
		out.kind = Literal::Class::Marker;
		out.marker = *name;
		out.sql = std::string(v);
		return out;
	}
	if (!v.empty() && v[0] == '\'') {
		auto content = literal_content(v);
		if (!content) {
			return std::nullopt;
		}
		// A quoted value is a text, whatever it spells: an instant comes bare (below).
		out.kind = Literal::Class::Text;
		out.text = *content;
		// Rebuilt from the unquoted content, not copied from `v`, so text_literal can still choose
		// the hex form.
		out.sql = text_literal(*content);
		return out;
	}
	if (is_integer(v)) {
		out.kind = Literal::Class::Integer;
		out.text = std::string(v);
		out.sql = parenthesised_if_negative(v);
		return out;
	}
	if (is_decimal_or_exponent(v)) {
		out.kind = Literal::Class::Decimal;
		out.text = std::string(v);
		out.sql = parenthesised_if_negative(v);
		return out;
	}
	if (v == "inf" || v == "Infinity" || v == "-inf" || v == "-Infinity" || v == "nan" || v == "NaN") {
		out.kind = Literal::Class::Float;
		out.sql = v[0] == '-'                    ? "CAST('-inf' AS DOUBLE)"
		          : (v[0] == 'n' || v[0] == 'N') ? "CAST('nan' AS DOUBLE)"
		                                         : "CAST('inf' AS DOUBLE)";
		return out;
	}
	if (iequals(v, "true") || iequals(v, "false")) {
		out.kind = Literal::Class::Boolean;
		out.truth = iequals(v, "true");
		out.sql = out.truth ? "TRUE" : "FALSE";
		return out;
	}
	// `kind` is left at its default, Null. An empty value means NULL here, while a quoted empty
	// text was already returned as Text above.
	if (v.empty() || v == "null") {
		out.sql = "NULL";
		return out;
	}
	if (is_date(v)) {
		out.kind = Literal::Class::Temporal;
		out.sql = "DATE '" + std::string(v) + "'";
		return out;
	}
	// Requires the time to end exactly at the end of the text; with a zone behind it, the value
	// goes on to the next test.
	if (v.size() > 10 && is_date(v.substr(0, 10)) && (v[10] == ' ' || v[10] == 'T') && time_end(v, 11) == v.size()) {
		out.kind = Literal::Class::Temporal;
		out.sql = "TIMESTAMP '" + std::string(v) + "'";
		return out;
	}
	if (auto end = zoned_time_end(v); end != std::string_view::npos) {
		out.kind = Literal::Class::Temporal;
		auto utc = utc_wall_clock(v, end);
		// A text no calendar holds stays zoned, for DuckDB to refuse in its own words.
		out.sql = utc ? "TIMESTAMP '" + *utc + "'" : "TIMESTAMPTZ '" + std::string(v) + "'";
		return out;
	}
	if (auto interval = interval_sql(v)) {
		out.kind = Literal::Class::Temporal;
		out.sql = *interval;
		return out;
	}
	// A failed match returns npos, which cannot equal the size, so this one comparison covers both
	// a bad shape and trailing characters.
	if (time_end(v, 0) == v.size()) {
		out.kind = Literal::Class::Temporal;
		out.sql = "TIME '" + std::string(v) + "'";
		return out;
	}
	out.kind = Literal::Class::Text;
	out.text = std::string(v);
	out.sql = text_literal(v);
	return out;
}

} // namespace vesk::compile
