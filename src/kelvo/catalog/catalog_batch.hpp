#pragma once
// kelvo_duckdb.catalog_batch: the registrations a model collects between statements.
//
// Replacement points (looked up on kelvo_duckdb.catalog_batch at call time, because tests
// replace them or stand a module of their own in for this one):
//   queue   -- reached from C++ only through queue_registration
#include "kelvo/core/python.hpp"

namespace kelvo {

// catalog_batch.queue(model, fn, params) as the module holds it now. Errors propagate.
void queue_registration(nb::handle model, const char *fn, nb::handle params);

} // namespace kelvo
