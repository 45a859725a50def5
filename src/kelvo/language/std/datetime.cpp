// kelvo_duckdb.std.datetime: the ISO text builders and the date and time call builders.
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/subclass.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/language/std/binders.hpp"
#include "kelvo/language/std/builder_table.hpp"
#include "kelvo/language/std/zoned_text.hpp"

namespace kelvo {

namespace {

// Null until bind_datetime has run. It owns one reference that is not given back, so the class
// cannot be freed while zoned texts are still being made.
PyObject *zoned_class = nullptr; // kept for the life of the process

using R = BuildRule;

// The order of datetime's parameters is fixed by its rule, which reads them by position: year
// first, tz seventh. date and datetime return text at once, so date(2024, 3, 7) is "2024-03-07",
// and their parts must be integers. The other rows make nodes that a query evaluates later.
constexpr BuilderRow kDatetime[] = {
    {"date", "", "year month day", R::DateText, "The ISO 8601 date text YYYY-MM-DD."},
    {"datetime", "", "year month day hour=0 minute=0 second=0 tz=utc", R::DateTimeText,
	 "The ISO 8601 date-time text; tz \"UTC\" gives the suffix Z, any other text is appended as given."},
    {"year", "", "val", R::Plain, "The year of a date or timestamp."},
    {"month", "", "val", R::Plain, "The month of a date or timestamp."},
    {"day", "", "val", R::Plain, "The day of the month of a date or timestamp."},
    {"days", "", "n", R::Plain, "An interval of n days."},
    {"hours", "", "n", R::Plain, "An interval of n hours."},
    {"minutes", "", "n", R::Plain, "An interval of n minutes."},
    {"seconds", "", "n", R::Plain, "An interval of n seconds."},
    {"milliseconds", "", "n", R::Plain, "An interval of n milliseconds."},
    {"microseconds", "", "n", R::Plain, "An interval of n microseconds."},
    {"weeks", "", "n", R::Plain, "An interval of n weeks."},
    {"months", "", "n", R::Plain, "An interval of n months."},
    {"years", "", "n", R::Plain, "An interval of n years."},
    {"now", "", "", R::Plain, "The current timestamp, as of the start of the current transaction."},
    {"current_date", "", "", R::Plain, "The current date, as of the start of the current transaction."},
    {"current_time", "", "", R::Plain, "The current time, as of the start of the current transaction."},
    {"date_trunc", "", "part field", R::Plain, "field truncated to the precision part (such as month or year)."},
    {"date_diff", "", "part start end", R::Plain, "The difference from start to end in units of part."},
    {"age", "", "timestamp1 timestamp2=none", R::DropTrailingNone,
	 "The difference between two timestamps as an interval; with one, against the current time."},
    {"epoch", "", "timestamp", R::Plain, "The timestamp as seconds since the Unix epoch."},
    {"strftime", "", "timestamp_expr format_expr", R::Plain, "The timestamp formatted as text by the template."},
    {"strptime", "", "string_expr format_expr", R::Plain,
	 "A date or timestamp parsed from text by the format template."},
};

} // namespace

// Hands out no new reference, so callers must not release it.
nb::handle zoned_text_type() {
	return zoned_class;
}

// Calls the class as Python would. The result is still a str, so code that expects text keeps
// working, while the type marks it as an instant.
nb::object zoned_text(nb::handle text) {
	return nb::handle(zoned_class)(text);
}

// Accepts "Z" and offsets shaped like "+05:30". It refuses "z", "UTC", "+0530", "+5:30" and empty
// text. Only the shape is tested, not the range of hours and minutes.
bool is_zone_designator(nb::handle zone) {
	if (!PyUnicode_Check(zone.ptr())) {
		return false;
	}
	std::string z = text_of(zone);
	auto digit = [&](size_t i) { return z[i] >= '0' && z[i] <= '9'; };
	// The size is tested before any character is read, and && stops there, so short text is not
	// indexed past its end.
	return z == "Z" || (z.size() == 6 && (z[0] == '+' || z[0] == '-') && digit(1) && digit(2) && z[3] == ':' &&
	                    digit(4) && digit(5));
}

void bind_datetime(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.std.datetime");
	nb::dict ns;
	ns["__doc__"] = "An ISO 8601 date-time text with a zone designator: the instant it names.";
	nb::object cls = make_subclass("_ZonedText", nb::handle(reinterpret_cast<PyObject *>(&PyUnicode_Type)), ns,
	                               "kelvo_duckdb.std.datetime");
	// release() moves the reference out of cls, which would otherwise drop it on return. It
	// happens before the rows are bound, so a call to datetime cannot find the pointer null.
	zoned_class = cls.release().ptr();
	bind_builder_rows(m, kDatetime);
}

} // namespace kelvo
