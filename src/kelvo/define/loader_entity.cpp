// kelvo_duckdb.loader_entity: one Concept.new(...) fact. A creation over another concept's table is
// one INSERT ... SELECT at once; any other becomes a collected row (written by the batched inserts),
// its bridge fields written here: one row per literal field, one INSERT ... SELECT per frame field.
#include "kelvo/core/errors.hpp"
#include "kelvo/core/interp.hpp"
#include "kelvo/core/submodules.hpp"
#include "kelvo/define/binders.hpp"
#include "kelvo/define/load_run.hpp"
#include "kelvo/define/loaders.hpp"
#include "kelvo/expr/base_expression.hpp"
#include "kelvo/load/loader_helpers.hpp"
#include "kelvo/load/sql_text.hpp"
#include "kelvo/schema/concept.hpp"
#include "kelvo/schema/key_column.hpp"
#include "kelvo/schema/kind.hpp"
#include "kelvo/schema/relationship.hpp"

#include <set>
#include <vector>

namespace kelvo {

namespace {

// Turns one entity creation into SQL or into a collected row. A field that is a concept, or a
// property of one, makes the whole creation a single INSERT ... SELECT over that concept's table,
// and no row is collected. Otherwise the ordinary fields go into a row dict, appended to the
// concept's list for the later batched insert, while fields mapped to a join table are written to
// their bridge tables right away. In both the literal and the frame-driven path, refusals and
// probes for every inline field come before the first bridge write. Bridge rows therefore exist
// before their entity rows, and the two agree only because both carry the same identity value.
constexpr const char *kModule = "kelvo_duckdb.loader_entity";

std::string join(const std::vector<std::string> &parts, const char *sep) {
	std::string out;
	for (size_t i = 0; i < parts.size(); ++i) {
		out += (i ? sep : "") + parts[i];
	}
	return out;
}

std::string creation_prefix(nb::handle concept_obj) {
	return "model.define(" + concept_name_of(concept_obj) + ".new(...)) sets ";
}

// A relationship is asked for the bridge as seen from this concept, while any other member just
// gives its `mapped_to`, or None when it has none.
nb::object member_mapping(nb::handle member, nb::handle concept_obj) {
	if (schema_kind_of(member) == SchemaKind::Relationship) {
		return member.attr("bridge_for")(concept_obj.attr("_concept_name"));
	}
	return attr_or(member, "mapped_to", nb::none());
}

// A mapping without the attribute counts as false, so its keys are then treated as unqualified.
bool flag(nb::handle mapping, const char *name) {
	return truthy(attr_or(mapping, name, nb::none()));
}

std::string identity_type(nb::handle concept_obj) {
	return nb::cast<std::string>(
	    nb::module_::import_("kelvo_duckdb.concept_schema").attr("_resolve_concept_identity_sql_type")(concept_obj));
}

// A member counts as weighted when it names a target concept and also has a `target_type` or
// `value_type`. One field value could fill only one of those two cells.
void refuse_inline_weighted_binary(nb::handle concept_obj, const std::vector<std::pair<nb::object, nb::object>> &inl) {
	for (auto &[member, value] : inl) {
		bool has_target = !attr_or(member, "target_concept_name", nb::none()).is_none();
		bool has_value = !attr_or(member, "target_type", nb::none()).is_none() ||
		                 !attr_or(member, "value_type", nb::none()).is_none();
		if (has_target && has_value) {
			nb::object name = member.attr("name");
			raise_error(
			    PyExc_ValueError,
			    creation_prefix(concept_obj) + repr_text(name) +
			        ", a weighted-binary (2 concepts + 1 value) relationship -- not supported inline in "
			        "Concept.new(...) (it needs both a target reference and a value, and a single field can only "
			        "carry one). Populate it via a separate model.define(ref." +
			        text_of(name) + "(target, value)) call instead.");
		}
	}
}

// Probes each look-up with its own SELECT ... LIMIT 1, all look-up fields joined by AND; values
// that are no look-up are skipped. Entity rows that earlier facts of the same load have only
// collected are not in the table yet, so the probe does not find them.
void refuse_unresolvable_inline_targets(nb::handle model, nb::handle concept_obj,
                                        const std::vector<std::pair<nb::object, nb::object>> &inl) {
	for (auto &[member, value] : inl) {
		nb::object fields = lookup_fields_of(value);
		if (!fields.is_valid()) {
			continue;
		}
		nb::object target = value.attr("concept");
		std::vector<std::string> conds, shown;
		for (auto [k, v] : nb::borrow<nb::dict>(fields)) {
			conds.push_back(lookup_condition(nb::str(quote_identifier(text_of(k)).c_str()), v));
			shown.push_back(text_of(k) + "=" + repr_text(v));
		}
		nb::object row = run_sql(model, "SELECT " + quoted_pk(target) + " FROM " + quote_identifier(table_of(target)) +
		                                    " WHERE " + join(conds, " AND ") + " LIMIT 1")
		                     .attr("fetchone")();
		// A row whose primary key is NULL is refused like a missing one, because the bridge would
		// have no key to store.
		if (row.is_none() || row[0].is_none()) {
			raise_error(PyExc_ValueError,
			            creation_prefix(concept_obj) + repr_text(member.attr("name")) + " to " +
			                concept_name_of(target) + ".lookup(" + join(shown, ", ") +
			                "), which matches no row. Nothing was written -- an inline relationship field is refused "
			                "before any of the entity's rows are created, so a partially-written entity cannot be left "
			                "behind. Create the target first, or correct the lookup.");
		}
	}
}

// The SQL of the second cell of a literal bridge row.
std::string inline_target_sql(nb::handle model, nb::handle concept_obj, nb::handle member, nb::handle value,
                              nb::handle mapping) {
	// A primitive-valued member stores the value itself in the second cell, so neither a target
	// table nor a key qualification comes into play.
	if (truthy(attr_or(member, "is_primitive_valued", nb::bool_(false)))) {
		refuse_unevaluatable_field(value, concept_name_of(concept_obj), text_of(member.attr("name")));
		return sql_literal(value);
	}
	nb::object target = model.attr("_concepts")[member.attr("target_concept_name")];
	std::string key;
	if (lookup_fields_of(value).is_valid()) {
		// The key stays a subselect that the database resolves when the INSERT runs, so the value
		// found by the earlier probe is not reused.
		key = lookup_subselect(value, nullptr);
	} else if (auto created = entity_creation_fields(value)) {
		nb::object pk = get_pk_column(created->concept_obj);
		nb::object given = nb::borrow<nb::dict>(created->properties).get(pk, nb::none());
		// Of a nested creation only the identity value is read, to form the key; this function
		// writes no row for the new target.
		if (given.is_none()) {
			raise_error(PyExc_ValueError, creation_prefix(concept_obj) + repr_text(member.attr("name")) + " to a new " +
			                                  concept_name_of(created->concept_obj) + " without its identity value " +
			                                  repr_text(pk) + ".");
		}
		key = sql_literal(given);
	} else if (kind_of(value) == ExprKind::Other && !nb::isinstance<BaseExpression>(value)) {
		key = sql_literal(value);
	} else {
		// What is left are expressions that point at no single row, such as an arithmetic
		// expression, so no key can be formed from them.
		raise_error(PyExc_ValueError, creation_prefix(concept_obj) + repr_text(member.attr("name")) +
		                                  " to a value that names no " + concept_name_of(target) +
		                                  " row; give a lookup of the target or its identity value.");
	}
	// All three ways of finding a key meet here, so the `target_qualified` flag of the mapping is
	// applied alike to look-ups, nested creations and plain identity values.
	return bridge_endpoint_key_sql(nb::str(key.c_str()), target.attr("_concept_name"),
	                               nb::bool_(flag(mapping, "target_qualified")));
}

// Creates the bridge only if it does not exist; an existing table keeps its column types. The
// primary key over both columns is what lets the INSERT OR IGNORE statements drop a link that is
// already there. No foreign key is declared, so bridge rows can go in before the batched insert
// has written the entity rows.
void create_bridge(nb::handle model, nb::handle concept_obj, nb::handle member, nb::handle mapping) {
	std::string tgt_type;
	if (truthy(attr_or(member, "is_primitive_valued", nb::bool_(false)))) {
		nb::object t = nb::module_::import_("kelvo_duckdb.types")
		                   .attr("resolve_sql_type")(attr_or(member, "target_type", nb::none()));
		// The type name is spliced into the CREATE TABLE text unquoted, so it has to pass the
		// check before it is used.
		validate_sql_type_name(t, text_of(mapping.attr("table_name")) + "." + text_of(mapping.attr("target_key")));
		tgt_type = text_of(t);
	} else {
		tgt_type = identity_type(model.attr("_concepts")[member.attr("target_concept_name")]);
	}
	std::string src = quote_identifier(text_of(mapping.attr("source_key")));
	std::string dst = quote_identifier(text_of(mapping.attr("target_key")));
	run_sql(model, "CREATE TABLE IF NOT EXISTS " + quote_identifier(text_of(mapping.attr("table_name"))) + " (" + src +
	                   " " + identity_type(concept_obj) + ", " + dst + " " + tgt_type + ", PRIMARY KEY (" + src + ", " +
	                   dst + "));");
}

// Adds each edge to the edge cache twice, the second time with both the ends and the key column
// names swapped, so it can be followed from either side. `from` is the tail of the SELECT: empty
// for literal ends, which gives one edge, or a FROM and WHERE over a frame, which gives one edge
// per row. The table and key names are bound as parameters, while the ends are SQL text and must
// already be rendered.
void mirror_both_ways(nb::handle model, nb::handle mapping, const std::string &src_sql, const std::string &dst_sql,
                      const std::string &from) {
	nb::object tbl = mapping.attr("table_name"), sk = mapping.attr("source_key"), tk = mapping.attr("target_key");
	sync_edge_cache(model,
	                nb::str(("SELECT vesk_add_edge(?, ?, ?, CAST((" + src_sql + ") AS VARCHAR), CAST((" + dst_sql +
	                         ") AS VARCHAR))" + from)
	                            .c_str()),
	                nb::make_tuple(tbl, sk, tk));
	sync_edge_cache(model,
	                nb::str(("SELECT vesk_add_edge(?, ?, ?, CAST((" + dst_sql + ") AS VARCHAR), CAST((" + src_sql +
	                         ") AS VARCHAR))" + from)
	                            .c_str()),
	                nb::make_tuple(tbl, tk, sk));
}

// One bridge row per literal inline field, keyed by the creation's identity or explicit id, or a
// generated id that the entity row then carries.
void write_literal_inline_fields(nb::handle model, nb::handle concept_obj, nb::handle props, nb::dict row,
                                 const std::vector<std::pair<nb::object, nb::object>> &inl) {
	// Both refusals must stay ahead of the writes below. A creation called outside a transaction
	// would otherwise leave some of its bridge rows behind when a later field is refused.
	refuse_inline_weighted_binary(concept_obj, inl);
	refuse_unresolvable_inline_targets(model, concept_obj, inl);
	nb::dict fields = nb::borrow<nb::dict>(props);
	nb::object pk = get_pk_column(concept_obj);
	std::string source;
	// The identity field wins over an explicit `id`, and an id is generated only when both are
	// absent. With primary key `ssn`, new(ssn='7', id=3) links from '7' and new(id=3) links from
	// 3.
	if (fields.contains(pk)) {
		source = sql_literal(fields[pk]);
	} else if (fields.contains("id")) {
		source = sql_literal(fields["id"]);
	} else {
		std::string id = text_of(nb::module_::import_("uuid").attr("uuid4")());
		source = sql_string_literal(id);
		// `row` is the caller's own dict, so the entity row later gets the very id used in the
		// bridge. The RenderedSQL mark says the text is already a quoted literal, as with the
		// other literal cells of a row.
		row["id"] = rendered_sql(source);
	}
	std::vector<std::pair<nb::object, std::string>> targets;
	for (auto &[member, value] : inl) {
		nb::object mapping = member_mapping(member, concept_obj);
		// Rendering a target can still raise, for example on a nested creation without its
		// identity value, so every target is rendered before the first bridge is created.
		targets.emplace_back(mapping, inline_target_sql(model, concept_obj, member, value, mapping));
	}
	for (size_t i = 0; i < inl.size(); ++i) {
		auto &[member, value] = inl[i];
		nb::object mapping = targets[i].first;
		create_bridge(model, concept_obj, member, mapping);
		std::string src_end = bridge_endpoint_key_sql(nb::str(source.c_str()), concept_obj.attr("_concept_name"),
		                                              nb::bool_(flag(mapping, "source_qualified")));
		run_sql(model, "INSERT OR IGNORE INTO " + quote_identifier(text_of(mapping.attr("table_name"))) + " (" +
		                   quote_identifier(text_of(mapping.attr("source_key"))) + ", " +
		                   quote_identifier(text_of(mapping.attr("target_key"))) + ") VALUES (" + src_end + ", " +
		                   targets[i].second + ");");
		// A primitive-valued bridge has a plain value at its far end rather than another entity,
		// so it adds nothing to the edge cache.
		if (!truthy(attr_or(member, "is_primitive_valued", nb::bool_(false)))) {
			mirror_both_ways(model, mapping, src_end, targets[i].second, "");
		}
	}
}

// The bridge rows of the inline fields of a frame-driven creation: refusals and probes first,
// then one INSERT ... SELECT over the frame per field.
void write_bulk_inline_fields(nb::handle model, nb::handle concept_obj, nb::handle props, nb::handle df_wrapper,
                              const std::vector<std::pair<nb::object, nb::object>> &inl) {
	struct Prepared {
		nb::object member, mapping;
		std::string view, src, tgt;
		bool value_bridge;
	};
	std::vector<Prepared> prepared;
	nb::object pk = get_pk_column(concept_obj);
	nb::object src_field = nb::borrow<nb::dict>(props).get(pk, nb::none());
	nb::object src_w = wrapper_of(src_field);
	// The bridge's source side is read from the frame column given for the identity field. With
	// primary key `ssn`, new(ssn=df.person_no) reads person_no. When that field is absent or is no
	// frame column, the frame is expected to have a column named like the primary key.
	std::string src_col = text_of(src_w.is_valid() ? src_field.attr("name") : pk);
	std::string view = wrapper_source(model, df_wrapper);
	for (auto &[member, value] : inl) {
		Prepared p{member, member_mapping(member, concept_obj), "", "", "", false};
		p.value_bridge = truthy(attr_or(member, "is_primitive_valued", nb::bool_(false)));
		std::string tgt_col;
		// For a look-up only the first field's value picks the frame column: its column name when
		// it is a wrapper column, otherwise its text taken as a column name.
		nb::object lv = first_lookup_value(value);
		if (lv.is_valid()) {
			nb::object n = wrapper_of(lv).is_valid() ? lv.attr("name") : nb::object();
			tgt_col = n.is_valid() ? text_of(n) : text_of(lv);
		} else if (wrapper_of(value).is_valid()) {
			tgt_col = text_of(value.attr("name"));
		} else {
			raise_error(PyExc_ValueError, creation_prefix(concept_obj) + repr_text(member.attr("name")) +
			                                  " from a value that is no column of the frame; a frame-driven load "
			                                  "takes its links from frame columns.");
		}
		p.view = view;
		std::string q_tgt = quote_identifier(tgt_col);
		if (!p.value_bridge) {
			nb::object target = model.attr("_concepts")[member.attr("target_concept_name")];
			nb::object tpk = get_pk_column(target);
			nb::object fields = lookup_fields_of(value);
			// The probe and the insert below use the frame value directly as the target's key. A
			// look-up by another field, such as name where the key is `code`, would put names into
			// the key column, so the identity field has to be among the look-up fields.
			if (fields.is_valid() && !nb::borrow<nb::dict>(fields).contains(tpk)) {
				std::string first = text_of(nb::list(fields)[0]), tname = concept_name_of(target);
				raise_error(PyExc_ValueError,
				            creation_prefix(concept_obj) + repr_text(member.attr("name")) + " from " + tname +
				                ".lookup(" + first + "=...), but " + tname + " is identified by " + repr_text(tpk) +
				                ". A bulk relationship load resolves the target by its identity column, so the lookup "
				                "has to name it -- use " +
				                tname + ".lookup(" + text_of(tpk) +
				                "=...), or look the rows up yourself and pass the identity values.");
			}
			// Collects up to five distinct frame values that have no target row. NULL cells are
			// left out here and in the insert below, and simply mean no link: with values 1, 2 and
			// NULL and a target row for 1 only, the result is just 2.
			nb::object missing =
			    run_sql(model, "SELECT DISTINCT t." + q_tgt + " FROM " + p.view + " AS t WHERE t." + q_tgt +
				                   " IS NOT NULL AND NOT EXISTS (SELECT 1 FROM " + quote_identifier(table_of(target)) +
				                   " AS x WHERE x." + quote_identifier(text_of(tpk)) + " = t." + q_tgt + ") LIMIT 5")
			        .attr("fetchall")();
			if (nb::len(missing) > 0) {
				std::vector<std::string> shown;
				for (nb::handle r : missing) {
					shown.push_back(repr_text(r[0]));
				}
				raise_error(PyExc_ValueError,
				            creation_prefix(concept_obj) + repr_text(member.attr("name")) + " from column " +
				                repr_text(nb::str(tgt_col.c_str())) + ", which contains value(s) matching no " +
				                concept_name_of(target) + " row: " + join(shown, ", ") + ". Writing them would leave " +
				                repr_text(p.mapping.attr("table_name")) +
				                " holding rows that point at nothing. Create those " + concept_name_of(target) +
				                " rows first, or drop them from the frame.");
			}
			p.tgt = bridge_endpoint_key_sql(nb::str(q_tgt.c_str()), target.attr("_concept_name"),
			                                nb::bool_(flag(p.mapping, "target_qualified")));
		} else {
			p.tgt = q_tgt;
		}
		p.src = bridge_endpoint_key_sql(nb::str(quote_identifier(src_col).c_str()), concept_obj.attr("_concept_name"),
		                                nb::bool_(flag(p.mapping, "source_qualified")));
		// Writing waits for the second loop, so a refusal on the last field still comes before any
		// bridge table of this creation is created or filled.
		prepared.push_back(std::move(p));
		(void)tgt_col;
	}
	for (Prepared &p : prepared) {
		create_bridge(model, concept_obj, p.member, p.mapping);
		std::string tgt_col_sql = p.tgt;
		run_sql(model, "INSERT OR IGNORE INTO " + quote_identifier(text_of(p.mapping.attr("table_name"))) + " (" +
		                   quote_identifier(text_of(p.mapping.attr("source_key"))) + ", " +
		                   quote_identifier(text_of(p.mapping.attr("target_key"))) + ") SELECT " + p.src + ", " +
		                   p.tgt + " FROM " + p.view + " WHERE " + p.tgt + " IS NOT NULL;");
		if (!p.value_bridge) {
			// The same view and the same NULL filter as in the insert keep the mirrored edges in
			// step with the bridge rows. Rows the insert ignored as duplicates are still sent to
			// the edge cache.
			mirror_both_ways(model, p.mapping, p.src, p.tgt, " FROM " + p.view + " WHERE " + p.tgt + " IS NOT NULL");
		}
	}
}

// The one statement of a creation over a concept's table.
void load_from_concept_table(nb::handle model, nb::handle concept_obj, nb::handle props, nb::handle source) {
	// `cols` and `exprs` grow in step, one entry per field, and each row of the source table
	// yields one candidate row. Literals are repeated on every row: new(name=Person.name,
	// kind='x') becomes SELECT person.name, 'x' FROM person, with the identifiers quoted.
	std::string src_table = table_of(source), q_src = quote_identifier(src_table);
	std::vector<std::string> cols, exprs;
	for (auto [k, v] : nb::borrow<nb::dict>(props)) {
		nb::object member = concept_member(concept_obj, k);
		cols.push_back(quote_identifier(member_column(member, k)));
		ExprKind kind = kind_of(v);
		if (kind == ExprKind::Concept) {
			// A concept given as a field links each new row to the source row it was copied from.
			// That works only when the concept lives in the table being read, as there is no join
			// that could choose a row of another table.
			if (table_of(v) != src_table) {
				raise_error(PyExc_ValueError,
				            concept_name_of(concept_obj) + ".new(" + text_of(k) + "=" + concept_name_of(v) +
				                ") reads the table of " + concept_name_of(v) +
				                ", which is not the table this creation copies from (" + concept_name_of(source) +
				                "); which " + concept_name_of(v) +
				                " each row links to is not determined. Link them with a separate define.");
			}
			exprs.push_back(q_src + "." + quoted_pk(v));
		} else if (kind == ExprKind::PropertyReference && kind_of(v.attr("concept_ref")) == ExprKind::Concept &&
		           table_of(v.attr("concept_ref")) == src_table) {
			exprs.push_back(q_src + "." + quote_identifier(member_column(v.attr("prop_obj"), v.attr("name"))));
		} else if (v.is_none()) {
			exprs.push_back("NULL");
		} else if (nb::isinstance<nb::str>(v)) {
			exprs.push_back(sql_string_literal(text_of(v)));
		} else {
			refuse_unevaluatable_field(v, concept_name_of(concept_obj), text_of(k));
			exprs.push_back(sql_literal(v));
		}
	}
	// A copied row needs its own id when the table has a writable id column and no field fills it.
	// The uuid() call sits in the SELECT list, so it is evaluated for each row and not once for
	// the statement.
	if (has_writable_id_column(model, concept_obj.attr("table_name"))) {
		bool named = false;
		for (const std::string &c : cols) {
			named = named || c == "\"id\"";
		}
		if (!named) {
			cols.push_back("\"id\"");
			exprs.push_back("uuid()");
		}
	}
	// A row that conflicts with an existing key is skipped silently, so running the same creation
	// twice leaves the rows of the first run as they are.
	run_sql(model, "INSERT OR IGNORE INTO " + quote_identifier(table_of(concept_obj)) + " (" + join(cols, ", ") +
	                   ") SELECT " + join(exprs, ", ") + " FROM " + q_src + ";");
}

} // namespace

// Returns quietly for anything that is not a BaseExpression and always raises for one that is.
// Callers use it just before sql_literal, which takes plain values.
void refuse_unevaluatable_field(nb::handle value, const std::string &concept_name, const std::string &field_name) {
	if (!nb::isinstance<BaseExpression>(value)) {
		return;
	}
	std::string rendered = text_of(value);
	// Text starting with '<' is the usual form of a default Python repr and would tell the reader
	// nothing, so only the type name is shown then.
	std::string shown = !rendered.empty() && rendered[0] == '<' ? "" : " (" + rendered + ")";
	raise_error(PyExc_ValueError,
	            concept_name + ".new(" + field_name + "=...) was given a " +
	                text_of(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(value.ptr()))).attr("__name__")) + shown +
	                ", which is not supported as an entity-creation field value. It has to be evaluated against a "
	                "query, but this write goes through the bulk literal loader, which would store the TEXT of the "
	                "expression rather than its value. Supported field values are plain values (str/int/date/None), "
	                "column references, arithmetic, function calls, aggregates, and concept references. Rather than "
	                "write the wrong data silently, this refuses.");
}

