/*
 * Finds the model that a call's arguments belong to. Each argument is walked for variables, and
 * the collector turns these into the distinct models of their concepts. One model is the answer,
 * several are an error, and none gives None, for which the active model can stand in.
 */
#include "kelvo/modelling/surface/model_inference.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/compile/trees/tree_helpers.hpp"
#include "kelvo/language/expr/base_expression.hpp"
#include "kelvo/language/expr/concept_reference.hpp"
#include "kelvo/language/query/active_model.hpp"
#include "kelvo/language/schema/concept.hpp"

#include <vector>

namespace kelvo {

namespace {

// Models by identity, in the order first met.
class ModelCollector final : public VariableSink {
public:
	// A reference counts through its concept; a variable that is neither a concept nor a reference
	// is ignored.
	void add(nb::handle variable) override {
		if (is_concept_object(variable)) {
			add_concept(variable);
		} else if (is_concept_reference_object(variable)) {
			ConceptReference *ref = as_concept_reference(variable);
			add_concept(ref ? nb::handle(ref->cpt) : nb::handle(variable.attr("concept")));
		}
	}
	void add_concept(nb::handle cpt) {
		Concept *own = as_concept(cpt);
		nb::object model = own ? own->model : attr_or(cpt, "model", nb::none());
		// A concept without a model adds nothing, so it can be mixed with concepts of any one
		// model.
		if (model.is_none()) {
			return;
		}
		// Compared with `is`, so two models that merely compare equal still count as two.
		for (const nb::object &seen : models_) {
			if (seen.is(model)) {
				return;
			}
		}
		models_.push_back(std::move(model));
	}
	const std::vector<nb::object> &models() const {
		return models_;
	}

private:
	std::vector<nb::object> models_;
};

} // namespace

const char *more_than_one_model_message() {
	return "this call references concepts from more than one Model -- concepts from different models don't share a "
	       "connection or catalog and can't be combined in a single where()/select() call.";
}

nb::object infer_model(nb::handle args) {
	ModelCollector collector;
	for (nb::handle arg : args) {
		// The variable walk reports only what a creation's field values mention; the concept it
		// creates belongs to its model as much.
		if (std::optional<EntityCreationFields> creation = entity_creation_fields(arg)) {
			collector.add_concept(creation->concept_obj);
		}
		// Runs for a creation too, so a field value from another model is noticed.
		extract_variables(arg, collector);
	}
	if (collector.models().size() > 1) {
		raise_error(PyExc_ValueError, more_than_one_model_message());
	}
	return collector.models().empty() ? nb::none() : collector.models().front();
}

nb::object inferred_or_active_model(nb::handle args) {
	nb::object model = infer_model(args);
	return model.is_none() ? get_active_model() : model;
}

} // namespace kelvo
