/*
 * Takes a query's filters and projections through two steps that return new lists holding the same
 * elements, and exposes both steps to Python. Each binding unpacks the C++ pair and returns it as
 * a Python tuple of two values.
 */
#include "kelvo/optimizer/filter_passes.hpp"

#include "kelvo/core/submodules.hpp"
#include "kelvo/optimizer/binders.hpp"

namespace kelvo {

std::pair<nb::list, bool> optimize_semantic_partitioning(nb::handle filters, nb::handle, nb::handle) {
	// The copy lets a caller change the result without touching its own list. None passes the
	// binding but raises TypeError here, and the flag is false for every input.
	return {nb::list(filters), false};
}

std::pair<nb::list, nb::list> optimize_inverse_relationships(nb::handle filters, nb::handle projections) {
	return {nb::list(filters), nb::list(projections)};
}

void bind_filter_passes(nb::module_ &) {
	submodule("kelvo_duckdb.optimizer.partition")
	    .def(
	        "optimize_semantic_partitioning",
	        [](nb::handle filters, nb::handle projections, nb::handle model) {
		        auto [out, contradicted] = optimize_semantic_partitioning(filters, projections, model);
		        return nb::make_tuple(out, contradicted);
	        },
	        "filters"_a.none(), "projections"_a.none(), "model"_a.none());
	submodule("kelvo_duckdb.optimizer.inverse")
	    .def(
	        "optimize_inverse_relationships",
	        [](nb::handle filters, nb::handle projections) {
		        auto [f, p] = optimize_inverse_relationships(filters, projections);
		        return nb::make_tuple(f, p);
	        },
	        "filters"_a.none(), "projections"_a.none());
}

} // namespace kelvo
