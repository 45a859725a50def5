#pragma once
// Aware date-times stored and compared as the UTC wall clock. A DateTime member is a TIMESTAMP
// column, which the library fills with an instant's UTC wall clock (a literal is written so);
// DuckDB itself reads an aware value through the session's TimeZone, so a value that reaches it
// aware (a frame's column, a bound parameter, a TIMESTAMPTZ column read into a TIMESTAMP) would
// land on another wall clock in every zone but UTC. These helpers make such values naive UTC first.
#include "kelvo/common/core/python.hpp"

#include <optional>
#include <string>

namespace kelvo {

// An aware datetime.datetime as its naive UTC wall clock; anything else as it is.
nb::object naive_utc(nb::handle value);
// Parameters (a mapping, or a sequence) with every aware datetime value made naive UTC; the very
// object when none is aware.
nb::object params_in_utc(nb::handle params);
// A pandas frame with every zoned datetime column, and every object column holding aware
// datetimes, made naive UTC; the very frame when none is.
nb::object frame_in_utc(nb::handle frame);

// While it lives, the connection's TimeZone is UTC, so that an aware value written into a
// TIMESTAMP column keeps its instant's UTC wall clock; the setting is put back afterwards.
class UtcSession {
public:
	explicit UtcSession(nb::handle con);
	~UtcSession();
	UtcSession(const UtcSession &) = delete;
	UtcSession &operator=(const UtcSession &) = delete;

private:
	nb::object con_;
	std::optional<std::string> saved_;
};

} // namespace kelvo
