// kelvo_duckdb.loader_helpers: SQL text primitives and small services of the loaders.
#include "kelvo/database/load/loader_helpers.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/pyio.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/core/subclass.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/database/load/binders.hpp"
#include "kelvo/database/load/loader_hooks.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "vesk/common/sql_text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

namespace kelvo {

namespace {

constexpr const char *kModule = "kelvo_duckdb.loader_helpers";

} // namespace

// The engine and the library quote alike, from one implementation.
std::string quote_identifier(std::string_view name) {
	// DuckDB reads a statement's text up to its first NUL, so a name holding one would cut the
	// statement short wherever it stood.
	if (name.find('\0') != std::string_view::npos) {
		raise_error(PyExc_ValueError, "the name " + repr_text(nb::str(name.data(), name.size())) +
		                                  " holds a NUL character, which no SQL text can carry");
	}
	return vesk::quote_identifier(name);
}

std::string sql_string_literal(std::string_view text) {
	return vesk::quote_literal(text);
}

std::string join_sql(const std::vector<std::string> &parts, const char *sep) {
	std::string out;
	for (size_t i = 0; i < parts.size(); ++i) {
		out += (i ? sep : "") + parts[i];
	}
	return out;
}

bool table_info_can_name(std::string_view table) {
	return table.find('"') == std::string_view::npos;
}

std::string table_columns_sql(std::string_view table) {
	if (table_info_can_name(table)) {
		return "SELECT * FROM pragma_table_info(" + sql_string_literal(quote_identifier(table)) + ")";
	}
	return "SELECT column_index - 1 AS cid, column_name AS name, data_type AS type, NOT is_nullable AS \"notnull\", "
	       "column_default AS dflt_value, false AS pk FROM duckdb_columns() WHERE lower(table_name) = lower(" +
	       sql_string_literal(table) +
	       ") AND schema_name = current_schema() AND database_name = current_database() ORDER BY column_index";
}

namespace {

// The value classes a plain value is told apart by, held for the life of the process: they never go
// away while the module is loaded.
struct ValueClasses {
	PyObject *date, *datetime, *time, *timedelta, *decimal, *uuid, *datetime64;
};

const ValueClasses &value_classes() {
	static const ValueClasses classes = [] {
		auto hold = [](nb::handle module, const char *name) { return nb::object(module.attr(name)).release().ptr(); };
		nb::module_ dt = nb::module_::import_("datetime");
		return ValueClasses{hold(dt, "date"),
		                    hold(dt, "datetime"),
		                    hold(dt, "time"),
		                    hold(dt, "timedelta"),
		                    hold(nb::module_::import_("decimal"), "Decimal"),
		                    hold(nb::module_::import_("uuid"), "UUID"),
		                    hold(nb::module_::import_("numpy"), "datetime64")};
	}();
	return classes;
}

// The standard library's value classes themselves (not subclasses such as pandas' Timestamp, whose
// NaT is a missing value): what they hold is never missing.
bool plain_standard_value(PyObject *v) {
	const ValueClasses &c = value_classes();
	PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(v));
	return type == c.date || type == c.datetime || type == c.time || type == c.timedelta || type == c.decimal;
}

} // namespace

