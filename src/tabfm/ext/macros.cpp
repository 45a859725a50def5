// tabfm_macro_ddl(lib), tabfm_check_call(...) and tabfm_standin_version(). The engine keeps no
// connection, so the table macros are created by the library on its own connection from the text
// written here; their bodies read the caller's views inside the caller's statement and feed
// tabfm_fit_predict. Both functions that take a library check it when their statement binds: a
// refusal then leaves the caller's open transaction as it was.
#include "tabfm/ext/call.hpp"
#include "tabfm/ext/functions.hpp"

#include <optional>
#include <stdexcept>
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

// A view with the pad column, and its listed features as one STRUCT: the pad keeps the struct
// non-empty when none of them is there, so the check can name the missing one.
std::string padded(const char *view) {
	return std::string("(SELECT *, NULL::BOOLEAN AS __tabfm_pad FROM query_table(") + view + "))";
}
constexpr const char *kFeatureStruct =
    "struct_pack(*COLUMNS(c -> c = '__tabfm_pad' OR coalesce(list_contains(features, c), false)))";

std::string macro(bool classify, const std::string &lib) {
	const std::string name = classify ? "tabfm_classify" : "tabfm_regress";
	const std::string task = classify ? "'classification'" : "'regression'";
	// The rows are expanded and sorted outside the WITH: below a materialised CTE no column the
	// caller leaves unread is pruned, so the sort would carry every feature and the class map.
	std::string sql = "CREATE OR REPLACE TEMP MACRO " + name +
	                  "(train, target, test := NULL, model := 'tabicl-v2', features := [], opts := MAP {}) AS TABLE "
	                  "SELECT * EXCLUDE (__tabfm_pad) FROM (SELECT unnest(r.__tabfm_x), " +
	                  (classify ? "r.__tabfm_classes[r.__tabfm_r.code + 1] AS yhat, r.__tabfm_r.score AS yhat_score, "
	                              "map(r.__tabfm_classes, r.__tabfm_r.proba) AS proba, "
	                            : "r.__tabfm_r.value AS yhat, r.__tabfm_r.score AS yhat_score, ") +
	                  "r.__tabfm_r.error AS __tabfm_error FROM ("
	                  "WITH __tabfm_test AS MATERIALIZED (SELECT row_number() OVER () AS __tabfm_pos, " +
	                  kFeatureStruct + " AS __tabfm_x FROM " + padded("test") +
	                  "), "
	                  "__tabfm_labeled AS (SELECT l.__tabfm_y, l.__tabfm_x FROM (SELECT COLUMNS(c -> c = target), " +
	                  kFeatureStruct + " FROM " + padded("train") +
	                  ") AS l(__tabfm_y, __tabfm_x) WHERE l.__tabfm_y IS NOT NULL), ";
	std::string label;
	if (classify) {
		sql += "__tabfm_classes AS (SELECT list(DISTINCT __tabfm_y ORDER BY __tabfm_y) AS __tabfm_classes FROM "
		       "__tabfm_labeled), ";
		label = "(list_position(k.__tabfm_classes, l.__tabfm_y) - 1)::DOUBLE";
	} else {
		label = "l.__tabfm_y::DOUBLE";
	}
	sql += "__tabfm_out AS (SELECT unnest(tabfm_fit_predict(tabfm_check_call(" + task +
	       ", train, test, model, features, opts, " + literal(lib) +
	       ", i.x_train, i.x_test), train, test, model, features, opts, current_setting('threads'), " + literal(lib) +
	       ", i.is_train, i.pos, i.y, i.x_train, i.x_test)) AS __tabfm_r FROM ("
	       "SELECT true AS is_train, NULL::BIGINT AS pos, " +
	       label + " AS y, l.__tabfm_x AS x_train, NULL AS x_test FROM __tabfm_labeled AS l" +
	       (classify ? ", __tabfm_classes AS k" : "") +
	       " UNION ALL SELECT false, t.__tabfm_pos, NULL, NULL, t.__tabfm_x FROM __tabfm_test AS t) AS i) "
	       "SELECT t.__tabfm_pos, t.__tabfm_x, o.__tabfm_r";
	// A refusal is the one row of the call, without a test row: the outer join keeps it.
	sql += classify ? ", k.__tabfm_classes FROM __tabfm_out AS o LEFT JOIN __tabfm_test AS t ON t.__tabfm_pos = "
	                  "o.__tabfm_r.pos, __tabfm_classes AS k"
	                : " FROM __tabfm_out AS o LEFT JOIN __tabfm_test AS t ON t.__tabfm_pos = o.__tabfm_r.pos";
	return sql + ") AS r ORDER BY r.__tabfm_pos)";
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

Standin &bound_standin(duckdb_bind_info info) {
	return **static_cast<StandinHandle *>(duckdb_scalar_function_bind_get_extra_info(info));
}

std::string value_text(duckdb_value v) {
	char *text = duckdb_get_varchar(v);
	std::string out(text);
	duckdb_free(text);
	return out;
}

// Folds a constant argument and hands its value to `read` unless it is NULL; false when the
// argument is not constant.
template <class Read>
bool constant_value(duckdb_client_context context, duckdb_expression e, Read read) {
	if (!duckdb_expression_is_foldable(e)) {
		return false;
	}
	duckdb_value v = nullptr;
	duckdb_error_data error = duckdb_expression_fold(context, e, &v);
	const bool failed = duckdb_error_data_has_error(error);
	duckdb_destroy_error_data(&error);
	if (failed || !v) {
		return false;
	}
	if (!duckdb_is_null_value(v)) {
		read(v);
	}
	duckdb_destroy_value(&v);
	return true;
}

// A constant argument's text ('' for NULL); nothing for an argument that is not constant.
std::optional<std::string> constant_text(duckdb_client_context context, duckdb_expression e) {
	std::string text;
	if (!constant_value(context, e, [&](duckdb_value v) { text = value_text(v); })) {
		return std::nullopt;
	}
	return text;
}

bool external_access(duckdb_client_context context) {
	duckdb_config_option_scope scope;
	duckdb_value v = duckdb_client_context_get_config_option(context, "enable_external_access", &scope);
	if (!v) {
		return false;
	}
	const bool allowed = duckdb_get_bool(v);
	duckdb_destroy_value(&v);
	return allowed;
}

// Binds with the bind info's client context, reporting what `body` throws as the bind's error.
template <class Body>
void with_context(duckdb_bind_info info, Body body) {
	duckdb_client_context context = nullptr;
	duckdb_scalar_function_get_client_context(info, &context);
	try {
		body(context);
	} catch (const std::exception &e) {
		duckdb_scalar_function_bind_set_error(info, e.what());
	}
	duckdb_destroy_client_context(&context);
}

// The first call in a database fixes the LightGBM library of its stand-in, loading it; its
// argument must be a constant, so that the library is fixed before any row runs.
void bind_ddl(duckdb_bind_info info) {
	with_context(info, [&](duckdb_client_context context) {
		const auto lib = constant_text(context, duckdb_scalar_function_bind_get_argument(info, 0));
		if (!lib) {
			throw std::runtime_error("tabfm_macro_ddl: its argument 'lib' must be a constant");
		}
		bound_standin(info).fix(*lib, external_access(context));
	});
}

// The call's arguments and its views' column types, checked when the macro's statement binds. The
// check passes its first argument on.
void bind_check(duckdb_bind_info info) {
	with_context(info, [&](duckdb_client_context context) {
		auto arg = [&](idx_t i) { return duckdb_scalar_function_bind_get_argument(info, i); };
		Call c;
		std::string *texts[] = {&c.task, &c.train, &c.test, &c.model};
		for (idx_t i = 0; i < 4; ++i) {
			const auto v = constant_text(context, arg(i));
			if (!v) {
				return; // the aggregate checks what is not known yet
			}
			*texts[i] = *v;
		}
		const bool features = constant_value(context, arg(4), [&](duckdb_value v) {
			for (idx_t k = 0, n = duckdb_get_list_size(v); k < n; ++k) {
				duckdb_value item = duckdb_get_list_child(v, k);
				c.features.push_back(duckdb_is_null_value(item) ? "" : value_text(item));
				duckdb_destroy_value(&item);
			}
		});
		const bool opts = constant_value(context, arg(5), [&](duckdb_value v) {
			for (idx_t k = 0, n = duckdb_get_map_size(v); k < n; ++k) {
				duckdb_value key = duckdb_get_map_key(v, k), value = duckdb_get_map_value(v, k);
				c.opts.emplace_back(value_text(key), duckdb_is_null_value(value) ? "" : value_text(value));
				duckdb_destroy_value(&key);
				duckdb_destroy_value(&value);
			}
		});
		const auto lib = constant_text(context, arg(6));
		if (!features || !opts || !lib) {
			return;
		}
		c.lib = *lib;
		auto fields = [&](idx_t i) {
			duckdb_logical_type t = duckdb_expression_return_type(arg(i));
			std::vector<Field> out;
			try {
				out = struct_fields(t);
			} catch (...) {
				duckdb_destroy_logical_type(&t);
				throw;
			}
			duckdb_destroy_logical_type(&t);
			return out;
		};
		plan_call(c, fields(7), fields(8));
		try {
			bound_standin(info).library(c.lib);
		} catch (const std::runtime_error &e) {
			throw std::runtime_error(function_name(c) + ": " + e.what());
		}
	});
}

void run_check(duckdb_function_info, duckdb_data_chunk input, duckdb_vector output) {
	duckdb_vector_reference_vector(output, duckdb_data_chunk_get_vector(input, 0));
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

bool add_scalar(duckdb_connection con, const char *name, std::vector<duckdb_logical_type> parameters,
                duckdb_logical_type result, duckdb_scalar_function_t run, const StandinHandle *standin = nullptr,
                duckdb_scalar_function_bind_t bind = nullptr) {
	duckdb_scalar_function f = duckdb_create_scalar_function();
	duckdb_scalar_function_set_name(f, name);
	for (duckdb_logical_type &t : parameters) {
		duckdb_scalar_function_add_parameter(f, t);
		duckdb_destroy_logical_type(&t);
	}
	duckdb_scalar_function_set_return_type(f, result);
	duckdb_destroy_logical_type(&result);
	duckdb_scalar_function_set_function(f, run);
	if (standin) {
		duckdb_scalar_function_set_extra_info(f, new StandinHandle(*standin), delete_standin_handle);
	}
	if (bind) {
		// A NULL argument must reach the check, not turn the call into NULL before it binds.
		duckdb_scalar_function_set_bind(f, bind);
		duckdb_scalar_function_set_special_handling(f);
	}
	const bool ok = duckdb_register_scalar_function(con, f) == DuckDBSuccess;
	duckdb_destroy_scalar_function(&f);
	return ok;
}

} // namespace

std::vector<std::string> macro_ddl(const std::string &lib) {
	return {macro(true, lib), macro(false, lib)};
}

bool register_macro_functions(duckdb_connection con, duckdb_extension_info info, duckdb_extension_access *access,
                              const StandinHandle &standin) {
	auto type = [](duckdb_type t) { return duckdb_create_logical_type(t); };
	auto list_of = [&](duckdb_type t) {
		duckdb_logical_type child = type(t);
		duckdb_logical_type list = duckdb_create_list_type(child);
		duckdb_destroy_logical_type(&child);
		return list;
	};
	auto text_map = [&] {
		duckdb_logical_type k = type(DUCKDB_TYPE_VARCHAR), v = type(DUCKDB_TYPE_VARCHAR);
		duckdb_logical_type map = duckdb_create_map_type(k, v);
		duckdb_destroy_logical_type(&k);
		duckdb_destroy_logical_type(&v);
		return map;
	};
	const bool ok = add_scalar(con, "tabfm_macro_ddl", {type(DUCKDB_TYPE_VARCHAR)}, list_of(DUCKDB_TYPE_VARCHAR),
	                           run_ddl, &standin, bind_ddl) &&
	                add_scalar(con, "tabfm_check_call",
	                           {type(DUCKDB_TYPE_VARCHAR), type(DUCKDB_TYPE_VARCHAR), type(DUCKDB_TYPE_VARCHAR),
	                            type(DUCKDB_TYPE_VARCHAR), list_of(DUCKDB_TYPE_VARCHAR), text_map(),
	                            type(DUCKDB_TYPE_VARCHAR), type(DUCKDB_TYPE_ANY), type(DUCKDB_TYPE_ANY)},
	                           type(DUCKDB_TYPE_VARCHAR), run_check, &standin, bind_check) &&
	                add_scalar(con, "tabfm_standin_version", {}, type(DUCKDB_TYPE_VARCHAR), run_version);
	if (!ok) {
		access->set_error(info, "anofox_tabfm: could not register its macro functions");
	}
	return ok;
}

} // namespace tabfm
