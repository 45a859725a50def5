/*
 * Hands out numbers from 1 upward through a relaxed atomic, unique across threads but ordering no
 * other memory.
 */
#include "kelvo/common/state/declaration_serial.hpp"

#include <atomic>

namespace kelvo {

namespace {

std::atomic<std::uint64_t> serial{0};

} // namespace

std::uint64_t next_declaration_serial() {
	return serial.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::uint64_t current_declaration_serial() {
	return serial.load(std::memory_order_relaxed);
}

} // namespace kelvo
