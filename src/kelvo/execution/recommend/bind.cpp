/*
 * Passes the given module on to the recommendation engine's binder.
 */
#include "kelvo/execution/recommend/bind.hpp"

#include "kelvo/execution/recommend/binders.hpp"

namespace kelvo {

void bind_recommend(nb::module_ &root) {
	bind_recommendation_engine(root);
}

} // namespace kelvo
