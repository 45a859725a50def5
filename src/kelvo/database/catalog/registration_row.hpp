#pragma once
// One registration the engine reads: which function, and exactly the arguments it queues. The rows
// themselves are built from the typed schema objects (language/schema/registration_rows.hpp); the queue and
// the batch only carry them.
#include "kelvo/common/core/python.hpp"
#include "vesk/catalog/registrations.hpp"

#include <string>
#include <vector>

namespace kelvo {

struct RegistrationRow {
	vesk::catalog::RegistrationKind kind;
	nb::tuple params; // exactly what the registration function queues, in its order

	const char *function() const {
		return vesk::catalog::registration(kind).name;
	}
	// "<function>(<params as a tuple>)", for messages and records.
	std::string text() const;
};
using RegistrationRows = std::vector<RegistrationRow>;

} // namespace kelvo
