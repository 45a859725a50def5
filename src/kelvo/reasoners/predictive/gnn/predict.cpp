// kelvo_duckdb.reasoners.predictive.predictive_predict: a fitted estimator's predictions for a
// domain, written as the prediction table, mirrored onto the source concept's table and reached
// through the prediction relation; and the nearest-neighbour model's predictions.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/interrupts.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/python_functions.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/types/types.hpp"
#include "kelvo/reasoners/predictive/arrays.hpp"
#include "kelvo/reasoners/predictive/gnn/gnn.hpp"
#include "kelvo/reasoners/predictive/gnn/graph_data.hpp"
#include "kelvo/reasoners/predictive/gnn/predict_methods.hpp"
#include "kelvo/reasoners/predictive/lazy_imports.hpp"
#include "kelvo/reasoners/predictive/owned_objects.hpp"
#include "kelvo/reasoners/predictive/prediction_shape.hpp"
#include "kelvo/reasoners/predictive/register.hpp"

#include <algorithm>
#include <vector>

namespace kelvo::predictive {

namespace {

constexpr const char *kOnnxModule = "kelvo_duckdb.reasoners.predictive.predictive_onnx";

constexpr LazyImport kImports[] = {
    {"pd", "pandas", nullptr},
    {"Concept", "kelvo_duckdb.concept", "Concept"},
    {"Property", "kelvo_duckdb.property", "Property"},
    {"ForeignKey", "kelvo_duckdb.property", "ForeignKey"},
    {"resolve_concept_name", kDataModule, "resolve_concept_name"},
    {"get_df", kDataModule, "get_df"},
    {"get_gnn_pk_column", kDataModule, "get_gnn_pk_column"},
};

// The interpreter's int() and float() of a value, numpy scalars included.
nb::object checked(PyObject *v) {
	if (!v) {
		throw nb::python_error();
	}
	return nb::steal(v);
}
nb::object py_int(nb::handle v) {
	return checked(PyNumber_Long(v.ptr()));
}
nb::object py_float(nb::handle v) {
	return checked(PyNumber_Float(v.ptr()));
}

nb::tuple predictions_fallback(nb::handle self, nb::handle ids, nb::handle src_cname) {
	GNN &g = gnn_of(self);
	nb::list probs, labels, values;
	bool regression = g.task_type == "regression";
	nb::object index; // looked up at the first key, so an empty list looks nothing up
	for (nb::handle nid : ids) {
		if (!index.is_valid()) {
			index = g.node_to_idx[src_cname];
		}
		nb::object idx = index_get(index, nid);
		if (idx.is_none() || g.fallback_model.is_none()) {
			probs.append(0.0);
			labels.append(0);
			values.append(0.0);
			continue;
		}
		// One row at a time, as a model of the caller's may expect it.
		nb::object feat = nb::object(g.features_dict[src_cname])[idx].attr("reshape")(1, -1);
		nb::object first = g.fallback_model.attr("predict")(feat)[nb::int_(0)];
		if (regression) {
			// Regression values stay as predicted, negatives included.
			nb::object val = py_float(first);
			probs.append(1.0);
			labels.append(val);
			values.append(val);
		} else {
			nb::object lbl = py_int(first);
			nb::object row = g.fallback_model.attr("predict_proba")(feat)[nb::int_(0)];
			probs.append(py_float(row[nb::int_(1)]));
			labels.append(lbl);
			values.append(0.0);
		}
	}
	return nb::make_tuple(probs, labels, values);
}

// The ids of a domain: the first column of its rows; every node of the concept once, in index
// order, when there is no domain.
nb::list domain_ids(nb::handle self, GNN &g, nb::handle domain, nb::handle src_cname) {
	nb::list ids;
	if (domain.is_none()) {
		nb::object index = index_get(g.idx_to_node, src_cname);
		if (index.is_none()) {
			return ids;
		}
		std::vector<std::pair<long long, nb::object>> rows;
		for (auto [idx, node] : nb::borrow<nb::dict>(index)) {
			rows.emplace_back(nb::cast<long long>(py_int(idx)), nb::borrow(node));
		}
		std::stable_sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
		for (auto &row : rows) {
			ids.append(row.second);
		}
		return ids;
	}
	nb::object frame = relation_frame(self, domain);
	return arrays::frame_column(frame, 0);
}

bool native_inference_available(nb::handle con) {
	// A database without the probe means in-process evaluation. It is looked up first: a call of a
	// missing function would fail, and abort the caller's transaction with it.
	nb::object known = fetch_one(con, nb::str("SELECT count(*) FROM duckdb_functions() WHERE function_name = "
	                                          "'vesk_has_onnxruntime'"));
	if (known.is_none() || nb::cast<long long>(known[nb::int_(0)]) == 0) {
		return false;
	}
	nb::object row = fetch_one(con, nb::str("SELECT vesk_has_onnxruntime()"));
	return !row.is_none() && truthy(row[nb::int_(0)]);
}

// The in-process roads: the torch network, else the array network, else the fallback model.
nb::object evaluate_in_process(nb::handle self, GNN &g, bool has_torch, nb::handle ids, nb::handle src_cname) {
	nb::str task = py_text(g.task_type);
	if (has_torch && !g.torch_model.is_none()) {
		return call_module_function(kTorchModule, "evaluate_gnn_local", g.torch_model, g.pyg_data, ids, g.node_to_idx,
		                            src_cname, task);
	}
	if (!g.numpy_model.is_none()) {
		return call_module_function(kNumpyModule, "evaluate_gnn_numpy", g.numpy_model, g.numpy_state, ids,
		                            g.node_to_idx, src_cname, task);
	}
	return predictions_fallback(self, ids, src_cname);
}

// The prediction table's rows from the triple, as one frame for one CREATE ... AS.
nb::object prediction_frame(nb::handle triple, nb::handle ids) {
	nb::list texts, probs, labels, values;
	for (nb::handle id : ids) {
		texts.append(str_of(id));
	}
	for (nb::handle p : triple[nb::int_(0)]) {
		probs.append(py_float(p));
	}
	for (nb::handle l : triple[nb::int_(1)]) {
		labels.append(py_int(l));
	}
	for (nb::handle v : triple[nb::int_(2)]) {
		values.append(py_float(v));
	}
	nb::dict columns;
	columns["id"] = arrays::new_series(texts, "object");
	columns["probs"] = arrays::new_series(probs, "float64");
	columns["predicted_labels"] = arrays::new_series(labels, "int64");
	columns["predicted_value"] = arrays::new_series(values, "float64");
	nb::object frame = arrays::new_frame(columns);
	if (texts.size() == 0) {
		// An empty frame's object column has no values to type it by.
		nb::dict types;
		types["id"] = "string";
		frame = frame.attr("astype")(types);
	}
	return frame;
}

nb::object declare_property(nb::handle model, const std::string &reading) {
	return nb::type<Property>()(model, py_text(reading));
}

nb::object predictions(nb::handle self, nb::handle domain, nb::handle use_cached_onnx_export) {
	GNN &g = gnn_of(self);
	bool has_torch = truthy(module_attr(kTorchModule, "HAS_TORCH_PYG"));
	nb::object domain_cname = resolve_concept_name(domain);
	if (g.node_to_idx.size() == 0) {
		raise_error(PyExc_RuntimeError,
		            "GNN.predictions: this estimator has no graph data yet -- call fit() before predictions().");
	}
	nb::object src_cname =
	    !domain_cname.is_none() && g.node_to_idx.contains(domain_cname) ? domain_cname : working_concept(g);
	nb::object model = g.model;
	nb::object src_concept = index_get(model_concepts(model), src_cname);
	if (src_concept.is_none()) {
		raise_error(PyExc_ValueError, "GNN.predictions: the model has no concept " + repr_text(src_cname) +
		                                  " to attach the predictions to; declare it before predicting.");
	}
	std::string tbl_name = "vesk_pred_" + g.gnn_name;
	std::string q_tbl = quote_identifier(tbl_name);
	std::string companion = "GNNPredictions_" + g.gnn_name;
	nb::object con = model_con(model);
	OwnedObject table{tbl_name, "prediction table"};
	check_predictions_member_free(src_concept, "GNN.predictions");
	check_owned(con, {table}, "GNN.predictions");
	check_companion_free(model, companion, tbl_name, "GNN.predictions");
	nb::list ids = domain_ids(self, g, domain, src_cname);
	std::string pk_col = gnn_pk_column(src_concept);

	bool onnx_succeeded = false;
	if (has_torch && !g.torch_model.is_none() && native_inference_available(con)) {
		// Native inference is preferred but optional: any failure falls back to the process.
		guard_ordinary(
		    [&] {
			    module_attr(kOnnxModule, "run_onnx_inference")(self, py_text(tbl_name), src_cname, domain, ids,
				                                               "use_cached_onnx_export"_a = use_cached_onnx_export);
			    onnx_succeeded = true;
		    },
		    [](const nb::python_error &) {});
	}
	nb::object frame;
	if (!onnx_succeeded) {
		frame = prediction_frame(evaluate_in_process(self, g, has_torch, ids, src_cname), ids);
	}
	// The predictions are stored whole or not at all: a Ctrl-C while they are stored and declared
	// raises once they are.
	HeldInterrupts held;
	if (frame.is_valid()) {
		run_statement(con, "DROP TABLE IF EXISTS " + q_tbl + ";");
		run_with_frame(con, "temp_pred_df", frame, "CREATE TABLE " + q_tbl + " AS SELECT * FROM temp_pred_df;");
	}
	mark_owned(con, table, ObjectKind::Table);

	nb::object pred_concept = nb::type<Concept>()(model, py_text(companion), "table_name"_a = py_text(tbl_name));
	for (auto [member, type] :
	     {std::pair{"probs", "Float"}, {"predicted_labels", "Integer"}, {"predicted_value", "Float"}}) {
		nb::setattr(pred_concept, member,
		            declare_property(model, "{Concept:" + companion + "} has {Primitive:" + type + ":" + member + "}"));
	}

	prepare_mirrored_members(model, src_concept, primitive_type(Primitive::Integer));
	std::string q_src = quote_identifier(concept_table(src_concept));
	// One prediction row per id text: a domain that lists an id twice must not meet a keyed row twice.
	run_statement(con, "\n            UPDATE " + q_src +
	                       "\n            SET\n                predictions_probs = p.probs,\n"
	                       "                predictions_predicted_labels = p.predicted_labels,\n"
	                       "                predictions_predicted_value = p.predicted_value\n"
	                       "            FROM (SELECT DISTINCT ON (id) id, probs, predicted_labels, predicted_value "
	                       "FROM " +
	                       q_tbl + ") AS p\n            WHERE CAST(" + q_src + "." + quote_identifier(pk_col) +
	                       " AS VARCHAR) = p.id;\n        ");

	std::string source_name = concept_name_text(src_concept);
	nb::object link_name = py_text(lower_text(text_of(src_cname)));
	nb::object link =
	    nb::type<Property>()(model, py_text("{Concept:" + companion + "} has {Concept:" + source_name + "}"),
		                     "column_name"_a = "id", "mapped_to"_a = companion_foreign_key("id"));
	nb::setattr(link, "name", link_name);
	nb::setattr(link, "is_concept_to_concept", nb::bool_(true));
	concept_members(pred_concept)[link_name] = link;
	nb::setattr(pred_concept, link_name, link);

	nb::object alias = py_text("gnn_preds_" + g.gnn_name);
	nb::object rel = new_prediction_relation(model, "{Concept:" + source_name + "} has {Concept:" + companion + "}",
	                                         pred_concept.attr("ref")(alias), companion_foreign_key(pk_col), "id");
	name_prediction_relation(rel, src_concept);
	// The relation keeps the predicted entity's key in the companion's column of that name.
	fill_key_columns(con, tbl_name, {{pk_col, "id"}});
	held.release();
	return rel;
}

} // namespace

void bind_predictive_predict(nb::class_<GNN> &cls) {
	nb::module_ m = submodule(kPredictModule);
	m.def("__getattr__", [](nb::str name) { return lazy_getattr(kPredictModule, kImports, name); });
	define_python_function(m, "predictions_fallback", "gnn, ids, src_cname", "gnn, ids, src_cname",
	                       nb::cpp_function(&predictions_fallback, "gnn"_a, "ids"_a.none(), "src_cname"_a.none()),
	                       nullptr);
	define_python_function(
	    m, "predictions", "gnn, domain=None, use_cached_onnx_export=False", "gnn, domain, use_cached_onnx_export",
	    nb::cpp_function(&predictions, "gnn"_a, "domain"_a.none(), "use_cached_onnx_export"_a.none()), nullptr);
	add_forwarding_method(cls, "export_onnx", "self, path=None", "self, path", kOnnxModule, "export_onnx", nullptr);
	add_forwarding_method(cls, "predictions", "self, domain=None, use_cached_onnx_export=False",
	                      "self, domain, use_cached_onnx_export", kPredictModule, "predictions", nullptr);
	add_forwarding_method(cls, "_predictions_fallback", "self, ids, src_cname", "self, ids, src_cname", kPredictModule,
	                      "predictions_fallback", nullptr);
}

} // namespace kelvo::predictive
