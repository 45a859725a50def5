/*
 * Passes the root module on to the recommendation engine's binder.
 */
#include "kelvo/recommend/bind.hpp"

#include "kelvo/recommend/binders.hpp"

namespace kelvo {

void bind_recommend(nb::module_ &root) {
	bind_recommendation_engine(root);
}

} // namespace kelvo
