// kelvo_duckdb.reasoners.prescriptive.prescriptive_compiler: the checks before a solve, where
// solved values are written, and the solve step itself: one solver call, the summary, each
// family's solution and sensitivity tables, the write-back and the constraint tables.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/interrupts.hpp"
#include "kelvo/common/core/progress.hpp"
#include "kelvo/common/core/pyio.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/database/proxy/transactions.hpp"
#include "kelvo/execution/pipeline/pipeline.hpp"
#include "kelvo/language/expr/aggregate_expression.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/query/query_objects.hpp"
#include "kelvo/language/schema/key_column.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/reasoners/prescriptive/binders.hpp"
#include "kelvo/reasoners/prescriptive/problem_objects.hpp"
#include "kelvo/reasoners/prescriptive/problem_text.hpp"
#include "kelvo/reasoners/prescriptive/solve_driver.hpp"
#include "vesk/common/sql_text.hpp"

#include <cmath>
#include <vector>

namespace kelvo {

namespace {

constexpr const char *kModule = "kelvo_duckdb.reasoners.prescriptive.prescriptive_compiler";
constexpr const char *kLogger = "kelvo_duckdb.reasoners.prescriptive";

bool is_comparison(nb::handle op) {
	for (const char *c : {"<=", ">=", "=", "==", "!=", "<", ">"}) {
		if (text_is(op, c)) {
			return true;
		}
	}
	return false;
}

Expression *as_plain_expression(nb::handle h) {
	return nb::isinstance<Expression>(h) && nb::inst_ready(h) ? nb::inst_ptr<Expression>(h) : nullptr;
}

// What solve_for() and satisfy() put in a problem's lists: anything else there is refused by name.
ProblemVariable &family_of(nb::handle var) {
	ProblemVariable *v = as_problem_variable(var);
	if (!v) {
		raise_error(PyExc_TypeError,
		            "a problem's variables are the families solve_for() declares, got " + repr_text(var));
	}
	return *v;
}

Concept &base_of(const ProblemVariable &v) {
	Concept *c = as_concept(v.base_concept);
	if (!c) {
		raise_error(PyExc_TypeError, "solve_for() ranges over a concept's member, not " + repr_text(v.base_concept));
	}
	return *c;
}

// The key names of keyed_by=, a dict or any mapping, in its order.
nb::list keys_of(nb::handle keyed_by) {
	if (keyed_by.is_none()) {
		return nb::list();
	}
	nb::object keys = nb::steal(PyMapping_Keys(keyed_by.ptr()));
	if (!keys.is_valid()) {
		throw nb::python_error();
	}
	return nb::list(keys);
}

} // namespace

void validate_constraints(nb::handle constraints) {
	for (nb::handle c : nb::list(constraints)) {
		nb::object node = constraint_of(c).constraint_expr;
		ExprKind kind = kind_of(node);
		if (kind == ExprKind::Aggregate &&
		    text_is(static_cast<AggregateExpression *>(as_expression(node))->func, "ALL_DIFFERENT")) {
			continue;
		}
		if (kind == ExprKind::FunctionCall) {
			auto *call = static_cast<FunctionCallExpression *>(as_expression(node));
			if (text_is(call->func_name, "sos1") || text_is(call->func_name, "sos2")) {
				if (nb::len(call->args) != 1) {
					raise_error(PyExc_ValueError,
					            "special_ordered_set_type_1/2() requires exactly one variable argument");
				}
				continue;
			}
		}
		Expression *e = as_plain_expression(node);
		if (!e) {
			raise_error(PyExc_TypeError, "Constraint must be an expression");
		}
		if (text_is(e->op, "implies")) {
			Expression *antecedent = as_plain_expression(e->left);
			if (!antecedent || !(text_is(antecedent->op, "=") || text_is(antecedent->op, "=="))) {
				raise_error(PyExc_ValueError, "implies() antecedent must be a binary comparison (e.g. x == 1)");
			}
			Expression *consequent = as_plain_expression(e->right);
			if (!consequent || !is_comparison(consequent->op)) {
				raise_error(PyExc_ValueError,
				            "implies() consequent must be a comparison constraint (<=, >=, ==, !=, <, >)");
			}
			continue;
		}
		if (!is_comparison(e->op)) {
			raise_error(PyExc_TypeError, "Constraint must be a comparison expression (<=, >=, ==, !=, <, >)");
		}
	}
}

namespace {

// The query of a family's instances: its concept's keys under its where= filters, settled as a
// read of the query would find them.
std::string family_instances_sql(nb::handle var) {
	ProblemVariable &v = family_of(var);
	nb::object base = v.base_concept;
	nb::dict scheme = identity_scheme(base);
	nb::list members;
	for (nb::handle key : scheme.keys()) {
		members.append(nb::getattr(base, key));
	}
	if (nb::len(members) == 0) {
		members.append(base.attr("id"));
	}
	nb::object model = base_of(v).model;
	nb::object where = v.where;
	nb::object query = new_query(model, truthy(where) ? nb::object(nb::tuple(nb::list(where))) : nb::object());
	query.attr("select")(*members);
	settle_before_read(query, model);
	return text_of(compile_query(query, false));
}

} // namespace

size_t family_instance_count(nb::handle var) {
	std::string sql = family_instances_sql(var);
	nb::object row = fetch_one(model_con(base_of(family_of(var)).model), "SELECT count(*) FROM (" + sql + ")");
	return nb::cast<size_t>(nb::borrow<nb::sequence>(row)[0]);
}

void validate_variables(nb::handle variables) {
	for (nb::handle var : nb::list(variables)) {
		// Whether there is one, not how many: the scan stops at the first.
		std::string sql = family_instances_sql(var);
		nb::object row = fetch_one(model_con(base_of(family_of(var)).model), "SELECT EXISTS (" + sql + ")");
		if (!truthy(nb::borrow<nb::sequence>(row)[0])) {
			raise_error(PyExc_ValueError, "Problem has 0 variable instances for variable on " +
			                                  base_of(family_of(var)).concept_name +
			                                  ". Make sure your where= filters match active data.");
		}
	}
}

nb::tuple resolve_populate_target(nb::handle var) {
	ProblemVariable &v = family_of(var);
	nb::object base = v.base_concept;
	nb::dict scheme = identity_scheme(base);
	std::string join;
	if (nb::len(scheme) > 1) {
		// The identity text as the grounding made the solved keys: the engine's one author of it.
		std::vector<std::string> parts;
		for (nb::handle key : scheme.keys()) {
			parts.push_back("tbl." + quote_identifier(text_of(key)));
		}
		join = vesk::composite_identity(parts) + " = sol.key_id AND sol.sol_index = 0";
	} else {
		join = "tbl." + quote_identifier(text_of(get_pk_column(base))) + " = sol.key_id AND sol.sol_index = 0";
	}
	PropertyReference *ref = as_property_reference(v.prop_ref);
	if (!ref) {
		raise_error(PyExc_TypeError, "solve_for() takes a concept's member, not " + repr_text(v.prop_ref));
	}
	nb::object prop = ref->prop_obj;
	Property *decl = as_property(prop);
	nb::object column = decl ? text_or_none(decl->column_name) : nb::none();
	nb::object prop_col = truthy(column) ? column : nb::object(ref->name);
	nb::list targets;
	bool has_base = false;
	for (nb::handle cpt : table_values(model_concepts(base_of(v).model))) {
		nb::object members = concept_members(cpt);
		if (members.is_none() || !contains(members, prop_col) || !nb::object(members[prop_col]).is(prop)) {
			continue;
		}
		targets.append(cpt);
		has_base = has_base || cpt.is(base);
	}
	if (!has_base) {
		targets.append(base);
	}
	return nb::make_tuple(py_text(join), prop_col, targets);
}

namespace {

// -- the solver call -------------------------------------------------------------------------------

std::optional<double> time_limit_of(nb::handle time_limit_sec) {
	if (time_limit_sec.is_none()) {
		return std::nullopt;
	}
	return nb::cast<double>(time_limit_sec);
}

// The solve at the replacement point: the engine grounds the text on the model's connection and
// HiGHS solves the numbers, given back as result rows.
nb::object solve_rows(nb::handle problem, nb::handle text, nb::handle conflict, nb::handle solution_limit,
                      nb::handle time_limit_sec) {
	Problem *p = as_problem(problem);
	if (!p) {
		raise_error(PyExc_TypeError, "_solve_rows solves a Problem, not " + repr_text(problem));
	}
	return solve_problem_rows(p->model, nb::cast<std::string>(text), truthy(conflict),
	                          nb::cast<int64_t>(solution_limit), time_limit_of(time_limit_sec));
}

// The replacement point as bound: while it is in place the solve's outcome needs no rows.
nb::handle g_bound_solve_rows;

nb::dict dict_in(nb::dict &outer, nb::handle key) {
	if (!outer.contains(key)) {
		outer[key] = nb::dict();
	}
	return nb::borrow<nb::dict>(outer[key]);
}

bool kind_is(nb::handle kind, const char *text) {
	return PyUnicode_Check(kind.ptr()) && PyUnicode_CompareWithASCIIString(kind.ptr(), text) == 0;
}

// The host's int(), float() and str() of a value, without a call for a value that already is one.
nb::object as_exact(nb::handle value, PyTypeObject *type) {
	if (Py_TYPE(value.ptr()) == type) {
		return nb::borrow(value);
	}
	return nb::handle(reinterpret_cast<PyObject *>(type))(value);
}

bool is_zero(nb::handle value) {
	if (PyLong_CheckExact(value.ptr())) {
		int overflow = 0;
		return PyLong_AsLongAndOverflow(value.ptr(), &overflow) == 0 && overflow == 0;
	}
	return value.equal(nb::int_(0));
}

// A field of a result row; rows are tuples but any sequence serves.
nb::object field(nb::handle row, Py_ssize_t i) {
	if (PyTuple_CheckExact(row.ptr()) && i < PyTuple_GET_SIZE(row.ptr())) {
		return nb::borrow(PyTuple_GET_ITEM(row.ptr(), i));
	}
	return nb::borrow<nb::sequence>(row)[i];
}

// Solution 0 of a family in the order of its keys in `solved`: a repeated key keeps its first place
// and its last row. `raw` holds solution 0's own keys, in row order.
void fold_repeated_keys(SolveOutcome::Family &f, nb::handle raw) {
	nb::dict solved = nb::borrow<nb::dict>(f.solved);
	if (nb::len(solved) == f.first_rows.size()) {
		return;
	}
	nb::dict first, last;
	size_t i = 0;
	for (nb::handle key : raw) {
		nb::int_ at(i++);
		if (!first.contains(key)) {
			first[key] = at;
		}
		last[key] = at;
	}
	std::vector<int64_t> rows;
	std::vector<double> values, costs;
	std::vector<std::string> bases;
	for (nb::handle key : solved.keys()) {
		size_t place = nb::cast<size_t>(first[key]), row = nb::cast<size_t>(last[key]);
		rows.push_back(f.first_rows[place]);
		values.push_back(f.first_values[row]);
		costs.push_back(f.first_costs[row]);
		bases.push_back(f.first_bases[row]);
	}
	f.first_rows = std::move(rows);
	f.first_values = std::move(values);
	f.first_costs = std::move(costs);
	f.first_bases = std::move(bases);
}

// The rows a solver standing in at the replacement point gives back, read into an outcome.
SolveOutcome read_rows(nb::handle rows) {
	SolveOutcome r;
	nb::object last_status;
	nb::int_ one(1);
	nb::set sol_indices;
	SolveOutcome::Family *current = nullptr;
	std::vector<nb::list> raw_first_keys; // per family, its solution 0 rows' own keys
	for (nb::handle row : rows) {
		last_status = field(row, 5);
		nb::object kind = field(row, 0);
		if (kind_is(kind, "variable")) {
			nb::object name = field(row, 1), key = field(row, 2), value = field(row, 3), sol = field(row, 8);
			if (!current || !(current->name.is(name) || current->name.equal(name))) {
				current = r.family(name);
				if (!current) {
					current = &r.families.emplace_back();
					current->name = name;
					current->solved = nb::dict();
					raw_first_keys.emplace_back();
				}
			}
			current->sol_index.push_back(nb::cast<int64_t>(as_exact(sol, &PyLong_Type)));
			current->key.push_back(text_of(as_exact(key, &PyUnicode_Type)));
			double number = nb::cast<double>(as_exact(value, &PyFloat_Type));
			current->value.push_back(number);
			if (PySet_Add(sol_indices.ptr(), sol.ptr()) != 0) {
				throw nb::python_error();
			}
			if (is_zero(sol)) {
				// Solution 0 alone has a reduced cost and basis: one absent is 0.0 and NONBASIC.
				nb::object cost = field(row, 6), basis = field(row, 7);
				nb::borrow<nb::dict>(current->solved)[key] = value;
				raw_first_keys[size_t(current - r.families.data())].append(key);
				current->first_rows.push_back(key.is_none() ? -1 : int64_t(current->key.size()) - 1);
				current->first_values.push_back(number);
				current->first_costs.push_back(cost.is_none() ? 0.0 : nb::cast<double>(as_exact(cost, &PyFloat_Type)));
				current->first_bases.push_back(basis.is_none() ? std::string("NONBASIC")
				                                               : text_of(as_exact(basis, &PyUnicode_Type)));
			}
		} else if (kind_is(kind, "status")) {
			r.conflict = field(row, 4).equal(one);
			r.conflict_searched = !field(row, 4).is_none();
			r.objective = field(row, 3);
		} else if (kind_is(kind, "mip_gap")) {
			r.gap = field(row, 3);
		} else if (kind_is(kind, "solve_time")) {
			r.solve_time = field(row, 3);
		} else if (kind_is(kind, "constraint")) {
			dict_in(r.constraints, field(row, 1))[field(row, 2)] = nb::make_tuple(field(row, 4), field(row, 3));
		}
	}
	for (size_t f = 0; f < r.families.size(); ++f) {
		fold_repeated_keys(r.families[f], raw_first_keys[f]);
	}
	if (last_status.is_valid()) {
		r.status = text_of(last_status);
	}
	r.points = nb::len(sol_indices);
	return r;
}

// -- write-back ------------------------------------------------------------------------------------

std::string write_statement(const std::string &table, const std::string &column, const std::string &solution,
                            const std::string &join, const char *value) {
	const std::string pad = "\n                    ";
	return pad + "UPDATE " + quote_identifier(table) + " tbl" + pad + "SET " + quote_identifier(column) + value + pad +
	       "FROM " + solution + " sol" + pad + "WHERE " + join + ";" + pad;
}

void write_targets(nb::handle con, nb::handle var, const std::string &solution, bool reset, nb::list &errors) {
	nb::tuple target = resolve_populate_target(var);
	std::string join = text_of(target[0]), column = text_of(target[1]);
	for (nb::handle cpt : target[2]) {
		Concept *c = as_concept(cpt);
		if (!c) {
			raise_error(PyExc_TypeError, "solved values are written to a concept's table, not " + repr_text(cpt));
		}
		std::string table = c->table();
		guard_ordinary(
		    [&] {
			    run_statement(con, write_statement(table, column, solution, join, reset ? " = NULL" : " = sol.val"));
		    },
		    [&](nb::python_error &e) {
			    errors.append(nb::make_tuple(py_text(table + "." + column), e.value()));
			    py_print(std::string(reset ? "PRESCRIPTIVE RESET ERROR: " : "PRESCRIPTIVE UPDATE ERROR: ") +
				         error_text(e));
		    });
	}
}

// Whether DuckDB inserts a statement's rows in the order it reads them: then a large frame may
// reach it in slices, which it reads on several threads.
bool keeps_insertion_order(nb::handle con) {
	nb::object row = fetch_one(con, nb::str("SELECT current_setting('preserve_insertion_order')"));
	return !row.is_none() && truthy(row[0]);
}

void write_family(nb::handle con, nb::handle var, const SolveOutcome &r, bool ordered, nb::list &errors) {
	ProblemVariable &v = family_of(var);
	const SolveOutcome::Family *rows = r.family(py_text(v.concept_name));
	if (!rows) {
		v.set_solved_values(nb::dict());
	} else if (rows->solved.is_valid()) {
		v.set_solved_values(rows->solved);
	} else {
		auto values = std::make_shared<SolvedValues>();
		values->keys.reserve(rows->first_rows.size());
		for (int64_t row : rows->first_rows) {
			values->keys.push_back(row < 0 ? std::string() : rows->key[size_t(row)]);
		}
		values->values = rows->first_values;
		v.set_solved_values(std::move(values));
	}
	std::string solution = quote_identifier(v.temp_table_name);
	std::string own = quote_identifier(v.table());
	// Only the temporary catalog: a user's table of the same name is never dropped.
	run_statement(con, "DROP TABLE IF EXISTS temp.main." + solution);
	run_statement(con, "CREATE TEMP TABLE " + solution + " (sol_index INTEGER, key_id VARCHAR, val DOUBLE)");
	run_statement(con, "DROP TABLE IF EXISTS temp.main." + own);
	run_statement(con, "CREATE TEMP TABLE " + own +
	                       " (id VARCHAR, reduced_cost DOUBLE, basis_status VARCHAR, termination_status VARCHAR)");
	if (rows) {
		ArrowFrame solutions;
		solutions.in_slices(ordered)
		    .integers("sol_index", rows->sol_index)
		    .texts("key_id", rows->key)
		    .reals("val", rows->value);
		run_with_frame(con, "df_temp", nb::cast(std::move(solutions)),
		               "INSERT INTO temp.main." + solution + " SELECT sol_index, key_id, val FROM df_temp");
		// One row per key of solved_values, with its reduced cost and basis status.
		ArrowFrame ids;
		ids.in_slices(ordered)
		    .texts("id", rows->key, rows->first_rows)
		    .reals("reduced_cost", rows->first_costs)
		    .texts("basis_status", rows->first_bases)
		    .texts("termination_status", r.status, rows->first_rows.size());
		run_with_frame(con, "df_ids", nb::cast(std::move(ids)),
		               "INSERT INTO temp.main." + own +
		                   " SELECT id, reduced_cost, basis_status, termination_status FROM df_ids");
	}
	if (v.populate) {
		write_targets(con, var, "temp.main." + solution, false, errors);
	}
}

// A composite identity text back into its parts: "_" separates, "\" escapes the next character.
std::vector<std::string> identity_parts(const std::string &text, size_t expected) {
	std::vector<std::string> parts(1);
	for (size_t i = 0; i < text.size(); ++i) {
		if (text[i] == '\\' && i + 1 < text.size()) {
			parts.back() += text[++i];
		} else if (text[i] == '_' && parts.size() < expected) {
			parts.emplace_back();
		} else {
			parts.back() += text[i];
		}
	}
	return parts;
}

void write_constraint(nb::handle con, nb::handle constraint, const SolveOutcome &r, bool ordered) {
	ProblemConstraint &c = constraint_of(constraint);
	std::string table = quote_identifier(c.table());
	run_statement(con, "DELETE FROM " + table);
	nb::list keys = keys_of(c.keyed_by);
	nb::object name = py_text(c.concept_name);
	if (!r.constraints.contains(name)) {
		return;
	}
	nb::dict instances = nb::borrow<nb::dict>(r.constraints[name]);
	if (nb::len(instances) == 0) {
		return;
	}
	// The key columns as text, which the INSERT casts to each column's type.
	size_t n_keys = nb::len(keys), n_columns = std::max<size_t>(n_keys, 1);
	std::vector<nb::list> key_columns(n_columns);
	nb::list in_conflict;
	std::vector<double> shadow;
	nb::str no_key("0");
	for (auto [key, pair] : instances) {
		if (n_keys > 1) {
			std::vector<std::string> parts = identity_parts(text_of(key), n_keys);
			for (size_t i = 0; i < n_keys; ++i) {
				key_columns[i].append(i < parts.size() ? nb::object(py_text(parts[i])) : nb::none());
			}
		} else if (n_keys == 0 && nb::isinstance<nb::str>(key) && nb::len(key) == 0) {
			key_columns[0].append(no_key);
		} else {
			key_columns[0].append(as_exact(key, &PyUnicode_Type));
		}
		nb::tuple values = nb::borrow<nb::tuple>(pair);
		in_conflict.append(truthy(values[0]) ? as_exact(values[0], &PyLong_Type) : nb::none());
		shadow.push_back(nb::cast<double>(as_exact(values[1], &PyFloat_Type)));
	}
	ArrowFrame frame;
	frame.in_slices(ordered);
	std::string columns, selected;
	for (size_t i = 0; i < n_columns; ++i) {
		std::string frame_column = "k" + std::to_string(i);
		frame.texts(frame_column, key_columns[i]);
		columns += quote_identifier(n_keys ? text_of(keys[i]) : std::string("id")) + ", ";
		selected += frame_column + ", ";
	}
	frame.integers("in_conflict", in_conflict).reals("shadow_price", shadow);
	// One statement for every instance: the rows never pass the proxy one by one.
	run_with_frame(con, "df_constraint", nb::cast(std::move(frame)),
	               "INSERT INTO " + table + " (" + columns + "in_conflict, shadow_price) SELECT " + selected +
	                   "in_conflict, shadow_price FROM df_constraint");
}

// An outcome without a solution is said on the package's logger: solve() itself returns nothing.
void warn_unsolved(const std::string &status, bool conflict_searched) {
	std::string message = "Problem.solve found no solution (termination status " + status +
	                      "): no values were written back, and those an earlier solve wrote are cleared.";
	if (status == "INFEASIBLE" && !conflict_searched) {
		message += " solve(conflict=True) marks the constraints in conflict.";
	}
	log_message(kLogger, LogLevel::Warning, message);
}

// The write-back as one unit, so that any stop leaves the old solution or the new one in the tables:
// in a transaction of its own, which an interrupt or a failure rolls back, `restore(true)` then
// putting the problem's summary and values back as they were; inside the caller's open transaction,
// which it must neither end nor leave half-written, with SIGINT held until it is written. An update
// that fails is recorded and the rest goes on, unless it aborted the unit's transaction: then all of
// it is rolled back, the values put back (`restore(false)`) and that recorded too.
template <class Write, class Restore>
void write_back_as_one(nb::handle con, nb::list &errors, Write &&write, Restore &&restore) {
	StatementHold hold(con);
	if (in_transaction(con)) {
		HeldInterrupts held;
		write();
		held.release();
		return;
	}
	TransactionWatch watch(con);
	auto take_back = [&] {
		// Unless the stop came as the COMMIT had already ended the transaction.
		bool ended = false;
		guard_ordinary([&] { run_statement(con, "ROLLBACK"); }, [&](nb::python_error &) { ended = true; });
		if (!ended) {
			restore(true);
		}
	};
	run_statement(con, "BEGIN");
	try {
		write();
	} catch (...) {
		take_back();
		throw;
	}
	if (watch.aborted_since()) {
		run_statement(con, "ROLLBACK");
		restore(false);
		nb::object note = nb::handle(PyExc_RuntimeError)(
		    "the write-back stopped at a failed update that aborted its transaction and was rolled back: the "
		    "tables keep the values they held before this solve");
		errors.append(nb::make_tuple(nb::str("write-back"), note));
		py_print("PRESCRIPTIVE UPDATE ERROR: " + text_of(note));
		return;
	}
	try {
		run_statement(con, "COMMIT");
	} catch (...) {
		take_back();
		throw;
	}
}

nb::object option(nb::kwargs &kwargs, const char *name) {
	return kwargs.contains(name) ? nb::object(kwargs[name]) : nb::none();
}

} // namespace

void compile_prescriptive_problem(nb::handle problem, nb::kwargs kwargs) {
	Problem *owner = as_problem(problem);
	if (!owner) {
		raise_error(PyExc_TypeError, "compile_prescriptive_problem solves a Problem, not " + repr_text(problem));
	}
	Problem &p = *owner;
	nb::object model = p.model;
	model.attr("check_requirements")();
	nb::object con = model_con(model);
	validate_constraints(p.constraints);
	validate_variables(p.variables);

	bool conflict = truthy(option(kwargs, "conflict"));
	nb::object limit = option(kwargs, "solution_limit");
	nb::object solution_limit = nb::handle((PyObject *)&PyLong_Type)(truthy(limit) ? limit : nb::object(nb::int_(1)));
	if (nb::cast<long long>(solution_limit) < 1) {
		raise_error(PyExc_ValueError, "solution_limit must be >= 1, got " + text_of(solution_limit));
	}
	nb::object time_limit = option(kwargs, "time_limit_sec");
	if (!time_limit.is_none()) {
		time_limit = nb::handle((PyObject *)&PyFloat_Type)(time_limit);
		if (!(nb::cast<double>(time_limit) > 0)) {
			raise_error(PyExc_ValueError,
			            "time_limit_sec must be a positive number of seconds, got " + text_of(time_limit));
		}
	}
	nb::object text = serialize_prescriptive_problem(problem);

	SolveOutcome r;
	Progress progress(kLogger, "solving the problem");
	{
		StatementHold hold(con);
		nb::object solver = submodule(kModule).attr("_solve_rows");
		if (solver.is(g_bound_solve_rows)) {
			r = solve_problem(model, text_of(text), conflict, nb::cast<int64_t>(solution_limit),
			                  time_limit_of(time_limit));
		} else {
			r = read_rows(solver(problem, text, nb::bool_(conflict), solution_limit, time_limit));
		}
	}
	bool solved =
	    r.status == "OPTIMAL" || r.status == "SOLUTION_LIMIT" || (r.status == "TIME_LIMIT" && !r.families.empty());
	// An infeasible model has a conflict: unless a search for one ran, none is known not to exist.
	bool searched = conflict && (r.conflict || r.conflict_searched);
	const char *conflict_status = r.conflict                              ? "CONFLICT_FOUND"
	                              : r.status == "INFEASIBLE" && !searched ? "CONFLICT_NOT_SEARCHED"
	                                                                      : "NO_CONFLICT_EXISTS";
	nb::object info = new_solve_info(
	    r.status, solved ? r.objective : nb::none(),
	    r.status == "ERROR" ? nb::object(nb::str("Solver error or model error")) : nb::none(), r.conflict,
	    conflict_status, r.points > 0 ? nb::object(nb::int_(r.points)) : nb::none(),
	    kwargs.contains("sensitivity") ? nb::object(kwargs["sensitivity"]) : nb::object(nb::bool_(false)),
	    solved ? r.gap : nb::none(), r.solve_time);
	progress.end("termination status " + r.status);
	if (!solved) {
		warn_unsolved(r.status, conflict);
	}
	nb::list errors;
	bool ordered = keeps_insertion_order(con);
	nb::list variables(p.variables), constraints(p.constraints);
	nb::object previous_info = p.solve_info;
	std::vector<ProblemVariable::Saved> saved;
	for (nb::handle var : variables) {
		saved.push_back(family_of(var).saved_values());
	}
	p.solve_info = info;
	nb::cast<ProblemSolveInfo &>(info).write_back_errors = errors;
	write_back_as_one(
	    con, errors,
	    [&] {
		    for (nb::handle var : variables) {
			    ProblemVariable &v = family_of(var);
			    if (solved) {
				    write_family(con, var, r, ordered, errors);
			    } else if (v.has_solved_values() && v.populate) {
				    write_targets(con, var, "temp.main." + quote_identifier(v.temp_table_name), true, errors);
			    }
		    }
		    for (nb::handle constraint : constraints) {
			    write_constraint(con, constraint, r, ordered);
		    }
	    },
	    [&](bool summary) {
		    if (summary) {
			    p.solve_info = previous_info;
		    }
		    for (size_t i = 0; i < saved.size(); ++i) {
			    family_of(variables[i]).restore_values(saved[i]);
		    }
	    });
}

void bind_prescriptive_compiler(nb::module_ &) {
	nb::module_ m = submodule(kModule);
	nb::module_ nodes = submodule("kelvo_duckdb.compiler.ast_serializer");
	m.attr("serialize_node") = nodes.attr("serialize_node");
	m.attr("escape") = nodes.attr("escape");
	m.attr("quote_identifier") = submodule("kelvo_duckdb.loader_helpers").attr("quote_identifier");
	m.def("_concept_type_name", &concept_type_name, "node"_a.none());
	m.def("_check_alias_collision", &check_alias_collision, "alias"_a.none(), "node"_a.none(), "refs"_a.none());
	m.def("collect_concept_references", &collect_concept_references, "node"_a.none(), "refs"_a.none(),
	      "visited"_a.none() = nb::none());
	m.def("serialize_prescriptive_problem", &serialize_prescriptive_problem, "problem"_a.none());
	m.def("_validate_constraints", &validate_constraints, "constraints"_a.none());
	m.def("_resolve_populate_target", &resolve_populate_target, "var"_a.none());
	m.def("_validate_variables", &validate_variables, "variables"_a.none());
	m.def("compile_prescriptive_problem", &compile_prescriptive_problem, "problem"_a.none(), "kwargs"_a);
	m.def("_solve_rows", &solve_rows, "problem"_a.none(), "text"_a.none(), "conflict"_a.none(),
	      "solution_limit"_a.none(), "time_limit_sec"_a.none());
	g_bound_solve_rows = nb::object(m.attr("_solve_rows")).release();
}

} // namespace kelvo
