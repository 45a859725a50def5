#pragma once
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// Writing facts: the loaders (loader, loader_entity, loader_property, loader_relation, and
// loader_helpers' batched inserts) and model_rules.define. Needs the schema, the wrappers and the
// model bound before it.
void bind_define(nb::module_ &root);

} // namespace kelvo
