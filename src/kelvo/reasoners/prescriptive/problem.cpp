// kelvo_duckdb.reasoners.prescriptive.prescriptive: Problem, the optimisation problem over a model:
// its decision-variable families, constraints and one objective, its solve and its reports.
//
// The file, in order:
//   the handles                   as_problem, WritingSolution (the model's mark while a solution
//                                 is written), and what help() shows for Problem and its methods
//   names of families             the next variable name, default and checked types, new_variable
//   weighted-binary families      a family over pairs of entities, settled as one
//   solve_for                     the one entry of both kinds of family
//   satisfy                       constraints as requirements of the model, kept and forgotten
//   the objective, the solve and the reports
//                                 minimize/maximize, solve, verify, display, construction
//   the binder                    Problem's methods and fields
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/fields.hpp"
#include "kelvo/common/core/gc.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/pyio.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/compile/trees/readers.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/execution/run/requirements.hpp"
#include "kelvo/language/expr/concept_reference.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/expr/values_expression.hpp"
#include "kelvo/language/query/query_objects.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/model_access.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/schema/readings.hpp"
#include "kelvo/language/schema/relationship.hpp"
#include "kelvo/language/types/types.hpp"
#include "kelvo/modelling/model/model.hpp"
#include "kelvo/modelling/model/model_sql.hpp"
#include "kelvo/reasoners/prescriptive/binders.hpp"
#include "kelvo/reasoners/prescriptive/problem_objects.hpp"

