// The solve behind Problem.solve: ground, pass to HiGHS once, re-solve for more solutions or a
// conflict, and write the outcome as result rows.
#include "kelvo/reasoners/prescriptive/solve_driver.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/interrupts.hpp"
#include "kelvo/common/core/progress.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/database/proxy/transactions.hpp"
#include "kelvo/reasoners/prescriptive/binders.hpp"
#include "kelvo/reasoners/prescriptive/highs_model.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <numeric>

namespace kelvo {

namespace {

constexpr int kMaxResolves = 1000;

std::string number_text(double v) {
	return text_of(nb::repr(nb::float_(v)));
}

// As the {:g} format gives it, which is C's %g.
std::string limit_text(double v) {
	char text[32];
	std::snprintf(text, sizeof text, "%g", v);
	return text;
}

// A number HiGHS would take as infinite, or refuse, named by its constraint or family and key: the
// engine has refused NaN and infinities already, but not a finite number beyond HiGHS's limits.
void refuse_beyond_limits(const SolverModel &m, const HighsModel &h) {
	double infinite_cost = h.double_option("infinite_cost");
	double large_value = h.double_option("large_matrix_value");
	for (size_t c = 0; c < m.problem_cols; ++c) {
		if (std::fabs(m.cost[c]) >= infinite_cost) {
			raise_error(PyExc_ValueError, "prescriptive solver: the objective's coefficient of family '" + m.family[c] +
			                                  "' for key " + m.key[c] + " is " + number_text(m.cost[c]) +
			                                  ", which HiGHS takes as infinite (from " + limit_text(infinite_cost) +
			                                  ")");
		}
	}
	for (size_t e = 0; e < m.entry_value.size(); ++e) {
		size_t r = size_t(m.entry_row[e]), c = size_t(m.entry_col[e]);
		if (std::fabs(m.entry_value[e]) >= large_value && r < m.problem_rows && c < m.problem_cols) {
			const std::string &row_key = m.row_key[r];
			raise_error(PyExc_ValueError, "prescriptive solver: constraint '" + m.row_name[r] + "'" +
			                                  (row_key.empty() ? "" : " for key " + row_key) +
			                                  " has a coefficient of " + number_text(m.entry_value[e]) +
			                                  " on family '" + m.family[c] + "' key " + m.key[c] +
			                                  ", beyond what HiGHS takes (below " + limit_text(large_value) + ")");
		}
	}
}

// One HiGHS instance over the model, integrality and column bounds as given.
std::unique_ptr<HighsModel> highs_for(const SolverModel &m, std::vector<double> col_lo, std::vector<double> col_hi,
                                      bool integers, std::optional<double> time_limit) {
	auto h = std::make_unique<HighsModel>();
	if (time_limit) {
		h->set_option("time_limit", std::max(*time_limit, 1e-3));
	}
	size_t cols = m.col_lo.size();
	HighsArrays a;
	// Column-wise, as HiGHS keeps a matrix: entries placed by a counting sort on their column, each
	// column's rows in order as HiGHS's own transpose of the rows would give them.
	a.start.assign(cols + 1, 0);
	a.index.resize(m.entry_row.size());
	a.value.resize(m.entry_value.size());
	for (int32_t c : m.entry_col) {
		++a.start[size_t(c) + 1];
	}
	std::partial_sum(a.start.begin(), a.start.end(), a.start.begin());
	std::vector<int32_t> next(a.start.begin(), a.start.end() - 1);
	for (size_t e = 0; e < m.entry_col.size(); ++e) {
		int32_t at = next[size_t(m.entry_col[e])]++;
		a.index[size_t(at)] = m.entry_row[e];
		a.value[size_t(at)] = m.entry_value[e];
	}
	a.integrality.assign(cols, 0);
	if (integers) {
		for (size_t c = 0; c < cols; ++c) {
			a.integrality[c] = m.type[c] == 0 ? 0 : 1;
		}
	}
	a.sense = m.maximize ? -1 : 1;
	a.offset = m.offset;
	a.cost = m.cost;
	a.col_lo = std::move(col_lo);
	a.col_hi = std::move(col_hi);
	a.row_lo = m.row_lo;
	a.row_hi = m.row_hi;
	refuse_beyond_limits(m, *h);
	if (!h->pass(std::move(a))) {
		raise_error(PyExc_ValueError, "prescriptive solver: HiGHS refused the grounded model");
	}
	return h;
}

int run(const HighsModel &h) {
	int s = h.run();
	if (s == highs_status::kUnboundedOrInfeasible) {
		// Presolve could not tell the two apart; the simplex without it can.
		h.set_option("presolve", "off");
		s = h.run();
	}
	return s;
}

bool has_integers(const SolverModel &m) {
	return std::any_of(m.type.begin(), m.type.end(), [](int32_t t) { return t != 0; });
}

double clock_seconds() {
	using namespace std::chrono;
	return duration<double>(steady_clock::now().time_since_epoch()).count();
}

struct Outcome {
	std::string status = "ERROR";
	std::vector<std::vector<double>> solutions; // problem columns of each solution found
	double objective = 0.0;
	double gap = 0.0;
	std::vector<double> reduced_cost, shadow_price;
	std::vector<int> basis; // HiGHS's status number per problem column
	std::vector<bool> row_in_conflict;
	bool conflict_found = false, conflict_searched = false;
};

// A solution's problem columns.
std::vector<double> solution_values(const SolverModel &m, std::vector<double> values) {
	values.resize(m.problem_cols);
	for (size_t c = 0; c < m.problem_cols; ++c) {
		if (m.type[c] != 0) {
			values[c] = std::round(values[c]);
		}
		values[c] += 0.0; // no -0.0
	}
	return values;
}

// Reduced costs, basis and shadow prices from the LP: the model itself, or the MIP with its integer
// columns fixed at the solution's values.
void sensitivity(const SolverModel &m, const HighsModel &solved, const std::vector<double> &values, Outcome &out,
                 std::optional<double> time_limit) {
	const HighsModel *lp = &solved;
	std::unique_ptr<HighsModel> fixed;
	if (has_integers(m)) {
		std::vector<double> lo = m.col_lo, hi = m.col_hi;
		for (size_t c = 0; c < lo.size(); ++c) {
			if (m.type[c] != 0) {
				lo[c] = hi[c] = std::round(values[c]);
			}
		}
		fixed = highs_for(m, std::move(lo), std::move(hi), false, time_limit);
		if (run(*fixed) != highs_status::kOptimal) {
			return;
		}
		lp = fixed.get();
	}
	HighsModel::Duals sol = lp->duals();
	std::vector<int> col_status = lp->col_basis();
	for (size_t c = 0; c < m.problem_cols && c < sol.col_dual.size(); ++c) {
		out.reduced_cost[c] = sol.col_dual[c] + 0.0; // no -0.0
		out.basis[c] = c < col_status.size() ? col_status[c] : -1;
	}
	for (size_t r = 0; r < m.problem_rows && r < sol.row_dual.size(); ++r) {
		out.shadow_price[r] = sol.row_dual[r] + 0.0;
	}
}

// The rows of an irreducible infeasible subsystem: of the model, of its relaxation for a MIP.
void find_conflict(const SolverModel &m, const HighsModel &solved, Outcome &out, std::optional<double> time_limit) {
	const HighsModel *h = &solved;
	std::unique_ptr<HighsModel> relaxed;
	if (has_integers(m)) {
		relaxed = highs_for(m, m.col_lo, m.col_hi, false, time_limit);
		if (run(*relaxed) != highs_status::kInfeasible) {
			return;
		}
		h = relaxed.get();
	}
	// From the LP, and made irreducible: the light default finds none for plain row conflicts. A MIP
	// whose relaxation is feasible has no such subsystem to search.
	out.conflict_searched = true;
	h->set_option("iis_strategy", 6);
	for (int64_t row : h->conflict_rows()) {
		if (row >= 0 && size_t(row) < m.problem_rows) {
			out.row_in_conflict[size_t(row)] = true;
			out.conflict_found = true;
		}
	}
}

Outcome solve(SolverModel &m, bool conflict, int64_t solution_limit, std::optional<double> time_limit) {
	Outcome out;
	out.reduced_cost.assign(m.problem_cols, 0.0);
	out.basis.assign(m.problem_cols, -1);
	out.shadow_price.assign(m.problem_rows, 0.0);
	out.row_in_conflict.assign(m.problem_rows, false);
	double started = clock_seconds();
	auto remaining = [&]() -> std::optional<double> {
		if (!time_limit) {
			return std::nullopt;
		}
		return *time_limit - (clock_seconds() - started);
	};
	std::unique_ptr<HighsModel> h = highs_for(m, m.col_lo, m.col_hi, true, time_limit);
	int s = run(*h);
	if (s == highs_status::kOptimal || s == highs_status::kModelEmpty) {
		out.status = "OPTIMAL";
	} else if (s == highs_status::kTimeLimit) {
		out.status = "TIME_LIMIT";
	} else if (s == highs_status::kInfeasible) {
		out.status = "INFEASIBLE";
	} else if (s == highs_status::kUnbounded) {
		out.status = "UNBOUNDED";
	}
	if (out.status == "INFEASIBLE" && conflict) {
		find_conflict(m, *h, out, remaining());
	}
	if (out.status != "OPTIMAL" && out.status != "TIME_LIMIT") {
		return out;
	}
	HighsModel::Solution solution = h->solution();
	if (out.status == "TIME_LIMIT" && !solution.valid) {
		return out;
	}
	out.objective = h->info("objective_function_value");
	out.gap = has_integers(m) ? h->info("mip_gap") : 0.0;
	if (!std::isfinite(out.gap)) {
		out.gap = 0.0;
	}
	out.solutions.push_back(solution_values(m, solution.col_value));
	sensitivity(m, *h, solution.col_value, out, remaining());
	std::vector<int32_t> binaries;
	for (size_t c = 0; c < m.problem_cols; ++c) {
		if (m.type[c] == 2) {
			binaries.push_back(int32_t(c));
		}
	}
	// More solutions: cut off each one found over the binary columns, and solve again.
	int resolves = 0;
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
		for (int32_t c : binaries) {
			bool one = last[size_t(c)] > 0.5;
			index.push_back(c);
			value.push_back(one ? -1.0 : 1.0);
			ones += one;
		}
		h->add_row(1.0 - ones, std::numeric_limits<double>::infinity(), std::move(index), std::move(value));
		if (left) {
			h->set_option("time_limit", std::max(*left, 1e-3));
		}
		++resolves;
		int again = run(*h);
		if (again != highs_status::kOptimal && again != highs_status::kTimeLimit) {
			break; // none left
		}
		HighsModel::Solution next = h->solution();
		if (!next.valid) {
			break;
		}
		out.solutions.push_back(solution_values(m, std::move(next.col_value)));
		if (again == highs_status::kTimeLimit) {
			out.status = "TIME_LIMIT";
		}
	}
	if (out.status == "OPTIMAL" && solution_limit > 1 && int64_t(out.solutions.size()) >= solution_limit) {
		out.status = "SOLUTION_LIMIT";
	}
	return out;
}

nb::tuple result_row(const char *kind, nb::handle name, nb::handle key, nb::handle value, nb::handle in_conflict,
                     const std::string &status, nb::handle reduced_cost, nb::handle basis, int64_t sol_index) {
	return nb::make_tuple(kind, name, key, value, in_conflict, status, reduced_cost, basis, sol_index);
}

} // namespace

