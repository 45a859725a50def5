// The flattening SELECT: the root's key and columns, each parent's columns and each child's
// rollup (plain, depth 2, or as of the root row's cutoff with lookback windows), and the view
// made of it.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/python_functions.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/reasoners/predictive/features/flatten.hpp"
#include "kelvo/reasoners/predictive/owned_objects.hpp"
#include "kelvo/reasoners/predictive/register.hpp"

#include <array>
#include <cctype>
#include <limits>
#include <map>
#include <string_view>

namespace kelvo::flatten {

namespace {

// Null until bind_flatten_select creates the type, and then kept for the life of the process.
// raise_flatten_error depends on it being set.
PyObject *flatten_error_type = nullptr;

// Each part serves both as the EXTRACT field and as the column suffix, so a date column "signup"
// yields signup_year, signup_month and signup_dow.
constexpr std::array<std::string_view, 3> kDateParts{"year", "month", "dow"};

std::string repr_of(const std::string &text) {
	return repr_text(py_text(text));
}

// The number options are parsed and range-checked by read_options. The others stay Python objects,
// because check_flatten_supported and the cutoff code take them in that form.
struct Options {
	nb::object max_depth;
	std::optional<long> max_columns, categorical_topk;
	double min_category_share = 0.01;
	nb::object cutoff_col, child_time_cols, windows;
};

// In Python bool is a subclass of int, so without the second test True would be accepted as the
// number 1.
bool is_plain_int(nb::handle v) {
	return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr());
}

// Options that go into SQL as digits, or bound a share, are refused before any statement runs.
std::optional<long> whole_option(nb::handle value, const char *name, long least) {
	if (value.is_none()) {
		return std::nullopt;
	}
	if (is_plain_int(value)) {
		int overflow = 0;
		long n = PyLong_AsLongAndOverflow(value.ptr(), &overflow);
		// An int too large for long is still a valid upper bound, so it is clamped to the largest
		// long. One too far below zero sets overflow to -1, misses both branches and reaches the
		// error at the end.
		if (overflow > 0) {
			return std::numeric_limits<long>::max();
		}
		if (overflow == 0 && n >= least) {
			return n;
		}
	}
	raise_error(PyExc_ValueError, std::string("build_flatten_sql: ") + name + " must be None or an int of at least " +
	                                  std::to_string(least) + ", got " + repr_text(value) + ".");
}

double share_option(nb::handle value) {
	if ((is_plain_int(value) || PyFloat_Check(value.ptr()))) {
		double share = nb::cast<double>(value);
		// NaN fails both comparisons, so it is refused along with values outside the range. Both
		// ends, 0 and 1, are accepted.
		if (share >= 0.0 && share <= 1.0) {
			return share;
		}
	}
	raise_error(PyExc_ValueError,
	            "build_flatten_sql: min_category_share must be a number from 0 to 1, got " + repr_text(value) + ".");
}

Options read_options(nb::handle max_depth, nb::handle max_columns, nb::handle categorical_topk,
                     nb::handle min_category_share, nb::handle cutoff_col, nb::handle child_time_cols,
                     nb::handle windows) {
	Options o;
	o.max_depth = nb::borrow(max_depth);
	// The lowest values differ: max_columns may be 0, while categorical_topk must be at least 1.
	// None passes for either and becomes an empty optional.
	o.max_columns = whole_option(max_columns, "max_columns", 0);
	o.categorical_topk = whole_option(categorical_topk, "categorical_topk", 1);
	o.min_category_share = share_option(min_category_share);
	o.cutoff_col = nb::borrow(cutoff_col);
	o.child_time_cols = nb::borrow(child_time_cols);
	o.windows = nb::borrow(windows);
	return o;
}

// The select list, which refuses a second column under a name already produced: the database
// would silently rename it, and readers find columns by name. Names differing in case alone are
// one name to the database.
class SelectList {
public:
	// The source text is used only in the error, where it tells the user which two parts of the
	// schema clash. After "Total" has been added, "total" is refused, because both have the key
	// "total".
	void add(std::string expr, std::string name, const std::string &source) {
		std::string key = lower_ascii(name);
		// emplace leaves an existing entry alone, so on a clash it->second still names the first
		// producer.
		auto [it, fresh] = sources_.emplace(key, source);
		if (!fresh) {
			raise_error(PyExc_ValueError,
			            "flattened column " + repr_of(name) + " is produced twice: " + it->second + " and " + source);
		}
		items_.push_back(expr + " AS " + quote_identifier(name));
	}
	// The fragment's source must be filled in before this call, as it is recorded for later clash
	// messages.
	void add(const Fragment &f) {
		add(f.expr, f.name, f.source);
	}
	const std::vector<std::string> &items() const {
		return items_;
	}

private:
	// Kept in the order of the add calls, which is the column order of the finished SELECT.
	std::vector<std::string> items_;
	std::map<std::string, std::string> sources_;
};

// A concept's own columns: dates split into parts by their declared type, the rest as their
// database type says.
void add_own_columns(nb::handle model, nb::handle cpt, const ColumnTypes &types, const std::string &alias,
                     const std::string &prefix, const std::string &source, SelectList &select) {
	std::string table = concept_table(cpt), key = pk_column(cpt);
	std::string q_alias = quote_identifier(alias);
	for (auto &[name, member] : own_scalar_properties(cpt)) {
		std::string col = column_of(member);
		// The key is left out here. For the root, build_flatten_sql has already added it, and a
		// second copy would be refused as a duplicate; a parent's key only repeats the root's
		// foreign key value.
		if (col == key) {
			continue;
		}
		std::string col_source = "column " + repr_of(col) + " of " + source;
		// This test comes first and ends with continue, so a date member yields only its three
		// parts and never reaches emit_column_sql.
		if (is_datetime_member(member)) {
			for (std::string_view part : kDateParts) {
				select.add("EXTRACT(" + std::string(part) + " FROM " + q_alias + "." + quote_identifier(col) + ")",
				           prefix + col + "_" + std::string(part), col_source);
			}
			continue;
		}
		// One column may turn into several output columns, and all of them carry the same source
		// text for clash messages.
		for (Fragment &f : emit_column_sql(model, table, alias, col, prefix, types.type_of(col))) {
			f.source = col_source;
			select.add(f);
		}
	}
}

// The numerator is cast so that a connection set to divide integers as integers still gets a fraction.
std::string case_ratio(const std::string &numerator, const std::string &denominator) {
	// A NULL denominator makes the comparison unknown, so NULL and 0 both end in ELSE and give
	// NULL, never a division error. With 7 and 2 the result is 3.5. The denominator's text appears
	// twice, so it has to be an expression that can be repeated.
	return "CASE WHEN " + denominator + " > 0 THEN (" + numerator + ")::DOUBLE / " + denominator + " ELSE NULL END";
}

// Holds what is needed to name and read one child's rollup columns. cols is a reference, so the
// ChildColumns must outlive the frame. The names built here must equal those the rollup subqueries
// publish, since the outer SELECT finds the columns by name alone.
struct ChildFrame {
	std::string prefix, q_alias, source;
	const ChildColumns &cols;

