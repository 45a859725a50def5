/*
 * Collects typed columns and hands them to a consumer through the Arrow C stream callbacks. The
 * adders go through add(), which appends to a vector held by shared pointer; stream() copies that
 * pointer into an Export, and stream_next passes it on to each column's Child. The buffers
 * therefore outlive both frame and stream while an array is unreleased. Every stream keeps its own
 * position, so one frame can be scanned again from its first row. A NULL still fills a slot, which
 * keeps buffers and row numbers in step.
 */
#include "kelvo/reasoners/prescriptive/arrow_frame.hpp"

#include "kelvo/common/core/errors.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace kelvo {

namespace {

// Clears the row's bit, lowest bit first: row 10 is bit 2 of byte 1, so 0xff becomes 0xfb. Rows
// must come in ascending order, since the resize cuts the bitmap down to this row's byte.
void mark_null(ArrowFrame::Column &c, size_t row) {
	if (c.validity.empty()) {
		// The first NULL creates the bitmap; the rows before it were valid, so their bits start as
		// ones.
		c.validity.assign(row / 8 + 1, 0xff);
	}
	c.validity.resize(row / 8 + 1, 0xff);
	c.validity[row / 8] &= uint8_t(~(1u << (row % 8)));
	++c.nulls;
}

// The added bits are already ones, so growing is enough. Without it nulls_in would read past the
// end once valid rows after a NULL reach a new byte.
void mark_valid(ArrowFrame::Column &c, size_t row) {
	if (!c.validity.empty()) {
		c.validity.resize(row / 8 + 1, 0xff);
	}
}

// Each value in turn, None marked NULL; `put` adds the value (or its place) to the column.
template <class Put>
void each_value(ArrowFrame::Column &c, nb::handle values, Put &&put) {
	size_t row = 0;
	for (nb::handle v : values) {
		if (v.is_none()) {
			mark_null(c, row);
		} else {
			mark_valid(c, row);
		}
		// Called for None as well: a put that skipped it would shift the later values against
		// their validity bits.
		put(v);
		++row;
	}
}

using Columns = std::shared_ptr<std::vector<ArrowFrame::Column>>;

// Rows per batch of a sliced frame: DuckDB scans a stream's batches on several threads, and a
// frame in one batch is read and inserted by one.
constexpr int64_t kBatchRows = 16384;

// What one exported stream owns: the frame's columns, kept while any batch of it lives, the rows
// per batch (0: all in one) and the first row of the next batch.
struct Export {
	Columns columns;
	int64_t batch_rows = 0;
	int64_t next = 0;
	// Tells an empty frame whose one batch is still due from one already read, since next is 0 in
	// both.
	bool given = false;
};

// Frees nothing: the format is a string literal, the name belongs to the column, and
// release_schema deletes the struct.
void release_leaf_schema(ArrowSchema *schema) {
	schema->release = nullptr;
}

void release_schema(ArrowSchema *schema) {
	for (int64_t c = 0; c < schema->n_children; ++c) {
		// A consumer that moved a child out has nulled its release and now owns the content; the
		// struct was allocated here and is deleted either way.
		if (schema->children[c]->release) {
			schema->children[c]->release(schema->children[c]);
		}
		delete schema->children[c];
	}
	delete[] schema->children;
	schema->release = nullptr;
}

// A column's array holds the columns itself: a consumer may move it out of its batch.
struct Child {
	Columns columns;
	std::array<const void *, 3> buffers{};
};

void release_child(ArrowArray *array) {
	delete static_cast<Child *>(array->private_data);
	array->release = nullptr;
}

// Holds the child structs and the pointer table that the parent array points into, until
// release_batch.
struct Batch {
	std::vector<ArrowArray> children;
	std::vector<ArrowArray *> pointers;
	// A struct array has a single buffer, its validity; null means that no row is NULL as a whole.
	const void *buffers[1] = {nullptr};
};

void release_batch(ArrowArray *array) {
	auto *batch = static_cast<Batch *>(array->private_data);
	for (ArrowArray &child : batch->children) {
		if (child.release) {
			child.release(&child);
		}
	}
	delete batch;
	array->release = nullptr;
}

const char *format_of(char format) {
	return format == 'l' ? "l" : format == 'g' ? "g" : "u";
}

int stream_schema(ArrowArrayStream *stream, ArrowSchema *out) {
	const auto &columns = *static_cast<Export *>(stream->private_data)->columns;
	*out = ArrowSchema{
	    "+s",           "",     nullptr, 0, int64_t(columns.size()), new ArrowSchema *[columns.size()], nullptr,
	    release_schema, nullptr};
	constexpr int64_t kNullable = 2;
	for (size_t c = 0; c < columns.size(); ++c) {
		out->children[c] = new ArrowSchema{format_of(columns[c].format),
		                                   columns[c].name.c_str(),
		                                   nullptr,
		                                   kNullable,
		                                   0,
		                                   nullptr,
		                                   nullptr,
		                                   release_leaf_schema,
		                                   nullptr};
	}
	return 0;
}

// The NULLs among rows [first, first + rows) of a column.
int64_t nulls_in(const ArrowFrame::Column &c, int64_t first, int64_t rows) {
	// More than a shortcut: a column without NULLs may have no bitmap to read.
	if (c.nulls == 0) {
		return 0;
	}
	int64_t n = 0;
	for (int64_t r = first; r < first + rows; ++r) {
		n += ((c.validity[size_t(r >> 3)] >> (r & 7)) & 1) == 0;
	}
	return n;
}

// The batches in row order, each a slice of the columns' buffers, then the end; an empty frame
// still gives one batch.
int stream_next(ArrowArrayStream *stream, ArrowArray *out) {
	auto *state = static_cast<Export *>(stream->private_data);
	const auto &columns = *state->columns;
	int64_t total = columns.empty() ? 0 : int64_t(columns[0].rows());
	// The end of an Arrow stream is an array whose release is null, returned with status 0.
	if (state->given && state->next >= total) {
		*out = ArrowArray{};
		return 0;
	}
	state->given = true;
	int64_t first = state->next, left = total - first;
	// With 40000 rows in slices of 16384 the batches hold 16384, 16384 and 7232 rows, and the
	// fourth call gives the end.
	int64_t rows = state->batch_rows > 0 ? std::min(state->batch_rows, left) : left;
	state->next = first + rows;
	auto *batch = new Batch;
	// Sized once, before the loop: pointers keeps the addresses of these elements, which a
	// reallocation would invalidate.
	batch->children.resize(columns.size());
	for (size_t c = 0; c < columns.size(); ++c) {
		const auto &col = columns[c];
		auto *child = new Child{state->columns, {}};
		child->buffers[0] = col.validity.empty() ? nullptr : col.validity.data();
		if (col.format == 'u') {
			child->buffers[1] = col.offsets.data();
			child->buffers[2] = col.data.data();
		} else {
			child->buffers[1] = col.format == 'l' ? static_cast<const void *>(col.integers.data()) : col.reals.data();
		}
		// Each batch passes the whole buffers; the array's offset, `first`, selects the slice. The
		// text offsets therefore need no rebasing.
		batch->children[c] = ArrowArray{rows,
		                                nulls_in(col, first, rows),
		                                first,
		                                col.format == 'u' ? 3 : 2,
		                                0,
		                                child->buffers.data(),
		                                nullptr,
		                                nullptr,
		                                release_child,
		                                child};
		batch->pointers.push_back(&batch->children[c]);
	}
	*out = ArrowArray{
	    rows, 0, 0, 1, int64_t(columns.size()), batch->buffers, batch->pointers.data(), nullptr, release_batch, batch};
	return 0;
}

// The callbacks here only return 0, so there is no error text to give.
const char *stream_error(ArrowArrayStream *) {
	return nullptr;
}

void release_stream(ArrowArrayStream *stream) {
	delete static_cast<Export *>(stream->private_data);
	stream->release = nullptr;
}

} // namespace

