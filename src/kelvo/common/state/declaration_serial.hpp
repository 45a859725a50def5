#pragma once
// A process-wide count of declarations. Each concept and member takes the next number when it is
// made; a transaction notes the count when it begins, so what was declared inside it is told apart
// when it rolls back.
#include <cstdint>

namespace kelvo {

std::uint64_t next_declaration_serial();
std::uint64_t current_declaration_serial();

} // namespace kelvo
