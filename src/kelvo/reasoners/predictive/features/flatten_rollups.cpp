// The rollup subqueries of a child edge: grouped per foreign-key value (plain, or with its own
// children's numeric rollups joined in at depth 2), or running per event for as-of reads through an
// ASOF join. Each is bare SELECT text; the caller wraps and aliases it.
#include "kelvo/common/core/interp.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/reasoners/predictive/features/flatten.hpp"

#include <array>
#include <cctype>
#include <string_view>

namespace kelvo::flatten {

namespace {

// How a grandchild statistic combines over the child rows of one root row: counts and sums add up,
// so an average can still be taken once, at the top, as a sum over a count.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kGrandchildCombiners{
    {{"min", "MIN"}, {"max", "MAX"}, {"sum", "SUM"}, {"navg", "SUM"}}};
// The upper-case word goes into the SQL and its lower-case form into the column name, so MIN over
// "amount" under prefix "orders" becomes orders_amount_min. add_grouped_child_columns reads these
// columns back by name from its own list, so the two lists must name the same statistics.
constexpr std::array<std::string_view, 4> kChildStats{"MIN", "MAX", "AVG", "SUM"};
constexpr const char *kDepth2Child = "__depth2_child";

// The separator goes before each item but the first, so an empty list gives empty text and a
// single item comes back unchanged.
std::string joined(const std::vector<std::string> &items, std::string_view sep) {
	std::string out;
	for (size_t i = 0; i < items.size(); ++i) {
		out += (i ? std::string(sep) : "") + items[i];
	}
	return out;
}

// Only the name is quoted here. The expression goes in as it stands, so the caller must already
// have quoted the columns inside it.
std::string item(const std::string &expr, const std::string &name) {
	return expr + " AS " + quote_identifier(name);
}

// The grouped statistics of a child's own columns, behind its join key; `qualifier` prefixes
// every column reference (empty when the FROM clause has no alias).
std::vector<std::string> grouped_child_items(const std::string &qualifier, const std::string &fk_column,
                                             const std::string &prefix, const ChildColumns &cols) {
	// Renaming the foreign key to the fixed name join_key lets the join clauses be written without
	// knowing which column a child is grouped by.
	std::vector<std::string> items{qualifier + quote_identifier(fk_column) + " AS \"join_key\"",
	                               item("COUNT(*)", prefix + "_count")};
	// AVG can be taken directly here because one GROUP BY sees all child rows of a key at once;
	// the running form and the grandchild form have to carry a sum and a count instead.
	for (const NumericColumn &c : cols.numeric) {
		std::string q_col = qualifier + quote_identifier(c.column);
		for (std::string_view agg : kChildStats) {
			items.push_back(
			    item(std::string(agg) + "(" + q_col + ")", prefix + "_" + c.column + "_" + lower_ascii(agg)));
		}
	}
	for (const RateColumn &c : cols.rate) {
		std::string q_col = qualifier + quote_identifier(c.column);
		items.push_back(
		    item("AVG(" + rate_bool_expr_sql(q_col, c.true_value) + ")", prefix + "_" + c.column + "_rate"));
	}
	for (const CategoricalColumn &c : cols.categorical) {
		// The average of a 0/1 indicator, as a count of matches over the column's non-NULL rows: one
		// count of the column serves every value, and a conditional count is cheaper per row.
		std::string q_col = qualifier + quote_identifier(c.column);
		// COUNT of a column skips NULLs, and NULLIF turns a count of 0 into NULL, so a key whose
		// values are all NULL gets a NULL share and not a division by zero. For the values A, A, B
		// and NULL the share of A is 2 / 3, not 2 / 4.
		std::string non_null = "NULLIF(COUNT(" + q_col + "), 0)";
		for (const CategoryShare &s : c.shares) {
			items.push_back(item("COUNT_IF(" + category_match_sql(q_col, s.text) + ")::DOUBLE / " + non_null,
			                     prefix + "_" + c.column + "_share_" + s.text));
		}
	}
	return items;
}

// Returns one row per child key, with the non-NULL count stored as _navg in place of an average,
// since averages of averages would weigh children wrongly. If one child has grandchild values 10
// and 20 and another has 60, the sums 30 and 60 over the counts 2 and 1 give 90 / 3 = 30, while
// averaging 15 and 60 would give 37.5.
std::string grandchild_numeric_aggregate_sql(nb::handle grandchild, const std::string &fk_column,
                                             const std::string &prefix, const std::vector<NumericColumn> &numeric) {
	std::string q_fk = quote_identifier(fk_column);
	std::vector<std::string> items{q_fk + " AS \"join_key\"", item("COUNT(*)", prefix + "_count")};
	for (const NumericColumn &c : numeric) {
		std::string q_col = quote_identifier(c.column);
		for (std::string_view agg : {"MIN", "MAX", "SUM"}) {
			items.push_back(
			    item(std::string(agg) + "(" + q_col + ")", prefix + "_" + c.column + "_" + lower_ascii(agg)));
		}
		// COUNT of the column leaves out NULLs just as SUM does, so _sum over _navg is the true
		// mean. The COUNT(*) above includes rows where the column is NULL and can't serve as that
		// divisor.
		items.push_back(item("COUNT(" + q_col + ")", prefix + "_" + c.column + "_navg"));
	}
	return "SELECT " + joined(items, ", ") + " FROM " + quote_identifier(concept_table(grandchild)) + " GROUP BY " +
	       q_fk;
}

} // namespace