nb::object as_python_scalar(nb::handle value) {
	// The plain builtins are what they are; only a float may be a missing value.
	PyObject *v = value.ptr();
	if (value.is_none() || PyBool_Check(v) || PyLong_CheckExact(v) || PyUnicode_CheckExact(v) ||
	    plain_standard_value(v)) {
		return nb::borrow(value);
	}
	if (PyFloat_CheckExact(v)) {
		return std::isnan(PyFloat_AS_DOUBLE(v)) ? nb::none() : nb::borrow(value);
	}
	if (!nb::hasattr(value, "__len__")) {
		bool missing = false;
		try {
			missing = truthy(nb::module_::import_("pandas").attr("isna")(value));
		} catch (nb::python_error &e) {
			// A value pandas cannot judge (an array-like without a length, an odd object) is not a
			// missing value; it goes on to the conversions below.
			if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) {
				throw;
			}
		}
		if (missing) {
			return nb::none();
		}
	}
	nb::object item = attr_or(value, "item", nb::none());
	nb::object dtype = attr_or(value, "dtype", nb::none());
	if (!dtype.is_none()) {
		nb::object kind = attr_or(dtype, "kind", nb::none());
		// A NumPy date-time or duration finer than microseconds would "convert" to a bare integer.
		if (nb::isinstance<nb::str>(kind) && (text_of(kind) == "M" || text_of(kind) == "m")) {
			return nb::borrow(value);
		}
	}
	if (!item.is_none() && !dtype.is_none()) {
		nb::object ndim = attr_or(value, "ndim", nb::none());
		if (!ndim.is_none() && ndim.equal(nb::int_(0))) {
			nb::object plain;
			// A scalar whose `item` refuses is written as it is: the value itself is still valid.
			guard_ordinary([&] { plain = item(); }, [](nb::python_error &) {});
			return plain.is_valid() ? plain : nb::borrow(value);
		}
	}
	return nb::borrow(value);
}

namespace {

// What a plain value is written as; Unmapped for a value no column can hold.
enum class ValueKind {
	Null,
	Boolean,
	Integer,
	Float,
	Text,
	Decimal,
	Timestamp,
	Date,
	Time,
	Interval,
	Blob,
	Uuid,
	NumpyTimestamp,
	List,
	Unmapped
};

ValueKind value_kind(nb::handle value) {
	if (value.is_none()) {
		return ValueKind::Null;
	}
	PyObject *v = value.ptr();
	if (PyBool_Check(v)) {
		return ValueKind::Boolean;
	}
	if (PyLong_Check(v)) {
		return ValueKind::Integer;
	}
	if (PyFloat_Check(v)) {
		return ValueKind::Float;
	}
	if (PyUnicode_Check(v)) {
		return ValueKind::Text;
	}
	if (PyBytes_Check(v) || PyByteArray_Check(v)) {
		return ValueKind::Blob;
	}
	if (PyList_Check(v)) {
		return ValueKind::List;
	}
	const ValueClasses &c = value_classes();
	// datetime before date: a datetime is a date too.
	for (auto [cls, kind] : {std::pair{c.datetime, ValueKind::Timestamp},
	                         {c.date, ValueKind::Date},
	                         {c.time, ValueKind::Time},
	                         {c.timedelta, ValueKind::Interval},
	                         {c.decimal, ValueKind::Decimal},
	                         {c.uuid, ValueKind::Uuid},
	                         {c.datetime64, ValueKind::NumpyTimestamp}}) {
		int is = PyObject_IsInstance(v, cls);
		if (is < 0) {
			throw nb::python_error();
		}
		if (is) {
			return kind;
		}
	}
	return ValueKind::Unmapped;
}

std::string integer_type(nb::handle value) {
	int overflow = 0;
	PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
	if (overflow == 0) {
		return "BIGINT";
	}
	// 2**127 bounds a HUGEINT; DuckDB reads longer digits as a DOUBLE.
	nb::object bits = value.attr("bit_length")();
	return nb::cast<long long>(bits) < 128 ? "HUGEINT" : "DOUBLE";
}

// One type for two list elements: a missing value takes the other's, integers widen to floats,
// lists unify element by element.
std::optional<std::string> unify_types(const std::string &a, const std::string &b) {
	auto is_list = [](const std::string &t) { return t.size() > 2 && t.compare(t.size() - 2, 2, "[]") == 0; };
	if (a == b || b == "NULL") {
		return a;
	}
	if (a == "NULL") {
		return b;
	}
	if ((a == "DOUBLE" && b == "BIGINT") || (a == "BIGINT" && b == "DOUBLE")) {
		return std::string("DOUBLE");
	}
	if (is_list(a) && is_list(b)) {
		std::optional<std::string> inner = unify_types(a.substr(0, a.size() - 2), b.substr(0, b.size() - 2));
		return inner ? std::optional<std::string>(*inner + "[]") : std::nullopt;
	}
	return std::nullopt;
}

std::optional<std::string> element_type(nb::handle list) {
	std::string common = "NULL";
	for (nb::handle item : list) {
		std::optional<std::string> t = literal_sql_type(item);
		std::optional<std::string> both = t ? unify_types(common, *t) : std::nullopt;
		if (!both) {
			return std::nullopt;
		}
		common = *both;
	}
	return common;
}

std::string interval_literal(nb::handle value) {
	auto part = [&](const char *name) { return text_of(nb::steal(PyLong_Type.tp_repr(value.attr(name).ptr()))); };
	return "INTERVAL '" + part("days") + " days " + part("seconds") + " seconds " + part("microseconds") +
	       " microseconds'";
}

std::string blob_literal(nb::handle value) {
	nb::object bytes = nb::module_::import_("builtins").attr("bytes")(value);
	const char *data = PyBytes_AS_STRING(bytes.ptr());
	Py_ssize_t n = PyBytes_GET_SIZE(bytes.ptr());
	static constexpr char hex[] = "0123456789ABCDEF";
	std::string out = "'";
	for (Py_ssize_t i = 0; i < n; ++i) {
		auto c = static_cast<unsigned char>(data[i]);
		out += "\\x";
		out += hex[c >> 4];
		out += hex[c & 15];
	}
	return out + "'::BLOB";
}

} // namespace

