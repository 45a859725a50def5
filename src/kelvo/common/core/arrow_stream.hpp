#pragma once
// Arrow data read in place through the C stream interface (`__arrow_c_stream__`, which pyarrow's
// tables, chunked arrays and batch readers offer, and DuckDB's results through them), with no
// Python object made per value.
#include "kelvo/common/core/python.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The C data and stream interfaces as Arrow publishes them (a stable ABI); the guards are Arrow's
// own, so a header that declares them too does not clash.
extern "C" {
#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE
struct ArrowSchema {
	const char *format;
	const char *name;
	const char *metadata;
	int64_t flags;
	int64_t n_children;
	struct ArrowSchema **children;
	struct ArrowSchema *dictionary;
	void (*release)(struct ArrowSchema *);
	void *private_data;
};

struct ArrowArray {
	int64_t length;
	int64_t null_count;
	int64_t offset;
	int64_t n_buffers;
	int64_t n_children;
	const void **buffers;
	struct ArrowArray **children;
	struct ArrowArray *dictionary;
	void (*release)(struct ArrowArray *);
	void *private_data;
};
#endif

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE
struct ArrowArrayStream {
	int (*get_schema)(struct ArrowArrayStream *, struct ArrowSchema *out);
	int (*get_next)(struct ArrowArrayStream *, struct ArrowArray *out);
	const char *(*get_last_error)(struct ArrowArrayStream *);
	void (*release)(struct ArrowArrayStream *);
	void *private_data;
};
#endif
}

namespace kelvo::arrow {

// The stream an object offers, taken over from its capsule: its schema, then its arrays in order
// (record batches, for a table or a batch reader), each read while it is the current one.
class Stream {
public:
	explicit Stream(nb::handle source);
	~Stream();
	Stream(const Stream &) = delete;
	Stream &operator=(const Stream &) = delete;

	const ArrowSchema &schema() const {
		return schema_;
	}
	// Moves to the next array; false after the last.
	bool next();
	const ArrowArray &current() const {
		return array_;
	}

private:
	ArrowArrayStream stream_{};
	ArrowSchema schema_{};
	ArrowArray array_{};
	[[noreturn]] void fail(const char *what);
};

// How an array's values lie in its buffers; Other for every type read some other way
// (dictionaries included).
enum class Layout { Boolean, Signed, Unsigned, Float32, Float64, Utf8, LargeUtf8, Utf8View, Map, Other };
Layout layout_of(const ArrowSchema &schema);

// One array of a column, read in place: booleans, whole numbers of any width, 32- and 64-bit reals,
// texts in the utf8, large and view layouts, maps. A read of a value of another kind raises TypeError naming the
// column.
class Values {
public:
	// `base` is the offset the array's parent (its record batch) adds to the array's own.
	Values(const ArrowSchema &schema, const ArrowArray &array, int64_t base = 0);

	Layout layout() const {
		return layout_;
	}
	bool is_whole() const {
		return layout_ == Layout::Signed || layout_ == Layout::Unsigned;
	}
	bool is_real() const {
		return layout_ == Layout::Float32 || layout_ == Layout::Float64;
	}
	bool is_text() const {
		return layout_ == Layout::Utf8 || layout_ == Layout::LargeUtf8 || layout_ == Layout::Utf8View;
	}
	size_t size() const {
		return size_t(array_->length);
	}
	std::string_view name() const {
		return schema_->name ? schema_->name : "";
	}

	// Whether any row may be null; false lets a reader skip the per-row test.
	bool has_nulls() const {
		return validity_ != nullptr;
	}
	bool null(size_t row) const {
		if (!validity_) {
			return false;
		}
		int64_t i = at(row);
		return ((validity_[i >> 3] >> (i & 7)) & 1) == 0;
	}
	bool boolean(size_t row) const;
	// An unsigned value past int64 raises OverflowError naming the column.
	int64_t integer(size_t row) const;
	double real(size_t row) const;
	std::string_view text(size_t row) const;

	// A map's entries: row r's are [entry_begin(r), entry_end(r)) of its keys and items, a null
	// row's included.
	bool is_map() const {
		return layout_ == Layout::Map;
	}
	size_t entry_begin(size_t row) const;
	size_t entry_end(size_t row) const;
	Values keys() const;
	Values items() const;

	// Every row appended to `out`, a null row as 0. The whole numbers are false (and leave `out`
	// unspecified) when a value does not fit in int64.
	bool append_integers(std::vector<int64_t> &out) const;
	void append_reals(std::vector<double> &out) const;

private:
	const ArrowSchema *schema_;
	const ArrowArray *array_;
	int64_t first_; // the first row's index in the buffers
	Layout layout_;
	int width_ = 0; // bytes per whole number
	const uint8_t *validity_ = nullptr;

	int64_t at(size_t row) const {
		return first_ + int64_t(row);
	}
	[[noreturn]] void refuse(const char *wanted) const;
};

// The record batches of a stream, in order; a batch's columns are read while it is the current one.
class Batches {
public:
	// `source` offers a stream of struct rows; any other raises TypeError.
	explicit Batches(nb::handle source);

	bool next() {
		return stream_.next();
	}
	size_t rows() const {
		return size_t(stream_.current().length);
	}
	const ArrowSchema &schema() const {
		return stream_.schema();
	}
	size_t width() const {
		return size_t(stream_.schema().n_children);
	}
	std::string_view name(size_t column) const;
	// A column of the current batch, by position or by name (KeyError when there is none).
	Values column(size_t at) const;
	Values column(std::string_view name) const;

private:
	Stream stream_;
};

} // namespace kelvo::arrow