// The table is the only one in FROM and has no alias, so the qualifier is empty. Child rows with a
// NULL foreign key form a group of their own, which the caller's equality join never matches.
std::string child_aggregate_sql(nb::handle child, const std::string &fk_column, const std::string &prefix,
                                const ChildColumns &cols) {
	return "SELECT " + joined(grouped_child_items("", fk_column, prefix, cols), ", ") + " FROM " +
	       quote_identifier(concept_table(child)) + " GROUP BY " + quote_identifier(fk_column);
}

// There is no GROUP BY: each event keeps its own row, holding the totals of its key up to and
// including its time. An ASOF join then needs only one row to read the whole history before a
// cutoff. Counts and sums are kept in place of averages because they can be subtracted, which the
// lookback windows depend on.
std::string child_cumulative_sql(nb::handle child, const std::string &fk_column, const std::string &time_column,
                                 const std::string &prefix, const ChildColumns &cols) {
	std::string q_fk = quote_identifier(fk_column), q_time = quote_identifier(time_column);
	// No frame clause: events of one key at one instant are peers and share their running values.
	std::string over = " OVER (PARTITION BY " + q_fk + " ORDER BY " + q_time + ")";
	// asof_rollup_join_sql refers to join_key and __cutoff_time literally, so both names must stay
	// the same in the two functions.
	std::vector<std::string> items{q_fk + " AS \"join_key\"", q_time + " AS \"__cutoff_time\"",
	                               item("COUNT(*)" + over, prefix + "_count")};
	for (const NumericColumn &c : cols.numeric) {
		std::string q_col = quote_identifier(c.column), base = prefix + "_" + c.column;
		items.push_back(item("SUM(" + q_col + ")" + over, base + "_sum"));
		// Running count of non-NULL values, the divisor for the average up to the cutoff.
		items.push_back(item("COUNT(" + q_col + ")" + over, base + "_navg"));
		items.push_back(item("MIN(" + q_col + ")" + over, base + "_min"));
		items.push_back(item("MAX(" + q_col + ")" + over, base + "_max"));
	}
	// Rates and shares leave here as running sums with the suffix _sum; add_cutoff_child divides
	// them by a count once it has picked the row.
	for (const RateColumn &c : cols.rate) {
		items.push_back(item("SUM(" + rate_bool_expr_sql(quote_identifier(c.column), c.true_value) + ")" + over,
		                     prefix + "_" + c.column + "_rate_sum"));
	}
	for (const CategoricalColumn &c : cols.categorical) {
		for (const CategoryShare &s : c.shares) {
			items.push_back(item("SUM(" + category_share_expr_sql(quote_identifier(c.column), s.text) + ")" + over,
			                     prefix + "_" + c.column + "_share_" + s.text + "_sum"));
		}
	}
	return "SELECT " + joined(items, ", ") + " FROM " + quote_identifier(concept_table(child));
}

