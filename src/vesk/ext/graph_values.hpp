#pragma once
// The values a graph call reads, hashed straight from DuckDB's vectors with the database's key
// (graph/fingerprint.hpp). A row print folds each value's bytes as its type stores them into its
// row's hash, which starts from the key: a relation's version, which any change of a value moves. A key hash reads a
// value as a key compares, so keys that are equal in SQL across integer widths, or across FLOAT and DOUBLE, share one;
// it names nodes in graph/node_keys.hpp.
#include "vesk/common/capi.hpp"

#include <cstdint>

namespace vesk {

// A vector's values as the hashes read them: its type, resolved once, and its data. Reading one
// asks DuckDB nothing, so threads may share it.
struct ValueVector {
	duckdb_type id = DUCKDB_TYPE_INVALID;
	duckdb_type storage = DUCKDB_TYPE_INVALID; // a decimal's or an enumeration's storage
	uint8_t scale = 0;
	const void *data = nullptr;
	const uint64_t *validity = nullptr;

	explicit ValueVector(duckdb_vector v);
};

// Folds rows [begin, end) into the hashes acc[0 .. end - begin) of the rows they are a column of,
// each value's bytes as its type stores them. False for a type it does not read (nested ones).
bool print_fold(const ValueVector &v, idx_t begin, idx_t end, uint64_t *acc);
// Each key hash of rows [begin, end) into out[0 .. end - begin); false for a type it does not read.
bool key_hashes(const ValueVector &v, idx_t begin, idx_t end, uint64_t key, uint64_t *out);

} // namespace vesk
