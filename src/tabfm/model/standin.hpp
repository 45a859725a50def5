#pragma once
// The stand-in of one database: the LightGBM library its first preparation fixed. The library
// prepares the stand-in right after loading it, so no later SQL text chooses what it loads.
#include "tabfm/model/lightgbm.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tabfm {

class Standin {
public:
	// Fixes `lib` ('' for the own model) as the library of every fit, loading it now; a later call
	// must name the same. Loading a library is external access: refused when the caller's
	// enable_external_access is off.
	void fix(const std::string &lib, bool external_access);
	// The library of a fit whose call names `lib`: null for the own model. Any other than the
	// fixed one is refused, and so is every one before the stand-in is prepared.
	const LightGbm *library(const std::string &lib) const;

private:
	mutable std::mutex mutex_;
	std::optional<std::string> lib_;
	const LightGbm *lightgbm_ = nullptr;
};

// The functions of one database share its stand-in; each holds one of these as its extra info.
using StandinHandle = std::shared_ptr<Standin>;

inline void delete_standin_handle(void *handle) {
	delete static_cast<StandinHandle *>(handle);
}

} // namespace tabfm