namespace kelvo {

namespace {

// The problem's lists can be replaced or filled from Python, so a member is tested before it is
// read as a ProblemObjective: a foreign object ends in a TypeError showing its repr, not in a bad
// cast.
ProblemObjective &objective_of(nb::handle objective) {
	ProblemObjective *o = as_problem_objective(objective);
	if (!o) {
		raise_error(PyExc_TypeError, "a problem's objectives are the ones minimize() and maximize() declare, got " +
		                                 repr_text(objective));
	}
	return *o;
}

} // namespace

// Gives nullptr for a null handle, for another type and for a Problem whose __init__ has not
// finished. The tests go in this order because the type test needs an object, and inst_ready needs
// one made by nanobind.
Problem *as_problem(nb::handle h) {
	if (!h.ptr() || !nb::isinstance<Problem>(h) || !nb::inst_ready(h)) {
		return nullptr;
	}
	return nb::inst_ptr<Problem>(h);
}

// The mark lasts as long as this object. It holds its own reference to the model, so the
// destructor can still reach it. A native Model is marked in its solving_threads, any other object
// by an attribute; if setting that attribute raises, construction fails and the destructor does
// not run.
WritingSolution::WritingSolution(nb::handle model) : model_(nb::borrow(model)) {
	if (Model *m = as_model(model)) {
		enter_here(m->solving_threads);
	} else {
		nb::setattr(model, "_writing_solution", nb::bool_(true));
	}
}

// Undoes the mark by the same route the constructor took. It also runs when the solve raised,
// during unwinding.
WritingSolution::~WritingSolution() {
	if (Model *m = as_model(model_)) {
		leave_here(m->solving_threads);
		return;
	}
	// An exception leaving a destructor would end the process, so a failed setattr is dropped
	// here.
	try {
		nb::setattr(model_, "_writing_solution", nb::bool_(false));
	} catch (nb::python_error &) {
	}
}

namespace {

// The Problem class is bound in kModule; kPackage is the package that offers the same names again
// to its importers.
constexpr const char *kPackage = "kelvo_duckdb.reasoners.prescriptive";
constexpr const char *kModule = "kelvo_duckdb.reasoners.prescriptive.prescriptive";

// Plain handles that hold no reference count themselves. The binder at the end of the file fills
// them, and new_variable, satisfy, set_objective and problem_init read them, so none of those may
// run before it.
nb::handle g_variable_class, g_constraint_class, g_objective_class, g_float_default;

// What help() shows for Problem and its methods.
constexpr const char *kProblemDoc =
    "An optimisation problem over a model: decision-variable families (solve_for), constraints (satisfy) and at\n"
    "most one objective (minimize or maximize), solved by HiGHS (solve).\n\n"
    "    p = Problem(model)\n"
    "    p.solve_for(Item.pick, type=\"bin\")\n"
    "    p.satisfy(sum(Item.weight * Item.pick) <= 26)\n"
    "    p.maximize(sum(Item.value * Item.pick))\n"
    "    p.solve()\n"
    "    p.solve_info().display()\n\n"
    "A solved outcome writes each family's values into its property's column of the concept's table; each\n"
    "constraint is a concept whose table then holds its instances' in_conflict and shadow_price.";

constexpr const char *kSolveForDoc =
    "Declares a family of decision variables: one per instance of the property's concept, the value written\n"
    "back into that property after a solve. Returns the family (a ProblemVariable).\n\n"
    "prop_ref: a concept property, Concept.prop; or a weighted-binary property called with its target and\n"
    "    default, Concept.prop(Target, 0.0), whose bridge table's pairs become the instances.\n"
    "type: \"cont\" (continuous), \"int\" (integer) or \"bin\" (0 or 1). None takes \"int\" for a property of an\n"
    "    integer type, else \"cont\".\n"
    "lower, upper: bounds, numbers or members of the concept (data per instance); None is no bound (a bin\n"
    "    family is bounded by 0 and 1).\n"
    "where: a list of conditions choosing the instances that get a variable.\n"
    "name: kept as the family's name_keys; the family itself is named Variable_<N>.\n"
    "populate: whether a solve writes the values into the concept's table (they are in the family's\n"
    "    solved_values and its values() either way).";

constexpr const char *kSatisfyDoc =
    "Adds a constraint and returns it (a ProblemConstraint, itself a concept of the model); a list of\n"
    "constraints gives a list, each sharing name and keyed_by.\n\n"
    "constraint_expr: a comparison (<=, >=, ==, !=, <, >) linear in the decision variables, e.g.\n"
    "    sum(Lane.flow).where(Lane.plant == Plant.id) <= Plant.cap; implies(x == 1, comparison);\n"
    "    all_different(Concept.prop), special_ordered_set_type_1/2(Concept.prop); or a requirement handle\n"
    "    of model.require, which then becomes this constraint.\n"
    "name: the constraint's concept name, whose lower-case form names its table; a name whose table already\n"
    "    exists is refused. None draws Constraint_<N>.\n"
    "keyed_by: a mapping from key name to concept: one constraint instance per binding of those concepts,\n"
    "    stored under that key in the constraint's table. None gives one instance per free variable binding\n"
    "    of the formula.";

constexpr const char *kMinimizeDoc =
    "Sets the problem's one objective: minimise `objective_expr`, an expression linear in the decision\n"
    "variables. Returns the ProblemObjective; a second objective of either sense is refused.";

constexpr const char *kMaximizeDoc =
    "Sets the problem's one objective: maximise `objective_expr`, an expression linear in the decision\n"
    "variables. Returns the ProblemObjective; a second objective of either sense is refused.";

constexpr const char *kSolveDoc =
    "Solves the problem with HiGHS (solver_name \"highs\"; \"minizinc\" is taken as \"highs\") and writes the\n"
    "outcome back; returns None. The summary is solve_info().\n\n"
    "Options:\n"
    "conflict: on an infeasible outcome, search for the constraints in conflict and mark them (in_conflict\n"
    "    of the constraint tables, conflict_status of the summary).\n"
    "solution_limit: how many distinct solutions to look for (over the binary variables); the first is\n"
    "    written back, every one is read by the family's values(sol_index, ...).\n"
    "time_limit_sec: stop after that many seconds with the best solution found (status TIME_LIMIT).\n"
    "sensitivity: kept in the summary; reduced costs, basis statuses and shadow prices are written on\n"
    "    every solved outcome.\n\n"
    "An outcome without a solution (INFEASIBLE, UNBOUNDED, TIME_LIMIT without one, ERROR) writes no\n"
    "values, clears those an earlier solve wrote, and is logged as a warning on the\n"
    "kelvo_duckdb.reasoners.prescriptive logger. A problem the engine refuses (non-linear, NULL, NaN or\n"
    "infinite data) raises ValueError naming the construct and the key, and leaves the caller's open\n"
    "transaction as it was.";

constexpr const char *kSolveInfoDoc =
    "The summary of the last solve (a ProblemSolveInfo: termination_status, objective_value, conflict_status,\n"
    "num_points, relative_gap, solve_time_sec, write_back_errors; display() prints it). Raises ValueError\n"
    "before any solve.";

constexpr const char *kTerminationStatusDoc =
    "The last solve's termination status: \"OPTIMAL\", \"SOLUTION_LIMIT\", \"TIME_LIMIT\", \"INFEASIBLE\",\n"
    "\"UNBOUNDED\" or \"ERROR\"; \"UNDEFINED\" before any solve.";

constexpr const char *kNumVariablesDoc = "The number of decision-variable families (solve_for calls).";
constexpr const char *kNumConstraintsDoc = "The number of constraints (satisfy calls, a list counting each).";
constexpr const char *kNumMinObjectivesDoc = "The number of objectives to minimise: 0 or 1.";
constexpr const char *kNumMaxObjectivesDoc = "The number of objectives to maximise: 0 or 1.";

constexpr const char *kDisplayDoc =
    "Prints one line: the decision-variable families with the decision variables they hold (their concepts'\n"
    "instances under their where= conditions, as the data stands), and the constraints.";

constexpr const char *kVerifyDoc =
    "Checks requirement handles (of model.require) against the data, typically after a solve wrote its\n"
    "values: prints the first violated one with its rows and raises ValueError naming it; returns None\n"
    "when all hold.";

// -- names of families -----------------------------------------------------------------------------

long highest_var_seq_on_disk(Problem &p) {
	// Looks through the table names of the database, so that numbering goes on after the families
	// whose tables are already there: with variable_3_domain_pairs as the highest, this returns 3
	// and the next family is Variable_4.
	nb::object rows;
	bool failed = false;
	// A failed query of the table names is noted in the flag and then read as no tables found: the
	// result is 0 and numbering starts at 1.
	guard_ordinary(
	    [&] { rows = fetch_all(model_con(p.model), nb::str("SELECT table_name FROM information_schema.tables")); },
	    [&](nb::python_error &) { failed = true; });
	if (failed) {
		return 0;
	}
	// The number N of a table named Variable_N_..., in any case.
	long highest = 0;
	const std::string prefix = "variable_";
	for (nb::handle row : rows) {
		std::string name = lower_ascii(text_of(nb::borrow<nb::sequence>(row)[0]));
		// The digits are scanned before the prefix is compared; the bound on `end` covers names
		// shorter than the prefix. For variable_12_domain_pairs the scan runs from 9 to 11, finds
		// '_' there, and N is 12. variable_12 has nothing after its digits and variable_x_1 has no
		// digit after the prefix, so neither counts.
		size_t end = prefix.size();
		while (end < name.size() && name[end] >= '0' && name[end] <= '9') {
			++end;
		}
		if (name.compare(0, prefix.size(), prefix) == 0 && end > prefix.size() && end < name.size() &&
		    name[end] == '_') {
			highest = std::max(highest, std::stol(name.substr(prefix.size(), end - prefix.size())));
		}
	}
	return highest;
}

std::string next_var_name(Problem &p) {
	// The sequence is kept on the model, not on the problem, so several problems over one model
	// never draw the same name from it. The database is searched when the model has no number yet;
	// later calls add one to the stored number.
	nb::object seq = attr_or(p.model, "_prescriptive_var_seq", nb::none());
	long n = (seq.is_none() ? highest_var_seq_on_disk(p) : nb::cast<long>(seq)) + 1;
	nb::setattr(p.model, "_prescriptive_var_seq", nb::int_(n));
	// This is the last number drawn through this problem, which is not its count of families:
	// other problems over the model draw from the same sequence, and a refused solve_for can use
	// up a number.
	p.var_counter = n;
	return "Variable_" + std::to_string(n);
}

// str.strip(): the host's whitespace off both ends.
std::string stripped(nb::handle text) {
	// `text` must be a str, since the macros below read it without checking. Positions count code
	// points, not bytes.
	PyObject *s = text.ptr();
	Py_ssize_t begin = 0, end = PyUnicode_GET_LENGTH(s);
	while (begin < end && Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(s, begin))) {
		++begin;
	}
	// The bound on `begin` stops the two scans from crossing: a text of spaces alone leaves begin
	// equal to end and gives the empty string.
	while (end > begin && Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(s, end - 1))) {
		--end;
	}
	return text_of(nb::steal(PyUnicode_Substring(s, begin, end)));
}

// Follows the reference to its property, then to the value type, and takes that type's name, its
// __name__ or its text, whichever comes first. A missing step gives None and falls through to the
// empty text, hence "cont". A type named " BigInt " is stripped and lowered to "bigint" and gives
// "int".
std::string default_var_type(nb::handle prop_ref) {
	nb::object prop = attr_or(prop_ref, "prop_obj", nb::none());
	nb::object type = prop.is_none() ? nb::none() : attr_or(prop, "target_type", nb::none());
	nb::object name = attr_or(type, "name", nb::none());
	if (!truthy(name)) {
		name = attr_or(type, "__name__", nb::none());
	}
	if (!truthy(name)) {
		name = type.is_none() ? nb::str("") : str_of(type);
	}
	std::string text = lower_text(stripped(str_of(name)));
	for (const char *integer : {"integer", "int", "int64", "int128", "bigint"}) {
		if (text == integer) {
			return "int";
		}
	}
	return "cont";
}

