#pragma once
// LightGBM's C API, reached through the shared library the caller names: nothing links against
// it, so the stand-in loads without it and only a call that needs it fails.
#include <cstdint>
#include <string>
#include <vector>

namespace tabfm {

// A booster trained on a row-major float64 matrix; predictions of another such matrix.
class LightGbmFit {
public:
	// Loads `lib` (once per process and path), builds the dataset and runs `rounds` updates.
	LightGbmFit(const std::string &lib, const std::string &parameters, const std::vector<double> &data, size_t rows,
	            size_t cols, const std::vector<float> &labels, int rounds);
	~LightGbmFit();
	LightGbmFit(const LightGbmFit &) = delete;
	LightGbmFit &operator=(const LightGbmFit &) = delete;

	// One value per row and output (K for multiclass), row-major.
	std::vector<double> predict(const std::vector<double> &data, size_t rows, size_t cols, size_t outputs) const;

	// The library's entry points, resolved once per library path.
	struct Api;

private:
	void release();

	const Api *api_;
	void *dataset_ = nullptr;
	void *booster_ = nullptr;
};

} // namespace tabfm
