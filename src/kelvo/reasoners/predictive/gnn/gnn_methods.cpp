// The estimator's methods that live beside their work, attached to the class the front binds.
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/python_functions.hpp"
#include "kelvo/common/core/uninitialised.hpp"
#include "kelvo/reasoners/predictive/gnn/predict_methods.hpp"
#include "kelvo/reasoners/predictive/register.hpp"

#include <string>

namespace kelvo::predictive {

void add_method(nb::class_<GNN> &cls, const char *name, const char *params, const char *call, nb::object impl,
                const char *doc) {
	// The class lives on the front module, where its methods say they were defined.
	nb::object fn = python_function(nb::str(kFrontModule), name, params, call, std::move(impl), doc);
	nb::setattr(fn, "__qualname__", nb::str((std::string("GNN.") + name).c_str()));
	nb::setattr(cls, name, refusing_uninitialised(fn));
}

void add_forwarding_method(nb::class_<GNN> &cls, const char *name, const char *params, const char *call,
                           const char *module, const char *target, const char *doc) {
	nb::object impl = nb::cpp_function([module, target](nb::args args) { return module_attr(module, target)(*args); });
	add_method(cls, name, params, call, std::move(impl), doc);
}

} // namespace kelvo::predictive

namespace kelvo {

void register_predictive_methods() {
	nb::class_<predictive::GNN> cls = predictive::gnn_class();
	predictive::bind_predictive_predict(cls);
	predictive::bind_predictive_explain(cls);
	predictive::bind_gnn_embeddings(cls);
}

} // namespace kelvo