	std::string ref(const std::string &name) const {
		return q_alias + "." + quote_identifier(name);
	}
	std::string count_column() const {
		return prefix + "_count";
	}
	std::string column(const std::string &c) const {
		return prefix + "_" + c;
	}
};

// A root row without child rows gets NULLs from the LEFT JOIN. Only the count becomes 0, which is
// a true statement; the minimum, average, rate and other statistics stay NULL because there is
// nothing to measure.
void add_grouped_child_columns(const ChildFrame &child, SelectList &select) {
	select.add("COALESCE(" + child.ref(child.count_column()) + ", 0)", child.count_column(), child.source);
	for (const NumericColumn &c : child.cols.numeric) {
		for (std::string_view agg : {"min", "max", "avg", "sum"}) {
			std::string out = child.column(c.column) + "_" + std::string(agg);
			select.add(child.ref(out), out, child.source);
		}
	}
	for (const RateColumn &c : child.cols.rate) {
		std::string out = child.column(c.column) + "_rate";
		select.add(child.ref(out), out, child.source);
	}
	for (const CategoricalColumn &c : child.cols.categorical) {
		for (const CategoryShare &s : c.shares) {
			std::string out = child.column(c.column) + "_share_" + s.text;
			select.add(child.ref(out), out, child.source);
		}
	}
}

// Adds nothing when the list is empty, so the caller can run it for plain rollups too. The names
// have three parts: child edge, grandchild edge and column.
void add_grandchild_columns(const ChildFrame &child, const std::vector<GrandchildEdge> &grandchildren,
                            SelectList &select) {
	for (const GrandchildEdge &gc : grandchildren) {
		std::string gc_prefix = child.prefix + "_" + gc.via;
		std::string source = "the rollup of grandchild " + repr_of(gc.via) + " under child " + repr_of(child.prefix);
		select.add("COALESCE(" + child.ref(gc_prefix + "_count") + ", 0)", gc_prefix + "_count", source);
		for (const NumericColumn &c : gc.numeric) {
			std::string base = gc_prefix + "_" + c.column;
			for (std::string_view stat : {"_min", "_max", "_sum"}) {
				select.add(child.ref(base + std::string(stat)), base + std::string(stat), source);
			}
			// The average is taken only here, from totals over all grandchild rows of the root
			// row. _navg is read as the divisor but isn't selected itself.
			select.add(case_ratio(child.ref(base + "_sum"), child.ref(base + "_navg")), base + "_avg", source);
		}
	}
}

// Both q_ members are already quoted, and root_time is a complete column reference, so they can be
// put into join text as they are.
struct CutoffContext {
	std::string q_root_alias, q_root_key, root_time;
};

// Joins the running rollup once at the cutoff and once more for each window, at the cutoff less
// the window's length. Everything selected comes from those picked rows, so no event after the
// cutoff reaches the output.
void add_cutoff_child(nb::handle child, const Edge &edge, const ChildFrame &frame, const Options &o,
                      const CutoffContext &at, SelectList &select, std::vector<std::string> &joins) {
	std::string time_column = resolve_child_time_column(child, o.child_time_cols).value_or("");
	// The same subquery text serves the cutoff join and every window join; only the time boundary
	// and the alias differ.
	std::string cum = child_cumulative_sql(child, edge.fk_column, time_column, frame.prefix, frame.cols);
	joins.push_back(asof_rollup_join_sql(at.q_root_alias, at.q_root_key, at.root_time, cum, frame.q_alias));

	std::string count = frame.ref(frame.count_column());
	select.add("COALESCE(" + count + ", 0)", frame.count_column(), frame.source);
	for (const NumericColumn &c : frame.cols.numeric) {
		std::string base = frame.column(c.column);
		// A running minimum or maximum is already the value as of the cutoff and is passed
		// through. Only averages, rates and shares need a division.
		for (std::string_view stat : {"_sum", "_min", "_max"}) {
			select.add(frame.ref(base + std::string(stat)), base + std::string(stat), frame.source);
		}
		select.add(case_ratio(frame.ref(base + "_sum"), frame.ref(base + "_navg")), base + "_avg", frame.source);
	}
	for (const RateColumn &c : frame.cols.rate) {
		std::string base = frame.column(c.column) + "_rate";
		select.add(case_ratio(frame.ref(base + "_sum"), count), base, frame.source);
	}
	for (const CategoricalColumn &c : frame.cols.categorical) {
		for (const CategoryShare &s : c.shares) {
			std::string base = frame.column(c.column) + "_share_" + s.text;
			select.add(case_ratio(frame.ref(base + "_sum"), count), base, frame.source);
		}
	}
	if (o.windows.is_none()) {
		return;
	}
	for (nb::handle window : o.windows) {
		std::string label = window_label(window);
		std::string q_window_alias = quote_identifier("agg_" + edge.via + "_before_" + label);
		// For a window of "30 days" this is the cutoff less 30 days. An event exactly at this
		// instant belongs to the earlier total and is subtracted, so the window leaves out its
		// start and includes the cutoff itself.
		std::string boundary = "(" + at.root_time + " - INTERVAL " + sql_string_literal(text_of(window)) + ")";
		joins.push_back(asof_rollup_join_sql(at.q_root_alias, at.q_root_key, boundary, cum, q_window_alias));
		// The value in a window is the running total at the cutoff less the one at the window's
		// start: 12 events by the cutoff and 9 by the start leave 3. COALESCE covers a side with
		// no event yet; without it a customer whose events all fall inside the window would get
		// NULL.
		auto windowed = [&](const std::string &running) {
			return "(COALESCE(" + frame.ref(running) + ", 0) - COALESCE(" + q_window_alias + "." +
			       quote_identifier(running) + ", 0))";
		};
		std::string source = "window " + repr_text(window) + " of " + frame.source;
		// w is both the window's event count column and the divisor of the ratios below, so a
		// window without events gives a count of 0 and NULL ratios.
		std::string suffix = "_last_" + label, w = windowed(frame.count_column());
		select.add(w, frame.prefix + "_count" + suffix, source);
		// No minimum or maximum is offered per window, because subtracting two running extremes
		// doesn't give the extreme of the events between them.
		for (const NumericColumn &c : frame.cols.numeric) {
			std::string base = frame.column(c.column), sum = windowed(base + "_sum");
			select.add(sum, base + "_sum" + suffix, source);
			select.add(case_ratio(sum, w), base + "_avg" + suffix, source);
		}
		for (const RateColumn &c : frame.cols.rate) {
			std::string base = frame.column(c.column) + "_rate";
			select.add(case_ratio(windowed(base + "_sum"), w), base + suffix, source);
		}
		for (const CategoricalColumn &c : frame.cols.categorical) {
			for (const CategoryShare &s : c.shares) {
				std::string base = frame.column(c.column) + "_share_" + s.text;
				select.add(case_ratio(windowed(base + "_sum"), w), base + suffix, source);
			}
		}
	}
}

std::string joined(const std::vector<std::string> &items, std::string_view sep) {
	std::string out;
	for (size_t i = 0; i < items.size(); ++i) {
		out += (i ? std::string(sep) : "") + items[i];
	}
	return out;
}

// The root key comes first, then the root's own columns, parents and children. Each join brings at
// most one row per root row: parents are matched on their key, grouped rollups hold one row per
// foreign key value, and an ASOF join picks a single row. The result therefore keeps one row per
// root row.
std::string build_flatten_sql(nb::handle model, nb::handle root, const Options &o) {
	std::vector<std::string> reasons =
	    check_flatten_supported(model, root, o.max_depth, o.cutoff_col, o.child_time_cols, o.windows);
	// All reasons go into one message, so a user sees every obstacle at once, and nothing below
	// runs for a refused schema.
	if (!reasons.empty()) {
		raise_flatten_error(joined(reasons, "; "));
	}
	// Compared with Python's ==, since max_depth is still a Python object.
	bool depth_two = o.max_depth.equal(nb::int_(2));
	std::vector<Edge> parents = parent_edges(model, root), children = child_edges(model, root);
	// Every table the build reads the types of, described by one statement.
	std::vector<std::string> tables{concept_table(root)};
	for (const std::vector<Edge> *edges : {&parents, &children}) {
		for (const Edge &edge : *edges) {
			tables.push_back(concept_table(edge.other));
		}
	}
	// Grandchild types are read only at depth 2, when grandchild_rollup_metadata asks for them, so
	// a depth 1 build doesn't describe those tables.
	if (depth_two) {
		for (const Edge &edge : children) {
			for (const Edge &gc : child_edges(model, edge.other)) {
				tables.push_back(concept_table(gc.other));
			}
		}
	}
	TableTypes types(model);
	types.prefetch(tables);

	std::string root_key = pk_column(root);
	std::string q_root_table = quote_identifier(concept_table(root)), q_root_alias = quote_identifier("root");
	std::string q_root_key = quote_identifier(root_key);
	SelectList select;
	std::vector<std::string> joins;
	std::string root_name = concept_name_text(root);
	select.add(q_root_alias + "." + q_root_key, root_key, "the key of " + root_name);
	add_own_columns(model, root, types.of(concept_table(root)), "root", "", root_name, select);

	for (const Edge &edge : parents) {
		std::string alias = "parent_" + edge.via, table = concept_table(edge.other);
		// LEFT keeps root rows whose foreign key is NULL or matches no parent; their parent
		// columns are NULL.
		joins.push_back("LEFT JOIN " + quote_identifier(table) + " AS " + quote_identifier(alias) + " ON " +
		                q_root_alias + "." + quote_identifier(edge.fk_column) + " = " + quote_identifier(alias) + "." +
		                quote_identifier(pk_column(edge.other)));
		// The edge name as prefix keeps two edges to the same concept apart, for example
		// billing_city and shipping_city.
		add_own_columns(model, edge.other, types.of(table), alias, edge.via + "_", "parent " + repr_of(edge.via),
		                select);
	}

	std::optional<CutoffContext> cutoff;
	if (!o.cutoff_col.is_none()) {
		// cutoff_col names a member of the concept, and its database column may be called
		// something else, so it is looked up before quoting.
		std::string column = column_of(concept_members(root)[o.cutoff_col]);
		cutoff = CutoffContext{q_root_alias, q_root_key, q_root_alias + "." + quote_identifier(column)};
	}
	for (const Edge &edge : children) {
		ChildColumns cols = child_columns(model, edge.other, types.of(concept_table(edge.other)), o.max_columns,
		                                  o.categorical_topk, o.min_category_share);
		// The frame refers to cols, so both are made anew in each round and cols is declared
		// first.
		ChildFrame frame{edge.via, quote_identifier("agg_" + edge.via), "the rollup of child " + repr_of(edge.via),
		                 cols};
		// With a cutoff the child is read through the ASOF form only, and continue skips the
		// grandchild code, so no depth 2 columns are added.
		if (cutoff) {
			add_cutoff_child(edge.other, edge, frame, o, *cutoff, select, joins);
			continue;
		}
		std::vector<GrandchildEdge> grandchildren;
		if (depth_two) {
			grandchildren = grandchild_rollup_metadata(model, edge.other, o.max_columns, types);
		}
		// At depth 2 a child without children of its own still gets the plain subquery, which
		// needs no alias or nested joins.
		std::string sub = grandchildren.empty() ? child_aggregate_sql(edge.other, edge.fk_column, edge.via, cols)
		                                        : child_aggregate_sql_with_grandchildren(edge.other, edge.fk_column,
		                                                                                 edge.via, grandchildren, cols);
		joins.push_back("LEFT JOIN (" + sub + ") AS " + frame.q_alias + " ON " + q_root_alias + "." + q_root_key +
		                " = " + frame.q_alias + ".\"join_key\"");
		add_grouped_child_columns(frame, select);
		add_grandchild_columns(frame, grandchildren, select);
	}
	return "SELECT " + joined(select.items(), ",\n       ") + "\nFROM " + q_root_table + " AS " + q_root_alias + "\n" +
	       joined(joins, "\n");
}

} // namespace

