// The incremental views' SQL surface. Every call holds the database state's mutex while it reads or
// changes the views, so DuckDB's worker threads may run chunks of one statement at once.
#include "vesk/common/error.hpp"
#include "vesk/ext/extension.hpp"
#include "vesk/fivm/views.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk {

namespace {

// The limit bind_propagate falls back on when the call has no client context or the
// vesk_fivm_max_rows option gives no value.
constexpr int64_t kDefaultMaxRows = 200000000;

// Gives no value for a NULL. DuckDB keeps short strings inside the duckdb_string_t itself, so the
// slot is taken by reference and its own address is passed on. The bytes are copied into a
// std::string, so the result outlives the chunk.
std::optional<std::string> text_at(duckdb_vector vector, idx_t row) {
	// DuckDB may hand out a null mask, which means that every row of the vector is valid; the mask
	// is tested only when there is one.
	auto *validity = duckdb_vector_get_validity(vector);
	if (validity && !duckdb_validity_row_is_valid(validity, row)) {
		return std::nullopt;
	}
	auto &value = static_cast<duckdb_string_t *>(duckdb_vector_get_data(vector))[row];
	return std::string(duckdb_string_t_data(&value), duckdb_string_t_length(value));
}

// The NULL test for arguments that are not text, such as numbers, flags and lists. Their data slot
// holds nothing meaningful for a NULL row, so callers ask here before they read it.
bool valid_at(duckdb_vector vector, idx_t row) {
	auto *validity = duckdb_vector_get_validity(vector);
	return !validity || duckdb_validity_row_is_valid(validity, row);
}

// Turns a NULL into an EngineError that names the function and the argument. The callbacks that
// use it catch the exception and set it as the function's error, so it must be called inside their
// try block.
std::string required(duckdb_vector vector, idx_t row, const char *function, const char *argument) {
	auto text = text_at(vector, row);
	if (!text) {
		throw EngineError(std::string("vesk: ") + function + ": the " + argument + " is NULL");
	}
	return *text;
}

DatabaseState &scalar_state(duckdb_function_info info) {
	return state_of(duckdb_scalar_function_get_extra_info(info));
}

// Writes one VARCHAR[] per output row. The items of all the lists lie end to end in the child
// vector, and each entry holds where its list starts and how long it is: {a, b}, {} and {c} give a
// total of 3 and the entries {0, 2}, {2, 0} and {2, 1}.
void write_lists(duckdb_vector output, const std::vector<std::vector<std::string>> &lists) {
	idx_t total = 0;
	for (const auto &l : lists) {
		total += l.size();
	}
	// The reserve can move the child's storage, so it comes before the items are written, and the
	// total is counted first to make one reserve enough.
	duckdb_list_vector_reserve(output, total);
	auto child = duckdb_list_vector_get_child(output);
	auto *entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(output));
	idx_t at = 0;
	for (idx_t i = 0; i < lists.size(); ++i) {
		entries[i] = {at, lists[i].size()};
		for (const auto &s : lists[i]) {
			duckdb_vector_assign_string_element_len(child, at++, s.data(), s.size());
		}
	}
	// The child's size is not tracked by the writes above; without this DuckDB would not know how
	// many items the lists hold.
	duckdb_list_vector_set_size(output, total);
}

// Each row applies in turn; the first refused row ends the statement with its message.
template <class Apply>
void each_row(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output, Apply &&apply) {
	// No C++ exception may pass through DuckDB's C callback, so a failure of the state, the
	// arguments or the views ends here as the function's error.
	try {
		auto &state = scalar_state(info);
		auto rows = duckdb_data_chunk_get_size(input);
		// Taken once for the whole chunk, so no other call that takes this mutex can come between
		// two of its rows. The Apply callbacks must therefore not lock the mutex themselves.
		std::lock_guard<std::mutex> lock(state.mutex());
		auto *out = static_cast<bool *>(duckdb_vector_get_data(output));
		for (idx_t i = 0; i < rows; ++i) {
			out[i] = apply(state.views(), input, i);
		}
	} catch (const std::exception &e) {
		duckdb_scalar_function_set_error(info, e.what());
	}
}

