#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace vesk::catalog {

// The scalar functions through which the library registers its model. The engine declares them
// from this table and the library's batch queues and issues them from it, so the two cannot
// disagree on a name, an argument list or an order.

enum class ParameterType { Text, BigInt, Boolean };

enum class RegistrationKind {
	Concept,
	SyntheticMark,
	Property,
	Relationship,
	RelationshipProperty,
	ForeignKey,
	View,
	Constraint,
};

struct Registration {
	RegistrationKind kind;
	const char *name;
	std::span<const ParameterType> parameters; // as the engine declares them
	// Leading arguments that name the entry: a later call with the same key replaces it.
	size_t key_length;
	// Leading arguments the library queues per row. A foreign key queues its four names; the
	// statement that issues it computes the judgement on the data (orphan count, NOT NULL flag).
	size_t queued_arity;
	// The phase of the library's batch: a batch issues its rows in ascending phase, so what a row
	// names is registered by an earlier one. Absent for views and constraints, which name nothing
	// the engine checks and are issued one by one outside the batch.
	std::optional<int> phase;
	// Arguments a call may stop after, the rest read as absent: a form older callers still write.
	std::optional<size_t> shortest = std::nullopt;
};

// One row per kind, in the order of RegistrationKind: the batched ones in ascending phase first.
std::span<const Registration> registrations();

// nullptr for a name that is not a registration function.
const Registration *find_registration(std::string_view name);
const Registration &registration(RegistrationKind kind);

} // namespace vesk::catalog
