#pragma once
// Feature flattening: one wide row per entity of a root concept, written as SQL text over the
// model's own tables -- the root's columns, its parents' columns and rollups of its children
// (plain, as of each row's cutoff with lookback windows, or reaching the grandchildren).
//
// Everything here reads the declarations afresh on each call and keeps nothing between calls;
// the only statements are probes (each with its fetch under the connection's statement lock) and
// the one CREATE OR REPLACE VIEW.
#include "kelvo/common/core/python.hpp"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvo::flatten {

inline constexpr const char *kFlattenModule = "kelvo_duckdb.reasoners.predictive.predictive_flatten";
inline constexpr const char *kLabelHistoryModule = "kelvo_duckdb.reasoners.predictive.predictive_label_history";

// ---- concepts and members (flatten_edges.cpp) -------------------------------------------------

// The new reference a C API call returned; its Python error raised when it returned none.
nb::object steal_checked(PyObject *made);

std::string concept_table(nb::handle cpt);
// The (registered name, member) pairs of a concept's `properties`, in order.
std::vector<std::pair<nb::object, nb::object>> concept_member_items(nb::handle cpt);
// The member registered under `name` on the concept; None when there is none.
nb::object concept_member(nb::handle cpt, nb::handle name);
// The member's physical column, empty when it names none.
std::string column_of(nb::handle member);
// Whether a member's declared type is Date or DateTime (the shared type objects, by identity).
bool is_datetime_member(nb::handle member);
std::string pk_column(nb::handle cpt);

// One direct link of a root concept: the other concept, the foreign-key column and the name the
// link is declared under (suffixed where two links share one).
struct Edge {
	nb::object other;
	std::string fk_column, via;
};
struct RawEdge {
	nb::object other;
	std::string fk_column, via;
	nb::object member;
};

std::vector<Edge> parent_edges(nb::handle model, nb::handle root);
std::vector<Edge> child_edges(nb::handle model, nb::handle root);
std::vector<Edge> dedupe_edges(const std::vector<RawEdge> &raw);
bool has_many_to_many(nb::handle cpt);
bool targeted_by_many_to_many(nb::handle model, nb::handle cpt);

// The support check's reasons, in step order; NotImplementedError for an unsupported depth.
std::vector<std::string> check_flatten_supported(nb::handle model, nb::handle root, nb::handle max_depth,
                                                 nb::handle cutoff_col, nb::handle child_time_cols, nb::handle windows);
std::optional<std::string> window_duration_reason(nb::handle model, nb::handle window);
// The physical event-time column of a child; trusts that the check passed.
std::optional<std::string> resolve_child_time_column(nb::handle child, nb::handle child_time_cols);
// Letters and digits of a window text, as used in generated names.
std::string window_label(nb::handle window);

// ---- column typing and selection (flatten_columns.cpp) -------------------------------------

// One table's DESCRIBE: column name to type text, in column order.
struct ColumnTypes {
	std::vector<std::pair<std::string, std::string>> entries;
	// The type text of `column` (exact name), empty when the table has no such column.
	std::string type_of(const std::string &column) const;
};
ColumnTypes column_sql_types(nb::handle model, const std::string &table);

// The type maps of the tables one flattening reads: those named up front come from one statement,
// any other from its own DESCRIBE when first asked for. Lives for one call.
class TableTypes {
public:
	explicit TableTypes(nb::handle model) : model_(model) {
	}
	void prefetch(const std::vector<std::string> &tables);
	const ColumnTypes &of(const std::string &table);

private:
	nb::handle model_;
	std::map<std::string, ColumnTypes> by_table_;
};

// One select-list item: `expr AS "name"`. `source` says what produced it, for clash messages.
struct Fragment {
	std::string expr, name, source;
	std::string text() const;
};
std::vector<Fragment> emit_column_sql(nb::handle model, const std::string &table, const std::string &alias,
                                      const std::string &col, const std::string &out_prefix,
                                      const std::string &sql_type);

std::vector<std::pair<nb::object, nb::object>> own_scalar_properties(nb::handle cpt);