// The four arguments are read in the order of the parameters in register_fivm_functions, and a
// NULL in one of them refuses the row. C++ leaves open in which order the arg calls run, so with
// two NULLs either one may be the one named in the message.
void run_create(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	each_row(info, input, output, [](fivm::Views &views, duckdb_data_chunk in, idx_t i) {
		const char *f = "vesk_create_incremental_view_recursive";
		auto arg = [&](idx_t c, const char *what) { return required(duckdb_data_chunk_get_vector(in, c), i, f, what); };
		views.create(arg(0, "view name"), arg(1, "column list"), arg(2, "rule SQL"), arg(3, "semiring"));
		return true;
	});
}

// Adds to a view through each_row, with the view name in column 0 and the rule in column 1;
// neither may be NULL. The output is true for each row that add_rule accepted without throwing.
void run_add_rule(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	each_row(info, input, output, [](fivm::Views &views, duckdb_data_chunk in, idx_t i) {
		const char *f = "vesk_add_incremental_view_rule";
		views.add_rule(required(duckdb_data_chunk_get_vector(in, 0), i, f, "view name"),
		               required(duckdb_data_chunk_get_vector(in, 1), i, f, "rule SQL"));
		return true;
	});
}

// Passes on the table name and column list as text. This callback reads no catalog to check them;
// what it gives register_table is just what the caller wrote.
void run_register_table(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	each_row(info, input, output, [](fivm::Views &views, duckdb_data_chunk in, idx_t i) {
		const char *f = "vesk_fivm_register_table";
		views.register_table(required(duckdb_data_chunk_get_vector(in, 0), i, f, "table name"),
		                     required(duckdb_data_chunk_get_vector(in, 1), i, f, "column list"));
		return true;
	});
}

// The limit on a view's tuples, read when the call binds (where the caller's settings are seen).
void delete_limit(void *limit) {
	delete static_cast<int64_t *>(limit);
}
// Each copy of the bind data is deleted on its own by delete_limit, so a copy needs its own
// allocation; sharing the pointer would free it twice.
void *copy_limit(void *limit) {
	return new int64_t(*static_cast<int64_t *>(limit));
}

// Binds both vesk_fivm_propagate and vesk_fivm_propagate_rows. The limit is fixed here for the
// bound call, so a setting changed later counts only from the next bind.
void bind_propagate(duckdb_bind_info info) {
	int64_t limit = kDefaultMaxRows;
	duckdb_client_context context = nullptr;
	duckdb_scalar_function_get_client_context(info, &context);
	if (context) {
		duckdb_config_option_scope scope;
		duckdb_value value = duckdb_client_context_get_config_option(context, "vesk_fivm_max_rows", &scope);
		if (value) {
			limit = duckdb_get_int64(value);
			duckdb_destroy_value(&value);
		}
		// The context and the option's value are handed over to the caller, so each is destroyed
		// here once it has been read.
		duckdb_destroy_client_context(&context);
	}
	duckdb_scalar_function_set_bind_data(info, new int64_t(limit), delete_limit);
	duckdb_scalar_function_set_bind_data_copy(info, copy_limit);
}

// Serves both overloads of vesk_fivm_propagate. For each row it decodes the arguments into plain
// values and returns what Views::propagate answers, so unlike the create and register calls it can
// give false without an error.
void run_propagate(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	int64_t limit = *static_cast<const int64_t *>(duckdb_scalar_function_get_bind_data(info));
	// The overloads differ only in the trailing BOOLEAN: five columns mean it was left out, six
	// that column 5 holds it.
	bool has_flag = duckdb_data_chunk_get_column_count(input) > 5;
	each_row(info, input, output, [&](fivm::Views &views, duckdb_data_chunk in, idx_t i) {
		const char *f = "vesk_fivm_propagate";
		auto view = required(duckdb_data_chunk_get_vector(in, 0), i, f, "view name");
		auto relation = required(duckdb_data_chunk_get_vector(in, 1), i, f, "relation name");
		auto changes = duckdb_data_chunk_get_vector(in, 2);
		if (!valid_at(changes, i)) {
			throw EngineError("vesk: vesk_fivm_propagate: the change is NULL");
		}
		int64_t change = static_cast<int64_t *>(duckdb_vector_get_data(changes))[i];
		auto rows = duckdb_data_chunk_get_vector(in, 3);
		if (!valid_at(rows, i)) {
			throw EngineError("vesk: vesk_fivm_propagate: the row is NULL");
		}
		// The entry points into a child vector shared by all rows of the chunk: an entry of {4, 3}
		// means that this row's values are the child's items 4, 5 and 6.
		auto entry = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(rows))[i];
		auto child = duckdb_list_vector_get_child(rows);
		fivm::Row row;
		for (idx_t k = 0; k < entry.length; ++k) {
			// A NULL item stays in the row as no value, so the later values keep their column
			// positions.
			row.push_back(text_at(child, entry.offset + k));
		}
		// A NULL payload is not refused here, unlike the view, relation, change and row; it
		// reaches propagate as no value.
		auto payload = text_at(duckdb_data_chunk_get_vector(in, 4), i);
		bool missing_ok = false;
		if (has_flag) {
			auto flags = duckdb_data_chunk_get_vector(in, 5);
			// A NULL flag counts as false, the same as the overload without it.
			missing_ok = valid_at(flags, i) && static_cast<bool *>(duckdb_vector_get_data(flags))[i];
		}
		return views.propagate(view, relation, change, row, payload, missing_ok, limit);
	});
}

