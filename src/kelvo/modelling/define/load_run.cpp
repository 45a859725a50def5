/*
 * Runs a batch of writes as one unit and keeps the state needed to take it back. run_atomic opens
 * a transaction, or joins the caller's, and puts a LoadRun in a thread-local slot, where
 * write_rows, write_update and write_table find it without being handed it. When the run is
 * undoable they add an undo record before their statement, and undo() works through those records
 * if the batch fails. The same object caches table columns, keeps notes on rows by the identity of
 * their Python object, and lists the views that finish() unregisters. The remaining helpers turn
 * wrappers into SQL sources and run statements on the model's connection.
 */
#include "kelvo/modelling/define/load_run.hpp"
#include "kelvo/database/load/instants.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/interrupts.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/database/load/loader_helpers.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/database/proxy/transactions.hpp"
#include "kelvo/language/data/wrappers.hpp"
#include "kelvo/language/schema/key_column.hpp"
#include "kelvo/language/schema/model_access.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/modelling/define/fact_fields.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

namespace kelvo {

namespace {

// The innermost run on this thread. A LoadRun saves the one it finds in outer_ and puts it back on
// destruction, so runs have to nest like scopes.
thread_local LoadRun *current_run = nullptr;

// A column type the judgements may write into SQL text: a type name, or a list of one; empty for
// any other (a STRUCT's field names are the table author's), whose cells are not judged.
std::string checked_type(const std::string &type) {
	std::string base = type;
	// List suffixes are peeled off before the check: INTEGER[][] is judged as INTEGER, while the
	// text returned keeps its suffixes.
	while (base.size() > 2 && base.compare(base.size() - 2, 2, "[]") == 0) {
		base.resize(base.size() - 2);
	}
	bool valid = true;
	// The validator refuses by raising; here an ordinary error only clears the flag, so an unusual
	// column type does not stop the load.
	guard_ordinary([&] { validate_sql_type_name(py_text(base)); }, [&](nb::python_error &) { valid = false; });
	return valid ? type : std::string();
}

// The catalog query is limited to the current database and schema, so that a table of the same
// name elsewhere adds no columns. An unknown table gives an empty map, not an error.
TableColumns read_columns(nb::handle model, const std::string &table) {
	nb::object info = fetch_all(model_con(model),
	                            nb::str("SELECT column_name, data_type, is_nullable, column_default IS NOT NULL FROM "
	                                    "duckdb_columns() WHERE table_name = ? AND database_name = current_database() "
	                                    "AND schema_name = current_schema()"),
	                            nb::make_tuple(py_text(table)));
	TableColumns out;
	for (nb::handle r : info) {
		std::string name = text_of(r[0]);
		// DuckDB matches identifiers without regard to case, hence the lower-case key; the value
		// keeps the name as declared.
		out[lower_ascii(name)] =
		    TableColumn{name, checked_type(text_of(r[1])), nb::cast<bool>(r[2]), nb::cast<bool>(r[3])};
	}
	return out;
}

} // namespace

// Undo records are needed only inside the caller's transaction; in one of its own, ROLLBACK does
// that work. The initializer reads current_run into outer_ before the body replaces it.
LoadRun::LoadRun(nb::handle model, bool inside_callers_transaction)
    : model_(nb::borrow(model)), con_(model_con(model)), undoable_(inside_callers_transaction), outer_(current_run) {
	current_run = this;
}

// Only the thread's slot is restored here. Views and undo images are released by finish(), which
// has to be called separately.
LoadRun::~LoadRun() {
	current_run = outer_;
}

LoadRun *LoadRun::current() {
	return current_run;
}

void LoadRun::note_view(const std::string &name) {
	if (std::find(views_.begin(), views_.end(), name) == views_.end()) {
		views_.push_back(name);
	}
}

void LoadRun::finish() {
	// Moving the list out leaves the member empty, so a second finish() finds nothing to repeat.
	std::vector<std::string> views = std::move(views_);
	for (const std::string &v : views) {
		// A view that cannot be unregistered (a closed connection) has nothing left to clean.
		guard_ordinary([&] { con_.attr("unregister")(py_text(v)); }, [](nb::python_error &) {});
	}
	std::vector<Undo> undo = std::move(undo_);
	for (const Undo &u : undo) {
		// Appended and created records carry no image, so there is no table to drop for them.
		if (!u.image.empty()) {
			// A temporary table left behind goes with the connection.
			guard_ordinary([&] { run_sql(model_, "DROP TABLE IF EXISTS " + u.image); }, [](nb::python_error &) {});
		}
	}
}

void LoadRun::set_fact(size_t position) {
	fact_ = position;
}

void LoadRun::note_row(nb::handle row) {
	// emplace keeps the first fact noted for a row. The key is the row's address, held without a
	// reference, so lookups are right only while the row object lives.
	row_facts_.emplace(row.ptr(), fact_);
}

std::optional<size_t> LoadRun::row_fact(nb::handle row) const {
	auto it = row_facts_.find(row.ptr());
	return it == row_facts_.end() ? std::nullopt : std::optional<size_t>(it->second);
}

void LoadRun::note_cell(nb::handle row, const std::string &column, nb::handle value) {
	cells_[row.ptr()][column] = nb::borrow(value);
}

// Returns an invalid object when nothing was noted, which differs from a noted Python None; test
// it with is_valid().
nb::object LoadRun::cell_value(nb::handle row, const std::string &column) const {
	auto it = cells_.find(row.ptr());
	if (it == cells_.end()) {
		return nb::object();
	}
	auto cell = it->second.find(column);
	return cell == it->second.end() ? nb::object() : cell->second;
}

void LoadRun::set_row_wrapper(nb::handle row, nb::handle wrapper) {
	// Unlike note_row, a later call for the same row replaces the earlier wrapper.
	row_wrappers_[row.ptr()] = nb::borrow(wrapper);
}

nb::object LoadRun::row_wrapper(nb::handle row) const {
	auto it = row_wrappers_.find(row.ptr());
	return it == row_wrappers_.end() ? nb::object() : it->second;
}

namespace {

long long last_row(nb::handle model, const std::string &ref) {
	// Rows a statement appends get row ids above every one the table holds before it.
	nb::object last = fetch_row(model, "SELECT max(rowid) FROM " + ref)[0];
	// An empty table gives -1, which is below the first row id, 0.
	return last.is_none() ? -1 : nb::cast<long long>(last);
}

} // namespace

std::string LoadRun::new_image(const std::string &select) {
	// The run's address and a counter make the name, so two images of one run, or those of nested
	// runs, do not collide.
	std::string image = quote_identifier("kelvo_undo_" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + "_" +
	                                     std::to_string(images_++));
	run_sql(model_, "CREATE TEMP TABLE " + image + " AS " + select);
	return image;
}

void LoadRun::record_appended(const std::string &table) {
	std::string q = quote_identifier(table);
	// The highest row id is read at this moment, so the call has to come before the insert.
	undo_.push_back({Undo::appended, q, last_row(model_, q), "", {}});
}

void LoadRun::record_updated(const std::string &table, const std::vector<std::string> &columns,
                             const std::string &capture_sql) {
	// The capture must yield the row id as kelvo_row and the listed columns under their own names,
	// because undo() joins and assigns by those names.
	undo_.push_back({Undo::updated, quote_identifier(table), std::nullopt, new_image(capture_sql), columns});
}

void LoadRun::record_created(const std::string &table) {
	record_created_at(quote_identifier(table));
}

void LoadRun::record_created_at(const std::string &ref) {
	undo_.push_back({Undo::created, ref, std::nullopt, "", {}});
}

void LoadRun::record_table_write(const std::string &ref) {
	for (const Undo &u : undo_) {
		// An appended or updated record covers only part of the table, so it does not spare the
		// full copy.
		if (u.table == ref && u.kind != Undo::appended && u.kind != Undo::updated) {
			return; // made by the run, or kept whole already
		}
	}
	undo_.push_back({Undo::restored, ref, std::nullopt, new_image("SELECT * FROM " + ref), {}});
}

void LoadRun::record_replaced_temp(const std::string &ref) {
	undo_.push_back({Undo::replaced, ref, std::nullopt, new_image("SELECT * FROM " + ref), {}});
}

void LoadRun::undo() {
	// Each record describes the state just before its own write, so later writes must be gone
	// first. For a table created and then filled, the rows are deleted and then the table is
	// dropped.
	for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
		const std::string &q = it->table;
		switch (it->kind) {
		case Undo::appended:
			// With a last_row of 41, rows 42 and up are deleted; with -1 the table is emptied.
			run_sql(model_, "DELETE FROM " + q + " WHERE rowid > " + std::to_string(*it->last_row));
			break;
		case Undo::updated: {
			std::vector<std::string> sets;
			for (const std::string &c : it->columns) {
				// The column names were quoted when recorded, so they go into the SQL as they are.
				sets.push_back(c + " = kelvo_old." + c);
			}
			run_sql(model_, "UPDATE " + q + " SET " + join_sql(sets, ", ") + " FROM " + it->image +
			                    " AS kelvo_old WHERE " + q + ".rowid = kelvo_old.kelvo_row");
			break;
		}
		case Undo::created:
			run_sql(model_, "DROP TABLE IF EXISTS " + q);
			break;
		case Undo::restored:
			// Whatever the writes did to the rows and their row ids, the rows go back as they were.
			run_sql(model_, "DELETE FROM " + q);
			run_sql(model_, "INSERT INTO " + q + " SELECT * FROM " + it->image);
			break;
		case Undo::replaced:
			run_sql(model_, "CREATE OR REPLACE TEMP TABLE " + q + " AS SELECT * FROM " + it->image);
			break;
		}
	}
}