// nb::python_error takes over the pending Python exception when constructed, so the error must be
// set before the throw.
[[noreturn]] void raise_flatten_error(const std::string &message) {
	PyErr_SetString(flatten_error_type, message.c_str());
	throw nb::python_error();
}

void create_flatten_view(nb::handle model, nb::handle root, const std::string &view_name, nb::handle max_depth,
                         nb::handle max_columns, nb::handle categorical_topk, nb::handle min_category_share,
                         nb::handle cutoff_col, nb::handle child_time_cols, nb::handle windows) {
	// Options are checked before the connection is fetched, so a bad number fails before any work
	// on the database.
	auto options = read_options(max_depth, max_columns, categorical_topk, min_category_share, cutoff_col,
	                            child_time_cols, windows);
	nb::object con = model_con(model);
	predictive::OwnedObject view{view_name, "flatten view"};
	std::optional<predictive::ObjectKind> found = predictive::owned_kind(con, view, "create_flatten_view");
	// The SELECT is built in full before create_owned runs, so a FlattenError leaves an existing
	// view of that name as it was.
	std::string sql = build_flatten_sql(model, root, options);
	predictive::create_owned(con, view, predictive::ObjectKind::View,
	                         "CREATE OR REPLACE VIEW " + quote_identifier(view_name) + " AS " + sql + ";", found);
}

