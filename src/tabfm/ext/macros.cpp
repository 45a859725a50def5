// tabfm_macro_ddl(lib) and tabfm_standin_version(). The engine keeps no connection, so the table
// macros are created by the library on its own connection from the text written here; their
// bodies read the caller's views inside the caller's statement and feed tabfm_fit_predict.
#include "tabfm/ext/functions.hpp"

#include <string_view>

namespace tabfm {

namespace {

std::string literal(std::string_view text) {
	std::string out = "'";
	for (char c : text) {
		out += c;
		if (c == '\'') {
			out += '\'';
		}
	}
	return out + "'";
}

// The listed features of a view as one STRUCT; the pad keeps the struct non-empty when none of
// them is there, so the aggregate can name the missing one.
constexpr const char *kFeatureStruct =
    "struct_pack(__tabfm_pad := NULL::BOOLEAN, *COLUMNS(c -> list_contains(features, c)))";

std::string macro(bool classify, const std::string &lib) {
	const std::string name = classify ? "tabfm_classify" : "tabfm_regress";
	const std::string task = classify ? "'classification'" : "'regression'";
	std::string sql = "CREATE OR REPLACE TEMP MACRO " + name +
	                  "(train, target, test := NULL, model := 'tabicl-v2', features := [], opts := MAP {}) AS TABLE "
	                  "WITH __tabfm_test AS MATERIALIZED (SELECT row_number() OVER () AS __tabfm_pos, " +
	                  kFeatureStruct +
	                  " AS __tabfm_x FROM query_table(test)), "
	                  "__tabfm_labeled AS (SELECT l.__tabfm_y, l.__tabfm_x FROM (SELECT COLUMNS(c -> c = target), " +
	                  kFeatureStruct +
	                  " FROM query_table(train)) AS l(__tabfm_y, __tabfm_x) WHERE l.__tabfm_y IS NOT NULL), ";
	std::string label;
	if (classify) {
		sql += "__tabfm_classes AS (SELECT list(DISTINCT __tabfm_y ORDER BY __tabfm_y) AS __tabfm_classes FROM "
		       "__tabfm_labeled), ";
		label = "(list_position(k.__tabfm_classes, l.__tabfm_y) - 1)::DOUBLE";
	} else {
		label = "l.__tabfm_y::DOUBLE";
	}
	sql += "__tabfm_out AS (SELECT unnest(tabfm_fit_predict(" + task +
	       ", train, test, model, features, opts, current_setting('threads'), " + literal(lib) +
	       ", i.is_train, i.pos, i.y, i.x_train, i.x_test)) AS __tabfm_r FROM ("
	       "SELECT true AS is_train, NULL::BIGINT AS pos, " +
	       label + " AS y, l.__tabfm_x AS x_train, NULL AS x_test FROM __tabfm_labeled AS l" +
	       (classify ? ", __tabfm_classes AS k" : "") +
	       " UNION ALL SELECT false, t.__tabfm_pos, NULL, NULL, t.__tabfm_x FROM __tabfm_test AS t) AS i) "
	       "SELECT * EXCLUDE (__tabfm_pad) FROM (SELECT unnest(t.__tabfm_x), ";
	if (classify) {
		sql += "k.__tabfm_classes[o.__tabfm_r.code + 1] AS yhat, o.__tabfm_r.score AS yhat_score, "
		       "map(k.__tabfm_classes, o.__tabfm_r.proba) AS proba FROM __tabfm_out AS o JOIN __tabfm_test AS t ON "
		       "t.__tabfm_pos = o.__tabfm_r.pos, __tabfm_classes AS k";
	} else {
		sql +=
		    "o.__tabfm_r.value AS yhat, o.__tabfm_r.score AS yhat_score FROM __tabfm_out AS o JOIN __tabfm_test AS t "
		    "ON t.__tabfm_pos = o.__tabfm_r.pos";
	}
	return sql + " ORDER BY t.__tabfm_pos)";
}

void set_text(duckdb_vector v, idx_t row, const std::string &text) {
	duckdb_vector_assign_string_element_len(v, row, text.data(), text.size());
}

std::string text_at(duckdb_vector v, idx_t row) {
	auto *s = static_cast<duckdb_string_t *>(duckdb_vector_get_data(v)) + row;
	return {duckdb_string_t_data(s), duckdb_string_t_length(*s)};
}

bool valid_at(duckdb_vector v, idx_t row) {
	uint64_t *validity = duckdb_vector_get_validity(v);
	return !validity || duckdb_validity_row_is_valid(validity, row);
}

void run_ddl(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	const idx_t n = duckdb_data_chunk_get_size(input);
	duckdb_vector lib = duckdb_data_chunk_get_vector(input, 0);
	auto *entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(output));
	duckdb_vector child = duckdb_list_vector_get_child(output);
	idx_t at = duckdb_list_vector_get_size(output);
	for (idx_t row = 0; row < n; ++row) {
		const std::vector<std::string> ddl = macro_ddl(valid_at(lib, row) ? text_at(lib, row) : "");
		duckdb_list_vector_reserve(output, at + ddl.size());
		duckdb_list_vector_set_size(output, at + ddl.size());
		entries[row] = {at, ddl.size()};
		for (const auto &statement : ddl) {
			set_text(child, at++, statement);
		}
	}
}

void run_version(duckdb_function_info, duckdb_data_chunk input, duckdb_vector output) {
	const idx_t n = duckdb_data_chunk_get_size(input);
	for (idx_t row = 0; row < n; ++row) {
		set_text(output, row, TABFM_STANDIN_VERSION);
	}
}

bool add_scalar(duckdb_connection con, const char *name, std::vector<duckdb_type> parameters,
                duckdb_logical_type result, duckdb_scalar_function_t run) {
	duckdb_scalar_function f = duckdb_create_scalar_function();
	duckdb_scalar_function_set_name(f, name);
	for (duckdb_type t : parameters) {
		duckdb_logical_type lt = duckdb_create_logical_type(t);
		duckdb_scalar_function_add_parameter(f, lt);
		duckdb_destroy_logical_type(&lt);
	}
	duckdb_scalar_function_set_return_type(f, result);
	duckdb_destroy_logical_type(&result);
	duckdb_scalar_function_set_function(f, run);
	const bool ok = duckdb_register_scalar_function(con, f) == DuckDBSuccess;
	duckdb_destroy_scalar_function(&f);
	return ok;
}

} // namespace

std::vector<std::string> macro_ddl(const std::string &lib) {
	return {macro(true, lib), macro(false, lib)};
}

bool register_macro_functions(duckdb_connection con, duckdb_extension_info info, duckdb_extension_access *access) {
	duckdb_logical_type text = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
	duckdb_logical_type texts = duckdb_create_list_type(text);
	duckdb_destroy_logical_type(&text);
	const bool ok =
	    add_scalar(con, "tabfm_macro_ddl", {DUCKDB_TYPE_VARCHAR}, texts, run_ddl) &&
	    add_scalar(con, "tabfm_standin_version", {}, duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR), run_version);
	if (!ok) {
		access->set_error(info, "anofox_tabfm: could not register its macro functions");
	}
	return ok;
}

} // namespace tabfm
