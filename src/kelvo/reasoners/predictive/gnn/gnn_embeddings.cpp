// The estimator's learned node representations: self-supervised pretraining of an encoder, the
// output vectors of one concept, and their write into a list-of-doubles column.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/pyio.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/reasoners/predictive/arrays.hpp"
#include "kelvo/reasoners/predictive/gnn/graph_data.hpp"
#include "kelvo/reasoners/predictive/gnn/predict_methods.hpp"

#include <string>

namespace kelvo::predictive {

namespace {

// The module is looked up by this name while a method runs, and both uses come after the
// HAS_TORCH_PYG test, so a machine without torch never asks for it.
constexpr const char *kPretrainModule = "kelvo_duckdb.reasoners.predictive.predictive_pretrain";

// The encoder ends up in pretrained_model, where two later steps find it: fit() passes it to the
// torch training, and get_embeddings reads its vectors.
void pretrain(nb::handle self, nb::handle method, nb::handle epochs, nb::dict kwargs) {
	GNN &g = gnn_of(self);
	g.model.attr("check_requirements")();
	// Preparation fills the estimator's dicts in place, and the training call below reads
	// features_dict, edge_index_dict and node_to_idx from them, so it has to come first.
	front_attr("prepare_gnn_data")(self);
	if (!truthy(front_attr("HAS_TORCH_PYG"))) {
		py_print("WARNING: torch/torch_geometric not available -- skipping pretraining.");
		// Without torch the call warns and returns instead of raising, and an encoder from an
		// earlier call is dropped. The graph data prepared above stays.
		g.pretrained_model = nb::none();
		return;
	}
	nb::object pretrain_gnn_local = module_attr(kPretrainModule, "pretrain_gnn_local");
	// The estimator's hyperparameters, then the epoch count, then the call's own: later ones win.
	nb::dict hp;
	// Merging into a fresh dict leaves the estimator's own hyperparams untouched. With n_epochs=10
	// there and the default epochs=100, pretraining gets 100; a call that also passes n_epochs=5
	// gets 5.
	hp.update(g.hyperparams);
	hp["n_epochs"] = epochs;
	hp.update(kwargs);
	nb::object encoder = pretrain_gnn_local(g.features_dict, g.edge_index_dict, "method"_a = method,
	                                        "hyperparams"_a = hp, "node_to_idx"_a = g.node_to_idx);
	// Stored only once training has returned, so an error in it leaves the previous encoder in
	// place.
	g.pretrained_model = encoder;
}

// The result maps each node's key to its vector as a list entry, by joining the concept's output
// rows with the row numbers in node_to_idx.
nb::dict get_embeddings(nb::handle self, nb::handle concept_name) {
	GNN &g = gnn_of(self);
	if (!truthy(front_attr("HAS_TORCH_PYG"))) {
		raise_error(PyExc_RuntimeError, "PyTorch/PyG is required to extract GNN embeddings.");
	}
	// Only the torch branch of fit() sets torch_model, so an estimator fitted by the numpy or
	// nearest-neighbour branch alone has nothing to extract here.
	if (g.pretrained_model.is_none() && g.torch_model.is_none()) {
		raise_error(PyExc_RuntimeError, "Cannot extract embeddings: GNN has not been trained or pretrained yet.");
	}
	// The pretrained encoder wins over the trained network.
	nb::object network = g.pretrained_model.is_none() ? g.torch_model : g.pretrained_model;
	nb::object outputs =
	    module_attr(kPretrainModule, "embedding_outputs")(network, g.features_dict, g.edge_index_dict, g.node_to_idx);
	if (!contains(outputs, concept_name)) {
		raise_error(PyExc_ValueError, "Concept '" + text_of(concept_name) + "' not found in GNN graph.");
	}
	// numpy cannot read memory on a GPU, so the tensor is brought to the CPU before it is
	// converted.
	nb::list rows = arrays::list_of(nb::object(outputs[concept_name]).attr("cpu")().attr("numpy")());
	size_t n = rows.size();
	nb::dict result;
	nb::object index = index_get(g.node_to_idx, concept_name);
	if (index.is_none()) {
		return result;
	}
	for (auto [node, idx] : nb::borrow<nb::dict>(index)) {
		long long row = nb::cast<long long>(nb::int_(idx));
		// A node whose row number lies outside the output is left out rather than failing the
		// call: with 3 rows, number 2 is kept while 3 and -1 are skipped. The sign is tested
		// before the conversion to an unsigned type.
		if (row >= 0 && static_cast<size_t>(row) < n) {
			result[node] = rows[row];
		}
	}
	return result;
}

void save_embeddings(nb::handle self, nb::handle concept_name, nb::handle column_name) {
	GNN &g = gnn_of(self);
	nb::object cpt = index_get(model_concepts(g.model), concept_name);
	if (cpt.is_none()) {
		raise_error(PyExc_ValueError, "Concept '" + text_of(concept_name) + "' not found in model.");
	}
	std::string pk = text_of(front_attr("get_gnn_pk_column")(cpt));
	// Called through the Python object and not as the C++ function, so a subclass that overrides
	// get_embeddings has its own vectors saved.
	nb::object embeddings = self.attr("get_embeddings")(concept_name);
	nb::list records;
	for (auto [node, vector] : nb::borrow<nb::dict>(embeddings)) {
		nb::dict row;
		// Keys are stored as text because the update compares them with the table's key cast to
		// VARCHAR: the integer key 7 matches the id "7".
		row["id"] = str_of(node);
		row[column_name] = vector;
		records.append(row);
	}
	nb::object frame = arrays::new_frame(records);
	if (records.size() > 0) {
		// Keys that print alike (7 and "7") name one row: the update may meet each row once.
		frame = frame.attr("drop_duplicates")("subset"_a = nb::make_tuple("id"));
	}
	std::string table = concept_table(cpt);
	std::string column = text_of(column_name);
	std::string q_table = quote_identifier(table), q_column = quote_identifier(column);
	nb::object con = model_con(g.model);
	bool present = false;
	// The column is added only if the table does not list it yet, since adding an existing column
	// is an error. Saving again under the same name therefore overwrites the vectors.
	for (nb::handle info : fetch_all(con, table_columns_sql(table))) {
		present = present || text_is(info[nb::int_(1)], column);
	}
	if (!present) {
		// DOUBLE[] is a list of any length in DuckDB, so the column does not depend on the
		// network's output width.
		run_statement(con, "ALTER TABLE " + q_table + " ADD COLUMN " + q_column + " DOUBLE[];");
	}
	std::string indent = "\n                ";
	// Rows without a matching id keep what they had, which is NULL in a column just added. The
	// name temp_emb_df has to be the one the frame is registered under in the call below.
	std::string update = indent + "UPDATE " + q_table + indent + "SET " + q_column + " = temp_emb_df." + q_column +
	                     indent + "FROM temp_emb_df" + indent + "WHERE CAST(" + q_table + "." + quote_identifier(pk) +
	                     " AS VARCHAR) = temp_emb_df.id;" + indent;
	run_with_frame(con, "temp_emb_df", frame, update);
}

} // namespace

// The defaults for method and epochs live in the signature text given to add_method; the nanobind
// functions beneath take every argument explicitly.
void bind_gnn_embeddings(nb::class_<GNN> &cls) {
	add_method(cls, "pretrain", "self, method='link_prediction', epochs=100, **kwargs", "self, method, epochs, kwargs",
	           nb::cpp_function(&pretrain, "self"_a, "method"_a.none(), "epochs"_a.none(), "kwargs"_a),
	           "Self-supervised pretraining (unsupervised representation learning) over the graph, by link "
	           "prediction or attribute masking.");
	add_method(cls, "get_embeddings", "self, concept_name", "self, concept_name",
	           nb::cpp_function(&get_embeddings, "self"_a, "concept_name"_a.none()),
	           "Extracts learned GNN embedding vectors for the specified node concept.");
	add_method(cls, "save_embeddings", "self, concept_name, column_name", "self, concept_name, column_name",
	           nb::cpp_function(&save_embeddings, "self"_a, "concept_name"_a.none(), "column_name"_a.none()),
	           "Saves learned GNN embedding vectors directly to a DuckDB column in the concept's table.");
}

} // namespace kelvo::predictive
