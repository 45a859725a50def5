/*
 * Creates the reasoner packages, parents before children, and only then runs the two predictive
 * registrations and the binders that fill the graph and prescriptive sides.
 */
#include "kelvo/reasoners/bind.hpp"

#include "kelvo/core/submodules.hpp"
#include "kelvo/reasoners/binders.hpp"
#include "kelvo/reasoners/predictive/register.hpp"

namespace kelvo {

void bind_reasoners(nb::module_ &root) {
	submodule("kelvo_duckdb.reasoners");
	submodule("kelvo_duckdb.reasoners.graph");
	submodule("kelvo_duckdb.reasoners.prescriptive");
	submodule("kelvo_duckdb.reasoners.predictive");
	register_predictive_flatten();
	register_predictive_label_history();
	bind_reasoner_beginnings(root);
	bind_solve_driver(root);
}

} // namespace kelvo
