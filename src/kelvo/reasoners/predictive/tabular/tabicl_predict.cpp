// One prediction end to end, and the prediction companion it leaves: the graph-network
// estimator's shape, so predictions of either estimator are read the same way.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/interrupts.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/member_fields.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/types/types.hpp"
#include "kelvo/reasoners/predictive/features/flatten.hpp"
#include "kelvo/reasoners/predictive/owned_objects.hpp"
#include "kelvo/reasoners/predictive/prediction_shape.hpp"
#include "kelvo/reasoners/predictive/relations.hpp"
#include "kelvo/reasoners/predictive/tabular/tabicl.hpp"
#include "kelvo/reasoners/predictive/tabular/tabicl_frames.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace kelvo::tabicl {

namespace {

// The float check comes first because PyFloat_AsDouble sets a Python error on a value that isn't a
// number, and a multi-label cell is normally a collection of labels.
bool is_missing(nb::handle value) {
	return value.is_none() || (PyFloat_Check(value.ptr()) && std::isnan(PyFloat_AsDouble(value.ptr())));
}

// A column of `n` copies of one value, as the prediction frame takes it.
nb::list repeated(nb::handle value, size_t n) {
	nb::list out;
	for (size_t i = 0; i < n; ++i) {
		out.append(value);
	}
	return out;
}

// The probability of `positive` in each row's class map, matched by text form (the map's keys
// keep the target's own type); 0.0 where a row has no map or no such class.
std::vector<double> positive_probabilities(const ClassMaps &maps, const std::string &positive) {
	// Each class is compared with `positive` once here, so the row loop tests a flag by class
	// index instead of comparing texts for every entry.
	std::vector<bool> matches(maps.classes.size());
	for (size_t k = 0; k < maps.classes.size(); ++k) {
		matches[k] = maps.texts[k] == positive;
	}
	std::vector<double> out;
	out.reserve(maps.rows());
	for (size_t r = 0; r < maps.rows(); ++r) {
		double p = 0.0;
		// Row r owns the entries from offsets[r] up to but not including offsets[r + 1]: with
		// offsets 0, 2, 4, row 1 reads entries 2 and 3. A row without a map fails the `present`
		// test at once and keeps 0.0.
		for (size_t e = maps.offsets[r]; maps.present[r] && e < maps.offsets[r + 1]; ++e) {
			if (matches[maps.cls[e]]) {
				p = maps.value[e];
				break;
			}
		}
		out.push_back(p);
	}
	return out;
}

// The type the labels of a column hold: truth values, whole numbers, numbers, else text.
nb::object held_label_type(nb::handle series) {
	// The flags start true and a value can only clear them. 1 and 2.0 give Integer, 1 and 2.5 give
	// Float, and True with 1 gives String, because a truth value counts as neither whole nor
	// number.
	bool all_bool = true, all_whole = true, all_number = true, any = false;
	for (nb::handle value : list_of(present_values(series))) {
		any = true;
		bool is_bool = PyBool_Check(value.ptr());
		// Python's bool is a subclass of int, so PyLong_Check alone would take True for a whole
		// number.
		bool is_int = PyLong_Check(value.ptr()) && !is_bool;
		bool is_float = PyFloat_Check(value.ptr());
		all_bool = all_bool && is_bool;
		all_whole =
		    all_whole &&
		    (is_int || (is_float && std::floor(PyFloat_AsDouble(value.ptr())) == PyFloat_AsDouble(value.ptr())));
		all_number = all_number && (is_int || is_float);
	}
	// With no values every flag is still true, so without this test an empty column would come out
	// as Boolean.
	if (!any) {
		return primitive_type(Primitive::String);
	}
	if (all_bool) {
		return primitive_type(Primitive::Boolean);
	}
	// Whole numbers are tested before numbers, since a column of whole numbers passes both tests.
	if (all_whole) {
		return primitive_type(Primitive::Integer);
	}
	return primitive_type(all_number ? Primitive::Float : Primitive::String);
}

// One of the primitive types by its declared name, or None.
nb::object declared_primitive(nb::handle type) {
	// The type is matched by the text of its name against six primitives; a value that isn't a
	// type, an unnamed type or another name gives None, and label_type_of then looks at the labels
	// themselves.
	Type *t = as_type(type);
	if (!t || !t->name.text()) {
		return nb::none();
	}
	for (Primitive p : {Primitive::Float, Primitive::Integer, Primitive::String, Primitive::Boolean, Primitive::Date,
	                    Primitive::DateTime}) {
		nb::object candidate = primitive_type(p);
		if (*as_type(candidate)->name.text() == *t->name.text()) {
			return candidate;
		}
	}
	return nb::none();
}

// The conversion succeeds or fails for the column as a whole: labels "3" and "x" give 0 for both
// rows, not 3 and 0. The text form of each label is stored separately in predicted_label.
nb::object integer_labels(nb::handle yhat, size_t n) {
	try {
		return as_dtype(yhat, "int64");
	} catch (nb::python_error &e) {
		// Only the errors that mean "not convertible to an integer" lead to the zeros; anything
		// else goes on to the caller.
		if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) {
			throw;
		}
	}
	return repeated(nb::int_(0), n);
}

} // namespace

