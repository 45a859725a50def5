/*
 * Turns the steps of a long loop into Python logging records. The Progress constructor looks the
 * logger up once and keeps which levels it accepts; round and end test those kept flags before
 * building any text, so a level changed midway does not affect a running piece. log_message is the
 * path for a single message and asks the logger on every call.
 */
#include "kelvo/common/core/progress.hpp"

#include <cstdio>

namespace kelvo {

namespace {

nb::object logger_named(const char *name) {
	return nb::module_::import_("logging").attr("getLogger")(name);
}

bool enabled(nb::handle logger, LogLevel level) {
	return nb::cast<bool>(logger.attr("isEnabledFor")(static_cast<int>(level)));
}

void emit(nb::handle logger, LogLevel level, std::string_view message) {
	// "%s" keeps a message's own percent signs out of logging's formatting.
	logger.attr("log")(static_cast<int>(level), "%s", nb::str(message.data(), message.size()));
}

} // namespace

void log_message(const char *logger, LogLevel level, std::string_view message) {
	nb::object l = logger_named(logger);
	if (enabled(l, level)) {
		emit(l, level, message);
	}
}

Progress::Progress(const char *logger, std::string what, std::size_t total)
    : logger_(logger_named(logger)), what_(std::move(what)), total_(total), start_(std::chrono::steady_clock::now()) {
	info_ = enabled(logger_, LogLevel::Info);
	debug_ = enabled(logger_, LogLevel::Debug);
	if (info_) {
		emit(logger_, LogLevel::Info, what_ + (total_ ? " (" + std::to_string(total_) + " rounds)" : "") + ": started");
	}
}

void Progress::round(std::string_view detail) {
	// Counted before the level test, so that end can report the number of rounds even when DEBUG
	// is off.
	++done_;
	if (!debug_) {
		return;
	}
	std::string text = what_ + ": round " + std::to_string(done_);
	if (total_) {
		text += "/" + std::to_string(total_);
	}
	if (!detail.empty()) {
		text += ": ";
		text += detail;
	}
	emit(logger_, LogLevel::Debug, text);
}

void Progress::end(std::string_view outcome) {
	if (!info_) {
		return;
	}
	double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
	char elapsed[32];
	std::snprintf(elapsed, sizeof elapsed, "%.3f s", seconds);
	std::string text = what_ + ": done ";
	// Without rounds or a total the count is left out: "x: done in 0.012 s" against "x: done after
	// 3 rounds in 0.012 s".
	if (done_ || total_) {
		text += "after " + std::to_string(done_) + " rounds ";
	}
	text += "in " + std::string(elapsed);
	if (!outcome.empty()) {
		text += ", ";
		text += outcome;
	}
	emit(logger_, LogLevel::Info, text);
}

} // namespace kelvo
