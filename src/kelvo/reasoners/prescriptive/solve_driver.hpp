#pragma once
// kelvo_duckdb.reasoners.prescriptive.highs_solver: the solve of a problem text. The engine grounds
// the text (vesk_compile_problem) into rows the caller's connection reads, in the caller's
// transaction; those become numeric arrays that HiGHS (highspy) gets in one passModel; its outcome
// is what the write-back reads.
#include "kelvo/common/core/arrow_stream.hpp"
#include "kelvo/common/core/python.hpp"
#include "kelvo/reasoners/prescriptive/arrow_frame.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvo {

// The grounded problem as the solver sees it: columns, rows and the row-wise matrix, with the
// families' columns first and any auxiliary columns after them.
struct SolverModel {
	// Per column: its family and key (problem columns only), type (0 cont, 1 int, 2 bin), bounds, cost.
	std::vector<std::string> family, key;
	std::vector<int32_t> type;
	std::vector<double> col_lo, col_hi, cost;
	size_t problem_cols = 0;
	// Per row: its constraint and key (problem rows only), bounds.
	std::vector<std::string> row_name, row_key;
	std::vector<double> row_lo, row_hi;
	size_t problem_rows = 0;
	// Matrix entries, in row order.
	std::vector<int32_t> entry_row, entry_col;
	std::vector<double> entry_value;
	bool has_objective = false;
	bool maximize = false;
	double offset = 0.0;

	// A special constraint: over a family's columns in key order (sos1, sos2, all_different), or
	// over one row (!=, and implies with its indicator column and value).
	struct Marker {
		std::string constraint, kind;
		int64_t set = 0; // the row, for the row markers
		std::vector<int32_t> cols;
		std::vector<double> values;
	};
	std::vector<Marker> markers;

	size_t add_col(double lo, double hi, int32_t t);
	size_t add_row(double lo, double hi, const std::vector<std::pair<int32_t, double>> &entries);
};

// The numbers of a grounding, read from its rows (part, name, key, i, j, lo, hi, a) in any order, a
// NULL index being none and a NULL bound infinite: entries come out in (row, column) order, markers
// in (set, constraint, kind) order. A refusal row raises ValueError with its message, the least of
// several.
SolverModel read_grounding(arrow::Batches &rows);

// Replaces the special constraints' markers by auxiliary binaries and big-M rows; a marker over an
// unbounded column, or a big-M above 1e9, raises ValueError naming the constraint.
void reformulate_markers(SolverModel &m);

// The outcome of one solve, as the solve step writes it back: the driver fills it directly, and the
// result rows of a solver standing in for it are read into it.
struct SolveOutcome {
	// One family: its solution table's columns (every solution), and solution 0 by key, a repeated
	// key keeping its first place and its last row: the row of `key` whose text each key has (-1 a
	// NULL key), with its value, reduced cost and basis status. Texts stay C++ strings: the tables
	// take them as they are. A solver standing in gives solution 0 also as a dict of its rows' own
	// objects, `solved`; the driver leaves that invalid.
	struct Family {
		nb::object name;
		std::vector<int64_t> sol_index;
		std::vector<std::string> key;
		std::vector<double> value;
		nb::object solved;
		std::vector<int64_t> first_rows;
		std::vector<std::string> first_bases;
		std::vector<double> first_costs, first_values;
	};
	std::string status = "ERROR";
	nb::object objective = nb::none(), gap = nb::none(), solve_time = nb::float_(0.0);
	bool conflict = false;          // a conflict was found
	bool conflict_searched = false; // a search for one ran (of an infeasible LP or relaxation)
	std::vector<Family> families;   // in the order the solver first named them
	nb::dict constraints;           // constraint name -> {key: (in_conflict, shadow price)}
	size_t points = 0;              // distinct solution indices

	Family *family(nb::handle name);
	const Family *family(nb::handle name) const {
		return const_cast<SolveOutcome *>(this)->family(name);
	}
};

// The solve: the engine grounds the text on the model's connection, in the caller's transaction;
// HiGHS solves the numbers.
SolveOutcome solve_problem(nb::handle model, const std::string &problem_text, bool conflict, int64_t solution_limit,
                           std::optional<double> time_limit_sec);

// An outcome as (element_type, name, key, value, in_conflict, status, reduced_cost, basis_status,
// sol_index) rows: each family's, then each constraint's, then the gap, the time and the status.
nb::list outcome_rows(const SolveOutcome &outcome);

// The two together, as the module offers them.
nb::list solve_problem_rows(nb::handle model, const std::string &problem_text, bool conflict, int64_t solution_limit,
                            std::optional<double> time_limit_sec);

} // namespace kelvo
