/*
 * Runs the writes of a load as one unit and keeps what is needed to explain a failure. run_atomic
 * opens a transaction unless one is open and makes a LoadRun current for the thread; the code it
 * calls records views, row origins and a diagnosis there. When its own transaction fails, it rolls
 * back, then runs the diagnosis, then drops the views, because the diagnosis queries the
 * connection and may read those views. The other helpers resolve wrappers to relations and take
 * look-ups and members apart.
 */
#include "kelvo/define/load_run.hpp"

#include "kelvo/core/errors.hpp"
#include "kelvo/core/interp.hpp"
#include "kelvo/core/module_attr.hpp"
#include "kelvo/core/statement_lock.hpp"
#include "kelvo/data/wrappers.hpp"
#include "kelvo/expr/base_expression.hpp"
#include "kelvo/load/loader_helpers.hpp"
#include "kelvo/load/sql_text.hpp"
#include "kelvo/proxy/transactions.hpp"
#include "kelvo/schema/key_column.hpp"
#include "kelvo/schema/model_access.hpp"
#include "kelvo/schema/property.hpp"
#include "kelvo/state/model_state.hpp"

#include <algorithm>

namespace kelvo {

namespace {
// Points at the innermost run of this thread, or is null outside a load. The runs link to each
// other through outer_, so they must end in the reverse order of their creation.
thread_local LoadRun *current_run = nullptr;
} // namespace

LoadRun::LoadRun(nb::handle con) : con_(nb::borrow(con)), outer_(current_run) {
	current_run = this;
}

LoadRun::~LoadRun() {
	current_run = outer_;
}

LoadRun *LoadRun::current() {
	return current_run;
}

void LoadRun::note_view(const std::string &name) {
	// The same frame can be registered more than once in a run under one name, and it should be
	// dropped once.
	if (std::find(views_.begin(), views_.end(), name) == views_.end()) {
		views_.push_back(name);
	}
}

void LoadRun::drop_views() {
	// Emptying the member first makes a second call do nothing.
	std::vector<std::string> views = std::move(views_);
	for (const std::string &v : views) {
		// A view that cannot be unregistered (a closed connection) has nothing left to clean.
		guard_ordinary([&] { con_.attr("unregister")(v); }, [](nb::python_error &) {});
	}
}

// Replaces an earlier diagnosis, so the last failure recorded is the one explained.
void LoadRun::set_diagnosis(std::function<void()> diagnose) {
	diagnosis_ = std::move(diagnose);
}

void LoadRun::diagnose() {
	// Taken out before it is called, so it runs at most once even when it throws.
	std::function<void()> d = std::move(diagnosis_);
	diagnosis_ = nullptr;
	if (d) {
		d();
	}
}

void raise_named(const nb::python_error &original, const std::string &message) {
	nb::object value = nb::borrow(original.value());
	// Builds the new error with the original's own type, so a caller's except clause for that
	// database error still matches, and keeps the original as its cause.
	nb::object fresh = value.type()(message);
	fresh.attr("__cause__") = value;
	// The Python error has to be set first, because the nb::python_error thrown next takes over
	// the error that is pending.
	PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(fresh.ptr())), fresh.ptr());
	throw nb::python_error();
}

void LoadRun::set_fact(size_t position) {
	fact_ = position;
}

void LoadRun::note_row(nb::handle row) {
	// emplace keeps the first fact noted for a row. The key is the object's address, so the rows
	// must stay alive during the run, or a new object could be taken for an old one.
	row_facts_.emplace(row.ptr(), fact_);
}

std::optional<size_t> LoadRun::row_fact(nb::handle row) const {
	auto it = row_facts_.find(row.ptr());
	return it == row_facts_.end() ? std::nullopt : std::optional<size_t>(it->second);
}

void LoadRun::set_row_wrapper(nb::handle row, nb::handle wrapper) {
	row_wrappers_[row.ptr()] = nb::borrow(wrapper);
}

