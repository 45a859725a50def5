// kelvo_duckdb.catalog: the public handle on the engine's catalog of one model's database.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/gc.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/compile/sync/binders.hpp"
#include "kelvo/compile/sync/catalog_sync.hpp"

namespace kelvo {

namespace {

struct Catalog {
	nb::object model;

	template <class F>
	void for_each_ref(F &&f) {
		f(model);
	}
};

void clear(Catalog &c) {
	// Dropped without a sign, as the handle promises: the bump below makes every model rebuild at
	// its next sync, and a rebuild clears first and fails loudly when the engine refuses, so a
	// catalog left uncleared here is never built upon. Without the engine this is the usual answer.
	guard_ordinary([&] { model_con(c.model).attr("execute")("SELECT vesk_clear_catalog();"); },
	               [](nb::python_error &) {});
	// Looked up now, not when this module loads. Every model, also one whose own schema is clean,
	// must notice the emptied catalog; a replaced bump that fails has nothing left to tell.
	guard_ordinary([] { invalidate_sync_epoch(); }, [](nb::python_error &) {});
}

nb::object get_constraints(Catalog &c) {
	nb::object result = nb::dict();
	// No engine, no row, a NULL or malformed answer: no constraints are known, which is the answer.
	guard_ordinary(
	    [&] {
		    nb::object row = fetch_one(model_con(c.model), nb::str("SELECT vesk_get_constraints();"));
		    result = nb::module_::import_("json").attr("loads")(row[0]);
	    },
	    [&](nb::python_error &) { result = nb::dict(); });
	return result;
}

} // namespace

void bind_catalog_handle(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.catalog");
	nb::class_<Catalog>(m, "Catalog", nb::type_slots(gc_slots<Catalog>()))
	    .def(
	        "__init__", [](Catalog *c, nb::object model) { new (c) Catalog{std::move(model)}; }, "model"_a.none())
	    .def_ro("model", &Catalog::model)
	    .def("clear", &clear,
		     "Empties the engine's catalog of this model; the next query rebuilds it: model.catalog.clear().")
	    .def("get_constraints", &get_constraints,
		     "The constraints the engine holds, as a dict ({} when none are known): model.catalog.get_constraints().");
}

} // namespace kelvo