// The text is taken first so that the error can show whatever was passed. The str test stands
// beside the comparison because another object may print as "bin" without being the string.
std::string checked_type(nb::handle type) {
	std::string t = text_of(type);
	if (!nb::isinstance<nb::str>(type) || (t != "cont" && t != "int" && t != "bin")) {
		raise_error(PyExc_ValueError, "Unsupported variable type: " + t);
	}
	return t;
}

// The problem's lists take their new members; a list-like put in one's place by hand still does.
void append_to(nb::handle list, nb::handle item) {
	// The direct append is also taken for subclasses of list, whose own append method is then not
	// called. PyList_Append adds its own reference, so the caller keeps its one.
	if (!PyList_Check(list.ptr())) {
		list.attr("append")(item);
	} else if (PyList_Append(list.ptr(), item.ptr()) != 0) {
		throw nb::python_error();
	}
}

// A type's own name, as __name__ gives it.
std::string type_name_of(nb::handle type) {
	return text_of(nb::steal(PyType_GetName(reinterpret_cast<PyTypeObject *>(type.ptr()))));
}

// Both kinds of family end here. The keys of `kw` are the parameter names of ProblemVariable's
// constructor and must change with them. The append comes after the construction, so a constructor
// that raises leaves the problem's list as it was.
nb::object new_variable(Problem &p, nb::handle self, const std::string &name, nb::handle base, nb::handle prop_ref,
                        const std::string &type, nb::handle lower, nb::handle upper, nb::handle where,
                        nb::handle name_keys, nb::handle populate) {
	nb::dict kw;
	kw["problem"] = self;
	kw["name"] = py_text(name);
	kw["base_concept"] = base;
	kw["prop_ref"] = prop_ref;
	kw["var_type"] = py_text(type);
	kw["lower"] = lower;
	kw["upper"] = upper;
	kw["where"] = where;
	kw["name_keys"] = name_keys;
	kw["populate"] = populate;
	nb::object var = g_variable_class(**kw);
	append_to(p.variables, var);
	return var;
}

// Stand-in reader: a member without a concept may be any object carrying a reading.
[[noreturn]] void raise_concept_less(nb::handle prop) {
	// Builds the error for a property whose reading names no concept. The reading comes from the
	// native Property or Relationship, else from the object's `fstring` attribute, and the message
	// is assembled from its placeholders.
	Property *decl = as_property(prop);
	Relationship *rel = decl ? nullptr : as_relationship(prop);
	std::string fstring = decl ? decl->fstring : rel ? rel->fstring : text_of(prop.attr("fstring"));
	std::vector<Placeholder> primitives;
	for (Placeholder &ph : parse_placeholders(fstring)) {
		if (!ph.is_concept) {
			primitives.push_back(ph);
		}
	}
	std::optional<Placeholder> value;
	// The last primitive of the reading is taken as the value and those before it as its indexes:
	// with primitives day and cost in that order, cost is the value and day stays in `primitives`.
	if (!primitives.empty()) {
		value = primitives.back();
		primitives.pop_back();
	}
	std::string shown;
	if (value && value->role) {
		shown = *value->role;
	} else if (nb::object n = attr_or(prop, "name", nb::none()); truthy(n)) {
		shown = text_of(n);
	} else {
		shown = "that property";
	}
	std::string reading = fstring;
	const std::string primitive = "{Primitive:";
	// The message shows the reading in the short form, so "{Primitive:Float:cost}" becomes
	// "{Float:cost}". The search resumes one past the brace it has just put back.
	for (size_t at = reading.find(primitive); at != std::string::npos; at = reading.find(primitive, at + 1)) {
		reading.replace(at, primitive.size(), "{");
	}
	std::string message = "solve_for received `" + shown + "`, declared as f\"" + reading +
	                      "\" -- a property with no Concept in it. A variable is created per row of the property's "
	                      "owning concept, and this one has no owner, so there are no rows to create variables over.";
	// The suggested rewrite needs at least one index beside the value: a reading with a single
	// primitive has nothing to identify a concept by, so it gets the message without the example.
	if (value && !primitives.empty()) {
		std::string pairs;
		for (const Placeholder &ph : primitives) {
			pairs += (pairs.empty() ? "" : ", ") + ("\"" + ph.role.value_or("") + "\": " + ph.name);
		}
		message += "\nDeclare what it is indexed by as a concept, and hang the value off it:";
		message += "\n    Day = model.Concept(\"Day\", identify_by={" + pairs + "})";
		message += "\n    Day." + shown + " = model.Property(f\"{Day} has {" + value->name + ":" + shown + "}\")";
		message += "\n    problem.solve_for(Day." + shown + ", type=...)";
	}
	message += "\nVariables over a concept-less property are not supported.";
	raise_error(PyExc_TypeError, message);
}

// -- weighted-binary families ----------------------------------------------------------------------

nb::object normalize_domain_ref(nb::handle ref, nb::list &extra) {
	// A reference that carries lookup fields is split in two: a fresh reference to the same
	// concept, which is returned, and one equality per field, which is appended to `extra`. With
	// the field id set to 3, the caller gets a bare reference and the condition id == 3 on it.
	// Other references come back unchanged and add nothing.
	ConceptReference *r = as_concept_reference(ref);
	// A null `r` gives None here and returns just below, so the use of r->cpt further down is
	// reached with a real ConceptReference.
	nb::object fields = r ? dict_field_or_none(ref, "lookup_fields") : nb::none();
	if (!truthy(fields)) {
		return nb::borrow(ref);
	}
	nb::object fresh = concept_ref(r->cpt, nb::none());
	for (auto [key, value] : nb::borrow<nb::dict>(fields)) {
		extra.append(new_expression(nb::getattr(fresh, key), "==", value));
	}
	return fresh;
}

// Only builds the text; the caller raises it with `e` as its cause. `name` arrives already quoted,
// as the repr of the property's name.
std::string settle_failure(const std::string &name, nb::python_error &e) {
	return "solve_for(" + name +
	       ") could not build its domain: settling the model's pending rules failed, and the "
	       "failing rule may have nothing to do with this call.\n  " +
	       type_name_of(e.type()) + ": " + error_text(e) +
	       "\nThe domain table was NOT built, so solving now would optimize over an empty domain and report OPTIMAL. "
	       "Fix the rule above and call solve_for again.";
}

