#pragma once
// Model.register_fks: asks again for every foreign key the model's declarations imply.
//
// Replacement points
//   kelvo_duckdb.relationship.Relationship, kelvo_duckdb.relationship.JoinTable,
//   kelvo_duckdb.relationship.ForeignKey, kelvo_duckdb.property.Property,
//   kelvo_duckdb.property.ForeignKey
//     the member and mapping classes discovery tests against, taken from those modules as they
//     stand at the call.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// Registers each candidate whose parent key is unique and whose child column is NOT NULL, and
// leaves the report in `_fk_registration_report`. `connection` None means the model's own.
void register_fks(nb::handle model, nb::handle connection);

} // namespace kelvo