// The texts of a VARCHAR[] at `row`, NULL items as no value.
fivm::Row texts_of_list(duckdb_vector lists, idx_t row) {
	auto entry = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(lists))[row];
	auto child = duckdb_list_vector_get_child(lists);
	fivm::Row out;
	out.reserve(entry.length);
	for (idx_t k = 0; k < entry.length; ++k) {
		out.push_back(text_at(child, entry.offset + k));
	}
	return out;
}

// vesk_fivm_propagate_rows(view, relation, change, rows, payload or payloads): a statement's rows
// in one call, applied in list order as one change; gives the number of rows.
template <bool PerRow>
void run_propagate_rows(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	try {
		int64_t limit = *static_cast<const int64_t *>(duckdb_scalar_function_get_bind_data(info));
		auto &state = scalar_state(info);
		auto count = duckdb_data_chunk_get_size(input);
		const char *f = "vesk_fivm_propagate_rows";
		auto *out = static_cast<int64_t *>(duckdb_vector_get_data(output));
		for (idx_t i = 0; i < count; ++i) {
			auto view = required(duckdb_data_chunk_get_vector(input, 0), i, f, "view name");
			auto relation = required(duckdb_data_chunk_get_vector(input, 1), i, f, "relation name");
			auto changes = duckdb_data_chunk_get_vector(input, 2);
			if (!valid_at(changes, i)) {
				throw EngineError("vesk: vesk_fivm_propagate_rows: the change is NULL");
			}
			int64_t change = static_cast<int64_t *>(duckdb_vector_get_data(changes))[i];
			auto lists = duckdb_data_chunk_get_vector(input, 3);
			if (!valid_at(lists, i)) {
				throw EngineError("vesk: vesk_fivm_propagate_rows: the rows are NULL");
			}
			// Here the child is itself a list vector. An outer entry of {3, 2} selects the inner
			// lists 3 and 4, and each of those has its own entry into the text values below.
			auto entry = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(lists))[i];
			auto rows_vector = duckdb_list_vector_get_child(lists);
			std::vector<fivm::Row> rows;
			rows.reserve(entry.length);
			for (idx_t k = 0; k < entry.length; ++k) {
				if (!valid_at(rows_vector, entry.offset + k)) {
					// The message counts from one, so a NULL at k = 0 is reported as row 1.
					throw EngineError("vesk: vesk_fivm_propagate_rows: row " + std::to_string(k + 1) + " is NULL");
				}
				rows.push_back(texts_of_list(rows_vector, entry.offset + k));
			}
			auto payload_vector = duckdb_data_chunk_get_vector(input, 4);
			std::vector<fivm::Value> payloads;
			if constexpr (PerRow) {
				if (!valid_at(payload_vector, i)) {
					throw EngineError("vesk: vesk_fivm_propagate_rows: the payloads are NULL");
				}
				payloads = texts_of_list(payload_vector, i);
			} else {
				// The one payload is repeated to give each row its own: three rows with the
				// payload '2' become '2', '2', '2', and a NULL becomes three missing values. Both
				// overloads can then call the same propagate_rows.
				payloads.assign(rows.size(), text_at(payload_vector, i));
			}
			// Taken only once the arguments are decoded, and for one batch at a time, so other
			// calls need not wait while long lists are copied. Another call may therefore run
			// between two batches of a chunk, but not inside one.
			std::lock_guard<std::mutex> lock(state.mutex());
			state.views().propagate_rows(view, relation, change, rows, payloads, limit);
			out[i] = static_cast<int64_t>(rows.size());
		}
	} catch (const std::exception &e) {
		duckdb_scalar_function_set_error(info, e.what());
	}
}