// Missing values are not skipped, so the result has one text per row in row order, which
// keep_domain needs to build its mask.
std::vector<std::string> text_column(nb::handle series) {
	std::vector<std::string> out;
	for (nb::handle value : list_of(series)) {
		out.push_back(text_of(value));
	}
	return out;
}

// Sorting makes the class independent of label order: both (b, a) and (a, b) become "a|b". A
// missing cell and an empty collection both give the empty text.
std::string encode_labeled_powerset(nb::handle labels) {
	if (is_missing(labels)) {
		return "";
	}
	std::vector<std::string> texts;
	for (nb::handle label : labels) {
		texts.push_back(text_of(label));
	}
	std::sort(texts.begin(), texts.end());
	std::string out;
	for (size_t i = 0; i < texts.size(); ++i) {
		out += (i ? "|" : "") + texts[i];
	}
	return out;
}

nb::list decode_labeled_powerset(nb::handle encoded) {
	nb::list out;
	// Without this return the append after the loop would turn the empty text into a list holding
	// one empty label.
	if (encoded.is_none() || !truthy(encoded)) {
		return out;
	}
	std::string text = text_of(encoded);
	size_t start = 0;
	// For "a|b" the first bar is at 1, so "a" is appended and start becomes 2; no further bar is
	// found, and the append after the loop takes the rest, "b".
	for (size_t bar = text.find('|'); bar != std::string::npos; bar = text.find('|', start)) {
		out.append(py_text(text.substr(start, bar - start)));
		start = bar + 1;
	}
	out.append(py_text(text.substr(start)));
	return out;
}

nb::object encode_target_column(nb::handle frame) {
	// The column is replaced in a copy, so the caller's frame keeps its original label
	// collections.
	nb::object copy = frame_copy(frame);
	nb::list encoded;
	for (nb::handle cell : list_of(column_at(copy, 1))) {
		encoded.append(py_text(encode_labeled_powerset(cell)));
	}
	// isetitem replaces the column by position, whatever its name, and lets its dtype change from
	// collections to text.
	copy.attr("isetitem")(1, encoded);
	return copy;
}

// The positive class is the greatest label text in byte order: "1" over "0", "True" over "False",
// but also "9" over "10". When `train` holds no labels there is none, and the stored probabilities
// come from yhat_score instead.
std::optional<std::string> positive_class(nb::handle train_df) {
	std::vector<std::string> texts = text_column(present_values(column_at(train_df, 1)));
	if (texts.empty()) {
		return std::nullopt;
	}
	return *std::max_element(texts.begin(), texts.end());
}

// Keys are compared as text, so an integer key 5 in one frame matches "5" in the other. The first
// column of the domain's frame is taken as its key.
nb::object keep_domain(TabICL &self, nb::handle frame, const std::string &pk_col, nb::handle domain) {
	nb::object domain_df = predictive::model_relation_frame(self.model, domain);
	std::vector<std::string> id_list = text_column(column_at(domain_df, 0));
	std::set<std::string> ids(id_list.begin(), id_list.end());
	nb::list keep;
	for (const std::string &key : text_column(frame[py_text(pk_col)])) {
		keep.append(nb::bool_(ids.count(key) > 0));
	}
	// A numpy mask selects by position, so the frame's own index doesn't matter. The kept rows
	// retain their old index labels, which may leave gaps.
	return rows_where(frame, numpy_asarray(keep, "bool"));
}