namespace {

// What an instance without variables reads: 0 against its bounds.
std::string empty_row_text(double lo, double hi) {
	if (lo == hi) {
		return "0 == " + number_text(lo);
	}
	if (std::isinf(hi)) {
		return "0 >= " + number_text(lo);
	}
	if (std::isinf(lo)) {
		return "0 <= " + number_text(hi);
	}
	return number_text(lo) + " <= 0 <= " + number_text(hi);
}

// A constraint grounded over entities its decision variables never reach has instances that read
// a constant: each one that excludes 0 makes the problem infeasible, and a conflict search points
// at one of them without saying why. Said once per constraint, before the solver runs.
void warn_instances_that_cannot_hold(const SolverModel &m) {
	constexpr double kTolerance = 1e-9;
	std::vector<bool> has_entries(m.problem_rows, false), special(m.problem_rows, false);
	for (int32_t r : m.entry_row) {
		has_entries[size_t(r)] = true;
	}
	for (const auto &mk : m.markers) {
		if ((mk.kind == "!=" || mk.kind == "implies") && mk.set >= 0 && size_t(mk.set) < m.problem_rows) {
			special[size_t(mk.set)] = true;
		}
	}
	struct Count {
		size_t instances = 0, hopeless = 0;
		std::string reads;
	};
	std::map<std::string, Count> by_constraint;
	std::vector<std::string> order;
	for (size_t r = 0; r < m.problem_rows; ++r) {
		auto [it, fresh] = by_constraint.try_emplace(m.row_name[r]);
		if (fresh) {
			order.push_back(m.row_name[r]);
		}
		Count &c = it->second;
		++c.instances;
		if (!has_entries[r] && !special[r] && (m.row_lo[r] > kTolerance || m.row_hi[r] < -kTolerance)) {
			if (c.hopeless++ == 0) {
				c.reads = empty_row_text(m.row_lo[r], m.row_hi[r]);
			}
		}
	}
	for (const std::string &name : order) {
		const Count &c = by_constraint[name];
		if (c.hopeless == 0) {
			continue;
		}
		log_message(
		    "kelvo_duckdb.reasoners.prescriptive", LogLevel::Warning,
		    "Problem.solve: constraint '" + name + "' has " + std::to_string(c.hopeless) + " of its " +
		        std::to_string(c.instances) + " instances over no decision variable, which can never hold (" +
		        (c.hopeless == 1 ? "it reads " : "each reads ") + c.reads +
		        "), so the problem has no solution. Restrict its instances to the entities the decision variables "
		        "reach with a condition on the constrained entity alone: problem.satisfy(model.where(<condition "
		        "on it>).require(<constraint>)), for example problem.satisfy(model.where(s.week == 12).require("
		        "sum(a.x).where(a.shipment == s).per(s) == 1)); a condition that reads the variables' entities, "
		        "such as a.shipment == s, narrows only the rows the sums read.");
	}
}

} // namespace