// List is a template argument, so each wrapper below gives a callback of the plain signature
// DuckDB wants, with no need for further extra info. A NULL name gives an empty list, not a NULL
// or an error.
template <std::vector<std::string> (*List)(const fivm::Views &, const std::string &)>
void run_list(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	try {
		auto &state = scalar_state(info);
		auto rows = duckdb_data_chunk_get_size(input);
		auto names = duckdb_data_chunk_get_vector(input, 0);
		std::vector<std::vector<std::string>> lists;
		{
			std::lock_guard<std::mutex> lock(state.mutex());
			for (idx_t i = 0; i < rows; ++i) {
				auto name = text_at(names, i);
				lists.push_back(name ? List(state.views(), *name) : std::vector<std::string>{});
			}
		}
		write_lists(output, lists);
	} catch (const std::exception &e) {
		duckdb_scalar_function_set_error(info, e.what());
	}
}

// One list for the whole call, the same on every row: it takes no argument.
void run_read_tables(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	try {
		auto &state = scalar_state(info);
		std::vector<std::string> tables;
		{
			std::lock_guard<std::mutex> lock(state.mutex());
			tables = state.views().read_tables();
		}
		// The same table list is copied for each row, as write_lists expects one list per output
		// row even when they are equal.
		write_lists(output, std::vector<std::vector<std::string>>(duckdb_data_chunk_get_size(input), tables));
	} catch (const std::exception &e) {
		duckdb_scalar_function_set_error(info, e.what());
	}
}

// This and the two functions below bring member functions of Views to the one signature that
// run_list takes as its template argument.
std::vector<std::string> view_tables(const fivm::Views &views, const std::string &view) {
	return views.tables_of(view);
}
// Differs from all_views only in the flag given to views_for_table; the two stand behind
// vesk_fivm_boolean_views_for_table and vesk_fivm_views_for_table.
std::vector<std::string> boolean_views(const fivm::Views &views, const std::string &table) {
	return views.views_for_table(table, true);
}
std::vector<std::string> all_views(const fivm::Views &views, const std::string &table) {
	return views.views_for_table(table, false);
}

// -- vesk_fivm_view --------------------------------------------------------------------------------

enum class OutType { varchar, bigint, integer, smallint, tinyint, dbl, flt, boolean };

// The kind decides first and the declared name only refines it, so a name that is not listed falls
// back to the kind's widest or default type: an unlisted integer name becomes BIGINT, an unlisted
// floating name FLOAT. Text columns become VARCHAR.
OutType out_type(const fivm::Column &c) {
	// Drops a parameter part, so 'VARCHAR(20)' becomes 'VARCHAR'. Without a parenthesis find gives
	// npos, and substr then keeps the whole name.
	std::string base = c.type.substr(0, c.type.find('('));
	switch (c.kind) {
	case fivm::ValueKind::integer:
		if (base == "INTEGER" || base == "INT" || base == "INT4" || base == "SIGNED") {
			return OutType::integer;
		}
		if (base == "SMALLINT" || base == "INT2" || base == "SHORT") {
			return OutType::smallint;
		}
		if (base == "TINYINT" || base == "INT1") {
			return OutType::tinyint;
		}
		return OutType::bigint;
	case fivm::ValueKind::floating:
		return base == "DOUBLE" || base == "FLOAT8" ? OutType::dbl : OutType::flt;
	case fivm::ValueKind::boolean:
		return OutType::boolean;
	case fivm::ValueKind::text:
		break;
	}
	return OutType::varchar;
}

duckdb_type duckdb_type_of(OutType t) {
	switch (t) {
	case OutType::bigint:
		return DUCKDB_TYPE_BIGINT;
	case OutType::integer:
		return DUCKDB_TYPE_INTEGER;
	case OutType::smallint:
		return DUCKDB_TYPE_SMALLINT;
	case OutType::tinyint:
		return DUCKDB_TYPE_TINYINT;
	case OutType::dbl:
		return DUCKDB_TYPE_DOUBLE;
	case OutType::flt:
		return DUCKDB_TYPE_FLOAT;
	case OutType::boolean:
		return DUCKDB_TYPE_BOOLEAN;
	case OutType::varchar:
		break;
	}
	return DUCKDB_TYPE_VARCHAR;
}

