// kelvo_duckdb.loader_helpers._execute_concept_insertions: the collected concept rows of one load,
// written set-based: one INSERT ... SELECT per frame-driven row template, one VALUES list per
// column list of literal rows.
#include "kelvo/core/errors.hpp"
#include "kelvo/core/interp.hpp"
#include "kelvo/core/module_attr.hpp"
#include "kelvo/core/statement_lock.hpp"
#include "kelvo/core/submodules.hpp"
#include "kelvo/define/binders.hpp"
#include "kelvo/define/load_run.hpp"
#include "kelvo/define/loaders.hpp"
#include "kelvo/load/loader_helpers.hpp"
#include "kelvo/load/sql_text.hpp"
#include "kelvo/schema/key_column.hpp"
#include "kelvo/state/model_state.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace kelvo {

namespace {

// Puts the separator between parts, so one part comes back bare and an empty list gives an empty
// string; callers that need a valid clause handle the empty case themselves.
std::string join(const std::vector<std::string> &parts, const char *sep) {
	std::string out;
	for (size_t i = 0; i < parts.size(); ++i) {
		out += (i ? sep : "") + parts[i];
	}
	return out;
}

// Whether a row names a frame column or a frame-keyed look-up: only such a row reads a source.
bool reads_a_source(nb::handle row) {
	// Stops at the first value that proves a source is read. A row of literals and rendered SQL
	// falls through to false and is later written as a VALUES tuple instead of a SELECT.
	for (auto [k, v] : nb::borrow<nb::dict>(row)) {
		nb::object lv = first_lookup_value(v);
		if (lv.is_valid()) {
			// A look-up counts when one of its fields is taken from a column; with literal fields
			// alone it can be resolved without a source, so the scan moves on to the next value.
			for (auto [fk, fv] : nb::borrow<nb::dict>(lookup_fields_of(v))) {
				if (wrapper_of(fv).is_valid()) {
					return true;
				}
			}
			continue;
		}
		// Plain text is a column name here, while literals arrive as rendered SQL. The second test
		// is needed because rendered SQL may be text as well.
		if (nb::isinstance<nb::str>(v) && !is_rendered_sql(v)) {
			return true;
		}
		if (wrapper_of(v).is_valid()) {
			return true;
		}
	}
	return false;
}

std::string lower(std::string text) {
	// The parameter is an unsigned char because tolower is undefined for negative values, which
	// bytes above 127 would be where char is signed.
	std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
	return text;
}

// Ignores case, so a row that already writes "ID" does not get a second, generated id column
// appended.
bool names_id(const std::vector<std::string> &names) {
	return std::any_of(names.begin(), names.end(), [](const std::string &n) { return lower(n) == "id"; });
}

// What the diagnoses need to know of a stored column: the type to try a cast against, and whether
// leaving the column out of a row is acceptable.
struct TableColumn {
	std::string type;
	bool nullable = true;
	bool has_default = false;
};

// The columns of the concept's table by lower-case name.
std::map<std::string, TableColumn> table_columns(nb::handle model, nb::handle concept_obj) {
	// The database and schema filters keep a table of the same name elsewhere from mixing its
	// columns into the map.
	nb::object info = fetch_all(model_con(model),
	                            nb::str("SELECT column_name, data_type, is_nullable, column_default IS NOT NULL FROM "
	                                    "duckdb_columns() WHERE table_name = ? AND database_name = current_database() "
	                                    "AND schema_name = current_schema()"),
	                            nb::make_tuple(concept_obj.attr("table_name")));
	std::map<std::string, TableColumn> out;
	for (nb::handle r : info) {
		// The type name is later spliced unquoted into a TRY_CAST by bad_cell, so it is validated
		// before it is kept.
		validate_sql_type_name(r[1]);
		out[lower(text_of(r[0]))] = TableColumn{text_of(r[1]), nb::cast<bool>(r[2]), nb::cast<bool>(r[3])};
	}
	return out;
}

// Completes a sentence whose subject the caller has written, such as "holds 'abc', which is no
// INTEGER". With missing set, the shown value is ignored.
std::string fault_text(const TableColumn &column, bool missing, const std::string &shown_value) {
	return missing ? std::string("has no value, and the column requires one")
	               : "holds " + shown_value + ", which is no " + column.type;
}

// "(e IS NOT NULL AND TRY_CAST(e AS type) IS NULL) [OR e IS NULL]": the cell cannot be stored.
std::string bad_cell(const std::string &e, const TableColumn &column) {
	// TRY_CAST yields NULL instead of failing, so the IS NOT NULL test is what separates a failed
	// cast from a cell that was empty. For 'abc' against a nullable INTEGER the result is true,
	// for NULL it is false, and for NULL against a required column the added OR makes it true.
	// That OR is not enclosed in parentheses, so wrap the result before combining it with another
	// condition.
	return "((" + e + ") IS NOT NULL AND TRY_CAST((" + e + ") AS " + column.type + ") IS NULL)" +
	       (column.nullable ? std::string() : " OR (" + e + ") IS NULL");
}

// The member a column of the concept's table stores, by name; the column's own name when none.
std::string member_of_column(nb::handle concept_obj, const std::string &column) {
	for (auto [name, member] : nb::borrow<nb::dict>(concept_obj.attr("properties"))) {
		// A property may be declared without a member object; it then counts as having no column
		// and is passed over.
		nb::object col = member.is_none() ? nb::none() : attr_or(member, "column_name", nb::none());
		if (truthy(col) && lower(text_of(col)) == lower(column)) {
			return text_of(name);
		}
	}
	return column;
}

// One collected row that reads a frame or a table: the member columns it writes and the SQL of
// each, read per row of `source`.
struct SourceRows {
	nb::object model, concept_obj, wrapper;
	std::string table, source;
	// `exprs` is the SQL read per source row, and `shown` is the name used in messages: the
	// frame's column for a direct read, otherwise the member column.
	std::vector<std::string> names, exprs, shown;
	// True where the expression is a bare column of the source. The cell check in source_fault is
	// limited to these, since their value can be read back from the frame under its shown name.
	std::vector<bool> direct;
	std::vector<nb::object> lookups; // the look-up of a column, or an invalid object
	// Stays -1 when the row does not write the identity, including when the identity is the
	// generated id, because that one is appended after the key has been looked for.
	int key = -1;                    // the identity column among `names`
	// A generated uuid() differs on each row, so counting it in comparisons would make exact
	// repeats look like conflicts.
	size_t compared = 0;             // the columns before the generated id

