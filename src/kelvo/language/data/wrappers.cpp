// kelvo_duckdb.wrapper: data frames and existing tables used like concepts in queries.
#include "kelvo/language/data/wrappers.hpp"
#include "kelvo/language/data/binders.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/gc.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/language/schema/model_access.hpp"

#include <array>
#include <string>
#include <string_view>

namespace kelvo {

namespace {

constexpr const char *kModule = "kelvo_duckdb.wrapper";
constexpr const char *kNoModel =
    "DataFrameWrapper.ref() requires the wrapper to know its model (create it via Model.data())";

constexpr const char *kNotIterable = "'TableWrapper' object is not iterable";
constexpr const char *kNoMembership = "'TableWrapper' object does not support 'in'";
constexpr const char *kByName = ": a table's columns are read by name (table.column or table['column'])";

// Probed by code that tells concepts from other query variables; a table must answer "absent".
constexpr std::array<std::string_view, 9> kTableRefusals = {
    "concept",    "partitions",  "partition_by",        "table_name", "is_concept_to_concept",
    "properties", "identify_by", "get_identity_scheme", "df"};

// Asks the frame's column index, so labels that are not strings work as well.
bool has_column(const DataFrameWrapper &w, nb::handle label) {
	return contains(w.df.attr("columns"), label);
}

std::string missing_column(nb::handle label) {
	return "DataFrame has no column '" + text_of(label) + "'";
}

// Shared by attribute and item access, which differ only in the error: AttributeError keeps
// hasattr and getattr defaults working, KeyError suits brackets. Attribute access gets here only
// after the ordinary look-up fails, so a column called `ref` or `df` needs w['ref'] or w['df'].
nb::object frame_column(nb::handle self, nb::handle label, nb::handle error_type) {
	DataFrameWrapper &w = nb::cast<DataFrameWrapper &>(self);
	if (!has_column(w, label)) {
		raise_error(error_type, missing_column(label));
	}
	return new_column_reference(self, label);
}

// A column called "name" wins over the wrapper's own name, so code that needs the latter must read
// _wrapper_name.
nb::object frame_name(nb::handle self) {
	auto &w = nb::cast<DataFrameWrapper &>(self);
	nb::str label("name");
	if (has_column(w, label)) {
		return new_column_reference(self, label);
	}
	return w.wrapper_name;
}

// Maps each column label to a reference, in the frame's column order. None or an empty `exclude`
// leaves nothing out.
nb::dict to_schema(nb::handle self, nb::object exclude) {
	auto &w = nb::cast<DataFrameWrapper &>(self);
	if (exclude.is_none() || !truthy(exclude)) {
		exclude = nb::list();
	}
	nb::dict schema;
	for (nb::handle label : nb::iter(w.df.attr("columns"))) {
		if (!contains(exclude, label)) {
			schema[label] = new_column_reference(self, label);
		}
	}
	return schema;
}

// Gives a second, independent variable over the same rows: a view on the wrapper's relation, and a
// new wrapper that shares the frame but carries the view's name. For a wrapper named df_3 and no
// alias, that may be a view df_4 selecting from df_3.
nb::object ref(nb::handle self, nb::object alias) {
	auto &w = nb::cast<DataFrameWrapper &>(self);
	nb::object model = w.model;
	if (model.is_none()) {
		raise_error(PyExc_ValueError, kNoModel);
	}
	// The name drawn and the view made together, so two threads never draw one name.
	StatementHold hold(model_con(model));
	if (alias.is_none()) {
		// A free name, so no table or view of the caller's (the wrapper's own source among them)
		// is ever replaced.
		alias = nb::str(next_free_name(model, "df_", &Model::df_counter, "_df_counter").c_str());
	}
	// A plain CREATE VIEW, without OR REPLACE: an alias that already names a relation fails here
	// and leaves that relation alone.
	std::string quoted_alias = quote_identifier(text_of(alias));
	run_on_model(model,
	             "CREATE VIEW " + quoted_alias + " AS SELECT * FROM " + quote_identifier(text_of(w.wrapper_name)));
	try {
		// The class is looked up in the Python module on each call, so a class put in its place
		// there is the one built.
		return module_attr(kModule, "DataFrameWrapper")(w.df, "name"_a = alias, "model"_a = model);
	} catch (nb::python_error &) {
		// No view is left behind for a wrapper the caller never received. The caller gets the first
		// error; a view that could not be dropped is recorded on the model.
		std::string drop = "DROP VIEW IF EXISTS " + quoted_alias;
		guard_ordinary([&] { run_on_model(model, drop); },
		               [&](nb::python_error &e) { record_quiet_failure(model, drop, error_text(e)); });
		throw;
	}
}

// The leading underscore covers the special-method probes Python code makes, which would otherwise
// be answered with a column.
bool refused_on_table(const std::string &attribute) {
	if (!attribute.empty() && attribute.front() == '_') {
		return true;
	}
	for (std::string_view name : kTableRefusals) {
		if (attribute == name) {
			return true;
		}
	}
	return false;
}

// Runs only after the ordinary look-up fails, so `name` and `alias` give the wrapper's fields. No
// column list is kept, so a misspelt column is not noticed here. A column with a refused name is
// still reachable as table['properties'].
nb::object table_attribute(nb::handle self, const std::string &attribute) {
	if (refused_on_table(attribute)) {
		raise_error(PyExc_AttributeError, "TableWrapper has no attribute '" + attribute + "'");
	}
	return new_column_reference(self, nb::str(attribute.c_str(), attribute.size()));
}

nb::str column_text(const DataColumnReference &c) {
	WalkGuard guard(" while formatting a column reference");
	return Text().str(wrapper_display_name(c.wrapper)).lit(".").str(c.name).done();
}

} // namespace

nb::object new_frame_wrapper(nb::handle df, nb::handle name, nb::handle model) {
	return make_node(new DataFrameWrapper{nb::borrow(df), nb::borrow(name), nb::borrow(model)});
}

// Does not check that the column exists; frame_column does so before calling, and for tables
// nothing does.
nb::object new_column_reference(nb::handle wrapper, nb::handle name) {
	return make_node(new DataColumnReference(nb::borrow(wrapper), nb::borrow(name)));
}

// The counter holds the last number drawn. With the counter at 4 and df_5 taken, the result is
// df_6 and 6 is stored. The name is only found, not reserved, so a caller must create the relation
// before another thread can draw, as ref does under its StatementHold.
std::string next_free_name(nb::handle model, const std::string &prefix, std::optional<std::int64_t> Model::*field,
                           const char *name) {
	std::int64_t n = counter(model, field, name);
	std::string candidate;
	try {
		do {
			candidate = prefix + std::to_string(++n);
		} while (relation_name_taken(model, candidate));
	} catch (...) {
		set_counter(model, field, name, n); // a number drawn is never drawn again
		throw;
	}
	set_counter(model, field, name, n);
	return candidate;
}

nb::object run_on_model(nb::handle model, const std::string &sql) {
	// The length is passed along, so the text is not cut at an embedded null character.
	return model_con(model).attr("execute")(nb::str(sql.c_str(), sql.size()));
}

// For the two wrapper classes the C++ fields are read directly, because a frame's Python `name`
// may be a column reference and not text.
nb::object wrapper_display_name(nb::handle wrapper) {
	bool frame = nb::isinstance<DataFrameWrapper>(wrapper), table = nb::isinstance<TableWrapper>(wrapper);
	if ((frame || table) && !nb::inst_ready(wrapper)) {
		return nb::str(""); // made by __new__ alone: no name yet
	}
	if (frame) {
		return nb::cast<DataFrameWrapper &>(wrapper).wrapper_name;
	}
	if (table) {
		return nb::cast<TableWrapper &>(wrapper).name;
	}
	// Any other source: by the same rule, through its attributes.
	for (const char *field : {"_wrapper_name", "name"}) {
		// _wrapper_name is tried before `name` for the same reason: on a source like a frame,
		// `name` may be one of its columns.
		if (nb::object value = attr_opt(wrapper, field); value.is_valid()) {
			return value;
		}
	}
	return nb::str("");
}

void bind_wrappers(nb::module_ &) {
	nb::module_ m = submodule(kModule);

	nb::class_<DataFrameWrapper>(m, "DataFrameWrapper", nb::dynamic_attr(), nb::is_weak_referenceable(),
	                             nb::type_slots(gc_slots<DataFrameWrapper>()))
	    .def(
	        "__init__",
	        [](DataFrameWrapper *w, nb::object df, nb::object name, nb::object model) {
		        // nanobind has already allocated the instance, so __init__ constructs the value in
		        // place.
		        new (w) DataFrameWrapper{std::move(df), std::move(name), std::move(model)};
	        },
	        "df"_a.none(), "name"_a.none() = "df", "model"_a.none() = nb::none())
	    .def_rw("df", &DataFrameWrapper::df, nb::arg("value").none())
	    .def_rw("_wrapper_name", &DataFrameWrapper::wrapper_name, nb::arg("value").none())
	    .def_rw("_model", &DataFrameWrapper::model, nb::arg("value").none())
	    .def_prop_ro("name", &frame_name)
	    .def("to_schema", &to_schema, "exclude"_a.none() = nb::none())
	    .def("ref", &ref, "alias"_a.none() = nb::none())
	    .def("__getattr__",
		     [](nb::handle self, nb::handle name) { return frame_column(self, name, PyExc_AttributeError); })
	    .def(
	        "__getitem__", [](nb::handle self, nb::handle name) { return frame_column(self, name, PyExc_KeyError); },
	        "name"_a.none());

	nb::class_<DataColumnReference, BaseExpression>(m, "DataColumnReference", nb::dynamic_attr(),
	                                                nb::type_slots(gc_slots<DataColumnReference>()))
	    .def(
	        "__init__",
	        [](DataColumnReference *c, nb::object wrapper, nb::object name) {
		        new (c) DataColumnReference(std::move(wrapper), std::move(name));
	        },
	        "wrapper"_a.none(), "name"_a.none())
	    .def_rw("wrapper", &DataColumnReference::wrapper, nb::arg("value").none())
	    .def_rw("name", &DataColumnReference::name, nb::arg("value").none())
	    .def("__repr__", &column_text);

	nb::class_<TableWrapper>(m, "TableWrapper", nb::dynamic_attr(), nb::is_weak_referenceable(),
	                         nb::type_slots(gc_slots<TableWrapper>()))
	    .def(
	        "__init__",
	        [](TableWrapper *t, nb::object name) {
		        // The alias is the part after the last dot: "main.sales.orders" gives "orders",
		        // and a name without dots is its own alias. It has to be taken before `name` is
		        // moved into the wrapper.
		        nb::object alias = name.attr("split")(".").attr("__getitem__")(-1);
		        new (t) TableWrapper{std::move(name), std::move(alias)};
	        },
	        "name"_a.none())
	    .def_rw("name", &TableWrapper::name, nb::arg("value").none())
	    .def_rw("alias", &TableWrapper::alias, nb::arg("value").none())
	    .def("__getattr__", &table_attribute)
	    .def(
	        "__getitem__", [](nb::handle self, nb::handle name) { return new_column_reference(self, name); },
	        "name"_a.none())
	    // Every item is a column, so the old sequence protocol over __getitem__ would never end.
	    .def("__iter__",
		     [](nb::handle) -> nb::object { raise_error(PyExc_TypeError, std::string(kNotIterable) + kByName); })
	    .def(
	        "__contains__",
	        [](nb::handle, nb::handle) -> bool { raise_error(PyExc_TypeError, std::string(kNoMembership) + kByName); },
	        "item"_a.none());
}

} // namespace kelvo