namespace {

// Inside a list, a value whose literal is text keeps its own type, so the list is typed by it.
std::string list_element_literal(nb::handle item) {
	nb::object value = as_python_scalar(item);
	switch (value_kind(value)) {
	case ValueKind::Date:
	case ValueKind::Time:
	case ValueKind::Timestamp:
	case ValueKind::NumpyTimestamp:
	case ValueKind::Uuid:
		return "CAST(" + sql_literal(value) + " AS " + *literal_sql_type(value) + ")";
	case ValueKind::Decimal:
		// The digits themselves are an exact DECIMAL literal; NaN and the infinities are floats only.
		if (truthy(value.attr("is_finite")())) {
			return text_of(nb::module_::import_("builtins").attr("format")(value, "f"));
		}
		return "CAST(" + sql_literal(value) + " AS DOUBLE)";
	default:
		return sql_literal(value);
	}
}

} // namespace

std::optional<std::string> literal_sql_type(nb::handle raw) {
	nb::object value = as_python_scalar(raw);
	switch (value_kind(value)) {
	case ValueKind::Null:
		return "NULL";
	case ValueKind::Boolean:
		return "BOOLEAN";
	case ValueKind::Integer:
		return integer_type(value);
	case ValueKind::Float:
		return "DOUBLE";
	case ValueKind::Text:
		return "VARCHAR";
	case ValueKind::Decimal:
		return "DECIMAL";
	case ValueKind::Timestamp:
	case ValueKind::NumpyTimestamp:
		return "TIMESTAMP";
	case ValueKind::Date:
		return "DATE";
	case ValueKind::Time:
		return "TIME";
	case ValueKind::Interval:
		return "INTERVAL";
	case ValueKind::Blob:
		return "BLOB";
	case ValueKind::Uuid:
		return "UUID";
	case ValueKind::List:
		if (std::optional<std::string> element = element_type(value)) {
			return *element + "[]";
		}
		return std::nullopt;
	case ValueKind::Unmapped:
		return std::nullopt;
	}
	return std::nullopt;
}

