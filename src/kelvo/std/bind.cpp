/*
 * Sets up kelvo_duckdb.std, then has the aggregates and strings binders add their modules.
 */
#include "kelvo/std/bind.hpp"

#include "kelvo/core/submodules.hpp"
#include "kelvo/std/binders.hpp"

namespace kelvo {

void bind_std(nb::module_ &root) {
	submodule("kelvo_duckdb.std");
	bind_aggregates(root);
	bind_strings(root);
}

} // namespace kelvo