// What bind_view settles for one statement and init_view and run_view read. The types stand in the
// view's column order; the extra last column, payload or change, is not among them.
struct ViewBind {
	std::string view;
	std::vector<OutType> types;
	bool weighted = false;
	bool changes = false; // vesk_fivm_view_changes: the rows that came and went, with a change column
};

// The progress of one scan. init_view fills the contents under the lock; run_view then reads them
// without it and moves next forward from one output chunk to the next.
struct ViewScan {
	fivm::Views::Contents contents;
	size_t next = 0;
};

// Declares the result columns from the view's present shape: its own columns first, then one more,
// which is BIGINT for changes, DOUBLE for a weighted view and BOOLEAN otherwise. run_view relies
// on this order and on these types.
template <bool Changes>
void bind_view(duckdb_bind_info info) {
	try {
		auto &state = state_of(duckdb_bind_get_extra_info(info));
		const char *function = Changes ? "vesk_fivm_view_changes" : "vesk_fivm_view";
		duckdb_value arg = duckdb_bind_get_parameter(info, 0);
		if (duckdb_is_null_value(arg)) {
			duckdb_destroy_value(&arg);
			throw EngineError(std::string("vesk: ") + function + ": the view name is NULL");
		}
		// The text belongs to the caller, so it is copied into the bind data and then released
		// with duckdb_free; the parameter value is destroyed apart from it.
		char *name = duckdb_get_varchar(arg);
		auto bind = std::make_unique<ViewBind>();
		bind->changes = Changes;
		bind->view = name;
		duckdb_free(name);
		duckdb_destroy_value(&arg);
		fivm::Views::Contents shape;
		{
			std::lock_guard<std::mutex> lock(state.mutex());
			shape = state.views().shape(bind->view);
		}
		for (const auto &c : shape.columns) {
			OutType t = out_type(c);
			bind->types.push_back(t);
			auto logical = duckdb_create_logical_type(duckdb_type_of(t));
			duckdb_bind_add_result_column(info, c.name.c_str(), logical);
			duckdb_destroy_logical_type(&logical);
		}
		bind->weighted = shape.semiring != fivm::Semiring::boolean;
		if (Changes && bind->weighted) {
			throw EngineError(std::string("vesk: ") + function + ": F-IVM view '" + bind->view +
			                  "' is weighted; only a Boolean view keeps a record of its changes");
		}
		auto payload = Changes ? duckdb_create_logical_type(DUCKDB_TYPE_BIGINT)
		                       : duckdb_create_logical_type(bind->weighted ? DUCKDB_TYPE_DOUBLE : DUCKDB_TYPE_BOOLEAN);
		duckdb_bind_add_result_column(info, Changes ? "change" : "payload", payload);
		duckdb_destroy_logical_type(&payload);
		// From here on DuckDB owns the bind data and frees it through the callback. Until this
		// line the unique_ptr frees it when something above throws.
		duckdb_bind_set_bind_data(info, bind.release(), [](void *b) { delete static_cast<ViewBind *>(b); });
	} catch (const std::exception &e) {
		duckdb_bind_set_error(info, e.what());
	}
}

// Shared by both table functions; bind.changes tells which of them runs. Plain contents are only
// read, while take_changes also alters the state, so a statement that is merely bound takes
// nothing.
void init_view(duckdb_init_info info) {
	try {
		auto &state = state_of(duckdb_init_get_extra_info(info));
		auto &bind = *static_cast<ViewBind *>(duckdb_init_get_bind_data(info));
		auto scan = std::make_unique<ViewScan>();
		{
			std::lock_guard<std::mutex> lock(state.mutex());
			// The record is taken when the scan starts: what the statement reads is gone from it.
			scan->contents = bind.changes ? state.views().take_changes(bind.view) : state.views().contents(bind.view);
		}
		// The mutex is free between bind and init, so the view may have been replaced meanwhile.
		// run_view walks each row by the bound width; with another number of columns it would read
		// past the row or leave values out.
		if (scan->contents.columns.size() != bind.types.size()) {
			throw EngineError("vesk: F-IVM view '" + bind.view + "' changed its columns since the statement bound");
		}
		duckdb_init_set_init_data(info, scan.release(), [](void *s) { delete static_cast<ViewScan *>(s); });
	} catch (const std::exception &e) {
		duckdb_init_set_error(info, e.what());
	}
}