	bool table_source() const {
		return is_table_wrapper(wrapper);
	}
	nb::object df() const {
		return wrapper.attr("df");
	}
	// The aliases c0, c1 and so on let an outer query refer to a column by its position, whatever
	// the expression or the member is called.
	std::string select_list(size_t n) const {
		std::vector<std::string> parts;
		for (size_t i = 0; i < n; ++i) {
			parts.push_back(exprs[i] + " AS c" + std::to_string(i));
		}
		return join(parts, ", ");
	}
	std::string quoted_names() const {
		std::vector<std::string> q;
		for (const std::string &n : names) {
			q.push_back(quote_identifier(n));
		}
		return join(q, ", ");
	}
	std::string where_source() const {
		return table_source() ? "table " + repr_text(wrapper.attr("name")) : std::string("the frame");
	}
	// The row at `pos` of the frame: "row 1 (index 11)".
	std::string frame_row(nb::handle pos) const {
		// The position counts from 0, while the index label is whatever the frame carries; both
		// are shown because they differ once a frame has been filtered. Going through tolist gives
		// plain Python values, which print cleanly.
		return "row " + text_of(pos) + " (index " + repr_text(nb::object(df().attr("index").attr("tolist")())[pos]) +
		       ")";
	}
	// Needs key to be 0 or more, as it indexes names with it.
	std::string identity_shown(nb::handle value) const {
		return names[key] + "=" + repr_text(value);
	}
};

// The positions of the frame's rows whose identity is `value`, in frame order.
nb::object frame_positions(const SourceRows &s, nb::handle value) {
	nb::object con = model_con(s.model);
	// The scan keeps the frame's order, so the k-th flag is the k-th row's.
	nb::object flags =
	    con.attr("execute")("SELECT (" + s.exprs[s.key] + ") IS NOT DISTINCT FROM ? AS hit FROM " + s.source,
		                    nb::make_tuple(value))
	        .attr("df")()["hit"];
	return nb::module_::import_("numpy").attr("flatnonzero")(flags.attr("to_numpy")("dtype"_a = "bool"));
}

// Two rows of the source with one identity and different values: the refusal names the identity,
// the first column that differs, both values and both rows.
[[noreturn]] void refuse_conflict(const SourceRows &s, nb::handle identity) {
	nb::object con = model_con(s.model);
	// Uses the same filter as frame_positions, so the k-th row found here is the k-th position
	// returned there. That pairing is what lets a differing row be named by its place in the
	// frame.
	nb::object found = fetch_all(con,
	                             nb::str(("SELECT " + s.select_list(s.compared) + " FROM " + s.source + " WHERE (" +
	                                      s.exprs[s.key] + ") IS NOT DISTINCT FROM ?")
	                                         .c_str()),
	                             nb::make_tuple(identity));
	// Searches for the first row that differs from row 0, then for the first column in which the
	// two differ. With (1, 'a'), (1, 'a'), (1, 'b') at frame positions 0, 3 and 5, other becomes 2
	// and column 1, and the message names rows 0 and 5.
	size_t other = 1, column = 0;
	for (; other < nb::len(found); ++other) {
		if (!found[0].equal(found[other])) {
			break;
		}
	}
	for (size_t i = 0; other < nb::len(found) && i < s.compared; ++i) {
		if (!found[0][i].equal(found[other][i])) {
			column = i;
			break;
		}
	}
	std::string rows;
	if (s.table_source()) {
		// A table has no row positions to report, so the identity alone has to lead the reader to
		// the two rows.
		rows = "two rows of " + s.where_source();
	} else {
		nb::object pos = frame_positions(s, identity);
		rows = "frame " + s.frame_row(pos[0]) + " and " + s.frame_row(pos[other]);
	}
	std::string a = other < nb::len(found) ? repr_text(found[0][column]) : "?";
	std::string b = other < nb::len(found) ? repr_text(found[other][column]) : "?";
	raise_error(PyExc_ValueError, concept_name_of(s.concept_obj) + "." + s.names[column] + ": " + rows +
	                                  " have the one identity " + s.identity_shown(identity) +
	                                  " but different values in column " + repr_text(nb::str(s.shown[column].c_str())) +
	                                  ": " + a + " and " + b + "; nothing was loaded");
}

// A look-up read per source row, refused (not written as NULL) where its values match no row of
// the target; a missing value stays a missing link.
std::string checked_lookup(nb::handle lookup, const std::string &source) {
	std::vector<std::string> present;
	for (auto [fk, fv] : nb::borrow<nb::dict>(lookup_fields_of(lookup))) {
		if (wrapper_of(fv).is_valid()) {
			present.push_back(source + "." + quote_identifier(text_of(fv.attr("name"))) + " IS NULL");
		} else if (fv.is_none()) {
			// A field given as None leaves the whole look-up unchecked: the bare sub-select is
			// used, and finding no row yields NULL instead of an error.
			return lookup_subselect(lookup, &source);
		}
	}
	// Without source columns there is no missing value that could excuse an empty result, so the
	// condition is the constant false and a miss is an error.
	std::string missing = present.empty() ? "false" : join(present, " OR ");
	// The CASE is reached when the sub-select gives NULL. If a source column of the look-up is
	// NULL the link stays NULL; otherwise error() fails the statement. A row with code 'XX' and no
	// such target therefore aborts the insert, while one with a NULL code is stored without a
	// link.
	return "coalesce(" + lookup_subselect(lookup, &source) + ", CASE WHEN " + missing +
	       " THEN NULL ELSE error('look-up without target') END)";
}

// After a failed statement of a source road: the values of a look-up that match no target (five at
// most), then the first row whose cell breaks its column; empty when neither is found.
std::string source_fault(const SourceRows &s, bool &refusal) {
	nb::object con = model_con(s.model);
	// Look-ups are examined before cells because a miss is raised by the error() call of
	// checked_lookup, and the text of that error does not say which column or value was at fault.
	for (size_t i = 0; i < s.lookups.size(); ++i) {
		if (!s.lookups[i].is_valid()) {
			continue;
		}
		nb::handle lookup = s.lookups[i];
		std::vector<std::string> cols, given;
		for (auto [fk, fv] : nb::borrow<nb::dict>(lookup_fields_of(lookup))) {
			if (wrapper_of(fv).is_valid()) {
				std::string c = s.source + "." + quote_identifier(text_of(fv.attr("name")));
				cols.push_back(c);
				given.push_back(c + " IS NOT NULL");
			}
		}
		// Repeats the look-up without the error() guard and keeps the source values that are
		// present but find nothing. DISTINCT and ORDER BY ALL make the five reported values
		// distinct and their order stable.
		std::string sql = "SELECT DISTINCT " + (cols.empty() ? std::string("1") : join(cols, ", ")) + " FROM " +
		                  s.source + " WHERE " + (given.empty() ? std::string("true") : join(given, " AND ")) +
		                  " AND " + lookup_subselect(lookup, &s.source) + " IS NULL ORDER BY ALL LIMIT 5";
		nb::object missing = fetch_all(con, nb::str(sql.c_str()));
		if (nb::len(missing) == 0) {
			continue;
		}
		std::vector<std::string> shown;
		for (nb::handle r : missing) {
			// A look-up by one field shows the bare value; one by several fields shows the whole
			// tuple, since the combination is what failed to match.
			shown.push_back(nb::len(r) == 1 ? repr_text(r[0]) : repr_text(r));
		}
		nb::object target = lookup.attr("concept");
		// Tells diagnose_source to raise a ValueError instead of an error of the database's own
		// type.
		refusal = true;
		return "model.define(" + concept_name_of(s.concept_obj) + ".new(...)) sets " +
		       repr_text(nb::str(member_of_column(s.concept_obj, s.names[i]).c_str())) + " by a look-up of " +
		       concept_name_of(target) + " from " + s.where_source() + ", whose value(s) match no " +
		       concept_name_of(target) + " row: " + join(shown, ", ") + ". Nothing was loaded. Create those " +
		       concept_name_of(target) + " rows first, or drop them from the source.";
	}
	std::map<std::string, TableColumn> columns = table_columns(s.model, s.concept_obj);
	for (size_t i = 0; i < s.compared; ++i) {
		auto it = columns.find(lower(s.names[i]));
		// Look-ups and rendered SQL are skipped, and so is a name the table does not have, for
		// which there is no type to test.
		if (!s.direct[i] || it == columns.end()) {
			continue;
		}
		const TableColumn &column = it->second;
		std::string bad = bad_cell(s.exprs[i], column);
		std::string head = concept_name_of(s.concept_obj) + "." + s.names[i] + ": ";
		if (s.table_source()) {
			// The literal NULL keeps the query at two columns when no identity is written, so
			// row[1] is the offending cell in both cases.
			std::string id = s.key >= 0 ? s.exprs[s.key] : std::string("NULL");
			nb::object row = fetch_one(
			    con,
			    nb::str(
			        ("SELECT " + id + ", " + s.exprs[i] + " FROM " + s.source + " WHERE " + bad + " LIMIT 1").c_str()));
			if (row.is_none()) {
				continue;
			}
			std::string which = s.key >= 0 && !row[0].is_none() ? "the row with " + s.identity_shown(row[0])
			                                                    : std::string("a row without an identity value");
			return head + "column " + repr_text(nb::str(s.shown[i].c_str())) + " of " + s.where_source() + ", " +
			       which + ", " + fault_text(column, row[1].is_none(), repr_text(row[1])) + "; nothing was loaded";
		}
		// Computes one flag per frame row without a WHERE, so that a flag's position is also the
		// row's position in the frame.
		nb::object flags = con.attr("execute")("SELECT " + bad + " AS bad FROM " + s.source).attr("df")()["bad"];
		nb::object arr = flags.attr("fillna")(false).attr("to_numpy")("dtype"_a = "bool");
		// argmax returns 0 for an array with no true flag, which would blame the first row, so a
		// column without faults has to be skipped first.
		if (!truthy(arr.attr("any")())) {
			continue;
		}
		nb::object pos = arr.attr("argmax")();
		// Reads the cell from the frame itself, so the message shows the value as the user holds
		// it and not as the database converted it.
		nb::object value = s.df()[nb::str(s.shown[i].c_str())].attr("iloc")[pos];
		bool missing = truthy(nb::module_::import_("pandas").attr("isna")(value));
		return head + "frame column " + repr_text(nb::str(s.shown[i].c_str())) + ", " + s.frame_row(pos) + " " +
		       fault_text(column, missing, repr_text(value)) + "; nothing was loaded";
	}
	return std::string();
}

// Runs after the rollback: a better error in place of the database's own, or nothing.
void diagnose_source(const SourceRows &s, const nb::python_error &original) {
	std::string message;
	bool refusal = false;
	// A diagnosis that cannot run leaves the database's own error standing.
	guard_ordinary(
	    [&] {
		    // The rollback took the load's registrations with it.
		    if (!s.table_source() && s.source.rfind("temp_df_", 0) == 0) {
			    // The name is built from the frame's address, so registering the same frame object
			    // again restores the relation that s.source and the stored expressions refer to.
			    register_frame(s.model, s.df());
		    }
		    message = source_fault(s, refusal);
	    },
	    [](nb::python_error &) {});
	if (message.empty()) {
		// Returning normally makes run_atomic rethrow the original error.
		return;
	}
	if (refusal) {
		raise_error(PyExc_ValueError, message);
	}
	raise_named(original, message);
}

// One statement over the source. Where the identity is written and unique in the source, rows of
// stored identities are left out by an anti-join (no conflict handling per row); otherwise the
// insert ignores conflicts, once the identities that repeat are known to repeat whole rows.
void insert_from_source(const SourceRows &s) {
	nb::object con = model_con(s.model);
	std::string body = "SELECT " + join(s.exprs, ", ") + " FROM " + s.source;
	std::string verb = "INSERT OR IGNORE INTO ";
	if (s.key >= 0) {
		const std::string &k = s.exprs[s.key];
		// count skips NULLs on both sides. Identities 1, 2, 2 give 3 against 2 and are not unique;
		// 1, 2, NULL give 2 against 2 and count as unique.
		nb::object unique = fetch_one(
		    con, nb::str(("SELECT count(" + k + ") = count(DISTINCT " + k + ") FROM " + s.source).c_str()))[0];
		if (truthy(unique)) {
			verb = "INSERT INTO ";
			// A row with a NULL identity equals no stored one, so it passes this filter and is
			// left to the table's own constraints.
			body += " WHERE NOT EXISTS (SELECT 1 FROM " + s.table + " AS kelvo_stored WHERE kelvo_stored." +
			        quote_identifier(s.names[s.key]) + " = " + k + ")";
		} else {
			// The inner DISTINCT folds exact repeats into one row, so an identity still counted
			// twice has differing values. (1, 'a'), (1, 'a') leaves one row and passes; adding (1,
			// 'b') leaves two and identity 1 is returned. Without this check INSERT OR IGNORE
			// would silently drop one of the two versions.
			nb::object conflict =
			    fetch_one(con, nb::str(("SELECT c" + std::to_string(s.key) + " FROM (SELECT DISTINCT " +
				                        s.select_list(s.compared) + " FROM " + s.source + ") GROUP BY c" +
				                        std::to_string(s.key) + " HAVING count(*) > 1 LIMIT 1")
				                           .c_str()));
			if (!conflict.is_none()) {
				refuse_conflict(s, conflict[0]);
			}
		}
	}
	run_sql(s.model, verb + s.table + " (" + s.quoted_names() + ") " + body + ";");
}

// A literal row as its fact's place in the define: "fact 2" (or "a literal row").
std::string fact_place(LoadRun *run, nb::handle row) {
	// Works without a current run and for rows the run was not told of; both give the general
	// wording.
	std::optional<size_t> at = run ? run->row_fact(row) : std::nullopt;
	return at ? "fact " + std::to_string(*at) + " of the define" : std::string("a literal row");
}

// Holds the row itself besides its SQL, because LoadRun finds a row's fact by the object's address
// and the row has to stay alive for that.
struct LiteralRow {
	nb::object row;
	std::vector<std::string> names, exprs;
};

// Literal rows of one identity that differ are refused before any is written; exact repeats
// collapse into the first.
void refuse_literal_conflicts(nb::handle concept_obj, const std::vector<LiteralRow> &rows, const std::string &pk) {
	// Identities and values are compared as SQL text and nothing is evaluated. `pk` must already
	// be lower-case, and `rows` must not change while `seen` points into it. Rows that do not
	// write the identity are skipped, as there is nothing to compare them by.
	LoadRun *run = LoadRun::current();
	std::map<std::string, const LiteralRow *> seen;
	for (const LiteralRow &r : rows) {
		auto k = std::find_if(r.names.begin(), r.names.end(), [&](const std::string &n) { return lower(n) == pk; });
		if (k == r.names.end()) {
			continue;
		}
		const std::string &key = r.exprs[k - r.names.begin()];
		auto [it, fresh] = seen.emplace(key, &r);
		if (fresh) {
			continue;
		}
		const LiteralRow &first = *it->second;
		// Maps make the comparison independent of the order in which the two rows list their
		// columns.
		std::map<std::string, std::string> a, b;
		for (size_t i = 0; i < first.names.size(); ++i) {
			a[first.names[i]] = first.exprs[i];
		}
		for (size_t i = 0; i < r.names.size(); ++i) {
			b[r.names[i]] = r.exprs[i];
		}
		if (a == b) {
			continue;
		}
		// The first loop finds a column that the later row adds or changes; the second finds one
		// that it leaves out. For name='A', age=3 followed by name='A' alone, the first loop finds
		// nothing and the second picks age, reported as "3 and no value".
		std::string column;
		for (auto &[n, v] : b) {
			if (!a.count(n) || a[n] != v) {
				column = n;
				break;
			}
		}
		if (column.empty()) {
			for (auto &[n, v] : a) {
				if (!b.count(n)) {
					column = n;
					break;
				}
			}
		}
		auto shown = [&](std::map<std::string, std::string> &m) { return m.count(column) ? m[column] : "no value"; };
		std::optional<size_t> p1 = run ? run->row_fact(first.row) : std::nullopt;
		std::optional<size_t> p2 = run ? run->row_fact(r.row) : std::nullopt;
		// When both places are known they merge into one phrase, "facts 1 and 3 of the define";
		// otherwise each row is described separately.
		std::string places = p1 && p2
		                         ? "facts " + std::to_string(*p1) + " and " + std::to_string(*p2) + " of the define"
		                         : fact_place(run, first.row) + " and " + fact_place(run, r.row);
		raise_error(PyExc_ValueError, concept_name_of(concept_obj) + "." + member_of_column(concept_obj, column) +
		                                  ": " + places + " have the one identity " + *k + "=" + key +
		                                  " but different values: " + shown(a) + " and " + shown(b) +
		                                  "; nothing was loaded");
	}
}

// After a failed VALUES insert: the first literal row with a cell its column cannot hold, or
// without a value its column requires, named by its fact's place.
std::string literal_fault(nb::handle model, nb::handle concept_obj, const std::vector<LiteralRow> &rows) {
	LoadRun *run = LoadRun::current();
	std::map<std::string, TableColumn> columns = table_columns(model, concept_obj);
	nb::object con = model_con(model);
	for (const LiteralRow &r : rows) {
		std::set<std::string> named;
		for (size_t i = 0; i < r.names.size(); ++i) {
			// Collected in lower case to match the keys of table_columns, so the loop below can
			// tell which columns the row leaves out.
			named.insert(lower(r.names[i]));
			auto it = columns.find(lower(r.names[i]));
			if (it == columns.end()) {
				continue;
			}
			// Evaluates the cell's SQL by itself, outside the insert, so a value the column cannot
			// hold shows up as a true flag and not as another error.
			nb::object bad = fetch_one(con, nb::str(("SELECT " + bad_cell(r.exprs[i], it->second)).c_str()))[0];
			if (truthy(bad)) {
				bool missing = truthy(fetch_one(con, nb::str(("SELECT (" + r.exprs[i] + ") IS NULL").c_str()))[0]);
				return concept_name_of(concept_obj) + "." + r.names[i] + ": " + fact_place(run, r.row) + " " +
				       fault_text(it->second, missing, r.exprs[i]) + "; nothing was loaded";
			}
		}
		for (auto &[name, column] : columns) {
			// An omitted column is a fault when it is required and has no default; with a default
			// the database fills it in.
			if (!column.nullable && !column.has_default && !named.count(name)) {
				return concept_name_of(concept_obj) + "." + name + ": " + fact_place(run, r.row) + " " +
				       fault_text(column, true, "") + "; nothing was loaded";
			}
		}
	}
	return std::string();
}

// A failure while diagnosing is swallowed and leaves the message empty, so the caller goes on to
// rethrow the database's error.
void diagnose_literals(nb::handle model, const nb::python_error &original, nb::handle concept_obj,
                       const std::vector<LiteralRow> &rows) {
	std::string message;
	guard_ordinary([&] { message = literal_fault(model, concept_obj, rows); }, [](nb::python_error &) {});
	if (!message.empty()) {
		raise_named(original, message);
	}
}

// A literal look-up that names a target which is not there is refused at the statement, and
// named after the rollback.
std::string checked_literal_lookup(nb::handle lookup) {
	// One field given as None turns the check off, as in checked_lookup: the result may then be
	// NULL without an error.
	for (auto [fk, fv] : nb::borrow<nb::dict>(lookup_fields_of(lookup))) {
		if (fv.is_none()) {
			return lookup_subselect(lookup, nullptr);
		}
	}
	return "coalesce(" + lookup_subselect(lookup, nullptr) + ", error('look-up without target'))";
}

// `lookups[r]` runs parallel to the columns of `rows[r]` without the generated id. Each look-up is
// run again without its error() guard, and the first that yields NULL is reported with the fields
// it was given.
std::string literal_lookup_fault(nb::handle model, nb::handle concept_obj, const std::vector<LiteralRow> &rows,
                                 const std::vector<std::vector<nb::object>> &lookups) {
	LoadRun *run = LoadRun::current();
	for (size_t r = 0; r < rows.size(); ++r) {
		for (size_t i = 0; i < lookups[r].size(); ++i) {
			nb::handle lookup = lookups[r][i];
			if (!lookup.is_valid()) {
				continue;
			}
			if (!fetch_one(model_con(model), nb::str(("SELECT " + lookup_subselect(lookup, nullptr)).c_str()))[0]
			         .is_none()) {
				continue;
			}
			std::vector<std::string> shown;
			for (auto [k, v] : nb::borrow<nb::dict>(lookup_fields_of(lookup))) {
				shown.push_back(text_of(k) + "=" + repr_text(v));
			}
			nb::object target = lookup.attr("concept");
			return "model.define(" + concept_name_of(concept_obj) + ".new(...)) sets " +
			       repr_text(nb::str(member_of_column(concept_obj, rows[r].names[i]).c_str())) + " in " +
			       fact_place(run, rows[r].row) + " to " + concept_name_of(target) + ".lookup(" + join(shown, ", ") +
			       "), which matches no row. Nothing was loaded. Create the target first, or correct the lookup.";
		}
	}
	return std::string();
}

} // namespace

