#pragma once
// One call of tabfm_fit_predict as its arguments give it, and the refusals they decide before any
// row is read. The macros check them when their statement binds (tabfm_check_call), where a
// refusal leaves the caller's transaction open; the aggregate checks them again for calls that
// do not come through the macros.
#include "tabfm/model/model.hpp"
#include "tabfm/model/standin.hpp"
#include "vesk/common/capi.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tabfm {

constexpr const char *kModel = "tabicl-v2";
constexpr const char *kRowId = "__tabicl_rowid";

struct Call {
	std::string task, train, test, model, lib;
	std::vector<std::string> features;
	std::vector<std::pair<std::string, std::string>> opts;
	int64_t threads = 1;

	bool operator==(const Call &) const = default;
};

std::string quoted(const std::string &s);
// The macro a call comes from, for the refusals: tabfm_classify or tabfm_regress.
std::string function_name(const Call &c);

enum class Kind { Number, Text, Unused };

// How one STRUCT field is read: its type, and what reading it needs.
struct Field {
	std::string name;
	duckdb_type type = DUCKDB_TYPE_INVALID;
	Kind kind = Kind::Unused;
	duckdb_type decimal_internal = DUCKDB_TYPE_INVALID;
	double decimal_scale = 1.0;
	std::vector<std::string> enum_values;
	duckdb_type enum_internal = DUCKDB_TYPE_INVALID;
};

// The fields of a side's STRUCT type; a type that is no STRUCT is refused.
std::vector<Field> struct_fields(duckdb_logical_type type);

struct Options {
	int64_t seed = 0;
	std::optional<int64_t> context_rows;
};

// A predictor: the field that gives it on each side.
struct Use {
	std::string name;
	bool text = false;
	size_t train = 0, test = 0;
};

struct Plan {
	Task task = Task::Classification;
	Options options;
	std::vector<Use> predictors;
	std::optional<size_t> row_ids; // the train side's numeric __tabicl_rowid, which orders the context
};

// Checks the call's task, model, opts and features against both views' fields, and plans the
// predictors: the listed features but __tabicl_rowid, each once, those of a type the model reads.
// Refusals name the function, the view and the value; a call with no predictor has no feature to
// fit on.
Plan plan_call(const Call &c, const std::vector<Field> &train, const std::vector<Field> &test);

} // namespace tabfm
