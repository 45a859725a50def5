// kelvo_duckdb.reasoners.predictive.predictive_numpy: the array backend of graph-network
// training, on numpy alone.
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/reasoners/predictive/gnn/gnn_layers.hpp"
#include "kelvo/reasoners/predictive/gnn/gnn_training.hpp"
#include "kelvo/reasoners/predictive/register.hpp"

namespace kelvo {

void register_predictive_numpy() {
	nb::module_ m = submodule("kelvo_duckdb.reasoners.predictive.predictive_numpy");
	gnn::bind_gnn_layers(m);
	gnn::bind_gnn_training(m);
}

} // namespace kelvo
