// kelvo_duckdb.reasoners.prescriptive.prescriptive_compiler: the checks before a solve, where
// solved values are written, and the solve step itself: one solver call, the summary, each
// family's solution and sensitivity tables, the write-back and the constraint tables.
#include "kelvo/core/errors.hpp"
#include "kelvo/core/interp.hpp"
#include "kelvo/core/pyio.hpp"
#include "kelvo/core/statement_lock.hpp"
#include "kelvo/core/submodules.hpp"
#include "kelvo/expr/aggregate_expression.hpp"
#include "kelvo/expr/nodes.hpp"
#include "kelvo/load/sql_text.hpp"
#include "kelvo/prescriptive/binders.hpp"
#include "kelvo/prescriptive/problem_objects.hpp"
#include "kelvo/prescriptive/problem_text.hpp"
#include "kelvo/reasoners/solve_driver.hpp"
#include "kelvo/schema/key_column.hpp"
#include "kelvo/schema/property.hpp"
#include "kelvo/state/model_state.hpp"

#include <cmath>
#include <vector>

namespace kelvo {

namespace {

constexpr const char *kModule = "kelvo_duckdb.reasoners.prescriptive.prescriptive_compiler";
constexpr const char *kLogger = "kelvo_duckdb.reasoners.prescriptive";

nb::str py_text(const std::string &text) {
	return nb::str(text.c_str(), text.size());
}

// Both spellings of equality count, so a constraint written with = passes just as one written with
// ==.
bool is_comparison(nb::handle op) {
	for (const char *c : {"<=", ">=", "=", "==", "!=", "<", ">"}) {
		if (text_is(op, c)) {
			return true;
		}
	}
	return false;
}

// Gives null for an object that is no Expression, and for one whose C++ part has not been
// constructed yet, so callers test the pointer instead of handling a cast error.
Expression *as_plain_expression(nb::handle h) {
	return nb::isinstance<Expression>(h) && nb::inst_ready(h) ? nb::inst_ptr<Expression>(h) : nullptr;
}

} // namespace

// Takes the constraints in order and raises at the first whose root node has no supported shape.
// ALL_DIFFERENT aggregates and sos1 or sos2 calls are let through before the comparison test,
// because their root is not a comparison and would fail it.
void validate_constraints(nb::handle constraints) {
	for (nb::handle c : nb::list(constraints)) {
		nb::object node = c.attr("constraint_expr");
		// The kind decides which downcast below is valid, so the casts must stay behind their kind
		// tests.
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
		// An implication has two comparisons as its operands and is no comparison itself, so it
		// has to be handled before the general test. The left side must be an equality while the
		// right side may be any comparison: implies(x == 1, y <= 5) passes, implies(x >= 1, y <=
		// 5) raises.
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

// Counts instances by running the model's own query over the base concept's identity members,
// narrowed by the variable's where conditions, and taking the length of the resulting data frame.
// This costs a full query for each call.
size_t family_instance_count(nb::handle var) {
	nb::object base = var.attr("base_concept");
	nb::dict scheme = identity_scheme(base);
	nb::list members;
	for (nb::handle key : scheme.keys()) {
		members.append(nb::getattr(base, key));
	}
	// A concept without an identity scheme is counted by its id, so that the select has a member
	// to work on.
	if (nb::len(members) == 0) {
		members.append(base.attr("id"));
	}
	nb::object query = base.attr("model").attr("select")(*members);
	nb::object where = var.attr("where");
	if (truthy(where)) {
		// The conditions are spread into separate arguments; the query does not receive them as
		// one list.
		query = query.attr("where")(*nb::list(where));
	}
	return nb::len(query.attr("to_df")());
}

// Raises before the solver is called when a family is empty, naming the base concept so that the
// user can find the filter at fault.
void validate_variables(nb::handle variables) {
	for (nb::handle var : nb::list(variables)) {
		if (family_instance_count(var) == 0) {
			raise_error(PyExc_ValueError, "Problem has 0 variable instances for variable on " +
			                                  text_of(var.attr("base_concept").attr("name")) +
			                                  ". Make sure your where= filters match active data.");
		}
	}
}

// Works out where a variable's values go. The result holds the join between a concept table,
// called tbl, and the solution table, called sol, then the column to set, then the concepts whose
// tables get it; write_targets turns this into one UPDATE per concept. Both joins demand sol_index
// 0, so further solutions stay in the solution table and never reach the concept.
nb::tuple resolve_populate_target(nb::handle var) {
	nb::object base = var.attr("base_concept");
	nb::dict scheme = identity_scheme(base);
	std::string join;
	// A composite identity is compared as one text, while a single or missing one uses the primary
	// key column directly.
	if (nb::len(scheme) > 1) {
		std::string parts;
		for (nb::handle key : scheme.keys()) {
			// Backslashes are doubled first and underscores escaped second; the other order would
			// double the backslashes just added. The parts a_b and c become a\_b_c, while a and
			// b_c become a_b\_c, so the two keys stay distinct. identity_parts reverses this form,
			// and the two must change together.
			parts += (parts.empty() ? "" : ", ") + ("replace(replace(CAST(tbl." + quote_identifier(text_of(key)) +
			                                        " AS VARCHAR), '\\', '\\\\'), '_', '\\_')");
		}
		join = "CONCAT_WS('_', " + parts + ") = sol.key_id AND sol.sol_index = 0";
	} else {
		join = "tbl." + quote_identifier(text_of(get_pk_column(base))) + " = sol.key_id AND sol.sol_index = 0";
	}
	nb::object prop_ref = var.attr("prop_ref");
	nb::object prop = attr_or(prop_ref, "prop_obj", nb::none());
	Property *decl = as_property(prop);
	// A native property gives its column name directly and other objects are asked by attribute.
	// An empty or missing name falls back to the name on the reference.
	nb::object column = decl ? text_or_none(decl->column_name) : attr_or(prop, "column_name", nb::none());
	nb::object prop_col = truthy(column) ? column : nb::object(prop_ref.attr("name"));
	nb::list targets;
	bool has_base = false;
	for (nb::handle cpt : table_values(model_concepts(base.attr("model")))) {
		nb::object members = attr_or(cpt, "properties", nb::none());
		// The property is compared by identity, so a different property that merely has the same
		// column name in another concept does not make that concept a target.
		if (members.is_none() || !members.attr("get")(prop_col).is(prop)) {
			continue;
		}
		targets.append(cpt);
		has_base = has_base || cpt.is(base);
	}
	// The base concept is added when the search did not find it, so there is at least one table to
	// write.
	if (!has_base) {
		targets.append(base);
	}
	return nb::make_tuple(py_text(join), prop_col, targets);
}

namespace {

// -- the solver call -------------------------------------------------------------------------------

// The solve: the engine grounds the text on the model's connection and HiGHS solves the numbers.
nb::object solve_rows(nb::handle problem, nb::handle text, nb::handle conflict, nb::handle solution_limit,
                      nb::handle time_limit_sec) {
	// None from Python becomes an empty optional, which is different from a limit of zero.
	std::optional<double> limit;
	if (!time_limit_sec.is_none()) {
		limit = nb::cast<double>(time_limit_sec);
	}
	return solve_problem_rows(problem.attr("model"), nb::cast<std::string>(text), truthy(conflict),
	                          nb::cast<int64_t>(solution_limit), limit);
}

// One family's rows, as the columns of its solution table (converted as the table needs them), and
// the values, reduced costs and basis statuses of solution 0 by key, a repeated key keeping its last.
struct FamilyRows {
	nb::object name;
	nb::list sol_index, key_id, val;
	nb::dict solved;
	// Solution 0's rows in order; a key repeated there is looked up by key instead.
	nb::list first_keys, first_costs, first_bases;
};

// What the rows of one solve say.
struct SolveRows {
	// This initial value survives only when the solver returned no rows; otherwise read_rows
	// replaces it with the status on the last row.
	std::string status = "ERROR";
	nb::object objective = nb::none(), gap = nb::none(), solve_time = nb::float_(0.0);
	bool conflict = false;
	std::vector<FamilyRows> families; // in the order the solver first named them
	// Maps a constraint name to its instances, and each instance key to a pair of conflict flag
	// and shadow price.
	nb::dict constraint_rows;
	// Collects distinct solution indices across the families, so its size is the number of
	// solutions seen, however many variables each one has.
	nb::set sol_indices;

	// Searches by identity before equality, as rows often may share the name object. The pointer
	// returned is good only until another family is added, since growing the vector can move its
	// elements.
	FamilyRows *family(nb::handle name) {
		for (FamilyRows &f : families) {
			if (f.name.is(name) || f.name.equal(name)) {
				return &f;
			}
		}
		return nullptr;
	}
	const FamilyRows *family(nb::handle name) const {
		return const_cast<SolveRows *>(this)->family(name);
	}
};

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
	// The type must match exactly, so a subclass is still converted: True asked for as an int
	// becomes 1.
	if (Py_TYPE(value.ptr()) == type) {
		return nb::borrow(value);
	}
	return nb::handle(reinterpret_cast<PyObject *>(type))(value);
}

bool is_zero(nb::handle value) {
	if (PyLong_CheckExact(value.ptr())) {
		int overflow = 0;
		// An integer too large for a C long sets the overflow flag, so it is not mistaken for
		// zero.
		return PyLong_AsLongAndOverflow(value.ptr(), &overflow) == 0 && overflow == 0;
	}
	return value.equal(nb::int_(0));
}

// A field of a result row; rows are tuples but any sequence serves.
nb::object field(nb::handle row, Py_ssize_t i) {
	// A tuple index in range is read directly. Other sequences, and an index past the end of a
	// tuple, go through Python's indexing, which raises its usual error.
	if (PyTuple_CheckExact(row.ptr()) && i < PyTuple_GET_SIZE(row.ptr())) {
		return nb::borrow(PyTuple_GET_ITEM(row.ptr(), i));
	}
	return nb::borrow<nb::sequence>(row)[i];
}

// Folds the solver's rows into one SolveRows in a single pass. Field 0 names the kind of row and
// field 5 carries the termination status. A variable row holds its name, key, value, reduced cost,
// basis status and solution index in fields 1, 2, 3, 6, 7 and 8. A row of an unknown kind
// contributes nothing but its status.
SolveRows read_rows(nb::handle rows) {
	SolveRows r;
	nb::object last_status;
	nb::int_ one(1);
	FamilyRows *current = nullptr;
	for (nb::handle row : rows) {
		last_status = field(row, 5);
		nb::object kind = field(row, 0);
		if (kind_is(kind, "variable")) {
			nb::object name = field(row, 1), key = field(row, 2), value = field(row, 3), sol = field(row, 8);
			// Consecutive rows of one family skip the search. On a change of name the pointer is
			// set again from the search or from emplace_back, so it is not used after the vector
			// has grown.
			if (!current || !(current->name.is(name) || current->name.equal(name))) {
				current = r.family(name);
				if (!current) {
					current = &r.families.emplace_back(FamilyRows{name, {}, {}, {}, {}, {}, {}, {}});
				}
			}
			// These three lists grow together, one entry per row, and become columns of equal
			// length in write_family.
			current->sol_index.append(as_exact(sol, &PyLong_Type));
			current->key_id.append(as_exact(key, &PyUnicode_Type));
			current->val.append(as_exact(value, &PyFloat_Type));
			if (PySet_Add(r.sol_indices.ptr(), sol.ptr()) != 0) {
				throw nb::python_error();
			}
			// A key repeated in solution 0 overwrites its entry in solved but adds another entry
			// to the three lists. The lengths then differ, which is how write_family notices the
			// repetition.
			if (is_zero(sol)) {
				current->solved[key] = value;
				current->first_keys.append(key);
				current->first_costs.append(field(row, 6));
				current->first_bases.append(field(row, 7));
			}
		} else if (kind_is(kind, "status")) {
			r.conflict = field(row, 4).equal(one);
			r.objective = field(row, 3);
		} else if (kind_is(kind, "mip_gap")) {
			r.gap = field(row, 3);
		} else if (kind_is(kind, "solve_time")) {
			r.solve_time = field(row, 3);
		} else if (kind_is(kind, "constraint")) {
			// An instance reported twice keeps its last pair.
			dict_in(r.constraint_rows, field(row, 1))[field(row, 2)] = nb::make_tuple(field(row, 4), field(row, 3));
		}
	}
	if (last_status.is_valid()) {
		r.status = text_of(last_status);
	}
	return r;
}

// -- write-back ------------------------------------------------------------------------------------

std::string write_statement(const std::string &table, const std::string &column, const std::string &solution,
                            const std::string &join, const char *value) {
	const std::string pad = "\n                    ";
	// The table and column are quoted here, but the solution name and the join go in as they stand
	// and must arrive quoted. The value text carries its own equals sign because it follows the
	// column directly, as in " = NULL" or " = sol.val".
	return pad + "UPDATE " + quote_identifier(table) + " tbl" + pad + "SET " + quote_identifier(column) + value + pad +
	       "FROM " + solution + " sol" + pad + "WHERE " + join + ";" + pad;
}

// Updates each target table on its own, so an ordinary failure in one is printed and added to
// errors while the others are still written. A reset uses the same join against the solution table
// left by an earlier solve, and so clears just the rows that table names in solution 0 instead of
// the whole column.
void write_targets(nb::handle con, nb::handle var, const std::string &solution, bool reset, nb::list &errors) {
	nb::tuple target = resolve_populate_target(var);
	std::string join = text_of(target[0]), column = text_of(target[1]);
	for (nb::handle cpt : target[2]) {
		std::string table = text_of(cpt.attr("table_name"));
		guard_ordinary(
		    [&] {
			    con.attr("execute")(
			        py_text(write_statement(table, column, solution, join, reset ? " = NULL" : " = sol.val")));
		    },
		    [&](nb::python_error &e) {
			    errors.append(nb::make_tuple(py_text(table + "." + column), e.value()));
			    py_print(std::string(reset ? "PRESCRIPTIVE RESET ERROR: " : "PRESCRIPTIVE UPDATE ERROR: ") +
				         error_text(e));
		    });
	}
}

// A frame registered on the raw connection for one INSERT: the statement lock is held across the
// group, so no other thread's frame of the same name comes between.
void insert_frame(nb::handle con, const char *frame_name, nb::handle frame, const std::string &insert) {
	StatementHold hold(con);
	nb::object raw = attr_or(con, "_con", con);
	raw.attr("register")(frame_name, frame);
	// The frame is unregistered on both ways out, so the name is free again even when the INSERT
	// fails.
	try {
		con.attr("execute")(py_text(insert));
	} catch (...) {
		raw.attr("unregister")(frame_name);
		throw;
	}
	raw.attr("unregister")(frame_name);
}

nb::object frame_of(std::initializer_list<std::pair<const char *, nb::object>> columns) {
	nb::dict data;
	for (const auto &[name, column] : columns) {
		data[name] = column;
	}
	// Without the copy flag pandas may duplicate the columns, which were built just for this
	// frame.
	return nb::module_::import_("pandas").attr("DataFrame")(data, "copy"_a = false);
}

// A column of one type, so that the frame needs no inference.
nb::object typed_column(nb::handle values, const char *dtype) {
	return nb::module_::import_("numpy").attr("array")(values, "dtype"_a = dtype);
}

// A text column held by Arrow, which DuckDB reads without converting each value.
nb::object text_column(nb::handle values) {
	nb::module_ pd = nb::module_::import_("pandas");
	nb::object text = nb::module_::import_("pyarrow").attr("string")();
	return pd.attr("array")(values, "dtype"_a = pd.attr("ArrowDtype")(text));
}

// Rebuilds the two temporary tables of one variable: its values in each solution, and the
// sensitivity columns for solution 0. Both are created before looking at the rows, so a family the
// solver did not mention ends with empty tables and an empty solved_values, with nothing remaining
// from an earlier solve.
void write_family(nb::handle con, nb::handle var, const SolveRows &r, nb::list &errors) {
	ProblemVariable *v = as_problem_variable(var);
	// This name must equal the one in the solver's variable rows. A native variable is known there
	// by concept_name, another object by its name attribute.
	nb::object name = v ? nb::object(py_text(v->concept_name)) : nb::object(var.attr("name"));
	const FamilyRows *rows = r.family(name);
	nb::setattr(var, "solved_values", rows ? nb::object(rows->solved) : nb::object(nb::dict()));
	std::string solution = quote_identifier(text_of(var.attr("temp_table_name")));
	std::string own = quote_identifier(text_of(var.attr("table_name")));
	// Only the temporary catalog: a user's table of the same name is never dropped.
	con.attr("execute")(py_text("DROP TABLE IF EXISTS temp.main." + solution));
	con.attr("execute")(py_text("CREATE TEMP TABLE " + solution + " (sol_index INTEGER, key_id VARCHAR, val DOUBLE)"));
	con.attr("execute")(py_text("DROP TABLE IF EXISTS temp.main." + own));
	con.attr("execute")(
	    py_text("CREATE TEMP TABLE " + own +
		        " (id VARCHAR, reduced_cost DOUBLE, basis_status VARCHAR, termination_status VARCHAR)"));
	if (rows) {
		insert_frame(con, "df_temp",
		             frame_of({{"sol_index", typed_column(rows->sol_index, "int64")},
		                       {"key_id", text_column(rows->key_id)},
		                       {"val", typed_column(rows->val, "float64")}}),
		             "INSERT INTO temp.main." + solution + " SELECT sol_index, key_id, val FROM df_temp");
		// One row per key of solved_values; a key of solution 0 whose row carried no reduced cost or
		// basis status gets the defaults.
		nb::list ids, rc, bs, ts;
		nb::str status = py_text(r.status), nonbasic("NONBASIC");
		nb::float_ no_cost(0.0);
		nb::list keys = rows->first_keys, costs = rows->first_costs, bases = rows->first_bases;
		// With the keys a, b, a the lists hold three entries and solved holds two, so the lists
		// are rebuilt as a, b, with a taking the cost and basis of its second row.
		if (nb::len(rows->solved) != nb::len(keys)) {
			// A repeated key keeps its first place and its last row.
			nb::dict cost_of, basis_of;
			for (size_t i = 0; i < nb::len(keys); ++i) {
				cost_of[keys[i]] = costs[i];
				basis_of[keys[i]] = bases[i];
			}
			// A dict keeps a key at its first place when the value is overwritten, so this order
			// matches the first appearance of each key.
			keys = nb::list(rows->solved.keys());
			costs = nb::list();
			bases = nb::list();
			for (nb::handle key : keys) {
				costs.append(cost_of[key]);
				bases.append(basis_of[key]);
			}
		}
		size_t n = nb::len(keys);
		for (size_t i = 0; i < n; ++i) {
			// Solver gaps are filled here, before the typed columns are built: a missing cost
			// becomes 0.0 and a missing basis NONBASIC.
			nb::object cost = costs[i], basis = bases[i];
			ids.append(as_exact(keys[i], &PyUnicode_Type));
			rc.append(cost.is_none() ? nb::object(no_cost) : cost);
			bs.append(basis.is_none() ? nb::object(nonbasic) : as_exact(basis, &PyUnicode_Type));
			ts.append(status);
		}
		insert_frame(con, "df_ids",
		             frame_of({{"id", text_column(ids)},
		                       {"reduced_cost", typed_column(rc, "float64")},
		                       {"basis_status", text_column(bs)},
		                       {"termination_status", text_column(ts)}}),
		             "INSERT INTO temp.main." + own +
		                 " SELECT id, reduced_cost, basis_status, termination_status FROM df_ids");
	}
	// This comes last because the UPDATE reads the solution table filled above.
	if (truthy(var.attr("populate"))) {
		write_targets(con, var, "temp.main." + solution, false, errors);
	}
}

// A composite identity text back into its parts: "_" separates, "\" escapes the next character.
std::vector<std::string> identity_parts(const std::string &text, size_t expected) {
	// One part exists from the start, so an empty text gives one empty part. For two expected
	// parts, a\_b_c gives a_b and c.
	std::vector<std::string> parts(1);
	for (size_t i = 0; i < text.size(); ++i) {
		// A backslash at the very end has nothing to escape and is kept as ordinary text by the
		// last branch.
		if (text[i] == '\\' && i + 1 < text.size()) {
			parts.back() += text[++i];
		} else if (text[i] == '_' && parts.size() < expected) {
			// Splitting stops once the expected number of parts exists, and later underscores stay
			// in the last part: a_b_c with two expected gives a and b_c.
			parts.emplace_back();
		} else {
			parts.back() += text[i];
		}
	}
	return parts;
}

// Replaces the contents of one constraint table with the conflict flags and shadow prices of this
// solve. The DELETE comes before the early returns, so a constraint without rows ends with an
// empty table and not with the result of an earlier solve.
void write_constraint(nb::handle con, nb::handle constraint, const SolveRows &r) {
	std::string table = quote_identifier(text_of(constraint.attr("table_name")));
	con.attr("execute")(py_text("DELETE FROM " + table));
	nb::list keys(constraint.attr("keyed_by").attr("keys")());
	ProblemConstraint *c = as_problem_constraint(constraint);
	nb::object name = c ? nb::object(py_text(c->concept_name)) : nb::object(constraint.attr("name"));
	if (!r.constraint_rows.contains(name)) {
		return;
	}
	nb::dict instances = nb::borrow<nb::dict>(r.constraint_rows[name]);
	if (nb::len(instances) == 0) {
		return;
	}
	size_t n_keys = nb::len(keys);
	std::string columns, marks;
	// A constraint without keys still gets one key column, named id. Both strings end in a comma
	// because the INSERT appends the two result columns and their two markers.
	for (size_t i = 0; i < std::max<size_t>(n_keys, 1); ++i) {
		columns += quote_identifier(n_keys ? text_of(keys[i]) : std::string("id")) + ", ";
		marks += "?, ";
	}
	nb::list params;
	nb::handle int_type = (PyObject *)&PyLong_Type, float_type = (PyObject *)&PyFloat_Type;
	for (auto [key, pair] : instances) {
		nb::list row;
		if (n_keys == 0) {
			// An unkeyed constraint may have a single instance under an empty text key, which is
			// stored as id 0.
			row.append(nb::isinstance<nb::str>(key) && nb::len(key) == 0 ? nb::object(nb::int_(0)) : nb::borrow(key));
		} else if (n_keys == 1) {
			row.append(key);
		} else {
			// The composite key is split again so that each part fills its own column, in the
			// order of keyed_by.
			for (const std::string &part : identity_parts(text_of(key), n_keys)) {
				row.append(py_text(part));
			}
		}
		nb::tuple values = nb::borrow<nb::tuple>(pair);
		// A flag of 0 or None is stored as NULL, so a query for conflicts can test for a value
		// being present.
		row.append(truthy(values[0]) ? nb::object(int_type(values[0])) : nb::none());
		row.append(float_type(values[1]));
		params.append(nb::tuple(row));
	}
	// On the raw connection, under the statement lock: the proxy would take each row through its
	// statement path, and the DELETE above already told it the table changed.
	StatementHold hold(con);
	attr_or(con, "_con", con)
	    .attr("executemany")(
	        py_text("INSERT INTO " + table + " (" + columns + "in_conflict, shadow_price) VALUES (" + marks + "?, ?)"),
	        params);
}

// An outcome without a solution is said on the package's logger: solve() itself returns nothing.
void warn_unsolved(const std::string &status, bool conflict_searched) {
	std::string message = "Problem.solve found no solution (termination status " + status +
	                      "): no values were written back, and those an earlier solve wrote are cleared.";
	// The hint is left out when a conflict search was already requested, since repeating it would
	// add nothing.
	if (status == "INFEASIBLE" && !conflict_searched) {
		message += " solve(conflict=True) marks the constraints in conflict.";
	}
	nb::module_::import_("logging").attr("getLogger")(kLogger).attr("warning")(py_text(message));
}

// Treats an absent keyword and one given as None alike.
nb::object option(nb::kwargs &kwargs, const char *name) {
	return kwargs.contains(name) ? nb::object(kwargs[name]) : nb::none();
}

} // namespace

// Runs one solve from checks to write-back. The problem is validated, turned into text and solved,
// the outcome is stored as _solve_info, and then the variable and constraint tables are written.
// Validation and option parsing come before the solver call, so bad input raises while the
// previous _solve_info is still in place.
void compile_prescriptive_problem(nb::handle problem, nb::kwargs kwargs) {
	nb::object model = problem.attr("model");
	model.attr("check_requirements")();
	nb::object con = model_con(model);
	validate_constraints(problem.attr("constraints"));
	validate_variables(problem.attr("variables"));

	bool conflict = truthy(option(kwargs, "conflict"));
	nb::object limit = option(kwargs, "solution_limit");
	// None and 0 both mean one solution. Other values are converted first and checked afterwards,
	// so -1 is refused, and so is 0.5, which int() turns into 0.
	nb::object solution_limit = nb::handle((PyObject *)&PyLong_Type)(truthy(limit) ? limit : nb::object(nb::int_(1)));
	if (nb::cast<long long>(solution_limit) < 1) {
		raise_error(PyExc_ValueError, "solution_limit must be >= 1, got " + text_of(solution_limit));
	}
	nb::object time_limit = option(kwargs, "time_limit_sec");
	if (!time_limit.is_none()) {
		time_limit = nb::handle((PyObject *)&PyFloat_Type)(time_limit);
		// The test is written as a negation so that NaN, which compares false with everything, is
		// refused together with zero and negative numbers.
		if (!(nb::cast<double>(time_limit) > 0)) {
			raise_error(PyExc_ValueError,
			            "time_limit_sec must be a positive number of seconds, got " + text_of(time_limit));
		}
	}
	nb::object text = serialize_prescriptive_problem(problem);

	nb::object rows;
	{
		StatementHold hold(con);
		// The function is looked up on the Python module at each solve, so a replacement assigned
		// there takes effect. The lock covers the solve alone and is released before the tables
		// are written.
		rows = submodule(kModule).attr("_solve_rows")(problem, text, nb::bool_(conflict), solution_limit, time_limit);
	}
	SolveRows r = read_rows(rows);
	// A run stopped by its time limit counts as solved only if it returned variable rows. In other
	// outcomes the objective and gap are reported as None and no solution tables are built.
	bool solved =
	    r.status == "OPTIMAL" || r.status == "SOLUTION_LIMIT" || (r.status == "TIME_LIMIT" && !r.families.empty());
	// An infeasible model has a conflict; unless one was searched for, none is known not to exist.
	const char *conflict_status = r.conflict                              ? "CONFLICT_FOUND"
	                              : r.status == "INFEASIBLE" && !conflict ? "CONFLICT_NOT_SEARCHED"
	                                                                      : "NO_CONFLICT_EXISTS";
	nb::object info = new_solve_info(
	    r.status, solved ? r.objective : nb::none(),
	    r.status == "ERROR" ? nb::object(nb::str("Solver error or model error")) : nb::none(), r.conflict,
	    conflict_status, nb::len(r.sol_indices) > 0 ? nb::object(nb::int_(nb::len(r.sol_indices))) : nb::none(),
	    kwargs.contains("sensitivity") ? nb::object(kwargs["sensitivity"]) : nb::object(nb::bool_(false)),
	    solved ? r.gap : nb::none(), r.solve_time);
	// The info is attached before any table is written, so it is available even if a later write
	// raises.
	nb::setattr(problem, "_solve_info", info);
	if (!solved) {
		warn_unsolved(r.status, conflict);
	}
	nb::list errors;
	for (nb::handle var : nb::list(problem.attr("variables"))) {
		if (solved) {
			write_family(con, var, r, errors);
		} else if (truthy(var.attr("solved_values")) && truthy(var.attr("populate"))) {
			// Only a variable with values from an earlier solve and with populate set needs
			// clearing. The temporary table of that solve still supplies the keys to clear.
			write_targets(con, var, "temp.main." + quote_identifier(text_of(var.attr("temp_table_name"))), true,
			              errors);
		}
	}
	// Failed updates do not raise from here; the caller finds them in this list, as pairs of
	// table.column and exception.
	nb::setattr(info, "write_back_errors", errors);
	// This runs without a solution too, because an infeasible model is the case in which
	// constraints carry conflict flags.
	for (nb::handle constraint : nb::list(problem.attr("constraints"))) {
		write_constraint(con, constraint, r);
	}
}

void bind_prescriptive_compiler(nb::module_ &) {
	nb::module_ m = submodule(kModule);
	// The attributes copied below are read at once, so the modules that own them must be bound
	// before this one.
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
	// compile_prescriptive_problem fetches this function by its Python name, so the name here and
	// the one used there must stay the same.
	m.def("_solve_rows", &solve_rows, "problem"_a.none(), "text"_a.none(), "conflict"_a.none(),
	      "solution_limit"_a.none(), "time_limit_sec"_a.none());
}

} // namespace kelvo
