// In-database inference: one statement feeds the engine's vesk_gnn_infer the primary node type's
// raw values and (when the export takes them as its input) its own edges, and makes the result
// table. Rows are numbered through the export's index map, registered as one frame; nodes added
// since get the next numbers in id-text order, so the statement also sees the caller's open
// transaction. What the engine cannot rebuild as the host encoded it is refused before anything
// runs, so the caller predicts in process instead of getting other codes.
#include "kelvo/reasoners/predictive/gnn/onnx_inference.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/interrupts.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/reasoners/predictive/arrays.hpp"
#include "kelvo/reasoners/predictive/features/transformer.hpp"
#include "kelvo/reasoners/predictive/gnn/gnn.hpp"
#include "kelvo/reasoners/predictive/gnn/graph_data.hpp"
#include "kelvo/reasoners/predictive/owned_objects.hpp"
#include "kelvo/reasoners/predictive/register.hpp"
#include "vesk/infer/features.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <set>

namespace kelvo::predictive {

namespace {

constexpr const char *kOnnxModule = "kelvo_duckdb.reasoners.predictive.predictive_onnx";

// The node type the export predicts and the edge type whose edges are its `edge_index` input. The
// graph's own edges (relation "to") between two nodes of the primary type are the only ones the
// engine can send, so only such an edge type is taken as the input; any other stays a constant.
struct Primary {
	std::string node_type;
	nb::tuple edge_type;
	bool mappable = false;
};

Primary primary_types(const EstimatorFields &est) {
	Primary p;
	nb::object train = est.train_cname;
	if (!train.is_none() && truthy(train)) {
		p.node_type = text_of(train);
	} else {
		nb::dict types = est.node_to_idx;
		if (types.size() == 0) {
			raise_error(PyExc_ValueError, "the estimator has no node types: its graph data was never prepared "
			                              "(fit or pretrain it first)");
		}
		for (auto item : types) {
			p.node_type = text_of(item.first);
			break;
		}
	}
	nb::str node = py_text(p.node_type);
	p.edge_type = nb::make_tuple(node, "to", node);
	for (auto item : est.edge_index_dict) {
		p.edge_type = nb::borrow<nb::tuple>(item.first);
		break;
	}
	p.mappable = nb::len(p.edge_type) == 3 && p.edge_type[0].equal(node) && text_is(p.edge_type[1], "to") &&
	             p.edge_type[2].equal(node);
	return p;
}

nb::object primary_types_py(nb::handle gnn) {
	Primary p = primary_types(estimator_fields(gnn));
	return nb::make_tuple(py_text(p.node_type), p.edge_type, nb::bool_(p.mappable));
}

std::string upper(std::string text) {
	std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::toupper(c)); });
	return text;
}

// Types whose text DuckDB writes as the host's Arrow does: a category code found by that text
// is the code the fit gave.
bool category_type_rebuilds(const std::string &type) {
	static const std::set<std::string> kinds{"VARCHAR", "BOOLEAN",  "TINYINT",  "SMALLINT",  "INTEGER",
	                                         "BIGINT",  "HUGEINT",  "UTINYINT", "USMALLINT", "UINTEGER",
	                                         "UBIGINT", "UHUGEINT", "DATE"};
	return kinds.count(upper(type)) > 0;
}

bool datetime_type_rebuilds(const std::string &type) {
	static const std::set<std::string> kinds{"DATE", "TIMESTAMP", "TIMESTAMP_S", "TIMESTAMP_MS", "TIMESTAMP_NS"};
	return kinds.count(upper(type)) > 0;
}

// The configured columns of the node type, per kind of the layout, each once, in list order.
struct Columns {
	vesk::infer::Layout layout;
	std::map<std::string, std::string> stored; // name -> the table's column
};

Columns configured_columns(nb::handle transformer, nb::handle cpt, const std::string &node_type,
                           const std::string &pk) {
	Columns c;
	c.layout.concept_name = node_type;
	for (const auto &[name, stored] : node_columns(cpt, pk)) {
		c.stored.emplace(name, stored);
	}
	ConfiguredLists lists = configured_lists(transformer);
	auto take = [&](const nb::object &entries, std::vector<std::string> &into) {
		if (entries.is_none()) {
			return;
		}
		for (nb::handle entry : entries) {
			if (!text_is(get_concept_name(read_entry(entry).concept_ref), node_type)) {
				continue;
			}
			std::string name = text_of(entry_name(entry));
			if (c.stored.count(name) && std::find(into.begin(), into.end(), name) == into.end()) {
				into.push_back(name);
			}
		}
	};
	take(lists.continuous, c.layout.numeric);
	take(lists.integer, c.layout.numeric);
	take(lists.category, c.layout.category);
	take(lists.datetime, c.layout.datetime);
	take(lists.text, c.layout.text);
	return c;
}

