#pragma once
// kelvo_duckdb.catalog_batch: the registrations a model collects between statements.
//
// Replacement points (looked up on kelvo_duckdb.catalog_batch at call time, because tests
// replace them or stand a module of their own in for this one):
//   queue  -- reached from C++ only through queue_row
//   drain  -- reached by the model's connection setter
#include "kelvo/catalog/registration_row.hpp"
#include "kelvo/core/python.hpp"

namespace kelvo {

// catalog_batch.queue(model, fn, params) for the row, as the module holds it now: deferred into
// the model's pending batch, or issued at once over a connection nothing would flush. Errors
// propagate.
void queue_row(nb::handle model, const RegistrationRow &row);

// The row's registration issued at once through `con`, its result fetched in full.
void issue_row(nb::handle con, const RegistrationRow &row);

// A batch of one's own, as the rebuild keeps one: rows added, then flushed in phases; the flush
// returns the (function, params, error) triples of the rows the engine refused.
nb::object new_catalog_batch();
void add_row(nb::handle batch, const RegistrationRow &row);
nb::list flush_batch(nb::handle batch, nb::handle con);

// Issues the model's pending batch through `via` (the proxy's flush before a statement).
void flush_pending_registrations(nb::handle model, nb::handle via);

} // namespace kelvo