// Adds a text member for each creation field the concept does not know; known members keep their
// declared type. It only declares and writes no rows, which lets load_facts run it ahead of the
// transaction.
void declare_creation_fields(nb::handle model, nb::handle facts) {
	for (nb::handle fact : facts) {
		if (auto fields = entity_creation_fields(fact)) {
			for (auto [k, v] : nb::borrow<nb::dict>(fields->properties)) {
				if (concept_member(fields->concept_obj, k).is_none()) {
					declare_text_member(model, fields->concept_obj, k);
				}
			}
		}
	}
}

// Handles one creation in two walks over its fields. The first looks for a field that reads a
// concept's table, which settles the whole creation at once. The second sorts the remaining cases
// into row cells and inline bridge fields and finds the driving frame. A rule that is no entity
// creation is ignored.
void load_entity_creation(nb::handle model, nb::handle rule, nb::handle concept_df, nb::handle concept_literal_rows) {
	auto fields = entity_creation_fields(rule);
	if (!fields) {
		return;
	}
	nb::object concept_obj = fields->concept_obj, props = fields->properties;
	for (auto [k, v] : nb::borrow<nb::dict>(props)) {
		if (concept_member(concept_obj, k).is_none()) {
			// Under load_facts the member already exists by now. This covers calls that come
			// straight through the Python binding, where no declaration step has run before.
			declare_text_member(model, concept_obj, k);
		}
		ExprKind kind = kind_of(v);
		if (kind == ExprKind::Concept) {
			// The first such field decides which table is read, and all fields are passed along,
			// so the return keeps them from also being collected as a row.
			load_from_concept_table(model, concept_obj, props, v);
			return;
		}
		if (kind == ExprKind::PropertyReference && kind_of(v.attr("concept_ref")) == ExprKind::Concept) {
			load_from_concept_table(model, concept_obj, props, v.attr("concept_ref"));
			return;
		}
	}
	nb::dict row;
	nb::object df_wrapper;
	std::vector<std::pair<nb::object, nb::object>> inline_fields;
	for (auto [k, v0] : nb::borrow<nb::dict>(props)) {
		nb::object v = nb::borrow(v0);
		nb::object member = concept_member(concept_obj, k);
		nb::object mapping = attr_or(member, "mapped_to", nb::none());
		// A join-table field has no column in the entity table, so it must stay out of the row or
		// the batched insert would name a column that does not exist.
		if (schema_kind_of(mapping) == SchemaKind::JoinTable) {
			inline_fields.emplace_back(member, v);
			continue;
		}
		nb::str col(member_column(member, k).c_str());
		// An empty tuple is stored as True. The join-table test comes first, so an inline field
		// keeps its tuple unchanged.
		if (nb::isinstance<nb::tuple>(v) && nb::len(v) == 0) {
			v = nb::borrow(Py_True);
		}
		nb::object w;
		if (lookup_fields_of(v).is_valid()) {
			// The look-up object itself goes into the row, unresolved, and a frame column as its
			// first value also makes that frame the driving one.
			row[col] = v;
			nb::object lw = wrapper_of(first_lookup_value(v));
			if (lw.is_valid()) {
				df_wrapper = lw;
			}
		} else if ((w = wrapper_of(v)).is_valid()) {
			df_wrapper = w;
			// A frame column is stored as its bare name and a literal as RenderedSQL, which keeps
			// the two apart: new(ssn=df.no, city='Rome') gives the text no for ssn and a marked
			// 'Rome' for city. If fields come from several frames, the last one becomes the
			// driving frame.
			row[col] = v.attr("name");
		} else {
			refuse_unevaluatable_field(v, concept_name_of(concept_obj), text_of(k));
			row[col] = rendered_sql(sql_literal(v));
		}
	}
	bool bulk_inline = false;
	for (auto &[m, v] : inline_fields) {
		// Looks at inline fields only, both direct frame columns and look-ups whose first value is
		// one.
		bulk_inline = bulk_inline || wrapper_of(v).is_valid() || wrapper_of(first_lookup_value(v)).is_valid();
	}
	if (!inline_fields.empty() && !df_wrapper.is_valid() && bulk_inline) {
		raise_error(PyExc_ValueError,
		            creation_prefix(concept_obj) + repr_text(inline_fields[0].first.attr("name")) +
		                " from a frame column, but no other field of the creation reads that frame: "
		                "the entities to link are not known. Give the identity fields as columns of "
		                "the same frame, or populate the relationship via a separate model.define(...).");
	}
	// After the refusal above, an inline frame column implies a driving frame, so from here on
	// `is_bulk` is true exactly when `df_wrapper` is set.
	bool is_bulk = df_wrapper.is_valid() || bulk_inline;
	if (!inline_fields.empty() && is_bulk) {
		nb::object identify_by = attr_or(concept_obj, "identify_by", nb::none());
		// In a frame-driven load the bridge's source keys are read from the frame by column, so an
		// id generated for the entity rows could not be matched to them. The literal path has no
		// such limit, as it can generate one id and put it in both places.
		if (!truthy(identify_by) && !nb::borrow<nb::dict>(props).contains("id")) {
			// The set removes repeated names and sorts them, so the message is the same whatever
			// the field order, and `sorted[0]` is the alphabetically first one.
			std::set<std::string> names;
			for (auto &[m, v] : inline_fields) {
				names.insert(text_of(m.attr("name")));
			}
			std::vector<std::string> sorted(names.begin(), names.end());
			std::string cn = concept_name_of(concept_obj), bad = join(sorted, ", ");
			raise_error(
			    PyExc_ValueError,
			    "model.define(" + cn + ".new(...)) sets '" + bad +
			        "', a many-to-many (JoinTable-mapped) relationship, but '" + cn +
			        "' has no identify_by and no explicit id was passed to .new(...) -- there's no stable id to "
			        "correlate the join-table row against on this build for a bulk (DataFrame-driven) load. "
			        "Either give the concept an identify_by (and pass matching values to .new(...)), pass an "
			        "explicit id=... column yourself, or populate the relationship via a separate "
			        "model.define(ref." +
			        sorted[0] + "(target)) call instead.");
		}
	}
	if (!inline_fields.empty() && !is_bulk) {
		// Must run before the row is handed on, because it may add the generated id to it.
		write_literal_inline_fields(model, concept_obj, props, row, inline_fields);
	}
	if (df_wrapper.is_valid()) {
		// This entry holds one frame per concept, so a second creation from another frame replaces
		// it. The wrapper kept on the run is per row and lets each row keep its own frame.
		concept_df[concept_obj] = df_wrapper;
		if (LoadRun *run = LoadRun::current()) {
			run->set_row_wrapper(row, df_wrapper);
		}
		if (!inline_fields.empty()) {
			write_bulk_inline_fields(model, concept_obj, props, df_wrapper, inline_fields);
		}
	}
	nb::dict rows = nb::borrow<nb::dict>(concept_literal_rows);
	// The list is made with the concept's first row, and rows stay in the order of their facts.
	// Several creations of one concept thus end up in one list.
	if (!rows.contains(concept_obj)) {
		rows[concept_obj] = nb::list();
	}
	rows[concept_obj].attr("append")(row);
	if (LoadRun *run = LoadRun::current()) {
		// Ties the row to the position last given to set_fact, so a row that fails in the batched
		// insert can still be traced to its fact.
		run->note_row(row);
	}
}

void bind_loader_entity(nb::module_ &) {
	nb::module_ m = submodule(kModule);
	m.def("_load_entity_creation", &load_entity_creation, "model"_a, "rule"_a, "concept_df"_a.none(),
	      "concept_literal_rows"_a.none());
	m.def(
	    "_refuse_unevaluatable_field",
	    [](nb::handle value, nb::handle concept_name, nb::handle field_name) {
		    refuse_unevaluatable_field(value, text_of(concept_name), text_of(field_name));
	    },
	    "value"_a.none(), "concept_name"_a.none(), "field_name"_a.none());
	// Quotes the field name before building the condition, just as the inline look-up probe does,
	// so callers from Python pass the plain name.
	m.def(
	    "_lookup_condition",
	    [](nb::handle field_name, nb::handle value) {
		    return lookup_condition(nb::str(quote_identifier(text_of(field_name)).c_str()), value);
	    },
	    "field_name"_a, "field_val"_a.none());
}

} // namespace kelvo
