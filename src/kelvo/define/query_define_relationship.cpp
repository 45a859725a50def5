// kelvo_duckdb.query_define_relationship: a concept-to-concept relationship call of a define
// without filters. Look-up sequences are the edges themselves (the bulk form); otherwise a query
// over the call's arguments gives them. One INSERT ... SELECT writes them all.
#include "kelvo/compiler/path_rewrite.hpp"
#include "kelvo/core/errors.hpp"
#include "kelvo/core/interp.hpp"
#include "kelvo/core/submodules.hpp"
#include "kelvo/define/binders.hpp"
#include "kelvo/define/immediate.hpp"
#include "kelvo/define/load_run.hpp"
#include "kelvo/expr/base_expression.hpp"
#include "kelvo/load/sql_text.hpp"
#include "kelvo/schema/key_column.hpp"
#include "kelvo/schema/kind.hpp"
#include "kelvo/types/types.hpp"

#include <algorithm>

namespace kelvo {

namespace {

// A str is none of these, so a text look-up value counts as one value and is not split into
// characters.
bool series_like(nb::handle v) {
	return is_series(v) || nb::isinstance<nb::list>(v) || nb::isinstance<nb::tuple>(v);
}

// Tries the public attribute, then the underscored one. A concept with an empty or missing name
// does not end the search; None comes back only when neither gives a name.
nb::object subject_concept_name(nb::handle subject) {
	if (subject.is_none()) {
		return nb::none();
	}
	for (const char *field : {"concept", "_concept"}) {
		nb::object c = attr_or(subject, field, nb::none());
		nb::object name = c.is_none() ? nb::object(nb::none()) : attr_or(c, "_concept_name", nb::none());
		if (truthy(name)) {
			return name;
		}
	}
	return nb::none();
}

} // namespace

// Works in a fixed order: the table and column names are resolved, the argument count checked, the
// edge table created, the rows gathered into a view and then inserted. The insert needs the table
// to exist.
void apply_relationship_call(nb::handle query, nb::handle cons) {
	nb::object model = query.attr("model");
	nb::object rel = cons.attr("rel");
	if (schema_kind_of(attr_or(rel, "mapped_to", nb::none())) == SchemaKind::ForeignKey) {
		// A key column of a concept's table, not an edge table: an UPDATE of that column.
		apply_property_or_primitive_relationship(query, cons);
		return;
	}
	nb::list args(cons.attr("args"));
	size_t nargs = nb::len(args);
	// The first sequence found sets the row count and picks the bulk form. An empty sequence picks
	// it too, since its length 0 is not None.
	nb::object series_len = nb::none();
	for (nb::handle a : args) {
		nb::object fields = lookup_fields_of(a);
		if (!fields.is_valid()) {
			continue;
		}
		for (nb::handle v : fields.attr("values")()) {
			if (series_like(v)) {
				series_len = nb::int_(nb::len(v));
				break;
			}
		}
		if (!series_len.is_none()) {
			break;
		}
	}
	// The count is checked only further down, so a call without arguments must not read args[0]
	// here.
	nb::object subject_name = subject_concept_name(nargs ? nb::handle(args[0]) : nb::handle(nb::none()));
	nb::object edge = resolve_edge_fields(rel, model, subject_name);
	std::string table = text_of(edge[0]);
	bool has_dst = !edge[2].is_none();
	// A weighted link keeps its value beside the two ends, in the column its declaration names.
	nb::object value_type = has_dst ? attr_or(rel, "value_type", nb::none()) : nb::object(nb::none());
	// Always false without a target column, so the weighted layout below can read edge[2]
	// unchecked.
	bool weighted = !value_type.is_none();
	// An unweighted link takes either count: 3 arguments make wanted 3 and pass, while 4 make it 2
	// and are refused below.
	size_t wanted = !has_dst ? 1 : (weighted || nargs == 3 ? 3 : 2);
	if (nargs != wanted) {
		std::string takes = !has_dst ? "1" : (weighted ? "3 (source, target, value)" : "2 or 3");
		raise_error(PyExc_TypeError, "the relationship call " + repr_text(rel.attr("name")) + " takes " + takes +
		                                 " argument(s), got " + std::to_string(nargs));
	}
	// The concept of the first argument wins over the source the relationship declares.
	nb::object source = concept_named(model, truthy(subject_name) ? nb::handle(subject_name)
	                                                              : attr_or(rel, "source_concept_name", nb::none()));
	nb::object target = concept_named(model, attr_or(rel, "target_concept_name", nb::none()));
	// Both lists follow the order of the arguments: position i names the column that argument i
	// fills, so a change in order here changes where values land.
	std::vector<std::string> cols{text_of(edge[1])}, types{pk_sql_type(source)};
	if (weighted) {
		nb::object value_col = attr_or(rel, "value_column_name", nb::none());
		cols.insert(cols.end(), {text_of(edge[2]), truthy(value_col) ? text_of(value_col) : std::string("value")});
		types.insert(types.end(), {pk_sql_type(target), text_of(resolve_sql_type(value_type, nb::str("VARCHAR")))});
	} else {
		// The extra argument of an unweighted link stands between its ends: source, field_1,
		// target.
		if (wanted == 3) {
			cols.push_back("field_1");
			types.push_back("VARCHAR");
		}
		if (has_dst) {
			cols.push_back(text_of(edge[2]));
			types.push_back(pk_sql_type(target));
		}
	}
	create_edge_table(model, table, cols, types, weighted ? 2 : 0);

	Selection sel;
	if (!series_len.is_none()) {
		size_t n = nb::cast<size_t>(series_len);
		nb::list columns;
		// Sequences of unequal length are cut to the shortest: with lengths 3 and 2, n is 3, a
		// single value is repeated 3 times, and every column is then sliced to 2 rows.
		size_t shortest = n;
		for (nb::handle a : args) {
			nb::list values;
			nb::object lv = first_lookup_value(a);
			nb::handle v = lv.is_valid() ? nb::handle(lv) : a;
			if (lv.is_valid() && series_like(lv)) {
				for (nb::handle x : lv) {
					values.append(str_of(x));
				}
			} else {
				nb::object text = str_of(v);
				for (size_t r = 0; r < n; ++r) {
					values.append(text);
				}
			}
			shortest = std::min(shortest, static_cast<size_t>(nb::len(values)));
			columns.append(values);
		}
		nb::dict frame;
		for (size_t i = 0; i < nb::len(columns); ++i) {
			frame[nb::str(("col_" + std::to_string(i)).c_str())] =
			    columns[i][nb::slice(nb::int_(0), nb::int_(shortest), nb::int_(1))];
		}
		sel = frame_rows(model, frame);
	} else {
		nb::list projs;
		// An edge stores keys, so a concept is replaced by its key column; other expressions are
		// selected as they are.
		for (nb::handle a : args) {
			ExprKind k = kind_of(a);
			projs.append(k == ExprKind::Concept || k == ExprKind::ConceptReference ? nb::getattr(a, get_pk_column(a))
			                                                                       : nb::borrow(a));
		}
		sel = select_rows(query, projs);
	}
	// The edge table has been created by now, even when there is nothing to insert.
	if (sel.rows == 0) {
		return;
	}
	std::vector<std::string> quoted, values;
	for (size_t i = 0; i < cols.size(); ++i) {
		quoted.push_back(quote_identifier(cols[i]));
		values.push_back(col_sql(i));
	}
	// Rows that would break a uniqueness constraint of the table are skipped instead of failing
	// the whole statement.
	run_sql(model, "INSERT OR IGNORE INTO " + quote_identifier(table) + " (" + join_sql(quoted, ", ") + ") SELECT " +
	                   join_sql(values, ", ") + " FROM " + sel.view);
}

void bind_query_define_relationship(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.query_define_relationship");
	m.def("apply_relationship_call", &apply_relationship_call, "self"_a, "cons"_a);
	m.def("_pk_sql_type", [](nb::handle c) { return pk_sql_type(c); }, "concept"_a.none());
}

} // namespace kelvo
