/*
 * Pulls an Arrow C stream out of a Python object and gathers its batches into ArrowColumn values,
 * holding whole, real or text rows. Stream owns the stream and its schema, and Batch owns one
 * array per turn of the reading loop, so both are released when an exception ends the reading. The
 * schema's format string picks a Reader before the first batch, and append then adds each array's
 * rows behind those already held. A column of kind Other has its rows counted but gets no values.
 */
#include "kelvo/predictive/arrow_rows.hpp"

#include "kelvo/core/errors.hpp"

#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>

namespace kelvo::predictive {

namespace {

// The Arrow C data and stream interfaces, laid out as Arrow defines them.
struct ArrowSchema {
	const char *format;
	const char *name;
	const char *metadata;
	int64_t flags;
	int64_t n_children;
	ArrowSchema **children;
	ArrowSchema *dictionary;
	void (*release)(ArrowSchema *);
	void *private_data;
};

struct ArrowArray {
	int64_t length;
	int64_t null_count;
	int64_t offset;
	int64_t n_buffers;
	int64_t n_children;
	const void **buffers;
	ArrowArray **children;
	ArrowArray *dictionary;
	void (*release)(ArrowArray *);
	void *private_data;
};

struct ArrowArrayStream {
	int (*get_schema)(ArrowArrayStream *, ArrowSchema *out);
	int (*get_next)(ArrowArrayStream *, ArrowArray *out);
	const char *(*get_last_error)(ArrowArrayStream *);
	void (*release)(ArrowArrayStream *);
	void *private_data;
};

// The stream behind an object's capsule, released (once) when the reading ends.
class Stream {
public:
	explicit Stream(nb::handle source) {
		// Holding the capsule keeps the stream struct alive for as long as stream_ points into it;
		// the destructor body runs before capsule_ is dropped.
		capsule_ = source.attr("__arrow_c_stream__")();
		stream_ = static_cast<ArrowArrayStream *>(PyCapsule_GetPointer(capsule_.ptr(), "arrow_array_stream"));
		if (!stream_) {
			throw nb::python_error();
		}
	}
	~Stream() {
		// Arrow marks a released struct by a null release pointer, so this test covers a schema
		// that was never filled in as well as a stream that has already ended.
		if (schema_.release) {
			schema_.release(&schema_);
		}
		if (stream_->release) {
			stream_->release(stream_);
		}
	}
	Stream(const Stream &) = delete;
	Stream &operator=(const Stream &) = delete;

	const ArrowSchema &schema() {
		// The schema is written into a member that the destructor releases. Call this once per
		// Stream: a second call would overwrite a schema that is still held.
		check(stream_->get_schema(stream_, &schema_));
		return schema_;
	}
	// The next batch, released by the caller's Batch; false at the end of the stream.
	bool next(ArrowArray &out) {
		check(stream_->get_next(stream_, &out));
		// Arrow signals the end by success with a null release, so an empty batch (length 0,
		// release set) does not stop the reading.
		return out.release != nullptr;
	}

private:
	void check(int code) {
		if (code != 0) {
			const char *why = stream_->get_last_error ? stream_->get_last_error(stream_) : nullptr;
			// The stream's own message is preferred; without one, the code is read as an errno
			// value.
			raise_error(PyExc_RuntimeError,
			            std::string("reading Arrow data failed: ") + (why ? why : std::strerror(code)));
		}
	}