void refuse_unrebuildable(nb::handle con, const Columns &c, const std::string &table) {
	nb::object rows = fetch_all(con, "DESCRIBE SELECT * FROM " + quote_identifier(table));
	std::map<std::string, std::string> types;
	for (nb::handle row : rows) {
		types.emplace(upper(text_of(row[0])), text_of(row[1]));
	}
	auto type_of = [&](const std::string &name) {
		auto it = types.find(upper(c.stored.at(name)));
		return it == types.end() ? std::string("?") : it->second;
	};
	const std::string &cname = c.layout.concept_name;
	for (const std::string &name : c.layout.category) {
		std::string type = type_of(name);
		if (!category_type_rebuilds(type)) {
			raise_error(PyExc_ValueError,
			            "run_onnx_inference cannot rebuild the category column " + cname + "." + name + " (" + type +
			                ") in the database: its text there differs from the text the transformer encoded; a "
			                "category column must be VARCHAR, BOOLEAN, an integer type or DATE (predict in process "
			                "instead)");
		}
	}
	for (const std::string &name : c.layout.datetime) {
		std::string type = type_of(name);
		if (!datetime_type_rebuilds(type)) {
			raise_error(PyExc_ValueError,
			            "run_onnx_inference cannot rebuild the datetime column " + cname + "." + name + " (" + type +
			                ") in the database: a datetime column must be DATE or TIMESTAMP, not parsed from text "
			                "(predict in process instead)");
		}
	}
}

std::string value_list(const std::vector<std::string> &names, const Columns &c, const char *cast, const char *type) {
	std::string out = "[";
	for (size_t i = 0; i < names.size(); ++i) {
		out +=
		    (i ? ", " : "") + std::string(cast) + "(t." + quote_identifier(c.stored.at(names[i])) + " AS " + type + ")";
	}
	return out + "]::" + type + "[]";
}

// An end whose type names the primary type, or says nothing (the generic node type), counts as one
// of its nodes; the join on the id text then keeps only those that are.
std::string end_typed(const std::string &column, const std::string &node_type) {
	return "(" + column + " IS NULL OR trim(CAST(" + column + " AS VARCHAR), '''') IN ('', 'Node', 'None', " +
	       sql_string_literal(node_type) + "))";
}

std::string inference_rows(const Columns &c, const std::string &pk, const std::string &table, const std::string &frame,
                           const std::string *edges) {
	const vesk::infer::Layout &l = c.layout;
	std::string f = quote_identifier(frame);
	std::string sql =
	    "WITH n AS (SELECT CAST(t." + quote_identifier(pk) + " AS VARCHAR) AS id, " +
	    value_list(l.numeric, c, "TRY_CAST", "DOUBLE") + " AS num, " + value_list(l.category, c, "CAST", "VARCHAR") +
	    " AS cat, " + value_list(l.datetime, c, "CAST", "TIMESTAMP") + " AS ts, " +
	    value_list(l.text, c, "CAST", "VARCHAR") + " AS txt FROM " + quote_identifier(table) +
	    " AS t), k AS (SELECT n.*, m.idx AS known FROM n LEFT JOIN " + f +
	    " AS m ON m.id = n.id), top AS (SELECT COALESCE(MAX(idx), -1) AS top FROM " + f +
	    "), nodes AS (SELECT k.*, COALESCE(k.known, top.top + ROW_NUMBER() OVER (PARTITION BY k.known IS NULL ORDER "
	    "BY k.id)) AS idx FROM k, top) SELECT idx, id, num, cat, ts, txt, NULL::BIGINT AS src, NULL::BIGINT AS dst "
	    "FROM nodes";
	if (edges) {
		sql += " UNION ALL SELECT NULL, NULL, NULL, NULL, NULL, NULL, s.idx, d.idx FROM (" + *edges +
		       ") AS e JOIN nodes AS s ON s.id = CAST(e.src AS VARCHAR) JOIN nodes AS d ON d.id = CAST(e.dst AS "
		       "VARCHAR) WHERE " +
		       end_typed("e.src_type", l.concept_name) + " AND " + end_typed("e.dst_type", l.concept_name);
	}
	return sql;
}

// The export's index map of the node type as one frame of (id text, row index): registered, it is
// scanned in place, where list parameters would be converted value by value.
nb::object index_frame(const EstimatorFields &est, const std::string &node_type) {
	nb::str key = py_text(node_type);
	if (!est.idx_to_node.contains(key)) {
		raise_error(PyExc_ValueError, "the estimator has no nodes of " + node_type +
		                                  ": its graph data holds none (fit or pretrain it first)");
	}
	nb::list ids, idx;
	for (auto [i, id] : nb::borrow<nb::dict>(est.idx_to_node[key])) {
		ids.append(str_of(id));
		idx.append(i);
	}
	nb::dict data;
	data["id"] = arrays::new_series(ids, "object");
	data["idx"] = arrays::numpy_asarray(idx, "int64");
	return arrays::new_frame(data);
}

// Stand-in reader: tests run the inference on plain estimators; the export writes the path.
nb::object export_path(nb::handle gnn) {
	if (nb::isinstance<GNN>(gnn)) {
		const auto &path = gnn_of(gnn).onnx_model_path;
		return path && *path ? nb::object(py_text(**path)) : nb::object(nb::none());
	}
	return attr_or(gnn, "onnx_model_path", nb::none());
}

