#include "tabfm/model/lightgbm.hpp"

#include <cstdlib>
#include <dlfcn.h>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace tabfm {

namespace {

constexpr int kFloat32 = 0;
constexpr int kFloat64 = 1;
constexpr int kPredictNormal = 0;

using DatasetCreateFromMat = int (*)(const void *, int, int32_t, int32_t, int, const char *, const void *, void **);
using DatasetSetField = int (*)(void *, const char *, const void *, int, int);
using DatasetFree = int (*)(void *);
using BoosterCreate = int (*)(const void *, const char *, void **);
using BoosterFree = int (*)(void *);
using BoosterUpdateOneIter = int (*)(void *, int *);
using BoosterPredictForMat = int (*)(void *, const void *, int, int32_t, int32_t, int, int, int, int, const char *,
                                     int64_t *, double *);
using GetLastError = const char *(*)();
using PauseResourceAll = int (*)(int);
// OpenMP's omp_pause_soft: the runtime may end its idle workers and keeps its settings.
constexpr int kPauseSoft = 1;

} // namespace

struct LightGbm::Api {
	DatasetCreateFromMat dataset_create = nullptr;
	DatasetSetField dataset_set_field = nullptr;
	DatasetFree dataset_free = nullptr;
	BoosterCreate booster_create = nullptr;
	BoosterFree booster_free = nullptr;
	BoosterUpdateOneIter update = nullptr;
	BoosterPredictForMat predict = nullptr;
	GetLastError last_error = nullptr;
	// The OpenMP runtime's, when it has one (OpenMP 5.0 and later).
	PauseResourceAll pause_all = nullptr;

	void check(int rc, const char *what) const {
		if (rc != 0) {
			throw std::runtime_error(std::string("LightGBM ") + what + " failed: " + last_error());
		}
	}
};

namespace {

template <class F>
void bind(void *handle, const char *symbol, F &target, const std::string &lib) {
	target = reinterpret_cast<F>(dlsym(handle, symbol));
	if (!target) {
		throw std::runtime_error("LightGBM library '" + lib + "' lacks " + symbol);
	}
}

} // namespace

const LightGbm &LightGbm::load(const std::string &lib) {
	static std::mutex mutex;
	static std::map<std::string, std::unique_ptr<LightGbm>> loaded;
	static std::vector<std::unique_ptr<Api>> apis;
	std::lock_guard<std::mutex> lock(mutex);
	auto found = loaded.find(lib);
	if (found != loaded.end()) {
		return *found->second;
	}
	// Spinning workers take whole cores from everything else on a busy machine, for fits that
	// are mostly small; the runtime reads this once, when it starts.
	if (!std::getenv("OMP_WAIT_POLICY") && !std::getenv("GOMP_SPINCOUNT")) {
		setenv("OMP_WAIT_POLICY", "PASSIVE", 0);
	}
	void *handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
	if (!handle) {
		const char *why = dlerror();
		throw std::runtime_error("could not load LightGBM from '" + lib + "': " + (why ? why : "unknown error") +
		                         "; install kelvo_duckdb[tabular]");
	}
	auto api = std::make_unique<Api>();
	bind(handle, "LGBM_DatasetCreateFromMat", api->dataset_create, lib);
	bind(handle, "LGBM_DatasetSetField", api->dataset_set_field, lib);
	bind(handle, "LGBM_DatasetFree", api->dataset_free, lib);
	bind(handle, "LGBM_BoosterCreate", api->booster_create, lib);
	bind(handle, "LGBM_BoosterFree", api->booster_free, lib);
	bind(handle, "LGBM_BoosterUpdateOneIter", api->update, lib);
	bind(handle, "LGBM_BoosterPredictForMat", api->predict, lib);
	bind(handle, "LGBM_GetLastError", api->last_error, lib);
	// Looked up through the library's handle: the runtime it was linked with, not another one.
	api->pause_all = reinterpret_cast<PauseResourceAll>(dlsym(handle, "omp_pause_resource_all"));
	apis.push_back(std::move(api));
	return *loaded.emplace(lib, std::make_unique<LightGbm>(lib, apis.back().get())).first->second;
}

LightGbmFit::LightGbmFit(const LightGbm &lib, const std::string &parameters, const std::vector<double> &data,
                         size_t rows, size_t cols, const std::vector<float> &labels, int rounds, int64_t threads)
    : api_(&lib.api()), predict_parameters_("num_threads=" + std::to_string(threads)) {
	try {
		api_->check(api_->dataset_create(data.data(), kFloat64, static_cast<int32_t>(rows), static_cast<int32_t>(cols),
		                                 1, parameters.c_str(), nullptr, &dataset_),
		            "dataset creation");
		api_->check(
		    api_->dataset_set_field(dataset_, "label", labels.data(), static_cast<int>(labels.size()), kFloat32),
		    "label setting");
		api_->check(api_->booster_create(dataset_, parameters.c_str(), &booster_), "booster creation");
		for (int i = 0; i < rounds; ++i) {
			int finished = 0;
			api_->check(api_->update(booster_, &finished), "boosting round");
		}
	} catch (...) {
		release();
		throw;
	}
}

LightGbmFit::~LightGbmFit() {
	release();
}

void LightGbmFit::release() {
	if (booster_) {
		api_->booster_free(booster_);
		booster_ = nullptr;
	}
	if (dataset_) {
		api_->dataset_free(dataset_);
		dataset_ = nullptr;
	}
	// The workers OpenMP started for this thread would outlive the fit: DuckDB runs fits on any
	// of its threads, and once the process holds more OpenMP threads than cores the runtime stops
	// spinning at its barriers, which slows every later fit (the host's own LightGBM too).
	if (api_->pause_all) {
		api_->pause_all(kPauseSoft);
	}
}

std::vector<double> LightGbmFit::predict(const std::vector<double> &data, size_t rows, size_t cols,
                                         size_t outputs) const {
	std::vector<double> out(rows * outputs);
	if (rows == 0) {
		return out;
	}
	int64_t written = 0;
	api_->check(api_->predict(booster_, data.data(), kFloat64, static_cast<int32_t>(rows), static_cast<int32_t>(cols),
	                          1, kPredictNormal, 0, -1, predict_parameters_.c_str(), &written, out.data()),
	            "prediction");
	if (static_cast<size_t>(written) != out.size()) {
		throw std::runtime_error("LightGBM returned " + std::to_string(written) + " predictions for " +
		                         std::to_string(out.size()));
	}
	return out;
}

} // namespace tabfm