nb::object LoadRun::row_wrapper(nb::handle row) const {
	auto it = row_wrappers_.find(row.ptr());
	return it == row_wrappers_.end() ? nb::object() : it->second;
}

void run_atomic(nb::handle model, const std::function<void()> &writes, const std::function<void()> &diagnose) {
	nb::object con = model_con(model);
	StatementHold hold(con);
	// Inside a caller's transaction this function neither commits nor rolls back, and it runs no
	// diagnosis, since the failed transaction is still open at that point.
	bool own = !in_transaction(con);
	if (own) {
		con.attr("execute")("BEGIN");
	}
	LoadRun run(con);
	EdgeSyncDeferral edges;
	try {
		writes();
		if (own) {
			// Inside the try, so a commit that fails is rolled back and diagnosed like a failed
			// write.
			con.attr("execute")("COMMIT");
		}
	} catch (...) {
		if (own) {
			// A rollback that fails is swallowed, so the error that caused it stays the one
			// reported.
			guard_ordinary([&] { con.attr("execute")("ROLLBACK"); }, [](nb::python_error &) {});
		}
		if (own) {
			try {
				// The diagnosis stored by the failing statement goes before the caller's general
				// one. Whichever throws replaces the original error; if both return, the original
				// is rethrown below.
				run.diagnose();
				if (diagnose) {
					diagnose();
				}
			} catch (...) {
				run.drop_views();
				throw;
			}
		}
		run.drop_views();
		throw;
	}
	// The edges read the load's frames: they are sent before the views go.
	edges.run(model);
	run.drop_views();
}

std::string register_frame(nb::handle model, nb::handle df) {
	// The address makes the name unique among live frames and the same for repeated registrations
	// of one frame, which diagnose_source relies on to restore a view. The frame must outlive the
	// use of its name.
	std::string name = "temp_df_" + std::to_string(reinterpret_cast<std::uintptr_t>(df.ptr()));
	model_con(model).attr("register")(name, df);
	if (LoadRun *run = LoadRun::current()) {
		run->note_view(name);
	}
	return name;
}

bool is_table_wrapper(nb::handle wrapper) {
	return nb::isinstance<TableWrapper>(wrapper) || fact_class_named(wrapper, "TableWrapper");
}

namespace {

// Quotes each part between dots separately: main.person becomes "main"."person", where quoting the
// whole would name one table with a dot in it.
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
		return table_reference(text_of(wrapper.attr("name")));
	}
	if (nb::isinstance<DataFrameWrapper>(wrapper)) {
		// Scanning the copy is cheaper than converting the frame's columns once more; a wrapper made
		// by hand may name no relation at all, and then the frame is read.
		auto &w = nb::cast<DataFrameWrapper &>(wrapper);
		// The stored copy is used when the wrapper belongs to this very model, its name is text,
		// and the relation exists; otherwise the frame is registered.
		if (w.model.is(model) && nb::isinstance<nb::str>(w.wrapper_name) &&
		    relation_name_taken(model, text_of(w.wrapper_name))) {
			return quote_identifier(text_of(w.wrapper_name));
		}
	}
	return register_frame(model, wrapper.attr("df"));
}

// Compares the name of the object's exact type, so an instance of a subclass with another name
// does not match.
bool fact_class_named(nb::handle h, const char *name) {
	return text_is(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(h.ptr()))).attr("__name__"), name);
}

// An invalid object covers both "no look-up" and "a look-up without fields", so callers need a
// single validity test and may rely on at least one field.
nb::object lookup_fields_of(nb::handle h) {
	if (h.is_none() || !fact_class_named(h, "ConceptReference")) {
		return nb::object();
	}
	nb::object fields = attr_opt(h, "lookup_fields");
	if (!fields.is_valid() || fields.is_none() || !truthy(fields)) {
		return nb::object();
	}
	return fields;
}