// A text column has one offset more than rows, counting the leading 0 that add() puts in.
size_t ArrowFrame::Column::rows() const {
	return format == 'u' ? offsets.size() - 1 : format == 'l' ? integers.size() : reals.size();
}

// The reference holds only until the next add(), which may move the columns.
ArrowFrame::Column &ArrowFrame::add(std::string name, char format) {
	Column &c = columns_->emplace_back();
	c.name = std::move(name);
	c.format = format;
	if (format == 'u') {
		c.offsets.push_back(0);
	}
	return c;
}

ArrowFrame &ArrowFrame::integers(std::string name, const std::vector<int64_t> &values) {
	add(std::move(name), 'l').integers = values;
	return *this;
}

ArrowFrame &ArrowFrame::integers(std::string name, nb::handle values) {
	Column &c = add(std::move(name), 'l');
	// The 0 under a NULL is a placeholder, hidden by its validity bit.
	each_value(c, values, [&](nb::handle v) { c.integers.push_back(v.is_none() ? 0 : nb::cast<int64_t>(v)); });
	return *this;
}

ArrowFrame &ArrowFrame::reals(std::string name, const std::vector<double> &values) {
	add(std::move(name), 'g').reals = values;
	return *this;
}

ArrowFrame &ArrowFrame::texts(std::string name, nb::handle values) {
	Column &c = add(std::move(name), 'u');
	each_value(c, values, [&](nb::handle v) {
		if (!v.is_none()) {
			// Any other value stands as its text.
			nb::object text = PyUnicode_CheckExact(v.ptr()) ? nb::borrow(v) : nb::str(v);
			Py_ssize_t size = 0;
			const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
			if (!utf8) {
				throw nb::python_error();
			}
			// Copied at once, as the UTF-8 bytes belong to `text`, which may be a temporary str.
			c.data.append(utf8, size_t(size));
		}
		// None repeats the previous end: "ab", None, "c" give the offsets 0, 2, 2, 3.
		c.offsets.push_back(int32_t(c.data.size()));
	});
	return *this;
}