// The family's instances are the rows of the property's bridge table. A rule first collects the
// wanted pairs in a scratch table, the bridge is checked for rows outside them, the absent pairs
// are inserted, and the variable is declared over a concept laid on the bridge. The order matters:
// the check needs the settled rule, and the insert must not happen when the check refuses.
nb::object solve_for_weighted_binary(Problem &p, nb::handle self, nb::handle source_prop_ref, nb::handle target_pair,
                                     nb::handle type, nb::handle lower, nb::handle upper, nb::handle where,
                                     nb::handle name, nb::handle populate) {
	PropertyReference *source_member = as_property_reference(source_prop_ref);
	if (!source_member) {
		raise_error(PyExc_TypeError, "solve_for takes a member reference, not " + repr_text(source_prop_ref));
	}
	nb::object prop = source_member->prop_obj;
	Property *decl = as_property(prop);
	nb::object mapped = decl ? decl->mapped_to : attr_or(prop, "mapped_to", nb::none());
	JoinTable *join = as_join_table(mapped);
	std::string prop_name = text_of(attr_or(prop, "name", nb::none()));
	// The join table gives the bridge's name and its two key columns, on which all of the SQL
	// below rests.
	if (!join) {
		raise_error(PyExc_TypeError, "solve_for received `" + prop_name +
		                                 "(...)`, a weighted-binary property with no JoinTable mapping synced yet -- "
		                                 "attach it to a concept (e.g. `Concept." +
		                                 prop_name + " = ...`) before calling solve_for on it.");
	}
	// solve_for passes a type it has already chosen; a None arrives here when the method is called
	// directly from Python.
	std::string var_type =
	    checked_type(type.is_none() ? nb::object(py_text(default_var_type(source_prop_ref))) : nb::borrow(type));
	std::string name_repr = repr_text(py_text(prop_name)), table_repr = repr_text(py_text(join->table_name));
	// The property is known by its address, so two properties that share a name count as different
	// ones.
	nb::int_ identity(reinterpret_cast<std::intptr_t>(prop.ptr()));
	if (contains(p.weighted_binary_var_props, identity)) {
		raise_error(PyExc_ValueError, "Variables already defined for " + name_repr +
		                                  ". Each weighted-binary property can only be used once in solve_for().");
	}
	nb::object source_ref = source_member->concept_ref;
	nb::sequence pair = nb::borrow<nb::sequence>(target_pair);
	nb::object target_ref = pair[0];
	// Either end of the pair may be a reference or the concept itself; the keys declared below
	// need the concept.
	auto concept_of = [](nb::handle ref) {
		ConceptReference *r = as_concept_reference(ref);
		return r ? r->cpt : nb::borrow(ref);
	};
	nb::object source = concept_of(source_ref), target = concept_of(target_ref);
	// The name is drawn after the checks above, so a call they refuse does not use up a number.
	std::string v = next_var_name(p);
	nb::object model = p.model;
	nb::str src(join->source_key.c_str()), tgt(join->target_key.c_str());
	nb::dict identity_keys;
	identity_keys[src] = source;
	identity_keys[tgt] = target;
	// The names this call is about to take are tested before the first concept is declared. For
	// Variable_4 these are the concepts Variable_4_domain and Variable_4_pairs and the scratch
	// table of the pairs.
	refuse_taken_concept_name(model, v + "_domain", "A decision-variable domain");
	refuse_taken_concept_name(model, v + "_pairs", "A decision-variable domain");
	refuse_taken_table(model, own_table_name(v) + "_domain_pairs", "A decision-variable domain", v, nullptr);
	// The domain and the pairs are declared with the same two identity keys, which is why the SQL
	// below can match their tables column by column.
	auto declared = [&](const std::string &name, const std::string &table) {
		return concept_get_or_create(model, py_text(name), py_text(table), identity_keys, nb::none(), nb::bool_(false),
		                             nb::none(), nb::none(), nb::bool_(true));
	};
	nb::object domain = declared(v + "_domain", join->table_name);
	// The value lives in the column the property declares; without one, or with an empty one, the
	// column is named after the property.
	std::string value_column =
	    decl && decl->column_name && !decl->column_name->empty() ? *decl->column_name : prop_name;
	nb::object value_type = attr_or(attr_or(prop, "target_type", nb::none()), "name", nb::none());
	// The domain concept reaches the bridge's value column under the fixed member name `value`,
	// whatever the column is called, and the variable is declared on that member.
	nb::object value_prop = new_property(
	    model, "{Concept:" + v + "_domain} has {Primitive:" + text_of(value_type) + ":value}", py_text(value_column));
	nb::setattr(domain, "value", value_prop);
	nb::list extra;
	// From here on the rule uses the bare references, so the conditions split off into `extra`
	// have to join the filters. Without them, a call limited to one source by a lookup would take
	// pairs of the other sources too.
	source_ref = normalize_domain_ref(source_ref, extra);
	target_ref = normalize_domain_ref(target_ref, extra);
	nb::list filters;
	if (!where.is_none()) {
		for (nb::handle f : where) {
			filters.append(f);
		}
	}
	for (nb::handle f : extra) {
		filters.append(f);
	}
	if (nb::len(filters) > 0) {
		// Both ends are the rule's sources, whether or not a filter names them.
		filters.append(source_ref);
		filters.append(target_ref);
	}
	nb::object pairs = declared(v + "_pairs", v + "_domain_pairs");
	nb::dict fact_fields;
	// The fact pairs the two references under the key names of the bridge, so each binding of the
	// rule gives one row (source key, target key) of the scratch table.
	fact_fields[src] = source_ref;
	fact_fields[tgt] = target_ref;
	nb::object fact = concept_new(pairs, nb::borrow<nb::args>(nb::tuple()), nb::borrow<nb::kwargs>(fact_fields));
	// With conditions the fact is defined under a query that carries them; without any, the two
	// references alone determine the pairs.
	if (nb::len(filters) > 0) {
		new_query(model, nb::tuple(filters)).attr("define")(fact);
	} else {
		model.attr("define")(fact);
	}
	// The rule has to be evaluated now, because the statements below read the scratch table
	// directly.
	try {
		// The model's own: tests stand in for the rule engine there.
		model.attr("flush_and_evaluate")();
	} catch (nb::python_error &e) {
		// An error that is_ordinary turns down passes through untouched; the others become a
		// ValueError that keeps the first error as its cause.
		if (!is_ordinary(e)) {
			throw;
		}
		raise_from(e, PyExc_ValueError, settle_failure(name_repr, e));
	}
	std::string bridge = quote_identifier(join->table_name), scratch = quote_identifier(v + "_domain_pairs"),
	            qs = quote_identifier(join->source_key), qt = quote_identifier(join->target_key);
	nb::object con = model_con(model);
	// Counts the bridge rows that have no counterpart among the pairs. With (1,10), (1,11) and
	// (2,10) in the bridge and the pairs (1,10) and (1,11), the count is 1 and the call is
	// refused. IS NOT DISTINCT FROM lets a NULL key match a NULL key; with = such a row would
	// count as outside even when the same pair was asked for.
	nb::object outside = fetch_one(con, "SELECT count(*) FROM " + bridge + " b WHERE NOT EXISTS (SELECT 1 FROM " +
	                                        scratch + " p WHERE p." + qs + " IS NOT DISTINCT FROM b." + qs + " AND p." +
	                                        qt + " IS NOT DISTINCT FROM b." + qt + ")");
	long count = nb::cast<long>(outside[0]);
	// A leftover row cannot simply be ignored: the domain concept's table is the bridge itself, so
	// that row would become a decision variable as well.
	if (count != 0) {
		raise_error(PyExc_ValueError,
		            "solve_for(" + name_repr + ") would take " + std::to_string(count) + " row(s) already in " +
		                table_repr +
		                " as decision variables and overwrite them: they lie outside the (source, target) pairs this "
		                "call asks for, and the variable's domain is the whole bridge table.\nEither widen `where=` so "
		                "those pairs are part of the problem, or remove them from " +
		                table_repr + " first. Nothing has been written.");
	}
	try {
		// Adds the pairs the bridge lacks. DISTINCT folds repeated pairs, rows with a NULL key are
		// skipped, and ON CONFLICT leaves existing rows and their values alone. With (1,10) in the
		// bridge and (1,10), (1,11), (1,11) and (NULL,12) in the scratch table, only (1,11) is
		// inserted. The value column is not named, so it takes its default.
		fetch_all(con, "INSERT INTO " + bridge + " (" + qs + ", " + qt + ") SELECT DISTINCT p." + qs + ", p." + qt +
		                   " FROM " + scratch + " AS p WHERE p." + qs + " IS NOT NULL AND p." + qt +
		                   " IS NOT NULL ON CONFLICT DO NOTHING");
	} catch (nb::python_error &e) {
		if (!is_ordinary(e)) {
			throw;
		}
		raise_from(e, PyExc_ValueError,
		           "solve_for(" + name_repr + ") could not add its domain rows to bridge table " + table_repr +
		               ".\n  " + type_name_of(e.type()) + ": " + error_text(e) +
		               "\nsolve_for needs that table to carry a UNIQUE or PRIMARY KEY over (" + join->source_key +
		               ", " + join->target_key +
		               ") -- it upserts on that key -- and to have no other NOT NULL column without a default, since "
		               "it writes only those two columns and the value column. A table vesk created from JoinTable(" +
		               table_repr + ", " + repr_text(src) + ", " + repr_text(tgt) +
		               ") already has that shape. Nothing has been written.");
	}
	// `where` is passed as None because it has done its work already: it shaped the pairs, and
	// after the check above the bridge holds no row outside them.
	nb::object var = new_variable(p, self, v, domain, new_property_reference(domain, nb::str("value"), value_prop),
	                              var_type, lower, upper, nb::none(), name, populate);
	// Recorded last, after the steps that can raise, so a call that failed can be repeated for the
	// same property.
	p.weighted_binary_var_props[identity] = nb::bool_(true);
	return var;
}