nb::object first_lookup_value(nb::handle h) {
	nb::object fields = lookup_fields_of(h);
	if (!fields.is_valid()) {
		return nb::object();
	}
	return nb::list(fields.attr("values")())[0];
}

nb::object wrapper_of(nb::handle h) {
	if (h.is_none()) {
		return nb::object();
	}
	if (kind_of(h) == ExprKind::DataColumnReference) {
		return h.attr("wrapper");
	}
	// Known expression kinds other than a column reference count as having no wrapper; the
	// attribute is asked for on unclassified objects alone.
	if (kind_of(h) != ExprKind::Other) {
		return nb::object();
	}
	return generic_attr_opt(h, "wrapper");
}

bool is_series(nb::handle h) {
	return nb::isinstance(h, nb::module_::import_("pandas").attr("Series"));
}

nb::object rendered_sql(const std::string &text) {
	return module_attr("kelvo_duckdb.loader_helpers", "RenderedSQL")(text);
}

bool is_rendered_sql(nb::handle h) {
	return nb::isinstance(h, module_attr("kelvo_duckdb.loader_helpers", "RenderedSQL"));
}

nb::object concept_member(nb::handle concept_obj, nb::handle name) {
	return concept_obj.attr("properties").attr("get")(name);
}

std::string member_column(nb::handle member, nb::handle fallback) {
	nb::object col = member.is_none() ? nb::none() : attr_or(member, "column_name", nb::none());
	return truthy(col) ? text_of(col) : text_of(fallback);
}

std::string concept_name_of(nb::handle concept_obj) {
	return text_of(attr_or(concept_obj, "_concept_name", nb::none()));
}

std::string table_of(nb::handle concept_obj) {
	return text_of(concept_obj.attr("table_name"));
}

std::string quoted_pk(nb::handle concept_obj) {
	return quote_identifier(text_of(get_pk_column(concept_obj)));
}

nb::object declare_text_member(nb::handle model, nb::handle concept_obj, nb::handle name) {
	nb::object member = new_property(model, "{Concept:" + concept_name_of(concept_obj) +
	                                            "} has {Primitive:String:" + text_of(name) + "}");
	concept_obj.attr("properties")[name] = member;
	return member;
}

nb::object run_sql(nb::handle model, const std::string &sql, nb::handle params) {
	nb::object con = model_con(model);
	// A null handle means no parameters, which is different from passing None.
	return params.ptr() ? con.attr("execute")(sql, params) : con.attr("execute")(sql);
}

// Finds the two column names of a link and the wrapper they are read from. An end that is neither
// a series nor a column reference leaves its outputs as the caller set them.
void frame_ends(nb::handle model, nb::handle sv, nb::handle tv, nb::object &wrapper, std::string &scol,
                std::string &tcol) {
	if (is_series(sv)) {
		scol = truthy(sv.attr("name")) ? text_of(sv.attr("name")) : "source_id";
	} else if (wrapper_of(sv).is_valid()) {
		wrapper = wrapper_of(sv);
		scol = text_of(sv.attr("name"));
	}
	if (is_series(tv)) {
		tcol = truthy(tv.attr("name")) ? text_of(tv.attr("name")) : "target_id";
	} else if (wrapper_of(tv).is_valid()) {
		wrapper = wrapper_of(tv);
		tcol = text_of(tv.attr("name"));
	}
	if (is_series(sv) && is_series(tv)) {
		// The names become keys of one dict, so two series both called "name" would collapse into
		// a single column; the fixed names keep them apart.
		if (scol == tcol) {
			scol = "source_id";
			tcol = "target_id";
		}
		nb::dict frame;
		frame[scol.c_str()] = sv;
		frame[tcol.c_str()] = tv;
		// Two loose series have no common source, so they are put into one frame and wrapped;
		// pandas pairs them by index label, not by position.
		wrapper = model.attr("data")(nb::module_::import_("pandas").attr("DataFrame")(frame));
	}
}

} // namespace kelvo
