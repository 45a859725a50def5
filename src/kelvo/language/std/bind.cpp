#include "kelvo/language/std/bind.hpp"

#include "kelvo/common/core/submodules.hpp"
#include "kelvo/language/std/binders.hpp"

namespace kelvo {

// The package body itself is python/kelvo_duckdb/std/__init__.py: it imports these modules in
// their order and binds the aliases.
void bind_std(nb::module_ &root) {
	bind_aggregates(root);
	bind_strings(root);
	bind_math(root);
	bind_datetime(root);
	bind_numbers(root);
	bind_nested(root);
	bind_binary(root);
	bind_constraints(root);
	bind_alglib(root);
	bind_std_paths(root);
}

void bind_std_paths(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.std.paths");
	nb::module_ path = submodule("kelvo_duckdb.path");
	nb::list all;
	for (const char *name : {"PathPattern", "PathTraversal", "PathTraversalNodeAt", "PathTraversalNodeIndex",
	                         "PathTraversalNodes", "RepeatPattern"}) {
		m.attr(name) = path.attr(name);
		all.append(name);
	}
	m.attr("__all__") = all;
}

} // namespace kelvo