struct NumericColumn {
	nb::object name, member;
	std::string column;
};
struct RateColumn {
	nb::object name, member;
	std::string column;
	std::optional<std::string> true_value; // none for a Boolean column
};
struct CategoryShare {
	nb::object value;
	std::string text;
	double share;
};
struct CategoricalColumn {
	nb::object name, member;
	std::string column;
	std::vector<CategoryShare> shares;
};
// What a child's rollup aggregates: chosen once and handed to every builder that needs it.
struct ChildColumns {
	std::vector<NumericColumn> numeric;
	std::vector<RateColumn> rate;
	std::vector<CategoricalColumn> categorical;
};

std::string rate_bool_expr_sql(const std::string &q_col, const std::optional<std::string> &true_value);
std::string category_share_expr_sql(const std::string &q_col, const std::string &value_text);
// Whether the column holds the value exactly: the test inside the share indicator.
std::string category_match_sql(const std::string &q_col, const std::string &value_text);

std::pair<std::vector<NumericColumn>, std::vector<RateColumn>>
budgeted_child_agg_properties(nb::handle model, nb::handle child, const ColumnTypes &types,
                              std::optional<long> max_columns);
// The numeric, rate and categorical lists of one child, each selection's probes run once.
ChildColumns child_columns(nb::handle model, nb::handle child, const ColumnTypes &types,
                           std::optional<long> max_columns, std::optional<long> categorical_topk,
                           double min_category_share);

// Python forms of the lists, as the module's functions take and return them.
nb::list numeric_list(const std::vector<NumericColumn> &cols);
nb::list rate_list(const std::vector<RateColumn> &cols);
nb::list categorical_list(const std::vector<CategoricalColumn> &cols);
std::vector<NumericColumn> numeric_from(nb::handle list);
std::vector<RateColumn> rate_from(nb::handle list);
std::vector<CategoricalColumn> categorical_from(nb::handle list);

// ---- rollup subqueries (flatten_rollups.cpp) --------------------------------------------------

std::string child_aggregate_sql(nb::handle child, const std::string &fk_column, const std::string &prefix,
                                const ChildColumns &cols);
std::string child_cumulative_sql(nb::handle child, const std::string &fk_column, const std::string &time_column,
                                 const std::string &prefix, const ChildColumns &cols);
std::string asof_rollup_join_sql(const std::string &q_root_alias, const std::string &q_root_join_col,
                                 const std::string &root_time_expr_sql, const std::string &cum_sql,
                                 const std::string &q_agg_alias);

struct GrandchildEdge {
	std::string via, fk_column;
	nb::object grandchild;
	std::vector<NumericColumn> numeric;
};
std::vector<GrandchildEdge> grandchild_rollup_metadata(nb::handle model, nb::handle child,
                                                       std::optional<long> max_columns, TableTypes &types);
std::string child_aggregate_sql_with_grandchildren(nb::handle child, const std::string &fk_column,
                                                   const std::string &prefix,
                                                   const std::vector<GrandchildEdge> &grandchildren,
                                                   const ChildColumns &cols);

// ---- the flattening view and label history, as the tabular estimator builds them ------------

// Creates or replaces the view `view_name` over the flattening SELECT; FlattenError when refused.
void create_flatten_view(nb::handle model, nb::handle root, const std::string &view_name, nb::handle max_depth,
                         nb::handle max_columns, nb::handle categorical_topk, nb::handle min_category_share,
                         nb::handle cutoff_col, nb::handle child_time_cols, nb::handle windows);
[[noreturn]] void raise_flatten_error(const std::string &message);
// (join clauses, select fragments) of the label-history features, as lists of texts.
nb::tuple label_history_join_clauses_and_columns(nb::handle model, nb::handle root, nb::handle config,
                                                 nb::handle target_col, nb::handle cutoff_col, nb::handle flat_alias,
                                                 nb::handle prefix);

// ---- module binders, in the order the flattening module binds them -----------------------------

void bind_flatten_edges(nb::module_ &m);
void bind_flatten_columns(nb::module_ &m);
void bind_flatten_rollups(nb::module_ &m);
void bind_flatten_select(nb::module_ &m);

} // namespace kelvo::flatten
