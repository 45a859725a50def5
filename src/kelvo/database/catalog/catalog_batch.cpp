// kelvo_duckdb.catalog_batch: declaration-time registrations queued on a model and issued in
// dependency phases, at most 1000 rows a statement.
#include "kelvo/database/catalog/catalog_batch.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/gc.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/database/catalog/binders.hpp"
#include "kelvo/database/catalog/fk_registration.hpp"
#include "vesk/catalog/registrations.hpp"

#include <string>
#include <vector>

namespace kelvo {

namespace {

constexpr const char *kModule = "kelvo_duckdb.catalog_batch";
// The function this module binds as queue, to tell whether a caller replaced it.
PyObject *bound_queue = nullptr;
constexpr size_t kMaxRowsPerStatement = 1000;
// Foreign keys carry subqueries of their own, so a statement holds one call per row; past a few
// dozen calls planning the statement costs more than it saves (270 keys: 0.85 s one by one,
// 0.26 s at 25 a statement, 0.29 s at 50, 1.7 s all in one).
constexpr size_t kForeignKeysPerStatement = 25;

struct Batchable {
	const char *name;
	size_t arity; // what is queued per row
	size_t key_length;
	size_t shortest; // a shorter row is queued with its missing arguments absent
};

// The engine's batched registrations in issue order: what a later phase names must already be
// registered. The engine's table lists them first, in ascending phase.
const std::vector<Batchable> &phases() {
	static const std::vector<Batchable> batched = [] {
		std::vector<Batchable> out;
		for (const auto &r : vesk::catalog::registrations()) {
			if (r.phase) {
				out.push_back({r.name, r.queued_arity, r.key_length, r.shortest.value_or(r.queued_arity)});
			}
		}
		return out;
	}();
	return batched;
}

const Batchable &batchable(const std::string &fn) {
	for (const auto &b : phases()) {
		if (fn == b.name) {
			return b;
		}
	}
	raise_key_error(nb::str(fn.c_str()));
}

// Foreign keys are judged on the data before they are sent (fk_registration.hpp).
bool is_fk(const std::string &fn) {
	return fn == vesk::catalog::registration(vesk::catalog::RegistrationKind::ForeignKey).name;
}

std::string markers(size_t arity) {
	std::string out;
	for (size_t i = 0; i < arity; ++i) {
		out += i ? ", ?" : "?";
	}
	return out;
}

// One registration, its result fetched in full: an unfetched result is closed as a rollback
// when the next statement starts, which would silently undo the registration.
void call_one(nb::handle con, nb::handle data, const char *fn, size_t arity, nb::handle params) {
	if (is_fk(fn)) {
		register_foreign_key(con, data, nb::tuple(params));
		return;
	}
	// Views and constraints, issued one by one by the rebuild, have always gone without the ";".
	const vesk::catalog::Registration *r = vesk::catalog::find_registration(fn);
	std::string sql = std::string("SELECT ") + fn + "(" + markers(arity) + (r && !r->phase ? ")" : ");");
	fetch_all(con, nb::str(sql.c_str(), sql.size()), nb::tuple(params));
}

// The probe's error is its answer: the connection cannot run statements now.
bool connection_accepts_statements(nb::handle con) {
	bool ok = true;
	guard_ordinary([&] { fetch_all(con, nb::str("SELECT 1")); }, [&](nb::python_error &) { ok = false; });
	return ok;
}

nb::tuple failure(const char *fn, nb::handle row, nb::handle error) {
	return nb::make_tuple(fn, row, error);
}

nb::tuple failure(const char *fn, nb::handle row, nb::python_error &e) {
	return failure(fn, row, e.value());
}

// The statement that registers `rows` of one phase over a VALUES list, with its parameters.
std::pair<std::string, nb::list> chunk_statement(const char *fn, size_t arity, const std::vector<nb::object> &rows) {
	nb::list params;
	std::string cols;
	for (size_t i = 0; i < arity; ++i) {
		cols += (i ? ", a" : "a") + std::to_string(i);
	}
	std::string values;
	for (size_t r = 0; r < rows.size(); ++r) {
		values += (r ? ", (" : "(") + markers(arity) + ")";
		for (nb::handle v : rows[r]) {
			params.append(v);
		}
	}
	return {std::string("SELECT ") + fn + "(" + cols + ") FROM (VALUES " + values + ") AS t(" + cols + ")", params};
}

// One statement's worth of rows of one phase: a single row in the single-call form, more in one
// statement, retried row by row when that statement fails.
void emit_part(const FlushRoute &route, const char *fn, size_t arity, const std::vector<nb::object> &rows,
               nb::list &failures) {
	nb::handle con = route.registrations;
	auto one_by_one = [&] {
		for (const auto &row : rows) {
			guard_ordinary([&] { call_one(con, route.data, fn, arity, row); },
			               [&](nb::python_error &e) { failures.append(failure(fn, row, e)); });
		}
	};
	if (rows.size() == 1) {
		one_by_one();
		return;
	}
	auto [sql, params] = chunk_statement(fn, arity, rows);
	bool chunk_failed = false;
	guard_ordinary([&] { fetch_all(con, nb::str(sql.c_str(), sql.size()), params); },
	               [&](nb::python_error &e) {
		               chunk_failed = true;
		               // An aborted transaction refuses everything until it ends: retrying rows alone
		               // would only fail again, so report the chunk's error for each of them.
		               if (!connection_accepts_statements(con)) {
			               for (const auto &row : rows) {
				               failures.append(failure(fn, row, e));
			               }
			               chunk_failed = false;
		               }
	               });
	if (chunk_failed) {
		one_by_one();
	}
}

// One statement's worth of foreign keys: judged together on the data, the accepted ones registered
// together, and a refused one reported in the engine's words without being sent. Whatever fails
// as a whole is done again key by key.
void emit_foreign_keys(const FlushRoute &route, const char *fn, const std::vector<nb::object> &rows,
                       nb::list &failures) {
	auto one_by_one = [&](const std::vector<nb::object> &keys) {
		for (const auto &row : keys) {
			guard_ordinary([&] { register_foreign_key(route.registrations, route.data, row); },
			               [&](nb::python_error &e) { failures.append(failure(fn, row, e)); });
		}
	};
	std::vector<FkJudgement> judged;
	bool together = rows.size() > 1;
	if (together) {
		// Its error comes back, key by key, from the keys that cause it.
		guard_ordinary([&] { judged = judge_foreign_keys(route.data, rows); },
		               [&](nb::python_error &) { together = false; });
	}
	if (!together) {
		one_by_one(rows);
		return;
	}
	std::vector<nb::object> accepted;
	std::vector<FkJudgement> accepted_judgements;
	for (size_t i = 0; i < rows.size(); ++i) {
		if (std::optional<std::string> refusal = fk_refusal(rows[i], judged[i])) {
			failures.append(failure(fn, rows[i], nb::handle(PyExc_ValueError)(nb::str(refusal->c_str()))));
		} else {
			accepted.push_back(rows[i]);
			accepted_judgements.push_back(judged[i]);
		}
	}
	bool registered = false;
	guard_ordinary(
	    [&] {
		    register_judged_foreign_keys(route.registrations, accepted, accepted_judgements);
		    registered = true;
	    },
	    [&](nb::python_error &) {});
	if (!registered) {
		one_by_one(accepted);
	}
}

// One chunk of one phase (at most kMaxRowsPerStatement rows); its failure triples in row order.
nb::list emit(const FlushRoute &route, const char *fn, size_t arity, const std::vector<nb::object> &rows) {
	nb::list failures;
	if (!is_fk(fn)) {
		emit_part(route, fn, arity, rows, failures);
		return failures;
	}
	for (size_t start = 0; start < rows.size(); start += kForeignKeysPerStatement) {
		size_t end = std::min(rows.size(), start + kForeignKeysPerStatement);
		emit_foreign_keys(route, fn, std::vector<nb::object>(rows.begin() + start, rows.begin() + end), failures);
	}
	return failures;
}

struct CatalogBatch {
	nb::object rows; // function name -> {key tuple: row tuple}, insertion ordered