std::string sql_literal(nb::handle raw) {
	nb::object value = as_python_scalar(raw);
	switch (value_kind(value)) {
	case ValueKind::Null:
		return "NULL";
	case ValueKind::Boolean:
		return value.ptr() == Py_True ? "TRUE" : "FALSE";
	case ValueKind::Integer:
		// The digits of the integer itself: a subclass's own text form ("Colour.RED") is no SQL.
		return text_of(nb::steal(PyLong_Type.tp_repr(value.ptr())));
	case ValueKind::Float: {
		double d = PyFloat_AsDouble(value.ptr());
		if (d == std::numeric_limits<double>::infinity()) {
			return "'inf'";
		}
		if (d == -std::numeric_limits<double>::infinity()) {
			return "'-inf'";
		}
		return text_of(value);
	}
	case ValueKind::Interval:
		return interval_literal(value);
	case ValueKind::Blob:
		return blob_literal(value);
	case ValueKind::List: {
		if (!element_type(value)) {
			break;
		}
		std::string out = "[";
		for (nb::handle item : value) {
			out += (out.size() > 1 ? ", " : "") + list_element_literal(item);
		}
		return out + "]";
	}
	case ValueKind::Timestamp: {
		nb::module_ dt = nb::module_::import_("datetime");
		if (!value.attr("tzinfo").is_none()) {
			value = value.attr("astimezone")(dt.attr("timezone").attr("utc")).attr("replace")("tzinfo"_a = nb::none());
		}
		return sql_string_literal(text_of(value));
	}
	case ValueKind::Text:
	case ValueKind::Decimal:
	case ValueKind::Date:
	case ValueKind::Time:
	case ValueKind::Uuid:
	case ValueKind::NumpyTimestamp:
		return sql_string_literal(text_of(value));
	case ValueKind::Unmapped:
		break;
	}
	// No text form of an object is ever SQL.
	raise_error(PyExc_TypeError, a_value_type_name(value) + " has no SQL type: no column can hold " + repr_text(value));
}

std::string a_value_type_name(nb::handle value) {
	std::string name = value_type_name(value);
	bool vowel = !name.empty() && std::string_view("aeiouAEIOU").find(name[0]) != std::string_view::npos;
	return (vowel ? "an " : "a ") + name;
}

std::string value_type_name(nb::handle value) {
	return text_of(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(value.ptr()))).attr("__name__"));
}

namespace {

// Words a type name may hold after its first one ("DOUBLE PRECISION", "TIMESTAMP WITH TIME ZONE",
// "INTERVAL DAY TO SECOND"): none of them can start a default, a constraint or a collation.
constexpr std::string_view kTypeNameWords[] = {"PRECISION", "VARYING",   "WITH",   "WITHOUT", "TIME",
                                               "ZONE",      "CHARACTER", "CHAR",   "YEAR",    "MONTH",
                                               "DAY",       "HOUR",      "MINUTE", "SECOND",  "TO"};

bool continues_type_name(const std::u32string &word) {
	std::string upper;
	for (char32_t c : word) {
		if (c > 0x7f) {
			return false;
		}
		upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
	}
	return std::find(std::begin(kTypeNameWords), std::end(kTypeNameWords), upper) != std::end(kTypeNameWords);
}

std::string char_repr(char32_t c) {
	Py_UCS4 ch = static_cast<Py_UCS4>(c);
	return repr_text(nb::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, &ch, 1)));
}

std::string word_repr(const std::u32string &word) {
	return repr_text(
	    nb::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, word.data(), static_cast<Py_ssize_t>(word.size()))));
}

} // namespace

