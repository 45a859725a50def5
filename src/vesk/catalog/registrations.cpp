#include "vesk/catalog/registrations.hpp"

#include <iterator>

namespace vesk::catalog {

namespace {

using enum ParameterType;

constexpr ParameterType kConcept[] = {Text, Text, Text, Text};      // name, table, keys, parents
constexpr ParameterType kSyntheticMark[] = {Text};                  // concept
constexpr ParameterType kProperty[] = {Text, Text, Text, Boolean};  // concept, member, column, required
constexpr ParameterType kRelationship[] = {Text, Text, Text, Text}; // source, member, target, mapping
constexpr ParameterType kRelationshipProperty[] = {Text, Text};     // relationship, word
constexpr ParameterType kNamedSql[] = {Text, Text};                 // name, SQL text
// child table, child column, parent table, parent column, orphan count, child NOT NULL, the
// parent column's type where the child's is another (a call may stop before it)
constexpr ParameterType kForeignKey[] = {Text, Text, Text, Text, BigInt, Boolean, Text};

constexpr Registration kRegistrations[] = {
    {RegistrationKind::Concept, "vesk_register_concept", kConcept, 1, 4, 0},
    {RegistrationKind::SyntheticMark, "vesk_mark_concept_synthetic", kSyntheticMark, 1, 1, 1},
    {RegistrationKind::Property, "vesk_register_property", kProperty, 2, 4, 2, 3},
    {RegistrationKind::Relationship, "vesk_register_relationship", kRelationship, 2, 4, 3},
    {RegistrationKind::RelationshipProperty, "vesk_register_relationship_property", kRelationshipProperty, 2, 2, 4},
    {RegistrationKind::ForeignKey, "vesk_register_fk", kForeignKey, 2, 4, 5},
    {RegistrationKind::View, "vesk_register_view", kNamedSql, 1, 2, std::nullopt},
    {RegistrationKind::Constraint, "vesk_register_constraint", kNamedSql, 1, 2, std::nullopt},
};

// Row i is kind i, a key is part of what is queued, and the batch's phases ascend.
constexpr bool well_formed() {
	std::optional<int> last_phase;
	for (size_t i = 0; i < std::size(kRegistrations); ++i) {
		const auto &r = kRegistrations[i];
		if (static_cast<size_t>(r.kind) != i || r.key_length == 0 || r.key_length > r.queued_arity ||
		    r.queued_arity > r.parameters.size() || (r.shortest && *r.shortest >= r.parameters.size())) {
			return false;
		}
		if (r.phase) {
			if ((last_phase && *r.phase <= *last_phase) || (i > 0 && !kRegistrations[i - 1].phase)) {
				return false;
			}
			last_phase = r.phase;
		}
	}
	return std::size(kRegistrations) == static_cast<size_t>(RegistrationKind::Constraint) + 1;
}
static_assert(well_formed());

} // namespace

std::span<const Registration> registrations() {
	return kRegistrations;
}

const Registration *find_registration(std::string_view name) {
	for (const auto &r : kRegistrations) {
		if (name == r.name) {
			return &r;
		}
	}
	return nullptr;
}

const Registration &registration(RegistrationKind kind) {
	return kRegistrations[static_cast<size_t>(kind)];
}

} // namespace vesk::catalog
