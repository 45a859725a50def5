#pragma once
// The expression of a compiled one-column query, for statements that write it into SQL of their
// own (a computed member's UPDATE, a range bound). Every output column of the engine's SQL carries
// an alias, and a query over one bare concept reads its table under the table's own name; so the
// text between the first "SELECT " and the last " FROM ", without that alias, is the expression.
#include <optional>
#include <string>

namespace kelvo {

// With `table` (a quoted table name): the expression of `SELECT <e> AS "a" FROM <table> AS <table>`.
// Without: the expression of `SELECT <e> AS "a"`, a query reading no source. nullopt for any other
// shape (a join, a condition, a union of subtypes, a common table expression).
std::optional<std::string> cut_select_expression(const std::string &sql, const std::string *table);

} // namespace kelvo
