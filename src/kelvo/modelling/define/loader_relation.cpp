// kelvo_duckdb.loader_relation: a relationship fact or call written into its key column or
// bridge, from literal keys (one row) or from frame columns (one statement for the frame); the keys
// are judged against their columns first.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/compile/compiler/path_rewrite.hpp"
#include "kelvo/database/load/loader_helpers.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/language/schema/key_column.hpp"
#include "kelvo/language/schema/member_fields.hpp"
#include "kelvo/language/schema/relationship.hpp"
#include "kelvo/language/types/types.hpp"
#include "kelvo/modelling/define/binders.hpp"
#include "kelvo/modelling/define/cell_checks.hpp"
#include "kelvo/modelling/define/fact_fields.hpp"
#include "kelvo/modelling/define/immediate.hpp"
#include "kelvo/modelling/define/load_run.hpp"
#include "kelvo/modelling/define/loaders.hpp"

namespace kelvo {

namespace {

// The value an end stands for: a look-up's first value, a frame column, a pending entity's key.
nb::object end_value(nb::handle end, nb::handle key_col) {
	// The order of the tests decides: a look-up wins over a frame column, and a frame column over
	// a pending entity. An invalid object means the end is no look-up at all, so the next form is
	// tried.
	nb::object lv = first_lookup_value(end);
	if (lv.is_valid()) {
		return lv;
	}
	if (frame_column(end)) {
		return nb::borrow(end);
	}
	if (auto created = entity_creation_fields(end)) {
		// A pending entity created without its key yields None, just as an unrecognised end does.
		// Callers treat None as a missing key and refuse it.
		return nb::borrow<nb::dict>(created->properties).get(key_col, nb::none());
	}
	return nb::none();
}

// The member of that name on the concept or any ancestor, depth first in declaration order.
nb::object find_member(nb::handle concept_obj, nb::handle name) {
	// The concept's own member is tried before its parents, so it hides an ancestor's member of
	// the same name.
	nb::object m = concept_member(concept_obj, name);
	if (!m.is_none()) {
		return m;
	}
	for (nb::handle parent : concept_parents(concept_obj)) {
		m = find_member(parent, name);
		if (!m.is_none()) {
			return m;
		}
	}
	return nb::none();
}

// Refuses a target concept that a union-typed relationship does not declare, and lets members that
// are not union-typed pass. It runs before the key column is written, so a refusal leaves the
// tables as they were. The target's own concept name is looked up, not those of its ancestors.
void union_check(nb::handle member, nb::handle tgt_concept) {
	if (!member_is_union_typed(member)) {
		return;
	}
	std::string target = concept_name_of(tgt_concept);
	nb::list members = member_union_members(member);
	if (!contains(members, py_text(target))) {
		// Sorted so that the message lists the members in a stable order.
		nb::list sorted = nb::borrow<nb::list>(nb::module_::import_("builtins").attr("sorted")(members));
		raise_error(PyExc_ValueError, repr_text(py_text(member_name_text(member))) +
		                                  " is a union-typed relationship over " + repr_text(sorted) + " -- " +
		                                  repr_text(py_text(target)) + " is not one of its declared members");
	}
}

// A key value written into a column of `table`: judged against it, then of its type.
std::string judged_key(nb::handle model, const std::string &name, const std::string &table, const std::string &column,
                       nb::handle value) {
	bool missing = false;
	std::optional<std::string> literal = fitted_literal(model, table, column, value, missing);
	if (!literal) {
		// refuse_cell has to throw here, because the literal is dereferenced right after it. The
		// flag `missing`, set by fitted_literal, chooses between the wording for an absent value
		// and that for one that does not fit.
		refuse_cell(missing, "the relationship " + repr_text(py_text(name)) + ": " + current_fact_place() + " " +
		                         fault_text(*table_column(model, table, column), missing, sql_literal(value)) + " (" +
		                         table + "." + column + "); nothing was loaded");
	}
	return *literal;
}

// A frame column written into a key column: the first row that does not fit is refused.
void judge_frame_key(nb::handle model, const std::string &name, const std::string &view,
                     const std::map<std::string, std::string> &types, const std::string &frame_col,
                     const std::string &table, const std::string &column, bool required) {
	// Both keys of a bridge pass `required` as true, while a key column on an entity's own table
	// passes false.
	refuse_unfit_frame_column(model, view, types, frame_col, table, column, required,
	                          "the relationship " + repr_text(py_text(name)) + ": ",
	                          " (" + table + "." + column + "); nothing was loaded");
}

// A call of a member over three concepts: one row of its table, the middle end's key as text in
// "field_1" between the triple's own source and destination columns.
void write_three_place(nb::handle model, nb::handle rel, nb::handle args) {
	std::vector<nb::object> concepts, values;
	std::string name = member_name_text(rel);
	for (nb::handle a : args) {
		// An argument with no concept behind it stands for itself, which is how the value of a
		// weighted link arrives as a plain scalar.
		nb::object c = concept_behind(a);
		nb::object v = !c.is_valid() ? nb::borrow(a) : end_value(a, get_pk_column(c));
		// This path builds one row of literals, so a series, a frame column or a missing key
		// cannot be used. The refusal comes before any table is created or written.
		if (is_series(v) || wrapper_of(v).is_valid() || v.is_none()) {
			raise_error(PyExc_ValueError, "the three-place relationship fact " + repr_text(py_text(name)) +
			                                  " takes one key value per end (an identity value or a lookup of one); "
			                                  "write frames of them through a separate define per row set");
		}
		refuse_untyped_value(v, "the relationship " + repr_text(py_text(name)));
		// None holds the place of an end without a concept, so that concepts and values keep the
		// same indexes as the arguments. The column lists below rely on that.
		concepts.push_back(c.is_valid() ? c : nb::none());
		values.push_back(as_python_scalar(v));
	}
	nb::object edge = resolve_edge_fields(
	    rel, model, concepts[0].is_none() ? nb::none() : nb::object(py_text(concept_name_of(concepts[0]))));
	std::string table = text_of(edge[0]), src = text_of(edge[1]), dst = text_of(edge[2]);
	std::vector<std::string> cols;
	// A weighted link keeps (source, target, value) in the columns its declaration made.
	if (std::optional<std::string> value_type = member_value_type(rel)) {
		// The columns must follow the order of the arguments, since they are paired with the
		// values by index. Here the third argument is the value, so the target is at index 1,
		// whereas in the other branch the destination is at index 2.
		cols = {src, dst, member_value_column(rel)};
		create_edge_table(model, table, cols,
		                  {pk_sql_type(concepts[0]), pk_sql_type(concepts[1]),
		                   text_of(resolve_sql_type(py_text(*value_type), nb::str("VARCHAR")))},
		                  2);
	} else {
		cols = {src, "field_1", dst};
		// The middle column is VARCHAR whatever the key type of the middle concept; the two outer
		// columns take the key type of their concepts. The table is set up before the loop below
		// because the keys are judged against its columns.
		create_edge_table(model, table, cols, {pk_sql_type(concepts[0]), "VARCHAR", pk_sql_type(concepts[2])});
	}
	std::vector<std::string> quoted, literals;
	// All three keys are judged before the insert, so one bad key means that no row is written.
	for (size_t i = 0; i < 3; ++i) {
		quoted.push_back(quote_identifier(cols[i]));
		literals.push_back(judged_key(model, name, table, cols[i], values[i]));
	}
	// OR IGNORE skips a row that conflicts with a stored one instead of failing, so the same fact
	// can be loaded again.
	write_rows(model, table,
	           "INSERT OR IGNORE INTO " + quote_identifier(table) + " (" + join_sql(quoted, ", ") + ") VALUES (" +
	               join_sql(literals, ", ") + ");");
}

// Three ends, or two and the value a weighted link keeps beside them.
bool three_place(nb::handle rel) {
	return member_arity(rel) > 2 || member_value_type(rel).has_value();
}

// Hands one directed edge to the edge cache, with the names and keys bound as parameters. A link
// needs two calls, one for each direction.
void edge_pair(nb::handle model, const std::string &table, const std::string &from_col, const std::string &to_col,
               nb::handle from, nb::handle to) {
	sync_edge_cache(model, nb::str("SELECT vesk_add_edge(?, ?, ?, ?, ?)"),
	                nb::make_tuple(py_text(table), py_text(from_col), py_text(to_col), from, to));
}

} // namespace

// Writes one relationship rule, given either as a call or as a fact. Three-place calls go to
// write_three_place; any other rule is reduced to a name, a source and a target. The member found
// on the source concept then tells whether the link lives in a key column or in a bridge, and the
// form of the ends tells whether one statement reads a frame or literals are written. The last two
// parameters are accepted but not used.
void load_relationship_fact(nb::handle model, nb::handle rule, nb::handle, nb::handle) {
	nb::object name, source, target;
	if (RelationshipCall *call = relationship_call(rule)) {
		nb::object args = call->args;
		std::string rel_name = member_name_text(call->rel);
		// Tested before the two-ended path because a weighted link may have an arity of two, and
		// that path would read only its source and target and drop the value.
		if (three_place(call->rel)) {
			if (nb::len(args) != 3) {
				raise_error(PyExc_TypeError, "the three-place relationship call " + repr_text(py_text(rel_name)) +
				                                 " needs three ends, got " + std::to_string(nb::len(args)) +
				                                 " argument(s)");
			}
			write_three_place(model, call->rel, args);
			return;
		}
		if (nb::len(args) < 2) {
			raise_error(PyExc_TypeError, "the relationship call " + repr_text(py_text(rel_name)) +
			                                 " needs a source and a target, got " + std::to_string(nb::len(args)) +
			                                 " argument(s)");
		}
		name = py_text(rel_name);
		source = args[0];
		target = args[1];
	} else if (auto fact = relationship_fact_fields(rule)) {
		name = fact->relationship_name;
		source = fact->source;
		target = fact->target;
	} else {
		// A rule that is neither a call nor a fact is left alone without an error.
		return;
	}
	std::string rel_name = text_of(name);
	nb::object sc = concept_behind(source), tc = concept_behind(target);
	if (!sc.is_valid() || !tc.is_valid()) {
		raise_error(PyExc_ValueError, "the relationship fact " + repr_text(name) +
		                                  " links entities: give each end as a lookup or a new entity of its concept");
	}
	nb::object spk = get_pk_column(sc), tpk = get_pk_column(tc);
	nb::object sv = end_value(source, spk), tv = end_value(target, tpk);
	nb::object wrapper;
	std::string scol, tcol;
	// Both ends must have the same form, as the statements below take either two columns of one
	// view or two literals.
	bool s_frame = is_series(sv) || frame_column(sv), t_frame = is_series(tv) || frame_column(tv);
	if (s_frame != t_frame) {
		raise_error(PyExc_ValueError, "the relationship fact " + repr_text(name) +
		                                  " mixes a frame column with a single value; give both ends as columns of "
		                                  "one frame, or both as single values");
	}
	// Fills the wrapper and the two column names when the ends are frame columns. Whether the
	// wrapper is valid selects the frame path further down.
	frame_ends(model, sv, tv, wrapper, scol, tcol);
	nb::object member = find_member(sc, name);
	if (member.is_none()) {
		raise_error(PyExc_ValueError, concept_name_of(sc) + " has no member " + repr_text(name) +
		                                  " (nor any concept it extends): the relationship fact cannot be written");
	}
	// The member may come from an ancestor, but its mapping is resolved under the name of the
	// source concept itself.
	nb::object mapping = member_mapping(member, concept_name_of(sc));
	JoinTable *bridge = bridge_of(mapping);
	std::optional<std::string> key = key_column_of(mapping);
	std::string src_table = table_of(sc), tgt_table = table_of(tc);
	std::string st = quote_identifier(src_table), tt = quote_identifier(tgt_table);
	// Without a bridge, or with the flag unset, an end counts as not qualified.
	bool sq = bridge && bridge->source_qualified.value_or(false);
	bool tq = bridge && bridge->target_qualified.value_or(false);
	bool union_typed = member_is_union_typed(member);
	bool single = member_is_single_valued(member);
	if (wrapper.is_valid()) {
		std::string view = wrapper_source(model, wrapper);
		std::map<std::string, std::string> types = source_types(model, view);
		std::string qs = quote_identifier(scol), qt = quote_identifier(tcol);
		// Adds the edges of the whole frame to the cache, one statement per direction. The second
		// pass swaps the columns and the values together: first (c1, c2, a, b), then (c2, c1, b,
		// a). The casts give the cache text keys, as the literal path does with its own text
		// forms.
		auto mirror = [&](const std::string &tbl, const std::string &c1, const std::string &c2, const std::string &a,
		                  const std::string &b) {
			for (int dir = 0; dir < 2; ++dir) {
				sync_edge_cache(model,
				                py_text("SELECT vesk_add_edge(?, ?, ?, CAST(" + (dir ? b : a) + " AS VARCHAR), CAST(" +
				                        (dir ? a : b) + " AS VARCHAR)) FROM " + view),
				                dir ? nb::make_tuple(py_text(tbl), py_text(c2), py_text(c1))
				                    : nb::make_tuple(py_text(tbl), py_text(c1), py_text(c2)));
			}
		};
		if (key) {
			union_check(member, tc);
			std::string fk = quote_identifier(*key);
			// Members of a union may have keys of different types, so the key is stored as text.
			// This branch returns before the mirror, so no edges go to the cache.
			if (union_typed) {
				write_update(model, {src_table,
				                     "",
				                     {{fk, "CAST(" + view + "." + qt + " AS VARCHAR)"}},
				                     view,
				                     st + "." + quote_identifier(text_of(spk)) + " = " + view + "." + qs});
				return;
			}
			// A member's key column is on its own table; a relationship's on its target's.
			const std::string &holder = single ? src_table : tgt_table;
			// The holder's row is found by its own key and receives the other end's key. For a
			// single-valued member the source table is updated where its key equals the source
			// column, and the target column is stored. Otherwise the target table is updated where
			// its key equals the target column, and the source column is stored.
			const std::string &value_col = single ? tcol : scol;
			std::string holder_key = quote_identifier(holder) + "." + quote_identifier(text_of(single ? spk : tpk));
			judge_frame_key(model, rel_name, view, types, value_col, holder, *key, false);
			write_update(model, {holder,
			                     "",
			                     {{fk, view + "." + (single ? qt : qs)}},
			                     view,
			                     holder_key + " = " + view + "." + (single ? qs : qt)});
			mirror(tgt_table, *key, text_of(tpk), qs, qt);
		} else if (bridge) {
			// A qualified end is not judged as a bare key, because what is stored is the
			// expression bridge_endpoint_key_sql builds from the key and the concept's name.
			if (!sq) {
				judge_frame_key(model, rel_name, view, types, scol, bridge->table_name, bridge->source_key, true);
			}
			if (!tq) {
				judge_frame_key(model, rel_name, view, types, tcol, bridge->table_name, bridge->target_key, true);
			}
			std::string se = bridge_endpoint_key_sql(py_text(qs), py_text(concept_name_of(sc)), nb::bool_(sq));
			std::string te = bridge_endpoint_key_sql(py_text(qt), py_text(concept_name_of(tc)), nb::bool_(tq));
			// DISTINCT folds repeated pairs within the frame, and OR IGNORE skips pairs that
			// conflict with stored rows. The select list must keep the target before the source,
			// to match the column list.
			write_rows(model, bridge->table_name,
			           "INSERT OR IGNORE INTO " + quote_identifier(bridge->table_name) + " (" +
			               quote_identifier(bridge->target_key) + ", " + quote_identifier(bridge->source_key) +
			               ") SELECT DISTINCT " + te + ", " + se + " FROM " + view + ";");
			// The cache gets the plain key columns, not the endpoint expressions written to the
			// bridge.
			mirror(bridge->table_name, bridge->target_key, bridge->source_key, qt, qs);
		}
		return;
	}
	// From here on both ends are single values. If both are missing, the message names the source.
	if (sv.is_none() || tv.is_none()) {
		raise_error(PyExc_ValueError,
		            "the relationship fact " + repr_text(name) + " has no key value for its " +
		                std::string(sv.is_none() ? "source " + concept_name_of(sc) + " (" + text_of(spk)
		                                         : "target " + concept_name_of(tc) + " (" + text_of(tpk)) +
		                "): give the endpoint's identity value or a lookup");
	}
	refuse_untyped_value(sv, "the relationship " + repr_text(name));
	refuse_untyped_value(tv, "the relationship " + repr_text(name));
	// Text forms for the edge cache only; the SQL below uses the judged literals.
	nb::object stext = str_of(as_python_scalar(sv)), ttext = str_of(as_python_scalar(tv));
	if (key) {
		union_check(member, tc);
		std::string fk = quote_identifier(*key);
		// Both keys are judged against their own tables although each update filters by just one
		// of them, so a bad key at either end is refused before anything is written.
		std::string sl = judged_key(model, rel_name, src_table, text_of(spk), sv);
		std::string tl = judged_key(model, rel_name, tgt_table, text_of(tpk), tv);
		if (union_typed) {
			write_update(model, {src_table,
			                     "",
			                     {{fk, "CAST(" + sql_literal(tv) + " AS VARCHAR)"}},
			                     "",
			                     quote_identifier(text_of(spk)) + " = " + sl});
			return;
		}
		// With source key 7 and target key 42, a single-valued member sets the key column to 42 on
		// the source row with key 7. Any other relationship sets it to 7 on the target row with
		// key 42. The stored key is judged once more, this time against the key column that
		// receives it.
		if (single) {
			write_update(model, {src_table,
			                     "",
			                     {{fk, judged_key(model, rel_name, src_table, *key, tv)}},
			                     "",
			                     quote_identifier(text_of(spk)) + " = " + sl});
		} else {
			write_update(model, {tgt_table,
			                     "",
			                     {{fk, judged_key(model, rel_name, tgt_table, *key, sv)}},
			                     "",
			                     quote_identifier(text_of(tpk)) + " = " + tl});
		}
		edge_pair(model, tgt_table, *key, text_of(tpk), stext, ttext);
		edge_pair(model, src_table, *key, text_of(spk), ttext, stext);
	} else if (bridge) {
		// An unqualified end is judged against the bridge column it goes into, not against the
		// entity's table. A qualified one is passed as a plain literal for bridge_endpoint_key_sql
		// to build on.
		std::string sl = sq ? sql_literal(sv) : judged_key(model, rel_name, bridge->table_name, bridge->source_key, sv);
		std::string tl = tq ? sql_literal(tv) : judged_key(model, rel_name, bridge->table_name, bridge->target_key, tv);
		std::string se = bridge_endpoint_key_sql(py_text(sl), py_text(concept_name_of(sc)), nb::bool_(sq));
		std::string te = bridge_endpoint_key_sql(py_text(tl), py_text(concept_name_of(tc)), nb::bool_(tq));
		write_rows(model, bridge->table_name,
		           "INSERT OR IGNORE INTO " + quote_identifier(bridge->table_name) + " (" +
		               quote_identifier(bridge->source_key) + ", " + quote_identifier(bridge->target_key) +
		               ") VALUES (" + se + ", " + te + ");");
		// Both directions are added, in the same order and with the same column pairs as the
		// mirror uses for a frame.
		edge_pair(model, bridge->table_name, bridge->target_key, bridge->source_key, ttext, stext);
		edge_pair(model, bridge->table_name, bridge->source_key, bridge->target_key, stext, ttext);
	}
}

void bind_loader_relation(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.loader_relation");
	// The last two arguments may be None, so a caller can pass them in the same positions even
	// when it has nothing to give.
	m.def("_load_relationship_fact", &load_relationship_fact, "model"_a, "rule"_a, "concept_df"_a.none(),
	      "concept_literal_rows"_a.none());
}

} // namespace kelvo
