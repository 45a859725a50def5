#pragma once
#include "kelvo/core/python.hpp"

namespace kelvo {

// Adding a column or creating a table with a column list: DDL that cannot observe the engine's
// catalog, so queued registrations may wait past it.
bool is_schema_only_ddl(nb::handle query);
// INSERT, UPDATE or DELETE as the first word.
bool is_write_statement(nb::handle query);

} // namespace kelvo