void bind_flatten_select(nb::module_ &m) {
	flatten_error_type = PyErr_NewExceptionWithDoc(
	    "kelvo_duckdb.reasoners.predictive.predictive_flatten.FlattenError",
	    "A root concept whose schema cannot be flattened into one table; the graph-network estimator takes such "
	    "schemas.",
	    PyExc_Exception, nullptr);
	// A null result means Python has already set an exception, which python_error passes on.
	if (!flatten_error_type) {
		throw nb::python_error();
	}
	// The module takes a reference of its own, and the static pointer keeps the one returned at
	// creation, so the type stays valid even if the attribute is deleted.
	nb::setattr(m, "FlattenError", nb::handle(flatten_error_type));

	define_python_function(
	    m, "build_flatten_sql",
	    "model, root_concept, max_depth=1, max_columns=None, categorical_topk=None, min_category_share=0.01, "
	    "cutoff_col=None, child_time_cols=None, windows=None",
	    "model, root_concept, max_depth, max_columns, categorical_topk, min_category_share, cutoff_col, "
	    "child_time_cols, windows",
	    nb::cpp_function([](nb::args a) {
		    // Arguments arrive by position in the order of the second list above, so a change to
		    // that list must be matched in these indexes.
		    return build_flatten_sql(a[0], a[1], read_options(a[2], a[3], a[4], a[5], a[6], a[7], a[8]));
	    }),
	    "Return the text of one SELECT with one row per entity of root_concept: its key and own columns,\n"
	    "the columns of every concept it points at and rollups (count, min, max, avg, sum, rates, category\n"
	    "shares) of every concept that points at it; at max_depth 2 also of their children, with\n"
	    "cutoff_col as of each row's cutoff, over each of windows too. Raises FlattenError with every\n"
	    "reason of check_flatten_supported joined by \"; \".\n\n"
	    "Example:\n"
	    "    sql = build_flatten_sql(model, Customer, categorical_topk=3)\n"
	    "    model.con.execute(sql).df()  # one row per customer");
	define_python_function(
	    m, "create_flatten_view",
	    "model, root_concept, view_name, max_depth=1, max_columns=None, categorical_topk=None, "
	    "min_category_share=0.01, cutoff_col=None, child_time_cols=None, windows=None",
	    "model, root_concept, view_name, max_depth, max_columns, categorical_topk, min_category_share, cutoff_col, "
	    "child_time_cols, windows",
	    nb::cpp_function([](nb::args a) {
		    // view_name sits at index 2, which moves every option one place on from
		    // build_flatten_sql: max_depth is a[3] and windows is a[9].
		    create_flatten_view(a[0], a[1], text_of(a[2]), a[3], a[4], a[5], a[6], a[7], a[8], a[9]);
		    // Hands back the caller's own object, not a new string made from the converted text.
		    return nb::borrow(a[2]);
	    }),
	    "Create or replace the view view_name over build_flatten_sql's SELECT in the model's database and\n"
	    "return view_name as given. Nothing is created when the schema is refused.\n\n"
	    "Example:\n"
	    "    create_flatten_view(model, Customer, \"customer_features\", cutoff_col=\"cutoff\", windows=[\"30 "
	    "days\"])\n"
	    "    # -> 'customer_features'");
}

} // namespace kelvo::flatten

namespace kelvo {

// All four groups bind into the same module. The last one also creates FlattenError, so this must
// have run before anything can raise it.
void register_predictive_flatten() {
	nb::module_ m = submodule(flatten::kFlattenModule);
	flatten::bind_flatten_edges(m);
	flatten::bind_flatten_columns(m);
	flatten::bind_flatten_rollups(m);
	flatten::bind_flatten_select(m);
}

} // namespace kelvo
