#pragma once
#include "kelvo/common/core/python.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

// The one SQL text of a composite identity's value. Every place that produces that value must
// match it character for character, so all of them build it here.
inline constexpr const char *kCompositeKeySeparator = "_";

std::string escaped_key_part_sql(std::string_view part_sql);
std::string composite_key_sql(const std::vector<std::string> &part_sqls);

void bind_composite_key(nb::module_ &root);

} // namespace kelvo
