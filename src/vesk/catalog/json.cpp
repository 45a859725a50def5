/*
 * Turns a catalog snapshot into one compact JSON string by appending piece after piece to a single
 * buffer. catalog_json writes the root object and hands each section to an append helper, and
 * these rest on append_json_string for quoting and on ObjectWriter for braces and commas. Nested
 * writers share the same string, so text lands in call order: an inner object has to be closed
 * before its outer writer gets another member. Output order is simply the iteration order of the
 * catalog's containers.
 */
#include "vesk/catalog/json.hpp"

namespace vesk::catalog {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// An empty string still comes out as "", so a reader can tell it from an absent value.
void append_text(std::string &out, const Text &text) {
	if (text) {
		append_json_string(out, *text);
	} else {
		out += "null";
	}
}

void append_names(std::string &out, const std::vector<std::string> &names) {
	out += '[';
	for (size_t i = 0; i < names.size(); ++i) {
		if (i) {
			out += ',';
		}
		append_json_string(out, names[i]);
	}
	out += ']';
}

// An absent list becomes null while a present but empty one becomes [], which keeps the two apart
// for the reader.
void append_names(std::string &out, const Names &names) {
	if (names) {
		append_names(out, *names);
	} else {
		out += "null";
	}
}

void append_bool(std::string &out, bool value) {
	out += value ? "true" : "false";
}

// Writes `"name":` with the separating comma the object needs. Closed explicitly, not in a
// destructor: appending may throw, and a throwing destructor would end the process.
class ObjectWriter {
public:
	// The brace is written at construction, so a nested writer must be created exactly where its
	// value belongs, normally straight from the outer writer's member().
	explicit ObjectWriter(std::string &out) : out_(out) {
		out_ += '{';
	}
	// A copy would carry its own first_ while writing to the same string, and the two would
	// disagree on whether a comma is due.
	ObjectWriter(const ObjectWriter &) = delete;
	ObjectWriter &operator=(const ObjectWriter &) = delete;

	void close() {
		out_ += '}';
	}

	// Returns the shared buffer just after the colon. The caller must append exactly one value to
	// it before asking for the next member. Names are not checked for duplicates.
	std::string &member(std::string_view name) {
		if (!first_) {
			out_ += ',';
		}
		first_ = false;
		append_json_string(out_, name);
		out_ += ':';
		return out_;
	}

private:
	std::string &out_;
	bool first_ = true;
};

void append_text_map(std::string &out, const std::map<std::string, Text, std::less<>> &entries) {
	ObjectWriter object(out);
	for (const auto &[name, text] : entries) {
		append_text(object.member(name), text);
	}
	object.close();
}

// The fields written depend on the kind, so a reader should look at "kind" first. A mapping of
// FK:customer_id gives {"kind":"FK","column":"customer_id"}, with no bridge fields at all, while
// JT and JV write the full bridge set even where a value is null, empty or false.
void append_storage(std::string &out, const std::optional<Mapping> &storage) {
	if (!storage) {
		out += "null";
		return;
	}
	ObjectWriter fields(out);
	const bool fk = storage->kind == Mapping::Kind::FK || storage->kind == Mapping::Kind::FKT;
	if (fk) {
		append_json_string(fields.member("kind"), kind_name(storage->kind));
		append_json_string(fields.member("column"), storage->column);
	} else {
		append_json_string(fields.member("kind"), kind_name(storage->kind));
		append_json_string(fields.member("table"), storage->table);
		append_json_string(fields.member("source_key"), storage->source_key);
		append_json_string(fields.member("target_key"), storage->target_key);
		append_names(fields.member("index"), storage->index);
		append_text(fields.member("value_column"), storage->value_column);
		append_bool(fields.member("source_qualified"), storage->source_qualified);
		append_bool(fields.member("target_qualified"), storage->target_qualified);
	}
	fields.close();
}

// A null `view` and a view registered with absent SQL both come out as null here.
void append_concept(std::string &out, const Concept &entry, const Text *view) {
	ObjectWriter object(out);
	append_bool(object.member("registered"), entry.registered);
	append_text(object.member("table"), entry.table);
	append_names(object.member("keys"), entry.keys);
	append_names(object.member("parents"), entry.parents);
	append_bool(object.member("synthetic"), entry.synthetic);
	append_text(object.member("view"), view ? *view : Text{});
	// This reference is the same string as `out`. The array is written by hand because
	// ObjectWriter handles objects alone, so the commas between elements are placed by index.
	auto &properties = object.member("properties");
	properties += '[';
	for (size_t i = 0; i < entry.properties.size(); ++i) {
		if (i) {
			properties += ',';
		}
		ObjectWriter property(properties);
		append_json_string(property.member("member"), entry.properties[i].member);
		append_text(property.member("column"), entry.properties[i].column);
		// Written just when true; a missing "required" means false.
		if (entry.properties[i].required) {
			property.member("required") += "true";
		}
		property.close();
	}
	properties += ']';
	ObjectWriter relationships(object.member("relationships"));
	for (const auto &[member, relationship] : entry.relationships) {
		ObjectWriter fields(relationships.member(member));
		append_text(fields.member("target"), relationship.target);
		append_text(fields.member("mapping"), relationship.mapping);
		append_storage(fields.member("storage"), relationship.storage);
		fields.close();
	}
	relationships.close();
	object.close();
}

// An array rather than an object, since each entry is keyed by a pair (child table, child column)
// and a JSON key is a single string. The map orders entries by table, then column.
void append_foreign_keys(std::string &out, const std::map<ColumnRef, ForeignKey> &foreign_keys) {
	out += '[';
	bool first = true;
	for (const auto &[child, fk] : foreign_keys) {
		if (!first) {
			out += ',';
		}
		first = false;
		ObjectWriter fields(out);
		append_json_string(fields.member("child_table"), child.first);
		append_json_string(fields.member("child_column"), child.second);
		append_json_string(fields.member("parent_table"), fk.parent_table);
		append_json_string(fields.member("parent_column"), fk.parent_column);
		auto &not_null = fields.member("child_not_null");
		if (fk.child_not_null) {
			append_bool(not_null, *fk.child_not_null);
		} else {
			not_null += "null";
		}
		// Unlike child_not_null, which is null when unknown, an absent read_as leaves the member
		// out.
		if (fk.read_as) {
			append_json_string(fields.member("read_as"), *fk.read_as);
		}
		fields.close();
	}
	out += ']';
}

} // namespace

