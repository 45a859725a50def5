// kelvo_duckdb.query_define_property: member(target) and value-relationship calls of a define
// without filters. The rows (source keys, then the target's keys or value) come from one selection,
// or straight from look-up sequences; each write is one statement over all of them, judged first.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/compile/compiler/path_rewrite.hpp"
#include "kelvo/database/load/loader_helpers.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/language/expr/base_expression.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/key_column.hpp"
#include "kelvo/language/schema/member_fields.hpp"
#include "kelvo/modelling/define/binders.hpp"
#include "kelvo/modelling/define/cell_checks.hpp"
#include "kelvo/modelling/define/fact_fields.hpp"
#include "kelvo/modelling/define/immediate.hpp"
#include "kelvo/modelling/define/load_run.hpp"

#include <numeric>

namespace kelvo {

namespace {

// A string does not count as a sequence, so a text value of a look-up is one constant for all
// rows.
bool series_like(nb::handle v) {
	return is_series(v) || PyList_Check(v.ptr()) || PyTuple_Check(v.ptr());
}

// The traversal records are a cache of the caller's variable: a define leaves none behind.
void reset_traversal(nb::handle var) {
	if (!as_concept(var) && !as_concept_reference(var)) {
		return;
	}
	nb::dict own = instance_dict(var);
	nb::object traversed = own.get("_traversed_targets", nb::none());
	if (PyDict_Check(traversed.ptr())) {
		// Emptied in place, so whoever else holds this dictionary sees the records gone too.
		nb::borrow<nb::dict>(traversed).clear();
	}
	if (own.contains("relationship_path")) {
		own["relationship_path"] = nb::none();
	}
}

// Gives the identity's keys in scheme order, or the key column alone when the scheme is empty. The
// list therefore has at least one name, which the use of src_keys[0] below depends on.
std::vector<std::string> key_names(nb::handle concept_obj, nb::handle var) {
	std::vector<std::string> keys;
	for (auto [k, type] : identity_scheme(concept_obj)) {
		keys.push_back(text_of(k));
	}
	if (keys.empty()) {
		keys.push_back(text_of(get_pk_column(var)));
	}
	return keys;
}

// The columns an UPDATE matches: each key when the identity has several, else the key column.
std::vector<std::string> match_columns(nb::handle concept_obj, nb::handle var) {
	nb::dict scheme = identity_scheme(concept_obj);
	std::vector<std::string> cols;
	// A scheme of one key falls through to the key column, not the scheme's own name. The count
	// still agrees with key_names: one name for zero or one key, all of them for several, which
	// lets update_from pair columns and cells by position.
	if (nb::len(scheme) > 1) {
		for (auto [k, type] : scheme) {
			cols.push_back(text_of(k));
		}
	} else {
		cols.push_back(text_of(get_pk_column(var)));
	}
	return cols;
}

// Consecutive cell numbers: span(2, 3) gives 2, 3, 4, and a count of 0 gives an empty list.
std::vector<size_t> span(size_t from, size_t count) {
	std::vector<size_t> out(count);
	std::iota(out.begin(), out.end(), from);
	return out;
}

// "UPDATE t SET col = <value> FROM (the last row per matched key) s WHERE t.k = s.c ...".
void update_from(nb::handle model, const Selection &sel, const std::string &table, const std::string &column,
                 const std::string &value, const std::vector<std::string> &match, const std::vector<size_t> &cells) {
	// Column match[i] is compared with cell cells[i], both as text, since rows built from look-up
	// sequences carry their keys as strings.
	std::vector<std::string> conds, parts;
	for (size_t i = 0; i < match.size() && i < cells.size(); ++i) {
		conds.push_back("CAST(__t." + quote_identifier(match[i]) + " AS VARCHAR) = " + col_text_sql(cells[i], "__s"));
		parts.push_back(col_sql(cells[i]));
	}
	// A joined UPDATE with several source rows for one target row has no defined winner, so the
	// rows are first cut to one per key, the one with the highest __pos. Rows (1, 'a') at position
	// 0 and (1, 'b') at position 1 leave 'b'. Keys absent from the table match nothing, and no row
	// is added for them.
	write_update(model, {table,
	                     "__t",
	                     {{quote_identifier(column), value}},
	                     "(SELECT * FROM " + sel.view + " QUALIFY row_number() OVER (PARTITION BY " +
	                         join_sql(parts, ", ") + " ORDER BY \"__pos\" DESC) = 1) AS __s",
	                     join_sql(conds, " AND ")});
}

} // namespace

// Turns both call forms into a source, a target and a list of cells to select, source keys first
// and target keys or the value after them. The cells are gathered once, missing keys are refused,
// and then the shape of the member picks the write: a three-place edge table, a value bridge, a
// column of the source's table, a key column on either side, or an edge table.
void apply_property_or_primitive_relationship(nb::handle query, nb::handle cons) {
	nb::object model = query_model(query);
	PropertyReferenceCall *call = member_call(cons);
	nb::object prop, source_var, target_val, args;
	if (call) {
		PropertyReference *ref = member_reference(call->prop_ref);
		prop = ref->prop_obj;
		target_val = call->target;
		source_var = ref->concept_ref;
	} else {
		RelationshipCall *rc = relationship_call(cons);
		prop = rc->rel;
		args = rc->args;
		if (nb::len(args) < 2) {
			raise_error(PyExc_TypeError, "the relationship call " + repr_text(py_text(member_name_text(prop))) +
			                                 " needs a source and a value, got " + std::to_string(nb::len(args)) +
			                                 " argument(s)");
		}
		source_var = args[0];
		target_val = args[1];
	}
	// Noted before the target is unpacked, because an empty tuple becomes None further down as
	// well. For a member kept in a column, a target of None writes NULL, while an empty tuple
	// writes TRUE.
	bool explicit_null = target_val.is_none();
	bool ternary = member_arity(prop) > 2;
	nb::object target_var = target_val;
	std::string member_name = member_name_text(prop);
	if (ternary) {
		if (!call && nb::len(args) == 3) {
			target_var = nb::make_tuple(args[1], args[2]);
		}
		if (!PyTuple_Check(target_var.ptr()) && !PyList_Check(target_var.ptr())) {
			raise_error(PyExc_TypeError, "the three-place member " + repr_text(py_text(member_name)) +
			                                 " needs two targets, got " + repr_text(target_var));
		}
	} else if (PyTuple_Check(target_val.ptr()) && nb::len(target_val) == 2) {
		// A pair given to a two-place member names its own source: the first item replaces the
		// source taken from the call, and the second becomes the target.
		source_var = target_val[0];
		target_var = target_val[1];
	} else if (PyTuple_Check(target_val.ptr()) && nb::len(target_val) == 0) {
		target_var = nb::none();
	}
	reset_traversal(source_var);
	if (PyTuple_Check(target_var.ptr()) || PyList_Check(target_var.ptr())) {
		for (nb::handle t : target_var) {
			reset_traversal(t);
		}
	} else {
		reset_traversal(target_var);
	}

	nb::object src_concept = concept_behind(source_var);
	if (!src_concept.is_valid()) {
		raise_error(PyExc_ValueError, "define(...) of " + member_name + " needs a concept as its source, got " +
		                                  repr_text(source_var) + ": nothing was written");
	}
	std::string src_name = concept_name_of(src_concept);
	std::string place = src_name + "." + member_name;
	if (!ternary) {
		refuse_untyped_value(target_var, place + "(...)");
	}
	std::vector<std::string> src_keys = key_names(src_concept, source_var);
	nb::list sel_exprs;
	nb::object tgt_concept = nb::none();
	// Cells 0 to n_src - 1 hold the source keys and the next n_tgt cells the target keys. Two
	// source keys and one target key give n_src 2, n_tgt 1 and the target at cell 2. n_tgt stays 0
	// for a plain value, an expression or a flag.
	size_t n_src = src_keys.size(), n_tgt = 0;
	bool c2c = member_links_concepts(prop);
	nb::object plain;
	if (ternary) {
		// Three fixed cells: 0 is the source, 1 the first target, 2 the second. The insert for
		// three-place members addresses them by these numbers, so their order must not change.
		nb::object t0 = target_var[0], t1 = target_var[1];
		sel_exprs.append(member_of_variable(source_var, src_keys[0]));
		sel_exprs.append(member_of_variable(t0, text_of(get_pk_column(t0))));
		sel_exprs.append(member_of_variable(t1, text_of(get_pk_column(t1))));
		n_src = 1;
		tgt_concept = concept_behind(t1);
	} else {
		nb::object target_concept = target_var.is_none() ? nb::object() : concept_behind(target_var);
		// A target carrying entity creation fields is not taken as a variable of its concept, so a
		// member that links concepts refuses it just below.
		bool concept_target = target_concept.is_valid() && !entity_creation_fields(target_var);
		if (c2c && !concept_target) {
			raise_error(PyExc_ValueError, "define(...) of " + place + " needs a concept as its target, got " +
			                                  repr_text(target_var) + ": nothing was written");
		}
		for (const std::string &k : src_keys) {
			sel_exprs.append(member_of_variable(source_var, k));
		}
		if (concept_target) {
			tgt_concept = target_concept;
			std::vector<std::string> tgt_keys = key_names(tgt_concept, target_var);
			for (const std::string &k : tgt_keys) {
				sel_exprs.append(member_of_variable(target_var, k));
			}
			n_tgt = tgt_keys.size();
		} else if (as_expression(target_var)) {
			// One cell after the source keys. It is not counted in n_tgt, so a NULL result is not
			// refused as a missing key.
			sel_exprs.append(target_var);
		} else if (!target_var.is_none()) {
			// A plain value is written as it is, not read back through the selection.
			plain = target_var;
		}
	}

	// Look-up sequences give the rows themselves; no query runs.
	nb::object series_len = nb::none();
	for (nb::handle var : {nb::handle(source_var), nb::handle(target_var)}) {
		nb::object fields = lookup_fields_of(var);
		if (!fields.is_valid() || !series_len.is_none()) {
			continue;
		}
		for (nb::handle v : nb::borrow<nb::dict>(fields).values()) {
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
		nb::object isna = nb::module_::import_("pandas").attr("isna");
		for (size_t i = 0; i < nb::len(sel_exprs); ++i) {
			nb::handle expr = sel_exprs[i];
			nb::list values;
			// When a cell is a member of a look-up variable, the member's name leads back to the
			// field that supplies its values. A cell without such a field takes the text of the
			// expression itself, repeated on all n rows.
			PropertyReference *ref = member_reference(expr);
			nb::object fields = ref ? lookup_fields_of(ref->concept_ref) : nb::object();
			nb::object field_val =
			    fields.is_valid() ? nb::borrow<nb::dict>(fields).get(ref->name, nb::none()) : nb::object(nb::none());
			if (!field_val.is_none() && series_like(field_val)) {
				for (nb::handle v : field_val) {
					// A missing key stays missing, to be refused with its row rather than stored as text.
					values.append(truthy(isna(v)) ? nb::object(nb::none()) : str_of(v));
				}
			} else {
				nb::object text = str_of(field_val.is_none() ? nb::handle(expr) : nb::handle(field_val));
				for (size_t r = 0; r < n; ++r) {
					values.append(text);
				}
			}
			// Column col_i holds the values of sel_exprs[i], which keeps the cell numbers the same
			// for both ways of getting rows.
			columns[py_text("col_" + std::to_string(i))] = values;
		}
		sel = frame_rows(model, columns);
	} else {
		sel = select_rows(query, sel_exprs);
	}
	refuse_missing_cells(sel, span(0, n_src), src_name + " key of " + member_name);
	std::string tgt_name = tgt_concept.is_none() ? std::string() : concept_name_of(tgt_concept);
	// For a plain value, an expression, a flag or a three-place member the span is empty, and
	// nothing is asked of the target here.
	refuse_missing_cells(sel, span(n_src, n_tgt), tgt_name + " key of " + member_name);
	size_t n_cells = nb::len(sel_exprs);

	if (ternary) {
		nb::object edge = resolve_edge_fields(prop, model, py_text(src_name));
		std::string table = text_of(edge[0]);
		std::string src = edge[1].is_none() ? "source_id" : text_of(edge[1]);
		std::string dst = edge[2].is_none() ? "target_id" : text_of(edge[2]);
		create_edge_table(model, table, {src, "field_1", dst},
		                  {pk_sql_type(src_concept), "VARCHAR", pk_sql_type(tgt_concept)});
		// Cell 1 is not judged: it is inserted as text into a VARCHAR column.
		refuse_unfit_cells(model, sel, table, {{0, src, place, ""}, {2, dst, place, ""}});
		// DISTINCT drops repeats within the selection, and OR IGNORE skips rows that collide with
		// a unique key already in the table instead of failing the whole statement.
		write_rows(model, table,
		           "INSERT OR IGNORE INTO " + quote_identifier(table) + " (" + quote_identifier(src) +
		               ", \"field_1\", " + quote_identifier(dst) + ") SELECT DISTINCT " + col_sql(0) + ", " +
		               col_text_sql(1) + ", " + col_sql(2) + " FROM " + sel.view);
		return;
	}
	nb::object mapping = member_mapping(prop, src_name);
	JoinTable *bridge = bridge_of(mapping);
	std::optional<std::string> key = key_column_of(mapping);
	// The whole source key and the whole target key as one SQL expression each, whatever the
	// number of keys. v is read in the last edge insert alone.
	std::string u = key_text_sql(span(0, n_src)), v = key_text_sql(span(n_src, n_tgt));
	std::string src_table = table_of(src_concept);
	if (!c2c) {
		bool flag = n_cells == n_src && !plain.is_valid();
		auto literal_into = [&](const std::string &table, const std::string &column) {
			bool missing = false;
			std::optional<std::string> literal = fitted_literal(model, table, column, plain, missing);
			if (!literal) {
				refuse_cell(missing, "define(...) of " + place + ": the fact " +
				                         fault_text(*table_column(model, table, column), missing, sql_literal(plain)) +
				                         ": nothing was written");
			}
			return *literal;
		};
		// For a plain value this is provisional: there is no value cell, so n_cells - 1 points at
		// the last source key. Both paths below write the fitted literal instead.
		std::string value = flag ? (explicit_null ? "NULL" : "TRUE") : col_sql(n_cells - 1, "__s");
		if (bridge) {
			// A value kept in a bridge: (source key, value).
			std::string vcol = plain.is_valid() ? literal_into(bridge->table_name, bridge->target_key)
			                   : flag           ? value
			                                    : col_sql(n_cells - 1);
			// A plain value was already fitted by literal_into and a flag is a constant, which
			// leaves selected values to judge.
			if (!flag && !plain.is_valid()) {
				refuse_unfit_cells(model, sel, bridge->table_name, {{n_cells - 1, bridge->target_key, place, ""}});
			}
			// The filter drops rows without a value, so an explicit None inserts nothing here and
			// removes nothing either.
			write_rows(model, bridge->table_name,
			           "INSERT OR IGNORE INTO " + quote_identifier(bridge->table_name) + " (" +
			               quote_identifier(bridge->source_key) + ", " + quote_identifier(bridge->target_key) +
			               ") SELECT DISTINCT " + stored_bridge_key(mapping, true, u, src_name) + ", " + vcol +
			               " FROM " + sel.view + " WHERE " + vcol + " IS NOT NULL");
			return;
		}
		std::string column = member_column(prop, py_text(member_name));
		if (plain.is_valid()) {
			value = literal_into(src_table, column);
		} else if (!flag) {
			refuse_unfit_cells(model, sel, src_table, {{n_cells - 1, column, place, ""}});
		}
		update_from(model, sel, src_table, column, value, match_columns(src_concept, source_var), span(0, n_src));
		return;
	}
	if (key) {
		// A single-valued member keeps the target's key in the source's row; otherwise the
		// target's row keeps the source's key, so the matched table, the match cells and the
		// written value all swap. With one key on each side, the first case matches cell 0 and
		// writes cell 1, the second matches cell 1 and writes cell 0.
		if (member_is_single_valued(prop)) {
			refuse_unfit_cells(model, sel, src_table, {{n_src, *key, place, key_text_sql(span(n_src, n_tgt))}});
			update_from(model, sel, src_table, *key, key_text_sql(span(n_src, n_tgt), "__s"),
			            match_columns(src_concept, source_var), span(0, n_src));
		} else {
			std::string tgt_table = table_of(tgt_concept);
			refuse_unfit_cells(model, sel, tgt_table, {{0, *key, place, key_text_sql(span(0, n_src))}});
			update_from(model, sel, tgt_table, *key, key_text_sql(span(0, n_src), "__s"),
			            match_columns(tgt_concept, target_var), span(n_src, n_tgt));
		}
		return;
	}
	nb::object edge = resolve_edge_fields(prop, model, py_text(src_name));
	std::string table = text_of(edge[0]), src = text_of(edge[1]);
	std::string su = stored_bridge_key(mapping, true, u, src_name);
	// Without a target column the edge table records source keys alone, once each.
	if (edge[2].is_none()) {
		create_edge_table(model, table, {src}, {pk_sql_type(src_concept)});
		write_rows(model, table,
		           "INSERT OR IGNORE INTO " + quote_identifier(table) + " (" + quote_identifier(src) +
		               ") SELECT DISTINCT " + su + " FROM " + sel.view);
		return;
	}
	std::string dst = text_of(edge[2]);
	create_edge_table(model, table, {src, dst}, {pk_sql_type(src_concept), pk_sql_type(tgt_concept)});
	std::string tv = stored_bridge_key(mapping, false, v, tgt_name);
	// su and tv are passed along so that the text being judged is the same text the insert writes.
	refuse_unfit_cells(model, sel, table, {{0, src, place, su}, {n_src, dst, place, tv}});
	write_rows(model, table,
	           "INSERT OR IGNORE INTO " + quote_identifier(table) + " (" + quote_identifier(src) + ", " +
	               quote_identifier(dst) + ") SELECT DISTINCT " + su + ", " + tv + " FROM " + sel.view);
}

void bind_query_define_property(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.query_define_property");
	m.def("apply_property_or_primitive_relationship", &apply_property_or_primitive_relationship, "self"_a, "cons"_a);
}

} // namespace kelvo