// Characters, not bytes: Unicode letters and digits count as the host counts them.
void validate_sql_type_name(nb::handle sql_type, const std::string &context) {
	if (!nb::isinstance<nb::str>(sql_type) || nb::len(sql_type) == 0) {
		raise_error(PyExc_ValueError, "invalid " + context + ": sql_type must be a non-empty string, got " +
		                                  nb::cast<std::string>(nb::repr(sql_type)));
	}
	std::u32string chars;
	for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(sql_type.ptr()); i < n; ++i) {
		chars += static_cast<char32_t>(PyUnicode_READ_CHAR(sql_type.ptr(), i));
	}
	std::string quoted = "invalid " + context + " \"" + text_of(sql_type) + "\"";
	for (char32_t c : chars) {
		if (!Py_UNICODE_ISALNUM(c) && std::u32string_view(U" (),_").find(c) == std::u32string_view::npos) {
			raise_error(PyExc_ValueError, quoted + ": disallowed character " + char_repr(c));
		}
	}
	size_t open = chars.find(U'(');
	std::u32string_view head = std::u32string_view(chars).substr(0, open);
	// A comma only separates a type's own parameters; before them it would end the column
	// definition and start another.
	if (head.find(U',') != std::u32string_view::npos) {
		raise_error(PyExc_ValueError, quoted + ": a comma outside parentheses");
	}
	// A parenthesised suffix of digits ends the text; a ")" anywhere else would close the
	// statement's own parentheses.
	if (head.find(U')') != std::u32string_view::npos ||
	    (open != std::u32string::npos &&
	     (chars.back() != U')' || chars.size() < open + 2 ||
	      std::any_of(chars.begin() + static_cast<long>(open) + 1, chars.end() - 1,
	                  [](char32_t c) { return !Py_UNICODE_ISDIGIT(c) && c != U' ' && c != U','; })))) {
		raise_error(PyExc_ValueError, quoted);
	}
	// The name itself: one word, or a name of several words such as "DOUBLE PRECISION". Anything
	// else after it (DEFAULT 5, NOT NULL, CHECK (...), COLLATE ...) would reach the DDL as SQL.
	std::vector<std::u32string> words(1);
	for (char32_t c : head) {
		if (c == U' ') {
			if (!words.back().empty()) {
				words.emplace_back();
			}
		} else {
			words.back() += c;
		}
	}
	if (words.back().empty()) {
		words.pop_back();
	}
	if (words.empty() || Py_UNICODE_ISDIGIT(words[0][0])) {
		raise_error(PyExc_ValueError, quoted + ": no type name");
	}
	for (size_t i = 1; i < words.size(); ++i) {
		if (!continues_type_name(words[i])) {
			raise_error(PyExc_ValueError, quoted + ": more than a type name (" + word_repr(words[i]) + " follows " +
			                                  word_repr(words[0]) + ")");
		}
	}
}

std::string lookup_condition(nb::handle lhs_sql, nb::handle value) {
	if (as_python_scalar(value).is_none()) {
		return text_of(lhs_sql) + " IS NULL";
	}
	return text_of(lhs_sql) + " = " + sql_literal(value);
}

namespace {
thread_local EdgeSyncDeferral *current_deferral = nullptr;
} // namespace

EdgeSyncDeferral::EdgeSyncDeferral() : outer_(current_deferral) {
	current_deferral = this;
}

EdgeSyncDeferral::~EdgeSyncDeferral() {
	current_deferral = outer_;
}

void EdgeSyncDeferral::run(nb::handle model) {
	current_deferral = outer_;
	std::vector<Pending> pending = std::move(pending_);
	for (Pending &p : pending) {
		sync_edge_cache(model, p.sql, p.params);
	}
}

void sync_edge_cache(nb::handle model, nb::handle sql, nb::handle params) {
	if (current_deferral) {
		current_deferral->pending_.push_back({nb::borrow(sql), nb::borrow(params)});
		return;
	}
	// Every row is fetched: the function runs per row only as far as the result is read.
	guard_ordinary([&] { fetch_all(model_con(model), sql, params); },
	               [&](nb::python_error &e) {
		               py_print("WARNING: vesk_add_edge cache sync failed (" + error_text(e) +
					            "); graph cache may be stale for: " + text_of(sql));
	               });
}

