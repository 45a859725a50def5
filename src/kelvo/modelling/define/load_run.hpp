#pragma once
// One load (or define without filters) as one unit of writes: in a transaction of its own, or
// inside the caller's open one. Every refusal is judged before the write it guards, by statements
// that cannot fail, and the writes are made so that they cannot fail either: a load never aborts
// the caller's transaction. Inside it each write first records how to take itself back, so that a
// load refused after some writes leaves the caller's rows as they were.
#include "kelvo/common/core/python.hpp"
#include "kelvo/database/load/sql_text.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kelvo {

// A column of a table of the model's database, as DuckDB describes it.
struct TableColumn {
	std::string name, type;
	bool nullable = true;
	bool has_default = false;
};
using TableColumns = std::map<std::string, TableColumn>; // by lower-case name

// The load running on this thread, if any. Loaders called on their own (outside load_facts) find
// none: their writes are not recorded and their registrations stay in place.
class LoadRun {
public:
	LoadRun(nb::handle model, bool inside_callers_transaction);
	~LoadRun();
	LoadRun(const LoadRun &) = delete;
	LoadRun &operator=(const LoadRun &) = delete;

	static LoadRun *current();
	bool undoable() const {
		return undoable_;
	}
	// Unregisters the views the load registered and drops its undo records; errors are dropped.
	void finish();
	void note_view(const std::string &name);
	// The frame that drives one collected row (the row dict's identity), kept apart so that rows of
	// two frames never share one wrapper.
	void set_row_wrapper(nb::handle row, nb::handle wrapper);
	nb::object row_wrapper(nb::handle row) const;
	// The place of the fact being loaded among the load's facts, and the fact a collected row came
	// from: a literal row is named by it when it cannot be written.
	void set_fact(size_t position);
	size_t fact() const {
		return fact_;
	}
	void note_row(nb::handle row);
	std::optional<size_t> row_fact(nb::handle row) const;
	// The plain value a collected row's cell was rendered from, for the judgement of its column.
	void note_cell(nb::handle row, const std::string &column, nb::handle value);
	nb::object cell_value(nb::handle row, const std::string &column) const;

	// What the caller's transaction must get back if the load stops: before a write.
	void record_appended(const std::string &table);
	void record_updated(const std::string &table, const std::vector<std::string> &columns,
	                    const std::string &capture_sql);
	void record_created(const std::string &table);
	// The same for writes read off a statement's text, where `ref` is the quoted (perhaps qualified)
	// table. What a statement will do to which rows is not known beforehand, so the first write to a
	// table keeps every row it holds, and taking it back puts exactly those back: row ids play no
	// part, so two names of one table, keys that move and rows put back by a later undo never meet.
	void record_table_write(const std::string &ref);
	void record_created_at(const std::string &ref);
	// A temporary table a statement makes anew in place of one that stands: its rows, to make it from.
	void record_replaced_temp(const std::string &ref);
	// Takes the load's writes back, newest first.
	void undo();

	// The columns of a table, read once per load; forgotten when the load changes the table.
	const TableColumns &columns(const std::string &table);
	void forget_columns(const std::string &table);

private:
	struct Undo {
		enum Kind { appended, updated, created, restored, replaced } kind;
		std::string table;                 // the quoted table
		std::optional<long long> last_row; // appended: the highest row id before the write
		std::string image;                 // updated, restored, replaced: the temporary table of the old rows
		std::vector<std::string> columns;  // updated: the quoted columns it holds
	};
	std::string new_image(const std::string &select);
	nb::object model_, con_;
	bool undoable_;
	std::vector<std::string> views_;
	std::vector<Undo> undo_;
	size_t images_ = 0;
	std::unordered_map<PyObject *, nb::object> row_wrappers_;
	std::unordered_map<PyObject *, size_t> row_facts_;
	std::unordered_map<PyObject *, std::map<std::string, nb::object>> cells_;
	std::map<std::string, TableColumns> columns_;
	size_t fact_ = 0;
	LoadRun *outer_;
};

// "fact 2 of the define": the fact the load is at; "the fact" outside a load.
std::string current_fact_place();

// Runs `writes` as one transaction under the connection's statement lock, or inside the caller's
// open transaction without a COMMIT or ROLLBACK of its own. Any exception rolls the writes back
// (inside the caller's transaction: takes them back) and passes on; should the caller's
// transaction have been aborted all the same, a RuntimeError says so in its place. Edge notices
// go out after the writes, and the frames the writes registered are unregistered at the end.
void run_atomic(nb::handle model, const std::function<void()> &writes);

// The writes of a load, each recorded first when the load runs inside the caller's transaction.
// Table names are unquoted. `write_rows` adds rows to a table; `write_update` changes rows of one;
// `write_table` creates a table that may exist already.
void write_rows(nb::handle model, const std::string &table, const std::string &sql, nb::handle params = nb::handle());
struct RowUpdate {
	std::string table, alias;                              // the table, and what the statement calls it
	std::vector<std::pair<std::string, std::string>> sets; // quoted column, value
	std::string from;                                      // further relations, without FROM; may be empty
	std::string where;                                     // which rows
};
void write_update(nb::handle model, const RowUpdate &update);
void write_table(nb::handle model, const std::string &table, const std::string &create_sql);

// The columns of the model's table, for the load that runs (read afresh outside one).
const TableColumns &table_columns(nb::handle model, const std::string &table);
const TableColumn *table_column(nb::handle model, const std::string &table, const std::string &column);

// Registers the frame as "temp_df_<id>" on the model's connection and returns the name.
std::string register_frame(nb::handle model, nb::handle df);

// The SQL name a load reads a wrapper's rows from: a table wrapper's table; the table or view that
// model.data (or ref) made for a frame of this model, which holds the frame's rows in their order;
// else the frame itself, registered for this load.
std::string wrapper_source(nb::handle model, nb::handle wrapper);

// The frame and the two column names of a link's ends given as series or wrapper columns: two
// series become a frame of their own (one name twice becomes source_id, target_id).
void frame_ends(nb::handle model, nb::handle sv, nb::handle tv, nb::object &wrapper, std::string &scol,
                std::string &tcol);

// Text that sql_literal rendered (RenderedSQL), and the test for it.
nb::object rendered_sql(const std::string &text);
bool is_rendered_sql(nb::handle h);

// The quoted primary-key column of a concept.
std::string quoted_pk(nb::handle concept_obj);

// Declares "{Concept:C} has {Primitive:String:name}" on the concept and returns the member.
nb::object declare_text_member(nb::handle model, nb::handle concept_obj, nb::handle name);

// Marks the model's rules for evaluation before the next read (`datalog_dirty`).
void mark_rules_dirty(nb::handle model);

// Runs a statement on the model's connection (reads; writes go through the write functions).
nb::object run_sql(nb::handle model, const std::string &sql, nb::handle params = nb::handle());
nb::object fetch_rows(nb::handle model, const std::string &sql);
nb::object fetch_row(nb::handle model, const std::string &sql);

} // namespace kelvo
