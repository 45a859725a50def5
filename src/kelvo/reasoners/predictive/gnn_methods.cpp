// The estimator's methods that live beside their work, attached to the class the front binds.
#include "kelvo/reasoners/predictive/predict_methods.hpp"
#include "kelvo/reasoners/predictive/register.hpp"

namespace kelvo {

void register_predictive_methods() {
	nb::class_<predictive::GNN> cls = predictive::gnn_class();
	predictive::bind_predictive_predict(cls);
	predictive::bind_predictive_explain(cls);
	predictive::bind_gnn_embeddings(cls);
}

} // namespace kelvo
