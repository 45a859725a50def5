#pragma once
// Progress of the library's long loops, reported through Python's logging as the ecosystem does:
// the logger "kelvo_duckdb.<area>", INFO for the start and end of a piece of work, DEBUG for each
// of its rounds. Nothing is built or sent when the logger would drop it.
#include "kelvo/common/core/python.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace kelvo {

enum class LogLevel : int { Debug = 10, Info = 20, Warning = 30 };

// logging.getLogger(name).log(level, message), unless that logger drops `level`.
void log_message(const char *logger, LogLevel level, std::string_view message);

// One piece of work: `begin` logs it at INFO, `round` each round at DEBUG (numbered, out of
// `total` when known), `end` its outcome and elapsed time at INFO. A piece that raises logs no end.
class Progress {
public:
	Progress(const char *logger, std::string what, std::size_t total = 0);
	bool rounds_logged() const {
		return debug_;
	}
	void round(std::string_view detail = {});
	void end(std::string_view outcome = {});

private:
	nb::object logger_;
	std::string what_;
	std::size_t total_;
	std::size_t done_ = 0;
	bool info_ = false;
	bool debug_ = false;
	std::chrono::steady_clock::time_point start_;
};

} // namespace kelvo
