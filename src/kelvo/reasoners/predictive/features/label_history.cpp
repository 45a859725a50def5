// Label-history features: per root row, how many other rows of the same entity had a known label
// by this row's cutoff, and their mean. A label is known only a resolution horizon after its own
// row's cutoff, so ordering the history by cutoff plus horizon keeps each row's future out.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/python_functions.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/member_fields.hpp"
#include "kelvo/language/types/types.hpp"
#include "kelvo/reasoners/predictive/features/flatten.hpp"
#include "kelvo/reasoners/predictive/register.hpp"

#include <array>
#include <string_view>

namespace kelvo::flatten {

namespace {

// Sorted: messages list them in this order.
constexpr std::array<std::string_view, 2> kSupportedAggs{"count", "mean"};
// Ends in a space because check_horizon appends the repr of the value straight after it.
constexpr const char *kHorizonField = "LabelHistoryConfig.resolution_horizon ";

// A frozenset, so Python code reading _SUPPORTED_AGGS cannot add a name that the join builder has
// no fragment for.
nb::object supported_aggs() {
	nb::list names;
	for (std::string_view name : kSupportedAggs) {
		names.append(py_text(name));
	}
	return nb::frozenset(names);
}

// Closes the probe connection on every way out of the probe.
struct ProbeConnection {
	// Stays invalid until connect returns, which is how the destructor tells a failed connect from
	// an open connection.
	nb::object con;
	~ProbeConnection() {
		if (!con.is_valid()) {
			return;
		}
		// Destructors are noexcept by default, so a Python error leaving this one would end the
		// process.
		try {
			con.attr("close")();
		} catch (nb::python_error &) {
			// A failing close must not replace the probe's own outcome.
		}
	}
};

// Lets DuckDB itself judge the text: one probe statement parses it as an interval and compares it
// with zero. '30 days' passes, '-1 day' parses but compares false, and a text DuckDB cannot read
// fails in the statement. Zero passes too, since the comparison is >=.
void check_horizon(nb::handle horizon) {
	// None and the empty string are both reported as missing, before any connection is opened.
	if (horizon.is_none() || !truthy(horizon)) {
		raise_error(PyExc_ValueError, "LabelHistoryConfig.resolution_horizon is mandatory -- no default.");
	}
	// Imported outside the guarded probe, so a failing import raises its own error and not the
	// message about a bad duration.
	nb::module_ duckdb = nb::module_::import_("duckdb");
	// Declared outside the block so that the answer outlives the connection, which is closed
	// before the sign is judged.
	nb::object non_negative;
	{
		ProbeConnection probe;
		guard_ordinary(
		    [&] {
			    probe.con = duckdb.attr("connect")();
			    // The horizon is written in the same INTERVAL literal form as in resolved_time, so
			    // a text that passes here is one the later statement can parse as well.
			    std::string sql =
			        "SELECT INTERVAL " + sql_string_literal(text_of(horizon)) + " >= INTERVAL '0 seconds'";
			    non_negative = fetch_one(probe.con, sql)[0];
		    },
		    [&](nb::python_error &e) {
			    raise_from(e, PyExc_ValueError,
				           kHorizonField + repr_text(horizon) + " could not be parsed as a duration (e.g. '30 days').");
		    });
	}
	if (!truthy(non_negative)) {
		raise_error(PyExc_ValueError,
		            kHorizonField + repr_text(horizon) +
		                " must not be NEGATIVE. A negative horizon moves the cutoff forward, so the history window "
		                "would include labels from the row's own future -- the leak this parameter exists to avoid.");
	}
}

// The names of `aggs` outside the supported ones, sorted; an unhashable or unorderable name raises
// as a set or a sort of them would.
nb::list unsupported_aggs(nb::handle aggs) {
	// A new set, so the discards below leave the caller's collection alone and duplicates
	// collapse. A bare string is taken apart into letters: "count" given in place of ("count",)
	// leaves c, n, o, t and u, and is refused.
	nb::object leftover = steal_checked(PySet_New(aggs.ptr()));
	for (std::string_view name : kSupportedAggs) {
		// Discarding a name that is not there returns 0; only -1 means that a Python error is set.
		if (PySet_Discard(leftover.ptr(), py_text(name).ptr()) < 0) {
			throw nb::python_error();
		}
	}
	return sorted_list(leftover);
}

// An empty `aggs` passes, and the join builder then returns its joins with no select items.
void check_aggs(nb::handle aggs) {
	nb::list leftover = unsupported_aggs(aggs);
	if (nb::len(leftover) > 0) {
		nb::list supported;
		for (std::string_view name : kSupportedAggs) {
			supported.append(py_text(name));
		}
		raise_error(PyExc_ValueError, "LabelHistoryConfig.aggs supports only " + repr_text(supported) + ", got " +
		                                  repr_text(leftover) + ".");
	}
}

// The dataclass's generated __init__ calls this after setting the fields. A bad horizon is
// reported before a bad statistic; key_col is not checked here, since only a root concept can tell
// whether it exists.
void post_init(nb::handle self) {
	check_horizon(self.attr("resolution_horizon"));
	check_aggs(self.attr("aggs"));
}

// Physical column names as column_of gives them, not property names, and still unquoted: whoever
// puts them into SQL must quote them. The order matters, because the struct is filled by position.
struct HistoryColumns {
	std::string key, target, cutoff;
};

// Maps the property names to physical columns, checking key, then cutoff, then target, and raises
// ValueError for the first that does not fit. The target is only checked for existence here; its
// type is left to check_numeric_target.
HistoryColumns resolve_label_history_columns(nb::handle root, nb::handle config, nb::handle target_col,
                                             nb::handle cutoff_col) {
	std::string root_name = concept_name_text(root);
	nb::object key_col = config.attr("key_col");
	nb::object key = concept_member(root, key_col);
	if (key.is_none()) {
		raise_error(PyExc_ValueError,
		            "label_history: " + repr_text(key_col) + " is not a property on " + root_name + ".");
	}
	// The cutoff must be a date or datetime because the horizon is added to it as an interval.
	nb::object cutoff = concept_member(root, cutoff_col);
	if (cutoff.is_none() || !is_datetime_member(cutoff)) {
		raise_error(PyExc_ValueError, "label_history: cutoff_col " + repr_text(cutoff_col) +
		                                  " is not a Date/DateTime property on " + root_name + ".");
	}
	nb::object target = concept_member(root, target_col);
	if (target.is_none()) {
		raise_error(PyExc_ValueError,
		            "label_history: target property " + repr_text(target_col) +
		                " must be a real, already-materialized column on " + root_name +
		                " -- history features aggregate OTHER rows' own historical values of it, which only makes "
		                "sense if it's actually stored there.");
	}
	return {column_of(key), column_of(target), column_of(cutoff)};
}

// Compares by identity, so it holds only for the very object that primitive_type hands out.
bool is_primitive(nb::handle type, Primitive p) {
	return type.is(primitive_type(p));
}

// A sized number type is declared as text ("Number.size(18,3)").
bool is_sized_number_text(nb::handle type) {
	// Searching backwards from position 0 can match only at the start, which makes this a prefix
	// test.
	return nb::isinstance<nb::str>(type) && text_of(type).rfind("Number.size(", 0) == 0;
}

// A sum of a text column fails only inside the caller's statement; refuse it while the name is at hand.
void check_numeric_target(nb::handle root, nb::handle target_col) {
	// The member is looked up without a None check, so resolve_label_history_columns must have
	// accepted target_col first.
	nb::object type = member_target_type(concept_member(root, target_col));
	if (is_primitive(type, Primitive::Integer) || is_primitive(type, Primitive::Float) ||
	    is_primitive(type, Primitive::Boolean) || is_sized_number_text(type)) {
		return;
	}
	raise_error(PyExc_ValueError, "label_history: target property " + repr_text(target_col) +
	                                  " must be numeric or Boolean on " + concept_name_text(root) +
	                                  " -- its history is a count and a mean.");
}

// The target as a summable value: a Boolean label counts as 0 or 1.
std::string summable(nb::handle root, const std::string &target_physical, const std::string &target_ref) {
	// Finds the property by its physical column, since that is all the callers hold, while
	// `target_ref` may carry a table alias. With no Boolean match the reference comes back
	// unchanged. The running sum and the removal of a row's own label both go through here, so
	// they add and subtract the same value.
	for (auto &[name, member] : own_scalar_properties(root)) {
		if (column_of(member) == target_physical && is_primitive(member_target_type(member), Primitive::Boolean)) {
			return target_ref + "::INTEGER";
		}
	}
	return target_ref;
}

// The instant at which a row's label becomes known: a cutoff of 1 January with '30 days' gives 31
// January. The outer parentheses keep the sum whole wherever it is placed.
std::string resolved_time(const std::string &cutoff_ref, nb::handle horizon) {
	return "(" + cutoff_ref + " + INTERVAL " + sql_string_literal(text_of(horizon)) + ")";
}

// Gives one history row per labelled root row, holding the count and sum of its key's labels known
// by that instant. Labels 1, 0 and 1 resolving on 31 January, 10 February and 10 February give
// counts 1, 3, 3 and sums 1, 2, 2.
std::string label_history_cumulative_sql(nb::handle root, const HistoryColumns &cols, nb::handle horizon) {
	std::string q_key = quote_identifier(cols.key), q_target = quote_identifier(cols.target);
	std::string resolved = resolved_time(quote_identifier(cols.cutoff), horizon);
	// No frame: rows of one key resolving at one instant share their running values.
	std::string win = "(PARTITION BY " + q_key + " ORDER BY " + resolved + ")";
	// The two running columns are read back by these aliases in
	// label_history_join_clauses_and_columns, so both places must change together. Rows with a
	// null target are filtered out, so an unlabelled row adds nothing to its key's history.
	return "SELECT " + q_key + " AS \"join_key\", " + resolved + " AS \"__cutoff_time\", COUNT(*) OVER " + win +
	       " AS \"__running_count\", SUM(" + summable(root, cols.target, q_target) + ") OVER " + win +
	       " AS \"__running_sum\" FROM " + quote_identifier(concept_table(root)) + " WHERE " + q_target +
	       " IS NOT NULL";
}

nb::handle type_object(PyTypeObject &type) {
	return nb::handle(reinterpret_cast<PyObject *>(&type));
}

// Builds the class at run time through dataclasses.make_dataclass, so Python sees an ordinary
// dataclass whose validation runs in C++.
nb::object make_config_class(nb::handle module_name) {
	nb::module_ dataclasses = nb::module_::import_("dataclasses");
	nb::object post = python_function(module_name, "__post_init__", "self", "self", nb::cpp_function(&post_init),
	                                  "Validates the horizon (probed as a DuckDB interval) and the statistics.");
	// Makes the function name itself as a method of the class.
	nb::setattr(post, "__qualname__", nb::str("LabelHistoryConfig.__post_init__"));
	nb::dict ns;
	ns["__post_init__"] = post;
	ns["__doc__"] = "How label-history features are computed: rows sharing `key_col` pool their labels, each label "
	                "known `resolution_horizon` (a DuckDB interval text) after its own row's cutoff; `aggs` picks "
	                "\"count\" and/or \"mean\".";
	nb::list fields;
	fields.append(nb::make_tuple("key_col", type_object(PyUnicode_Type)));
	fields.append(nb::make_tuple("resolution_horizon", type_object(PyUnicode_Type)));
	// The third element is the default. It must stay a tuple, since dataclasses refuse a list as a
	// default, and the fields without defaults must come before it.
	fields.append(nb::make_tuple("aggs", type_object(PyTuple_Type), nb::make_tuple("count", "mean")));
	nb::dict kwargs;
	kwargs["namespace"] = ns;
	// Sets the class's __module__, by which pickle finds it again.
	kwargs["module"] = module_name;
	return dataclasses.attr("make_dataclass")("LabelHistoryConfig", fields, **kwargs);
}

} // namespace

// Builds SQL text only. A flat row is joined to its own root row by primary key, then to its key's
// history as of its own cutoff, and the select items take the row's own label out again. The first
// argument, the model, is not used.
nb::tuple label_history_join_clauses_and_columns(nb::handle, nb::handle root, nb::handle config, nb::handle target_col,
                                                 nb::handle cutoff_col, nb::handle flat_alias, nb::handle prefix) {
	HistoryColumns cols = resolve_label_history_columns(root, config, target_col, cutoff_col);
	// Must follow the resolution above, which guarantees that the target property exists.
	check_numeric_target(root, target_col);
	std::string prefix_text = text_of(prefix);
	std::string q_pk = quote_identifier(pk_column(root)), q_flat_alias = quote_identifier(text_of(flat_alias));
	// Aliases and output names all derive from the prefix: "hist" gives hist_root, hist_hist,
	// hist_count and hist_mean. Two history features in one statement therefore need different
	// prefixes.
	std::string q_root_alias = quote_identifier(prefix_text + "_root");
	std::string q_root_table = quote_identifier(concept_table(root));
	std::string q_key = quote_identifier(cols.key), q_cutoff = quote_identifier(cols.cutoff);
	std::string q_target = quote_identifier(cols.target);
	nb::object horizon = config.attr("resolution_horizon");
	std::string cum_sql = label_history_cumulative_sql(root, cols, horizon);
	std::string q_agg_alias = quote_identifier(prefix_text + "_hist");

	nb::list joins;
	// Key, cutoff and target are read from this second copy of the root, so the flat source needs
	// to carry only the primary key. A left join keeps flat rows that find no root row.
	joins.append(py_text("LEFT JOIN " + q_root_table + " AS " + q_root_alias + " ON " + q_flat_alias + "." + q_pk +
	                     " = " + q_root_alias + "." + q_pk));
	std::string own_cutoff = q_root_alias + "." + q_cutoff;
	joins.append(py_text(asof_rollup_join_sql(q_root_alias, q_key, own_cutoff, cum_sql, q_agg_alias)));

	// A row whose own label resolves by its own cutoff is inside its own match: take it out again. A
	// row without a key has no match to take it out of.
	std::string own_target = q_root_alias + "." + q_target;
	// With '30 days' the time comparison is false for every row and nothing is taken out; with '0
	// days' it holds for each row that has a cutoff. If the cutoff is null the condition is null,
	// and CASE then takes the ELSE branch.
	std::string self_contributes = "(" + q_root_alias + "." + q_key + " IS NOT NULL AND " + own_target +
	                               " IS NOT NULL AND " + resolved_time(own_cutoff, horizon) + " <= " + own_cutoff + ")";
	// A row without a match has a null running count, which becomes 0. With '0 days' and a running
	// count of 3 that includes the row itself, this gives 2.
	std::string adj_count =
	    "(COALESCE(" + q_agg_alias + ".\"__running_count\", 0) - CASE WHEN " + self_contributes + " THEN 1 ELSE 0 END)";
	// Must subtract under the same condition as the count, or the mean would divide a sum and a
	// count of different rows.
	std::string adj_sum = "(COALESCE(" + q_agg_alias + ".\"__running_sum\", 0) - CASE WHEN " + self_contributes +
	                      " THEN " + summable(root, cols.target, own_target) + " ELSE 0 END)";
	nb::object aggs = config.attr("aggs");
	nb::list fragments;
	// The select items come out as count, then mean, whatever order `aggs` lists them in.
	if (contains(aggs, py_text("count"))) {
		fragments.append(py_text(adj_count + " AS " + quote_identifier(prefix_text + "_count")));
	}
	if (contains(aggs, py_text("mean"))) {
		// A row with no earlier labels gets a null mean, not 0, which would look like a history of
		// zeros. Otherwise a sum of 2 less its own 1, over a count of 2, gives 0.5. The cast to
		// DOUBLE comes before the division.
		fragments.append(py_text("CASE WHEN " + adj_count + " > 0 THEN " + adj_sum + "::DOUBLE / " + adj_count +
		                         " ELSE NULL END AS " + quote_identifier(prefix_text + "_mean")));
	}
	return nb::make_tuple(joins, fragments);
}

} // namespace kelvo::flatten