ArrowFrame &ArrowFrame::texts(std::string name, const std::vector<std::string> &values) {
	Column &c = add(std::move(name), 'u');
	size_t size = 0;
	for (const std::string &v : values) {
		size += v.size();
	}
	c.data.reserve(size);
	c.offsets.reserve(values.size() + 1);
	for (const std::string &v : values) {
		c.data += v;
		c.offsets.push_back(int32_t(c.data.size()));
	}
	return *this;
}

ArrowFrame &ArrowFrame::texts(std::string name, const std::vector<std::string> &values,
                              const std::vector<int64_t> &rows) {
	Column &c = add(std::move(name), 'u');
	c.offsets.reserve(rows.size() + 1);
	for (size_t row = 0; row < rows.size(); ++row) {
		// Values {"x", "yy"} at rows {1, -1, 0} give the data "yyx" and the offsets 0, 2, 2, 3.
		if (rows[row] < 0) {
			mark_null(c, row);
		} else {
			mark_valid(c, row);
			c.data += values[size_t(rows[row])];
		}
		c.offsets.push_back(int32_t(c.data.size()));
	}
	return *this;
}

ArrowFrame &ArrowFrame::texts(std::string name, const std::string &text, size_t rows) {
	Column &c = add(std::move(name), 'u');
	c.data.reserve(text.size() * rows);
	for (size_t r = 0; r < rows; ++r) {
		c.data += text;
		c.offsets.push_back(int32_t(c.data.size()));
	}
	return *this;
}

ArrowFrame &ArrowFrame::in_slices(bool sliced) {
	sliced_ = sliced;
	return *this;
}

nb::object ArrowFrame::stream() const {
	auto *stream = new ArrowArrayStream{stream_schema, stream_next, stream_error, release_stream,
	                                    new Export{columns_, sliced_ ? kBatchRows : 0, 0, false}};
	// A consumer that takes the stream over nulls its release, so the destructor then frees only
	// the struct; an unread stream is released here first.
	nb::capsule capsule(stream, "arrow_array_stream", [](void *p) noexcept {
		auto *s = static_cast<ArrowArrayStream *>(p);
		if (s->release) {
			s->release(s);
		}
		delete s;
	});
	return capsule;
}

void bind_arrow_frame(nb::module_ &m) {
	// No constructor is bound, so Python gets frames from C++ only. The requested schema is
	// ignored: the columns go out in their own types.
	nb::class_<ArrowFrame>(m, "ArrowFrame", "Typed columns that DuckDB scans as Arrow batches.")
	    .def(
	        "__arrow_c_stream__", [](const ArrowFrame &f, nb::handle) { return f.stream(); },
	        "requested_schema"_a.none() = nb::none());
}

} // namespace kelvo
