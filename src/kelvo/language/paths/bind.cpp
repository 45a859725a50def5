/*
 * Runs the three path binders in order: patterns, then walks, then queries.
 */
#include "kelvo/language/paths/bind.hpp"

#include "kelvo/language/paths/binders.hpp"

namespace kelvo {

void bind_paths(nb::module_ &root) {
	bind_path_patterns(root);
	bind_path_walks(root);
	bind_rpq_queries(root);
}

} // namespace kelvo