PredictInputs resolve_predict_inputs(TabICL &self) {
	ensure_extension_loaded(self);
	nb::object root = resolve_root(self, self.train_rel);
	nb::object target = predictive::get_target_property_name(self.train_rel);
	// Checked before the flatten view is built, so a `train` without a target fails before that
	// work starts.
	if (target.is_none() || !truthy(target)) {
		raise_error(PyExc_ValueError, "TabICL: could not resolve a target property from `train` -- pass e.g. "
		                              "model.select(c.cid, c.churned): a concept's key, then its target.");
	}
	build_flatten_view(self, root);
	nb::object train_df = predictive::model_relation_frame(self.model, self.train_rel);
	if (nb::len(frame_columns(train_df)) < 2) {
		raise_error(PyExc_ValueError, "TabICL: `train` must select (id, target) columns.");
	}
	// Done after the column count check, because the encoding reads the second column. From here
	// on the training labels are the joined texts, and positive_class and the label type work on
	// those.
	if (self.multi_label) {
		train_df = encode_target_column(train_df);
	}
	return {root, text_of(target), train_df};
}

// The sources are tried in order: the estimator's task, then the type declared for the target on
// the root concept, and last the type its training labels hold.
nb::object label_type_of(TabICL &self, const PredictInputs &in) {
	if (!self.classification()) {
		return primitive_type(Primitive::Integer);
	}
	// A multi-label class is a joined text such as "a|b", whatever type the single labels have.
	if (self.multi_label) {
		return primitive_type(Primitive::String);
	}
	nb::object members = concept_members(in.root);
	nb::str target = py_text(in.target_col);
	if (contains(members, target)) {
		nb::object declared = declared_primitive(member_target_type(members[target]));
		if (!declared.is_none()) {
			return declared;
		}
	}
	return held_label_type(column_at(in.train_df, 1));
}

// check_prediction_targets and materialize_predictions both take the name from here, so the table
// that is checked is the one that is later replaced.
std::string prediction_table_name(const TabICL &self) {
	return "vesk_tabicl_pred_" + self.tabicl_name;
}

void check_prediction_targets(TabICL &self, const std::string &caller) {
	// Loaded before the first read: functions an extension brings in are invisible to a caller's
	// transaction that has already read the catalog.
	ensure_extension_loaded(self);
	nb::object root = resolve_root(self, self.train_rel);
	std::string table = prediction_table_name(self);
	predictive::check_predictions_member_free(root, caller);
	predictive::check_owned(self.con(), {{table, "prediction table"}}, caller);
	predictive::check_companion_free(self.model, "TabICLPredictions_" + self.tabicl_name, table, caller);
}

nb::object predict(TabICL &self, nb::handle domain, std::optional<std::int64_t> context_rows) {
	// Runs before the data view and the model call, so a name conflict is reported before the
	// costly work.
	check_prediction_targets(self, "TabICL.predict()");
	PredictInputs in = resolve_predict_inputs(self);
	check_context_rows_guard(static_cast<long long>(nb::len(in.train_df)), context_rows);
	std::string view = "vesk_tabicl_data_" + self.tabicl_name;
	DataView dv = build_data_view(self, in.root, in.target_col, in.train_df, view);
	// The model predicts every entity and `domain` filters the result afterwards, so narrowing the
	// domain changes which predictions are stored, not their values.
	nb::object result = run_tabfm(self, view, dv.pk_col, in.target_col, dv.feature_cols, context_rows);
	if (!domain.is_none()) {
		result = keep_domain(self, result, dv.pk_col, domain);
	}
	std::optional<std::string> positive;
	if (self.classification()) {
		positive = positive_class(in.train_df);
	}
	return materialize_predictions(self, in.root, dv.pk_col, result, positive, label_type_of(self, in));
}