void append_json_string(std::string &out, std::string_view text) {
	out += '"';
	// Read as unsigned so bytes of 0x80 and above stay large. As negative signed values they would
	// pass the c < 0x20 test below and be escaped as control characters, breaking UTF-8 sequences.
	for (unsigned char c : text) {
		switch (c) {
		case '"':
			out += "\\\"";
			break;
		case '\\':
			out += "\\\\";
			break;
		case '\b':
			out += "\\b";
			break;
		case '\f':
			out += "\\f";
			break;
		case '\n':
			out += "\\n";
			break;
		case '\r':
			out += "\\r";
			break;
		case '\t':
			out += "\\t";
			break;
		default:
			if (c < 0x20) {
				out += "\\u00";
				out += kHex[c >> 4];
				out += kHex[c & 0xf];
			} else {
				out += static_cast<char>(c);
			}
		}
	}
	out += '"';
}

std::string catalog_json(const Snapshot &snapshot) {
	const auto &catalog = snapshot.catalog;
	std::string out;
	ObjectWriter root(out);
	root.member("version") += std::to_string(snapshot.version);
	ObjectWriter concepts(root.member("concepts"));
	for (const auto &[name, entry] : catalog.concepts()) {
		// A concept's view is shown inside the concept as well as in the "views" member below,
		// which also holds views whose name matches no concept.
		auto view = catalog.views().find(name);
		append_concept(concepts.member(name), entry, view == catalog.views().end() ? nullptr : &view->second);
	}
	concepts.close();
	ObjectWriter relationship_properties(root.member("relationship_properties"));
	for (const auto &[relationship, words] : catalog.relationship_properties()) {
		append_names(relationship_properties.member(relationship),
		             std::vector<std::string>(words.begin(), words.end()));
	}
	relationship_properties.close();
	append_text_map(root.member("views"), catalog.views());
	append_text_map(root.member("constraints"), catalog.constraints());
	append_foreign_keys(root.member("foreign_keys"), catalog.foreign_keys());
	root.close();
	return out;
}

// Has the same form as the "constraints" member of catalog_json.
std::string constraints_json(const Catalog &catalog) {
	std::string out;
	append_text_map(out, catalog.constraints());
	return out;
}

} // namespace vesk::catalog
