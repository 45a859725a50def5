#pragma once
// LightGBM's C API, reached through the shared library the stand-in was prepared with: nothing
// links against it, so the stand-in loads without it and only a fit that needs it uses it.
#include <cstdint>
#include <string>
#include <vector>

namespace tabfm {

// A LightGBM library mapped into the process, its entry points resolved.
class LightGbm {
public:
	// Loads the library at `path`, once per process and path; it stays mapped, since boosters of
	// other calls may still use it. LightGBM's OpenMP runtime reads its wait policy when it
	// starts, so the first load sets the passive one (threads sleep rather than spin while they
	// wait) unless the environment chose one. A library that does not load is an error that
	// asks for the extra.
	static const LightGbm &load(const std::string &path);

	struct Api;
	const Api &api() const {
		return *api_;
	}
	const std::string &path() const {
		return path_;
	}

	LightGbm(std::string path, const Api *api) : path_(std::move(path)), api_(api) {
	}

private:
	std::string path_;
	const Api *api_;
};

// A booster trained on a row-major float64 matrix; predictions of another such matrix. When it is
// destroyed the OpenMP workers of its thread end too, so that fits on many threads leave none.
class LightGbmFit {
public:
	// Builds the dataset and runs `rounds` updates; the predictions run on `threads` threads too
	// (without a count LightGBM's prediction takes every core OpenMP sees).
	LightGbmFit(const LightGbm &lib, const std::string &parameters, const std::vector<double> &data, size_t rows,
	            size_t cols, const std::vector<float> &labels, int rounds, int64_t threads);
	~LightGbmFit();
	LightGbmFit(const LightGbmFit &) = delete;
	LightGbmFit &operator=(const LightGbmFit &) = delete;

	// One value per row and output (K for multiclass), row-major.
	std::vector<double> predict(const std::vector<double> &data, size_t rows, size_t cols, size_t outputs) const;

private:
	void release();

	const LightGbm::Api *api_;
	std::string predict_parameters_;
	void *dataset_ = nullptr;
	void *booster_ = nullptr;
};

} // namespace tabfm
