// kelvo_duckdb.catalog: the public handle on the engine's catalog of one model's database.
#include "kelvo/bindings/submodules.hpp"
#include "kelvo/catalog/binders.hpp"
#include "kelvo/core/errors.hpp"
#include "kelvo/core/gc.hpp"
#include "kelvo/core/module_attr.hpp"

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
	guard_ordinary([&] { c.model.attr("con").attr("execute")("SELECT vesk_clear_catalog();"); },
	               [](nb::python_error &) {});
	// Every model, also one whose own schema is clean, must notice the emptied catalog.
	guard_ordinary([] { call_module_function("kelvo_duckdb.compiler.catalog_sync", "invalidate_sync_epoch"); },
	               [](nb::python_error &) {});
}

nb::object get_constraints(Catalog &c) {
	nb::object result = nb::dict();
	guard_ordinary(
	    [&] {
		    nb::object row = c.model.attr("con").attr("execute")("SELECT vesk_get_constraints();").attr("fetchone")();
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
	    .def("clear", &clear)
	    .def("get_constraints", &get_constraints);
}

} // namespace kelvo