// Stores a value that the views keep as text into a typed vector. NULLs do not come here; run_view
// marks them itself. Numbers are parsed from their text, and a boolean is true only for exactly
// 'true'.
void write_value(duckdb_vector vector, OutType type, idx_t at, const std::string &text) {
	void *data = duckdb_vector_get_data(vector);
	switch (type) {
	case OutType::varchar:
		// Text cannot be written as a plain array element: DuckDB has to copy the bytes into
		// memory that the vector owns.
		duckdb_vector_assign_string_element_len(vector, at, text.data(), text.size());
		return;
	case OutType::bigint:
		static_cast<int64_t *>(data)[at] = std::stoll(text);
		return;
	case OutType::integer:
		static_cast<int32_t *>(data)[at] = static_cast<int32_t>(std::stoll(text));
		return;
	case OutType::smallint:
		static_cast<int16_t *>(data)[at] = static_cast<int16_t>(std::stoll(text));
		return;
	case OutType::tinyint:
		static_cast<int8_t *>(data)[at] = static_cast<int8_t>(std::stoll(text));
		return;
	case OutType::dbl:
		static_cast<double *>(data)[at] = std::stod(text);
		return;
	case OutType::flt:
		static_cast<float *>(data)[at] = std::stof(text);
		return;
	case OutType::boolean:
		static_cast<bool *>(data)[at] = text == "true";
		return;
	}
}

// Fills one chunk per call until the rows run out; a chunk of size 0 tells DuckDB that the scan is
// over. With vectors of 2048, a view of 5000 rows comes as 2048, 2048 and 904 rows, then 0.
void run_view(duckdb_function_info info, duckdb_data_chunk output) {
	auto &bind = *static_cast<ViewBind *>(duckdb_function_get_bind_data(info));
	auto &scan = *static_cast<ViewScan *>(duckdb_function_get_init_data(info));
	const idx_t capacity = duckdb_vector_size();
	const auto &rows = scan.contents.rows;
	idx_t count = 0;
	auto width = bind.types.size();
	for (; count < capacity && scan.next < rows.size(); ++count, ++scan.next) {
		const auto &row = rows[scan.next];
		for (size_t c = 0; c < width; ++c) {
			auto vector = duckdb_data_chunk_get_vector(output, c);
			if (row[c]) {
				write_value(vector, bind.types[c], count, *row[c]);
			} else {
				// A vector may have no mask yet, so it is created before it is fetched; otherwise
				// the pointer could be null.
				duckdb_vector_ensure_validity_writable(vector);
				duckdb_validity_set_row_invalid(duckdb_vector_get_validity(vector), count);
			}
		}
		// The extra column follows the view's own, so its index equals their number. The changes
		// and payloads run parallel to the rows and are read at the same scan.next; a Boolean view
		// has just true for each row it holds.
		auto payload = duckdb_data_chunk_get_vector(output, width);
		if (bind.changes) {
			static_cast<int64_t *>(duckdb_vector_get_data(payload))[count] = scan.contents.changes[scan.next];
		} else if (bind.weighted) {
			static_cast<double *>(duckdb_vector_get_data(payload))[count] = scan.contents.payloads[scan.next];
		} else {
			static_cast<bool *>(duckdb_vector_get_data(payload))[count] = true;
		}
	}
	duckdb_data_chunk_set_size(output, count);
}

// -- registration ------------------------------------------------------------------------------------

duckdb_logical_type varchar() {
	return duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
}
// The list type keeps its own copy of the child type, so the child is destroyed here and only the
// list type passes to the caller.
duckdb_logical_type varchar_list() {
	auto child = varchar();
	auto type = duckdb_create_list_type(child);
	duckdb_destroy_logical_type(&child);
	return type;
}

