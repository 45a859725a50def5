#pragma once
// The text fix-ups of a compiled statement, Python-free: aggregate conditions moved from WHERE to
// HAVING, negations turned into NOT EXISTS and ANTI JOIN, parameter markers made named parameters.
// They cut and glue text at positions that a quote-aware scan finds, so literals and quoted names
// are single tokens to every test; they never raise and leave a text without their shape as it is.
#include "kelvo/database/proxy/sql_scan.hpp"

#include <vector>

namespace kelvo::fixups {

using sql_scan::Text;
using sql_scan::TextView;

Text postprocess_sql(TextView sql);
Text fix_where_having(TextView sql);
std::vector<Text> split_top_level_commas(TextView s);
Text rewrite_not_exists(TextView block);
Text rewrite_anti_semijoin_exists(TextView block);

} // namespace kelvo::fixups
