#pragma once
// The shape every prediction run leaves on a model, whichever estimator made it: the mirrored
// members of the source concept and the relation from it to the companion concept over the
// prediction table. Both live in kelvo_duckdb.reasoners.predictive.predictive.
#include "kelvo/language/schema/relationship.hpp"

#include <string>
#include <utility>
#include <vector>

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

// The mirrored members and their columns ready for a run whose labels are of the primitive type
// `label_type` (a Type: the graph network's labels are integers, a tabular target's keep its own
// type). Members the source lacks are declared; a label member an earlier run declared with
// another type is declared anew, and its column converted (a value that does not convert becomes
// NULL). Columns are judged by a read first and only what is missing or mistyped changes, so no
// statement fails inside the caller's transaction. Returns the label column's SQL type.
std::string prepare_mirrored_members(nb::handle model, nb::handle src_concept, nb::handle label_type);

// A ForeignKey on `column` that the companion's identity column may be: a prediction row is keyed
// by the entity it predicts, so the link and the relation may both sit on it.
nb::object companion_foreign_key(const std::string &column);

// A new GNNPredictionRelation, as the class's constructor builds it.
nb::object new_prediction_relation(nb::handle model, const std::string &fstring, nb::handle companion_ref,
                                   nb::handle mapped_to, const std::string &column_name);

// Refuses a source concept whose member "predictions" is its own and not an earlier run's relation:
// the relation would take its place. Called before a run writes anything.
void check_predictions_member_free(nb::handle src_concept, const std::string &caller);

// Refuses a companion name the model holds for a concept over another table than `table`: a run
// replaces its own companion only. Called before a run writes anything.
void check_companion_free(nb::handle model, const std::string &companion, const std::string &table,
                          const std::string &caller);

// Names the declared relation "predictions" and registers it on `src_concept` under that name too,
// beside the name its reading gave it: queries name the relation by its own name, so the call form
// and the member both reach the companion through it.
void name_prediction_relation(nb::handle rel, nb::handle src_concept);

// Fills each (key column, text column) pair of `table`: the key column takes the text converted to
// its own type, NULL where a text does not convert. No statement of it can fail on the values, so
// it never aborts the caller's transaction.
void fill_key_columns(nb::handle con, const std::string &table,
                      const std::vector<std::pair<std::string, std::string>> &key_from_text);

void bind_prediction_shape(nb::module_ &m);

} // namespace kelvo::predictive
