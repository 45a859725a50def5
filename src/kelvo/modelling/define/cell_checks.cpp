/*
 * Decides whether a value, or the cells of a source, can be stored in a column, and builds the SQL
 * for it. A static comparison of type names comes first; where it cannot promise success, the
 * question goes to DuckDB as a TRY_CAST, which yields NULL instead of an error. Single values pass
 * through a fit check and then become a literal, an order that matters because the literal may
 * hold a plain CAST. Frame columns are instead tested with one SQL condition over the whole view,
 * and the first bad row found is raised as an error.
 */
#include "kelvo/modelling/define/cell_checks.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/database/load/sql_text.hpp"

#include <algorithm>
#include <cctype>
#include <set>

namespace kelvo {

namespace {

std::string upper(std::string text) {
	std::transform(text.begin(), text.end(), text.begin(),
	               [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
	return text;
}

// The bare text "[]" does not count as a list, so element() is left with a non-empty name.
bool is_list(const std::string &t) {
	return t.size() > 2 && t.compare(t.size() - 2, 2, "[]") == 0;
}

// Takes off one level, so INTEGER[][] gives INTEGER[]. The argument must already have passed
// is_list, or the subtraction could wrap around.
std::string element(const std::string &t) {
	return t.substr(0, t.size() - 2);
}

// The width rank of an integer type, signed and unsigned apart; 0 for any other type.
int signed_rank(const std::string &t) {
	static const std::vector<std::string> ranks = {"TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT"};
	auto it = std::find(ranks.begin(), ranks.end(), t);
	return it == ranks.end() ? 0 : static_cast<int>(it - ranks.begin()) + 1;
}

int unsigned_rank(const std::string &t) {
	static const std::vector<std::string> ranks = {"UTINYINT", "USMALLINT", "UINTEGER", "UBIGINT", "UHUGEINT"};
	auto it = std::find(ranks.begin(), ranks.end(), t);
	return it == ranks.end() ? 0 : static_cast<int>(it - ranks.begin()) + 1;
}

// Digits before the point an integer type may need.
int integer_digits(const std::string &t) {
	static const int digits[] = {3, 5, 10, 19, 39};
	int s = signed_rank(t), u = unsigned_rank(t);
	return s ? digits[s - 1] : u ? digits[u - 1] : 0;
}

// DECIMAL(p,s) as (p, s); nullopt for anything else.
std::optional<std::pair<int, int>> decimal_size(const std::string &t) {
	// For DECIMAL(10,2) the comma is at index 10, so the two substrings are "10" and "2". An empty
	// text fails the prefix test first, which keeps back() from being called on it.
	if (t.rfind("DECIMAL(", 0) != 0 || t.back() != ')') {
		return std::nullopt;
	}
	size_t comma = t.find(',');
	if (comma == std::string::npos) {
		return std::nullopt;
	}
	return std::pair{std::stoi(t.substr(8, comma - 8)), std::stoi(t.substr(comma + 1, t.size() - comma - 2))};
}

bool is_numeric(const std::string &t) {
	return signed_rank(t) || unsigned_rank(t) || t == "FLOAT" || t == "DOUBLE" || decimal_size(t) || t == "DECIMAL";
}

bool is_text(const std::string &t) {
	return t == "VARCHAR" || t == "TEXT" || t == "STRING" || t.rfind("VARCHAR(", 0) == 0;
}

const std::set<std::string> &timestamps() {
	static const std::set<std::string> t = {
	    "TIMESTAMP", "TIMESTAMP_S", "TIMESTAMP_MS", "TIMESTAMP_NS", "TIMESTAMP WITH TIME ZONE", "TIMESTAMPTZ"};
	return t;
}

// Expects upper-case names. True promises that the conversion cannot fail; false means no more
// than that this is not settled here, and callers then use TRY_CAST or add a cast.
bool fits(const std::string &from, const std::string &to) {
	if (from == to || from == "NULL" || is_text(to)) {
		return true;
	}
	if (is_list(from) && is_list(to)) {
		return fits(element(from), element(to));
	}
	if (int s = signed_rank(to)) {
		// An unsigned type needs a strictly wider signed one: UINTEGER (rank 3) goes into BIGINT
		// (4) but not into INTEGER (3), whose upper half it exceeds.
		return (signed_rank(from) && signed_rank(from) <= s) || (unsigned_rank(from) && unsigned_rank(from) < s) ||
		       from == "BOOLEAN";
	}
	if (to == "DOUBLE") {
		return is_numeric(from);
	}
	if (auto d = decimal_size(to)) {
		if (auto f = decimal_size(from)) {
			// Both the scale and the digits before the point must fit. DECIMAL(10,2) has 8 such
			// digits: DECIMAL(12,4) leaves room for 8 and takes it, DECIMAL(10,4) leaves 6 and
			// does not.
			return f->second <= d->second && f->first - f->second <= d->first - d->second;
		}
		int digits = integer_digits(from);
		// INTEGER may need 10 digits, so DECIMAL(12,2) takes it and DECIMAL(10,2), with room for
		// 8, does not. Zero digits means the source is no integer type, which stays unsettled.
		return digits && digits <= d->first - d->second;
	}
	if (to == "DATE") {
		return from == "DATE" || timestamps().count(from);
	}
	if (to == "TIMESTAMP" || to == "TIMESTAMP WITH TIME ZONE" || to == "TIMESTAMPTZ") {
		return from == "DATE" ||
		       (timestamps().count(from) && from != "TIMESTAMP WITH TIME ZONE" && from != "TIMESTAMPTZ");
	}
	return false;
}

} // namespace

bool converts_without_fail(const std::string &from, const std::string &to) {
	return fits(upper(from), upper(to));
}

std::string bad_cell(const std::string &e, const TableColumn &column, const std::string &from) {
	// A column of a type not judged here (empty) is only checked for a missing value.
	std::string wrong;
	// The exact text "false" is also a signal: refuse_unfit_frame_column compares against it to
	// skip its query. An unknown source type does not count as convertible, so it gets the
	// TRY_CAST.
	if (column.type.empty() || (!from.empty() && converts_without_fail(from, column.type))) {
		wrong = "false";
	} else {
		std::string cast = "TRY_CAST((" + e + ") AS " + column.type + ")";
		wrong = "((" + e + ") IS NOT NULL AND (" + cast + " IS NULL";
		// A list whose elements do not convert casts to a list of missing ones.
		if (is_list(upper(from)) && is_list(upper(column.type))) {
			// list_count leaves out NULL elements: ['1', 'x'] as INTEGER[] becomes [1, NULL], and
			// 1 <> 2 marks the cell as bad.
			wrong += " OR list_count(" + cast + ") <> list_count(" + e + ")";
		}
		wrong += "))";
	}
	return column.nullable ? wrong : "(" + wrong + " OR (" + e + ") IS NULL)";
}

// Says nothing about whether the column accepts NULL; fitted_literal tests that separately.
bool literal_fits(nb::handle model, nb::handle value, const std::string &column_type) {
	std::optional<std::string> type = literal_sql_type(value);
	if (!type) {
		return false;
	}
	if (column_type.empty() || converts_without_fail(*type, column_type)) {
		return true;
	}
	std::string to = upper(column_type);
	nb::object plain = as_python_scalar(value);
	if (PyList_Check(plain.ptr()) && is_list(to)) {
		// Element by element: a cast of the whole list turns an element that does not convert into NULL.
		for (nb::handle item : plain) {
			// Missing elements are skipped since NULL belongs to any element type. The recursion
			// handles nested lists, and each element its type does not settle costs one query.
			if (!item.is_none() && !literal_fits(model, item, element(column_type))) {
				return false;
			}
		}
		return true;
	}
	return truthy(
	    fetch_row(model, "SELECT TRY_CAST(" + sql_literal(value) + " AS " + column_type + ") IS NOT NULL")[0]);
}

// The value must have passed literal_fits for this column type, because the CAST built at the end
// raises an error on a value that does not convert.
std::string literal_for(nb::handle value, const std::string &column_type) {
	std::string text = sql_literal(value);
	std::optional<std::string> type = literal_sql_type(value);
	if (column_type.empty() || (type && *type == "NULL")) {
		return text;
	}
	// Numbers, booleans and text are literals of their own type; dates and the rest are text.
	std::string to = upper(column_type);
	bool number = type && (*type == "BIGINT" || *type == "BOOLEAN" || (*type == "DOUBLE" && text.front() != '\''));
	// The text test comes apart from the conversion test because every type converts to text: 5
	// for a VARCHAR column must become CAST(5 AS VARCHAR), not stay a bare number. A BIGINT 5 for
	// an INTEGER column is cast as well, as its type alone does not prove the fit.
	if ((number && !is_text(to) && converts_without_fail(*type, to)) || (type && *type == "VARCHAR" && is_text(to))) {
		return text;
	}
	return "CAST(" + text + " AS " + column_type + ")";
}

std::string safe_equals(const std::string &lhs, const std::string &lhs_type, const std::string &rhs,
                        const std::string &rhs_type) {
	std::string l = upper(lhs_type), r = upper(rhs_type);
	// Two numeric types are compared directly, since a cast to the left type could change the
	// value: 1.5 tried as INTEGER rounds to 2 and would match a stored 2. With an unknown left
	// type there is nothing to cast to.
	if (l.empty() || l == r || r == "NULL" || (is_numeric(l) && is_numeric(r))) {
		return lhs + " = " + rhs;
	}
	return lhs + " = TRY_CAST(" + rhs + " AS " + lhs_type + ")";
}

std::optional<std::string> fitted_literal(nb::handle model, const std::string &table, const std::string &column,
                                          nb::handle value, bool &missing) {
	const TableColumn *c = table_column(model, table, column);
	// Set before the early return, so the caller can read it on every path.
	missing = as_python_scalar(value).is_none();
	if (!c) {
		return sql_literal(value);
	}
	// Two different faults share the nullopt result; the caller tells them apart by `missing`,
	// which is also what refuse_cell needs to choose the error class.
	if ((missing && !c->nullable) || (!missing && !literal_fits(model, value, c->type))) {
		return std::nullopt;
	}
	return literal_for(value, c->type);
}

void refuse_cell(bool missing, const std::string &message) {
	raise_error(nb::module_::import_("duckdb").attr(missing ? "ConstraintException" : "ConversionException"), message);
}

void refuse_unfit_frame_column(nb::handle model, const std::string &view,
                               const std::map<std::string, std::string> &types, const std::string &frame_col,
                               const std::string &table, const std::string &column, bool required,
                               const std::string &head, const std::string &tail) {
	const TableColumn *c = table_column(model, table, column);
	if (!c) {
		return;
	}
	// A copy is edited because the column description is const. Whether NULL is refused then
	// follows `required`, not the table's own constraint.
	TableColumn judged = *c;
	judged.nullable = !required;
	// The map must be keyed by lower-case names, as source_types builds it. A column not found
	// there has an unknown type and is tested by TRY_CAST.
	auto t = types.find(lower_ascii(frame_col));
	std::string e = view + "." + quote_identifier(frame_col);
	std::string bad = bad_cell(e, judged, t == types.end() ? std::string() : t->second);
	if (bad == "false") {
		return;
	}
	// The cell itself is selected, so the same row supplies the value for the message and, by
	// being NULL or not, the kind of error.
	nb::object row = fetch_row(model, "SELECT " + e + " FROM " + view + " WHERE " + bad + " LIMIT 1");
	if (!row.is_none()) {
		refuse_cell(row[0].is_none(), head + "frame column " + repr_text(py_text(frame_col)) + " " +
		                                  fault_text(judged, row[0].is_none(), repr_text(row[0])) + tail);
	}
}

std::map<std::string, std::string> source_types(nb::handle model, const std::string &source) {
	std::map<std::string, std::string> out;
	for (nb::handle r : fetch_rows(model, "DESCRIBE SELECT * FROM " + source)) {
		out[lower_ascii(text_of(r[0]))] = text_of(r[1]);
	}
	return out;
}

std::string fault_text(const TableColumn &column, bool missing, const std::string &shown_value) {
	return missing ? std::string("has no value, and the column requires one")
	               : "holds " + shown_value + ", which is no " + column.type;
}

void refuse_untyped_frame_cells(nb::handle df, const std::vector<std::string> &columns, const std::string &place) {
	// Kinds reported by pandas' infer_dtype that are accepted without a look at the values. Any
	// other kind, such as "mixed", has its values examined one by one.
	static const std::set<std::string> typed = {
	    "string",  "empty",     "integer",  "floating",    "mixed-integer-float",
	    "boolean", "decimal",   "datetime", "datetime64",  "date",
	    "time",    "timedelta", "bytes",    "timedelta64", "integer-na"};
	nb::object infer = nb::module_::import_("pandas").attr("api").attr("types").attr("infer_dtype");
	nb::object frame_columns = df.attr("columns");
	for (const std::string &name : columns) {
		nb::str key = py_text(name);
		if (!contains(frame_columns, key)) {
			continue;
		}
		nb::object series = df[key];
		// Columns of a dtype other than object are passed over. Missing values are left out of the
		// inference, so a gap among strings still gives "string".
		if (text_of(series.attr("dtype")) != "object" || typed.count(text_of(infer(series, "skipna"_a = true)))) {
			continue;
		}
		nb::object values = series.attr("tolist")();
		for (size_t i = 0; i < nb::len(values); ++i) {
			nb::object v = values[i];
			// The first value without an SQL type ends the check. The message gives both position
			// and index label, which can differ: the second row of a frame indexed 10, 11 is "row
			// 1 (index 11)".
			if (!literal_sql_type(v)) {
				raise_error(PyExc_TypeError,
				            place + ": frame column " + repr_text(key) + ", row " + std::to_string(i) + " (index " +
				                repr_text(nb::object(df.attr("index").attr("tolist")())[nb::int_(i)]) + ") holds " +
				                a_value_type_name(v) +
				                ", which has no SQL type: no column can hold it, so nothing was written");
			}
		}
	}
}

} // namespace kelvo
