/*
 * Keeps the registered concepts, relationships, views, constraints and foreign keys in maps and
 * lets changes to them be taken back. A registration checks its input first and only then reaches
 * its entry through a touch method, which saves the entry's earlier state in the undo log if one
 * is attached. restore plays such a log back through the same touch methods, and differs_from
 * compares it with the present state. The name lists that concepts are registered with are parsed
 * by split_names, whose format join_names writes.
 */
#include "vesk/catalog/catalog.hpp"

#include "vesk/common/error.hpp"
#include "vesk/common/sql_text.hpp"

#include <algorithm>
#include <cctype>
#include <functional>

namespace vesk::catalog {

namespace {

// Keeps an absent list (NULL) apart from an empty one, which split_names returns for an empty
// text.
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
		// "a,,b" and "a," are both refused at byte 2. Nothing is trimmed, so a space next to a
		// comma belongs to the name.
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
		// Refuses just what split_names could not give back, so a joined list splits into the same
		// names; an empty list becomes an empty text and returns as an empty list.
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
	// The index holds positions rather than pointers, since `properties` may move its elements as
	// it grows. For the same reason the returned pointer should not be kept across a later
	// register_property.
	auto it = property_index.find(member);
	return it == property_index.end() ? nullptr : &properties[it->second];
}

namespace {

// The entry of `key` in `map`, recorded in `log` as it was before its first touch there.
template <class Map, class Log, class Key>
typename Map::mapped_type &touch(Map &map, Log *log, const Key &key) {
	auto it = map.find(key);
	if (log) {
		auto &recorded = *log;
		// Only the first touch is recorded, so after several changes the log still holds the state
		// from before all of them.
		if (recorded.find(key) == recorded.end()) {
			using Before = std::optional<typename Map::mapped_type>; // a Text entry is itself optional
			// An empty Before means that the key was absent. A view registered with NULL is
			// present and holds a null Text; building it in place keeps the two cases apart.
			recorded.emplace(key, it == map.end() ? Before() : Before(std::in_place, it->second));
		}
	}
	if (it == map.end()) {
		// Touching an absent key creates its entry, so a caller that may still refuse its input
		// has to do so before the touch.
		it = map.emplace(key, typename Map::mapped_type{}).first;
	}
	return it->second;
}

template <class Map, class Log>
void put_back(Map &map, const Log &log, const std::function<void(const typename Log::key_type &)> &touch_it) {
	for (const auto &[key, before] : log) {
		// Touched first so that the state about to be replaced enters the active log, which makes
		// the restoration itself undoable.
		touch_it(key);
		if (before) {
			map.insert_or_assign(key, *before);
		} else {
			// Also removes the blank entry that the touch has just created if the key was absent.
			map.erase(key);
		}
	}
}

template <class Map, class Log>
bool any_differs(const Map &map, const Log &log) {
	for (const auto &[key, before] : log) {
		auto it = map.find(key);
		// A key now missing differs if it existed before; a key now present differs if it was
		// absent or held another value. Values are compared, so a change that was later reversed
		// does not count.
		if (it == map.end() ? before.has_value() : !before || !(*before == it->second)) {
			return true;
		}
	}
	return false;
}

} // namespace

// This and the touch methods below pair each map with its own part of the log; with no log
// attached they pass null and nothing is recorded.
Concept &Catalog::touch_concept(const std::string &name) {
	return touch(concepts_, log_ ? &log_->concepts : nullptr, name);
}

std::set<std::string> &Catalog::touch_relationship_properties(const std::string &relationship) {
	return touch(relationship_properties_, log_ ? &log_->relationship_properties : nullptr, relationship);
}

Text &Catalog::touch_view(const std::string &name) {
	return touch(views_, log_ ? &log_->views : nullptr, name);
}

Text &Catalog::touch_constraint(const std::string &name) {
	return touch(constraints_, log_ ? &log_->constraints : nullptr, name);
}

ForeignKey &Catalog::touch_foreign_key(const ColumnRef &child) {
	return touch(foreign_keys_, log_ ? &log_->foreign_keys : nullptr, child);
}

// Walked without recursion and with a visited set: an extends chain of any depth is fine, and a
// parent list that already loops (registered before this check existed) still ends.
void Catalog::refuse_parent_cycle(const std::string &name, const std::vector<std::string> &parents) const {
	std::set<std::string_view> seen;
	std::vector<std::pair<std::string_view, std::string_view>> stack; // (ancestor, the parent it came through)
	for (const auto &p : parents) {
		// Each direct parent starts as its own `through`, which is passed on unchanged to its
		// ancestors, so the error names the parent the caller wrote. If B has parent A,
		// registering A under B pops B, pushes (A, B), and then reports that B already descends
		// from A.
		stack.emplace_back(p, p);
	}
	while (!stack.empty()) {
		auto [ancestor, through] = stack.back();
		stack.pop_back();
		if (ancestor == name) {
			throw EngineError("vesk: invalid parent concepts for concept " + quote_identifier(name) + ": " +
			                  (through == name ? std::string("a concept cannot be its own parent")
			                                   : quote_identifier(std::string(through)) + " already descends from it"));
		}
		// An ancestor reached by two paths is expanded once, which also ends the walk on a loop.
		if (!seen.insert(ancestor).second) {
			continue;
		}
		// A parent that is not in the catalog is accepted; it just contributes no ancestors.
		if (const Concept *entry = find_concept(ancestor); entry && entry->parents) {
			for (const auto &p : *entry->parents) {
				stack.emplace_back(p, through);
			}
		}
	}
}

void Catalog::register_concept(const std::string &name, const Text &table, const Text &keys, const Text &parents) {
	// Judged before touching the entry so a refused row leaves no trace.
	auto key_list = split_optional(keys, "key columns for concept " + quote_identifier(name));
	auto parent_list = split_optional(parents, "parent concepts for concept " + quote_identifier(name));
	if (key_list) {
		// The views point into key_list, so the set is confined to this block and gone before the
		// list is moved into the entry.
		std::set<std::string_view> seen;
		for (const auto &k : *key_list) {
			if (!seen.insert(k).second) {
				throw EngineError("vesk: invalid key columns for concept " + quote_identifier(name) + ": " +
				                  quote_identifier(k) + " is named twice");
			}
		}
	}
	if (parent_list) {
		refuse_parent_cycle(name, *parent_list);
	}
	// Replaces the table, keys and parents but leaves properties, relationships and the synthetic
	// mark, which may have been added before the concept itself was registered.
	auto &entry = touch_concept(name);
	entry.registered = true;
	entry.table = table;
	entry.keys = std::move(key_list);
	entry.parents = std::move(parent_list);
}

void Catalog::mark_synthetic(const std::string &name) {
	touch_concept(name).synthetic = true;
}

void Catalog::register_property(const std::string &concept_name, const std::string &member, const Text &column,
                                bool required) {
	auto &entry = touch_concept(concept_name);
	if (auto it = entry.property_index.find(member); it != entry.property_index.end()) {
		// A repeated member is updated in place and keeps its position among the properties.
		entry.properties[it->second].column = column;
		entry.properties[it->second].required = required;
		return;
	}
	// The size before the push is the position the new property will take, so the index is written
	// first.
	entry.property_index.emplace(member, entry.properties.size());
	entry.properties.push_back(Property{member, column, required});
}

void Catalog::register_relationship(const std::string &source, const std::string &member, const Text &target,
                                    const Text &mapping) {
	std::optional<Mapping> storage;
	if (mapping) {
		try {
			// Parsed ahead of the touch, so a bad mapping leaves the concept as it was. The text
			// is stored beside the parsed form; a NULL mapping leaves both empty.
			storage = parse_mapping(*mapping);
		} catch (const EngineError &e) {
			throw EngineError("vesk: invalid mapping string for " + source + "." + member + " (\"" + *mapping +
			                  "\"): " + e.what());
		}
	}
	touch_concept(source).relationships[member] = Relationship{target, mapping, std::move(storage)};
}

void Catalog::register_relationship_property(const std::string &relationship, const std::string &word) {
	touch_relationship_properties(relationship).insert(word);
}

void Catalog::register_view(const std::string &name, const Text &sql) {
	// A NULL text is stored as such: the view is then known but has no SQL, unlike a name never
	// registered.
	touch_view(name) = sql;
}

void Catalog::register_constraint(const std::string &name, const Text &sql) {
	touch_constraint(name) = sql;
}

void Catalog::register_foreign_key(const ColumnRef &child, const ColumnRef &parent, std::optional<bool> child_not_null,
                                   const Text &read_as) {
	// Spliced into a cast: a type name's words, digits and parenthesised arguments only.
	if (read_as && (read_as->empty() || !std::all_of(read_as->begin(), read_as->end(), [](unsigned char c) {
		                // Taking the byte as unsigned char keeps values above 127 within what
		                // isalnum accepts. "DECIMAL(18, 3)" passes, while a quote, a semicolon or
		                // an empty text is refused.
		                return std::isalnum(c) || c == '_' || c == ' ' || c == '(' || c == ')' || c == ',';
	                }))) {
		throw EngineError("vesk: invalid type to read foreign key " + column_text(child) + " as: '" + *read_as + "'");
	}
	// Keyed by the child column, so registering the same child again replaces its parent and
	// options.
	touch_foreign_key(child) = ForeignKey{parent.first, parent.second, child_not_null, read_as};
}

void Catalog::clear() {
	if (log_) {
		// Each entry goes into the log as it is dropped, so a clear can be taken back too.
		for (auto &[name, entry] : concepts_) {
			// try_emplace leaves a key already in the log alone and does not move from the entry
			// then, so the older state wins. Moving is fine otherwise, as the map is emptied
			// below.
			log_->concepts.try_emplace(name, std::move(entry));
		}
		for (auto &[name, entry] : relationship_properties_) {
			log_->relationship_properties.try_emplace(name, std::move(entry));
		}
		for (auto &[name, entry] : views_) {
			log_->views.try_emplace(name, std::move(entry));
		}
		for (auto &[name, entry] : constraints_) {
			log_->constraints.try_emplace(name, std::move(entry));
		}
	}
	concepts_.clear();
	relationship_properties_.clear();
	views_.clear();
	constraints_.clear();
}

void Catalog::restore(const UndoLog &log) {
	// Each map gets the touch method that belongs to it, so the changes made here are logged like
	// any other.
	put_back(concepts_, log.concepts, [&](const std::string &k) { touch_concept(k); });
	put_back(relationship_properties_, log.relationship_properties,
	         [&](const std::string &k) { touch_relationship_properties(k); });
	put_back(views_, log.views, [&](const std::string &k) { touch_view(k); });
	put_back(constraints_, log.constraints, [&](const std::string &k) { touch_constraint(k); });
	put_back(foreign_keys_, log.foreign_keys, [&](const ColumnRef &k) { touch_foreign_key(k); });
}

bool Catalog::differs_from(const UndoLog &log) const {
	// Looks only at keys found in the log; an entry never touched since the log began has no
	// record and cannot differ.
	return any_differs(concepts_, log.concepts) || any_differs(relationship_properties_, log.relationship_properties) ||
	       any_differs(views_, log.views) || any_differs(constraints_, log.constraints) ||
	       any_differs(foreign_keys_, log.foreign_keys);
}

const Concept *Catalog::find_concept(std::string_view name) const {
	auto it = concepts_.find(name);
	return it == concepts_.end() ? nullptr : &it->second;
}

void require_no_orphans(const ColumnRef &child, const ColumnRef &parent, std::optional<int64_t> orphan_count) {
	auto fk = "foreign key " + column_text(child);
	// Judges the caller's count and reads no rows itself. NULL is ruled out before the value is
	// used, and only a count of exactly 0 returns without an error.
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