// The reference stays valid while other tables are added to the map, but not past forget_columns
// for the same table.
const TableColumns &LoadRun::columns(const std::string &table) {
	auto it = columns_.find(table);
	if (it == columns_.end()) {
		it = columns_.emplace(table, read_columns(model_, table)).first;
	}
	return it->second;
}

void LoadRun::forget_columns(const std::string &table) {
	columns_.erase(table);
}

const TableColumns &table_columns(nb::handle model, const std::string &table) {
	if (LoadRun *run = LoadRun::current()) {
		return run->columns(table);
	}
	// Outside a run there is no cache to point into, so the result lives in one slot per thread.
	// The next call on the thread overwrites it: copy what you need before asking about another
	// table.
	thread_local TableColumns fresh;
	fresh = read_columns(model, table);
	return fresh;
}

// Returns nullptr for a column the table lacks. The pointer leads into the map table_columns
// returned and lives no longer than that map's contents.
const TableColumn *table_column(nb::handle model, const std::string &table, const std::string &column) {
	const TableColumns &columns = table_columns(model, table);
	auto it = columns.find(lower_ascii(column));
	return it == columns.end() ? nullptr : &it->second;
}

void write_rows(nb::handle model, const std::string &table, const std::string &sql, nb::handle params) {
	LoadRun *run = LoadRun::current();
	if (run && run->undoable()) {
		run->record_appended(table);
	}
	run_sql(model, sql, params);
}

