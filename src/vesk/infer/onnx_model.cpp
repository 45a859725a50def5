/*
 * Decodes a serialised ONNX model into a Model by walking the protobuf wire format directly. The
 * top-level reader hands each nested message to a function that opens its own Wire over that slice
 * of the input, so control follows the nesting of the message. Slices are views into the caller's
 * buffer, while names and tensor data are copied out of it. Every slice carries its offset in the
 * whole model, which lets an error deep in a tensor name a position in the file. Each loop must
 * read a key and then consume exactly that field's payload, or all later fields are misread.
 */
#include "vesk/infer/onnx_model.hpp"

#include <cstring>

namespace vesk::infer {

namespace {

// The offset counts from the start of the whole model, so callers add their slice's base to a
// local position.
[[noreturn]] void malformed(const std::string &what, size_t offset) {
	throw EngineError("vesk_gnn_infer: the model is not a valid ONNX file: " + what + " at byte " +
	                  std::to_string(offset));
}

// One protobuf message: its fields in order, each with its number, wire type and payload.
class Wire {
public:
	// `base` is where `bytes` begins in the whole model and serves only error messages. The bytes
	// are not copied, so the buffer must outlive the Wire.
	Wire(std::string_view bytes, size_t base) : data_(bytes), base_(base) {
	}
	bool done() const {
		return at_ >= data_.size();
	}
	// The next field's number and wire type.
	std::pair<uint32_t, int> key() {
		// Kept so that expect() and skip(), which run after the key is consumed, can still report
		// where the field began.
		start_ = at_;
		const uint64_t k = varint();
		// The low three bits are the wire type and the rest is the field number: a key of 0x0a
		// gives field 1, wire type 2. The range is checked before the number is narrowed to 32
		// bits.
		const uint64_t number = k >> 3;
		if (number == 0 || number > 0x1fffffff) {
			malformed("a field number of " + std::to_string(number), base_ + start_);
		}
		return {uint32_t(number), int(k & 7)};
	}
	uint64_t varint() {
		uint64_t v = 0;
		// Each byte carries seven bits, lowest group first, and its top bit says that another
		// follows: 0xAC 0x02 gives 44 + (2 << 7) = 300. Ten rounds cover 64 bits, and a negative
		// int64 needs all ten.
		for (int shift = 0; shift < 64; shift += 7) {
			if (at_ >= data_.size()) {
				malformed("a varint runs past the end", base_ + at_);
			}
			const auto b = static_cast<unsigned char>(data_[at_++]);
			v |= uint64_t(b & 0x7f) << shift;
			if (!(b & 0x80)) {
				return v;
			}
		}
		malformed("a varint longer than ten bytes", base_ + at_);
	}
	std::string_view bytes(size_t n) {
		// Compared with what is left rather than as at_ + n, which could overflow. at_ never
		// passes the end, so the subtraction cannot wrap.
		if (n > data_.size() - at_) {
			malformed("a field of " + std::to_string(n) + " bytes runs past the end", base_ + at_);
		}
		auto s = data_.substr(at_, n);
		at_ += n;
		return s;
	}
	// A length-delimited payload and where it starts in the whole model.
	std::pair<std::string_view, size_t> delimited() {
		const uint64_t n = varint();
		// Taken after the length has been read, so it points at the payload's first byte and can
		// serve as the base of a nested Wire.
		const size_t where = base_ + at_;
		// Checked while n is still 64 bits wide: where size_t is narrower, the cast below could
		// turn a huge length into a small one that fits.
		if (n > data_.size() - at_) {
			malformed("a field of " + std::to_string(n) + " bytes runs past the end", where);
		}
		return {bytes(size_t(n)), where};
	}
	uint32_t fixed32() {
		uint32_t v;
		// Copied because the payload may start at any alignment, and bytes() has already checked
		// that four are there.
		std::memcpy(&v, bytes(4).data(), 4);
		return v;
	}
	uint64_t fixed64() {
		uint64_t v;
		std::memcpy(&v, bytes(8).data(), 8);
		return v;
	}
	void skip(int wire_type) {
		switch (wire_type) {
		case 0:
			varint();
			break;
		case 1:
			bytes(8);
			break;
		case 2:
			delimited();
			break;
		case 5:
			bytes(4);
			break;
		// Groups (wire types 3 and 4) and the undefined types 6 and 7 have no length to step over
		// here, so reading cannot go on.
		default:
			malformed("wire type " + std::to_string(wire_type), base_ + start_);
		}
	}
	// Call it between key() and the read of the payload. Reading with the wrong wire type would
	// consume the wrong number of bytes and lose the start of the next field.
	void expect(int wire_type, int want, const char *field) {
		if (wire_type != want) {
			malformed(std::string("field ") + field + " of wire type " + std::to_string(wire_type), base_ + start_);
		}
	}
	size_t offset() const {
		return base_ + start_;
	}

private:
	std::string_view data_;
	size_t base_;
	size_t at_ = 0;
	size_t start_ = 0;
};

std::string text(Wire &w, int wt, const char *field) {
	w.expect(wt, 2, field);
	return std::string(w.delimited().first);
}

// A repeated scalar, packed or one value a field: `one` reads a single value.
template <class F>
void repeated(Wire &w, int wt, int scalar_wt, F one) {
	// Protobuf readers have to accept both encodings, and one message may mix them, so `one`
	// should append. The scalars read here are varints or fixed-width numbers, so wire type 2 can
	// only mean packed. A value that crosses the end of the packed payload is an error, as `inner`
	// sees nothing beyond it.
	if (wt == 2) {
		auto [payload, where] = w.delimited();
		Wire inner(payload, where);
		while (!inner.done()) {
			one(inner);
		}
	} else {
		w.expect(wt, scalar_wt, "of a repeated number");
		one(w);
	}
}

float as_float(uint32_t bits) {
	float f;
	std::memcpy(&f, &bits, 4);
	return f;
}

double as_double(uint64_t bits) {
	double d;
	std::memcpy(&d, &bits, 8);
	return d;
}

// Collects the fields first and judges them after the loop, because protobuf allows them in any
// order: the data may come before the shape or the element type. The tensor's name goes out
// through `name_out`, when given.
Tensor read_tensor(std::string_view payload, size_t base, std::string *name_out = nullptr) {
	Wire w(payload, base);
	Shape dims;
	int32_t data_type = 0;
	std::string_view raw;
	bool has_raw = false, external = false;
	std::vector<float> floats;
	std::vector<int64_t> ints; // int32_data and int64_data both land here
	std::vector<double> doubles;
	std::string name;
	while (!w.done()) {
		auto [field, wt] = w.key();
		switch (field) {
		case 1:
			repeated(w, wt, 0, [&](Wire &r) { dims.push_back(int64_t(r.varint())); });
			break;
		case 2:
			w.expect(wt, 0, "data_type");
			data_type = int32_t(w.varint());
			break;
		case 3:
			malformed("a segmented tensor", w.offset());
		case 4:
			repeated(w, wt, 5, [&](Wire &r) { floats.push_back(as_float(r.fixed32())); });
			break;
		case 5:
			// A negative int32 is sent sign-extended to 64 bits, so -1 arrives as 2^64 - 1 and the
			// cast to int32_t brings it back to -1.
			repeated(w, wt, 0, [&](Wire &r) { ints.push_back(int32_t(r.varint())); });
			break;
		case 7:
			repeated(w, wt, 0, [&](Wire &r) { ints.push_back(int64_t(r.varint())); });
			break;
		case 8:
			name = text(w, wt, "name");
			break;
		case 9:
			w.expect(wt, 2, "raw_data");
			raw = w.delimited().first;
			has_raw = true;
			break;
		case 10:
			repeated(w, wt, 1, [&](Wire &r) { doubles.push_back(as_double(r.fixed64())); });
			break;
		case 13:
			external = true;
			w.skip(wt);
			break;
		case 14:
			w.expect(wt, 0, "data_location");
			// 1 is EXTERNAL in ONNX's DataLocation; 0, the default, means the data is in the
			// model.
			if (w.varint() == 1) {
				external = true;
			}
			break;
		default:
			w.skip(wt);
		}
	}
	if (name_out) {
		*name_out = name;
	}
	const std::string label = name.empty() ? "a tensor" : "the tensor '" + name + "'";
	// Tested before the sizes, since such a tensor would otherwise be reported as holding too
	// little data.
	if (external) {
		throw EngineError("vesk_gnn_infer: " + label +
		                  " keeps its data outside the model (external data); the engine reads only models "
		                  "that hold all their data");
	}
	if (!known_dtype(data_type)) {
		throw EngineError("vesk_gnn_infer: " + label + " has the element type " + dtype_name(data_type) +
		                  ", which the engine does not run");
	}
	// The data must fill the shape before anything is allocated for it: a few bytes of model may
	// declare gigabytes.
	const DType type = DType(data_type);
	const uint64_t n = element_count(dims, type);
	// Raw data takes precedence: when it is present the typed lists are ignored. A FLOAT tensor of
	// shape [2, 3] needs exactly 6 * 4 = 24 bytes.
	if (has_raw && raw.size() != n * dtype_size(type)) {
		malformed(label + " of shape " + shape_text(dims) + " holds " + std::to_string(raw.size()) + " bytes", base);
	}
	// Only the list that belongs to the element type counts; the integer types and BOOL share
	// `ints`. The match with n is what keeps the indexing in the copy loop below in bounds.
	const size_t have = type == DType::Float ? floats.size() : type == DType::Double ? doubles.size() : ints.size();
	if (!has_raw && have != n) {
		malformed(label + " of shape " + shape_text(dims) + " holds " + std::to_string(have) + " values", base);
	}
	Tensor t(type, dims);
	if (has_raw) {
		copy_bytes(t.bytes.data(), raw.data(), raw.size());
		return t;
	}
	for (size_t i = 0; i < n; ++i) {
		switch (t.dtype) {
		case DType::Float:
			t.data<float>()[i] = floats[i];
			break;
		case DType::Double:
			t.data<double>()[i] = doubles[i];
			break;
		case DType::Int64:
			t.data<int64_t>()[i] = ints[i];
			break;
		case DType::Int32:
			t.data<int32_t>()[i] = int32_t(ints[i]);
			break;
		case DType::Int8:
			t.data<int8_t>()[i] = int8_t(ints[i]);
			break;
		default: // UINT8 and BOOL
			t.data<uint8_t>()[i] = uint8_t(ints[i]);
		}
	}
	return t;
}

// The declared type is stored as it came and is not compared with the value fields that were
// filled.
Attribute read_attribute(std::string_view payload, size_t base) {
	Wire w(payload, base);
	Attribute a;
	while (!w.done()) {
		auto [field, wt] = w.key();
		switch (field) {
		case 1:
			a.name = text(w, wt, "name");
			break;
		case 2:
			w.expect(wt, 5, "f");
			a.f = as_float(w.fixed32());
			break;
		case 3:
			w.expect(wt, 0, "i");
			a.i = int64_t(w.varint());
			break;
		case 4:
			a.s = text(w, wt, "s");
			break;
		case 5: {
			w.expect(wt, 2, "t");
			auto [p, where] = w.delimited();
			a.t = read_tensor(p, where);
			break;
		}
		case 6:
		case 11:
			// Fields 6 and 11 hold one graph or several. Their content is skipped and only their
			// presence is recorded.
			a.holds_graph = true;
			w.skip(wt);
			break;
		case 7:
			repeated(w, wt, 5, [&](Wire &r) { a.floats.push_back(as_float(r.fixed32())); });
			break;
		case 8:
			repeated(w, wt, 0, [&](Wire &r) { a.ints.push_back(int64_t(r.varint())); });
			break;
		case 20:
			w.expect(wt, 0, "type");
			a.type = int32_t(w.varint());
			break;
		default:
			w.skip(wt);
		}
	}
	return a;
}

// Inputs and outputs keep their order, since operators find them by position. An input left out in
// the middle is an empty name that still takes its place.
Node read_node(std::string_view payload, size_t base) {
	Wire w(payload, base);
	Node n;
	while (!w.done()) {
		auto [field, wt] = w.key();
		switch (field) {
		case 1:
			n.inputs.push_back(text(w, wt, "input"));
			break;
		case 2:
			n.outputs.push_back(text(w, wt, "output"));
			break;
		case 3:
			n.name = text(w, wt, "name");
			break;
		case 4:
			n.op_type = text(w, wt, "op_type");
			break;
		case 5: {
			w.expect(wt, 2, "attribute");
			auto [p, where] = w.delimited();
			n.attributes.push_back(read_attribute(p, where));
			break;
		}
		case 7:
			n.domain = text(w, wt, "domain");
			break;
		default:
			w.skip(wt);
		}
	}
	return n;
}

void read_shape(std::string_view payload, size_t base, ValueInfo &v) {
	Wire w(payload, base);
	// Set even when no dimension follows, which tells a scalar (a shape of rank 0) from a value
	// whose shape is not given.
	v.has_shape = true;
	while (!w.done()) {
		auto [field, wt] = w.key();
		if (field != 1) {
			w.skip(wt);
			continue;
		}
		w.expect(wt, 2, "dim");
		auto [p, where] = w.delimited();
		Wire d(p, where);
		std::optional<int64_t> value;
		while (!d.done()) {
			auto [f, dwt] = d.key();
			if (f == 1) {
				d.expect(dwt, 0, "dim_value");
				value = int64_t(d.varint());
			} else {
				d.skip(dwt);
			}
		}
		// A dimension with a symbolic name or no value is pushed as empty, so the rank stays
		// right: [batch, 16] becomes {empty, 16}.
		v.dims.push_back(value);
	}
}

// The element type and shape sit two messages down, in the type and then its tensor_type, hence
// the nested readers.
ValueInfo read_value_info(std::string_view payload, size_t base) {
	Wire w(payload, base);
	ValueInfo v;
	while (!w.done()) {
		auto [field, wt] = w.key();
		if (field == 1) {
			v.name = text(w, wt, "name");
		} else if (field == 2) {
			w.expect(wt, 2, "type");
			auto [tp, tp_at] = w.delimited();
			Wire type(tp, tp_at);
			while (!type.done()) {
				auto [tf, twt] = type.key();
				if (tf != 1) { // sequences, maps and optionals stay without an element type
					type.skip(twt);
					continue;
				}
				type.expect(twt, 2, "tensor_type");
				auto [tt, tt_at] = type.delimited();
				Wire tensor(tt, tt_at);
				while (!tensor.done()) {
					auto [ef, ewt] = tensor.key();
					if (ef == 1) {
						tensor.expect(ewt, 0, "elem_type");
						v.elem_type = int32_t(tensor.varint());
					} else if (ef == 2) {
						tensor.expect(ewt, 2, "shape");
						auto [sp, sp_at] = tensor.delimited();
						read_shape(sp, sp_at, v);
					} else {
						tensor.skip(ewt);
					}
				}
			}
		} else {
			w.skip(wt);
		}
	}
	return v;
}

// Adds to `m` rather than returning a graph. Nodes keep the order of the file.
void read_graph(std::string_view payload, size_t base, Model &m) {
	Wire w(payload, base);
	while (!w.done()) {
		auto [field, wt] = w.key();
		switch (field) {
		case 1: {
			w.expect(wt, 2, "node");
			auto [p, where] = w.delimited();
			m.nodes.push_back(read_node(p, where));
			break;
		}
		case 5: {
			w.expect(wt, 2, "initializer");
			auto [p, where] = w.delimited();
			std::string name;
			Tensor t = read_tensor(p, where, &name);
			// When two initializers share a name, the later one replaces the earlier.
			m.initializers.insert_or_assign(std::move(name), std::move(t));
			break;
		}
		case 11:
		case 12: {
			w.expect(wt, 2, field == 11 ? "input" : "output");
			auto [p, where] = w.delimited();
			(field == 11 ? m.inputs : m.outputs).push_back(read_value_info(p, where));
			break;
		}
		case 15:
			throw EngineError("vesk_gnn_infer: the model has a sparse initializer, which the engine does not run");
		default:
			w.skip(wt);
		}
	}
}

} // namespace

// The first attribute of that name wins. The pointer refers into `attributes` and is valid only
// while that vector is unchanged; null means absent.
const Attribute *Node::attribute(std::string_view attr_name) const {
	for (const auto &a : attributes) {
		if (a.name == attr_name) {
			return &a;
		}
	}
	return nullptr;
}

// The fallback stands in only for an absent attribute. One that is present without an integer
// value yields the field's initial 0.
int64_t Node::int_attribute(std::string_view attr_name, int64_t fallback) const {
	const auto *a = attribute(attr_name);
	return a ? a->i : fallback;
}

float Node::float_attribute(std::string_view attr_name, float fallback) const {
	const auto *a = attribute(attr_name);
	return a ? a->f : fallback;
}

const std::string &Node::input(size_t index) const {
	// Gives the returned reference something lasting to refer to, so an index past the end reads
	// the same as an input left empty.
	static const std::string none;
	return index < inputs.size() ? inputs[index] : none;
}

Model read_onnx_model(std::string_view bytes) {
	if (bytes.size() > kMaxModelBytes) {
		throw EngineError("vesk_gnn_infer: the model has " + std::to_string(bytes.size()) +
		                  " bytes, past the engine's bound of " + std::to_string(kMaxModelBytes));
	}
	Model m;
	bool has_graph = false;
	Wire w(bytes, 0);
	while (!w.done()) {
		auto [field, wt] = w.key();
		switch (field) {
		case 1:
			w.expect(wt, 0, "ir_version");
			m.ir_version = int64_t(w.varint());
			break;
		case 7: {
			w.expect(wt, 2, "graph");
			auto [p, where] = w.delimited();
			read_graph(p, where, m);
			has_graph = true;
			break;
		}
		case 8: {
			w.expect(wt, 2, "opset_import");
			auto [p, where] = w.delimited();
			Wire o(p, where);
			std::string domain;
			int64_t version = 0;
			while (!o.done()) {
				auto [f, owt] = o.key();
				if (f == 1) {
					domain = text(o, owt, "domain");
				} else if (f == 2) {
					o.expect(owt, 0, "version");
					version = int64_t(o.varint());
				} else {
					o.skip(owt);
				}
			}
			// ONNX lets the default domain be written either way. Versions of other domains are
			// read and dropped.
			if (domain.empty() || domain == "ai.onnx") {
				m.opset = version;
			}
			break;
		}
		default:
			w.skip(wt);
		}
	}
	// Both checks wait for the end of the input because the graph and the operator sets may come
	// in any order.
	if (!has_graph) {
		malformed("no graph", bytes.size());
	}
	// 0 is the initial value, so a missing import and one that gives no version are refused alike.
	if (m.opset == 0) {
		malformed("no operator set of the default domain", bytes.size());
	}
	return m;
}

} // namespace vesk::infer
