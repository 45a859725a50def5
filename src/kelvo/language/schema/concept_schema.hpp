#pragma once
// kelvo_duckdb.concept_schema: a concept's table (created, or an existing one adopted untouched)
// and its catalog registration.
//
// Replacement points (looked up on kelvo_duckdb.concept_schema at call time, because tests
// replace them):
//   sync_concept_schema                 -- reached through sync_concept_table (Concept._sync_schema)
//   _resolve_concept_identity_sql_type  -- reached through concept_identity_sql_type
#include "kelvo/common/core/python.hpp"

#include <string>

namespace kelvo {

// Creates the concept's table when it is missing and queues its registration.
void sync_concept_table(nb::handle cpt);

// A concept over a table of its own that the database no longer has (a table dropped, DDL rolled
// back where the library did not see it): its table is made again, with the column of every member
// it holds, as when it was first declared. Nothing happens for a concept whose table exists or that
// has none of its own.
void restore_missing_concept_table(nb::handle cpt);

// The SQL type of a reference to one of the concept's entities: its single identity key's type
// (followed through concept-typed keys), else VARCHAR.
std::string concept_identity_sql_type(nb::handle cpt);

// The column that holds an identity key: its member's column when the concept declares one for
// it, else the key's own name.
std::string identity_key_column(nb::handle cpt, nb::handle key);

void bind_concept_schema(nb::module_ &root);

} // namespace kelvo