// -- solve_for -------------------------------------------------------------------------------------

nb::object solve_for(nb::handle self, nb::handle prop_ref, nb::handle type, nb::handle lower, nb::handle upper,
                     nb::handle where, nb::handle name, nb::handle populate) {
	// Settles the variable type, then sorts the argument: a property called with a target and a
	// default goes to the weighted-binary path, a relationship call is refused, and the rest must
	// lead to a concept through `concept_ref`.
	Problem &p = *as_problem(self);
	ExprKind kind = kind_of(prop_ref);
	// The cast rests on the kind just read; for the other kinds `call` stays null and the argument
	// is taken as it is.
	auto *call = kind == ExprKind::PropertyReferenceCall ? static_cast<PropertyReferenceCall *>(as_expression(prop_ref))
	                                                     : nullptr;
	nb::object resolved_from = call ? call->prop_ref : nb::borrow(prop_ref);
	// The type is chosen and checked before a name is drawn, so an unsupported type does not use
	// up a number.
	nb::object chosen = type.is_none() ? nb::object(py_text(default_var_type(resolved_from))) : nb::borrow(type);
	std::string var_type = checked_type(chosen);
	// Three things make a weighted-binary call: a target that is a tuple of two, a property
	// between two concepts, and a value type on that property. A called property that lacks one of
	// them goes on below as its uncalled reference.
	if (call && nb::isinstance<nb::tuple>(call->target) && nb::len(call->target) == 2) {
		nb::object prop = attr_or(call->prop_ref, "prop_obj", nb::none());
		if (truthy(attr_or(prop, "is_concept_to_concept", nb::none())) &&
		    !attr_or(prop, "target_type", nb::none()).is_none()) {
			return solve_for_weighted_binary(p, self, call->prop_ref, call->target, chosen, lower, upper, where, name,
			                                 populate);
		}
	}
	// Drawn ahead of the refusals below, so a call they turn down leaves a gap in the numbering.
	std::string family = next_var_name(p);
	if (kind == ExprKind::RelationshipCall) {
		nb::object rel = static_cast<RelationshipCall *>(as_expression(prop_ref))->rel;
		nb::object rel_name = attr_or(rel, "name", nb::none());
		std::string label = truthy(rel_name) ? text_of(rel_name) : "the property";
		raise_error(
		    PyExc_TypeError,
		    "solve_for received a CALLED property -- `" + label +
		        "(...)`. Calling a property that spans two concepts (plus an extra index role beyond its value) "
		        "builds a relationship call this cannot resolve to a single row set. Pass the property UNCALLED "
		        "and express the indexing with where=:\n    problem.solve_for(Concept." +
		        label +
		        ", lower=..., where=[...])\nVariables indexed by an extra role beyond a property's 2 concepts + "
		        "value are not supported yet.");
	}
	nb::object arg = resolved_from;
	nb::object concept_ref = attr_opt(arg, "concept_ref");
	// An argument without `concept_ref` gets one of two errors. If it has a reading but no
	// concepts in it, the long explanation with a suggested declaration is raised; anything else
	// is reported by the name of its type.
	if (!concept_ref.is_valid()) {
		if (!truthy(attr_or(arg, "concepts_and_roles", nb::none())) && attr_opt(arg, "fstring").is_valid()) {
			raise_concept_less(arg);
		}
		raise_error(PyExc_TypeError, "solve_for expects a concept property reference (e.g., Concept.property), got " +
		                                 type_name_of(nb::handle((PyObject *)Py_TYPE(arg.ptr()))));
	}
	// The family stands on the concept behind the reference; an object that is not a
	// ConceptReference is used as the concept itself.
	ConceptReference *ref = as_concept_reference(concept_ref);
	nb::object base = ref ? ref->cpt : concept_ref;
	// Here `where` goes along to the variable, unlike in the weighted-binary path, where it is
	// spent on the bridge rows.
	return new_variable(p, self, family, base, arg, var_type, lower, upper, where, name, populate);
}

