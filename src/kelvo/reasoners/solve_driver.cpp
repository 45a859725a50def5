// The solve behind Problem.solve: ground, pass to HiGHS once, re-solve for more solutions or a
// conflict, and write the outcome as result rows.
#include "kelvo/reasoners/solve_driver.hpp"

#include "kelvo/core/errors.hpp"
#include "kelvo/core/interp.hpp"
#include "kelvo/core/statement_lock.hpp"
#include "kelvo/core/submodules.hpp"
#include "kelvo/reasoners/binders.hpp"
#include "kelvo/state/model_state.hpp"

#include <nanobind/ndarray.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>

namespace kelvo {

namespace {

// Turns a problem text into a solved model and its result rows. solve_problem has the engine
// compile the text to SQL, reads the grounding as numpy columns into a SolverModel, and hands that
// to solve, which drives HiGHS through its Python module. One HiGHS instance carries the main
// solve and the search for more solutions, while sensitivity and conflict analysis of integer
// models build continuous copies. The result is gathered per family and per constraint in a
// SolveOutcome, which outcome_rows flattens into rows of one shape.
constexpr int kMaxResolves = 1000;

// The grounding with its NULLs made plain numbers: -1 for no index, infinite for no bound.
std::string plain_grounding(const std::string &sql) {
	// fetchnumpy returns masked arrays for columns with NULLs, so the numeric columns are filled
	// in SQL beforehand. The name and key columns are passed through untouched.
	return "SELECT \"part\", \"name\", \"key\", coalesce(\"i\", -1) AS \"i\", coalesce(\"j\", -1) AS \"j\", "
	       "coalesce(\"lo\", CAST('-inf' AS DOUBLE)) AS \"lo\", coalesce(\"hi\", CAST('inf' AS DOUBLE)) AS \"hi\", "
	       "coalesce(\"a\", 0.0) AS \"a\" FROM (" +
	       sql + ")";
}

template <class T>
nb::object to_numpy(std::vector<T> values) {
	// The array borrows the vector's memory and the capsule frees it once the last array using it
	// is gone, so the numbers are not copied again. A caller that passes an lvalue still copies it
	// into the parameter; one that moves gives its vector up.
	auto *heap = new std::vector<T>(std::move(values));
	nb::capsule owner(heap, [](void *p) noexcept { delete static_cast<std::vector<T> *>(p); });
	size_t shape[1] = {heap->size()};
	return nb::ndarray<nb::numpy, T, nb::ndim<1>>(heap->data(), 1, shape, owner).cast();
}

std::vector<double> doubles(nb::handle sequence) {
	std::vector<double> out;
	for (nb::handle v : sequence) {
		out.push_back(nb::cast<double>(v));
	}
	return out;
}

std::vector<int> ints(nb::handle sequence) {
	std::vector<int> out;
	for (nb::handle v : sequence) {
		// Goes through Python's int() first, because basis statuses arrive as enum objects rather
		// than plain integers.
		out.push_back(nb::cast<int>(nb::int_(v)));
	}
	return out;
}

// HiGHS's enum values as plain numbers, read once per solve.
struct HighsNames {
	nb::module_ hs, core;
	int optimal, infeasible, unbounded, unbounded_or_infeasible, time_limit, empty;
	int lower, basic, upper, zero;

	HighsNames() : hs(nb::module_::import_("highspy")), core(nb::module_::import_("highspy._core")) {
		nb::object ms = hs.attr("HighsModelStatus");
		// Looked up by name and reduced to int, so the statuses that run() returns can be compared
		// without further calls into Python.
		auto status = [&](const char *n) { return nb::cast<int>(nb::int_(ms.attr(n))); };
		optimal = status("kOptimal");
		infeasible = status("kInfeasible");
		unbounded = status("kUnbounded");
		unbounded_or_infeasible = status("kUnboundedOrInfeasible");
		time_limit = status("kTimeLimit");
		empty = status("kModelEmpty");
		nb::object bs = hs.attr("HighsBasisStatus");
		auto basis = [&](const char *n) { return nb::cast<int>(nb::int_(bs.attr(n))); };
		lower = basis("kLower");
		basic = basis("kBasic");
		upper = basis("kUpper");
		zero = basis("kZero");
	}

