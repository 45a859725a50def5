/*
 * Checks the registration table: a lookup by name or by kind must reach the very row the table
 * holds, ForeignKey queues fewer values than it has parameters, and phases put batched kinds in
 * order. The tests only read the table, so they can run in any order.
 */
#include "vesk/catalog/registrations.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace vesk::catalog;

TEST(Registrations, NamesAndKindsFindTheSameRow) {
	std::set<std::string> names;
	for (const auto &r : registrations()) {
		EXPECT_TRUE(names.insert(r.name).second) << r.name;
		// Addresses are compared, so a lookup that returned an equal copy would fail; r is bound
		// by reference for the same reason.
		EXPECT_EQ(find_registration(r.name), &r);
		EXPECT_EQ(&registration(r.kind), &r);
	}
	EXPECT_EQ(find_registration("vesk_clear_catalog"), nullptr);
	EXPECT_EQ(find_registration("vesk_register_concep"), nullptr);
}

// The library queues the four names; the statement it issues adds the judgement, and the engine's
// refusing overload takes exactly the queued names.
TEST(Registrations, ForeignKeyQueuesItsNamesAndIsIssuedLast) {
	const auto &fk = registration(RegistrationKind::ForeignKey);
	ASSERT_EQ(fk.parameters.size(), 7u);
	EXPECT_EQ(fk.queued_arity, 4u);
	for (auto type : fk.parameters.first(fk.queued_arity)) {
		EXPECT_EQ(type, ParameterType::Text);
	}
	EXPECT_EQ(fk.parameters[4], ParameterType::BigInt);
	EXPECT_EQ(fk.parameters[5], ParameterType::Boolean);
	EXPECT_EQ(fk.parameters[6], ParameterType::Text);
	for (const auto &r : registrations()) {
		// The phase test comes first because *r.phase may only be read when a phase is set. A tie
		// with ForeignKey fails too.
		if (r.phase && r.kind != RegistrationKind::ForeignKey) {
			EXPECT_LT(*r.phase, *fk.phase) << r.name;
			EXPECT_EQ(r.queued_arity, r.parameters.size()) << r.name;
		}
	}
}

TEST(Registrations, ViewsAndConstraintsAreNotBatched) {
	EXPECT_FALSE(registration(RegistrationKind::View).phase);
	EXPECT_FALSE(registration(RegistrationKind::Constraint).phase);
	EXPECT_LT(*registration(RegistrationKind::Concept).phase, *registration(RegistrationKind::Property).phase);
	EXPECT_LT(*registration(RegistrationKind::Concept).phase, *registration(RegistrationKind::Relationship).phase);
}
