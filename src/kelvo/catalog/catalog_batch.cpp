// kelvo_duckdb.catalog_batch: declaration-time registrations queued on a model and issued in
// dependency phases, at most 1000 rows a statement.
#include "kelvo/catalog/catalog_batch.hpp"

#include "kelvo/bindings/submodules.hpp"
#include "kelvo/catalog/binders.hpp"
#include "kelvo/catalog/fk_registration.hpp"
#include "kelvo/core/errors.hpp"
#include "kelvo/core/gc.hpp"
#include "kelvo/core/interp.hpp"
#include "kelvo/core/module_attr.hpp"
#include "kelvo/state/model_state.hpp"
#include "vesk/catalog/registrations.hpp"

#include <string>
#include <vector>

namespace kelvo {

namespace {

constexpr const char *kModule = "kelvo_duckdb.catalog_batch";
constexpr size_t kMaxRowsPerStatement = 1000;

struct Batchable {
	const char *name;
	size_t arity; // what is queued per row
	size_t key_length;
};

// The engine's batched registrations in issue order: what a later phase names must already be
// registered. The engine's table lists them first, in ascending phase.
const std::vector<Batchable> &phases() {
	static const std::vector<Batchable> batched = [] {
		std::vector<Batchable> out;
		for (const auto &r : vesk::catalog::registrations()) {
			if (r.phase) {
				out.push_back({r.name, r.queued_arity, r.key_length});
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

// Foreign keys are issued through `fk_registration_sql`, which adds the judgement to the queued names.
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
void call_one(nb::handle con, const char *fn, size_t arity, nb::handle params) {
	if (is_fk(fn)) {
		nb::tuple row = nb::tuple(params);
		std::string sql =
		    fk_registration_sql(nb::cast<std::string>(nb::str(row[0])), nb::cast<std::string>(nb::str(row[1])),
			                    nb::cast<std::string>(nb::str(row[2])), nb::cast<std::string>(nb::str(row[3])));
		con.attr("execute")(sql, fk_registration_params(row[0], row[1], row[2], row[3])).attr("fetchall")();
		return;
	}
	std::string sql = std::string("SELECT ") + fn + "(" + markers(arity) + ");";
	con.attr("execute")(sql, nb::tuple(params)).attr("fetchall")();
}

bool connection_accepts_statements(nb::handle con) {
	bool ok = true;
	guard_ordinary([&] { con.attr("execute")("SELECT 1").attr("fetchall")(); },
	               [&](nb::python_error &) { ok = false; });
	return ok;
}

nb::tuple failure(const char *fn, nb::handle row, nb::python_error &e) {
	return nb::make_tuple(fn, row, e.value());
}

// One chunk of one phase. Foreign keys go one statement per row: each carries subqueries over
// its own tables, which a VALUES list of parameters cannot express, and a VALUES list of judged
// rows measured slower than the single statements (1.1 s against 0.7 s for 200 keys).
nb::list emit(nb::handle con, const char *fn, size_t arity, const std::vector<nb::object> &rows) {
	nb::list failures;
	auto one_by_one = [&] {
		for (const auto &row : rows) {
			guard_ordinary([&] { call_one(con, fn, arity, row); },
			               [&](nb::python_error &e) { failures.append(failure(fn, row, e)); });
		}
	};
	if (rows.size() == 1 || is_fk(fn)) {
		one_by_one();
		return failures;
	}
	std::string cols;
	for (size_t i = 0; i < arity; ++i) {
		cols += (i ? ", a" : "a") + std::to_string(i);
	}
	std::string values;
	nb::list params;
	for (size_t r = 0; r < rows.size(); ++r) {
		values += (r ? ", (" : "(") + markers(arity) + ")";
		for (nb::handle v : rows[r]) {
			params.append(v);
		}
	}
	std::string sql = std::string("SELECT ") + fn + "(" + cols + ") FROM (VALUES " + values + ") AS t(" + cols + ")";
	bool chunk_failed = false;
	guard_ordinary([&] { con.attr("execute")(sql, params).attr("fetchall")(); },
	               [&](nb::python_error &e) {
		               chunk_failed = true;
		               // An aborted transaction refuses everything until it ends: retrying rows alone
		               // would only fail again, so report the chunk's error for each of them.
		               if (!connection_accepts_statements(con)) {
			               for (const auto &row : rows) {
				               failures.append(failure(fn, row, e));
			               }
		               }
	               });
	if (chunk_failed && nb::len(failures) == 0) {
		one_by_one();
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

void batch_add(CatalogBatch &batch, const std::string &fn, nb::handle params) {
	const Batchable &b = batchable(fn);
	nb::tuple row = nb::tuple(params);
	if (nb::len(row) != b.arity) {
		raise_error(PyExc_ValueError,
		            fn + " takes " + std::to_string(b.arity) + " arguments, got " + std::to_string(nb::len(row)));
	}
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

nb::list batch_flush(CatalogBatch &batch, nb::handle con) {
	nb::list failures;
	for (const auto &b : phases()) {
		nb::dict phase = nb::borrow<nb::dict>(batch.rows[b.name]);
		std::vector<nb::object> keys, rows;
		for (auto [key, row] : phase) {
			keys.push_back(nb::borrow(key));
			rows.push_back(nb::borrow(row));
		}
		for (size_t start = 0; start < rows.size(); start += kMaxRowsPerStatement) {
			size_t end = std::min(rows.size(), start + kMaxRowsPerStatement);
			std::vector<nb::object> chunk(rows.begin() + start, rows.begin() + end);
			for (nb::handle f : emit(con, b.name, b.arity, chunk)) {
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
		if (is_fk(nb::cast<std::string>(nb::str(nb::handle(f[0]))))) {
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

void queue(nb::handle model, const std::string &fn, nb::handle params) {
	nb::object con = model_con(model);
	if (!has_flush_point(model) && !con.is_none()) {
		const Batchable &b = batchable(fn);
		call_one(con, b.name, b.arity, nb::tuple(params));
		return;
	}
	nb::object batch = state_get(model, &Model::pending_catalog_batch, "_pending_catalog_batch");
	if (!batch.is_valid() || batch.is_none()) {
		batch = module_attr(kModule, "CatalogBatch")();
		state_set(model, &Model::pending_catalog_batch, "_pending_catalog_batch", batch);
	}
	batch_add(nb::cast<CatalogBatch &>(batch), fn, params);
}

// Takes the batch off first: through a proxy the flush's own statements re-enter the proxy's
// flush, which must find nothing left to reorder.
void flush_taken_batch(nb::handle model, nb::handle batch, nb::handle con) {
	try {
		guard_ordinary(
		    [&] {
			    nb::list failures = batch_flush(nb::cast<CatalogBatch &>(batch), con);
			    call_module_function(kModule, "report_failures", failures, model);
		    },
		    [](nb::python_error &) {});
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
		flush_taken_batch(model, batch, con);
	}
}

} // namespace

void flush_pending_registrations(nb::handle model, nb::handle via) {
	nb::object batch = take_pending_batch(model);
	if (!batch.is_none()) {
		flush_taken_batch(model, batch, via);
	}
}

void queue_registration(nb::handle model, const char *fn, nb::handle params) {
	call_module_function(kModule, "queue", model, fn, params);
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
	    .def("flush", &batch_flush, "con"_a)
	    .def("absorb_unissued", &batch_absorb_unissued, "other"_a)
	    .def("__len__", &batch_len)
	    .def("__bool__", [](CatalogBatch &b) { return batch_len(b) > 0; });

	m.def("queue", &queue, "model"_a, "fn"_a, "params"_a);
	m.def("drain", &drain, "model"_a, "con"_a);
	m.def("report_failures", &report_failures, "failures"_a, "model"_a.none() = nb::none());
	m.def("_requeue_unissued", &requeue_unissued, "model"_a, "batch"_a);
	m.def(
	    "_call_one",
	    [](nb::handle con, const std::string &fn, size_t arity, nb::handle params) {
		    call_one(con, batchable(fn).name, arity, params);
	    },
	    "con"_a, "fn"_a, "arity"_a, "params"_a);
	m.def(
	    "_emit",
	    [](nb::handle con, const std::string &fn, size_t arity, nb::handle rows) {
		    std::vector<nb::object> chunk;
		    for (nb::handle r : rows) {
			    chunk.push_back(nb::tuple(r));
		    }
		    return emit(con, batchable(fn).name, arity, chunk);
	    },
	    "con"_a, "fn"_a, "arity"_a, "rows"_a);
	m.def("_connection_accepts_statements", &connection_accepts_statements, "con"_a);
	m.def("_has_flush_point", &has_flush_point, "model"_a);
}

} // namespace kelvo
