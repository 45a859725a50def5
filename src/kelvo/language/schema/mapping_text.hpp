#pragma once
#include "kelvo/common/core/python.hpp"
#include "vesk/catalog/mapping.hpp"

#include <string>

namespace kelvo {

// The engine's mapping string for `mapping`, from the engine's one writer of them; a record that
// no string reads as raises ValueError with the reason.
std::string mapping_text(const vesk::catalog::Mapping &mapping);
// The same for a foreign key: `kind` is FK or FKT.
std::string foreign_key_mapping_text(vesk::catalog::Mapping::Kind kind, std::string column);

} // namespace kelvo
