#pragma once
// What `inspect.signature` reads of a compiled function: its parameters as the binding declared
// them (names, kinds, defaults), taken from the signature nanobind keeps for it. A compiled
// function carries none the interpreter can read, so help() and IDEs would show nothing.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// An inspect.Signature of a nanobind function's first overload; invalid when it has none.
nb::object compiled_signature(nb::handle function);

} // namespace kelvo