// For each root row this picks the event row with the latest time at or before the given root
// time. With events on days 1, 5 and 9 and a root time of day 6, the row of day 5 is read; an
// event exactly at the root time counts. LEFT keeps root rows that have no such event, with NULL
// in every rollup column.
std::string asof_rollup_join_sql(const std::string &q_root_alias, const std::string &q_root_join_col,
                                 const std::string &root_time_expr_sql, const std::string &cum_sql,
                                 const std::string &q_agg_alias) {
	return "ASOF LEFT JOIN (" + cum_sql + ") AS " + q_agg_alias + " ON " + q_root_alias + "." + q_root_join_col +
	       " = " + q_agg_alias + ".\"join_key\" AND " + root_time_expr_sql + " >= " + q_agg_alias +
	       ".\"__cutoff_time\"";
}

// Goes one level down from the child and keeps only the numeric part of each grandchild's budgeted
// columns, as rates and category shares aren't rolled up at depth 2. max_columns is handed over
// anew for each grandchild, not shared out between them.
std::vector<GrandchildEdge> grandchild_rollup_metadata(nb::handle model, nb::handle child,
                                                       std::optional<long> max_columns, TableTypes &types) {
	std::vector<GrandchildEdge> out;
	for (Edge &edge : child_edges(model, child)) {
		const ColumnTypes &gc_types = types.of(concept_table(edge.other));
		out.push_back({edge.via, edge.fk_column, edge.other,
		               budgeted_child_agg_properties(model, edge.other, gc_types, max_columns).first});
	}
	return out;
}

// Each grandchild table is reduced to one row per child key before it is joined, so the joins
// never multiply child rows. Joined raw, a child with 3 rows in one grandchild table and 2 in
// another would turn into 6 rows, and the child's own COUNT(*) and SUM would be wrong.
std::string child_aggregate_sql_with_grandchildren(nb::handle child, const std::string &fk_column,
                                                   const std::string &prefix,
                                                   const std::vector<GrandchildEdge> &grandchildren,
                                                   const ChildColumns &cols) {
	// Every child column is qualified, because the joined subqueries bring columns of their own
	// into scope and a bare name could then be ambiguous.
	std::string qualifier = std::string(kDepth2Child) + ".";
	std::string from = quote_identifier(concept_table(child)) + " AS " + kDepth2Child;
	std::string q_child_pk = quote_identifier(pk_column(child));
	std::vector<std::string> items = grouped_child_items(qualifier, fk_column, prefix, cols);
	for (size_t i = 0; i < grandchildren.size(); ++i) {
		const GrandchildEdge &gc = grandchildren[i];
		std::string gc_prefix = prefix + "_" + gc.via;
		// Numbering by position gives each joined subquery its own alias within this statement.
		std::string q_alias = quote_identifier("__depth2_gc_" + std::to_string(i));
		from += " LEFT JOIN (" + grandchild_numeric_aggregate_sql(gc.grandchild, gc.fk_column, gc_prefix, gc.numeric) +
		        ") AS " + q_alias + " ON " + qualifier + q_child_pk + " = " + q_alias + ".\"join_key\"";
		// Inner and outer columns share one name, so this list gives both the column to read from
		// the subquery and the name to publish. The names must match those
		// grandchild_numeric_aggregate_sql writes. A count combines by SUM, since counting again
		// would count child rows.
		std::vector<std::pair<std::string, std::string_view>> nested{{gc_prefix + "_count", "SUM"}};
		for (const NumericColumn &c : gc.numeric) {
			for (auto [stat, combiner] : kGrandchildCombiners) {
				nested.emplace_back(gc_prefix + "_" + c.column + "_" + std::string(stat), combiner);
			}
		}
		// MIN and MAX go without COALESCE: they skip NULL by themselves, and a 0 put in for a
		// childless row would become a false extreme. For child minimums 5 and NULL the result is
		// 5, not 0.
		for (const auto &[out_col, combiner] : nested) {
			std::string source = q_alias + "." + quote_identifier(out_col);
			// A child row without grandchild rows reads 0 in a summed statistic, not NULL.
			items.push_back(combiner == "SUM" ? item("SUM(COALESCE(" + source + ", 0))", out_col)
			                                  : item(std::string(combiner) + "(" + source + ")", out_col));
		}
	}
	return "SELECT " + joined(items, ", ") + " FROM " + from + " GROUP BY " + qualifier + quote_identifier(fk_column);
}