bool register_propagate(duckdb_connection con, const DatabaseStatePtr &state) {
	// Builds new logical types on each call. make_state_scalar takes over those it is given, so
	// the two overloads must not share them.
	auto params = [](bool flag) {
		std::vector<duckdb_logical_type> p{varchar(), varchar(), duckdb_create_logical_type(DUCKDB_TYPE_BIGINT),
		                                   varchar_list(), varchar()};
		if (flag) {
			p.push_back(duckdb_create_logical_type(DUCKDB_TYPE_BOOLEAN));
		}
		return p;
	};
	auto boolean = [] { return duckdb_create_logical_type(DUCKDB_TYPE_BOOLEAN); };
	return register_scalar_set(
	    con, "vesk_fivm_propagate",
	    {make_state_scalar("vesk_fivm_propagate", params(false), boolean(), run_propagate, state, bind_propagate),
		 make_state_scalar("vesk_fivm_propagate", params(true), boolean(), run_propagate, state, bind_propagate)});
}

bool register_propagate_rows(duckdb_connection con, const DatabaseStatePtr &state) {
	// Gives VARCHAR[][] for the rows and either VARCHAR or VARCHAR[] for the payload. That last
	// type is how DuckDB chooses the overload, so it has to match the PerRow argument of the
	// callback registered with it.
	auto params = [](bool per_row) {
		auto rows = varchar_list();
		auto list_of_rows = duckdb_create_list_type(rows);
		duckdb_destroy_logical_type(&rows);
		return std::vector<duckdb_logical_type>{varchar(), varchar(), duckdb_create_logical_type(DUCKDB_TYPE_BIGINT),
		                                        list_of_rows, per_row ? varchar_list() : varchar()};
	};
	auto bigint = [] { return duckdb_create_logical_type(DUCKDB_TYPE_BIGINT); };
	const char *name = "vesk_fivm_propagate_rows";
	return register_scalar_set(
	    con, name,
	    {make_state_scalar(name, params(false), bigint(), run_propagate_rows<false>, state, bind_propagate),
		 make_state_scalar(name, params(true), bigint(), run_propagate_rows<true>, state, bind_propagate)});
}

template <bool Changes>
bool register_view_function(duckdb_connection con, const DatabaseStatePtr &state) {
	// Each registration gets a state handle of its own, which delete_state_handle frees with the
	// function. Only the bind callback differs between the two functions; it records the choice in
	// ViewBind::changes for the shared init and run.
	return register_table_function(con, {Changes ? "vesk_fivm_view_changes" : "vesk_fivm_view",
	                                     {varchar()},
	                                     new_state_handle(state),
	                                     delete_state_handle,
	                                     bind_view<Changes>,
	                                     init_view,
	                                     run_view});
}

} // namespace

bool register_fivm_functions(duckdb_connection con, duckdb_extension_info info, duckdb_extension_access *access,
                             const DatabaseStatePtr &state) {
	auto boolean = [] { return duckdb_create_logical_type(DUCKDB_TYPE_BOOLEAN); };
	// The && chain stops at the first registration that DuckDB refuses, so the later ones are not
	// tried, and a single error is set for the whole group.
	bool ok =
	    register_scalar(con, make_state_scalar("vesk_create_incremental_view_recursive",
		                                       {varchar(), varchar(), varchar(), varchar()}, boolean(), run_create,
		                                       state)) &&
	    register_scalar(con, make_state_scalar("vesk_add_incremental_view_rule", {varchar(), varchar()}, boolean(),
		                                       run_add_rule, state)) &&
	    register_scalar(con, make_state_scalar("vesk_fivm_register_table", {varchar(), varchar()}, boolean(),
		                                       run_register_table, state)) &&
	    register_scalar(con, make_state_scalar("vesk_fivm_view_tables", {varchar()}, varchar_list(),
		                                       run_list<view_tables>, state)) &&
	    register_scalar(con, make_state_scalar("vesk_fivm_boolean_views_for_table", {varchar()}, varchar_list(),
		                                       run_list<boolean_views>, state)) &&
	    register_scalar(con, make_state_scalar("vesk_fivm_views_for_table", {varchar()}, varchar_list(),
		                                       run_list<all_views>, state)) &&
	    register_scalar(con, make_state_scalar("vesk_fivm_read_tables", {}, varchar_list(), run_read_tables, state)) &&
	    register_propagate(con, state) && register_propagate_rows(con, state) &&
	    register_view_function<false>(con, state) && register_view_function<true>(con, state);
	if (!ok) {
		access->set_error(info, "vesk: could not register the incremental-view functions");
	}
	return ok;
}

} // namespace vesk
