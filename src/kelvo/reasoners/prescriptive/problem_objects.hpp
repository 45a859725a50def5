#pragma once
// The objects of an optimisation problem over a model: the decision-variable family and the
// constraint (each a concept of the model), the objective, the solve summary and the problem.
//
// Replacement points (looked up at call time, so that the solver can be stood in for):
//   kelvo_duckdb.reasoners.prescriptive.prescriptive_compiler._solve_rows
#include "kelvo/language/schema/concept.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvo {

// A solve's solution 0 by key, in key order.
struct SolvedValues {
	std::vector<std::string> keys;
	std::vector<double> values;
};

// One decision variable per row of `base_concept`: a concept that is never synced, whose table
// the solve makes as a temporary one.
struct ProblemVariable : Concept {
	nb::object problem, base_concept, prop_ref, lower, upper, where, name_keys;
	std::string var_type = "cont", temp_table_name;
	bool populate = true;

	// The values the last solve gave, as Python reads them: kept as C++ values and made a dict only
	// when first read, since a solve that writes them back into the tables never needs one.
	nb::object solved_values();
	void set_solved_values(nb::object values);
	void set_solved_values(std::shared_ptr<const SolvedValues> values);
	bool has_solved_values() const;
	// The values as they stand, to put back when a write-back is taken back.
	struct Saved {
		nb::object solved;
		std::shared_ptr<const SolvedValues> unread;
	};
	Saved saved_values() const {
		return {solved_, unread_solved_};
	}
	void restore_values(Saved saved) {
		solved_ = std::move(saved.solved);
		unread_solved_ = std::move(saved.unread);
	}

	~ProblemVariable() override {
		release_children();
	}
	void visit_refs(RefVisitor f) override {
		Concept::visit_refs(f);
		for (nb::object *o : {&problem, &base_concept, &prop_ref, &lower, &upper, &where, &name_keys, &solved_}) {
			f(*o);
		}
	}

private:
	nb::object solved_;
	std::shared_ptr<const SolvedValues> unread_solved_;
};

// A constraint and the concept whose table holds, after a solve, its instances' conflict marks
// and shadow prices. `shadow_price` is the object's own number, not the column.
struct ProblemConstraint : Concept {
	nb::object problem, constraint_expr, keyed_by, default_filters;
	nb::object shadow_price; // invalid until assigned

	~ProblemConstraint() override {
		release_children();
	}
	void visit_refs(RefVisitor f) override {
		Concept::visit_refs(f);
		for (nb::object *o : {&problem, &constraint_expr, &keyed_by, &default_filters, &shadow_price}) {
			f(*o);
		}
	}
};

struct ProblemObjective {
	nb::object problem, objective_expr, name, sense;

	template <class F>
	void for_each_ref(F &&f) {
		for (nb::object *o : {&problem, &objective_expr, &name, &sense}) {
			f(*o);
		}
	}
};

struct ProblemSolveInfo {
	std::string termination_status = "OPTIMAL", conflict_status = "NO_CONFLICT_EXISTS";
	nb::object objective_value, printed_model, error, solve_time_sec, conflict, num_points, sensitivity, relative_gap,
	    write_back_errors;
	bool proven_optimal = false;

	template <class F>
	void for_each_ref(F &&f) {
		for (nb::object *o : {&objective_value, &printed_model, &error, &solve_time_sec, &conflict, &num_points,
		                      &sensitivity, &relative_gap, &write_back_errors}) {
			f(*o);
		}
	}
};

struct Problem {
	nb::object model, value_type, variables, constraints, objectives, solve_info, weighted_binary_var_props;
	long var_counter = 0;
	std::optional<long> constraint_counter; // `_constraint_counter`, absent until a constraint takes a number

	template <class F>
	void for_each_ref(F &&f) {
		for (nb::object *o :
		     {&model, &value_type, &variables, &constraints, &objectives, &solve_info, &weighted_binary_var_props}) {
			f(*o);
		}
	}
};

ProblemVariable *as_problem_variable(nb::handle h);
ProblemConstraint *as_problem_constraint(nb::handle h);
// A constraint of a problem's list; anything else there is a TypeError naming it.
ProblemConstraint &constraint_of(nb::handle constraint);
ProblemObjective *as_problem_objective(nb::handle h);
Problem *as_problem(nb::handle h);

// A new summary, as the solve builds it.
nb::object new_solve_info(const std::string &status, nb::handle objective_value, nb::handle error, bool conflict,
                          const std::string &conflict_status, nb::handle num_points, nb::handle sensitivity,
                          nb::handle relative_gap, nb::handle solve_time_sec);

// A concept name other than this constraint's own that the model already holds is refused: a
// constraint or family would take that concept's place and share its table.
void refuse_taken_concept_name(nb::handle model, const std::string &name, const char *what);
bool concept_name_taken(nb::handle model, const std::string &name);

// A table the solve would make, empty or write by that name that already exists is refused
// before anything is touched: the solve would take it over as its own. `owner`, when given, says
// what the table would have to be to be taken.
void refuse_taken_table(nb::handle model, const std::string &table, const char *what, const std::string &name,
                        const char *owner);
// The table a problem object of that name keeps its rows in, as its concept names it.
std::string own_table_name(const std::string &name);

// The model's solve flag for the calling thread, for the scope of one solve.
class WritingSolution {
public:
	explicit WritingSolution(nb::handle model);
	~WritingSolution();
	WritingSolution(const WritingSolution &) = delete;
	WritingSolution &operator=(const WritingSolution &) = delete;

private:
	nb::object model_;
};

// prescriptive_compiler: the problem text, the checks before a solve, the write-back targets and
// the solve step.
nb::object serialize_prescriptive_problem(nb::handle problem);
void validate_constraints(nb::handle constraints);
void validate_variables(nb::handle variables);
// The decision variables of a family: its concept's instances under its where= filters.
size_t family_instance_count(nb::handle var);
nb::tuple resolve_populate_target(nb::handle var);
void compile_prescriptive_problem(nb::handle problem, nb::kwargs kwargs);

} // namespace kelvo
