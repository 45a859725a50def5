// kelvo_duckdb.query_define_property: member(target) and value-relationship calls of a define
// without filters. The rows (source keys, then the target's keys or value) come from one selection,
// or straight from look-up sequences; each write is one statement over all of them.
#include "kelvo/compiler/path_rewrite.hpp"
#include "kelvo/core/errors.hpp"
#include "kelvo/core/interp.hpp"
#include "kelvo/core/submodules.hpp"
#include "kelvo/define/binders.hpp"
#include "kelvo/define/immediate.hpp"
#include "kelvo/define/load_run.hpp"
#include "kelvo/expr/base_expression.hpp"
#include "kelvo/load/loader_helpers.hpp"
#include "kelvo/load/sql_text.hpp"
#include "kelvo/schema/concept.hpp"
#include "kelvo/schema/key_column.hpp"
#include "kelvo/schema/kind.hpp"

#include <numeric>

namespace kelvo {

namespace {

// A string is not a sequence here, so a text look-up value counts as one value and is repeated for
// each row.
bool series_like(nb::handle v) {
	return is_series(v) || nb::isinstance<nb::list>(v) || nb::isinstance<nb::tuple>(v);
}

void reset_traversal(nb::handle var) {
	if (var.is_none()) {
		return;
	}
	// The traversal records are a cache of the caller's variable: one that cannot be emptied is
	// left as it is.
	guard_ordinary(
	    [&] {
		    nb::object traversed = attr_opt(var, "_traversed_targets");
		    if (traversed.is_valid()) {
			    traversed.attr("clear")();
		    }
	    },
	    [](nb::python_error &) {});
	// Set only where the attribute already exists, so plain values given as targets do not gain
	// one.
	if (nb::hasattr(var, "relationship_path")) {
		nb::setattr(var, "relationship_path", nb::none());
	}
}

// Names the key columns in identity order. The fallback to the key column means the result is
// never empty, and the three-place branch relies on this when it reads src_keys[0].
std::vector<std::string> key_names(nb::handle concept_obj, nb::handle var) {
	std::vector<std::string> keys;
	for (nb::handle k : concept_obj.attr("get_identity_scheme")()) {
		keys.push_back(text_of(k));
	}
	if (keys.empty()) {
		keys.push_back(text_of(get_pk_column(var)));
	}
	return keys;
}

// The columns an UPDATE matches: each key when the identity has several, else the key column.
std::vector<std::string> match_columns(nb::handle concept_obj, nb::handle var) {
	// Unlike key_names, an identity with a single key is matched through get_pk_column and not
	// through the name in the scheme.
	nb::object scheme = concept_obj.attr("get_identity_scheme")();
	std::vector<std::string> cols;
	if (nb::len(scheme) > 1) {
		for (nb::handle k : scheme) {
			cols.push_back(text_of(k));
		}
	} else {
		cols.push_back(text_of(get_pk_column(var)));
	}
	return cols;
}

// Consecutive cell positions: span(2, 3) is {2, 3, 4}, and a count of 0 gives an empty list.
std::vector<size_t> span(size_t from, size_t count) {
	std::vector<size_t> out(count);
	std::iota(out.begin(), out.end(), from);
	return out;
}

// "UPDATE t SET col = <value> FROM (the last row per matched key) s WHERE t.k = s.c ...".
void update_from(nb::handle model, const Selection &sel, nb::handle table, const std::string &column,
                 const std::string &value, const std::vector<std::string> &match, const std::vector<size_t> &cells) {
	std::vector<std::string> conds, parts;
	// Pairs each matched column with its cell and stops at the shorter list. Both sides are
	// compared as text, so a key selected as text still matches a numeric column.
	for (size_t i = 0; i < match.size() && i < cells.size(); ++i) {
		conds.push_back("CAST(__t." + quote_identifier(match[i]) + " AS VARCHAR) = " + col_text_sql(cells[i], "__s"));
		parts.push_back(col_sql(cells[i]));
	}
	// One source row is kept per key, the one with the highest "__pos". If key 7 comes at
	// positions 1 and 2 with values a and b, b is stored. Without this, several rows could match
	// one target row and nothing would settle which value stays. The SQL in value must read its
	// cells through the alias __s.
	run_sql(model, "UPDATE " + quote_identifier(text_of(table)) + " AS __t SET " + quote_identifier(column) + " = " +
	                   value + " FROM (SELECT * FROM " + sel.view + " QUALIFY row_number() OVER (PARTITION BY " +
	                   join_sql(parts, ", ") + " ORDER BY \"__pos\" DESC) = 1) AS __s WHERE " +
	                   join_sql(conds, " AND "));
}

} // namespace

// Works in four steps: find the source and target, build the selection with the source keys first,
// refuse rows with missing keys, then write with the one statement that fits how the member is
// stored. Later steps address the cells by position, so the order in which sel_exprs is filled
// must match n_src and n_tgt.
void apply_property_or_primitive_relationship(nb::handle query, nb::handle cons) {
	nb::object model = query.attr("model");
	bool is_prop_call = kind_of(cons) == ExprKind::PropertyReferenceCall;
	nb::object prop, source_var, target_val, args;
	if (is_prop_call) {
		nb::object prop_ref = cons.attr("prop_ref");
		prop = prop_ref.attr("prop_obj");
		target_val = cons.attr("target");
		source_var = prop_ref.attr("concept_ref");
	} else {
		prop = cons.attr("rel");
		args = cons.attr("args");
		if (nb::len(args) < 2) {
			raise_error(PyExc_TypeError, "the relationship call " + repr_text(prop.attr("name")) +
			                                 " needs a source and a value, got " + std::to_string(nb::len(args)) +
			                                 " argument(s)");
		}
		source_var = args[0];
		target_val = args[1];
	}
	// Read from the target as given, before an empty tuple is turned into None below. This keeps
	// the two apart: None stores NULL, while () stores TRUE.
	bool explicit_null = target_val.is_none();
	nb::object roles = attr_opt(prop, "concepts_and_roles");
	bool ternary = roles.is_valid() && !roles.is_none() && nb::len(roles) > 2;
	nb::object target_var = target_val;
	if (ternary) {
		// A relationship call may pass its two targets as separate arguments; a property call has
		// to pass them as one tuple or list.
		if (!is_prop_call && nb::len(args) == 3) {
			target_var = nb::make_tuple(args[1], args[2]);
		}
		if (!nb::isinstance<nb::tuple>(target_var) && !nb::isinstance<nb::list>(target_var)) {
			raise_error(PyExc_TypeError, "the three-place member " + repr_text(prop.attr("name")) +
			                                 " needs two targets, got " + repr_text(target_var));
		}
	} else if (nb::isinstance<nb::tuple>(target_val) && nb::len(target_val) == 2) {
		// For a two-place member, a pair replaces both ends: a target of (a, b) makes a the source
		// and b the target. A list is not unpacked this way.
		source_var = target_val[0];
		target_var = target_val[1];
	} else if (nb::isinstance<nb::tuple>(target_val) && nb::len(target_val) == 0) {
		target_var = nb::none();
	}
	// The old traversal state is cleared before the key expressions are built from these same
	// variables.
	reset_traversal(source_var);
	if (nb::isinstance<nb::tuple>(target_var) || nb::isinstance<nb::list>(target_var)) {
		for (nb::handle t : target_var) {
			reset_traversal(t);
		}
	} else {
		reset_traversal(target_var);
	}

	nb::object src_concept = get_concept_class(source_var);
	std::string src_name = concept_name_of(src_concept);
	std::string member_name = text_of(prop.attr("name"));
	std::vector<std::string> src_keys = key_names(src_concept, source_var);
	nb::list sel_exprs;
	nb::object tgt_concept = nb::none();
	// These counts divide the cells. A source with two keys and a target concept with one give
	// n_src 2 and n_tgt 1: cells 0 and 1 are the source, cell 2 the target. n_tgt stays 0 for a
	// plain value and for a three-place member.
	size_t n_src = src_keys.size(), n_tgt = 0;
	bool c2c = truthy(attr_or(prop, "is_concept_to_concept", nb::bool_(false)));
	if (ternary) {
		nb::object t0 = target_var[0], t1 = target_var[1];
		// The cells are fixed here: 0 is the source's first key, 1 the first target's key and 2
		// the second target's key.
		sel_exprs.append(nb::getattr(source_var, src_keys[0].c_str()));
		sel_exprs.append(nb::getattr(t0, get_pk_column(t0)));
		sel_exprs.append(nb::getattr(t1, get_pk_column(t1)));
		n_src = 1;
		tgt_concept = get_concept_class(t1);
	} else {
		bool concept_target = !target_var.is_none() && kind_of(get_concept_class(target_var)) == ExprKind::Concept;
		// A target of None also ends here for a concept-to-concept member, since it has no concept
		// class to link to.
		if (c2c && !concept_target) {
			raise_error(PyExc_ValueError, "define(...) of " + src_name + "." + member_name +
			                                  " needs a concept as its target, got " + repr_text(target_var) +
			                                  ": nothing was written");
		}
		for (const std::string &k : src_keys) {
			sel_exprs.append(nb::getattr(source_var, k.c_str()));
		}
		std::vector<std::string> tgt_keys;
		if (concept_target) {
			tgt_concept = get_concept_class(target_var);
			tgt_keys = key_names(tgt_concept, target_var);
			for (const std::string &k : tgt_keys) {
				sel_exprs.append(nb::getattr(target_var, k.c_str()));
			}
			n_tgt = tgt_keys.size();
		} else if (!target_var.is_none()) {
			// A plain value is the last cell and is not counted in n_tgt. With no value nothing is
			// appended, and the later test n_cells == n_src recognizes that case.
			sel_exprs.append(target_var);
		}
	}

	// Look-up sequences give the rows themselves; no query runs.
	nb::object series_len = nb::none();
	// The first sequence found sets the number of rows, with the source searched before the
	// target. A source look-up of id = [1, 2, 3] gives 3 rows. Look-ups that hold only single
	// values leave series_len at None, and the query runs.
	for (nb::handle var : {nb::handle(source_var), nb::handle(target_var)}) {
		nb::object fields = var.is_none() ? nb::object() : attr_opt(var, "lookup_fields");
		if (!fields.is_valid() || !truthy(fields) || !series_len.is_none()) {
			continue;
		}
		for (nb::handle v : fields.attr("values")()) {
			if (series_like(v)) {
				series_len = nb::int_(nb::len(v));
				break;
			}
		}
	}
	Selection sel;
	if (!series_len.is_none()) {
		size_t n = nb::cast<size_t>(series_len);
		nb::dict columns;
		for (size_t i = 0; i < nb::len(sel_exprs); ++i) {
			nb::handle expr = sel_exprs[i];
			nb::list values;
			// A key expression leads back to its variable, whose look-up field of the same name
			// holds the values for this column.
			nb::object cref = attr_opt(expr, "concept_ref");
			nb::object fields = cref.is_valid() ? attr_opt(cref, "lookup_fields") : nb::object();
			nb::object field_val = fields.is_valid() && truthy(fields)
			                           ? fields.attr("get")(attr_or(expr, "name", nb::none()))
			                           : nb::object(nb::none());
			if (!field_val.is_none() && series_like(field_val)) {
				nb::object isna = nb::module_::import_("pandas").attr("isna");
				for (nb::handle v : field_val) {
					// A missing key stays missing, to be refused with its row rather than stored as text.
					values.append(truthy(isna(v)) ? nb::object(nb::none()) : str_of(v));
				}
			} else {
				// Anything that is not a sequence is repeated as text so that the column is as
				// long as the others: with n = 3, a value of 5 becomes "5", "5", "5".
				nb::object text = str_of(field_val.is_none() ? nb::handle(expr) : nb::handle(field_val));
				for (size_t r = 0; r < n; ++r) {
					values.append(text);
				}
			}
			columns[nb::str(("col_" + std::to_string(i)).c_str())] = values;
		}
		// The columns are col_0, col_1 and so on in the order of sel_exprs, so the statements
		// below use the same cell numbers for both kinds of selection.
		sel = frame_rows(model, columns);
	} else {
		sel = select_rows(query, sel_exprs);
	}
	// Both checks come before the first write. For a plain value the second span is empty, so a
	// missing value gets past it and is handled by the write itself.
	refuse_missing_cells(sel, span(0, n_src), src_name + " key of " + member_name);
	refuse_missing_cells(sel, span(n_src, n_tgt), concept_name_of(tgt_concept) + " key of " + member_name);
	size_t n_cells = nb::len(sel_exprs);

	if (ternary) {
		nb::object edge = resolve_edge_fields(prop, model, nb::str(src_name.c_str()));
		std::string src = edge[1].is_none() ? "source_id" : text_of(edge[1]);
		std::string dst = edge[2].is_none() ? "target_id" : text_of(edge[2]);
		// The first target is stored as text in field_1, whatever the type of its key; the other
		// two columns take the key types of their concepts.
		create_edge_table(model, text_of(edge[0]), {src, "field_1", dst},
		                  {pk_sql_type(src_concept), "VARCHAR", pk_sql_type(tgt_concept)});
		run_sql(model, "INSERT OR IGNORE INTO " + quote_identifier(text_of(edge[0])) + " (" + quote_identifier(src) +
		                   ", \"field_1\", " + quote_identifier(dst) + ") SELECT " + col_sql(0) + ", " +
		                   col_text_sql(1) + ", " + col_sql(2) + " FROM " + sel.view);
		return;
	}
	// A relationship is asked for its mapping as seen from the source concept; other members carry
	// one mapping of their own.
	nb::object mapping = schema_kind_of(prop) == SchemaKind::Relationship
	                         ? prop.attr("bridge_for")(src_concept.attr("_concept_name"))
	                         : attr_or(prop, "mapped_to", nb::none());
	SchemaKind mk = schema_kind_of(mapping);
	// These read the cells without an alias, for the INSERT statements. The UPDATE branches build
	// their own with "__s", the name update_from gives its rows.
	std::string u = key_text_sql(span(0, n_src)), v = key_text_sql(span(n_src, n_tgt));
	if (!c2c) {
		// With one source key and one value, n_cells is 2 and the value is cell 1. Without a value
		// cell the result is NULL for an explicit None and TRUE otherwise.
		std::string value = n_cells == n_src ? (explicit_null ? "NULL" : "TRUE") : col_sql(n_cells - 1, "__s");
		if (mk == SchemaKind::JoinTable) {
			// A value kept in a bridge: (source key, value).
			std::string vcol = n_cells == n_src ? value : col_sql(n_cells - 1);
			// The filter means that a missing value or an explicit None adds no row; it does not
			// remove a value stored earlier.
			run_sql(model, "INSERT OR IGNORE INTO " + quote_identifier(text_of(mapping.attr("table_name"))) + " (" +
			                   quote_identifier(text_of(mapping.attr("source_key"))) + ", " +
			                   quote_identifier(text_of(mapping.attr("target_key"))) + ") SELECT " +
			                   stored_bridge_key(mapping, true, u, src_concept.attr("_concept_name")) + ", " + vcol +
			                   " FROM " + sel.view + " WHERE " + vcol + " IS NOT NULL");
			return;
		}
		std::string column = member_column(prop, prop.attr("name"));
		// An UPDATE changes only entities that already exist; a key with no row in the table is
		// passed over without an error.
		update_from(model, sel, src_concept.attr("table_name"), column, value, match_columns(src_concept, source_var),
		            span(0, n_src));
		return;
	}
	if (mk == SchemaKind::ForeignKey) {
		std::string fk = text_of(mapping.attr("column_name"));
		// The kind of member decides which table holds the foreign key. For a Property it is the
		// source's table, so the source is matched and the target's key is stored.
		if (fact_class_named(prop, "Property")) {
			update_from(model, sel, src_concept.attr("table_name"), fk, key_text_sql(span(n_src, n_tgt), "__s"),
			            match_columns(src_concept, source_var), span(0, n_src));
		} else {
			// Otherwise the column is in the target's table and the roles swap: the target is
			// matched and the source's key is stored. If one target comes with several sources,
			// the last row wins.
			update_from(model, sel, tgt_concept.attr("table_name"), fk, key_text_sql(span(0, n_src), "__s"),
			            match_columns(tgt_concept, target_var), span(n_src, n_tgt));
		}
		return;
	}
	nb::object edge = resolve_edge_fields(prop, model, nb::str(src_name.c_str()));
	std::string table = text_of(edge[0]), src = text_of(edge[1]);
	nb::object tgt_name = attr_or(tgt_concept, "_concept_name", nb::none());
	std::string su = stored_bridge_key(mapping, true, u, src_concept.attr("_concept_name"));
	// An edge table without a target column records only the source key, so the target cells are
	// not written.
	if (edge[2].is_none()) {
		create_edge_table(model, table, {src}, {pk_sql_type(src_concept)});
		run_sql(model, "INSERT OR IGNORE INTO " + quote_identifier(table) + " (" + quote_identifier(src) + ") SELECT " +
		                   su + " FROM " + sel.view);
		return;
	}
	std::string dst = text_of(edge[2]);
	// The table has to exist before the insert, so it is created first with the key types of both
	// concepts.
	create_edge_table(model, table, {src, dst}, {pk_sql_type(src_concept), pk_sql_type(tgt_concept)});
	run_sql(model, "INSERT OR IGNORE INTO " + quote_identifier(table) + " (" + quote_identifier(src) + ", " +
	                   quote_identifier(dst) + ") SELECT " + su + ", " +
	                   stored_bridge_key(mapping, false, v, tgt_name) + " FROM " + sel.view);
}

void bind_query_define_property(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.query_define_property");
	// The query is bound under the keyword self, so a Python caller that passes it by name must
	// use that word.
	m.def("apply_property_or_primitive_relationship", &apply_property_or_primitive_relationship, "self"_a, "cons"_a);
}

} // namespace kelvo
