#pragma once
#include <stdexcept>
#include <string>

namespace vesk {

// An error the engine reports to DuckDB as the failing statement's message.
class EngineError : public std::runtime_error {
public:
	using std::runtime_error::runtime_error;
};

} // namespace vesk
