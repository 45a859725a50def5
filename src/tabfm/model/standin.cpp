/*
 * Settles which LightGBM library the fits of a database use. fix records the name once and loads
 * the library; library returns the resulting pointer to calls that name the same one. Both hold
 * the same mutex, so a reader sees either nothing fixed or the name together with its pointer.
 */
#include "tabfm/model/standin.hpp"

#include <stdexcept>

namespace tabfm {

namespace {

std::string quoted(const std::string &s) {
	return "'" + s + "'";
}

} // namespace

void Standin::fix(const std::string &lib, bool external_access) {
	std::lock_guard<std::mutex> lock(mutex_);
	if (lib_) {
		// Naming the same library again returns early, without another load or a look at
		// external_access.
		if (*lib_ != lib) {
			throw std::runtime_error("tabfm_macro_ddl: its argument 'lib' (" + quoted(lib) +
			                         ") is not the LightGBM library the stand-in was prepared with (" + quoted(*lib_) +
			                         "); the first preparation fixes it");
		}
		return;
	}
	if (!lib.empty()) {
		if (!external_access) {
			throw std::runtime_error("tabfm_macro_ddl: loading LightGBM from " + quoted(lib) +
			                         " is external access, which enable_external_access = false forbids");
		}
		try {
			lightgbm_ = &LightGbm::load(lib);
		} catch (const std::runtime_error &e) {
			throw std::runtime_error(std::string("tabfm_macro_ddl: ") + e.what());
		}
	}
	// Recorded last, so a refused or failed load leaves nothing fixed and a later call may still
	// prepare.
	lib_ = lib;
}

const LightGbm *Standin::library(const std::string &lib) const {
	std::lock_guard<std::mutex> lock(mutex_);
	if (!lib_) {
		throw std::runtime_error("its argument 'lib' (" + quoted(lib) +
		                         ") names no library the stand-in was prepared with: tabfm_macro_ddl fixes it "
		                         "first");
	}
	if (*lib_ != lib) {
		throw std::runtime_error("its argument 'lib' (" + quoted(lib) +
		                         ") is not the LightGBM library the stand-in was prepared with (" + quoted(*lib_) +
		                         ")");
	}
	return lightgbm_;
}

} // namespace tabfm