void write_update(nb::handle model, const RowUpdate &u) {
	std::string q = quote_identifier(u.table);
	// Once a statement gives the table an alias, its columns and row id have to be reached through
	// the alias.
	std::string named = u.alias.empty() ? q : quote_identifier(u.alias);
	std::string from = u.from.empty() ? std::string() : " FROM " + u.from;
	LoadRun *run = LoadRun::current();
	if (run && run->undoable()) {
		std::vector<std::string> columns, kept;
		for (auto &[column, value] : u.sets) {
			columns.push_back(column);
			kept.push_back(named + "." + column);
		}
		// The capture uses the update's own FROM and WHERE, so it saves the rows about to change.
		// DISTINCT matters when a join matches a row more than once: row 7 matched by two source
		// rows is saved once, since the selected values all come from the target.
		run->record_updated(u.table, columns,
		                    "SELECT DISTINCT " + named + ".rowid AS kelvo_row, " + join_sql(kept, ", ") + " FROM " + q +
		                        (u.alias.empty() ? "" : " AS " + named) + (u.from.empty() ? "" : ", " + u.from) +
		                        " WHERE " + u.where);
	}
	std::vector<std::string> sets;
	for (auto &[column, value] : u.sets) {
		sets.push_back(column + " = " + value);
	}
	run_sql(model, "UPDATE " + q + (u.alias.empty() ? "" : " AS " + named) + " SET " + join_sql(sets, ", ") + from +
	                   " WHERE " + u.where);
}