	nb::object capsule_;
	ArrowArrayStream *stream_ = nullptr;
	ArrowSchema schema_{};
};

// Owns one array for one turn of a reading loop. The zeroed start means that a failed or finished
// read leaves nothing to release, and copying is barred because two owners would release twice.
struct Batch {
	ArrowArray array{};
	Batch() = default;
	Batch(const Batch &) = delete;
	Batch &operator=(const Batch &) = delete;
	~Batch() {
		if (array.release) {
			array.release(&array);
		}
	}
};

enum class Layout { Signed, Unsigned, Float32, Float64, Utf8, LargeUtf8, Utf8View, None };

struct Reader {
	Layout layout = Layout::None;
	int width = 0; // bytes per integer
};

Reader reader_of(const ArrowSchema &schema) {
	// A dictionary-encoded column carries the format of its indices, so without this test an "i"
	// column of encoded text would be read as plain integers.
	if (schema.dictionary) {
		return {};
	}
	std::string_view f(schema.format);
	if (f.size() == 1) {
		switch (f[0]) {
		case 'c':
			return {Layout::Signed, 1};
		case 's':
			return {Layout::Signed, 2};
		case 'i':
			return {Layout::Signed, 4};
		case 'l':
			return {Layout::Signed, 8};
		case 'C':
			return {Layout::Unsigned, 1};
		case 'S':
			return {Layout::Unsigned, 2};
		case 'I':
			return {Layout::Unsigned, 4};
		case 'L':
			return {Layout::Unsigned, 8};
		case 'f':
			return {Layout::Float32, 4};
		case 'g':
			return {Layout::Float64, 8};
		case 'u':
			return {Layout::Utf8, 0};
		case 'U':
			return {Layout::LargeUtf8, 0};
		default:
			return {};
		}
	}
	return f == "vu" ? Reader{Layout::Utf8View, 0} : Reader{};
}

ArrowKind kind_of(Layout layout) {
	switch (layout) {
	case Layout::Signed:
	case Layout::Unsigned:
		return ArrowKind::Whole;
	case Layout::Float32:
	case Layout::Float64:
		return ArrowKind::Real;
	case Layout::Utf8:
	case Layout::LargeUtf8:
	case Layout::Utf8View:
		return ArrowKind::Text;
	case Layout::None:
		break;
	}
	return ArrowKind::Other;
}

template <class T>
T at(const void *buffer, int64_t i) {
	T v;
	// Copying the bytes makes the read valid at an address not aligned for T.
	std::memcpy(&v, static_cast<const char *>(buffer) + i * static_cast<int64_t>(sizeof(T)), sizeof(T));
	return v;
}

// Rows [first, first + n) of a buffer of N, as Out, after the `start` entries of `out`; a null row
// holds 0. False when a value does not fit in Out (an unsigned 64-bit number past int64).
template <class N, class Out>
bool copy_values(const void *buffer, int64_t first, int64_t n, const ArrowColumn &c, size_t start,
                 std::vector<Out> &out) {
	out.resize(start + static_cast<size_t>(n));
	const char *bytes = static_cast<const char *>(buffer);
	bool fits = true;
	for (int64_t i = 0; i < n; ++i) {
		N v;
		std::memcpy(&v, bytes + (first + i) * static_cast<int64_t>(sizeof(N)), sizeof(N));
		if constexpr (std::is_same_v<N, uint64_t>) {
			// Only uint64 can exceed int64 among the integer types used here. Copying goes on
			// after a misfit; the caller discards the column's values.
			fits = fits && v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
		}
		out[start + static_cast<size_t>(i)] = static_cast<Out>(v);
	}
	// c.null is indexed by column row, hence `start`, and append has already grown it to cover
	// these rows.
	if (!c.null.empty()) {
		for (int64_t i = 0; i < n; ++i) {
			if (c.null[start + static_cast<size_t>(i)]) {
				out[start + static_cast<size_t>(i)] = Out();
			}
		}
	}
	return fits;
}

// Whole numbers of `width` bytes, of either signedness.
bool copy_whole(bool is_signed, int width, const void *buffer, int64_t first, int64_t n, const ArrowColumn &c,
                size_t start, std::vector<int64_t> &out) {
	switch (width) {
	case 1:
		return is_signed ? copy_values<int8_t>(buffer, first, n, c, start, out)
		                 : copy_values<uint8_t>(buffer, first, n, c, start, out);
	case 2:
		return is_signed ? copy_values<int16_t>(buffer, first, n, c, start, out)
		                 : copy_values<uint16_t>(buffer, first, n, c, start, out);
	case 4:
		return is_signed ? copy_values<int32_t>(buffer, first, n, c, start, out)
		                 : copy_values<uint32_t>(buffer, first, n, c, start, out);
	default:
		return is_signed ? copy_values<int64_t>(buffer, first, n, c, start, out)
		                 : copy_values<uint64_t>(buffer, first, n, c, start, out);
	}
}

std::string_view view_at(const ArrowArray &a, int64_t i) {
	// Each view takes 16 bytes: a 4-byte length, then either up to 12 bytes of text or a 4-byte
	// prefix, a buffer index and an offset.
	const char *view = static_cast<const char *>(a.buffers[1]) + i * 16;
	int32_t length = at<int32_t>(view, 0);
	if (length <= 12) {
		return {view + 4, static_cast<size_t>(length)};
	}
	int32_t buffer = at<int32_t>(view + 8, 0), offset = at<int32_t>(view + 12, 0);
	// Buffers 0 and 1 are the validity bits and the views, so text buffers count from 2: index 1
	// with offset 64 means byte 64 of buffers[3].
	return {static_cast<const char *>(a.buffers[2 + buffer]) + offset, static_cast<size_t>(length)};
}

// Appends one array's rows; `base` is the offset the array's parent adds to its own.
void append(ArrowColumn &c, const Reader &r, const ArrowArray &a, int64_t base) {
	int64_t first = base + a.offset;
	const auto *validity = static_cast<const uint8_t *>(a.n_buffers > 0 ? a.buffers[0] : nullptr);
	// The row count before this array is where its rows begin in the column's vectors, so it must
	// be taken before c.rows grows.
	size_t start = static_cast<size_t>(c.rows);
	c.rows += a.length;
	// Arrow allows a null count of -1 for unknown, so anything but 0 has the bits examined and
	// counted. The flags stay empty until an array needs them, and the resize then fills in false
	// for earlier rows: after 3 rows without nulls, an array of 2 makes 5 flags.
	if (a.null_count != 0 && validity) {
		c.null.resize(static_cast<size_t>(c.rows), false);
		for (int64_t i = 0; i < a.length; ++i) {
			int64_t bit = first + i;
			// Validity bits run from the lowest bit of each byte and a set bit means a value is
			// present: row 10 is bit 2 of byte 1.
			if (!((validity[bit >> 3] >> (bit & 7)) & 1)) {
				c.null[start + static_cast<size_t>(i)] = true;
				++c.null_count;
			}
		}
	} else if (!c.null.empty()) {
		c.null.resize(static_cast<size_t>(c.rows), false);
	}
	auto valid = [&](int64_t i) { return c.null.empty() || !c.null[start + static_cast<size_t>(i)]; };
	switch (r.layout) {
	case Layout::Signed:
	case Layout::Unsigned:
		// With kind set to Other, the reading loops only count this column's rows from the next
		// batch on.
		if (!copy_whole(r.layout == Layout::Signed, r.width, a.buffers[1], first, a.length, c, start, c.whole)) {
			// Past int64: the column is read the data library's way.
			c.kind = ArrowKind::Other;
			c.whole.clear();
		}
		break;
	case Layout::Float32:
		copy_values<float>(a.buffers[1], first, a.length, c, start, c.real);
		break;
	case Layout::Float64:
		copy_values<double>(a.buffers[1], first, a.length, c, start, c.real);
		break;
	case Layout::Utf8:
	case Layout::LargeUtf8:
		c.text.reserve(start + static_cast<size_t>(a.length));
		for (int64_t i = 0; i < a.length; ++i) {
			if (!valid(i)) {
				// A null still takes an empty entry, which keeps text positions equal to row
				// numbers.
				c.text.emplace_back();
				continue;
			}
			// Row i spans offsets i to i + 1, so there is one more offset than rows. With offsets
			// 0, 3, 3, 7 the middle row is empty and the last has 4 bytes.
			int64_t from =
			    r.layout == Layout::Utf8 ? at<int32_t>(a.buffers[1], first + i) : at<int64_t>(a.buffers[1], first + i);
			int64_t to = r.layout == Layout::Utf8 ? at<int32_t>(a.buffers[1], first + i + 1)
			                                      : at<int64_t>(a.buffers[1], first + i + 1);
			c.text.emplace_back(static_cast<const char *>(a.buffers[2]) + from, static_cast<size_t>(to - from));
		}
		break;
	case Layout::Utf8View:
		for (int64_t i = 0; i < a.length; ++i) {
			c.text.emplace_back(valid(i) ? view_at(a, first + i) : std::string_view());
		}
		break;
	case Layout::None:
		break;
	}
}

} // namespace

std::vector<ArrowColumn> read_arrow_table(nb::handle table) {
	Stream stream(table);
	const ArrowSchema &schema = stream.schema();
	// A table arrives as a stream of struct arrays, format "+s", with one child per column; the
	// loops below rely on that shape.
	if (std::string_view(schema.format) != "+s") {
		raise_error(PyExc_TypeError, "an Arrow table must stream record batches");
	}
	std::vector<ArrowColumn> columns(static_cast<size_t>(schema.n_children));
	std::vector<Reader> readers(columns.size());
	for (size_t i = 0; i < columns.size(); ++i) {
		const ArrowSchema &child = *schema.children[i];
		columns[i].name = child.name ? child.name : "";
		readers[i] = reader_of(child);
		columns[i].kind = kind_of(readers[i].layout);
	}
	for (;;) {
		Batch batch;
		if (!stream.next(batch.array)) {
			break;
		}
		for (size_t i = 0; i < columns.size(); ++i) {
			// The kind is tested again for every batch because append can change it midway.
			if (columns[i].kind == ArrowKind::Other) {
				columns[i].rows += batch.array.length;
				continue;
			}
			// The struct's own offset shifts all its children, so it is added to each child's
			// offset.
			append(columns[i], readers[i], *batch.array.children[i], batch.array.offset);
		}
	}
	return columns;
}

ArrowColumn read_arrow_column(nb::handle column) {
	Stream stream(column);
	const ArrowSchema &schema = stream.schema();
	ArrowColumn out;
	out.name = schema.name ? schema.name : "";
	Reader reader = reader_of(schema);
	out.kind = kind_of(reader.layout);
	for (;;) {
		Batch batch;
		if (!stream.next(batch.array)) {
			break;
		}
		if (out.kind == ArrowKind::Other) {
			out.rows += batch.array.length;
			continue;
		}
		// Here the batch is itself the column's array, with no parent offset to add.
		append(out, reader, batch.array, 0);
	}
	return out;
}

} // namespace kelvo::predictive