namespace kelvo {

void register_predictive_label_history() {
	using namespace flatten;
	nb::module_ m = submodule(kLabelHistoryModule);
	nb::setattr(m, "_SUPPORTED_AGGS", supported_aggs());
	nb::setattr(m, "LabelHistoryConfig", make_config_class(py_text(kLabelHistoryModule)));
	// The lambda unpacks its arguments by position, so their order must match the signature text
	// given here.
	define_python_function(
	    m, "label_history_join_clauses_and_columns",
	    "model, root_concept, config, target_col, cutoff_col, flat_alias, prefix",
	    "model, root_concept, config, target_col, cutoff_col, flat_alias, prefix", nb::cpp_function([](nb::args a) {
		    return label_history_join_clauses_and_columns(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
	    }),
	    "Return (join_clauses, select_fragments): two join texts to append after a FROM whose source, aliased\n"
	    "flat_alias, carries the root's key column, and up to two select items, prefix_count and prefix_mean:\n"
	    "how many other rows with the same config.key_col had a known target_col by this row's cutoff_col\n"
	    "(each known config.resolution_horizon after its own), and their mean. Runs no statement.\n\n"
	    "Example:\n"
	    "    joins, cols = label_history_join_clauses_and_columns(\n"
	    "        model, Order, LabelHistoryConfig(\"customer\", \"30 days\"), \"churned\", \"placed\", \"flat\", "
	    "\"hist\")");
	// Returns the physical names as a (key, target, cutoff) tuple, without the check that the
	// target is numeric.
	m.def(
	    "_resolve_label_history_columns",
	    [](nb::handle root, nb::handle config, nb::handle target_col, nb::handle cutoff_col) {
		    HistoryColumns c = resolve_label_history_columns(root, config, target_col, cutoff_col);
		    return nb::make_tuple(c.key, c.target, c.cutoff);
	    },
	    "root_concept"_a, "config"_a, "target_col"_a.none(), "cutoff_col"_a.none());
	// Takes physical column names, as the binding above returns them, so no property checks run
	// here; `model` is accepted and ignored.
	m.def(
	    "_label_history_cumulative_sql",
	    [](nb::handle, nb::handle root, const std::string &key, const std::string &target, const std::string &cutoff,
		   nb::handle horizon) { return label_history_cumulative_sql(root, {key, target, cutoff}, horizon); },
	    "model"_a.none(), "root_concept"_a, "key_col_physical"_a, "target_col_physical"_a, "cutoff_col_physical"_a,
	    "resolution_horizon"_a.none());
}

} // namespace kelvo
