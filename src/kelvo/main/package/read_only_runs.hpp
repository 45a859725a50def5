#pragma once
// The end of a read-only run (common/state/read_only_run.hpp) on a model, for the sandbox that opens it.
#include "kelvo/common/core/python.hpp"

#include <cstdint>
#include <optional>

namespace kelvo {

// When a concept or member was declared, and the read-only run that declared it (0 for none);
// nothing for anything else.
struct Declared {
	std::uint64_t serial;
	std::uint64_t run;
};
std::optional<Declared> declared(nb::handle decl);

// Takes out of `model` the concepts and members that the run `mark` declared, and the bridge-table
// claims they made, then rebuilds the engine's catalog when anything went; the names taken out
// ("Concept" or "Concept.member").
nb::list forget_read_only_run(nb::handle model, std::uint64_t mark);

} // namespace kelvo
