// The engine's value functions that compiled SQL calls: vesk_either, the "|" of two values whose
// types only DuckDB's binder knows, vesk_cardinality, the size of a list or a map, and
// vesk_soundex, the Soundex code of a text.
#include "vesk/common/soundex.hpp"
#include "vesk/ext/extension.hpp"

#include <cstring>
#include <string>
#include <vector>

namespace vesk {

namespace {

// ---- vesk_either

enum class Family { Null, Boolean, Number, Text, Blob, Datetime, Time, Interval, Uuid, Refused };

// Sorts a type into the group whose members "|" may mix, so INTEGER with DOUBLE or DATE with
// TIMESTAMP passes while INTEGER with VARCHAR does not. A type not listed here, such as DECIMAL,
// LIST or ENUM, lands in Refused and cannot be an operand even beside NULL.
Family family_of(duckdb_type t) {
	switch (t) {
	case DUCKDB_TYPE_SQLNULL:
		return Family::Null;
	case DUCKDB_TYPE_BOOLEAN:
		return Family::Boolean;
	case DUCKDB_TYPE_TINYINT:
	case DUCKDB_TYPE_SMALLINT:
	case DUCKDB_TYPE_INTEGER:
	case DUCKDB_TYPE_BIGINT:
	case DUCKDB_TYPE_HUGEINT:
	case DUCKDB_TYPE_UTINYINT:
	case DUCKDB_TYPE_USMALLINT:
	case DUCKDB_TYPE_UINTEGER:
	case DUCKDB_TYPE_UBIGINT:
	case DUCKDB_TYPE_UHUGEINT:
	case DUCKDB_TYPE_FLOAT:
	case DUCKDB_TYPE_DOUBLE:
		return Family::Number;
	case DUCKDB_TYPE_VARCHAR:
		return Family::Text;
	case DUCKDB_TYPE_BLOB:
		return Family::Blob;
	case DUCKDB_TYPE_DATE:
	case DUCKDB_TYPE_TIMESTAMP:
	case DUCKDB_TYPE_TIMESTAMP_S:
	case DUCKDB_TYPE_TIMESTAMP_MS:
	case DUCKDB_TYPE_TIMESTAMP_NS:
	case DUCKDB_TYPE_TIMESTAMP_TZ:
		return Family::Datetime;
	case DUCKDB_TYPE_TIME:
		return Family::Time;
	case DUCKDB_TYPE_INTERVAL:
		return Family::Interval;
	case DUCKDB_TYPE_UUID:
		return Family::Uuid;
	default:
		return Family::Refused;
	}
}

// Gives the name an error message shows for a type. It is not a full type name: number types
// without a case of their own read "number", the timestamp kinds read "TIMESTAMP", and whatever is
// left, a bare NULL included, reads "other".
std::string type_text(duckdb_logical_type type) {
	switch (duckdb_get_type_id(type)) {
	case DUCKDB_TYPE_BOOLEAN:
		return "BOOLEAN";
	case DUCKDB_TYPE_VARCHAR:
		return "VARCHAR";
	case DUCKDB_TYPE_BLOB:
		return "BLOB";
	case DUCKDB_TYPE_DECIMAL:
		return "DECIMAL";
	case DUCKDB_TYPE_LIST:
		return "LIST";
	case DUCKDB_TYPE_ARRAY:
		return "ARRAY";
	case DUCKDB_TYPE_STRUCT:
		return "STRUCT";
	case DUCKDB_TYPE_MAP:
		return "MAP";
	case DUCKDB_TYPE_UNION:
		return "UNION";
	case DUCKDB_TYPE_ENUM:
		return "ENUM";
	case DUCKDB_TYPE_BIT:
		return "BIT";
	case DUCKDB_TYPE_DATE:
		return "DATE";
	case DUCKDB_TYPE_TIME:
		return "TIME";
	case DUCKDB_TYPE_INTERVAL:
		return "INTERVAL";
	case DUCKDB_TYPE_UUID:
		return "UUID";
	default: {
		auto f = family_of(duckdb_get_type_id(type));
		return f == Family::Number ? "number" : f == Family::Datetime ? "TIMESTAMP" : "other";
	}
	}
}

// The operands' own types, before DuckDB casts them to the chosen overload.
void bind_either(duckdb_bind_info info) {
	// The type handles must outlive the error text that is built from them, so they are kept here
	// and freed in one loop below. The expression handles are freed as soon as their type is read.
	std::vector<duckdb_logical_type> types;
	for (idx_t i = 0; i < duckdb_scalar_function_bind_get_argument_count(info); ++i) {
		auto e = duckdb_scalar_function_bind_get_argument(info, i);
		types.push_back(duckdb_expression_return_type(e));
		duckdb_destroy_expression(&e);
	}
	std::string error;
	if (types.size() == 2) {
		auto a = family_of(duckdb_get_type_id(types[0])), b = family_of(duckdb_get_type_id(types[1]));
		// A bare NULL pairs with every family but Refused, so NULL | VARCHAR passes. Two operands
		// with real types must share one family.
		bool refused =
		    a == Family::Refused || b == Family::Refused || (a != Family::Null && b != Family::Null && a != b);
		if (refused) {
			error = "vesk: '|' between a " + type_text(types[0]) + " and a " + type_text(types[1]) +
			        " value: write coalesce(...) for the first present value, or a comparison for a logical or";
		}
	}
	for (auto &t : types) {
		duckdb_destroy_logical_type(&t);
	}
	if (!error.empty()) {
		duckdb_scalar_function_bind_set_error(info, error.c_str());
	}
}

// Tells run_either, which serves all the overloads, how to move one value: by copying width bytes,
// or through DuckDB's string call.
struct EitherKind {
	duckdb_type type;
	size_t width; // 0: a string type
};

// DuckDB hands out a null mask pointer when no row of the vector is NULL, so a missing mask counts
// as valid.
bool valid(uint64_t *validity, idx_t row) {
	return !validity || duckdb_validity_row_is_valid(validity, row);
}

// Takes the first operand that is present in each row, except for booleans, which are combined. It
// relies on the special handling set at registration: without it DuckDB would answer NULL by
// itself for a row with one NULL operand, and the other value would be lost.
void run_either(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	auto *kind = static_cast<const EitherKind *>(duckdb_scalar_function_get_extra_info(info));
	auto rows = duckdb_data_chunk_get_size(input);
	auto a = duckdb_data_chunk_get_vector(input, 0), b = duckdb_data_chunk_get_vector(input, 1);
	auto *va = duckdb_vector_get_validity(a), *vb = duckdb_vector_get_validity(b);
	auto *da = static_cast<char *>(duckdb_vector_get_data(a)), *db = static_cast<char *>(duckdb_vector_get_data(b));
	// The mask must be made writable before its pointer is fetched, since a vector without NULLs
	// may have no mask yet and the pointer would be null.
	duckdb_vector_ensure_validity_writable(output);
	auto *vo = duckdb_vector_get_validity(output);
	auto *out = static_cast<char *>(duckdb_vector_get_data(output));
	for (idx_t i = 0; i < rows; ++i) {
		bool ha = valid(va, i), hb = valid(vb, i);
		if (kind->type == DUCKDB_TYPE_BOOLEAN) {
			// Three-valued OR.
			bool ta = ha && reinterpret_cast<bool *>(da)[i], tb = hb && reinterpret_cast<bool *>(db)[i];
			// NULL | true is true, but NULL | false is NULL, because the unknown side could still
			// be true. The data of a NULL row is not read: ha and hb are tested before it.
			if (ta || tb) {
				reinterpret_cast<bool *>(out)[i] = true;
			} else if (ha && hb) {
				reinterpret_cast<bool *>(out)[i] = false;
			} else {
				duckdb_validity_set_row_invalid(vo, i);
			}
			continue;
		}
		if (!ha && !hb) {
			duckdb_validity_set_row_invalid(vo, i);
			continue;
		}
		char *from = ha ? da : db;
		if (kind->width == 0) {
			// Short texts sit inside the duckdb_string_t itself and long ones behind a pointer, so
			// the struct is not copied as raw bytes. DuckDB's call stores the text in memory that
			// the output vector owns.
			auto *s = reinterpret_cast<duckdb_string_t *>(from) + i;
			duckdb_vector_assign_string_element_len(output, i, duckdb_string_t_data(s), duckdb_string_t_length(*s));
		} else {
			// The offset is row times width on both sides: row 3 of a BIGINT vector is bytes 24 to
			// 31.
			std::memcpy(out + i * kind->width, from + i * kind->width, kind->width);
		}
	}
}

void delete_either_kind(void *p) {
	delete static_cast<EitherKind *>(p);
}

// ---- vesk_cardinality

void bind_cardinality(duckdb_bind_info info) {
	auto e = duckdb_scalar_function_bind_get_argument(info, 0);
	auto type = duckdb_expression_return_type(e);
	duckdb_destroy_expression(&e);
	auto id = duckdb_get_type_id(type);
	// The parameter is registered as ANY, so this is where the kinds are told apart. A bare NULL
	// passes, and its rows come out NULL.
	if (id != DUCKDB_TYPE_LIST && id != DUCKDB_TYPE_MAP && id != DUCKDB_TYPE_ARRAY && id != DUCKDB_TYPE_SQLNULL) {
		auto msg = "vesk: cardinality of a " + type_text(type) + " value: only lists, arrays and maps have one";
		duckdb_scalar_function_bind_set_error(info, msg.c_str());
	} else {
		// An ARRAY has its length in the type, so it is read once here: INTEGER[3] stores 3. The
		// -1 tells run_cardinality to take each row's own length instead.
		auto size = id == DUCKDB_TYPE_ARRAY ? static_cast<int64_t>(duckdb_array_type_array_size(type)) : -1;
		duckdb_scalar_function_set_bind_data(info, new int64_t(size),
		                                     [](void *p) { delete static_cast<int64_t *>(p); });
		// A copied expression gets a number of its own, so that two owners never delete the same
		// one.
		duckdb_scalar_function_set_bind_data_copy(
		    info, [](void *p) -> void * { return new int64_t(*static_cast<int64_t *>(p)); });
	}
	// Freed on both paths, and only after the message or the array length has been read from it.
	duckdb_destroy_logical_type(&type);
}

void run_cardinality(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	auto size = *static_cast<const int64_t *>(duckdb_scalar_function_get_bind_data(info));
	auto rows = duckdb_data_chunk_get_size(input);
	auto in = duckdb_data_chunk_get_vector(input, 0);
	auto *vi = duckdb_vector_get_validity(in);
	duckdb_vector_ensure_validity_writable(output);
	auto *vo = duckdb_vector_get_validity(output);
	auto *out = static_cast<int64_t *>(duckdb_vector_get_data(output));
	// DuckDB stores a map as a list of its pairs, so the same entries serve lists and maps. An
	// array vector has no such entries; the pointer then stays null and is not used.
	auto *entries = size < 0 ? static_cast<duckdb_list_entry *>(duckdb_vector_get_data(in)) : nullptr;
	for (idx_t i = 0; i < rows; ++i) {
		if (!valid(vi, i)) {
			duckdb_validity_set_row_invalid(vo, i);
		} else {
			// The list [5, 6] gives 2. An ARRAY of size 3 gives 3 for each row that is not NULL
			// itself, even if its elements are.
			out[i] = size >= 0 ? size : static_cast<int64_t>(entries[i].length);
		}
	}
}

// ---- vesk_soundex

void run_soundex(duckdb_function_info, duckdb_data_chunk input, duckdb_vector output) {
	auto rows = duckdb_data_chunk_get_size(input);
	auto in = duckdb_data_chunk_get_vector(input, 0);
	auto *vi = duckdb_vector_get_validity(in);
	auto *data = static_cast<duckdb_string_t *>(duckdb_vector_get_data(in));
	duckdb_vector_ensure_validity_writable(output);
	auto *vo = duckdb_vector_get_validity(output);
	for (idx_t i = 0; i < rows; ++i) {
		if (!valid(vi, i)) {
			duckdb_validity_set_row_invalid(vo, i);
			continue;
		}
		std::string code = soundex({duckdb_string_t_data(data + i), duckdb_string_t_length(data[i])});
		// The call copies the code into the output vector, so the local string may end with this
		// pass.
		duckdb_vector_assign_string_element_len(output, i, code.data(), code.size());
	}
}

} // namespace

// Registers the three functions on the connection and returns false, with an error set, if adding
// or registering one fails. After the first failure "ok &&" skips the later registrations, while
// the handles are still destroyed.
bool register_value_functions(duckdb_connection con, duckdb_extension_info info, duckdb_extension_access *access) {
	// Each entry is one overload whose two parameters and result share the type. Narrower types
	// such as INTEGER have no entry and depend on DuckDB's implicit casts. The width must be the
	// size DuckDB stores the type in, because run_either steps through the vectors by it.
	static constexpr EitherKind kKinds[] = {
	    {DUCKDB_TYPE_BOOLEAN, 1},   {DUCKDB_TYPE_BIGINT, 8}, {DUCKDB_TYPE_HUGEINT, 16},  {DUCKDB_TYPE_UBIGINT, 8},
	    {DUCKDB_TYPE_UHUGEINT, 16}, {DUCKDB_TYPE_DOUBLE, 8}, {DUCKDB_TYPE_VARCHAR, 0},   {DUCKDB_TYPE_BLOB, 0},
	    {DUCKDB_TYPE_DATE, 4},      {DUCKDB_TYPE_TIME, 8},   {DUCKDB_TYPE_TIMESTAMP, 8}, {DUCKDB_TYPE_TIMESTAMP_TZ, 8},
	    {DUCKDB_TYPE_INTERVAL, 16}, {DUCKDB_TYPE_UUID, 16}};
	auto set = duckdb_create_scalar_function_set("vesk_either");
	bool ok = true;
	for (const auto &k : kKinds) {
		auto f = duckdb_create_scalar_function();
		duckdb_scalar_function_set_name(f, "vesk_either");
		auto t = duckdb_create_logical_type(k.type);
		duckdb_scalar_function_add_parameter(f, t);
		duckdb_scalar_function_add_parameter(f, t);
		duckdb_scalar_function_set_return_type(f, t);
		// The function keeps its own copy of the type, so this handle can go.
		duckdb_destroy_logical_type(&t);
		duckdb_scalar_function_set_special_handling(f);
		duckdb_scalar_function_set_bind(f, bind_either);
		duckdb_scalar_function_set_function(f, run_either);
		// The function owns this heap copy and frees it through the callback, so a pointer into
		// kKinds must not be passed instead.
		duckdb_scalar_function_set_extra_info(f, new EitherKind(k), delete_either_kind);
		ok = ok && duckdb_add_scalar_function_to_set(set, f) == DuckDBSuccess;
		duckdb_destroy_scalar_function(&f);
	}
	ok = ok && duckdb_register_scalar_function_set(con, set) == DuckDBSuccess;
	duckdb_destroy_scalar_function_set(&set);

	auto card = duckdb_create_scalar_function();
	duckdb_scalar_function_set_name(card, "vesk_cardinality");
	auto any = duckdb_create_logical_type(DUCKDB_TYPE_ANY);
	duckdb_scalar_function_add_parameter(card, any);
	duckdb_destroy_logical_type(&any);
	auto bigint = duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
	duckdb_scalar_function_set_return_type(card, bigint);
	duckdb_destroy_logical_type(&bigint);
	duckdb_scalar_function_set_bind(card, bind_cardinality);
	duckdb_scalar_function_set_function(card, run_cardinality);
	ok = ok && duckdb_register_scalar_function(con, card) == DuckDBSuccess;
	duckdb_destroy_scalar_function(&card);

	auto sx = duckdb_create_scalar_function();
	duckdb_scalar_function_set_name(sx, "vesk_soundex");
	auto varchar = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
	duckdb_scalar_function_add_parameter(sx, varchar);
	duckdb_scalar_function_set_return_type(sx, varchar);
	duckdb_destroy_logical_type(&varchar);
	duckdb_scalar_function_set_function(sx, run_soundex);
	ok = ok && duckdb_register_scalar_function(con, sx) == DuckDBSuccess;
	duckdb_destroy_scalar_function(&sx);
	if (!ok) {
		access->set_error(info, "vesk: could not register the value functions");
	}
	return ok;
}

} // namespace vesk