nb::object materialize_predictions(TabICL &self, nb::handle root, const std::string &pk_col, nb::handle result_df,
                                   const std::optional<std::string> &positive, nb::handle label_type) {
	nb::object con = self.con();
	std::string table = prediction_table_name(self), q_table = quote_identifier(table);
	predictive::OwnedObject owned{table, "prediction table"};
	// Checked again because Python can call this step directly through _materialize_predictions,
	// without going through predict. It has to precede the DROP below.
	predictive::check_owned(con, {owned}, "TabICL._materialize_predictions");
	size_t n = nb::len(result_df);
	nb::dict columns;
	columns["id"] = as_dtype(result_df[py_text(pk_col)], "str");
	if (self.classification()) {
		bool has_proba = contains(frame_columns(result_df), py_text("proba"));
		// The class maps are used only when both a positive class and a "proba" column exist;
		// otherwise the score of the predicted class column stands in, with 0.0 for a missing
		// score.
		if (positive && has_proba) {
			columns["probs"] = array_copy(positive_probabilities(class_maps(result_df, "proba"), *positive));
		} else {
			columns["probs"] = filled(as_dtype(result_df["yhat_score"], "float64"), nb::float_(0.0));
		}
		columns["predicted_value"] = repeated(nb::float_(0.0), n);
		columns["predicted_labels"] = integer_labels(result_df["yhat"], n);
		columns["predicted_label"] = as_dtype(result_df["yhat"], "str");
	} else {
		// Both tasks fill the same five columns, so a regression gets constants where a
		// classification has its probability and labels.
		columns["probs"] = repeated(nb::float_(1.0), n);
		columns["predicted_value"] = as_dtype(result_df["yhat"], "float64");
		columns["predicted_labels"] = repeated(nb::int_(0), n);
		columns["predicted_label"] = repeated(nb::str(""), n);
	}
	// Arrays, so pandas aligns by position whatever the result's index; a column converts at once,
	// never value by value.
	nb::dict positional;
	for (auto [name, values] : columns) {
		nb::object to_numpy = attr_opt(values, "to_numpy");
		// Series have to_numpy and plain lists from `repeated` don't, so lists go through numpy
		// instead.
		positional[name] = to_numpy.is_valid() ? to_numpy() : numpy_asarray(values);
	}
	nb::object frame =
	    new_frame(positional, names({"id", "probs", "predicted_value", "predicted_labels", "predicted_label"}));
	nb::dict types;
	// The types are set explicitly because an empty result gives numpy nothing to infer from: an
	// empty list becomes a float64 array, even for the label columns.
	for (auto [column, type] : {std::pair{"id", "str"},
	                            {"probs", "float64"},
	                            {"predicted_value", "float64"},
	                            {"predicted_labels", "int64"},
	                            {"predicted_label", "str"}}) {
		types[column] = type;
	}
	frame = as_dtype(frame, types);
	// The predictions are stored whole or not at all: a Ctrl-C while they are stored and declared
	// raises once they are.
	HeldInterrupts held;
	run_statement(con, "DROP TABLE IF EXISTS " + q_table + ";");
	std::string reg = "vesk_tabicl_predresult_tmp_" + self.tabicl_name;
	run_with_frame(con, reg, frame, "CREATE TABLE " + q_table + " AS SELECT * FROM " + quote_identifier(reg) + ";");
	// Marked on every run, since the table has just been dropped and created again.
	predictive::mark_owned(con, owned, predictive::ObjectKind::Table);

	std::string root_name = concept_name_text(root);
	std::string companion_name = "TabICLPredictions_" + self.tabicl_name;
	nb::object companion = nb::type<Concept>()(self.model, py_text(companion_name), "table_name"_a = py_text(table));
	const std::pair<const char *, const char *> members[] = {{"probs", "Float"},
	                                                         {"predicted_labels", "Integer"},
	                                                         {"predicted_value", "Float"},
	                                                         {"predicted_label", "String"}};
	for (auto [member, type] : members) {
		// For an estimator named "x" the first declaration reads "{Concept:TabICLPredictions_x}
		// has {Primitive:Float:probs}".
		nb::object prop =
		    new_property(self.model, "{Concept:" + companion_name + "} has {Primitive:" + type + ":" + member + "}");
		nb::setattr(companion, member, prop);
	}
	nb::object labels_type = nb::borrow(label_type);
	// predict passes a resolved type; the direct Python binding passes None, and the type then
	// comes from the predicted values.
	if (labels_type.is_none()) {
		labels_type = self.classification() ? held_label_type(result_df["yhat"]) : primitive_type(Primitive::Integer);
	}
	// Has to come before the UPDATE, which casts the label to the SQL type returned here.
	std::string label_sql = predictive::prepare_mirrored_members(self.model, root, labels_type);
	std::string q_source = quote_identifier(flatten::concept_table(root));
	std::string q_pk = quote_identifier(pk_col);
	// The label goes to the source in the target's own type; a regression has no label to carry.
	std::string label_value =
	    self.classification() ? "TRY_CAST(p.predicted_label AS " + label_sql + ")" : "p.predicted_labels";
	// The prediction ids were stored as text, so the source key is cast to VARCHAR to compare with
	// them. Source rows without a matching prediction are not touched by this statement.
	run_statement(con, "\n            UPDATE " + q_source + "\n            SET predictions_probs = p.probs,\n" +
	                       "                predictions_predicted_labels = " + label_value + ",\n" +
	                       "                predictions_predicted_value = p.predicted_value\n            FROM " +
	                       q_table + " AS p\n            WHERE CAST(" + q_source + "." + q_pk +
	                       " AS VARCHAR) = p.id;\n        ");

	// The link back to the root concept is named after it in lower case: a root "Customer" is
	// reached as `customer` on the companion.
	std::string link_name = lower_ascii(root_name);
	nb::object link =
	    nb::type<Property>()(self.model, py_text("{Concept:" + companion_name + "} has {Concept:" + root_name + "}"),
		                     "column_name"_a = "id", "mapped_to"_a = predictive::companion_foreign_key("id"));
	Property &link_member = *as_property(link);
	link_member.name = link_name;
	link_member.is_concept_to_concept = true;
	// The link is entered both in the companion's member map and as a Python attribute, so either
	// kind of lookup finds it.
	concept_members(companion)[py_text(link_name)] = link;
	nb::setattr(companion, link_name.c_str(), link);

	// This is the opposite direction to the link above, from the root concept to its predictions,
	// and it is what the caller gets back.
	nb::object relation = predictive::new_prediction_relation(
	    self.model, "{Concept:" + root_name + "} has {Concept:" + companion_name + "}",
	    companion.attr("ref")(py_text("tabicl_preds_" + self.tabicl_name)), predictive::companion_foreign_key(pk_col),
	    "id");
	predictive::name_prediction_relation(relation, root);
	predictive::fill_key_columns(con, table, {{pk_col, "id"}});
	// Stays after the last storing or declaring step: a held Ctrl-C raises here, and work moved
	// below it could be skipped.
	held.release();
	return relation;
}

