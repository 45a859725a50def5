// kelvo_duckdb.compiler.catalog_sync: the process-wide catalog sync epoch.
//
// Every model on a database shares the engine's catalog. Whoever clears or changes it outside a
// resync bumps the epoch, so a model whose own schema is unchanged still rebuilds at its next
// sync instead of trusting a catalog that no longer holds its entries.
#include "kelvo/bindings/submodules.hpp"
#include "kelvo/core/module_attr.hpp"

namespace kelvo {

namespace {

constexpr const char *kModule = "kelvo_duckdb.compiler.catalog_sync";

// Returns the value this very call produced, never a later caller's: a resync records exactly
// that value, so a clear landing during its re-registration leaves it out of step.
nb::object bump_sync_epoch() {
	nb::object epoch = module_attr(kModule, "_SYNC_EPOCH");
	nb::object lock = module_attr(kModule, "_SYNC_EPOCH_LOCK");
	lock.attr("acquire")();
	nb::object value;
	try {
		epoch[0] = epoch[0] + nb::int_(1);
		value = epoch[0];
	} catch (...) {
		lock.attr("release")();
		throw;
	}
	lock.attr("release")();
	return value;
}

void invalidate_sync_epoch() {
	call_module_function(kModule, "_bump_sync_epoch");
}

} // namespace

void bind_catalog_sync_epoch(nb::module_ &) {
	nb::module_ m = submodule(kModule);
	// Read without the lock; written only by _bump_sync_epoch, under it. The lock is a plain leaf
	// lock, never held while another is taken.
	nb::list epoch;
	epoch.append(0);
	m.attr("_SYNC_EPOCH") = epoch;
	m.attr("_SYNC_EPOCH_LOCK") = nb::module_::import_("threading").attr("Lock")();
	m.def("_bump_sync_epoch", &bump_sync_epoch);
	m.def("invalidate_sync_epoch", &invalidate_sync_epoch);
}

} // namespace kelvo
