#pragma once
// What one load shares between its loaders: the frames it registered as views (removed when the
// load ends), the driving frame of each collected row, and the small readers of fact shapes.
#include "kelvo/core/python.hpp"

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kelvo {

// The load running on this thread, if any. Loaders called on their own (outside load_facts) find
// none and leave their registrations in place.
class LoadRun {
public:
	explicit LoadRun(nb::handle con);
	~LoadRun();
	LoadRun(const LoadRun &) = delete;
	LoadRun &operator=(const LoadRun &) = delete;

	static LoadRun *current();
	// Unregisters every view the load registered; errors of the unregistration are dropped.
	void drop_views();
	void note_view(const std::string &name);
	// The frame that drives one collected row (the row dict's identity), kept apart so that rows of
	// two frames never share one wrapper.
	void set_row_wrapper(nb::handle row, nb::handle wrapper);
	nb::object row_wrapper(nb::handle row) const;
	// The place of the fact being loaded among the load's facts, and the fact a collected row came
	// from: a literal row is named by it when it cannot be written.
	void set_fact(size_t position);
	void note_row(nb::handle row);
	std::optional<size_t> row_fact(nb::handle row) const;
	// What names the place of a failed statement: run after the rollback, it may raise an error
	// that says which row and value failed in place of the database's own.
	void set_diagnosis(std::function<void()> diagnose);
	void diagnose();

private:
	nb::object con_;
	std::vector<std::string> views_;
	std::unordered_map<PyObject *, nb::object> row_wrappers_;
	std::unordered_map<PyObject *, size_t> row_facts_;
	size_t fact_ = 0;
	std::function<void()> diagnosis_;
	LoadRun *outer_;
};

// Re-raises `original` (a database error) as a new instance of its own class carrying `message`,
// the original as its cause.
[[noreturn]] void raise_named(const nb::python_error &original, const std::string &message);

// Runs `writes` as one transaction under the connection's statement lock, or inside the caller's
// open transaction without a COMMIT or ROLLBACK of its own. Any exception rolls the writes back and
// passes on; `diagnose`, when given, then runs (after the rollback, so it may read the tables as
// they were) and may raise a better error in its place. Edge notices go out after the COMMIT, and
// the frames the writes registered are unregistered at the end.
void run_atomic(nb::handle model, const std::function<void()> &writes, const std::function<void()> &diagnose = nullptr);

// Registers the frame as "temp_df_<id>" on the model's connection and returns the name.
std::string register_frame(nb::handle model, nb::handle df);

// The SQL name a load reads a wrapper's rows from: a table wrapper's table; the table or view that
// model.data (or ref) made for a frame of this model, which holds the frame's rows in their order;
// else the frame itself, registered for this load.
std::string wrapper_source(nb::handle model, nb::handle wrapper);
bool is_table_wrapper(nb::handle wrapper);

// The class of `h` is named exactly `name` (subclasses of another name do not match).
bool fact_class_named(nb::handle h, const char *name);
// The non-empty `lookup_fields` of a concept reference made by a look-up; invalid otherwise.
nb::object lookup_fields_of(nb::handle h);
// The first value of a look-up's fields; invalid when `h` is no look-up.
nb::object first_lookup_value(nb::handle h);
// A column of a wrapped frame or table: the wrapper, invalid for anything else.
nb::object wrapper_of(nb::handle h);
bool is_series(nb::handle h);
// The frame and the two column names of a link's ends given as series or wrapper columns: two
// series become a frame of their own (one name twice becomes source_id, target_id).
void frame_ends(nb::handle model, nb::handle sv, nb::handle tv, nb::object &wrapper, std::string &scol,
                std::string &tcol);

// Text that sql_literal rendered (RenderedSQL), and the test for it.
nb::object rendered_sql(const std::string &text);
bool is_rendered_sql(nb::handle h);

// The member of a concept named `name`, or None.
nb::object concept_member(nb::handle concept_obj, nb::handle name);
// A member's column: its `column_name` when set, else `fallback`.
std::string member_column(nb::handle member, nb::handle fallback);
// The concept's name and table name as text.
std::string concept_name_of(nb::handle concept_obj);
std::string table_of(nb::handle concept_obj);
// The quoted primary-key column of a concept.
std::string quoted_pk(nb::handle concept_obj);

// Declares "{Concept:C} has {Primitive:String:name}" on the concept and returns the member.
nb::object declare_text_member(nb::handle model, nb::handle concept_obj, nb::handle name);

// Runs a statement on the model's connection.
nb::object run_sql(nb::handle model, const std::string &sql, nb::handle params = nb::handle());

} // namespace kelvo
