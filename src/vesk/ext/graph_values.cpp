#include "vesk/ext/graph_values.hpp"

#include "vesk/ext/list_args.hpp"
#include "vesk/graph/fingerprint.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace vesk {

namespace {

using graph::fixed_hash;
using graph::null_hash;

// The bytes a value of the storage type takes; 0 for a text's, -2 for NULL's own type, -1 for a
// type no hash reads.
int value_width(duckdb_type storage) {
	switch (storage) {
	case DUCKDB_TYPE_BOOLEAN:
	case DUCKDB_TYPE_TINYINT:
	case DUCKDB_TYPE_UTINYINT:
		return 1;
	case DUCKDB_TYPE_SMALLINT:
	case DUCKDB_TYPE_USMALLINT:
		return 2;
	case DUCKDB_TYPE_INTEGER:
	case DUCKDB_TYPE_UINTEGER:
	case DUCKDB_TYPE_FLOAT:
	case DUCKDB_TYPE_DATE:
		return 4;
	case DUCKDB_TYPE_BIGINT:
	case DUCKDB_TYPE_UBIGINT:
	case DUCKDB_TYPE_DOUBLE:
	case DUCKDB_TYPE_TIMESTAMP:
	case DUCKDB_TYPE_TIMESTAMP_S:
	case DUCKDB_TYPE_TIMESTAMP_MS:
	case DUCKDB_TYPE_TIMESTAMP_NS:
	case DUCKDB_TYPE_TIMESTAMP_TZ:
	case DUCKDB_TYPE_TIME:
	case DUCKDB_TYPE_TIME_TZ:
	case DUCKDB_TYPE_TIME_NS:
		return 8;
	case DUCKDB_TYPE_HUGEINT:
	case DUCKDB_TYPE_UHUGEINT:
	case DUCKDB_TYPE_UUID:
	case DUCKDB_TYPE_INTERVAL:
		return 16;
	case DUCKDB_TYPE_VARCHAR:
	case DUCKDB_TYPE_BLOB:
	case DUCKDB_TYPE_BIT:
	case DUCKDB_TYPE_BIGNUM:
		return 0;
	case DUCKDB_TYPE_SQLNULL:
		return -2;
	default:
		return -1;
	}
}

// Calls put(i, row) for each present row and writes NULL's hash for the others.
template <class Put>
void each_row(const ValueVector &v, idx_t begin, idx_t end, uint64_t key, uint64_t *out, Put &&put) {
	for (idx_t r = begin; r < end; ++r) {
		if (valid(v.validity, r)) {
			put(r - begin, r);
		} else {
			out[r - begin] = null_hash(key);
		}
	}
}

// Reads each present value as T and hashes what `as` makes of it.
template <class T, class As>
void read_hashes(const ValueVector &v, idx_t begin, idx_t end, uint64_t key, uint64_t *out, As &&as) {
	const auto *data = static_cast<const T *>(v.data);
	each_row(v, begin, end, key, out, [&](idx_t i, idx_t r) { out[i] = as(data[r]); });
}

// The key of a type class, so that values of two classes with the same bytes differ.
uint64_t class_key(uint64_t key, uint64_t tag) {
	return key ^ (tag * 0x9E3779B97F4A7C15ull);
}

// An integer as the 16 bytes of its two's complement value, whatever width held it.
uint64_t integer_hash(duckdb_hugeint value, uint64_t key) {
	return fixed_hash<16>(reinterpret_cast<const char *>(&value), key);
}
duckdb_hugeint wide(int64_t x) {
	return {static_cast<uint64_t>(x), x < 0 ? -1 : 0};
}
duckdb_hugeint wide(uint64_t x) {
	return {x, 0};
}

uint64_t real_hash(double value, uint64_t key) {
	if (value == 0) {
		value = 0; // -0.0 equals 0.0
	} else if (std::isnan(value)) {
		value = std::numeric_limits<double>::quiet_NaN();
	}
	char bytes[8];
	std::memcpy(bytes, &value, 8);
	return fixed_hash<8>(bytes, class_key(key, 2));
}

} // namespace

ValueVector::ValueVector(duckdb_vector v) : data(duckdb_vector_get_data(v)), validity(duckdb_vector_get_validity(v)) {
	duckdb_logical_type t = duckdb_vector_get_column_type(v);
	id = storage = duckdb_get_type_id(t);
	if (id == DUCKDB_TYPE_DECIMAL) {
		storage = duckdb_decimal_internal_type(t);
		scale = duckdb_decimal_scale(t);
	} else if (id == DUCKDB_TYPE_ENUM) {
		storage = duckdb_enum_internal_type(t);
	}
	duckdb_destroy_logical_type(&t);
}

namespace {

// Folds each present value's bytes into its row's hash, a word at a time, and NULL's mark into the
// others.
template <size_t Width>
void fold_fixed(const ValueVector &v, idx_t begin, idx_t end, uint64_t *acc) {
	const auto *data = static_cast<const char *>(v.data);
	for (idx_t r = begin; r < end; ++r) {
		uint64_t &h = acc[r - begin];
		if (!valid(v.validity, r)) {
			h = null_hash(h);
			continue;
		}
		h = graph::fixed_hash<Width>(data + r * Width, h);
	}
}

void fold_texts(const ValueVector &v, idx_t begin, idx_t end, uint64_t *acc) {
	const auto *texts = static_cast<const duckdb_string_t *>(v.data);
	for (idx_t r = begin; r < end; ++r) {
		uint64_t &h = acc[r - begin];
		if (!valid(v.validity, r)) {
			h = null_hash(h);
		} else if (texts[r].value.inlined.length <= sizeof(texts[r].value.inlined.inlined)) {
			// Its 16 bytes as DuckDB keeps it inline, length first and zero-padded (which its own
			// comparisons rely on).
			h = graph::fixed_hash<16>(reinterpret_cast<const char *>(&texts[r]), h);
		} else {
			h = graph::mix64(h ^ graph::long_hash(texts[r].value.pointer.ptr, texts[r].value.inlined.length, h));
		}
	}
}

} // namespace

