// kelvo_duckdb.query_define_relationship: a concept-to-concept relationship call of a define
// without filters. Look-up sequences are the edges themselves (the bulk form); otherwise a query
// over the call's arguments gives them. One INSERT ... SELECT writes them all, judged first.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/compile/compiler/path_rewrite.hpp"
#include "kelvo/database/load/loader_helpers.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/language/expr/base_expression.hpp"
#include "kelvo/language/schema/key_column.hpp"
#include "kelvo/language/schema/member_fields.hpp"
#include "kelvo/language/types/types.hpp"
#include "kelvo/modelling/define/binders.hpp"
#include "kelvo/modelling/define/fact_fields.hpp"
#include "kelvo/modelling/define/immediate.hpp"
#include "kelvo/modelling/define/load_run.hpp"

#include <algorithm>

namespace kelvo {

namespace {

bool series_like(nb::handle v) {
	return is_series(v) || PyList_Check(v.ptr()) || PyTuple_Check(v.ptr());
}

} // namespace

// Settles the edge table and its columns first, then gathers one cell per column, either from
// look-up sequences or from a query over the arguments, and inserts them in a single statement.
// The argument count is checked before the table is created, so that cell i can go to column i
// throughout.
void apply_relationship_call(nb::handle query, nb::handle cons) {
	nb::object model = query_model(query);
	RelationshipCall *call = relationship_call(cons);
	nb::object rel = call->rel;
	if (key_column_of(member_mapping(rel, ""))) {
		// A key column of a concept's table, not an edge table: an UPDATE of that column.
		apply_property_or_primitive_relationship(query, cons);
		return;
	}
	nb::list args(call->args);
	size_t nargs = nb::len(args);
	std::string name = member_name_text(rel);
	nb::object series_len = nb::none();
	for (nb::handle a : args) {
		nb::object fields = lookup_fields_of(a);
		if (!fields.is_valid()) {
			continue;
		}
		for (nb::handle v : nb::borrow<nb::dict>(fields).values()) {
			if (series_like(v)) {
				series_len = nb::int_(nb::len(v));
				break;
			}
		}
		if (!series_len.is_none()) {
			break;
		}
	}
	nb::object subject = nargs ? concept_behind(args[0]) : nb::object();
	std::optional<std::string> subject_name =
	    subject.is_valid() ? std::optional<std::string>(concept_name_of(subject)) : std::nullopt;
	nb::object edge = resolve_edge_fields(rel, model, subject_name ? nb::object(py_text(*subject_name)) : nb::none());
	std::string table = text_of(edge[0]);
	bool has_dst = !edge[2].is_none();
	// A weighted link keeps its value beside the two ends, in the column its declaration names.
	std::optional<std::string> value_type = has_dst ? member_value_type(rel) : std::nullopt;
	bool weighted = value_type.has_value();
	// One column without a target end, three for a weighted link. An unweighted link takes two, or
	// three when the call itself has three, the extra one being the middle field; four arguments
	// give wanted 2 and are refused.
	size_t wanted = !has_dst ? 1 : (weighted || nargs == 3 ? 3 : 2);
	if (nargs != wanted) {
		std::string takes = !has_dst ? "1" : (weighted ? "3 (source, target, value)" : "2 or 3");
		raise_error(PyExc_TypeError, "the relationship call " + repr_text(py_text(name)) + " takes " + takes +
		                                 " argument(s), got " + std::to_string(nargs));
	}
	for (nb::handle a : args) {
		refuse_untyped_value(a, "the relationship " + repr_text(py_text(name)));
	}
	// The call's own subject decides the source's key type; the declaration's source stands in
	// when the first argument has no concept behind it.
	nb::object source = concept_named(model, subject_name ? subject_name : member_source_concept_name(rel));
	nb::object target = concept_named(model, member_target_concept_name(rel));
	std::vector<std::string> cols{text_of(edge[1])}, types{pk_sql_type(source)};
	// The order of cols follows the order of the arguments. A weighted call is (source, target,
	// value), while an unweighted call of three is (source, field_1, target), so the target is the
	// second argument in one and the third in the other.
	if (weighted) {
		cols.insert(cols.end(), {text_of(edge[2]), member_value_column(rel)});
		types.insert(types.end(),
		             {pk_sql_type(target), text_of(resolve_sql_type(py_text(*value_type), nb::str("VARCHAR")))});
	} else {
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
		// Sequences of unequal length are cut to the shortest: three sources and two targets give
		// n = 3, shortest = 2 and two edges. Constants are filled to n first and cut with the
		// rest.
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
				// Keys compare as text; a plain value keeps its own type, for its column to judge.
				nb::object cell = lv.is_valid() || as_expression(v) ? str_of(v) : as_python_scalar(v);
				for (size_t r = 0; r < n; ++r) {
					values.append(cell);
				}
			}
			shortest = std::min(shortest, static_cast<size_t>(nb::len(values)));
			columns.append(values);
		}
		nb::dict frame;
		for (size_t i = 0; i < nb::len(columns); ++i) {
			frame[py_text("col_" + std::to_string(i))] =
			    columns[i][nb::slice(nb::int_(0), nb::int_(shortest), nb::int_(1))];
		}
		sel = frame_rows(model, frame);
	} else {
		nb::list projs;
		for (nb::handle a : args) {
			bool variable = as_concept(a) || as_concept_reference(a);
			// A concept variable is stood for by its key column, the value the edge holds; other
			// arguments are selected as they are.
			projs.append(variable ? member_of_variable(a, text_of(get_pk_column(a))) : nb::borrow(a));
		}
		sel = select_rows(query, projs);
	}
	// An empty selection still leaves the edge table created above; the judging and the insert are
	// skipped.
	if (sel.rows == 0) {
		return;
	}
	std::vector<std::string> quoted, values;
	std::vector<SelectedCell> judged;
	// Relies on the number of cells being equal to the number of columns, which the argument count
	// check has settled.
	for (size_t i = 0; i < cols.size(); ++i) {
		quoted.push_back(quote_identifier(cols[i]));
		values.push_back(col_sql(i));
		judged.push_back({i, cols[i], "the relationship " + repr_text(py_text(name)), ""});
	}
	// The cells are judged in advance, so an unfit one stops the call before any of its edges is
	// stored.
	refuse_unfit_cells(model, sel, table, judged);
	write_rows(model, table,
	           "INSERT OR IGNORE INTO " + quote_identifier(table) + " (" + join_sql(quoted, ", ") +
	               ") SELECT DISTINCT " + join_sql(values, ", ") + " FROM " + sel.view);
}

void bind_query_define_relationship(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.query_define_relationship");
	m.def("apply_relationship_call", &apply_relationship_call, "self"_a, "cons"_a);
	m.def("_pk_sql_type", [](nb::handle c) { return pk_sql_type(c); }, "concept"_a.none());
}

} // namespace kelvo
