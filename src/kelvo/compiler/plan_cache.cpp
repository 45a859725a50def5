// kelvo_duckdb.compiler.plan_cache (beginning): the per-model plan cache type and its constructor.
#include "kelvo/compiler/plan_cache.hpp"

#include "kelvo/compiler/binders.hpp"
#include "kelvo/core/subclass.hpp"
#include "kelvo/core/submodules.hpp"

namespace kelvo {

// Looks the class up on the imported module at each call, so a replacement set there takes effect.
nb::object new_plan_cache() {
	return nb::module_::import_("kelvo_duckdb.compiler.plan_cache").attr("BoundedPlanCache")();
}

void bind_plan_cache(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.compiler.plan_cache");
	nb::object cache_type = make_subclass("BoundedPlanCache", nb::module_::import_("collections").attr("OrderedDict"),
	                                      nb::dict(), "kelvo_duckdb.compiler.plan_cache");
	// Must be set before the first new_plan_cache call, which reads this attribute and otherwise
	// fails with an AttributeError.
	m.attr("BoundedPlanCache") = cache_type;
	m.def("new_plan_cache", &new_plan_cache);
}

} // namespace kelvo