bool print_fold(const ValueVector &v, idx_t begin, idx_t end, uint64_t *acc) {
	switch (value_width(v.storage)) {
	case 0:
		fold_texts(v, begin, end, acc);
		return true;
	case 1:
		fold_fixed<1>(v, begin, end, acc);
		return true;
	case 2:
		fold_fixed<2>(v, begin, end, acc);
		return true;
	case 4:
		fold_fixed<4>(v, begin, end, acc);
		return true;
	case 8:
		fold_fixed<8>(v, begin, end, acc);
		return true;
	case 16:
		fold_fixed<16>(v, begin, end, acc);
		return true;
	case -2:
		for (idx_t i = 0; i < end - begin; ++i) {
			acc[i] = null_hash(acc[i]);
		}
		return true;
	default:
		return false;
	}
}

bool key_hashes(const ValueVector &v, idx_t begin, idx_t end, uint64_t key, uint64_t *out) {
	const ValueVector &type = v;
	const uint64_t integer = class_key(key, 1);
	auto as_integer = [&](auto x) {
		if constexpr (std::is_signed_v<decltype(x)>) {
			return integer_hash(wide(static_cast<int64_t>(x)), integer);
		} else {
			return integer_hash(wide(static_cast<uint64_t>(x)), integer);
		}
	};
	if (type.id == DUCKDB_TYPE_DECIMAL) {
		// The stored integer and the scale: DECIMAL(9,2) and DECIMAL(18,2) hold 1.50 alike.
		const uint64_t decimal = class_key(key, 16 + type.scale);
		auto as_decimal = [&](auto x) { return integer_hash(wide(static_cast<int64_t>(x)), decimal); };
		switch (type.storage) {
		case DUCKDB_TYPE_SMALLINT:
			read_hashes<int16_t>(v, begin, end, key, out, as_decimal);
			return true;
		case DUCKDB_TYPE_INTEGER:
			read_hashes<int32_t>(v, begin, end, key, out, as_decimal);
			return true;
		case DUCKDB_TYPE_BIGINT:
			read_hashes<int64_t>(v, begin, end, key, out, as_decimal);
			return true;
		case DUCKDB_TYPE_HUGEINT:
			read_hashes<duckdb_hugeint>(v, begin, end, key, out,
			                            [&](const duckdb_hugeint &h) { return integer_hash(h, decimal); });
			return true;
		default:
			return false;
		}
	}
	switch (type.id) {
	case DUCKDB_TYPE_BOOLEAN:
		read_hashes<bool>(v, begin, end, key, out, as_integer);
		return true;
	case DUCKDB_TYPE_TINYINT:
		read_hashes<int8_t>(v, begin, end, key, out, as_integer);
		return true;
	case DUCKDB_TYPE_SMALLINT:
		read_hashes<int16_t>(v, begin, end, key, out, as_integer);
		return true;
	case DUCKDB_TYPE_INTEGER:
		read_hashes<int32_t>(v, begin, end, key, out, as_integer);
		return true;
	case DUCKDB_TYPE_BIGINT:
		read_hashes<int64_t>(v, begin, end, key, out, as_integer);
		return true;
	case DUCKDB_TYPE_UTINYINT:
		read_hashes<uint8_t>(v, begin, end, key, out, as_integer);
		return true;
	case DUCKDB_TYPE_USMALLINT:
		read_hashes<uint16_t>(v, begin, end, key, out, as_integer);
		return true;
	case DUCKDB_TYPE_UINTEGER:
		read_hashes<uint32_t>(v, begin, end, key, out, as_integer);
		return true;
	case DUCKDB_TYPE_UBIGINT:
		read_hashes<uint64_t>(v, begin, end, key, out, as_integer);
		return true;
	case DUCKDB_TYPE_HUGEINT:
		read_hashes<duckdb_hugeint>(v, begin, end, key, out,
		                            [&](const duckdb_hugeint &h) { return integer_hash(h, integer); });
		return true;
	case DUCKDB_TYPE_UHUGEINT:
		// Past the signed range a value is its bytes apart from every integer above.
		read_hashes<duckdb_uhugeint>(v, begin, end, key, out, [&](const duckdb_uhugeint &h) {
			if (h.upper >> 63) {
				return fixed_hash<16>(reinterpret_cast<const char *>(&h), class_key(key, 3));
			}
			return integer_hash(duckdb_hugeint{h.lower, static_cast<int64_t>(h.upper)}, integer);
		});
		return true;
	case DUCKDB_TYPE_FLOAT:
		read_hashes<float>(v, begin, end, key, out, [&](float x) { return real_hash(x, key); });
		return true;
	case DUCKDB_TYPE_DOUBLE:
		read_hashes<double>(v, begin, end, key, out, [&](double x) { return real_hash(x, key); });
		return true;
	default:
		// Texts, times, an enumeration's index and the rest by their bytes, each type apart.
		std::fill(out, out + (end - begin), class_key(key, 64 + static_cast<uint64_t>(type.id)));
		return print_fold(v, begin, end, out);
	}
}

} // namespace vesk