// Builds a scalar sub-select that gives the target's key, or NULL when nothing matches. With a
// source, column fields become correlated conditions, for example (SELECT "id" FROM "country"
// WHERE "code" = src."cc"), evaluated per source row. With a null source every field goes through
// lookup_condition.
std::string lookup_subselect(nb::handle lookup, const std::string *source) {
	nb::object target = lookup.attr("concept");
	std::vector<std::string> conds;
	for (auto [fk, fv] : nb::borrow<nb::dict>(lookup_fields_of(lookup))) {
		std::string lhs = quote_identifier(text_of(fk));
		nb::object w = wrapper_of(fv);
		if (source && w.is_valid()) {
			conds.push_back(lhs + " = " + *source + "." + quote_identifier(text_of(fv.attr("name"))));
		} else {
			conds.push_back(lookup_condition(nb::str(lhs.c_str()), fv));
		}
	}
	return "(SELECT " + quoted_pk(target) + " FROM " + quote_identifier(table_of(target)) + " WHERE " +
	       join(conds, " AND ") + ")";
}

// Works concept by concept. A row that reads a source is written at once by insert_from_source;
// literal rows are gathered first, checked against each other, and then written in one statement
// per column list. No transaction is opened here, so undoing earlier inserts after a failure is up
// to the caller, such as run_atomic.
void execute_concept_insertions(nb::handle model, nb::handle concept_df, nb::handle concept_literal_rows) {
	LoadRun *run = LoadRun::current();
	for (auto [concept_obj, rows] : nb::borrow<nb::dict>(concept_literal_rows)) {
		std::string table = quote_identifier(table_of(concept_obj));
		nb::object shared = nb::borrow<nb::dict>(concept_df).get(concept_obj, nb::none());
		bool has_id = has_writable_id_column(model, concept_obj.attr("table_name"));
		std::string pk = lower(text_of(get_pk_column(concept_obj)));
		std::vector<std::string> group_order;
		std::map<std::string, std::vector<LiteralRow>> groups;
		std::map<std::string, std::vector<std::vector<nb::object>>> group_lookups;
		std::vector<LiteralRow> literal_rows;
		for (nb::handle row : rows) {
			nb::object wrapper = run ? run->row_wrapper(row) : nb::object();
			// A wrapper recorded for the row itself wins. The concept's shared frame is used for a
			// row that reads from it, or for every row when there is no current run; during a run
			// a purely literal row must not take it, or it would be selected once per frame row.
			if (!wrapper.is_valid() && truthy(shared) && (!run || reads_a_source(row))) {
				wrapper = shared;
			}
			if (wrapper.is_valid() && truthy(wrapper)) {
				SourceRows s;
				s.model = nb::borrow(model);
				s.concept_obj = nb::borrow(concept_obj);
				s.wrapper = wrapper;
				s.table = table;
				s.source = wrapper_source(model, wrapper);
				for (auto [k, v] : nb::borrow<nb::dict>(row)) {
					s.names.push_back(text_of(k));
					bool direct = false;
					nb::object lookup;
					if (lookup_fields_of(v).is_valid()) {
						s.exprs.push_back(checked_lookup(v, s.source));
						s.shown.push_back(text_of(k));
						lookup = nb::borrow(v);
					} else if (is_rendered_sql(v)) {
						s.exprs.push_back(text_of(v));
						s.shown.push_back(text_of(k));
					} else {
						// Any other text names a column of the source: it is never spliced as SQL.
						nb::object w = wrapper_of(v);
						std::string frame_col = text_of(w.is_valid() ? v.attr("name") : v);
						s.exprs.push_back(s.source + "." + quote_identifier(frame_col));
						s.shown.push_back(frame_col);
						direct = true;
					}
					s.direct.push_back(direct);
					s.lookups.push_back(lookup);
					// Matched without regard to case, because a row may spell the identity column
					// differently from the schema.
					if (lower(s.names.back()) == pk) {
						s.key = static_cast<int>(s.names.size()) - 1;
					}
				}
				// Has to be taken before the id is appended, so that the generated values stay out
				// of the conflict checks.
				s.compared = s.names.size();
				if (has_id && !names_id(s.names)) {
					s.names.push_back("id");
					s.exprs.push_back("uuid()");
				}
				try {
					insert_from_source(s);
				} catch (nb::python_error &e) {
					// Limited to database errors: the ValueError from refuse_conflict already says
					// what is wrong. The search for the cause is stored and not run here, because
					// it queries the connection and has to wait for the rollback. `s` is copied
					// into the closure, as the local one is gone by then.
					if (run && e.matches(module_attr("duckdb", "Error").ptr())) {
						run->set_diagnosis([s, original = e] { diagnose_source(s, original); });
					}
					throw;
				}
				continue;
			}
			LiteralRow lit;
			lit.row = nb::borrow(row);
			std::vector<nb::object> lookups;
			for (auto [k, v] : nb::borrow<nb::dict>(row)) {
				lit.names.push_back(text_of(k));
				bool is_lookup = lookup_fields_of(v).is_valid();
				lit.exprs.push_back(is_lookup ? checked_literal_lookup(v) : text_of(v));
				// An invalid object fills the slot of a plain value, so positions keep matching
				// lit.names.
				lookups.push_back(is_lookup ? nb::borrow(v) : nb::object());
			}
			// Copied before the id is added, so refuse_literal_conflicts does not compare
			// generated ids.
			literal_rows.push_back(lit);
			if (has_id && !names_id(lit.names)) {
				lit.names.push_back("id");
				lit.exprs.push_back("uuid()");
			}
			std::vector<std::string> quoted;
			for (const std::string &n : lit.names) {
				quoted.push_back(quote_identifier(n));
			}
			// Serves both as the group's key and as the column list of its INSERT. Rows that list
			// the same columns in another order form a group of their own, which keeps each VALUES
			// tuple aligned with the list.
			std::string key = join(quoted, ", ");
			if (!groups.count(key)) {
				// The map iterates in sorted order, so the order in which the groups first
				// appeared is kept here and used for writing.
				group_order.push_back(key);
			}
			groups[key].push_back(std::move(lit));
			group_lookups[key].push_back(std::move(lookups));
		}
		// Comes before the literal inserts because OR IGNORE would otherwise keep one of two
		// conflicting rows without a word.
		refuse_literal_conflicts(concept_obj, literal_rows, pk);
		for (const std::string &key : group_order) {
			std::vector<std::string> values;
			for (const LiteralRow &r : groups[key]) {
				values.push_back("(" + join(r.exprs, ", ") + ")");
			}
			try {
				run_sql(model, "INSERT OR IGNORE INTO " + table + " (" + key + ") VALUES " + join(values, ", ") + ";");
			} catch (nb::python_error &e) {
				if (run && e.matches(module_attr("duckdb", "Error").ptr())) {
					// Captures copies and owned references, since the diagnosis runs after this
					// function has been left.
					run->set_diagnosis([model = nb::borrow(model), cobj = nb::borrow(concept_obj), group = groups[key],
					                    lookups = group_lookups[key], original = e] {
						std::string refused;
						guard_ordinary([&] { refused = literal_lookup_fault(model, cobj, group, lookups); },
						               [](nb::python_error &) {});
						// Raised outside the guard, which would swallow it. Look-ups are tried
						// first because evaluating their guarded SQL in literal_fault would fail
						// again before it could name a cell.
						if (!refused.empty()) {
							raise_error(PyExc_ValueError, refused);
						}
						diagnose_literals(model, original, cobj, group);
					});
				}
				throw;
			}
		}
	}
}

void bind_concept_insertions(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.loader_helpers");
	m.def(
	    "_execute_concept_insertions",
	    [](nb::handle model, nb::handle concept_df, nb::handle rows) {
		    execute_concept_insertions(model, concept_df, rows);
	    },
	    "model"_a, "concept_df"_a, "concept_literal_rows"_a);
}

} // namespace kelvo