SolveOutcome::Family *SolveOutcome::family(nb::handle name) {
	for (Family &f : families) {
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
	SolverModel m;
	{
		// The grounding reads the caller's rows in the caller's transaction; compile and read are one unit.
		StatementHold hold(con);
		// An interrupted statement would abort the caller's open transaction: there Ctrl-C stops the
		// solve at the end of the grounding's running statement.
		std::optional<HeldInterrupts> held;
		if (in_transaction(con)) {
			held.emplace(HeldInterrupts::Stop::between_statements);
		}
		std::string sql = text_of(fetch_one(con, "SELECT vesk_compile_problem(?)", nb::make_tuple(problem_text))[0]);
		arrow::Batches rows(fetch_arrow_parallel(con, sql));
		if (held) {
			held->release();
		}
		m = read_grounding(rows);
	}
	warn_instances_that_cannot_hold(m);
	reformulate_markers(m);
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
	for (size_t c = 0; c < m.problem_cols; ++c) {
		if (o.families.empty() || m.family[c] != m.family[c - 1]) {
			o.families.emplace_back().name = py_text(m.family[c]);
			spans.emplace_back(c, c);
		}
		spans.back().second = c + 1;
	}
	for (size_t f = 0; f < o.families.size(); ++f) {
		SolveOutcome::Family &family = o.families[f];
		auto [begin, end] = spans[f];
		size_t instances = end - begin;
		family.sol_index.reserve(instances * out.solutions.size());
		family.key.reserve(instances * out.solutions.size());
		family.value.reserve(instances * out.solutions.size());
		for (size_t s = 0; s < out.solutions.size(); ++s) {
			family.sol_index.insert(family.sol_index.end(), instances, int64_t(s));
			family.key.insert(family.key.end(), m.key.begin() + ptrdiff_t(begin), m.key.begin() + ptrdiff_t(end));
			family.value.insert(family.value.end(), out.solutions[s].begin() + ptrdiff_t(begin),
			                    out.solutions[s].begin() + ptrdiff_t(end));
		}
		if (!solved) {
			continue;
		}
		// Solution 0's rows come first.
		family.first_rows.resize(instances);
		std::iota(family.first_rows.begin(), family.first_rows.end(), int64_t(0));
		family.first_costs.assign(out.reduced_cost.begin() + ptrdiff_t(begin),
		                          out.reduced_cost.begin() + ptrdiff_t(end));
		family.first_values.assign(out.solutions[0].begin() + ptrdiff_t(begin),
		                           out.solutions[0].begin() + ptrdiff_t(end));
		family.first_bases.reserve(instances);
		for (size_t c = begin; c < end; ++c) {
			family.first_bases.emplace_back(basis_text(out.basis[c]));
		}
	}
	nb::int_ in_conflict(1), not_in_conflict(0);
	std::map<std::string, nb::dict> instances;
	for (size_t r = 0; r < m.problem_rows; ++r) {
		auto [at, fresh] = instances.try_emplace(m.row_name[r]);
		if (fresh) {
			o.constraints[py_text(m.row_name[r])] = at->second;
		}
		at->second[py_text(m.row_key[r])] = nb::make_tuple(out.row_in_conflict[r] ? in_conflict : not_in_conflict,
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
			bool zero = f.sol_index[i] == 0 && first < f.first_costs.size();
			nb::object rc = zero ? nb::object(nb::float_(f.first_costs[first])) : none;
			nb::object basis = zero ? nb::object(py_text(f.first_bases[first])) : none;
			first += zero;
			rows.append(result_row("variable", f.name, py_text(f.key[i]), nb::float_(f.value[i]), none, st, rc, basis,
			                       f.sol_index[i]));
		}
	}
	for (auto [name, instances] : o.constraints) {
		for (auto [key, pair] : nb::borrow<nb::dict>(instances)) {
			nb::tuple marks = nb::borrow<nb::tuple>(pair);
			rows.append(result_row("constraint", name, key, marks[1], marks[0], st, none, none, 0));
		}
	}
	rows.append(result_row("mip_gap", none, none, o.gap, none, st, none, none, 0));
	rows.append(result_row("solve_time", none, none, o.solve_time, none, st, none, none, 0));
	// The status row's conflict marker: 1 found, 0 searched and none found, NULL not searched.
	nb::object marker = o.conflict ? nb::object(nb::int_(1)) : o.conflict_searched ? nb::object(nb::int_(0)) : none;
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
	bind_arrow_frame(m);
}

} // namespace kelvo
