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
#include "kelvo/state/model_state.hpp"

#include <algorithm>
#include <map>
#include <vector>

namespace kelvo {

namespace {

std::string join(const std::vector<std::string> &parts, const char *sep) {
	std::string out;
	for (size_t i = 0; i < parts.size(); ++i) {
		out += (i ? sep : "") + parts[i];
	}
	return out;
}

// Whether a row names a frame column or a frame-keyed look-up: only such a row reads a source.
bool reads_a_source(nb::handle row) {
	for (auto [k, v] : nb::borrow<nb::dict>(row)) {
		nb::object lv = first_lookup_value(v);
		if (lv.is_valid()) {
			for (auto [fk, fv] : nb::borrow<nb::dict>(lookup_fields_of(v))) {
				if (wrapper_of(fv).is_valid()) {
					return true;
				}
			}
			continue;
		}
		if (nb::isinstance<nb::str>(v) && !is_rendered_sql(v)) {
			return true;
		}
		if (wrapper_of(v).is_valid()) {
			return true;
		}
	}
	return false;
}

bool names_id(const std::vector<std::string> &cols) {
	return std::any_of(cols.begin(), cols.end(), [](const std::string &c) {
		std::string lower = c;
		std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
		return lower == "\"id\"";
	});
}

// After a failed frame insert: the first row whose cell breaks its column (a value of another
// type, or none where one is required), named by concept, member, column, value and row.
std::string frame_insert_fault(nb::handle model, nb::handle concept_obj, nb::handle df,
                               const std::vector<std::pair<std::string, std::string>> &columns) {
	nb::object con = model_con(model);
	// The rollback took the view with it.
	std::string source = register_frame(model, df);
	for (const auto &[member, frame_col] : columns) {
		nb::object info = fetch_all(con,
		                            nb::str("SELECT data_type, is_nullable FROM duckdb_columns() WHERE table_name = ? "
		                                    "AND column_name = ? AND database_name = current_database() AND "
		                                    "schema_name = current_schema()"),
		                            nb::make_tuple(concept_obj.attr("table_name"), nb::str(member.c_str())));
		if (nb::len(info) == 0) {
			continue;
		}
		std::string type = text_of(info[0][0]);
		validate_sql_type_name(info[0][0]);
		bool nullable = nb::cast<bool>(info[0][1]);
		std::string v = source + "." + quote_identifier(frame_col);
		std::string bad = "(" + v + " IS NOT NULL AND TRY_CAST(" + v + " AS " + type + ") IS NULL)" +
		                  (nullable ? std::string() : " OR " + v + " IS NULL");
		// The scan keeps the frame's order, so the k-th flag is the k-th row's.
		nb::object flags = con.attr("execute")("SELECT " + bad + " AS bad FROM " + source).attr("df")()["bad"];
		nb::object arr = flags.attr("fillna")(false).attr("to_numpy")("dtype"_a = "bool");
		if (!truthy(arr.attr("any")())) {
			continue;
		}
		nb::object pos = arr.attr("argmax")();
		nb::object value = df[nb::str(frame_col.c_str())].attr("iloc")[pos];
		bool missing = truthy(nb::module_::import_("pandas").attr("isna")(value));
		return concept_name_of(concept_obj) + "." + member + ": frame column " + repr_text(nb::str(frame_col.c_str())) +
		       ", row " + text_of(pos) + " (index " + repr_text(nb::object(df.attr("index").attr("tolist")())[pos]) +
		       ") " +
		       (missing ? std::string("has no value, and the column requires one")
		                : "holds " + repr_text(value) + ", which is no " + type) +
		       "; nothing was loaded";
	}
	return std::string();
}

// After a failed frame insert: the first row whose cell breaks its column (a value of another
// type, or none where one is required), named by concept, member, column, value and row.
void diagnose_frame_insert(nb::handle model, const nb::python_error &original, nb::handle concept_obj, nb::handle df,
                           const std::vector<std::pair<std::string, std::string>> &columns) {
	std::string message;
	// A diagnosis that cannot run leaves the database's own error standing.
	guard_ordinary([&] { message = frame_insert_fault(model, concept_obj, df, columns); }, [](nb::python_error &) {});
	if (!message.empty()) {
		raise_named(original, message);
	}
}

} // namespace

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

void execute_concept_insertions(nb::handle model, nb::handle concept_df, nb::handle concept_literal_rows) {
	LoadRun *run = LoadRun::current();
	for (auto [concept_obj, rows] : nb::borrow<nb::dict>(concept_literal_rows)) {
		std::string table = quote_identifier(table_of(concept_obj));
		nb::object shared = nb::borrow<nb::dict>(concept_df).get(concept_obj, nb::none());
		bool has_id = has_writable_id_column(model, concept_obj.attr("table_name"));
		std::vector<std::string> group_order;
		std::map<std::string, std::vector<std::string>> groups;
		std::map<std::string, std::string> group_cols;
		for (nb::handle row : rows) {
			nb::object wrapper = run ? run->row_wrapper(row) : nb::object();
			if (!wrapper.is_valid() && truthy(shared) && (!run || reads_a_source(row))) {
				wrapper = shared;
			}
			std::vector<std::string> cols, exprs;
			if (wrapper.is_valid() && truthy(wrapper)) {
				std::string source = wrapper_source(model, wrapper);
				std::vector<std::pair<std::string, std::string>> direct;
				for (auto [k, v] : nb::borrow<nb::dict>(row)) {
					cols.push_back(quote_identifier(text_of(k)));
					if (lookup_fields_of(v).is_valid()) {
						exprs.push_back(lookup_subselect(v, &source));
					} else if (is_rendered_sql(v)) {
						exprs.push_back(text_of(v));
					} else {
						// Any other text names a column of the source: it is never spliced as SQL.
						nb::object w = wrapper_of(v);
						std::string frame_col = text_of(w.is_valid() ? v.attr("name") : v);
						exprs.push_back(source + "." + quote_identifier(frame_col));
						direct.emplace_back(text_of(k), frame_col);
					}
				}
				if (has_id && !names_id(cols)) {
					cols.push_back("\"id\"");
					exprs.push_back("uuid()");
				}
				try {
					run_sql(model, "INSERT OR IGNORE INTO " + table + " (" + join(cols, ", ") + ") SELECT " +
					                   join(exprs, ", ") + " FROM " + source + ";");
				} catch (nb::python_error &e) {
					if (run && !is_table_wrapper(wrapper) && e.matches(module_attr("duckdb", "Error").ptr())) {
						nb::object df = wrapper.attr("df"), cobj = nb::borrow(concept_obj);
						run->set_diagnosis([model = nb::borrow(model), original = e, cobj, df, direct] {
							diagnose_frame_insert(model, original, cobj, df, direct);
						});
					}
					throw;
				}
				continue;
			}
			for (auto [k, v] : nb::borrow<nb::dict>(row)) {
				cols.push_back(quote_identifier(text_of(k)));
				exprs.push_back(lookup_fields_of(v).is_valid() ? lookup_subselect(v, nullptr) : text_of(v));
			}
			if (has_id && !names_id(cols)) {
				cols.push_back("\"id\"");
				exprs.push_back("uuid()");
			}
			std::string key = join(cols, ", ");
			if (!groups.count(key)) {
				group_order.push_back(key);
			}
			groups[key].push_back("(" + join(exprs, ", ") + ")");
		}
		for (const std::string &key : group_order) {
			run_sql(model, "INSERT OR IGNORE INTO " + table + " (" + key + ") VALUES " + join(groups[key], ", ") + ";");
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