void write_table(nb::handle model, const std::string &table, const std::string &create_sql) {
	LoadRun *run = LoadRun::current();
	// If the name is taken, the relation was there before this write and must survive an undo, so
	// no record is made.
	if (run && run->undoable() && !relation_name_taken(model, table)) {
		run->record_created(table);
	}
	run_sql(model, create_sql);
	// An earlier lookup may have cached an empty map for the table, so it is dropped even when the
	// run is not undoable.
	if (run) {
		run->forget_columns(table);
	}
}

std::string current_fact_place() {
	LoadRun *run = LoadRun::current();
	// Positions count from 0, so the third fact reads "fact 2 of the define".
	return run ? "fact " + std::to_string(run->fact()) + " of the define" : std::string("the fact");
}

void run_atomic(nb::handle model, const std::function<void()> &writes) {
	nb::object con = model_con(model);
	// The hold comes before the transaction test and lasts to the end of the function, so the
	// test, BEGIN and the writes fall under one lock.
	StatementHold hold(con);
	UtcSession utc(con);
	bool own = !in_transaction(con);
	TransactionWatch watch(con);
	// Inside the caller's transaction an interrupted statement would abort it: Ctrl-C stops the load
	// at a statement's end instead, where it can take back what it wrote.
	std::optional<HeldInterrupts> held;
	if (own) {
		con.attr("execute")("BEGIN");
	} else {
		held.emplace(HeldInterrupts::Stop::between_statements);
	}
	LoadRun run(model, !own);
	EdgeSyncDeferral edges;
	try {
		writes();
		if (held) {
			held->release(); // a signal after the last statement stops the load all the same
		}
		if (own) {
			con.attr("execute")("COMMIT");
		}
	} catch (nb::python_error &e) {
		if (own) {
			// An error from ROLLBACK is dropped so that the caller sees the one that stopped the
			// load.
			guard_ordinary([&] { con.attr("execute")("ROLLBACK"); }, [](nb::python_error &) {});
		} else if (!is_ordinary(e)) {
			// An interrupt: what was written is taken back, and the interrupt goes on as it came.
			if (!watch.aborted_since()) {
				guard_ordinary([&] { run.undo(); }, [](nb::python_error &) {});
			}
			run.finish();
			throw;
		} else if (!watch.aborted_since()) {
			std::string failed;
			guard_ordinary([&] { run.undo(); }, [&](nb::python_error &u) { failed = error_text(u); });
			// The rows may now be only partly restored, which the first error does not tell. A
			// RuntimeError chained to it takes its place and asks for a ROLLBACK.
			if (!failed.empty()) {
				run.finish();
				raise_from(e, PyExc_RuntimeError, "%s",
				           ("vesk: a load refused inside the caller's open transaction could not take back what it "
				            "had written (" +
				            failed + "); ROLLBACK, then retry.")
				               .c_str());
			}
		}
		run.finish();
		if (!own && watch.aborted_since()) {
			raise_from(e, PyExc_RuntimeError, "%s", TransactionWatch::aborted_text("a load of facts").c_str());
		}
		throw;
	} catch (...) {
		if (own) {
			guard_ordinary([&] { con.attr("execute")("ROLLBACK"); }, [](nb::python_error &) {});
		} else {
			// A C++ failure between two statements: what was written is taken back all the same.
			guard_ordinary([&] { run.undo(); }, [](nb::python_error &) {});
		}
		run.finish();
		throw;
	}
	// The edges read the load's frames: they are sent before the views go, whole, the load being in.
	HeldInterrupts sending;
	// Reached only when the writes have succeeded and, in a transaction of its own, after COMMIT.
	edges.run(model);
	run.finish();
	// Signals are let through only after finish(), so an interrupt cannot leave the views
	// registered.
	sending.release();
}

std::string register_frame(nb::handle model, nb::handle df) {
	// The name comes from the frame's address, so registering one frame again reuses its name, and
	// note_view keeps it once.
	std::string name = "temp_df_" + std::to_string(reinterpret_cast<std::uintptr_t>(df.ptr()));
	model_con(model).attr("register")(py_text(name), df);
	if (LoadRun *run = LoadRun::current()) {
		run->note_view(name);
	}
	return name;
}