std::atomic<std::uint64_t> frame_serial{0};

void run_onnx_inference(nb::handle gnn, nb::handle tbl_name, nb::handle src_cname, nb::handle domain, nb::handle ids,
                        bool use_cached_onnx_export) {
	EstimatorFields est = estimator_fields(gnn);
	Primary p = primary_types(est);
	std::string wanted = text_of(src_cname);
	if (wanted != p.node_type) {
		raise_error(PyExc_ValueError, "run_onnx_inference: the exported network predicts " + p.node_type +
		                                  " (its primary node type), not " + wanted + "; predict " + wanted +
		                                  " in process instead");
	}
	nb::object con = model_con(est.model);
	nb::object cpt = concept_named(est.model, p.node_type);
	if (!cpt.is_valid()) {
		raise_error(PyExc_ValueError, "run_onnx_inference: the model has no concept " + p.node_type);
	}
	std::string pk = gnn_pk_column(cpt);
	std::string table = concept_table(cpt);
	Columns columns = configured_columns(est.property_transformer, cpt, p.node_type, pk);
	refuse_unrebuildable(con, columns, table);
	nb::object frame = index_frame(est, p.node_type);

	nb::object path = export_path(gnn);
	if (!use_cached_onnx_export || path.is_none()) {
		call_module_function(kOnnxModule, "export_onnx", gnn);
		path = export_path(gnn);
	}
	std::string edges;
	if (p.mappable) {
		edges = edges_query(est.graph, !truthy(graph_fields(est.graph).directed));
	}
	const std::string serial = std::to_string(++frame_serial);
	std::string frame_name = "__kelvo_gnn_nodes_" + serial;
	std::string q = quote_identifier(text_of(tbl_name));
	// The engine answers with its refusal or its predictions; a refusal raised by the statement
	// would abort the caller's open transaction, so it is read from a temporary result and raised
	// here.
	std::string result = quote_identifier("__kelvo_gnn_result_" + serial);
	std::string infer = "CREATE TEMP TABLE " + result +
	                    " AS SELECT vesk_gnn_infer((SELECT content FROM read_blob(?)), ?, ?, ?, "
	                    "current_setting('memory_limit'), idx, id, num, cat, ts, txt, src, dst) AS r FROM (" +
	                    inference_rows(columns, pk, table, frame_name, p.mappable ? &edges : nullptr) + ")";
	nb::list params;
	params.append(path);
	params.append(json_of(est.property_transformer));
	params.append(py_text(vesk::infer::write_layout(columns.layout)));
	params.append(py_text(est.task_type));
	std::string create = "CREATE TABLE " + q +
	                     " AS SELECT p.id, p.probs, p.predicted_labels, p.predicted_value FROM (SELECT "
	                     "unnest(r.predictions) AS p FROM " +
	                     result + ")";
	nb::list texts;
	if (!domain.is_none()) {
		// A semi-join on the domain's ids: a list test per row would cost rows times ids.
		create += " WHERE p.id IN (SELECT unnest(?::VARCHAR[]))";
		if (!ids.is_none()) {
			for (nb::handle id : ids) {
				texts.append(str_of(id));
			}
		}
	}
	auto drop_result = [&] { run_statement(con, "DROP TABLE IF EXISTS " + result + ";"); };
	with_frame(con, frame_name, frame, [&] {
		try {
			run_statement(con, "DROP TABLE IF EXISTS " + q + ";");
			run_statement(con, infer, params);
			nb::object refusal = fetch_one(con, "SELECT r.error FROM " + result)[0];
			if (!refusal.is_none()) {
				raise_error(module_attr("duckdb", "InvalidInputException"), text_of(refusal));
			}
			// The table is the caller's to declare: it is made and marked as one, so a Ctrl-C here
			// never leaves a table of that name that the next run would take for another's.
			HeldInterrupts held;
			if (domain.is_none()) {
				run_statement(con, create);
			} else {
				run_statement(con, create, nb::make_tuple(texts));
			}
			mark_owned(con, OwnedObject{text_of(tbl_name), "prediction table"}, ObjectKind::Table);
			drop_result();
			held.release();
		} catch (...) {
			// After a failed statement of DuckDB's own the caller's transaction is aborted and takes
			// the temporary result with it.
			guard_ordinary(drop_result, [](nb::python_error &) {});
			throw;
		}
	});
}

} // namespace

} // namespace kelvo::predictive

namespace kelvo {

void register_predictive_onnx_inference() {
	using namespace predictive;
	nb::module_ m = submodule(kOnnxInferenceModule);
	m.def("run_onnx_inference", &run_onnx_inference, "gnn"_a, "tbl_name"_a, "src_cname"_a, "domain"_a.none(),
	      "ids"_a.none(), "use_cached_onnx_export"_a = false,
	      "Run the estimator's exported network inside the database over the current rows and write its\n"
	      "predictions (id, probs, predicted_labels, predicted_value) to the table tbl_name.");
	m.def("primary_types", &primary_types_py, "gnn"_a,
	      "The exported network's primary node type, its primary edge type and whether that edge type is\n"
	      "its edge_index input.");
}

} // namespace kelvo
