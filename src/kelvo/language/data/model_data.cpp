// kelvo_duckdb.model_data: database tables, data frames and integer ranges as joinable sources.
#include "kelvo/language/data/model_data.hpp"
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/database/load/instants.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/database/proxy/transactions.hpp"
#include "kelvo/language/data/binders.hpp"
#include "kelvo/language/data/wrappers.hpp"
#include "kelvo/language/schema/model_access.hpp"

#include <string>
#include <vector>

namespace kelvo {

namespace {

constexpr const char *kModule = "kelvo_duckdb.model_data";

// A frame handed to SQL for one statement: registered under a name nothing else holds and
// unregistered after it, also when it fails, so no later statement reads the frame in place of a
// table of the same name.
template <class Body>
void with_registered_frame(nb::handle model, nb::handle frame, Body &&body) {
	static std::int64_t frames = 0; // process-wide: two models on one database never share one
	std::string name;
	do {
		name = "__vesk_frame_" + std::to_string(++frames);
	} while (relation_name_taken(model, name));
	nb::object con = model_con(model);
	con.attr("register")(nb::str(name.c_str()), frame_in_utc(frame));
	try {
		body(quote_identifier(name));
	} catch (...) {
		// The statement's own error is the one the caller sees.
		guard_ordinary([&] { con.attr("unregister")(nb::str(name.c_str())); }, [](nb::python_error &) {});
		throw;
	}
	con.attr("unregister")(nb::str(name.c_str()));
}

nb::object wrap(nb::handle frame, const std::string &name, nb::handle model) {
	return new_frame_wrapper(frame, nb::str(name.c_str(), name.size()), model);
}

bool base_table_exists(nb::handle model, const std::string &name) {
	nb::object rows = fetch_all(model_con(model),
	                            nb::str("SELECT 1 FROM duckdb_tables() WHERE lower(table_name) = lower(?) AND "
	                                    "schema_name = current_schema() AND database_name = current_database()"),
	                            nb::make_tuple(name));
	return nb::len(rows) > 0;
}

} // namespace

nb::object table(nb::handle model, nb::handle table_name) {
	std::string full = text_of(table_name);
	std::vector<std::string> parts;
	size_t start = 0;
	while (true) {
		size_t dot = full.find('.', start);
		parts.push_back(full.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
		if (dot == std::string::npos) {
			break;
		}
		start = dot + 1;
	}
	std::string qualified;
	for (size_t i = 0; i < parts.size(); ++i) {
		qualified += (i ? "." : "") + quote_identifier(parts[i]);
	}
	LibraryWork work(model_con(model), "Model.Table");
	nb::object frame = fetch_df(model_con(model), nb::str(("SELECT * FROM " + qualified).c_str()));
	const std::string &name = parts.back();
	// The copy goes to the default schema under the last part of the name. A table already there
	// is either the source itself, which holds these rows, or another table, whose rows, types and
	// constraints a copy would destroy: the first needs no copy, the second is refused.
	bool exists = base_table_exists(model, name);
	if (exists && parts.size() > 1) {
		raise_error(PyExc_ValueError,
		            "Table(" + nb::cast<std::string>(nb::repr(table_name)) + ") would replace the table " +
		                quote_identifier(name) +
		                " of the default schema with a copy; rename one of them or read it by that name");
	}
	if (!exists) {
		with_registered_frame(model, frame, [&](const std::string &source) {
			run_on_model(model, "CREATE TABLE " + quote_identifier(name) + " AS SELECT * FROM " + source + ";");
		});
	}
	work.done();
	return wrap(frame, name, model);
}

nb::object data(nb::handle model, nb::handle df) {
	LibraryWork work(model_con(model), "Model.data");
	std::string name = next_free_name(model, "df_", &Model::df_counter, "_df_counter");
	with_registered_frame(model, df, [&](const std::string &source) {
		run_on_model(model, "CREATE TABLE " + quote_identifier(name) + " AS SELECT * FROM " + source + ";");
	});
	work.done();
	return wrap(df, name, model);
}

nb::object range_table(nb::handle model, const std::string &select_sql) {
	LibraryWork work(model_con(model), "Model.range");
	std::string name = next_free_name(model, "vesk_range_", &Model::range_counter, "_range_counter");
	std::string quoted = quote_identifier(name);
	run_on_model(model, "CREATE TABLE " + quoted + " AS " + select_sql);
	nb::object frame = fetch_df(model_con(model), nb::str(("SELECT * FROM " + quoted).c_str()));
	work.done();
	return wrap(frame, name, model);
}

void bind_data_sources(nb::module_ &) {
	nb::module_ m = submodule(kModule);
	m.def("table", &table, "model"_a, "table_name"_a);
	m.def("data", &data, "model"_a, "df"_a);
}

} // namespace kelvo