// -- satisfy ---------------------------------------------------------------------------------------

// Stand-in reader: verify() takes requirement handles, or anything carrying a record by that name.
nb::object record_of(nb::handle handle) {
	// The native record comes first; otherwise the object must have a `req_tuple` attribute, and
	// reading an absent one raises AttributeError.
	nb::object record = requirement_record(handle);
	return record.is_valid() ? record : nb::object(handle.attr("req_tuple"));
}

// Stand-in reader: a model stand-in carries its requirement records by name.
nb::object requirements_of(nb::handle model) {
	// For a Model this is the very object it holds, not a copy: satisfy relies on that when it
	// deletes the last record in place.
	Model *m = as_model(model);
	return m && m->requirements.is_valid() ? m->requirements : nb::object(model.attr("_requirements"));
}

void set_requirements(nb::handle model, nb::handle records) {
	if (Model *m = as_model(model)) {
		m->requirements = nb::borrow(records);
	} else {
		nb::setattr(model, "_requirements", records);
	}
}

// Finds the condition as it was stated, before it was turned into a query for its violations. An
// `_original_condition` on the condition wins, then one on the violation. Failing both, a query
// whose last filter is a negation gives what that negation holds: filters a, not b give b.
// Otherwise the condition is returned as it came.
nb::object chosen_condition(nb::handle condition, nb::handle violation) {
	if (nb::object own = attr_opt(condition, "_original_condition"); own.is_valid()) {
		return own;
	}
	if (nb::object theirs = attr_opt(violation, "_original_condition"); theirs.is_valid()) {
		return theirs;
	}
	if (as_query(condition)) {
		nb::object filters = as_query(condition)->filters;
		// The emptiness test has to come first, since filters[-1] on an empty list would raise.
		if (truthy(filters) && kind_of(filters[-1]) == ExprKind::Negated) {
			return static_cast<NegatedExpression *>(as_expression(filters[-1]))->expr;
		}
	}
	return nb::borrow(condition);
}

// Stand-in reader: a model stand-in carries its constraint texts by name.
nb::object constraint_texts(nb::handle model) {
	Model *m = as_model(model);
	return m ? m->constraints : nb::object(model.attr("constraints"));
}

// Drops the stored SQL of a requirement; a name without any is accepted and still marks the schema
// dirty. The record in the model's requirements is not touched here: both branches of satisfy
// remove it themselves, and a record left behind would outlive its SQL.
void forget_requirement(nb::handle model, nb::handle name) {
	nb::object sqls = constraint_texts(model);
	if (contains(sqls, name) && PyObject_DelItem(sqls.ptr(), name.ptr()) != 0) {
		throw nb::python_error();
	}
	// The next rebuild registers the requirements without it.
	mark_schema_dirty(model);
}

// Brings the accepted forms down to one condition and a list of default filters, from which a
// single ProblemConstraint is made. A requirement given as a handle, or as the Model or Query it
// was declared on, is taken out of the model on the way, so that it does not remain a requirement
// beside the constraint.
nb::object satisfy(nb::handle self, nb::handle constraint_expr, nb::handle name, nb::handle keyed_by) {
	Problem &p = *as_problem(self);
	// Members are added one after the other, so when one raises, those before it stay in the
	// problem. An empty list returns an empty list.
	if (nb::isinstance<nb::list>(constraint_expr) || nb::isinstance<nb::tuple>(constraint_expr)) {
		nb::list out;
		for (nb::handle each : constraint_expr) {
			out.append(satisfy(self, each, name, keyed_by));
		}
		return out;
	}
	nb::object model = p.model;
	nb::list defaults;
	nb::object condition;
	if (nb::object handle_record = requirement_record(constraint_expr); handle_record.is_valid()) {
		// A record holds the requirement's name at 0, its condition at 1 and the query for its
		// violations at 2.
		nb::sequence record = nb::borrow<nb::sequence>(handle_record);
		nb::object req_name = record[0], violation = record[2];
		forget_requirement(model, req_name);
		nb::list kept;
		// Gathers the records of the other requirements in a new list instead of deleting while
		// iterating; records are matched by name.
		for (nb::handle r : requirements_of(model)) {
			if (!nb::borrow<nb::sequence>(r)[0].equal(req_name)) {
				kept.append(r);
			}
		}
		set_requirements(model, kept);
		if (as_query(violation)) {
			// The violation query may carry its own `_prescriptive_filters`, which then take the
			// place of its ordinary filters. nb::list makes a new list of them, so the query's own
			// is not the one held here.
			nb::object narrowed = attr_opt(violation, "_prescriptive_filters");
			defaults = nb::list(narrowed.is_valid() ? narrowed : as_query(violation)->filters);
		}
		condition = chosen_condition(record[1], violation);
	} else {
		// A query gives two things: its filters, copied here, and its condition, which the next
		// block reads from the requirement registered last.
		if (as_query(constraint_expr)) {
			defaults = nb::list(as_query(constraint_expr)->filters);
		}
		condition = nb::borrow(constraint_expr);
	}
	// The argument was evaluated before this call began, so a Model or Query stands for a
	// requirement just registered on the model, and its condition has to be fetched from there.
	if (as_model(condition) || as_query(condition)) {
		nb::object requirements = requirements_of(model);
		// PyObject_Length reports failure as -1 with the Python error set, so that is tested
		// before the count is used.
		Py_ssize_t count = PyObject_Length(requirements.ptr());
		if (count < 0) {
			throw nb::python_error();
		}
		if (count == 0) {
			raise_error(PyExc_ValueError, "satisfy() called with Model/Query but no requirement was registered.");
		}
		// The last one registered is the one this call made.
		nb::sequence record = nb::borrow<nb::sequence>(nb::steal(PySequence_GetItem(requirements.ptr(), count - 1)));
		// `record` keeps its own reference, so its members can still be read after the record has
		// left the list.
		if (PySequence_DelItem(requirements.ptr(), count - 1) != 0) {
			throw nb::python_error();
		}
		forget_requirement(model, record[0]);
		condition = chosen_condition(record[1], record[2]);
	}
	nb::list filters;
	// The violation query carries the requirement itself in negated form among its filters.
	// Keeping it would limit the constraint to the rows that break it, so negations are dropped:
	// open, not (flow <= cap) leaves open.
	for (nb::handle f : defaults) {
		if (kind_of(f) != ExprKind::Negated) {
			filters.append(f);
		}
	}
	// Appended once it has been built, so a constraint whose constructor raises does not enter the
	// list.
	nb::object made = g_constraint_class(self, condition, name, keyed_by, "default_filters"_a = filters);
	append_to(p.constraints, made);
	return made;
}