void bind_tabicl_predict(nb::module_ &m, nb::class_<TabICL> &cls) {
	m.def(
	    "_encode_labeled_powerset", [](nb::handle labels) { return encode_labeled_powerset(labels); },
	    "labels"_a.none(), "One multi-label cell as one class: its labels' texts sorted and joined by \"|\".");
	m.def("_decode_labeled_powerset", &decode_labeled_powerset, "encoded"_a.none(),
	      "The labels of an encoded label set; the empty text is the empty set.");
	cls.def("_resolve_predict_inputs",
	        [](TabICL &self) {
		        PredictInputs in = resolve_predict_inputs(self);
		        return nb::make_tuple(in.root, py_text(in.target_col), in.train_df);
	        })
	    .def(
	        "predict",
	        [](TabICL &self, nb::handle domain, nb::handle context_rows) {
		        // The text passed along names the calling method for error messages about
		        // context_rows.
		        return predict(self, domain, context_rows_option(context_rows, "TabICL.predict(): "));
	        },
	        "domain"_a.none() = nb::none(), "context_rows"_a.none() = nb::none(),
	        "Predict the target of every entity of the root concept in one model call, with the labeled rows of "
	        "`train` as its context; store the predictions of `domain`'s entities (all when None) and return the "
	        "`predictions` relationship to them.")
	    .def(
	        "_materialize_predictions",
	        [](TabICL &self, nb::handle root, const std::string &pk_col, nb::handle result_df, nb::handle positive) {
		        std::optional<std::string> pos;
		        if (!positive.is_none()) {
			        pos = text_of(positive);
		        }
		        // The None makes materialize_predictions derive the label type from the result, as
		        // no training frame is at hand here.
		        return materialize_predictions(self, root, pk_col, result_df, pos, nb::none());
	        },
	        "root_concept"_a, "pk_col"_a, "result_df"_a, "positive_class"_a.none() = nb::none());
}

} // namespace kelvo::tabicl
