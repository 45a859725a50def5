// kelvo_duckdb.reasoners.predictive.predictive_logic_numpy: Lukasiewicz truth trees for the
// array backend and the logic loss over them.
#include "kelvo/reasoners/predictive/logic_numpy.hpp"

#include "kelvo/core/submodules.hpp"
#include "kelvo/reasoners/predictive/gnn_arrays.hpp"
#include "kelvo/reasoners/predictive/register.hpp"

#include <nanobind/stl/pair.h>

namespace kelvo::gnn {

namespace {

nb::object numpy() {
	return nb::module_::import_("numpy");
}

} // namespace

nb::object as_array(nb::handle value, nb::handle like) {
	nb::object np = numpy();
	nb::object arr = np.attr("asarray")(value, "dtype"_a = np.attr("float32"));
	// A tree may give one number for all rows, for example 0.5; like supplies the shape, so the
	// mean and the gradient seed see one truth value per element.
	if (nb::cast<int64_t>(arr.attr("ndim")) == 0) {
		return np.attr("full_like")(like, nb::float_(arr), "dtype"_a = np.attr("float32"));
	}
	return arr;
}

// Each tree runs forward, is turned into a mean falsity, and runs backward. All trees share
// d_probs, which starts at zero and must collect their contributions by addition.
std::pair<double, nb::object> logic_loss_and_grad(nb::handle nodes, nb::handle probs_in) {
	nb::object np = numpy();
	nb::object probs = np.attr("asarray")(probs_in, "dtype"_a = np.attr("float32"));
	nb::object d_probs = np.attr("zeros_like")(probs);
	double total = 0.0;
	for (nb::handle node : nodes) {
		nb::object truth = as_array(node.attr("forward")(probs), probs);
		int64_t k = nb::cast<int64_t>(truth.attr("size"));
		if (k == 0) {
			continue; // a term over no elements has no mean to add
		}
		total += nb::cast<double>(np.attr("mean")(nb::float_(1.0) - truth));
		// The derivative of mean(1 - truth) by each of its k elements is -1/k. With truths 1 and
		// 0.5 the tree adds 0.25 to the loss and is seeded with -0.5 twice.
		nb::object cot = np.attr("full_like")(truth, -1.0 / static_cast<double>(k));
		node.attr("backward")(cot, probs, d_probs);
	}
	return {total, d_probs};
}

} // namespace kelvo::gnn

namespace kelvo {

void register_predictive_logic_numpy() {
	nb::module_ m = submodule("kelvo_duckdb.reasoners.predictive.predictive_logic_numpy");
	m.attr("_DTYPE") = nb::module_::import_("numpy").attr("float32");
	m.def("_as_array", &gnn::as_array, "v"_a, "like"_a);
	m.def("logic_loss_and_grad", &gnn::logic_loss_and_grad, "nodes"_a, "probs"_a);
}

} // namespace kelvo
