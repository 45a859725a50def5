// kelvo_duckdb.reasoners.prescriptive.prescriptive_result: the summary of one solve.
#include "kelvo/common/core/fields.hpp"
#include "kelvo/common/core/gc.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/pyio.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/reasoners/prescriptive/binders.hpp"
#include "kelvo/reasoners/prescriptive/problem_objects.hpp"

namespace kelvo {

namespace {

constexpr const char *kModule = "kelvo_duckdb.reasoners.prescriptive.prescriptive_result";

// Set by bind_prescriptive_result and called by new_solve_info, so the binding must have run
// first. A handle owns no reference; the module that holds the class keeps it alive.
nb::handle g_info_class;

// SOLUTION_LIMIT counts along with OPTIMAL because the solve driver sets it only over an OPTIMAL
// status, once the requested number of solutions is reached. TIME_LIMIT doesn't count, even if a
// solution was found.
bool keeps_a_solution(const std::string &status) {
	return status == "OPTIMAL" || status == "SOLUTION_LIMIT";
}

void info_init(ProblemSolveInfo *raw, const std::string &status, nb::object objective_value, nb::object printed_model,
               nb::object error, nb::object solve_time_sec, nb::object conflict, const std::string &conflict_status,
               nb::object num_points, nb::object sensitivity, nb::object write_back_errors, nb::object relative_gap) {
	// Copied before the object is constructed: a half-made one would never be released.
	nb::object errors = truthy(write_back_errors) ? nb::object(nb::list(write_back_errors)) : nb::object(nb::list());
	// The binding hands over raw memory, so the object is constructed in place before its fields
	// are assigned.
	new (raw) ProblemSolveInfo();
	ProblemSolveInfo &s = *raw;
	s.termination_status = status;
	s.objective_value = objective_value;
	s.printed_model = printed_model;
	s.error = error;
	s.solve_time_sec = solve_time_sec;
	s.conflict = conflict;
	s.conflict_status = conflict_status;
	// A count that is passed in is kept, 0 included. None derives it from the status: 1 for
	// OPTIMAL, 0 for TIME_LIMIT.
	s.num_points = num_points.is_none() ? nb::object(nb::int_(keeps_a_solution(status) ? 1 : 0)) : num_points;
	s.sensitivity = sensitivity;
	s.relative_gap = relative_gap;
	s.proven_optimal = keeps_a_solution(status);
	s.write_back_errors = errors;
}

std::string four_decimals(nb::handle number) {
	// Python's own formatting accepts whatever number object the field holds: 0.5 gives "0.5000".
	// A value that refuses the format returns null with the error set, which is thrown on.
	nb::object text = nb::steal(PyObject_Format(number.ptr(), nb::str(".4f").ptr()));
	if (!text.is_valid()) {
		throw nb::python_error();
	}
	return text_of(text);
}

// The status is printed every time, the other lines only when their field has something to say.
void display(ProblemSolveInfo &s) {
	py_print("Termination Status: " + s.termination_status);
	if (!s.objective_value.is_none()) {
		py_print("Objective Value: " + text_of(s.objective_value));
	}
	if (!s.relative_gap.is_none() && s.termination_status != "OPTIMAL") {
		// The gap is stored as a ratio and shown in percent: 0.0125 prints as 1.2500%.
		nb::object percent = nb::steal(PyNumber_Multiply(s.relative_gap.ptr(), nb::int_(100).ptr()));
		if (!percent.is_valid()) {
			throw nb::python_error();
		}
		py_print("Optimality Gap: " + four_decimals(percent) + "% (objective is NOT proven optimal)");
	}
	// Needs an objective value as well as a missing proof, so a solve that ended without a
	// solution doesn't claim to have a best one.
	if (!s.objective_value.is_none() && !s.proven_optimal) {
		py_print("NOT PROVEN OPTIMAL: this is the best solution found before the solve stopped (" +
		         s.termination_status +
		         "); any values written back to concept tables are that incumbent, not a proven optimum.");
	}
	if (truthy(s.conflict)) {
		py_print("Conflict status: " + s.conflict_status);
	}
	// A time of zero, which is also the constructor's default, prints no line.
	if (truthy(s.solve_time_sec)) {
		py_print("Solve Time: " + four_decimals(s.solve_time_sec) + " sec");
	}
	if (truthy(s.error)) {
		py_print("Error: " + text_of(s.error));
	}
	if (truthy(s.write_back_errors)) {
		py_print("Write-back errors (" + std::to_string(nb::len(s.write_back_errors)) + "):");
		for (nb::handle entry : s.write_back_errors) {
			// An entry is a sequence of at least two items, printed as the first, a colon and the
			// second.
			nb::sequence pair = nb::borrow<nb::sequence>(entry);
			py_print("  " + text_of(pair[0]) + ": " + text_of(pair[1]));
		}
	}
}

} // namespace

nb::object new_solve_info(const std::string &status, nb::handle objective_value, nb::handle error, bool conflict,
                          const std::string &conflict_status, nb::handle num_points, nb::handle sensitivity,
                          nb::handle relative_gap, nb::handle solve_time_sec) {
	// Goes through the Python class, so the object is built by info_init with its defaults. The
	// arguments not given here, printed_model and write_back_errors, become None and an empty
	// list.
	nb::dict kw;
	kw["termination_status"] = nb::str(status.c_str());
	kw["objective_value"] = objective_value;
	kw["error"] = error;
	kw["conflict"] = nb::bool_(conflict);
	kw["conflict_status"] = nb::str(conflict_status.c_str());
	kw["num_points"] = num_points;
	kw["sensitivity"] = sensitivity;
	kw["relative_gap"] = relative_gap;
	kw["solve_time_sec"] = solve_time_sec;
	return g_info_class(**kw);
}

void bind_prescriptive_result(nb::module_ &) {
	nb::module_ m = submodule(kModule);
	// The fields hold Python objects that can refer back to the summary, so the type takes part in
	// garbage collection. Dynamic attributes let callers set names that aren't declared here.
	nb::class_<ProblemSolveInfo> cls(m, "ProblemSolveInfo", nb::dynamic_attr(),
	                                 nb::type_slots(gc_slots<ProblemSolveInfo>()));
	// The arguments marked none() accept an explicit None; the two status strings don't.
	cls.def("__init__", &info_init, "termination_status"_a = "OPTIMAL", "objective_value"_a.none() = nb::none(),
	        "printed_model"_a.none() = nb::none(), "error"_a.none() = nb::none(), "solve_time_sec"_a.none() = 0.0,
	        "conflict"_a.none() = false, "conflict_status"_a = "NO_CONFLICT_EXISTS", "num_points"_a.none() = nb::none(),
	        "sensitivity"_a.none() = false, "write_back_errors"_a.none() = nb::none(),
	        "relative_gap"_a.none() = nb::none());
	text_field(cls, "termination_status", &ProblemSolveInfo::termination_status);
	text_field(cls, "conflict_status", &ProblemSolveInfo::conflict_status);
	for (auto [field, member] :
	     {std::pair{"objective_value", &ProblemSolveInfo::objective_value},
	      std::pair{"printed_model", &ProblemSolveInfo::printed_model}, std::pair{"error", &ProblemSolveInfo::error},
	      std::pair{"solve_time_sec", &ProblemSolveInfo::solve_time_sec},
	      std::pair{"conflict", &ProblemSolveInfo::conflict}, std::pair{"num_points", &ProblemSolveInfo::num_points},
	      std::pair{"sensitivity", &ProblemSolveInfo::sensitivity},
	      std::pair{"relative_gap", &ProblemSolveInfo::relative_gap},
	      std::pair{"write_back_errors", &ProblemSolveInfo::write_back_errors}}) {
		open_field(cls, field, member);
	}
	flag_field(cls, "proven_optimal", &ProblemSolveInfo::proven_optimal);
	// Computed from the current status at each read and stricter than the stored flag: after
	// SOLUTION_LIMIT, proven_optimal starts out True while this is False.
	cls.def_prop_ro("is_proven_optimal", [](ProblemSolveInfo &s) { return s.termination_status == "OPTIMAL"; });
	cls.def("display", &display);
	g_info_class = cls;
	m.attr("__all__") = nb::make_tuple("ProblemSolveInfo");
}

} // namespace kelvo