	template <class F>
	void for_each_ref(F &&f) {
		f(rows);
	}
};

nb::object new_rows() {
	nb::dict rows;
	for (const auto &b : phases()) {
		rows[b.name] = nb::dict();
	}
	return rows;
}

// The row of `params` as queued: every argument, the ones a shorter form leaves out absent.
nb::tuple queued_row(const Batchable &b, const std::string &fn, nb::handle params) {
	nb::tuple row = nb::tuple(params);
	const size_t n = nb::len(row);
	if (n < b.shortest || n > b.arity) {
		raise_error(PyExc_ValueError,
		            fn + " takes " +
		                (b.shortest == b.arity ? std::to_string(b.arity)
		                                       : std::to_string(b.shortest) + " to " + std::to_string(b.arity)) +
		                " arguments, got " + std::to_string(n));
	}
	if (n == b.arity) {
		return row;
	}
	nb::list padded(row);
	for (size_t i = n; i < b.arity; ++i) {
		padded.append(nb::none());
	}
	return nb::tuple(padded);
}

void batch_add(CatalogBatch &batch, const std::string &fn, nb::handle params) {
	const Batchable &b = batchable(fn);
	nb::tuple row = queued_row(b, fn, params);
	nb::object key = nb::steal(PyTuple_GetSlice(row.ptr(), 0, static_cast<Py_ssize_t>(b.key_length)));
	batch.rows[b.name][key] = row;
}

size_t batch_len(const CatalogBatch &batch) {
	size_t n = 0;
	for (const auto &b : phases()) {
		n += nb::len(nb::object(batch.rows[b.name]));
	}
	return n;
}

nb::list batch_flush(CatalogBatch &batch, const FlushRoute &route) {
	nb::list failures;
	for (const auto &b : phases()) {
		if (route.hold_foreign_keys && is_fk(b.name)) {
			continue;
		}
		nb::dict phase = nb::borrow<nb::dict>(batch.rows[b.name]);
		std::vector<nb::object> keys, rows;
		for (auto [key, row] : phase) {
			keys.push_back(nb::borrow(key));
			rows.push_back(nb::borrow(row));
		}
		for (size_t start = 0; start < rows.size(); start += kMaxRowsPerStatement) {
			size_t end = std::min(rows.size(), start + kMaxRowsPerStatement);
			std::vector<nb::object> chunk(rows.begin() + start, rows.begin() + end);
			for (nb::handle f : emit(route, b.name, b.arity, chunk)) {
				failures.append(f);
			}
			// Rows leave the queue only once their statement went out; an interrupt above keeps them.
			for (size_t i = start; i < end; ++i) {
				if (PyDict_DelItem(phase.ptr(), keys[i].ptr()) != 0) {
					PyErr_Clear(); // already gone is no error
				}
			}
		}
	}
	return failures;
}

void batch_absorb_unissued(CatalogBatch &batch, CatalogBatch &other) {
	for (const auto &b : phases()) {
		nb::dict mine = nb::borrow<nb::dict>(batch.rows[b.name]);
		for (auto [key, row] : nb::borrow<nb::dict>(other.rows[b.name])) {
			if (!mine.contains(key)) {
				mine[key] = row;
			}
		}
	}
}

nb::object report_failures(nb::handle failures, nb::handle model) {
	if (model.is_none()) {
		return nb::borrow(failures);
	}
	std::vector<nb::object> selected;
	for (nb::handle f : failures) {
		if (is_fk(text_of(f[0]))) {
			selected.push_back(nb::borrow(f));
		}
	}
	if (selected.empty()) {
		return nb::borrow(failures);
	}
	nb::object recorded = state_get(model, &Model::fk_registration_failures, "_fk_registration_failures");
	if (!recorded.is_valid()) {
		recorded = nb::list();
		state_set(model, &Model::fk_registration_failures, "_fk_registration_failures", recorded);
	}
	nb::set seen;
	for (nb::handle entry : recorded) {
		seen.add(entry["params"]);
	}
	for (const auto &f : selected) {
		nb::tuple params{nb::handle(nb::object(f[1]))}; // a list row becomes a tuple too
		if (seen.contains(params)) {
			continue;
		}
		seen.add(params);
		nb::dict entry;
		entry["params"] = params;
		entry["error"] = nb::str(nb::handle(f[2]));
		recorded.attr("append")(entry);
	}
	return nb::borrow(failures);
}

void requeue_unissued(nb::handle model, nb::handle batch) {
	if (batch_len(nb::cast<CatalogBatch &>(batch)) == 0) {
		return;
	}
	nb::object current = state_get(model, &Model::pending_catalog_batch, "_pending_catalog_batch");
	if (!current.is_valid() || current.is_none()) {
		state_set(model, &Model::pending_catalog_batch, "_pending_catalog_batch", batch);
		return;
	}
	batch_absorb_unissued(nb::cast<CatalogBatch &>(current), nb::cast<CatalogBatch &>(batch));
}

bool has_flush_point(nb::handle model) {
	nb::object con = model_con(model);
	// Asked of the class, so a proxy's pass-through to its raw connection never answers.
	return !con.is_none() && nb::hasattr(nb::handle(con.type()), "_flush_pending_registrations");
}

nb::object make_batch() {
	return nb::cast(CatalogBatch{new_rows()}, nb::rv_policy::move);
}

void queue(nb::handle model, const std::string &fn, nb::handle params) {
	nb::object con = model_con(model);
	if (!has_flush_point(model) && !con.is_none()) {
		const Batchable &b = batchable(fn);
		call_one(con, con, b.name, b.arity, queued_row(b, fn, params));
		return;
	}
	nb::object batch = state_get(model, &Model::pending_catalog_batch, "_pending_catalog_batch");
	if (!batch.is_valid() || batch.is_none()) {
		batch = make_batch();
		state_set(model, &Model::pending_catalog_batch, "_pending_catalog_batch", batch);
	}
	batch_add(nb::cast<CatalogBatch &>(batch), fn, params);
}

// Refused foreign keys are kept for the retry; every other refused row is recorded as a quiet
// failure, since no later declaration asks for it again.
void record_failures(nb::handle failures, nb::handle model) {
	report_failures(failures, model);
	for (nb::handle f : failures) {
		std::string fn = text_of(f[0]);
		if (!is_fk(fn)) {
			record_quiet_failure(model, fn + repr_text(nb::tuple(nb::object(f[1]))), text_of(f[2]));
		}
	}
}

// Takes the batch off first: through a proxy the flush's own statements re-enter the proxy's
// flush, which must find nothing left to reorder.
void flush_taken_batch(nb::handle model, nb::handle batch, const FlushRoute &route) {
	try {
		guard_ordinary([&] { record_failures(batch_flush(nb::cast<CatalogBatch &>(batch), route), model); },
		               [&](nb::python_error &e) {
			               record_quiet_failure(model, "flush of the queued registrations", error_text(e));
		               });
	} catch (...) {
		requeue_unissued(model, batch);
		throw;
	}
	requeue_unissued(model, batch);
}

nb::object take_pending_batch(nb::handle model) {
	nb::object batch = state_get(model, &Model::pending_catalog_batch, "_pending_catalog_batch");
	if (!batch.is_valid()) {
		return nb::none();
	}
	state_clear(model, &Model::pending_catalog_batch, "_pending_catalog_batch");
	if (batch.is_none() || batch_len(nb::cast<CatalogBatch &>(batch)) == 0) {
		return nb::none();
	}
	return batch;
}

void drain(nb::handle model, nb::handle con) {
	nb::object batch = take_pending_batch(model);
	if (!batch.is_none()) {
		flush_taken_batch(model, batch, FlushRoute{con, con, false});
	}
}

} // namespace

void flush_pending_registrations(nb::handle model, const FlushRoute &route) {
	nb::object batch = take_pending_batch(model);
	if (!batch.is_none()) {
		flush_taken_batch(model, batch, route);
	}
}

bool holds_only_foreign_keys(nb::handle model) {
	nb::object batch = state_get(model, &Model::pending_catalog_batch, "_pending_catalog_batch");
	if (!batch.is_valid() || batch.is_none()) {
		return true;
	}
	CatalogBatch &b = nb::cast<CatalogBatch &>(batch);
	for (const auto &phase : phases()) {
		if (!is_fk(phase.name) && nb::len(nb::object(b.rows[phase.name])) > 0) {
			return false;
		}
	}
	return true;
}

void queue_row(nb::handle model, const RegistrationRow &row) {
	nb::object fn = module_attr(kModule, "queue");
	if (fn.ptr() == bound_queue) {
		queue(model, row.function(), row.params);
		return;
	}
	fn(model, row.function(), row.params);
}

void issue_row(nb::handle con, const RegistrationRow &row) {
	const vesk::catalog::Registration &r = vesk::catalog::registration(row.kind);
	call_one(con, con, r.name, r.queued_arity, row.params);
}

nb::object new_catalog_batch() {
	return make_batch();
}

void add_row(nb::handle batch, const RegistrationRow &row) {
	batch_add(nb::cast<CatalogBatch &>(batch), row.function(), row.params);
}

nb::list flush_batch(nb::handle batch, const FlushRoute &route) {
	return batch_flush(nb::cast<CatalogBatch &>(batch), route);
}

void bind_catalog_batch(nb::module_ &) {
	nb::module_ m = submodule(kModule);
	nb::dict batchable_map;
	nb::list phase_names;
	for (const auto &b : phases()) {
		batchable_map[b.name] = nb::make_tuple(b.arity, b.key_length);
		phase_names.append(b.name);
	}
	m.attr("_BATCHABLE") = batchable_map;
	m.attr("_PHASES") = nb::tuple(phase_names);
	m.attr("_MAX_ROWS_PER_STATEMENT") = kMaxRowsPerStatement;

	nb::class_<CatalogBatch>(m, "CatalogBatch", nb::type_slots(gc_slots<CatalogBatch>()))
	    .def("__init__", [](CatalogBatch *b) { new (b) CatalogBatch{new_rows()}; })
	    .def_prop_ro("_rows", [](CatalogBatch &b) { return b.rows; })
	    .def("add", &batch_add, "fn"_a, "params"_a)
	    .def(
	        "flush", [](CatalogBatch &b, nb::handle con) { return batch_flush(b, FlushRoute{con, con, false}); },
	        "con"_a)
	    .def("absorb_unissued", &batch_absorb_unissued, "other"_a)
	    .def("__len__", &batch_len)
	    .def("__bool__", [](CatalogBatch &b) { return batch_len(b) > 0; });

	m.def("queue", &queue, "model"_a, "fn"_a, "params"_a);
	bound_queue = nb::object(m.attr("queue")).ptr();
	m.def("drain", &drain, "model"_a, "con"_a);
	m.def("report_failures", &report_failures, "failures"_a, "model"_a.none() = nb::none());
	m.def("_requeue_unissued", &requeue_unissued, "model"_a, "batch"_a);
	m.def(
	    "_call_one",
	    [](nb::handle con, const std::string &fn, size_t arity, nb::handle params) {
		    call_one(con, con, batchable(fn).name, arity, params);
	    },
	    "con"_a, "fn"_a, "arity"_a, "params"_a);
	m.def(
	    "_emit",
	    [](nb::handle con, const std::string &fn, size_t arity, nb::handle rows) {
		    std::vector<nb::object> chunk;
		    for (nb::handle r : rows) {
			    chunk.push_back(nb::tuple(r));
		    }
		    return emit(FlushRoute{con, con, false}, batchable(fn).name, arity, chunk);
	    },
	    "con"_a, "fn"_a, "arity"_a, "rows"_a);
	m.def("_connection_accepts_statements", &connection_accepts_statements, "con"_a);
	m.def("_has_flush_point", &has_flush_point, "model"_a);
}

} // namespace kelvo
