#pragma once
// HiGHS as the solve uses it, through highspy: one solver instance with the calls made on it, each
// read once here, and what HiGHS gives back as C++ values.
#include "kelvo/common/core/python.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace kelvo {

// HiGHS's model and basis statuses as its C API numbers them (HighsModelStatus, HighsBasisStatus),
// which highspy's enums carry.
namespace highs_status {
constexpr int kModelEmpty = 6, kOptimal = 7, kInfeasible = 8, kUnboundedOrInfeasible = 9, kUnbounded = 10,
              kTimeLimit = 13;
constexpr int kLower = 0, kBasic = 1, kUpper = 2, kZero = 3;
} // namespace highs_status

// A basis status as the sensitivity table writes it.
const char *basis_text(int status);

// The model as passModel takes it: columns, rows and the column-wise matrix.
struct HighsArrays {
	std::vector<double> cost, col_lo, col_hi, row_lo, row_hi;
	std::vector<int32_t> start, index, integrality;
	std::vector<double> value;
	int sense = 1;
	double offset = 0.0;
};

class HighsModel {
public:
	HighsModel();

	void set_option(const char *name, bool value) const;
	void set_option(const char *name, int value) const;
	void set_option(const char *name, double value) const;
	void set_option(const char *name, const char *value) const;
	double double_option(const char *name) const;

	// Hands the arrays over; false when HiGHS refuses the model.
	bool pass(HighsArrays arrays) const;
	// Runs the solver; its model status. A signal's handler that raises meanwhile stops it, and
	// what it raised is raised.
	int run() const;

	struct Solution {
		bool valid = false;
		std::vector<double> col_value;
	};
	Solution solution() const;
	struct Duals {
		std::vector<double> col_dual, row_dual;
	};
	Duals duals() const;
	std::vector<int> col_basis() const;
	// A number of HiGHS's info, by its name (objective_function_value, mip_gap).
	double info(const char *name) const;
	void add_row(double lo, double hi, std::vector<int32_t> index, std::vector<double> value) const;
	// The rows of an irreducible infeasible subsystem.
	std::vector<int64_t> conflict_rows() const;

private:
	nb::object highs_, set_option_, get_option_, pass_model_, run_, model_status_, get_solution_, get_basis_, get_info_,
	    add_row_, get_iis_, set_callback_, start_callback_;
};

} // namespace kelvo
