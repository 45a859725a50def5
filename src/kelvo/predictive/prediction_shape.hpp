#pragma once
// The shape every prediction run leaves on a model, whichever estimator made it: the mirrored
// members of the source concept and the relation from it to the companion concept over the
// prediction table. Both live in kelvo_duckdb.reasoners.predictive.predictive.
#include "kelvo/schema/relationship.hpp"

#include <string>

namespace kelvo::predictive {

inline constexpr const char *kPredictiveModule = "kelvo_duckdb.reasoners.predictive.predictive";

// The mirrored members' names, in declaration order, with their primitive types.
inline constexpr std::pair<const char *, const char *> kMirroredMembers[] = {
    {"predictions_probs", "Float"},
    {"predictions_predicted_labels", "Integer"},
    {"predictions_predicted_value", "Float"},
};

// A relationship from the source concept to the companion whose own lookups that it cannot
// answer go to `concept`, the companion's variable under the relation's alias. The companion's
// key column is the base's `column_name`.
struct GNNPredictionRelation : Relationship {
	nb::object companion_ref;

	template <class F>
	void for_each_ref(F &&f) {
		Relationship::for_each_ref(f);
		f(companion_ref);
	}
};

GNNPredictionRelation *as_prediction_relation(nb::handle h);

// Adds the three mirrored members to `src_concept` where it has none of that name.
void register_concept_predictions_properties(nb::handle model, nb::handle src_concept);

// A ForeignKey on `column` that the companion's identity column may be: a prediction row is keyed
// by the entity it predicts, so the link and the relation may both sit on it.
nb::object companion_foreign_key(const std::string &column);

// A new GNNPredictionRelation, as the class's constructor builds it.
nb::object new_prediction_relation(nb::handle model, const std::string &fstring, nb::handle companion_ref,
                                   nb::handle mapped_to, const std::string &column_name);

void bind_prediction_shape(nb::module_ &m);

} // namespace kelvo::predictive
