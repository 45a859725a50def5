/*
 * Turns the arguments of one call into a plan, or throws a std::runtime_error that tells what is
 * wrong with them. struct_fields comes first and describes each side's STRUCT type as a list of
 * fields; plan_call then checks task, model, options and features against both lists, in that
 * order, and the first failure wins. The plan refers to fields by their index in those lists, so
 * it holds only for data laid out in the same field order. No state is kept between calls.
 */
#include "tabfm/ext/call.hpp"

#include <cmath>
#include <set>
#include <stdexcept>

namespace tabfm {

namespace {

// Decides how a column is gathered. Dates, timestamps and booleans count as numbers; a UUID is
// text although it is stored as an integer. Types not listed, such as nested ones, are Unused and
// become no predictor.
Kind kind_of(duckdb_type type) {
	switch (type) {
	case DUCKDB_TYPE_BOOLEAN:
	case DUCKDB_TYPE_TINYINT:
	case DUCKDB_TYPE_SMALLINT:
	case DUCKDB_TYPE_INTEGER:
	case DUCKDB_TYPE_BIGINT:
	case DUCKDB_TYPE_UTINYINT:
	case DUCKDB_TYPE_USMALLINT:
	case DUCKDB_TYPE_UINTEGER:
	case DUCKDB_TYPE_UBIGINT:
	case DUCKDB_TYPE_HUGEINT:
	case DUCKDB_TYPE_UHUGEINT:
	case DUCKDB_TYPE_FLOAT:
	case DUCKDB_TYPE_DOUBLE:
	case DUCKDB_TYPE_DECIMAL:
	case DUCKDB_TYPE_DATE:
	case DUCKDB_TYPE_TIMESTAMP:
	case DUCKDB_TYPE_TIMESTAMP_TZ:
	case DUCKDB_TYPE_TIMESTAMP_S:
	case DUCKDB_TYPE_TIMESTAMP_MS:
	case DUCKDB_TYPE_TIMESTAMP_NS:
		return Kind::Number;
	case DUCKDB_TYPE_VARCHAR:
	case DUCKDB_TYPE_UUID:
	case DUCKDB_TYPE_ENUM:
		return Kind::Text;
	default:
		return Kind::Unused;
	}
}

Field describe(const char *name, duckdb_logical_type t) {
	Field f;
	f.name = name;
	f.type = duckdb_get_type_id(t);
	f.kind = kind_of(f.type);
	// A DECIMAL is stored as a scaled integer whose width depends on its precision. DECIMAL(10,2)
	// gets the divisor 100, so a stored 1234 reads as 12.34.
	if (f.type == DUCKDB_TYPE_DECIMAL) {
		f.decimal_internal = duckdb_decimal_internal_type(t);
		f.decimal_scale = std::pow(10.0, duckdb_decimal_scale(t));
	} else if (f.type == DUCKDB_TYPE_ENUM) {
		f.enum_internal = duckdb_enum_internal_type(t);
		// The dictionary is copied once, in code order, so that a row's code is an index into
		// enum_values. Each value the API returns is owned by the caller and has to be freed.
		for (uint32_t i = 0, n = duckdb_enum_dictionary_size(t); i < n; ++i) {
			char *v = duckdb_enum_dictionary_value(t, i);
			f.enum_values.emplace_back(v);
			duckdb_free(v);
		}
	}
	return f;
}

std::optional<int64_t> decimal_integer(const std::string &text) {
	// Skips one sign. An empty text or a lone "-" has no digits and gives nullopt. With at most 18
	// digits the value stays below 10^18, so stoll cannot overflow an int64_t; "+7" gives 7.
	size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
	if (i == text.size() || text.size() - i > 18) {
		return std::nullopt;
	}
	for (size_t j = i; j < text.size(); ++j) {
		if (text[j] < '0' || text[j] > '9') {
			return std::nullopt;
		}
	}
	return std::stoll(text);
}

Options read_options(const Call &c) {
	const std::string who = function_name(c) + "(" + quoted(c.train) + ")";
	Options o;
	for (const auto &[key, value] : c.opts) {
		if (key != "seed" && key != "context_rows") {
			throw std::runtime_error(who + ": opts key " + quoted(key) +
			                         " is not known; the keys are 'seed' and 'context_rows'");
		}
		const auto number = decimal_integer(value);
		if (!number) {
			throw std::runtime_error(who + ": opts " + quoted(key) + " must be a decimal integer, got " +
			                         quoted(value));
		}
		if (key == "seed") {
			o.seed = *number;
		} else if (*number < 1) {
			throw std::runtime_error(who + ": opts 'context_rows' must be at least 1, got " + quoted(value));
		} else {
			o.context_rows = *number;
		}
	}
	return o;
}

// `index` is written only on a match. With duplicate names the first field wins.
const Field *find(const std::vector<Field> &fields, const std::string &name, size_t &index) {
	for (size_t i = 0; i < fields.size(); ++i) {
		if (fields[i].name == name) {
			index = i;
			return &fields[i];
		}
	}
	return nullptr;
}

} // namespace

std::string quoted(const std::string &s) {
	return "'" + s + "'";
}

std::string function_name(const Call &c) {
	// An unknown task gets the aggregate's own name, so a refusal of the task itself still has a
	// function to name.
	if (c.task == "classification") {
		return "tabfm_classify";
	}
	return c.task == "regression" ? "tabfm_regress" : "tabfm_fit_predict";
}

std::vector<Field> struct_fields(duckdb_logical_type t) {
	if (duckdb_get_type_id(t) != DUCKDB_TYPE_STRUCT) {
		throw std::runtime_error("tabfm_fit_predict: its feature argument is no STRUCT");
	}
	std::vector<Field> fields;
	for (idx_t i = 0, n = duckdb_struct_type_child_count(t); i < n; ++i) {
		// The API hands out both the name and the child type as the caller's to release; describe
		// copies what it needs before that.
		char *name = duckdb_struct_type_child_name(t, i);
		duckdb_logical_type ct = duckdb_struct_type_child_type(t, i);
		fields.push_back(describe(name, ct));
		duckdb_free(name);
		duckdb_destroy_logical_type(&ct);
	}
	return fields;
}

Plan plan_call(const Call &c, const std::vector<Field> &train, const std::vector<Field> &test) {
	Plan plan;
	if (c.task != "classification" && c.task != "regression") {
		throw std::runtime_error("tabfm_fit_predict: the task " + quoted(c.task) +
		                         " is neither 'classification' nor 'regression'");
	}
	plan.task = c.task == "classification" ? Task::Classification : Task::Regression;
	const std::string who = function_name(c);
	if (c.model != kModel) {
		throw std::runtime_error(who + "(" + quoted(c.train) + "): model " + quoted(c.model) +
		                         " is not served; the model is 'tabicl-v2'");
	}
	plan.options = read_options(c);
	std::set<std::string> seen;
	for (const std::string &name : c.features) {
		if (!seen.insert(name).second) {
			continue; // a feature listed twice is one predictor
		}
		if (name == "yhat" || name == "yhat_score" || name == "proba") {
			throw std::runtime_error(who + ": feature " + quoted(name) +
			                         " is named like an output column (yhat, yhat_score, proba)");
		}
		size_t ti = 0, si = 0;
		const Field *tf = find(train, name, ti);
		const Field *sf = find(test, name, si);
		if (!tf) {
			throw std::runtime_error(who + ": feature " + quoted(name) + " is missing from view " + quoted(c.train));
		}
		if (!sf) {
			throw std::runtime_error(who + ": feature " + quoted(name) + " is missing from view " + quoted(c.test));
		}
		// Both sides have to be gathered the same way, as numbers or as text, since one Use
		// describes the pair. The exact types may differ, for example INTEGER and DOUBLE.
		if (tf->kind != sf->kind) {
			throw std::runtime_error(who + ": feature " + quoted(name) + " is a number in one of views " +
			                         quoted(c.train) + " and " + quoted(c.test) + " and text or unused in the other");
		}
		// The row id is never a predictor. Its index is kept only when it is numeric, and only for
		// the train side, yet when listed it has to be present in both views like other features.
		if (name == kRowId) {
			if (tf->kind == Kind::Number) {
				plan.row_ids = ti;
			}
			continue;
		}
		if (tf->kind != Kind::Unused) {
			plan.predictors.push_back(Use{name, tf->kind == Kind::Text, ti, si});
		}
	}
	if (plan.predictors.empty()) {
		throw std::runtime_error(who + "(" + quoted(c.train) +
		                         "): no feature to fit on: features names no column of the views, besides " + kRowId +
		                         ", of a type the model reads");
	}
	return plan;
}

} // namespace tabfm