	const char *basis_text(int s) const {
		// A status outside these four, such as the -1 that sensitivity passes for a column with no
		// basis entry, reads as "NONBASIC".
		return s == basic   ? "BASIC"
		       : s == lower ? "AT_LOWER"
		       : s == upper ? "AT_UPPER"
		       : s == zero  ? "ZERO"
		                    : "NONBASIC";
	}
};

std::string number_text(double v) {
	// Python's repr gives the shortest digits that read back as the same double, so 0.1 is shown
	// as 0.1 and not with seventeen digits.
	return text_of(nb::repr(nb::float_(v)));
}

std::string limit_text(double v) {
	// Short form for limits: 1e20 is written "1e+20".
	return text_of(nb::str("{:g}").attr("format")(v));
}

// A number HiGHS would take as infinite, or refuse, named by its constraint or family and key: the
// engine has refused NaN and infinities already, but not a finite number beyond HiGHS's limits.
void refuse_beyond_limits(const SolverModel &m, nb::handle h) {
	// getOptionValue returns a status and the value, hence the [1]. Reading the limits from the
	// instance keeps the check in step with the HiGHS that is loaded.
	double infinite_cost = nb::cast<double>(h.attr("getOptionValue")("infinite_cost")[1]);
	double large_value = nb::cast<double>(h.attr("getOptionValue")("large_matrix_value")[1]);
	for (size_t c = 0; c < m.problem_cols; ++c) {
		if (std::fabs(m.cost[c]) >= infinite_cost) {
			raise_error(PyExc_ValueError, "prescriptive solver: the objective's coefficient of family '" +
			                                  text_of(m.family[c]) + "' for key " + text_of(m.key[c]) + " is " +
			                                  number_text(m.cost[c]) + ", which HiGHS takes as infinite (from " +
			                                  limit_text(infinite_cost) + ")");
		}
	}
	for (size_t e = 0; e < m.entry_value.size(); ++e) {
		size_t r = size_t(m.entry_row[e]), c = size_t(m.entry_col[e]);
		// The range tests come first in effect for the message: row_key, row_name, family and key
		// are read only for the problem's own rows and columns.
		if (std::fabs(m.entry_value[e]) >= large_value && r < m.problem_rows && c < m.problem_cols) {
			std::string row_key = text_of(m.row_key[r]);
			raise_error(PyExc_ValueError, "prescriptive solver: constraint '" + text_of(m.row_name[r]) + "'" +
			                                  (row_key.empty() ? "" : " for key " + row_key) +
			                                  " has a coefficient of " + number_text(m.entry_value[e]) +
			                                  " on family '" + text_of(m.family[c]) + "' key " + text_of(m.key[c]) +
			                                  ", beyond what HiGHS takes (below " + limit_text(large_value) + ")");
		}
	}
}

// One HiGHS instance over the model, integrality and column bounds as given.
nb::object highs_for(const HighsNames &names, const SolverModel &m, const std::vector<double> &col_lo,
                     const std::vector<double> &col_hi, bool integers, std::optional<double> time_limit) {
	// The core class: the Python wrapper adds callbacks we do not use, and prints a banner.
	nb::object h = names.core.attr("_Highs")();
	h.attr("setOptionValue")("output_flag", false);
	if (time_limit) {
		// The time left may already be zero or negative after an earlier solve: with a limit of 10
		// s and 10.2 s gone it is -0.2. HiGHS accepts no negative limit, so it gets at least a
		// millisecond.
		h.attr("setOptionValue")("time_limit", std::max(*time_limit, 1e-3));
	}
	size_t rows = m.row_lo.size(), cols = m.col_lo.size();
	// Row-wise, entries placed by a counting sort on their row.
	std::vector<int32_t> start(rows + 1, 0), index(m.entry_col.size());
	std::vector<double> value(m.entry_value.size());
	// Counts go one slot to the right so that the running sum yields each row's first position.
	// Entries on rows 1, 0, 1 of two rows count to {0, 1, 2} and sum to {0, 1, 3}: row 0 fills
	// slot 0, row 1 slots 1 and 2. Each row index must lie within the row count, as nothing checks
	// it here.
	for (int32_t r : m.entry_row) {
		++start[size_t(r) + 1];
	}
	std::partial_sum(start.begin(), start.end(), start.begin());
	// A separate cursor per row, because start itself must reach HiGHS unchanged. Entries of one
	// row keep their given order.
	std::vector<int32_t> next(start.begin(), start.end() - 1);
	for (size_t e = 0; e < m.entry_row.size(); ++e) {
		int32_t at = next[size_t(m.entry_row[e])]++;
		index[size_t(at)] = m.entry_col[e];
		value[size_t(at)] = m.entry_value[e];
	}
	std::vector<int32_t> integrality(cols, 0);
	if (integers) {
		for (size_t c = 0; c < cols; ++c) {
			// Types 1 and 2 are both plain integers to HiGHS. The difference matters only to
			// solve, which cuts on columns of type 2.
			integrality[c] = m.type[c] == 0 ? 0 : 1;
		}
	}
	int sense = m.maximize ? -1 : 1;
	refuse_beyond_limits(m, h);
	// Sizes first: the arrays are moved into the call.
	int nz = int(value.size());
	// The 2 marks the matrix as row-wise, matching start. The model's own vectors are copied into
	// the call because sensitivity and find_conflict may pass the same model again; only the local
	// ones are moved.
	nb::object status =
	    h.attr("passModel")(int(cols), int(rows), nz, 2, sense, m.offset, to_numpy(m.cost), to_numpy(col_lo),
		                    to_numpy(col_hi), to_numpy(m.row_lo), to_numpy(m.row_hi), to_numpy(std::move(start)),
		                    to_numpy(std::move(index)), to_numpy(std::move(value)), to_numpy(std::move(integrality)));
	// HiGHS reports an error as a negative status and a warning as a positive one, so a model
	// accepted with a warning goes on.
	if (nb::cast<int>(nb::int_(status)) < 0) {
		raise_error(PyExc_ValueError, "prescriptive solver: HiGHS refused the grounded model");
	}
	return h;
}

int run(const HighsNames &names, nb::handle h) {
	h.attr("run")();
	int s = nb::cast<int>(nb::int_(h.attr("getModelStatus")()));
	if (s == names.unbounded_or_infeasible) {
		// Presolve could not tell the two apart; the simplex without it can.
		h.attr("setOptionValue")("presolve", "off");
		h.attr("run")();
		s = nb::cast<int>(nb::int_(h.attr("getModelStatus")()));
	}
	// Presolve stays off for later runs of the same instance. If the second run is undecided too,
	// that status is returned as it is and solve reports "ERROR".
	return s;
}

bool has_integers(const SolverModel &m) {
	// Looks at every column, including those past problem_cols, so one integer column anywhere
	// makes the model a MIP for the gap, sensitivity and conflict steps.
	return std::any_of(m.type.begin(), m.type.end(), [](int32_t t) { return t != 0; });
}

double clock_seconds() {
	using namespace std::chrono;
	// A steady clock, so a change of the system time cannot stretch or cut the time limit. Only
	// differences between two readings mean anything.
	return duration<double>(steady_clock::now().time_since_epoch()).count();
}

struct Outcome {
	// Stays "ERROR" for each HiGHS status that solve does not map.
	std::string status = "ERROR";
	std::vector<std::vector<double>> solutions; // problem columns of each solution found
	double objective = 0.0;
	double gap = 0.0;
	std::vector<double> reduced_cost, shadow_price;
	std::vector<std::string> basis;
	std::vector<bool> row_in_conflict;
	// Two flags, because "searched and found nothing" must be told from "not searched";
	// outcome_rows writes them as 0 and NULL.
	bool conflict_found = false, conflict_searched = false;
};

// A solution's problem columns; `solution` is what getSolution gave (each call converts it all).
std::vector<double> solution_values(const SolverModel &m, nb::handle solution) {
	std::vector<double> values = doubles(solution.attr("col_value"));
	// Drops the columns past the problem's own, which have no place in the result.
	values.resize(m.problem_cols);
	for (size_t c = 0; c < m.problem_cols; ++c) {
		if (m.type[c] != 0) {
			// HiGHS accepts integers within a tolerance, so a 0.9999999 is reported as 1.
			values[c] = std::round(values[c]);
		}
		values[c] += 0.0; // no -0.0
	}
	return values;
}

// Reduced costs, basis and shadow prices from the LP: the model itself, or the MIP with its integer
// columns fixed at the solution's values.
void sensitivity(const HighsNames &names, const SolverModel &m, nb::handle solved, nb::handle solution, Outcome &out,
                 std::optional<double> time_limit) {
	nb::object lp = nb::borrow(solved), sol = nb::borrow(solution);
	if (has_integers(m)) {
		std::vector<double> values = doubles(solution.attr("col_value"));
		std::vector<double> lo = m.col_lo, hi = m.col_hi;
		for (size_t c = 0; c < lo.size(); ++c) {
			if (m.type[c] != 0) {
				// Equal bounds pin the column: a value of 2.9999999 gives lo = hi = 3. Every
				// integer column is pinned, including those past problem_cols, so that only
				// continuous choices remain.
				lo[c] = hi[c] = std::round(values[c]);
			}
		}
		// Solved without integrality because duals and a basis belong to an LP; a MIP solution has
		// none to offer.
		lp = highs_for(names, m, lo, hi, false, time_limit);
		if (run(names, lp) != names.optimal) {
			// The outcome keeps the values solve filled in beforehand: zero costs and prices, and
			// "NONBASIC".
			return;
		}
		sol = lp.attr("getSolution")();
	}
	std::vector<double> col_dual = doubles(sol.attr("col_dual")), row_dual = doubles(sol.attr("row_dual"));
	std::vector<int> col_status = ints(lp.attr("getBasis")().attr("col_status"));
	// Bounded on both sides: the model may have more columns than the problem, and the dual list
	// may be shorter than expected. Columns not reached keep their defaults.
	for (size_t c = 0; c < m.problem_cols && c < col_dual.size(); ++c) {
		out.reduced_cost[c] = col_dual[c] + 0.0; // no -0.0
		out.basis[c] = names.basis_text(c < col_status.size() ? col_status[c] : -1);
	}
	for (size_t r = 0; r < m.problem_rows && r < row_dual.size(); ++r) {
		out.shadow_price[r] = row_dual[r] + 0.0;
	}
}

// The rows of an irreducible infeasible subsystem: of the model, of its relaxation for a MIP.
void find_conflict(const HighsNames &names, const SolverModel &m, nb::handle solved, Outcome &out,
                   std::optional<double> time_limit) {
	nb::object h = nb::borrow(solved);
	if (has_integers(m)) {
		h = highs_for(names, m, m.col_lo, m.col_hi, false, time_limit);
		// Integrality alone can make a model infeasible: an integer x between 0.4 and 0.6 has no
		// value, yet its relaxation does. The return then leaves conflict_searched false.
		if (run(names, h) != names.infeasible) {
			return;
		}
	}
	// From the LP, and made irreducible: the light default finds none for plain row conflicts. A MIP
	// whose relaxation is feasible has no such subsystem to search.
	out.conflict_searched = true;
	h.attr("setOptionValue")("iis_strategy", 6);
	nb::tuple got = nb::cast<nb::tuple>(h.attr("getIis")());
	for (nb::handle r : got[1].attr("row_index_")) {
		size_t row = nb::cast<size_t>(r);
		// Rows past the problem's own have no name to report. A conflict made up of those alone
		// leaves conflict_found false.
		if (row < m.problem_rows) {
			out.row_in_conflict[row] = true;
			out.conflict_found = true;
		}
	}
}

Outcome solve(SolverModel &m, bool conflict, int64_t solution_limit, std::optional<double> time_limit) {
	HighsNames names;
	Outcome out;
	out.reduced_cost.assign(m.problem_cols, 0.0);
	out.basis.assign(m.problem_cols, "NONBASIC");
	out.shadow_price.assign(m.problem_rows, 0.0);
	out.row_in_conflict.assign(m.problem_rows, false);
	double started = clock_seconds();
	// The time left out of the caller's limit, measured from the start of the solve and shared by
	// all later steps. No limit stays no limit, and the result may be negative.
	auto remaining = [&]() -> std::optional<double> {
		if (!time_limit) {
			return std::nullopt;
		}
		return *time_limit - (clock_seconds() - started);
	};
	nb::object h = highs_for(names, m, m.col_lo, m.col_hi, true, time_limit);
	int s = run(names, h);
	// A model without anything to decide comes back as empty rather than optimal, and counts as
	// solved.
	if (s == names.optimal || s == names.empty) {
		out.status = "OPTIMAL";
	} else if (s == names.time_limit) {
		out.status = "TIME_LIMIT";
	} else if (s == names.infeasible) {
		out.status = "INFEASIBLE";
	} else if (s == names.unbounded) {
		out.status = "UNBOUNDED";
	}
	nb::object solution = h.attr("getSolution")();
	bool has_value = nb::cast<bool>(solution.attr("value_valid"));
	// Must come before the return below, which an infeasible model always takes.
	if (out.status == "INFEASIBLE" && conflict) {
		find_conflict(names, m, h, out, remaining());
	}
	// Going on needs a point to report. A run stopped by time qualifies only if it had already
	// found one; otherwise solutions stays empty, and solve_problem gives None for objective and
	// gap.
	if ((out.status != "OPTIMAL" && out.status != "TIME_LIMIT") || (out.status == "TIME_LIMIT" && !has_value)) {
		return out;
	}
	nb::object info = h.attr("getInfo")();
	out.objective = nb::cast<double>(info.attr("objective_function_value"));
	out.gap = has_integers(m) ? nb::cast<double>(info.attr("mip_gap")) : 0.0;
	if (!std::isfinite(out.gap)) {
		out.gap = 0.0;
	}
	out.solutions.push_back(solution_values(m, solution));
	// Done before the loop adds rows to h, so costs, prices and basis describe the first solution
	// of the model as grounded. The objective and gap above are the first solution's as well.
	sensitivity(names, m, h, solution, out, remaining());
	std::vector<int32_t> binaries;
	for (size_t c = 0; c < m.problem_cols; ++c) {
		if (m.type[c] == 2) {
			binaries.push_back(int32_t(c));
		}
	}
	// More solutions: cut off each one found over the binary columns, and solve again.
	int resolves = 0;
	// Without binary columns there is nothing to cut on, so one solution is the most such a model
	// gives, whatever the limit. A status of TIME_LIMIT ends the loop, and kMaxResolves bounds it
	// for a very large solution_limit.
	while (out.status == "OPTIMAL" && int64_t(out.solutions.size()) < solution_limit && !binaries.empty() &&
	       resolves < kMaxResolves) {
		auto left = remaining();
		if (left && *left <= 0) {
			break;
		}
		const auto &last = out.solutions.back();
		std::vector<int32_t> index;
		std::vector<double> value;
		double ones = 0;
		// Builds a cut that the last point alone fails. For binaries 1, 0, 1 it is -x1 + x2 - x3
		// >= -1: the same point gives -2 and is refused, while flipping any one value gives -1 and
		// passes.
		for (int32_t c : binaries) {
			bool one = last[size_t(c)] > 0.5;
			index.push_back(c);
			value.push_back(one ? -1.0 : 1.0);
			ones += one;
		}
		int nz = int(index.size());
		// The rows pile up in h, so every earlier point stays excluded. Points that differ only in
		// continuous or general integer columns count as the same, and each new one is the best of
		// what remains, so its objective may be worse.
		h.attr("addRow")(1.0 - ones, std::numeric_limits<double>::infinity(), nz, to_numpy(std::move(index)),
		                 to_numpy(std::move(value)));
		if (left) {
			h.attr("setOptionValue")("time_limit", std::max(*left, 1e-3));
		}
		++resolves;
		int again = run(names, h);
		if (again != names.optimal && again != names.time_limit) {
			break; // none left
		}
		nb::object next = h.attr("getSolution")();
		if (!nb::cast<bool>(next.attr("value_valid"))) {
			break;
		}
		// Added even when the run stopped on time, as the point is valid. The status set next then
		// ends the loop.
		out.solutions.push_back(solution_values(m, next));
		if (again == names.time_limit) {
			out.status = "TIME_LIMIT";
		}
	}
	// Reported only when more than one solution was asked for: a limit of 1 stays "OPTIMAL", and
	// so does a limit of 3 when only two exist.
	if (out.status == "OPTIMAL" && solution_limit > 1 && int64_t(out.solutions.size()) >= solution_limit) {
		out.status = "SOLUTION_LIMIT";
	}
	return out;
}

nb::tuple result_row(const char *kind, nb::handle name, nb::handle key, nb::handle value, nb::handle in_conflict,
                     const std::string &status, nb::handle reduced_cost, nb::handle basis, int64_t sol_index) {
	// The one place that fixes the column order. outcome_rows builds each row through it, so all
	// have nine columns, with None where a kind has nothing to say.
	return nb::make_tuple(kind, name, key, value, in_conflict, status, reduced_cost, basis, sol_index);
}

} // namespace

SolveOutcome::Family *SolveOutcome::family(nb::handle name) {
	for (Family &f : families) {
		// Identity is tried first to spare a Python comparison. The pointer leads into the
		// families vector, so it must not be kept while families are added.
		if (f.name.is(name) || f.name.equal(name)) {
			return &f;
		}
	}
	return nullptr;
}

SolveOutcome solve_problem(nb::handle model, const std::string &problem_text, bool conflict, int64_t solution_limit,
                           std::optional<double> time_limit_sec) {
	if (solution_limit < 1) {
		raise_error(PyExc_ValueError, "solution_limit must be >= 1, got " + std::to_string(solution_limit));
	}
	nb::object con = model_con(model);
	// Declared outside the block so that the hold ends once the grounding is read, and is not kept
	// through a solve that may take long.
	nb::object columns;
	{
		// The grounding reads the caller's rows in the caller's transaction; compile and read are one unit.
		StatementHold hold(con);
		nb::object compiled = con.attr("execute")("SELECT vesk_compile_problem(?)", nb::make_tuple(problem_text));
		std::string sql = nb::cast<std::string>(compiled.attr("fetchone")()[0]);
		columns = con.attr("execute")(plain_grounding(sql)).attr("fetchnumpy")();
	}
	SolverModel m = read_grounding(columns);
	reformulate_markers(m);
	// The reported time covers the HiGHS work only, not compiling or reading the grounding.
	double started = clock_seconds();
	Outcome out = solve(m, conflict, solution_limit, time_limit_sec);
	double seconds = clock_seconds() - started;

	SolveOutcome o;
	o.status = out.status;
	bool solved = !out.solutions.empty();
	o.objective = solved ? nb::object(nb::float_(out.objective)) : nb::none();
	o.gap = solved ? nb::object(nb::float_(out.gap)) : nb::none();
	o.solve_time = nb::float_(seconds);
	o.conflict = out.conflict_found;
	o.conflict_searched = out.conflict_searched;
	o.points = out.solutions.size();
	// A family's columns are contiguous, families in text order and instances in key order.
	std::vector<std::pair<size_t, size_t>> spans; // per family of `o.families`, its columns
	// Only the last family is compared, which relies on the columns being contiguous. Columns A,
	// A, B give the spans (0, 2) and (2, 3), the end being exclusive.
	for (size_t c = 0; c < m.problem_cols; ++c) {
		if (o.families.empty() || !o.families.back().name.equal(m.family[c])) {
			o.families.push_back(SolveOutcome::Family{m.family[c], {}, {}, {}, {}, {}, {}, {}});
			spans.emplace_back(c, c);
		}
		spans.back().second = c + 1;
	}
	// Few distinct basis texts occur, so one Python string of each is shared by all the columns.
	std::map<std::string, nb::str> basis_text;
	for (size_t f = 0; f < o.families.size(); ++f) {
		SolveOutcome::Family &family = o.families[f];
		auto [begin, end] = spans[f];
		// Solutions outside, columns inside: solution 0 comes first and in column order, the same
		// order as first_costs and first_bases below. outcome_rows depends on that to pair them.
		for (size_t s = 0; s < out.solutions.size(); ++s) {
			for (size_t c = begin; c < end; ++c) {
				family.sol_index.push_back(int64_t(s));
				family.key.append(m.key[c]);
				family.value.push_back(out.solutions[s][c]);
			}
		}
		if (!solved) {
			continue;
		}
		for (size_t c = begin; c < end; ++c) {
			// The dict holds the first solution only; the others are found through sol_index, key
			// and value.
			family.solved[m.key[c]] = nb::float_(out.solutions[0][c]);
			family.first_keys.append(m.key[c]);
			family.first_costs.push_back(out.reduced_cost[c]);
			auto [at, fresh] = basis_text.try_emplace(out.basis[c], nb::str(out.basis[c].c_str()));
			family.first_bases.append(at->second);
		}
	}
	nb::int_ in_conflict(1), not_in_conflict(0);
	for (size_t r = 0; r < m.problem_rows; ++r) {
		nb::handle name = m.row_name[r];
		if (!o.constraints.contains(name)) {
			o.constraints[name] = nb::dict();
		}
		// A pair of conflict mark and shadow price, in that order. Without a solution the price is
		// 0.0, but the row is still there to carry its mark.
		o.constraints[name][m.row_key[r]] = nb::make_tuple(out.row_in_conflict[r] ? in_conflict : not_in_conflict,
		                                                   nb::float_(solved ? out.shadow_price[r] : 0.0));
	}
	return o;
}

nb::list outcome_rows(const SolveOutcome &o) {
	nb::list rows;
	nb::object none = nb::none();
	const std::string &st = o.status;
	for (const SolveOutcome::Family &f : o.families) {
		size_t first = 0;
		for (size_t i = 0; i < f.value.size(); ++i) {
			// Reduced cost and basis exist for solution 0 alone. With two solutions of three
			// columns, entries 0 to 2 take costs 0 to 2 and entries 3 to 5 get None.
			bool zero = f.sol_index[i] == 0 && first < f.first_costs.size();
			nb::object rc = zero ? nb::object(nb::float_(f.first_costs[first])) : none;
			nb::object basis = zero ? nb::object(f.first_bases[first]) : none;
			first += zero;
			rows.append(
			    result_row("variable", f.name, f.key[i], nb::float_(f.value[i]), none, st, rc, basis, f.sol_index[i]));
		}
	}
	for (auto [name, instances] : o.constraints) {
		for (auto [key, pair] : nb::borrow<nb::dict>(instances)) {
			nb::tuple marks = nb::borrow<nb::tuple>(pair);
			// The pair is stored mark first, while a row wants the value first, hence the swapped
			// indexes. The shadow price goes into the value column.
			rows.append(result_row("constraint", name, key, marks[1], marks[0], st, none, none, 0));
		}
	}
	rows.append(result_row("mip_gap", none, none, o.gap, none, st, none, none, 0));
	rows.append(result_row("solve_time", none, none, o.solve_time, none, st, none, none, 0));
	// The status row's conflict marker: 1 found, 0 searched and none found, NULL not searched.
	nb::object marker = o.conflict ? nb::object(nb::int_(1)) : o.conflict_searched ? nb::object(nb::int_(0)) : none;
	// The value column holds the objective here, None when there is no solution. This row is
	// appended even when the problem has no families or constraints.
	rows.append(result_row("status", none, none, o.objective, marker, st, none, none, 0));
	return rows;
}

nb::list solve_problem_rows(nb::handle model, const std::string &problem_text, bool conflict, int64_t solution_limit,
                            std::optional<double> time_limit_sec) {
	return outcome_rows(solve_problem(model, problem_text, conflict, solution_limit, time_limit_sec));
}

void bind_solve_driver(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.reasoners.prescriptive.highs_solver");
	m.def("solve_problem_rows", &solve_problem_rows, "model"_a, "problem_text"_a, "conflict"_a = false,
	      "solution_limit"_a = 1, "time_limit_sec"_a = nb::none(),
	      "Solves a problem text on the model's connection; returns the nine-column result rows.");
}

} // namespace kelvo