void bind_flatten_rollups(nb::module_ &m) {
	m.def(
	    "_child_aggregate_sql",
	    [](nb::handle model, nb::handle child, const std::string &fk_column, const std::string &prefix,
		   std::optional<long> max_columns, std::optional<long> categorical_topk, double min_category_share) {
		    ColumnTypes types = column_sql_types(model, concept_table(child));
		    return child_aggregate_sql(
		        child, fk_column, prefix,
		        child_columns(model, child, types, max_columns, categorical_topk, min_category_share));
	    },
	    "model"_a, "child_concept"_a, "fk_column_name"_a, "prefix"_a, "max_columns"_a.none() = nb::none(),
	    "categorical_topk"_a.none() = nb::none(), "min_category_share"_a = 0.01);
	// Here the columns come in as Python lists and are used as given, so no database types are
	// read and the model argument goes unused.
	m.def(
	    "_child_cumulative_sql",
	    [](nb::handle, nb::handle child, const std::string &fk_column, const std::string &time_column,
		   const std::string &prefix, nb::handle numeric, nb::handle rate, nb::handle categorical) {
		    ChildColumns cols{numeric_from(numeric), rate_from(rate), categorical_from(categorical)};
		    return child_cumulative_sql(child, fk_column, time_column, prefix, cols);
	    },
	    "model"_a.none(), "child_concept"_a, "fk_column_name"_a, "time_column_name"_a, "prefix"_a, "numeric_props"_a,
	    "rate_props"_a.none() = nb::none(), "categorical_props"_a.none() = nb::none());
	m.def("_asof_rollup_join_sql", &asof_rollup_join_sql, "q_root_alias"_a, "q_root_join_col"_a, "root_time_expr_sql"_a,
	      "cum_sql"_a, "q_agg_alias"_a);
	m.def(
	    "_grandchild_rollup_metadata",
	    [](nb::handle model, nb::handle child, std::optional<long> max_columns) {
		    nb::list out;
		    TableTypes types(model);
		    // The tuple order is the one _child_aggregate_sql_with_grandchildren reads by index,
		    // so this result can be passed straight on as grandchild_meta.
		    for (const GrandchildEdge &gc : grandchild_rollup_metadata(model, child, max_columns, types)) {
			    out.append(nb::make_tuple(gc.via, gc.fk_column, gc.grandchild, numeric_list(gc.numeric)));
		    }
		    return out;
	    },
	    "model"_a, "child_concept"_a, "max_columns"_a.none() = nb::none());
	m.def(
	    "_grandchild_numeric_aggregate_sql",
	    [](nb::handle, nb::handle grandchild, const std::string &fk_column, const std::string &prefix,
		   nb::handle numeric) {
		    return grandchild_numeric_aggregate_sql(grandchild, fk_column, prefix, numeric_from(numeric));
	    },
	    "model"_a.none(), "grandchild_concept"_a, "fk_column_name"_a, "prefix"_a, "numeric_props"_a);
	m.def(
	    "_child_aggregate_sql_with_grandchildren",
	    [](nb::handle model, nb::handle child, const std::string &fk_column, const std::string &prefix,
		   nb::handle grandchild_meta, std::optional<long> max_columns, std::optional<long> categorical_topk,
		   double min_category_share) {
		    std::vector<GrandchildEdge> grandchildren;
		    // Positions 0 to 3 are the edge name, foreign key, grandchild concept and numeric
		    // columns, as _grandchild_rollup_metadata returns them.
		    for (nb::handle e : grandchild_meta) {
			    grandchildren.push_back({text_of(e[0]), text_of(e[1]), nb::borrow(e[2]), numeric_from(e[3])});
		    }
		    ColumnTypes types = column_sql_types(model, concept_table(child));
		    return child_aggregate_sql_with_grandchildren(
		        child, fk_column, prefix, grandchildren,
		        child_columns(model, child, types, max_columns, categorical_topk, min_category_share));
	    },
	    "model"_a, "child_concept"_a, "fk_column_name"_a, "prefix"_a, "grandchild_meta"_a,
	    "max_columns"_a.none() = nb::none(), "categorical_topk"_a.none() = nb::none(), "min_category_share"_a = 0.01);
}

} // namespace kelvo::flatten
