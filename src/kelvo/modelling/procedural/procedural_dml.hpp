#pragma once
// kelvo_duckdb.compiler.procedural_dml: where a relation lives for procedure statements, and the
// SQL those statements write it with. Resolving storage and splitting a consequence read the
// declarations only; the builders compile the row source once and return ready SQL texts, which a
// procedure runs at once or, in a loop, replays in every iteration.
#include "kelvo/common/core/python.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kelvo {

// The six shapes a relation is stored in.
enum class StorageKind {
	flag_column,         // a column of the source's table, one value per entity
	scalar_column,       // a property's column on the source's table
	fk_column,           // a column holding the identity of the related entity
	join_table,          // a bridge of (source, target) pairs
	value_join_table,    // a bridge of (source, value) pairs
	weighted_join_table, // a bridge of (source, target, value) triples
};

// The physical record: which table, which columns. Only the fields of its kind are set.
struct RelationStorage {
	StorageKind kind = StorageKind::scalar_column;
	std::string table, pk_col, value_col, src_col, tgt_col;
	bool is_boolean = false; // flag_column: the value type is BOOLEAN, so clearing writes FALSE
	// fk_column of a relationship whose key column sits on the target's table: the row is the
	// target's, keyed by the target's identity, and the column holds the source's.
	bool fk_on_target = false;

	bool column_kind() const {
		return kind == StorageKind::flag_column || kind == StorageKind::scalar_column || kind == StorageKind::fk_column;
	}
};

// A declared Relationship or Property onto its storage; ValueError for anything else and for the
// shapes procedures cannot write.
RelationStorage resolve_relation_storage(nb::handle relation, nb::handle model);
// The record as the Python dictionary ("kind" first, then its keys), and back.
nb::dict storage_record(const RelationStorage &s);
RelationStorage storage_from_record(nb::handle phys);

// A consequence split into the relation written, the variable whose rows change and the value;
// a weighted relation's value is the pair (target variable, value expression).
struct Consequence {
	nb::object relation, source, value;
};
Consequence extract_consequence(nb::handle cons);

// The right-hand side of an assign or upsert, materialised into a temporary table of its own
// before anything writes the target, so a statement that reads its own relation reads the old state.
struct RowSource {
	nb::object relation;
	RelationStorage storage;
	std::string create_sql, table;
};
RowSource build_row_source(nb::handle model, nb::handle filters, nb::handle cons);

std::vector<std::string> build_empty_sql(const RelationStorage &s);
std::vector<std::string> build_assign_sql(const RelationStorage &s, const std::string &create_sql,
                                          const std::string &tmp_name);
// `arity` is what with_arity was given, unchanged.
std::vector<std::string> build_upsert_sql(const RelationStorage &s, const std::string &create_sql,
                                          const std::string &tmp_name, nb::handle arity, nb::handle model);

// The query whose row, when there is one, is a key the row source gives two different values: a
// column holds one value per entity and a weighted bridge one per pair, so such a source is
// refused before anything is written. nullopt for the kinds that hold every pair.
struct KeyCheck {
	std::string sql;     // one row at most: the offending key, as text
	std::string refusal; // the ValueError's text up to the key
};
std::optional<KeyCheck> one_value_per_key(const RelationStorage &s, const std::string &tmp_name, nb::handle relation);

void bind_procedural_dml(nb::module_ &root);

} // namespace kelvo
