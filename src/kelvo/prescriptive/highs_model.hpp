#pragma once
// HiGHS as the solve uses it, through highspy: one solver instance with the calls made on it, each
// read once here, and what HiGHS gives back as C++ values.
#include "kelvo/core/python.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace kelvo {

// HiGHS's model and basis statuses as numbers, read from highspy once per solve.
struct HighsCodes {
	int optimal, infeasible, unbounded, unbounded_or_infeasible, time_limit, empty;
	int lower, basic, upper, zero;

	HighsCodes();
	// A basis status as the sensitivity table writes it.
	const char *basis_text(int status) const;
};

// The model as passModel takes it: columns, rows and the row-wise matrix.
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
	// Runs the solver; its model status.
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
	double objective() const;
	double mip_gap() const;
	void add_row(double lo, double hi, std::vector<int32_t> index, std::vector<double> value) const;
	// The rows of an irreducible infeasible subsystem.
	std::vector<int64_t> conflict_rows() const;

private:
	nb::object highs_, set_option_, get_option_, pass_model_, run_, model_status_, get_solution_, get_basis_, get_info_,
	    add_row_, get_iis_;
};

} // namespace kelvo
