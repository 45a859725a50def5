// kelvo_duckdb.loader_helpers: SQL text primitives and small services of the loaders.
#include "kelvo/load/loader_helpers.hpp"

#include "kelvo/core/errors.hpp"
#include "kelvo/core/interp.hpp"
#include "kelvo/core/module_attr.hpp"
#include "kelvo/core/pyio.hpp"
#include "kelvo/core/statement_lock.hpp"
#include "kelvo/core/subclass.hpp"
#include "kelvo/core/submodules.hpp"
#include "kelvo/load/binders.hpp"
#include "kelvo/load/sql_text.hpp"
#include "kelvo/state/model_state.hpp"
#include "vesk/common/sql_text.hpp"

#include <limits>

namespace kelvo {

namespace {

constexpr const char *kModule = "kelvo_duckdb.loader_helpers";

} // namespace

// The engine and the library quote alike, from one implementation.
std::string quote_identifier(std::string_view name) {
	return vesk::quote_identifier(name);
}

std::string sql_string_literal(std::string_view text) {
	return vesk::quote_literal(text);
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

nb::object as_python_scalar(nb::handle value) {
	if (!value.is_none() && !nb::hasattr(value, "__len__")) {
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

std::string sql_literal(nb::handle raw) {
	nb::object value = as_python_scalar(raw);
	if (value.is_none()) {
		return "NULL";
	}
	if (PyBool_Check(value.ptr())) {
		return value.ptr() == Py_True ? "TRUE" : "FALSE";
	}
	if (PyLong_Check(value.ptr())) {
		// The digits of the integer itself: a subclass's own text form ("Colour.RED") is no SQL.
		return text_of(nb::steal(PyLong_Type.tp_repr(value.ptr())));
	}
	if (PyFloat_Check(value.ptr())) {
		double d = PyFloat_AsDouble(value.ptr());
		if (d == std::numeric_limits<double>::infinity()) {
			return "'inf'";
		}
		if (d == -std::numeric_limits<double>::infinity()) {
			return "'-inf'";
		}
		return text_of(value);
	}
	nb::module_ dt = nb::module_::import_("datetime");
	if (nb::isinstance(value, dt.attr("datetime")) && !value.attr("tzinfo").is_none()) {
		value = value.attr("astimezone")(dt.attr("timezone").attr("utc")).attr("replace")("tzinfo"_a = nb::none());
	}
	return sql_string_literal(text_of(value));
}

void validate_sql_type_name(nb::handle sql_type, const std::string &context) {
	if (!nb::isinstance<nb::str>(sql_type) || nb::len(sql_type) == 0) {
		raise_error(PyExc_ValueError, "invalid " + context + ": sql_type must be a non-empty string, got " +
		                                  nb::cast<std::string>(nb::repr(sql_type)));
	}
	std::string text = nb::cast<std::string>(sql_type);
	std::string quoted = "invalid " + context + " \"" + text + "\"";
	nb::object chars = nb::list(sql_type);
	size_t n = nb::len(chars);
	for (size_t i = 0; i < n; ++i) {
		nb::object c = chars[i];
		std::string s = nb::cast<std::string>(c);
		if (!truthy(c.attr("isalnum")()) && std::string(" (),_").find(s) == std::string::npos) {
			raise_error(PyExc_ValueError, quoted + ": disallowed character " + nb::cast<std::string>(nb::repr(c)));
		}
	}
	// Work on characters, not bytes: Unicode digits count as digits.
	long open = -1;
	for (size_t i = 0; i < n; ++i) {
		if (nb::cast<std::string>(chars[i]) == "(") {
			open = static_cast<long>(i);
			break;
		}
	}
	// A comma only separates a type's own parameters; before them it would end the column
	// definition and start another.
	for (size_t i = 0; i < (open < 0 ? n : static_cast<size_t>(open)); ++i) {
		if (nb::cast<std::string>(chars[i]) == ",") {
			raise_error(PyExc_ValueError, quoted + ": a comma outside parentheses");
		}
	}
	if (open < 0) {
		return;
	}
	if (nb::cast<std::string>(chars[n - 1]) != ")") {
		raise_error(PyExc_ValueError, quoted);
	}
	for (long i = 0; i < open; ++i) {
		if (nb::cast<std::string>(chars[i]) == ")") {
			raise_error(PyExc_ValueError, quoted);
		}
	}
	for (size_t i = static_cast<size_t>(open) + 1; i + 1 < n; ++i) {
		nb::object c = chars[i];
		std::string s = nb::cast<std::string>(c);
		if (!truthy(c.attr("isdigit")()) && s != " " && s != ",") {
			raise_error(PyExc_ValueError, quoted);
		}
	}
}

std::string lookup_condition(nb::handle lhs_sql, nb::handle value) {
	if (as_python_scalar(value).is_none()) {
		return text_of(lhs_sql) + " IS NULL";
	}
	return text_of(lhs_sql) + " = " + sql_literal(value);
}

void sync_edge_cache(nb::handle model, nb::handle sql, nb::handle params) {
	guard_ordinary([&] { model_con(model).attr("execute")(sql, params); },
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
			                                    "lower(column_name) = 'id'"),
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

	// The loaders live in modules that import this one: replacement points, resolved at each call.
	for (auto [name, module] : {std::pair{"_load_entity_creation", "kelvo_duckdb.loader_entity"},
	                            {"_load_property_definition", "kelvo_duckdb.loader_property"},
	                            {"_load_relationship_fact", "kelvo_duckdb.loader_relation"},
	                            {"_load_property_reference_call", "kelvo_duckdb.loader_property"}}) {
		m.def(
		    name,
		    [name = std::string(name), module = std::string(module)](
		        nb::handle model, nb::handle rule, nb::handle concept_df, nb::handle concept_literal_rows) {
			    return call_module_function(module.c_str(), name.c_str(), model, rule, concept_df,
				                            concept_literal_rows);
		    },
		    "model"_a, "rule"_a, "concept_df"_a.none(), "concept_literal_rows"_a.none());
	}
}

} // namespace kelvo
