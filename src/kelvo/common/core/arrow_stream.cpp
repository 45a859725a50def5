/*
 * Reads Arrow data from a Python object's C stream without making a Python object per value.
 * Stream takes over the stream and holds one array at a time; Batches adds the requirement that
 * rows are structs and hands out columns as Values. Values turns a schema's format string into a
 * layout and a width, then decodes rows straight from the buffers, one by one or appended to a
 * vector. Values and the texts it returns only point into the current array, so they must not be
 * used after the next call to next() or after the stream is gone.
 */
#include "kelvo/common/core/arrow_stream.hpp"

#include "kelvo/common/core/errors.hpp"

#include <cstring>
#include <limits>
#include <type_traits>

namespace kelvo::arrow {

Stream::Stream(nb::handle source) {
	nb::object capsule = source.attr("__arrow_c_stream__")();
	auto *given = static_cast<ArrowArrayStream *>(PyCapsule_GetPointer(capsule.ptr(), "arrow_array_stream"));
	if (!given) {
		throw nb::python_error();
	}
	// The stream is ours from here: the capsule releases only one whose release is still set.
	stream_ = *given;
	given->release = nullptr;
	if (stream_.get_schema(&stream_, &schema_) != 0) {
		fail("its schema");
	}
}

// A null release marks a structure that was never filled or is already released, so it is skipped.
// The stream goes last, after what it produced.
Stream::~Stream() {
	if (array_.release) {
		array_.release(&array_);
	}
	if (schema_.release) {
		schema_.release(&schema_);
	}
	if (stream_.release) {
		stream_.release(&stream_);
	}
}

void Stream::fail(const char *what) {
	// The message may be absent, and it belongs to the stream, so it is copied into the exception
	// text here.
	const char *error = stream_.get_last_error ? stream_.get_last_error(&stream_) : nullptr;
	raise_error(PyExc_RuntimeError,
	            std::string("reading an Arrow stream failed at ") + what + (error ? std::string(": ") + error : ""));
}

// Releases the previous array first, which invalidates the Values and texts taken from it.
bool Stream::next() {
	if (array_.release) {
		array_.release(&array_);
	}
	// Cleared so that a failed get_next leaves no stale release for the destructor to call again.
	array_ = ArrowArray{};
	if (stream_.get_next(&stream_, &array_) != 0) {
		fail("a batch");
	}
	// The end of a stream is a successful call that hands back an array with a null release.
	return array_.release != nullptr;
}

namespace {

struct Format {
	Layout layout = Layout::Other;
	int width = 0;
};

Format format_of(const ArrowSchema &schema) {
	// A dictionary-encoded column's format describes its indices; without this test, encoded texts
	// would be read as whole numbers.
	if (schema.dictionary) {
		return {};
	}
	std::string_view f(schema.format);
	if (f == "vu") {
		return {Layout::Utf8View, 0};
	}
	if (f == "+m") {
		return {Layout::Map, 4};
	}
	// The switch looks at one character, so longer formats such as "+s" must be turned away first.
	if (f.size() != 1) {
		return {};
	}
	switch (f[0]) {
	case 'b':
		return {Layout::Boolean, 0};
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

// Buffers need not be aligned for their element type.
template <class T>
T load(const void *buffer, int64_t i) {
	T v;
	std::memcpy(&v, static_cast<const char *>(buffer) + i * int64_t(sizeof(T)), sizeof(T));
	return v;
}

constexpr uint64_t kInt64Max = uint64_t(std::numeric_limits<int64_t>::max());

// Rows [first, first + n) of a buffer of N after the `start` entries of `out`; false when a value
// does not fit in Out (an unsigned 64-bit number past int64).
template <class N, class Out>
bool copy_values(const void *buffer, int64_t first, int64_t n, std::vector<Out> &out) {
	// Kept from before the resize, so entries already in `out` are untouched.
	size_t start = out.size();
	out.resize(start + size_t(n));
	bool fits = true;
	for (int64_t i = 0; i < n; ++i) {
		N v = load<N>(buffer, first + i);
		// Of the whole-number types, only uint64_t can exceed int64_t: 9223372036854775808 clears
		// `fits`. The loop still runs on, and the caller must discard the result.
		if constexpr (std::is_same_v<N, uint64_t>) {
			fits = fits && v <= kInt64Max;
		}
		out[start + size_t(i)] = static_cast<Out>(v);
	}
	return fits;
}

} // namespace

Layout layout_of(const ArrowSchema &schema) {
	return format_of(schema).layout;
}

// Keeps pointers to both arguments, so they must outlive this object. Offsets add up: with a batch
// offset of 10 and an array offset of 5, row 0 is at buffer index 15.
Values::Values(const ArrowSchema &schema, const ArrowArray &array, int64_t base)
    : schema_(&schema), array_(&array), first_(base + array.offset) {
	Format f = format_of(schema);
	layout_ = f.layout;
	width_ = f.width;
	// A null count of -1 means "not computed", hence the test against 0 and not for a positive
	// number. A missing bitmap means no nulls.
	if (array.null_count != 0 && array.n_buffers > 0 && array.buffers[0]) {
		validity_ = static_cast<const uint8_t *>(array.buffers[0]);
	}
}

void Values::refuse(const char *wanted) const {
	raise_error(PyExc_TypeError,
	            "Arrow column " + std::string(name()) + " of format '" + schema_->format + "' read as " + wanted);
}

bool Values::boolean(size_t row) const {
	if (layout_ != Layout::Boolean) {
		refuse("a boolean");
	}
	int64_t i = at(row);
	// Bits are packed lowest first: index 10 is bit 2 of byte 1.
	return ((static_cast<const uint8_t *>(array_->buffers[1])[i >> 3] >> (i & 7)) & 1) != 0;
}

// Does not look at validity: a null row gives whatever its slot holds, so callers ask null(row)
// first. The same goes for the other single-value reads.
int64_t Values::integer(size_t row) const {
	const void *values = array_->buffers[1];
	int64_t i = at(row);
	bool is_signed = layout_ == Layout::Signed;
	if (!is_whole()) {
		refuse("a whole number");
	}
	switch (width_) {
	case 1:
		return is_signed ? load<int8_t>(values, i) : load<uint8_t>(values, i);
	case 2:
		return is_signed ? load<int16_t>(values, i) : load<uint16_t>(values, i);
	case 4:
		return is_signed ? load<int32_t>(values, i) : load<uint32_t>(values, i);
	// Width 8, the only one left; just its unsigned form can overflow the result.
	default:
		if (is_signed) {
			return load<int64_t>(values, i);
		}
		uint64_t v = load<uint64_t>(values, i);
		if (v > kInt64Max) {
			raise_error(PyExc_OverflowError, "Arrow column " + std::string(name()) + " holds " + std::to_string(v) +
			                                     ", past a 64-bit whole number");
		}
		return int64_t(v);
	}
}

double Values::real(size_t row) const {
	switch (layout_) {
	case Layout::Float64:
		return load<double>(array_->buffers[1], at(row));
	case Layout::Float32:
		return load<float>(array_->buffers[1], at(row));
	default:
		refuse("a real number");
	}
}

// The result points into the array's buffers and is not null-terminated.
std::string_view Values::text(size_t row) const {
	int64_t i = at(row);
	switch (layout_) {
	case Layout::Utf8: {
		// Entry i + 1 is where text i ends. Offsets 0, 2, 2, 3 over "abc" give "ab", "" and "c".
		int32_t from = load<int32_t>(array_->buffers[1], i), to = load<int32_t>(array_->buffers[1], i + 1);
		return {static_cast<const char *>(array_->buffers[2]) + from, size_t(to - from)};
	}
	case Layout::LargeUtf8: {
		int64_t from = load<int64_t>(array_->buffers[1], i), to = load<int64_t>(array_->buffers[1], i + 1);
		return {static_cast<const char *>(array_->buffers[2]) + from, size_t(to - from)};
	}
	case Layout::Utf8View: {
		// A view: its length, then the text itself when it fits in 12 bytes, else a prefix, the
		// data buffer's number (buffers after the views) and the offset in it.
		const char *view = static_cast<const char *>(array_->buffers[1]) + 16 * i;
		int32_t length = load<int32_t>(view, 0);
		if (length <= 12) {
			return {view + 4, size_t(length)};
		}
		int32_t buffer = load<int32_t>(view + 8, 0), offset = load<int32_t>(view + 12, 0);
		// Buffers 0 and 1 are the validity bitmap and the views, so data buffer 0 is buffers[2].
		return {static_cast<const char *>(array_->buffers[2 + buffer]) + offset, size_t(length)};
	}
	default:
		refuse("text");
	}
}

size_t Values::entry_begin(size_t row) const {
	if (!is_map()) {
		refuse("a map");
	}
	return size_t(load<int32_t>(array_->buffers[1], at(row)));
}

size_t Values::entry_end(size_t row) const {
	// Asking for row + 1 is valid even for the last row, since a map has one more offset than it
	// has rows.
	return entry_begin(row + 1);
}

Values Values::keys() const {
	if (!is_map()) {
		refuse("a map");
	}
	// A map's only child is a struct of key and item columns. The struct's offset is passed as the
	// base; the map's own offset is not, as it applies to the offsets buffer. The result spans the
	// entries of all rows, so index it with entry_begin and entry_end.
	const ArrowArray &entries = *array_->children[0];
	return Values(*schema_->children[0]->children[0], *entries.children[0], entries.offset);
}

Values Values::items() const {
	if (!is_map()) {
		refuse("a map");
	}
	const ArrowArray &entries = *array_->children[0];
	return Values(*schema_->children[0]->children[1], *entries.children[1], entries.offset);
}

namespace {

template <class Out>
void zero_nulls(const Values &v, size_t start, std::vector<Out> &out) {
	if (!v.has_nulls()) {
		return;
	}
	for (size_t r = 0; r < v.size(); ++r) {
		if (v.null(r)) {
			// Arrow leaves the slot of a null undefined, so it is overwritten with zero.
			out[start + r] = Out();
		}
	}
}

} // namespace

bool Values::append_integers(std::vector<int64_t> &out) const {
	if (!is_whole()) {
		refuse("a whole number");
	}
	const void *values = array_->buffers[1];
	int64_t n = array_->length;
	size_t start = out.size();
	bool is_signed = layout_ == Layout::Signed, fits = true;
	switch (width_) {
	case 1:
		fits = is_signed ? copy_values<int8_t>(values, first_, n, out) : copy_values<uint8_t>(values, first_, n, out);
		break;
	case 2:
		fits = is_signed ? copy_values<int16_t>(values, first_, n, out) : copy_values<uint16_t>(values, first_, n, out);
		break;
	case 4:
		fits = is_signed ? copy_values<int32_t>(values, first_, n, out) : copy_values<uint32_t>(values, first_, n, out);
		break;
	default:
		fits = is_signed ? copy_values<int64_t>(values, first_, n, out) : copy_values<uint64_t>(values, first_, n, out);
		break;
	}
	// Has to follow the copy, which fills null slots with raw buffer contents.
	zero_nulls(*this, start, out);
	return fits;
}

void Values::append_reals(std::vector<double> &out) const {
	size_t start = out.size();
	if (layout_ == Layout::Float64) {
		// The result is ignored because a real number never clears `fits`; 32-bit values widen
		// exactly.
		copy_values<double>(array_->buffers[1], first_, array_->length, out);
	} else if (layout_ == Layout::Float32) {
		copy_values<float>(array_->buffers[1], first_, array_->length, out);
	} else {
		refuse("a real number");
	}
	zero_nulls(*this, start, out);
}

Batches::Batches(nb::handle source) : stream_(source) {
	const char *format = stream_.schema().format;
	if (std::strcmp(format, "+s") != 0) {
		raise_error(PyExc_TypeError, "an Arrow stream of batches has struct rows, not " + std::string(format));
	}
}

std::string_view Batches::name(size_t column) const {
	const char *name = stream_.schema().children[column]->name;
	return name ? name : "";
}

Values Batches::column(size_t at) const {
	const ArrowArray &batch = stream_.current();
	// The batch's offset applies to its children too, on top of their own.
	return Values(*stream_.schema().children[at], *batch.children[at], batch.offset);
}

Values Batches::column(std::string_view name) const {
	// The smaller count keeps the search inside both the schema and the batch. Before the first
	// next() the batch is empty, so any name raises KeyError. Of duplicate names, the first wins.
	size_t n = std::min(width(), size_t(stream_.current().n_children));
	for (size_t c = 0; c < n; ++c) {
		if (this->name(c) == name) {
			return column(c);
		}
	}
	raise_error(PyExc_KeyError, "the Arrow stream has no column " + std::string(name));
}

} // namespace kelvo::arrow