// -- the objective, the solve and the reports -----------------------------------------------------

nb::object set_objective(nb::handle self, nb::handle expr, nb::handle name, const char *sense) {
	Problem &p = *as_problem(self);
	// Tested before the new objective is built, so a refused second call leaves the first as it
	// was. The message names the sense and name of the existing one.
	if (nb::len(p.objectives) > 0) {
		ProblemObjective &existing = objective_of(p.objectives[0]);
		raise_error(PyExc_ValueError, "Problem already has an objective (" + text_of(existing.sense) +
		                                  ", name=" + repr_text(existing.name) +
		                                  "); only a single minimize()/maximize() call per Problem is supported -- "
		                                  "combine multiple goals into one expression instead of calling this twice.");
	}
	nb::object made = g_objective_class(self, expr, name, sense);
	append_to(p.objectives, made);
	return made;
}

void solve(nb::handle self, nb::handle solver_name, nb::kwargs kwargs) {
	Problem &p = *as_problem(self);
	// The str test comes first, so an object of another type goes to the error below rather than
	// to the text comparison.
	bool highs =
	    nb::isinstance<nb::str>(solver_name) && (text_is(solver_name, "highs") || text_is(solver_name, "minizinc"));
	if (!highs) {
		raise_error(PyExc_ValueError,
		            "Solver '" + text_of(solver_name) + "' is not supported. VESK only supports the 'highs' solver.");
	}
	// Has to be a named object: a temporary would lift the mark at the end of this line. It stays
	// until the compile, the solve and the write-back have ended, and is lifted when they raise
	// too.
	WritingSolution writing(p.model);
	compile_prescriptive_problem(self, kwargs);
}

// Goes through objective_of, so an object put into the list by hand that is not a ProblemObjective
// raises a TypeError instead of being left out of the count.
long count_sense(Problem &p, const char *sense) {
	long n = 0;
	for (nb::handle o : p.objectives) {
		n += text_is(objective_of(o).sense, sense) ? 1 : 0;
	}
	return n;
}

// Takes the handles in order and stops at the first violated one; those after it are not checked.
void verify(nb::handle self, nb::args handles) {
	Problem &p = *as_problem(self);
	nb::object json = nb::module_::import_("json");
	for (nb::handle h : handles) {
		nb::sequence record = nb::borrow<nb::sequence>(record_of(h));
		nb::object name = record[0], condition = record[1];
		nb::object texts = constraint_texts(p.model);
		// The SQL text the model keeps under the requirement's name is used when there is one.
		// Without it, or with an empty one, the query is built afresh from the condition, of which
		// the first item is the SQL.
		nb::object sql = contains(texts, name) ? nb::object(texts[name]) : nb::none();
		if (!truthy(sql)) {
			sql = p.model.attr("_build_violation_sql")(condition)[0];
		}
		// The query selects violations and comes back as JSON text, so an empty list means the
		// requirement holds and any row means it does not.
		nb::object rows = json.attr("loads")(py_text(exec_sql(p.model, sql, true)));
		if (truthy(rows)) {
			// Printed before the raise, so the rows are shown even when the caller catches the
			// error.
			py_print("VIOLATED REQUIREMENT: " + text_of(name) + " condition: " + text_of(condition) +
			         " SQL: " + text_of(sql) + " result: " + text_of(rows));
			raise_error(PyExc_ValueError, requirement_violation_message(p.model, record, text_of(sql)));
		}
	}
}

// The families and how many decision variables they hold now; a family is counted by a query of
// its instances, as the solve's check counts them.
void display(Problem &p) {
	// The counts are taken anew at each call, so the figure follows the data and can differ from
	// the one at the last solve.
	size_t decisions = 0;
	for (nb::handle var : p.variables) {
		decisions += family_instance_count(var);
	}
	py_print("Problem: " + std::to_string(nb::len(p.variables)) + " variables (" + std::to_string(decisions) +
	         " decision variables), " + std::to_string(nb::len(p.constraints)) + " constraints");
}

void problem_init(Problem *raw, nb::object model, nb::object value_type) {
	// nanobind hands over raw memory, so the Problem has to be constructed in place before its
	// fields are assigned.
	new (raw) Problem();
	raw->model = std::move(model);
	// Compared by identity with the default object: leaving the argument out gives Float, while an
	// explicit None stays None.
	raw->value_type = value_type.is(g_float_default) ? primitive_type(Primitive::Float) : std::move(value_type);
	raw->variables = nb::list();
	raw->constraints = nb::list();
	raw->objectives = nb::list();
	// None stands for no solve yet; solve_info() and termination_status() both test for it.
	raw->solve_info = nb::none();
	raw->weighted_binary_var_props = nb::dict();
}

} // namespace

