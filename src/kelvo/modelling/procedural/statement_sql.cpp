// The SQL of procedure statements: a row source materialised first, then the clearing, updating or
// inserting statements over it. Each list is complete before anything runs, so a refused statement
// runs none of its SQL; the conflict-key check is the only read, made while building.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/query/query_objects.hpp"
#include "kelvo/language/schema/key_column.hpp"
#include "kelvo/modelling/procedural/binders.hpp"
#include "kelvo/modelling/procedural/procedural_dml.hpp"

#include <atomic>
#include <cstdint>

namespace kelvo {

namespace {

// One number per row source in the process, whichever model or thread draws it.
std::atomic<std::uint64_t> tmp_name_counter{0};

nb::str text(const std::string &s) {
	return nb::str(s.data(), s.size());
}

// The identity of a variable: its member named by the identity column.
nb::object identity_of(nb::handle var) {
	// The result is an expression for the query and not a stored value: for a key column id it is
	// the variable's id member.
	return nb::getattr(var, get_pk_column(var));
}

nb::object aliased(nb::handle expr, const char *alias) {
	return nb::type<AliasedExpression>()(expr, alias);
}

// (target variable, value expression) of a weighted consequence.
std::pair<nb::object, nb::object> weighted_pair(nb::handle relation, nb::handle value) {
	// extract_consequence lets other shapes through, so the pair is checked here, before its
	// elements are read.
	if (!nb::isinstance<nb::tuple>(value) || nb::len(value) != 2) {
		nb::object name = attr_opt(relation, "name");
		raise_error(PyExc_ValueError, "the weighted-binary relation " + repr_text(name.is_valid() ? name : relation) +
		                                  " is written with (source, target, value); got the value " +
		                                  repr_text(value));
	}
	return {value[0], value[1]};
}

// FALSE is used only for a flag column of boolean type. A scalar column is cleared to NULL even
// when it holds booleans.
std::string clear_literal(const RelationStorage &s) {
	return s.kind == StorageKind::flag_column && s.is_boolean ? "FALSE" : "NULL";
}

// Has no WHERE clause, so it resets the column in the whole table while the rows and their other
// columns stay.
std::string e1(const RelationStorage &s) {
	return "UPDATE " + quote_identifier(s.table) + " SET " + quote_identifier(s.value_col) + " = " + clear_literal(s) +
	       ";";
}

// Empties the whole bridge. Its rows exist only to hold the relation, so they are deleted where a
// column would be reset.
std::string e2(const RelationStorage &s) {
	return "DELETE FROM " + quote_identifier(s.table) + ";";
}

// A key column on the target's table holds the source's identity, in the target's row.
std::string u(const RelationStorage &s, const std::string &tmp_name) {
	// Normally c0 is the key and c1 the value; with the key column on the target's table the roles
	// swap. For table t, column v and key id the plain case reads UPDATE t SET v = __src.c1 FROM
	// the row source AS __src WHERE t.id = __src.c0. Entities without a source row keep their
	// value, and source rows without an entity insert nothing.
	std::string t = quote_identifier(s.table);
	const char *value = s.fk_on_target ? "c0" : "c1";
	const char *key = s.fk_on_target ? "c1" : "c0";
	return "UPDATE " + t + " SET " + quote_identifier(s.value_col) + " = __src." + value + " FROM " +
	       quote_identifier(tmp_name) + " AS __src WHERE " + t + "." + quote_identifier(s.pk_col) + " = __src." + key +
	       ";";
}

// The insert of a bridge's rows, without its closing: a pair the source repeats goes in once.
std::string insert_rows(const RelationStorage &s, const std::string &tmp_name) {
	// For a weighted bridge DISTINCT also covers c2: (1, 2, 5) given twice goes in once, but (1,
	// 2, 5) and (1, 2, 7) remain two rows for one pair. one_value_per_key builds the query that
	// detects this.
	bool weighted = s.kind == StorageKind::weighted_join_table;
	std::string cols = quote_identifier(s.src_col) + ", " + quote_identifier(s.tgt_col);
	if (weighted) {
		cols += ", " + quote_identifier(s.value_col);
	}
	return "INSERT INTO " + quote_identifier(s.table) + " (" + cols + ") SELECT DISTINCT c0, c1" +
	       (weighted ? ", c2" : "") + " FROM " + quote_identifier(tmp_name);
}

// Starts with a space because it is appended directly to insert_rows. The database needs a unique
// constraint matching these columns, which is why validate_conflict_key runs first.
std::string conflict_pair(const RelationStorage &s) {
	return " ON CONFLICT (" + quote_identifier(s.src_col) + ", " + quote_identifier(s.tgt_col) + ")";
}

std::string py_repr(const std::string &s) {
	return repr_text(text(s));
}

// Looks for a primary key or unique constraint whose column list equals key_cols, order included:
// a constraint on (a, b) does not satisfy (b, a), nor does one on (a, b, c). Returns silently on a
// match and raises ValueError otherwise, so the caller gets a message about the declaration before
// any upsert SQL is handed out.
void validate_conflict_key(nb::handle model, const std::string &table, const std::vector<std::string> &key_cols) {
	// The table name is bound as a plain parameter, without quote_identifier, because it is
	// compared with a text column here and not used as an identifier.
	nb::object rows = fetch_all(
	    model_con(model),
	    nb::str("SELECT constraint_type, constraint_column_names FROM duckdb_constraints() WHERE table_name = "
		        "? AND constraint_type IN ('PRIMARY KEY', 'UNIQUE')"),
	    nb::make_tuple(text(table)));
	for (nb::handle row : rows) {
		std::vector<std::string> names;
		for (nb::handle n : row[1]) {
			names.push_back(text_of(n));
		}
		if (names == key_cols) {
			return;
		}
	}
	// Collected in a Python list so that the message shows the columns in Python's list notation.
	nb::list listed;
	for (const std::string &k : key_cols) {
		listed.append(text(k));
	}
	raise_error(PyExc_ValueError, "upsert(with_arity=" + std::to_string(key_cols.size()) + ") on " + py_repr(table) +
	                                  " requires a UNIQUE/PRIMARY KEY constraint on exactly the columns " +
	                                  repr_text(listed) +
	                                  "; none was found. Declare that constraint on the relation's backing table "
	                                  "before upserting into it.");
}

// Uses Python equality, so 2.0 equals 2, and an arity of None compares unequal instead of failing.
bool equals(nb::handle value, long n) {
	return value.equal(nb::int_(n));
}

} // namespace

// Builds the text of the temp table that the other builders read, without running it. The columns
// are positional: c0 is the source's identity, c1 the target's identity or the value, and c2 the
// weight of a weighted relation. The update, insert and key check rely on this order, so a change
// here must be made there too.
RowSource build_row_source(nb::handle model, nb::handle filters, nb::handle cons) {
	Consequence c = extract_consequence(cons);
	RowSource out{c.relation, resolve_relation_storage(c.relation, model), {}, {}};
	nb::list projections;
	projections.append(identity_of(c.source));
	switch (out.storage.kind) {
	case StorageKind::weighted_join_table: {
		// Gives three columns: source identity, target identity and weight.
		auto [target, value] = weighted_pair(c.relation, c.value);
		projections.append(identity_of(target));
		projections.append(value);
		break;
	}
	case StorageKind::flag_column:
	case StorageKind::scalar_column:
	case StorageKind::value_join_table:
		// The value is projected as written, so Frontier(node, True) yields the node's identity in
		// c0 and True in c1.
		projections.append(c.value);
		break;
	case StorageKind::fk_column:
	case StorageKind::join_table:
		// Here the value is a concept variable, and what gets stored is its identity.
		projections.append(identity_of(c.value));
		break;
	}
	nb::object query = new_query(model, nb::list(filters));
	nb::list columns;
	for (size_t i = 0; i < nb::len(projections); ++i) {
		// The alias string is a temporary that lives until the end of this statement, long enough
		// for the call to turn it into a Python string.
		columns.append(aliased(projections[i], ("c" + std::to_string(i)).c_str()));
	}
	query.attr("select")(*columns);
	// The consequence's variables need not be related by any filter: they combine as a product.
	nb::setattr(query, "_allow_cross_join", nb::bool_(true));
	// fetch_add returns the number before the increment, so the first table is __wendle_src_0, and
	// two threads cannot draw the same number.
	out.table = "__wendle_src_" + std::to_string(tmp_name_counter.fetch_add(1));
	// to_sql is called after the cross-join permission has been set on the query, so unrelated
	// variables are already allowed when the text is produced.
	out.create_sql =
	    "CREATE OR REPLACE TEMP TABLE " + quote_identifier(out.table) + " AS " + text_of(query.attr("to_sql")()) + ";";
	return out;
}

// Needs no row source, since clearing does not depend on any rows.
std::vector<std::string> build_empty_sql(const RelationStorage &s) {
	return {s.column_kind() ? e1(s) : e2(s)};
}

// Replaces the relation's whole content. The source table is created before the clearing so that a
// filter reading this same relation still sees its old values. With 1 holding 5, 2 holding 6 and
// the single source row (1, 9), the result is 1 holding 9 and 2 cleared.
std::vector<std::string> build_assign_sql(const RelationStorage &s, const std::string &create_sql,
                                          const std::string &tmp_name) {
	if (s.column_kind()) {
		return {create_sql, e1(s), u(s, tmp_name)};
	}
	return {create_sql, e2(s), insert_rows(s, tmp_name) + ";"};
}

// Merges rows without clearing, so entries the source does not mention stay. Arity and constraint
// are checked before a list is returned, so a refused upsert gives the caller no SQL to run.
std::vector<std::string> build_upsert_sql(const RelationStorage &s, const std::string &create_sql,
                                          const std::string &tmp_name, nb::handle arity, nb::handle model) {
	switch (s.kind) {
	case StorageKind::weighted_join_table: {
		if (!equals(arity, 2)) {
			raise_error(PyExc_ValueError, "upsert on a weighted-binary relation (" + py_repr(s.table) +
			                                  ") must use with_arity(2) (keyed on its (src, tgt) pair) -- got arity " +
			                                  text_of(arity) + ".");
		}
		// The ON CONFLICT clause built below names this pair of columns, in this order.
		validate_conflict_key(model, s.table, {s.src_col, s.tgt_col});
		std::string v = quote_identifier(s.value_col);
		// Writes only rows whose weight differs. IS DISTINCT FROM treats NULL as comparable: a
		// stored NULL is replaced by 5, while NULL over NULL is left alone, where a plain
		// inequality would skip both.
		return {create_sql, insert_rows(s, tmp_name) + conflict_pair(s) + " DO UPDATE SET " + v + " = EXCLUDED." + v +
		                        " WHERE " + v + " IS DISTINCT FROM EXCLUDED." + v + ";"};
	}
	case StorageKind::join_table:
	case StorageKind::value_join_table:
		// A plain bridge row is its pair and nothing more, so there is no value to merge and arity
		// must be 0. A pair that is already present is skipped.
		if (!equals(arity, 0)) {
			raise_error(PyExc_NotImplementedError,
			            "Keyed (arity>0) upsert on a plain (unweighted) join table isn't supported -- declare the "
			            "relation as a weighted-binary Property/Relationship (2 concepts + 1 value) instead if you "
			            "need a keyed value merge.");
		}
		validate_conflict_key(model, s.table, {s.src_col, s.tgt_col});
		return {create_sql, insert_rows(s, tmp_name) + conflict_pair(s) + " DO NOTHING;"};
	default:
		// Column storage is updated in place by the concept's key, so neither the arity nor a
		// constraint is looked at.
		return {create_sql, u(s, tmp_name)};
	}
}

// Builds a query that finds a key given two different values, together with the start of the
// message for it. The query reads the temp table, so it can run only after create_sql. No row
// means no conflict. Unweighted bridges get no check, because their rows carry no value that could
// disagree.
std::optional<KeyCheck> one_value_per_key(const RelationStorage &s, const std::string &tmp_name, nb::handle relation) {
	std::string key, value, what;
	if (s.column_kind()) {
		// Mirrors the swap made in u: the key must be the column that selects the row to be
		// updated.
		key = s.fk_on_target ? "c1" : "c0";
		value = s.fk_on_target ? "c0" : "c1";
		what = "the entity with " + s.pk_col + " = ";
	} else if (s.kind == StorageKind::weighted_join_table) {
		key = "c0, c1";
		value = "c2";
		what = "the pair (" + s.src_col + ", " + s.tgt_col + ") = ";
	} else {
		return std::nullopt;
	}
	// The text is meant to follow the message's closing "= ", so for a pair it is bracketed,
	// giving for example (3, 7).
	std::string key_text = s.kind == StorageKind::weighted_join_table
	                           ? "'(' || CAST(c0 AS VARCHAR) || ', ' || CAST(c1 AS VARCHAR) || ')'"
	                           : "CAST(" + key + " AS VARCHAR)";
	nb::object name = attr_opt(relation, "name");
	// The inner DISTINCT collapses repeated rows, so (1, 5) twice counts once and passes, while
	// (1, 5) and (1, 6) count two and return key 1. NULL counts as a value of its own, so (1,
	// NULL) beside (1, 5) is reported as well. One offending key is enough for the message.
	return KeyCheck{"SELECT " + key_text + " FROM (SELECT DISTINCT " + key + ", " + value + " FROM " +
	                    quote_identifier(tmp_name) + ") GROUP BY " + key + " HAVING count(*) > 1 LIMIT 1",
	                "the rows for " + repr_text(name.is_valid() ? name : nb::borrow(relation)) + " (table " +
	                    py_repr(s.table) + ") give two different values to " + what};
}

// Exposes the builders to Python, with storage crossing the border as a dict. Arguments marked
// none() accept None at the binding, so such a call reaches the C++ code instead of being turned
// away as a signature mismatch.
void bind_procedural_dml(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.compiler.procedural_dml");
	m.def(
	    "resolve_relation_physical",
	    [](nb::handle relation, nb::handle model) { return storage_record(resolve_relation_storage(relation, model)); },
	    "relation"_a.none(), "model"_a.none());
	m.def(
	    "extract_consequence",
	    [](nb::handle cons) {
		    Consequence c = extract_consequence(cons);
		    return nb::make_tuple(c.relation, c.source, c.value);
	    },
	    "cons"_a.none());
	// Returns relation, storage record, create statement and table name, in that order; the last
	// two are what build_assign_sql and build_upsert_sql take as create_stmt and tmp_name.
	m.def(
	    "build_source_select",
	    [](nb::handle model, nb::handle filters, nb::handle cons) {
		    RowSource r = build_row_source(model, filters, cons);
		    return nb::make_tuple(r.relation, storage_record(r.storage), text(r.create_sql), text(r.table));
	    },
	    "model"_a.none(), "filters"_a.none(), "cons"_a.none());
	m.def(
	    "_clear_default_literal", [](nb::handle phys) { return clear_literal(storage_from_record(phys)); },
	    "phys"_a.none());
	// The model is accepted for the call's signature but not used.
	m.def(
	    "build_empty_sql", [](nb::handle phys, nb::handle) { return build_empty_sql(storage_from_record(phys)); },
	    "phys"_a.none(), "model"_a.none());
	m.def(
	    "build_assign_sql",
	    [](nb::handle phys, const std::string &create_sql, const std::string &tmp_name) {
		    return build_assign_sql(storage_from_record(phys), create_sql, tmp_name);
	    },
	    "phys"_a.none(), "create_stmt"_a, "tmp_name"_a);
	m.def(
	    "build_upsert_sql",
	    [](nb::handle phys, const std::string &create_sql, const std::string &tmp_name, nb::handle arity,
		   nb::handle model) {
		    return build_upsert_sql(storage_from_record(phys), create_sql, tmp_name, arity, model);
	    },
	    "phys"_a.none(), "create_stmt"_a, "tmp_name"_a, "arity"_a.none(), "model"_a.none());
	m.def(
	    "_validate_conflict_key",
	    [](nb::handle model, const std::string &table, nb::handle key_cols) {
		    // Keeps the order in which the caller gives the columns, since the comparison with the
		    // constraint depends on it.
		    std::vector<std::string> keys;
		    for (nb::handle k : key_cols) {
			    keys.push_back(text_of(k));
		    }
		    validate_conflict_key(model, table, keys);
	    },
	    "model"_a.none(), "table"_a, "key_cols"_a.none());
}

} // namespace kelvo