namespace {

// Quotes each part between dots on its own, so main.people becomes a schema and a table rather
// than one odd name. A dot is always taken as a separator.
std::string table_reference(const std::string &text) {
	std::string out;
	size_t start = 0;
	while (true) {
		size_t dot = text.find('.', start);
		out += quote_identifier(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
		if (dot == std::string::npos) {
			return out;
		}
		out += ".";
		start = dot + 1;
	}
}

} // namespace

std::string wrapper_source(nb::handle model, nb::handle wrapper) {
	if (is_table_wrapper(wrapper)) {
		return table_reference(text_of(nb::cast<TableWrapper &>(wrapper).name));
	}
	if (nb::isinstance<DataFrameWrapper>(wrapper)) {
		// Scanning the copy is cheaper than converting the frame's columns once more; a wrapper made
		// by hand may name no relation at all, and then the frame is read.
		auto &w = nb::cast<DataFrameWrapper &>(wrapper);
		// The name is used only if the wrapper belongs to this very model object and the relation
		// still exists on its connection.
		if (w.model.is(model) && nb::isinstance<nb::str>(w.wrapper_name) &&
		    relation_name_taken(model, text_of(w.wrapper_name))) {
			return quote_identifier(text_of(w.wrapper_name));
		}
	}
	return register_frame(model, wrapper_frame(wrapper));
}

nb::object rendered_sql(const std::string &text) {
	return module_attr("kelvo_duckdb.loader_helpers", "RenderedSQL")(py_text(text));
}

bool is_rendered_sql(nb::handle h) {
	return nb::isinstance(h, module_attr("kelvo_duckdb.loader_helpers", "RenderedSQL"));
}

std::string quoted_pk(nb::handle concept_obj) {
	return quote_identifier(text_of(get_pk_column(concept_obj)));
}

nb::object declare_text_member(nb::handle model, nb::handle concept_obj, nb::handle name) {
	Concept &c = concept_fields(concept_obj);
	nb::object member =
	    new_property(model, "{Concept:" + c.concept_name + "} has {Primitive:String:" + text_of(name) + "}");
	nb::borrow<nb::dict>(c.properties)[name] = member;
	if (LoadRun *run = LoadRun::current()) {
		// Cached columns may predate the new member, so the next lookup reads them afresh.
		run->forget_columns(c.table());
	}
	return member;
}

void mark_rules_dirty(nb::handle model) {
	if (Model *m = as_model(model)) {
		m->datalog_dirty = true;
	} else {
		nb::setattr(model, "datalog_dirty", nb::bool_(true));
	}
}

nb::object run_sql(nb::handle model, const std::string &sql, nb::handle params) {
	nb::object con = model_con(model);
	// A null handle means no parameters; Python None is not null and would be passed on as an
	// argument.
	return params.ptr() ? con.attr("execute")(py_text(sql), params) : con.attr("execute")(py_text(sql));
}

nb::object fetch_rows(nb::handle model, const std::string &sql) {
	return fetch_all(model_con(model), py_text(sql));
}

nb::object fetch_row(nb::handle model, const std::string &sql) {
	return fetch_one(model_con(model), py_text(sql));
}

void frame_ends(nb::handle model, nb::handle sv, nb::handle tv, nb::object &wrapper, std::string &scol,
                std::string &tcol) {
	// An unnamed series, or one whose name is falsy, such as an empty text or 0, takes the
	// fallback.
	auto series_name = [](nb::handle s, const char *fallback) {
		nb::object name = s.attr("name");
		return truthy(name) ? text_of(name) : std::string(fallback);
	};
	if (is_series(sv)) {
		scol = series_name(sv, "source_id");
	} else if (DataColumnReference *c = frame_column(sv)) {
		// A wrapper column supplies both the wrapper and the name, while a series supplies only a
		// name. When both ends are wrapper columns, the target's wrapper is the one left in
		// `wrapper`.
		wrapper = c->wrapper;
		scol = text_of(c->name);
	}
	if (is_series(tv)) {
		tcol = series_name(tv, "target_id");
	} else if (DataColumnReference *c = frame_column(tv)) {
		wrapper = c->wrapper;
		tcol = text_of(c->name);
	}
	if (is_series(sv) && is_series(tv)) {
		// Two series both named "id" would share one dict key and the source values would be lost,
		// so both are renamed.
		if (scol == tcol) {
			scol = "source_id";
			tcol = "target_id";
		}
		nb::dict frame;
		frame[py_text(scol)] = sv;
		frame[py_text(tcol)] = tv;
		wrapper = new_frame_wrapper(nb::module_::import_("pandas").attr("DataFrame")(frame), nb::none(), model);
	}
}

} // namespace kelvo