void bind_prescriptive_problem(nb::module_ &) {
	nb::module_ m = submodule(kModule);
	nb::module_ variable = submodule("kelvo_duckdb.reasoners.prescriptive.prescriptive_variable");
	nb::module_ constraint = submodule("kelvo_duckdb.reasoners.prescriptive.prescriptive_constraint");
	nb::module_ result = submodule("kelvo_duckdb.reasoners.prescriptive.prescriptive_result");
	nb::module_ dsl = submodule("kelvo_duckdb.reasoners.prescriptive.prescriptive_dsl");
	// These lookups find a type only once it has been bound, so the variable, constraint and
	// objective classes must be registered before this binder runs.
	g_variable_class = nb::type<ProblemVariable>();
	g_constraint_class = nb::type<ProblemConstraint>();
	g_objective_class = nb::type<ProblemObjective>();

	// A problem and its variables refer to each other, the one through its lists and the other
	// through `problem`, so the type takes part in Python's garbage collection by its slots.
	// dynamic_attr lets instances carry further attributes.
	nb::class_<Problem> cls(m, "Problem", kProblemDoc, nb::dynamic_attr(), nb::type_slots(gc_slots<Problem>()));
	// The default is Float; a default argument of a bound type would outlive the type at exit.
	g_float_default = nb::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type))().release();
	// The default is a bare object() whose reference was released above, so it stays alive for
	// good and problem_init can recognise it.
	cls.def("__init__", &problem_init, "model"_a.none(), "value_type"_a.none() = nb::borrow(g_float_default));
	for (auto [field, member] :
	     {std::pair{"model", &Problem::model}, std::pair{"value_type", &Problem::value_type},
	      std::pair{"variables", &Problem::variables}, std::pair{"constraints", &Problem::constraints},
	      std::pair{"objectives", &Problem::objectives}, std::pair{"_solve_info", &Problem::solve_info},
	      std::pair{"_weighted_binary_var_props", &Problem::weighted_binary_var_props}}) {
		// These fields can be set from Python too, which is why append_to and objective_of check
		// what they are given.
		open_field(cls, field, member);
	}
	cls.def_rw("_var_counter", &Problem::var_counter);
	// The counter is optional in C++: reading it before it has been set raises AttributeError, as
	// a missing Python attribute does, so hasattr gives False until then.
	cls.def_prop_rw(
	    "_constraint_counter",
	    [](Problem &p) -> long {
		    if (!p.constraint_counter) {
			    raise_error(PyExc_AttributeError, "_constraint_counter");
		    }
		    return *p.constraint_counter;
	    },
	    [](Problem &p, long value) { p.constraint_counter = value; });
	cls.def("solve_for", &solve_for, "prop_ref"_a.none(), "type"_a.none() = nb::none(), "lower"_a.none() = nb::none(),
	        "upper"_a.none() = nb::none(), "where"_a.none() = nb::none(), "name"_a.none() = nb::none(),
	        "populate"_a.none() = true, kSolveForDoc);
	// Each call draws a number and moves the model's sequence on; it is not a way to look at the
	// next name.
	cls.def("_next_var_name", [](Problem &p) { return next_var_name(p); });
	cls.def("_highest_var_seq_on_disk", [](Problem &p) { return highest_var_seq_on_disk(p); });
	cls.def_static("_default_var_type", &default_var_type, "prop_ref"_a.none());
	// A direct way into the weighted-binary path, without the type choice and the argument tests
	// of solve_for.
	cls.def(
	    "_solve_for_weighted_binary",
	    [](nb::handle self, nb::handle source_prop_ref, nb::handle target_pair, nb::handle type, nb::handle lower,
		   nb::handle upper, nb::handle where, nb::handle name, nb::handle populate) {
		    return solve_for_weighted_binary(*as_problem(self), self, source_prop_ref, target_pair, type, lower, upper,
			                                 where, name, populate);
	    },
	    "source_prop_ref"_a.none(), "target_pair"_a.none(), "type"_a.none(), "lower"_a.none(), "upper"_a.none(),
	    "where"_a.none(), "name"_a.none(), "populate"_a.none());
	cls.def("satisfy", &satisfy, "constraint_expr"_a.none(), "name"_a.none() = nb::none(),
	        "keyed_by"_a.none() = nb::none(), kSatisfyDoc);
	cls.def(
	    "minimize", [](nb::handle self, nb::handle e, nb::handle n) { return set_objective(self, e, n, "minimize"); },
	    "objective_expr"_a.none(), "name"_a.none() = nb::none(), kMinimizeDoc);
	cls.def(
	    "maximize", [](nb::handle self, nb::handle e, nb::handle n) { return set_objective(self, e, n, "maximize"); },
	    "objective_expr"_a.none(), "name"_a.none() = nb::none(), kMaximizeDoc);
	cls.def("solve", &solve, "solver_name"_a.none() = "highs", "kwargs"_a, kSolveDoc);
	cls.def(
	    "solve_info",
	    [](Problem &p) {
		    if (p.solve_info.is_none()) {
			    raise_error(PyExc_ValueError, "No solve results available. Call solve() first.");
		    }
		    return p.solve_info;
	    },
	    kSolveInfoDoc);
	cls.def(
	    "termination_status",
	    [](Problem &p) -> nb::object {
		    if (p.solve_info.is_none()) {
			    return nb::str("UNDEFINED");
		    }
		    // The summary is a Python object in an open field, so it is cast back to
		    // ProblemSolveInfo; the cast fails if something else was put there.
		    return nb::str(nb::cast<ProblemSolveInfo &>(p.solve_info).termination_status.c_str());
	    },
	    kTerminationStatusDoc);
	cls.def("num_variables", [](Problem &p) { return nb::len(p.variables); }, kNumVariablesDoc);
	cls.def("num_constraints", [](Problem &p) { return nb::len(p.constraints); }, kNumConstraintsDoc);
	cls.def("num_min_objectives", [](Problem &p) { return count_sense(p, "minimize"); }, kNumMinObjectivesDoc);
	cls.def("num_max_objectives", [](Problem &p) { return count_sense(p, "maximize"); }, kNumMaxObjectivesDoc);
	cls.def("display", &display, kDisplayDoc);
	cls.def("verify", &verify, kVerifyDoc);

	nb::object values = nb::borrow(nb::type<ProblemVariableValuesExpression>());
	// The names that go into both the module and the package. The references are borrowed into
	// owning objects because the list mixes them with values read from the dsl module.
	std::vector<std::pair<nb::object, nb::object>> names = {
	    {nb::str("ProblemVariable"), nb::borrow(g_variable_class)},
	    {nb::str("ProblemConstraint"), nb::borrow(g_constraint_class)},
	    {nb::str("ProblemObjective"), nb::borrow(g_objective_class)},
	    {nb::str("ProblemSolveInfo"), nb::borrow(nb::type<ProblemSolveInfo>())}};
	// The modelling functions too, as their module exports them.
	for (nb::handle name : dsl.attr("__all__")) {
		// Reads __all__ as it stands now, so the dsl module must be filled before this binder is
		// called.
		names.emplace_back(nb::borrow(name), dsl.attr(name));
	}
	m.attr("ProblemVariableValuesExpression") = values;
	nb::module_ package = submodule(kPackage);
	// Two lists because the two places differ: ProblemVariableValuesExpression is exported by the
	// module alone and is neither set on the package nor listed there.
	nb::list own, offered;
	own.append("Problem");
	own.append("ProblemVariableValuesExpression");
	offered.append("Problem");
	package.attr("Problem") = cls;
	for (auto &[name, value] : names) {
		// Setting the attributes and extending both lists in one loop keeps each __all__ in step
		// with what its module holds.
		m.attr(name) = value;
		package.attr(name) = value;
		own.append(name);
		offered.append(name);
	}
	m.attr("__all__") = own;
	package.attr("__all__") = offered;
}

} // namespace kelvo
