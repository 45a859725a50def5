#include "vesk/catalog/catalog.hpp"

#include "vesk/common/error.hpp"
#include "vesk/common/sql_text.hpp"

#include <algorithm>

namespace vesk::catalog {

namespace {

Names split_optional(const Text &text, std::string_view what) {
	if (!text) {
		return std::nullopt;
	}
	return split_names(*text, what);
}

std::string column_text(const ColumnRef &ref) {
	return quote_identifier(ref.first) + "." + quote_identifier(ref.second);
}

} // namespace

std::vector<std::string> split_names(std::string_view text, std::string_view what) {
	std::vector<std::string> names;
	if (text.empty()) {
		return names;
	}
	size_t start = 0;
	while (true) {
		auto comma = text.find(',', start);
		auto name = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
		if (name.empty()) {
			throw EngineError("vesk: invalid " + std::string(what) + ": empty name at byte " + std::to_string(start) +
			                  " of " + quote_literal(text));
		}
		names.emplace_back(name);
		if (comma == std::string_view::npos) {
			return names;
		}
		start = comma + 1;
	}
}

std::string join_names(const std::vector<std::string> &names, std::string_view what) {
	std::string out;
	for (size_t i = 0; i < names.size(); ++i) {
		const std::string &name = names[i];
		if (name.empty() || name.find(',') != std::string::npos) {
			throw EngineError("vesk: invalid " + std::string(what) + ": " +
			                  (name.empty() ? std::string("an empty name") : quote_literal(name) + " holds ','") +
			                  ", which a list joined by ',' cannot keep apart");
		}
		out += (i ? "," : "") + name;
	}
	return out;
}

const Property *Concept::find_property(std::string_view member) const {
	auto it = std::find_if(properties.begin(), properties.end(), [&](const Property &p) { return p.member == member; });
	return it == properties.end() ? nullptr : &*it;
}

void Catalog::register_concept(const std::string &name, const Text &table, const Text &keys, const Text &parents) {
	// Split before touching the entry so a refused row leaves no trace.
	auto key_list = split_optional(keys, "key columns for concept " + quote_identifier(name));
	auto parent_list = split_optional(parents, "parent concepts for concept " + quote_identifier(name));
	auto &entry = concepts_[name];
	entry.registered = true;
	entry.table = table;
	entry.keys = std::move(key_list);
	entry.parents = std::move(parent_list);
}

void Catalog::mark_synthetic(const std::string &name) {
	concepts_[name].synthetic = true;
}

void Catalog::register_property(const std::string &concept_name, const std::string &member, const Text &column) {
	auto &properties = concepts_[concept_name].properties;
	for (auto &property : properties) {
		if (property.member == member) {
			property.column = column;
			return;
		}
	}
	properties.push_back(Property{member, column});
}

void Catalog::register_relationship(const std::string &source, const std::string &member, const Text &target,
                                    const Text &mapping) {
	std::optional<Mapping> storage;
	if (mapping) {
		try {
			storage = parse_mapping(*mapping);
		} catch (const EngineError &e) {
			throw EngineError("vesk: invalid mapping string for " + source + "." + member + " (\"" + *mapping +
			                  "\"): " + e.what());
		}
	}
	concepts_[source].relationships[member] = Relationship{target, mapping, std::move(storage)};
}

void Catalog::register_relationship_property(const std::string &relationship, const std::string &word) {
	relationship_properties_[relationship].insert(word);
}

void Catalog::register_view(const std::string &name, const Text &sql) {
	views_[name] = sql;
}

void Catalog::register_constraint(const std::string &name, const Text &sql) {
	constraints_[name] = sql;
}

void Catalog::register_foreign_key(const ColumnRef &child, const ColumnRef &parent,
                                   std::optional<bool> child_not_null) {
	foreign_keys_[child] = ForeignKey{parent.first, parent.second, child_not_null};
}

void Catalog::clear() {
	concepts_.clear();
	relationship_properties_.clear();
	views_.clear();
	constraints_.clear();
}

const Concept *Catalog::find_concept(std::string_view name) const {
	auto it = concepts_.find(name);
	return it == concepts_.end() ? nullptr : &it->second;
}

void require_no_orphans(const ColumnRef &child, const ColumnRef &parent, std::optional<int64_t> orphan_count) {
	auto fk = "foreign key " + column_text(child);
	if (!orphan_count) {
		throw EngineError("vesk: cannot judge " + fk + " -> " + column_text(parent) +
		                  ": the orphan count is NULL; pass the number of child rows whose value has no parent row");
	}
	if (*orphan_count < 0) {
		throw EngineError("vesk: cannot judge " + fk + " -> " + column_text(parent) + ": negative orphan count " +
		                  std::to_string(*orphan_count));
	}
	if (*orphan_count > 0) {
		throw EngineError("vesk: " + fk + " does not reference " + column_text(parent) + ": " +
		                  std::to_string(*orphan_count) + (*orphan_count == 1 ? " orphan row" : " orphan rows"));
	}
}

} // namespace vesk::catalog
