/*
 * Registers the predictive package's modules by calling one register function per module in a
 * fixed sequence. The module handle passed in is left unnamed and unused, so the register
 * functions get nothing from it and take no arguments.
 */
#include "kelvo/reasoners/predictive/bind.hpp"

#include "kelvo/reasoners/predictive/register.hpp"

namespace kelvo {

void bind_predictive(nb::module_ &) {
	register_predictive_flatten();
	register_predictive_label_history();
	register_predictive_numpy();
	register_predictive_logic_numpy();
	register_predictive_logic_constraints();
	register_predictive_transformer();
	register_predictive_data();
	register_predictive_metrics();
	register_predictive_front();
	register_predictive_prediction_shape();
	register_predictive_methods();
	register_predictive_onnx_inference();
	register_predictive_tabicl();
	register_predictive_forecast();
	register_predictive_autocomplete();
	register_predictive_tabicl_quantiles();
	register_predictive_tabicl_finetune();
	register_predictive_tabicl_explain();
}

} // namespace kelvo
