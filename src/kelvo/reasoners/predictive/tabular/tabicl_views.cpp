// The views the tabular model sees, and the one model call over them. Results find their source
// rows again through a row id computed once in the data view: the extension returns only the
// listed features, and the order of its rows is no promise.
#include "kelvo/common/core/arrow_stream.hpp"
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/interrupts.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/database/connection/model_connection.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/reasoners/predictive/features/flatten.hpp"
#include "kelvo/reasoners/predictive/tabular/tabicl.hpp"
#include "kelvo/reasoners/predictive/tabular/tabicl_frames.hpp"

#include <bit>
#include <cmath>
#include <map>

namespace kelvo::tabicl {

namespace {

// Names come back in the view's column order, which build_data_view carries over into the order of
// the features.
std::vector<std::string> described_columns(nb::handle con, const std::string &view) {
	std::vector<std::string> names;
	for (nb::handle row : fetch_all(con, "DESCRIBE " + quote_identifier(view) + ";")) {
		names.push_back(text_of(row[0]));
	}
	return names;
}

// None becomes an empty optional, which run_tabfm takes as the request to create that view itself.
std::optional<std::string> optional_text(nb::handle value) {
	return value.is_none() ? std::nullopt : std::optional<std::string>(text_of(value));
}

// The call's rows as a frame. Read as Arrow: the class maps stay one Arrow column, never a dict a
// row, and every other column converts as DuckDB converts it.
nb::object call_frame(nb::handle con, nb::handle table) {
	// Reading the relation executes it, so the conversion runs inside the interruptible wrapper
	// together with the connection it uses.
	auto frame_of = [&](nb::handle arrow) {
		return interruptible(con, [&] { return frame_of_result(con, con.attr("from_arrow")(arrow)); });
	};
	nb::list columns = table.attr("column_names");
	nb::str proba("proba");
	// A result without a proba column, as a regression call gives, needs no special handling and
	// is converted whole.
	if (!contains(columns, proba)) {
		return frame_of(table);
	}
	nb::object maps = table.attr("column")(proba);
	nb::object frame = frame_of(table.attr("drop_columns")(names({"proba"})));
	// Both hold the default index of the same rows, so the column lines up by position.
	nb::object series = new_series(pandas().attr("arrays").attr("ArrowExtensionArray")(maps));
	// The column goes back to the index it had in the Arrow table, so the frame's column order
	// does not depend on the detour.
	frame.attr("insert")(columns.attr("index")(proba), proba, series);
	return frame;
}

void refuse_unlabeled(const std::string &target_col) {
	raise_error(PyExc_ValueError, "TabICL: '" + target_col +
	                                  "' has no non-NULL (labeled) rows to train on -- label at least one row "
	                                  "before calling predict()/autocomplete()/etc.");
}

// The refusal the stand-in's rows met, raised here: raised by the statement, it would have aborted
// the caller's transaction. The result without its refusal column.
nb::object raise_refusal(nb::handle result) {
	// The first refusal that is present is raised with its own text. Without one the column has
	// done its work and is dropped.
	nb::object refusals = present_values(result["__tabfm_error"]);
	if (nb::len(refusals) > 0) {
		raise_error(module_attr("duckdb", "InvalidInputException"), text_of(refusals.attr("iloc")[0]));
	}
	return columns_dropped(result, names({"__tabfm_error"}));
}

// The model call over the data view's labeled rows and all its rows, as one statement: the view is
// evaluated once, into a materialised CTE of the name the snapshot table would have, and the
// rows' keys and the count of labeled rows come back with the call's rows, in their order.
// Within that one evaluation a row id names one row, so its key needs no DISTINCT.
nb::object call_over_one_evaluation(TabICL &self, const std::string &data_view, const std::string &pk_col,
                                    const std::string &target_col, const std::vector<std::string> &feature_cols,
                                    std::optional<std::int64_t> context_rows) {
	nb::object con = self.con();
	// The names derive from the data view: for v they are vesk_tabicl_call_v and the same with
	// _train and _test. CallSnapshot builds the same names for the other path through run_tabfm.
	const std::string snap = "vesk_tabicl_call_" + data_view, train = snap + "_train", test = snap + "_test";
	const std::string q_snap = quote_identifier(snap), q_target = quote_identifier(target_col);
	const std::string q_rowid = quote_identifier(kRowId), q_pk = quote_identifier(pk_col);
	// The training CTE keeps rows with a target; the test CTE keeps all rows but loses the target
	// column. The call's rows are numbered before the key join, because a join promises no order,
	// and the final ORDER BY restores it. The key and the labeled count travel under internal
	// names, so neither meets a name the call returns.
	const std::string sql =
	    "WITH " + q_snap + " AS MATERIALIZED (SELECT * FROM " + quote_identifier(data_view) + "), " +
	    quote_identifier(train) + " AS (SELECT * FROM " + q_snap + " WHERE " + q_target + " IS NOT NULL), " +
	    quote_identifier(test) + " AS (SELECT * EXCLUDE (" + q_target + ") FROM " + q_snap +
	    "), __tabicl_call AS (SELECT *, row_number() OVER () AS __tabicl_order FROM (" +
	    tabfm_call_sql(self, train, target_col, test, feature_cols, context_rows, true) +
	    ")) SELECT c.* EXCLUDE (__tabicl_order), k." + q_pk + " AS __tabicl_pk, (SELECT count(*) FROM " +
	    quote_identifier(train) + ") AS __tabicl_labeled FROM __tabicl_call AS c LEFT JOIN (SELECT " + q_rowid + ", " +
	    q_pk + " FROM " + q_snap + ") AS k ON c." + q_rowid + " = k." + q_rowid + " ORDER BY c.__tabicl_order";
	nb::object result;
	{
		// The call and the read of its rows are one unit of the connection.
		StatementHold hold(con);
		result = call_frame(con, fetch_arrow(con, sql));
	}
	// Without rows the data view is empty, so it has no labeled row either.
	if (nb::len(result) == 0 || nb::cast<long long>(nb::object(result["__tabicl_labeled"]).attr("iloc")[0]) == 0) {
		// The count comes back as a column repeated on the rows, so this refusal follows the call
		// instead of costing a separate query before it.
		refuse_unlabeled(target_col);
	}
	// Refusals are raised before the helper columns go. The key already stands in its own column,
	// so the row id is no longer needed.
	result = columns_dropped(raise_refusal(result), names({kRowId, "__tabicl_labeled"}));
	return columns_renamed(result, renamed("__tabicl_pk", pk_col));
}

} // namespace

// Flattens the per-row class maps into parallel lists: cls and value take an item per map entry,
// offsets the running entry count after a row, and present whether the row had a map. From Arrow,
// rows {a: 0.7, b: 0.3} and {a: 0.2, b: 0.8} give classes a, b, cls 0, 1, 0, 1 and added offsets
// 2, 4. A frame without the column gives the empty result.
ClassMaps class_maps(nb::handle frame, const std::string &column) {
	ClassMaps out;
	nb::str name = py_text(column);
	if (!contains(frame_columns(frame), name)) {
		return out;
	}
	nb::object series = frame[name];
	if (nb::isinstance(series.attr("dtype"), pandas().attr("ArrowDtype"))) {
		nb::object column = series.attr("array").attr("__arrow_array__")();
		arrow::Stream chunks(column);
		// A class's place among the classes, in the order the entries first name them: by value for
		// the keys read here, by the data library's objects for any other type.
		std::map<std::string, size_t> text_class;
		std::map<int64_t, size_t> whole_class;
		std::map<uint64_t, size_t> real_class; // by their bits, as the data library tells reals apart
		nb::dict object_class;
		nb::list objects;  // the keys of another type, every chunk's in turn
		size_t before = 0; // of `objects`, the entries of the chunks read so far
		// The candidate place is the current number of classes, and emplace ignores it when the
		// key is known. A new key is then appended to classes and texts, so its place is its index
		// in both.
		auto place = [&](auto &known, auto key, auto make) {
			auto [at, added] = known.emplace(key, out.classes.size());
			if (added) {
				out.classes.push_back(make(key));
				out.texts.push_back(text_of(out.classes.back()));
			}
			return at->second;
		};
		while (chunks.next()) {
			arrow::Values maps(chunks.schema(), chunks.current());
			arrow::Values keys = maps.keys(), items = maps.items();
			// The code below asks for the first and the last row of the chunk; with no rows,
			// size() - 1 would wrap around to a huge index.
			if (maps.size() == 0) {
				continue;
			}
			bool plain = keys.is_text() || keys.is_whole() || keys.is_real() || keys.layout() == arrow::Layout::Boolean;
			// Keys of other types are converted to Python objects once for the whole column, at
			// the first non-empty chunk, and not again for later chunks.
			if (!plain && objects.size() == 0) {
				objects = nb::borrow<nb::list>(column.attr("combine_chunks")().attr("keys").attr("to_pylist")());
			}
			// A chunk's entries need not start at zero, while objects is indexed from the start of
			// the column. With first 4 and before 10, entry 6 of this chunk is objects[12].
			size_t first = maps.entry_begin(0);
			for (size_t r = 0; r < maps.size(); ++r) {
				for (size_t e = maps.entry_begin(r), end = maps.entry_end(r); e < end; ++e) {
					size_t at = 0;
					if (keys.is_text()) {
						at = place(text_class, std::string(keys.text(e)),
						           [](const std::string &k) { return py_text(k); });
					} else if (keys.is_whole()) {
						at = place(whole_class, keys.integer(e), [](int64_t k) { return nb::int_(k); });
					} else if (keys.is_real()) {
						double k = keys.real(e);
						// A map ordered by doubles would break on NaN, which compares false with
						// everything; the bit pattern gives a proper order. It also keeps 0.0 and
						// -0.0 as two classes.
						at = place(real_class, std::bit_cast<uint64_t>(k), [k](uint64_t) { return nb::float_(k); });
					} else if (!plain) {
						nb::handle key = objects[before + e - first];
						// Keys of other types are matched by Python's hash and equality, so they
						// have to be hashable.
						if (!object_class.contains(key)) {
							object_class[key] = nb::int_(out.classes.size());
							out.classes.push_back(nb::borrow(key));
							out.texts.push_back(text_of(key));
						}
						at = nb::cast<size_t>(object_class[key]);
					} else {
						// Booleans share the map of the whole numbers as 0 and 1, which cannot mix
						// because a column has one key type. The class itself is made a Python
						// bool, so it does not turn into an int.
						at = place(whole_class, int64_t(keys.boolean(e)), [](int64_t k) { return nb::bool_(k != 0); });
					}
					out.cls.push_back(at);
					// A NULL score becomes NaN and keeps its entry, so value stays as long as cls;
					// whole-number scores are widened to double.
					out.value.push_back(items.null(e)      ? std::nan("")
					                    : items.is_whole() ? double(items.integer(e))
					                                       : items.real(e));
				}
				// A NULL row gets its offset and flag like the others, so item r of present still
				// describes row r of the frame.
				out.offsets.push_back(out.cls.size());
				out.present.push_back(!maps.null(r));
			}
			before += maps.entry_end(maps.size() - 1) - first;
		}
		return out;
	}
	// A column that is not Arrow-backed holds Python objects. Here each entry gets a place of its
	// own, repeated labels included: two rows with a and b give classes a, b, a, b. The length of
	// classes is thus no count of distinct labels on this path.
	for (nb::handle row : list_of(series)) {
		// A value that is not a dict, such as None, adds no entries and is marked absent.
		bool is_map = PyDict_Check(row.ptr());
		if (is_map) {
			for (auto [key, value] : nb::borrow<nb::dict>(row)) {
				out.cls.push_back(out.classes.size());
				out.classes.push_back(nb::borrow(key));
				out.texts.push_back(text_of(key));
				out.value.push_back(nb::cast<double>(nb::float_(value)));
			}
		}
		out.offsets.push_back(out.cls.size());
		out.present.push_back(is_map);
	}
	return out;
}

// Ranking by the hash of the identity instead of by scan order lets separate evaluations over the
// same rows give a key the same number, as long as hashes do not tie. Adding or removing rows
// shifts the numbers, so ids from before such a change must not be reused.
std::string rowid_select(const std::string &identity_sql) {
	return "ROW_NUMBER() OVER (ORDER BY hash(" + identity_sql + ")) AS " + quote_identifier(kRowId);
}

std::string default_train_view_name(const std::string &data_view) {
	return data_view + "_train";
}

// This is a view, not a copy: labels or features that change later show up the next time it is
// read.
void create_train_view(nb::handle con, const std::string &data_view, const std::string &target_col,
                       const std::string &train_view) {
	run_statement(con, "CREATE OR REPLACE VIEW " + quote_identifier(train_view) + " AS SELECT * FROM " +
	                       quote_identifier(data_view) + " WHERE " + quote_identifier(target_col) + " IS NOT NULL;");
}

// build_flatten_view creates the view under this name and build_data_view reads it, so the first
// has to have run before the second.
std::string flatten_view_name(const TabICL &self) {
	return "vesk_tabicl_flat_" + self.tabicl_name;
}

std::string build_flatten_view(TabICL &self, nb::handle root) {
	// The schema is checked before any SQL is created, and the reasons are joined into one error
	// instead of being reported singly.
	std::vector<std::string> reasons = flatten::check_flatten_supported(
	    self.model, root, self.max_depth, self.cutoff_col, self.child_time_cols, self.windows);
	if (!reasons.empty()) {
		flatten::raise_flatten_error(concept_name_text(root) + " can't be flattened for TabICL (" +
		                             joined(reasons, "; ") + "); use the GNN estimator for this schema instead.");
	}
	std::string name = flatten_view_name(self);
	flatten::create_flatten_view(self.model, root, name, self.max_depth, self.max_columns, self.categorical_topk,
	                             self.min_category_share, self.cutoff_col, self.child_time_cols, self.windows);
	return name;
}

// Joins the flattened features with the labels into one view that holds labeled and unlabeled rows
// side by side; a NULL target is what tells them apart from here on. The label frame is read by
// position: key first, target second.
DataView build_data_view(TabICL &self, nb::handle root, const std::string &target_col, nb::handle labels,
                         const std::string &view_name) {
	nb::object con = self.con();
	std::string pk_col = flatten::pk_column(root);
	std::string q_flat = quote_identifier(flatten_view_name(self)), q_view = quote_identifier(view_name);
	std::string q_pk = quote_identifier(pk_col), q_target = quote_identifier(target_col);
	nb::object columns = frame_columns(labels);
	std::string label_key = text_of(columns[0]), label_target = text_of(columns[1]);

	// The labels are copied into a table because the view created below outlives this call, and a
	// view over the registered frame would depend on that registration.
	std::string labels_table = "vesk_tabicl_labels_" + self.tabicl_name;
	run_with_frame(con, labels_table + "_reg", labels,
	               "CREATE OR REPLACE TABLE " + quote_identifier(labels_table) + " AS SELECT * FROM " +
	                   quote_identifier(labels_table + "_reg") + ";");

	nb::object members = concept_members(root);
	nb::str target_key = py_text(target_col);
	// A target declared on the concept may be stored under another column name. That stored name
	// is what has to be kept out of the features; a target that is not a member, or has no column,
	// falls back to its own name.
	nb::object member = contains(members, target_key) ? nb::object(members[target_key]) : nb::none();
	std::string physical = member.is_none() ? "" : flatten::column_of(member);
	if (physical.empty()) {
		physical = target_col;
	}
	std::string exclusion;
	// EXCLUDE is written only when the flattened view has the column, since DuckDB rejects
	// excluding a column that does not exist. Left in, the stored target would reach the model as
	// a feature.
	for (const std::string &name : described_columns(con, flatten_view_name(self))) {
		if (name == physical) {
			exclusion = " EXCLUDE (" + quote_identifier(physical) + ")";
		}
	}
	std::string join_addition, select_addition;
	// A label history adds its own joins and select columns, written against the aliases flat and
	// label_history. The base query below must therefore keep the alias flat.
	if (!self.label_history.is_none()) {
		nb::tuple parts =
		    flatten::label_history_join_clauses_and_columns(self.model, root, self.label_history, py_text(target_col),
			                                                self.cutoff_col, py_text("flat"), py_text("label_history"));
		join_addition = "\n            " + joined(string_list(parts[0]), "\n            ");
		select_addition = ",\n                   " + joined(string_list(parts[1]), ",\n                   ");
	}
	// The LEFT JOIN keeps entities without a label, with NULL as target; an inner join would leave
	// nothing to predict. The row id is computed here from the key, beside the features.
	std::string sql = "\n            CREATE OR REPLACE VIEW " + q_view + " AS\n            SELECT flat.*" + exclusion +
	                  ", " + rowid_select("flat." + q_pk) + ",\n                   lbl." +
	                  quote_identifier(label_target) + " AS " + q_target + select_addition + "\n            FROM " +
	                  q_flat + " AS flat\n            LEFT JOIN " + quote_identifier(labels_table) +
	                  " AS lbl\n                ON flat." + q_pk + " = lbl." + quote_identifier(label_key) +
	                  join_addition + ";\n            ";
	run_statement(con, sql);

	DataView out{pk_col, {}};
	// The features are read back from the finished view, so columns added by the label history are
	// included. What is left out is the key, the target and the row id.
	for (const std::string &name : described_columns(con, view_name)) {
		if (name != pk_col && name != target_col && name != kRowId) {
			out.feature_cols.push_back(name);
		}
	}
	return out;
}

// Only an unset context_rows is refused: a given number passes whatever the count of labeled rows,
// and a count equal to the limit passes too.
void check_context_rows_guard(long long labeled_rows, std::optional<std::int64_t> context_rows) {
	if (!context_rows && labeled_rows > kMaxUncappedContextRows) {
		raise_error(PyExc_ValueError,
		            "TabICL: " + std::to_string(labeled_rows) +
		                " labeled training rows with context_rows unset -- tabicl-v2's in-context window is not "
		                "designed for a set this large in one call. Pass context_rows=<N> to sample down to N rows, "
		                "or use predict_ensemble() for chunked coverage across the full labeled set.");
	}
}

// Builds the text of one classify or regress call and runs nothing. The views are passed by name,
// so they must exist, or be CTEs of the surrounding statement, when the text is executed.
std::string tabfm_call_sql(const TabICL &self, const std::string &train_view, const std::string &target_col,
                           const std::string &test_view, const std::vector<std::string> &feature_cols,
                           std::optional<std::int64_t> context_rows, bool refusals) {
	// The options are written as text because the values of a MAP share one type: seed 42 with 500
	// context rows gives MAP {'seed': '42', 'context_rows': '500'}.
	std::vector<std::string> options{"'seed': '" + std::to_string(self.seed) + "'"};
	if (context_rows) {
		options.push_back("'context_rows': '" + std::to_string(*context_rows) + "'");
	}
	std::vector<std::string> features;
	for (const std::string &name : feature_cols) {
		features.push_back("'" + single_quoted(name) + "'");
	}
	// The row id has to be listed among the features to come back with the predictions; without it
	// they could not be matched to their keys.
	features.push_back(std::string("'") + kRowId + "'");
	return "SELECT " + quote_identifier(kRowId) + ", yhat, yhat_score" + (self.classification() ? ", proba" : "") +
	       (refusals ? ", __tabfm_error" : "") + " FROM " +
	       (self.classification() ? "tabfm_classify" : "tabfm_regress") + "('" + train_view + "', '" +
	       single_quoted(target_col) + "', test := '" + test_view + "', model := '" + single_quoted(self.tabfm_model) +
	       "', features := [" + joined(features, ", ") + "], opts := MAP {" + joined(options, ", ") + "})";
}

nb::object run_tabfm(TabICL &self, const std::string &data_view, const std::string &pk_col,
                     const std::string &target_col, const std::vector<std::string> &feature_cols,
                     std::optional<std::int64_t> context_rows, std::optional<std::string> test_view,
                     std::optional<std::string> train_view) {
	nb::object con = self.con();
	bool own_train = !train_view, own_test = !test_view;
	std::string q_target = quote_identifier(target_col);
	if (own_train) {
		train_view = default_train_view_name(data_view);
		create_train_view(con, data_view, target_col, *train_view);
	}
	// The test view hides the target from the model but keeps the labeled rows, so they receive
	// predictions as well.
	if (own_test) {
		test_view = data_view + "_test";
		run_statement(con, "CREATE OR REPLACE VIEW " + quote_identifier(*test_view) + " AS SELECT * EXCLUDE (" +
		                       q_target + ") FROM " + quote_identifier(data_view) + ";");
	}
	// The stand-in's macros are temporary: a rollback since the load would have dropped them.
	std::optional<bool> standin;
	if (own_train && own_test) {
		standin = prepare_tabfm_macros(self.model);
		// The single statement returns the key beside the call's own columns, so a key with one of
		// these names would appear twice. Such a key takes the snapshot path.
		const bool key_taken = pk_col == kRowId || pk_col == "yhat" || pk_col == "yhat_score" || pk_col == "proba" ||
		                       pk_col == "__tabfm_error";
		if (*standin && !key_taken) {
			return call_over_one_evaluation(self, data_view, pk_col, target_col, feature_cols, context_rows);
		}
	}
	// The call reads one evaluation of the data view: its rollups run once, into a temporary table
	// the call owns and drops, which its own training and test rows are read from. The views above
	// stay as the user reads them.
	CallSnapshot snapshot(con, own_train || own_test ? std::optional<std::string>(data_view) : std::nullopt);
	// A view supplied by the caller is read as it is; the ones created here are replaced by views
	// over the snapshot table.
	std::string call_train = own_train ? snapshot.view(target_col, true) : *train_view;
	std::string call_test = own_test ? snapshot.view(target_col, false) : *test_view;
	std::string q_train = quote_identifier(call_train);
	// Counting before the call gives the clear refusal without running the model. With an own
	// training view the snapshot table is counted, so the labeled rows counted are those the call
	// will see.
	nb::object count = fetch_one(con, own_train ? "SELECT COUNT(*) FROM " + quote_identifier(snapshot.table) +
	                                                  " WHERE " + q_target + " IS NOT NULL;"
	                                            : "SELECT COUNT(*) FROM " + q_train + ";");
	if (nb::cast<long long>(count[0]) == 0) {
		refuse_unlabeled(target_col);
	}
	// The macros were already prepared above if both views are this method's own; with a supplied
	// view they are prepared here, after the check for labeled rows.
	if (!standin) {
		standin = prepare_tabfm_macros(self.model);
	}
	nb::object result;
	{
		// The call and the read of its rows are one unit of the connection.
		StatementHold hold(con);
		result = call_frame(con, fetch_arrow(con, tabfm_call_sql(self, call_train, target_col, call_test, feature_cols,
		                                                         context_rows, *standin)));
	}
	if (*standin) {
		result = raise_refusal(result);
	}
	// The keys come from the same snapshot as the call when there is one, so row ids and keys stem
	// from a single evaluation of the data view.
	std::string ids_source = snapshot.active() ? snapshot.table : data_view;
	nb::object ids = fetch_df(con, "SELECT DISTINCT " + quote_identifier(kRowId) + ", " + quote_identifier(pk_col) +
	                                   " FROM " + quote_identifier(ids_source) + ";");
	// The left merge keeps the call's rows in their order, and the row id is dropped once it has
	// brought in the key.
	return columns_dropped(merged_on(result, ids, nb::str(kRowId), "left"), names({kRowId}));
}

// Without a data view the object stays empty: table remains blank, nothing is created and the
// destructor has nothing to drop. Otherwise the view's rows are copied, so its rollups are not
// computed again for each read.
CallSnapshot::CallSnapshot(nb::handle con, const std::optional<std::string> &data_view) : con_(nb::borrow(con)) {
	if (!data_view) {
		return;
	}
	table = "vesk_tabicl_call_" + *data_view;
	run_statement(con_, "CREATE OR REPLACE TEMP TABLE " + quote_identifier(table) + " AS SELECT * FROM " +
	                        quote_identifier(*data_view) + ";");
}

// Creates one side of the call over the snapshot: labeled rows with their target, or all rows
// without it. The object must have been built with a data view, as the name and the query both
// rest on table.
std::string CallSnapshot::view(const std::string &target_col, bool labeled) {
	std::string name = table + (labeled ? "_train" : "_test");
	std::string q_target = quote_identifier(target_col);
	run_statement(con_, "CREATE OR REPLACE TEMP VIEW " + quote_identifier(name) + " AS SELECT * " +
	                        (labeled ? "" : "EXCLUDE (" + q_target + ") ") + "FROM " + quote_identifier(table) +
	                        (labeled ? " WHERE " + q_target + " IS NOT NULL" : "") + ";");
	// The name is recorded after the statement has succeeded, so the destructor drops views this
	// object has created.
	views_.push_back(name);
	return name;
}

CallSnapshot::~CallSnapshot() {
	if (table.empty()) {
		return;
	}
	// Gone whatever happened to the call; a failure to drop is no reason to hide the call's own.
	PyObject *type, *value, *trace;
	// The destructor may run while a Python error is on its way out. That error is set aside,
	// since the drops below call into Python, and put back at the end.
	PyErr_Fetch(&type, &value, &trace);
	try {
		// The views go before the table they read. The temp prefix limits the drop to temporary
		// objects, so a permanent table or view of the same name stays.
		for (const std::string &v : views_) {
			run_statement(con_, "DROP VIEW IF EXISTS temp." + quote_identifier(v) + ";");
		}
		run_statement(con_, "DROP TABLE IF EXISTS temp." + quote_identifier(table) + ";");
	} catch (nb::python_error &e) {
		// No exception may leave a destructor, where it would end the process during unwinding, so
		// a failed drop is caught here and goes no further as a C++ exception.
		deliver_again(e);
	} catch (...) {
		PyErr_Clear();
	}
	PyErr_Restore(type, value, trace);
}

// Exposes the view helpers on the module and the steps that need an estimator as methods of
// TabICL. Lambdas stand where Python values must first become optionals or string lists, or a
// DataView must become a tuple.
void bind_tabicl_views(nb::module_ &m, nb::class_<TabICL> &cls) {
	m.def("_tabicl_rowid_select", &rowid_select, "identity_sql"_a,
	      "The row-id select expression over an identity expression: its rank by hash.");
	m.def("default_train_view_name", &default_train_view_name, "data_view"_a);
	m.def(
	    "create_train_view",
	    [](nb::handle con, const std::string &data_view, const std::string &target_col, const std::string &train_view) {
		    create_train_view(con, data_view, target_col, train_view);
	    },
	    "con"_a, "data_view"_a, "target_col"_a, "train_view"_a,
	    "Create or replace the labeled rows' view of a data view.");
	m.def(
	    "_check_context_rows_guard",
	    [](long long rows, nb::handle context_rows) {
		    // context_rows is parsed by the same helper with the same message prefix as in
		    // _run_tabfm, so both entry points read the option alike.
		    check_context_rows_guard(rows, context_rows_option(context_rows, "TabICL: "));
	    },
	    "n_rows"_a, "context_rows"_a.none());
	cls.def("_flatten_view_name", &flatten_view_name)
	    .def("_build_flatten_view", &build_flatten_view, "root_concept"_a)
	    .def(
	        "_build_data_view",
	        [](TabICL &self, nb::handle root, const std::string &target_col, nb::handle labels,
			   const std::string &view_name) {
		        DataView v = build_data_view(self, root, target_col, labels, view_name);
		        // Python receives the key column and the feature names as a pair, in the argument
		        // order _run_tabfm needs them.
		        return nb::make_tuple(py_text(v.pk_col), names(v.feature_cols));
	        },
	        "root_concept"_a, "target_col"_a, "train_df"_a, "view_name"_a)
	    .def(
	        "_run_tabfm",
	        [](TabICL &self, const std::string &data_view, const std::string &pk_col, const std::string &target_col,
			   nb::handle feature_cols, nb::handle context_rows, nb::handle test_view, nb::handle train_view) {
		        return run_tabfm(self, data_view, pk_col, target_col, string_list(feature_cols),
				                 context_rows_option(context_rows, "TabICL: "), optional_text(test_view),
				                 optional_text(train_view));
	        },
	        "data_view"_a, "pk_col"_a, "target_col"_a, "feature_cols"_a, "context_rows"_a.none() = nb::none(),
	        "test_view_name"_a.none() = nb::none(), "train_view_name"_a.none() = nb::none());
}

} // namespace kelvo::tabicl
