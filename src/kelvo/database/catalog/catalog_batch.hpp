#pragma once
// kelvo_duckdb.catalog_batch: the registrations a model collects between statements.
//
// Replacement points (looked up on kelvo_duckdb.catalog_batch at call time, because tests
// replace them or stand a module of their own in for this one):
//   queue  -- reached from C++ only through queue_row
//   drain  -- reached by the model's connection setter
#include "kelvo/common/core/python.hpp"
#include "kelvo/database/catalog/registration_row.hpp"

namespace kelvo {

// catalog_batch.queue(model, fn, params) for the row, as the module holds it now: deferred into
// the model's pending batch, or issued at once over a connection nothing would flush. Errors
// propagate.
void queue_row(nb::handle model, const RegistrationRow &row);

// The row's registration issued at once through `con`, its result fetched in full.
void issue_row(nb::handle con, const RegistrationRow &row);

// Where a flush sends its statements: registrations through `registrations`; foreign keys are
// first judged on what `data` sees (the caller's own, transaction's, data), or kept queued when
// `hold_foreign_keys` (inside the caller's transaction: a judgement on data that may yet roll
// back, and a registration the engine cannot take back).
struct FlushRoute {
	nb::handle registrations;
	nb::handle data;
	bool hold_foreign_keys = false;
};

// A batch of one's own, as the rebuild keeps one: rows added, then flushed in phases; the flush
// returns the (function, params, error) triples of the rows the engine refused.
nb::object new_catalog_batch();
void add_row(nb::handle batch, const RegistrationRow &row);
nb::list flush_batch(nb::handle batch, const FlushRoute &route);

// Issues the model's pending batch along `route` (the proxy's flush before a statement).
void flush_pending_registrations(nb::handle model, const FlushRoute &route);
// Whether the model's pending batch, if any, holds nothing but foreign keys.
bool holds_only_foreign_keys(nb::handle model);

} // namespace kelvo
