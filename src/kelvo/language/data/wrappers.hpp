#pragma once
#include "kelvo/common/core/gc.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/language/expr/base_expression.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace kelvo {

// Node types and sources of kelvo_duckdb.wrapper. Walkers (serializer, compiler, loaders) read
// these members directly instead of probing Python attributes.
//
// Replacement points: DataFrameWrapper.ref() makes its result through the class the module holds
// at call time (kelvo_duckdb.wrapper.DataFrameWrapper), because a test stands a refusing class in
// to see that no view is left behind. Everything else constructs through the functions below.

// Rows already written to a table or view of the model's database, used as a query variable.
struct DataFrameWrapper {
	nb::object df;
	nb::object wrapper_name; // `_wrapper_name`: the table or view, and the variable's alias
	nb::object model;        // `_model`

	~DataFrameWrapper() {
		release_fields(*this);
	}
	template <class F>
	void for_each_ref(F &&f) {
		f(df);
		f(wrapper_name);
		f(model);
	}
};

// A table that already exists in the database, named by the caller.
struct TableWrapper {
	nb::object name;
	nb::object alias;

	~TableWrapper() {
		release_fields(*this);
	}
	template <class F>
	void for_each_ref(F &&f) {
		f(name);
		f(alias);
	}
};

// One column of a wrapper, as an expression node.
struct DataColumnReference : BaseExpression {
	nb::object wrapper, name;

	DataColumnReference(nb::object w, nb::object n)
	    : BaseExpression(ExprKind::DataColumnReference), wrapper(std::move(w)), name(std::move(n)) {
	}
	~DataColumnReference() override {
		release_children();
	}
	void visit_refs(RefVisitor f) override {
		f(wrapper);
		f(name);
	}
};

// The name a wrapper goes by in node texts and column texts: `_wrapper_name`, else `name`,
// else the empty text.
nb::object wrapper_display_name(nb::handle wrapper);

// DataFrameWrapper(df, name=name, model=model) and DataColumnReference(wrapper, name).
nb::object new_frame_wrapper(nb::handle df, nb::handle name, nb::handle model);
nb::object new_column_reference(nb::handle wrapper, nb::handle name);

// Runs one statement of a data source on the model's connection and returns its result.
nb::object run_on_model(nb::handle model, const std::string &sql);

// The next generated name "<prefix><n>" after the model's counter `field` (Python name `name`) that
// no table or view holds yet; the counter keeps the number taken. A name already held is the
// caller's or another model's on the same database: it is passed over, never dropped.
std::string next_free_name(nb::handle model, const std::string &prefix, std::optional<std::int64_t> Model::*field,
                           const char *name);

} // namespace kelvo