bool has_writable_id_column(nb::handle model, nb::handle table_name) {
	bool writable = false;
	guard_ordinary(
	    [&] {
		    nb::object rows = fetch_all(model_con(model),
			                            nb::str("SELECT column_default FROM duckdb_columns() WHERE table_name = ? AND "
			                                    "lower(column_name) = 'id' AND database_name = current_database() "
			                                    "AND schema_name = current_schema()"),
			                            nb::make_tuple(table_name));
		    writable = nb::len(rows) > 0 && rows[0][0].is_none();
	    },
	    // A table that cannot be inspected (none of that name, no connection) has no column an
	    // INSERT may fill: the caller then supplies no `id` of its own.
	    [&](nb::python_error &) { writable = false; });
	return writable;
}

nb::object get_concept_class(nb::handle ref_or_concept) {
	for (const char *name : {"_concept", "concept"}) {
		nb::object found;
		// Any ordinary failure to read the field means the value is not of that kind: the next is tried.
		guard_ordinary([&] { found = ref_or_concept.attr(name); }, [](nb::python_error &) {});
		if (found.is_valid()) {
			return found;
		}
	}
	return nb::borrow(ref_or_concept);
}

void bind_loader_helpers(nb::module_ &) {
	nb::module_ m = submodule(kModule);
	m.def("quote_identifier", [](nb::handle name) { return quote_identifier(text_of(name)); }, "name"_a.none());
	m.def("sql_string_literal", [](nb::handle value) { return sql_string_literal(text_of(value)); }, "value"_a.none());
	m.def("as_python_scalar", &as_python_scalar, "value"_a.none());
	m.def("sql_literal", [](nb::handle value) { return sql_literal(value); }, "value"_a.none());
	m.def("lookup_condition", &lookup_condition, "lhs_sql"_a.none(), "value"_a.none());
	m.def(
	    "validate_sql_type_name",
	    [](nb::handle sql_type, nb::handle context) {
		    validate_sql_type_name(sql_type, text_of(context));
		    return nb::borrow(sql_type);
	    },
	    "sql_type"_a.none(), "context"_a.none() = "type");
	m.def("sync_edge_cache", &sync_edge_cache, "model"_a, "sql"_a, "params"_a.none());
	m.def("has_writable_id_column", &has_writable_id_column, "model"_a, "table_name"_a.none());
	m.def("get_concept_class", &get_concept_class, "ref_or_concept"_a.none());

	nb::dict ns;
	ns["__slots__"] = nb::tuple();
	m.attr("RenderedSQL") =
	    make_subclass("RenderedSQL", nb::handle(reinterpret_cast<PyObject *>(&PyUnicode_Type)), ns, kModule);

	nb::module_ dt = nb::module_::import_("datetime");
	m.attr("_WRITABLE_SCALARS") = nb::make_tuple(
	    nb::handle(reinterpret_cast<PyObject *>(&PyUnicode_Type)),
	    nb::handle(reinterpret_cast<PyObject *>(&PyBool_Type)), nb::handle(reinterpret_cast<PyObject *>(&PyLong_Type)),
	    nb::handle(reinterpret_cast<PyObject *>(&PyFloat_Type)), dt.attr("date"), dt.attr("time"), dt.attr("timedelta"),
	    nb::module_::import_("decimal").attr("Decimal"), nb::handle(reinterpret_cast<PyObject *>(&PyBytes_Type)));

	// The loaders live in the define area above, which installs them as hooks.
	using Loader = LoaderHooks::Loader LoaderHooks::*;
	for (auto [name, loader] :
	     {std::pair<const char *, Loader>{"_load_entity_creation", &LoaderHooks::load_entity_creation},
	      {"_load_property_definition", &LoaderHooks::load_property_definition},
	      {"_load_relationship_fact", &LoaderHooks::load_relationship_fact},
	      {"_load_property_reference_call", &LoaderHooks::load_property_reference_call}}) {
		m.def(
		    name,
		    [loader](nb::handle model, nb::handle rule, nb::handle concept_df, nb::handle concept_literal_rows) {
			    (loader_hooks().*loader)(model, rule, concept_df, concept_literal_rows);
		    },
		    "model"_a, "rule"_a, "concept_df"_a.none(), "concept_literal_rows"_a.none());
	}
}

} // namespace kelvo
