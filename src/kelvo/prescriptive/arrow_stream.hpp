#pragma once
// Frames to and from DuckDB through the Arrow C stream interface: a statement's result read in
// place, batch by batch, and typed columns handed to a statement as they are, with no Python object
// made per value either way.
#include "kelvo/core/python.hpp"

#include <cstdint>
#include <memory>
#include <optional>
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

namespace kelvo {

// The batches of one stream, in order; a batch's columns are read while it is the current one.
class ArrowBatches {
public:
	// `source` offers the stream (`__arrow_c_stream__`, as a record batch reader does).
	explicit ArrowBatches(nb::handle source);
	~ArrowBatches();
	ArrowBatches(const ArrowBatches &) = delete;
	ArrowBatches &operator=(const ArrowBatches &) = delete;

	// Moves to the next batch; false after the last.
	bool next();
	size_t rows() const;

	// One column of the current batch: whole numbers (8 to 64 bits), doubles or text (utf8, large
	// or view); a value of another kind raises TypeError naming the column.
	class Column {
	public:
		bool null(size_t row) const;
		int64_t integer(size_t row) const;
		double real(size_t row) const;
		std::string_view text(size_t row) const;

	private:
		friend class ArrowBatches;
		const ArrowArray *array_ = nullptr;
		const ArrowSchema *schema_ = nullptr;
		int64_t base_ = 0; // the batch's offset
		int64_t at(size_t row) const {
			return base_ + array_->offset + int64_t(row);
		}
		[[noreturn]] void refuse(const char *wanted) const;
	};

	// The column of that name; KeyError when the stream has none.
	Column column(std::string_view name) const;

private:
	ArrowArrayStream stream_{};
	ArrowSchema schema_{};
	ArrowArray batch_{};
	[[noreturn]] void fail(const char *what);
};

// A frame of typed columns that DuckDB scans when it is registered: it offers them as one batch of
// the Arrow C stream interface, the buffers shared, never copied.
class ArrowFrame {
public:
	ArrowFrame &integers(std::string name, const std::vector<int64_t> &values);
	// Whole numbers, None being NULL.
	ArrowFrame &integers(std::string name, nb::handle values);
	ArrowFrame &reals(std::string name, const std::vector<double> &values);
	// The texts of the values (str as they are, others by str()), None being NULL.
	ArrowFrame &texts(std::string name, nb::handle values);
	// One text in every row.
	ArrowFrame &texts(std::string name, const std::string &text, size_t rows);

	// The stream, as `__arrow_c_stream__` hands it over: a capsule owning a fresh one each call.
	nb::object stream() const;

	struct Column {
		std::string name;
		char format = 'l'; // "l" int64, "g" double, "u" utf8
		std::vector<int64_t> integers;
		std::vector<double> reals;
		std::vector<int32_t> offsets;
		std::string data;
		std::vector<uint8_t> validity; // empty: no NULLs
		int64_t nulls = 0;
		size_t rows() const;
	};

private:
	std::shared_ptr<std::vector<Column>> columns_ = std::make_shared<std::vector<Column>>();
	Column &add(std::string name, char format);
};

void bind_arrow_frame(nb::module_ &m);

} // namespace kelvo
