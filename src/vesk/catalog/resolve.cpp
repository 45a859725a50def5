/*
 * Answers questions about the concept hierarchy by walking the parent lists of a catalog: which
 * concept supplies a member, which concepts lie below another, and which of those add rows when it
 * is read. The walks use an explicit stack and a visited set, so shared ancestors are expanded
 * once and a cycle ends. Parent names missing from the catalog are passed over. resolve_member
 * returns pointers into the catalog, so its result must not outlive the catalog or a change to the
 * entry.
 */
#include "vesk/catalog/resolve.hpp"

#include <algorithm>
#include <set>

namespace vesk::catalog {

// Falls back to the member name when the column is absent or empty, and gives "" when the member
// is not a property.
std::string Member::column() const {
	if (property && property->column && !property->column->empty()) {
		return *property->column;
	}
	return property ? property->member : std::string();
}

namespace {

// The member as registered on this one concept, ignoring ancestors.
Member own_member(const Concept &entry, std::string_view name, std::string_view member) {
	Member out;
	auto rel = entry.relationships.find(member);
	// A relationship with storage wins over a property of the same name; one registered without a
	// mapping is passed over, and the property is used.
	if (rel != entry.relationships.end() && rel->second.storage) {
		out.kind = Member::Kind::Relationship;
		out.relation = &rel->second;
	} else if (auto *prop = entry.find_property(member)) {
		out.kind = Member::Kind::Property;
		out.property = prop;
	}
	if (out.kind != Member::Kind::None) {
		out.owner = std::string(name);
	}
	return out;
}

} // namespace

Member resolve_member(const Catalog &catalog, std::string_view concept_name, std::string_view member) {
	// Depth first over the parents in registration order, each concept once, with an explicit stack.
	std::set<std::string, std::less<>> seen;
	std::vector<std::string> stack{std::string(concept_name)};
	bool first = true;
	while (!stack.empty()) {
		auto name = std::move(stack.back());
		stack.pop_back();
		// A name can be pushed twice when two parents share an ancestor; the second pop is dropped
		// here.
		if (!seen.insert(name).second) {
			continue;
		}
		const Concept *entry = catalog.find_concept(name);
		if (!entry) {
			first = false;
			continue;
		}
		auto found = own_member(*entry, name, member);
		if (found.kind != Member::Kind::None) {
			found.inherited = !first;
			return found;
		}
		first = false;
		if (entry->parents) {
			// Pushed in reverse so that the first parent is popped first: with parents A and B, A
			// and its ancestors are searched before B, and A's member wins.
			for (auto it = entry->parents->rbegin(); it != entry->parents->rend(); ++it) {
				stack.push_back(*it);
			}
		}
	}
	return {};
}

std::vector<std::string> descendants(const Catalog &catalog, std::string_view concept_name) {
	// A concept descends from C when one of its parents is C or descends from C; cycles end since
	// each concept's ancestors are walked with a visited set.
	std::vector<std::string> out;
	for (const auto &[name, entry] : catalog.concepts()) {
		// Unregistered and synthetic concepts are left out of the result, yet the walk below can
		// still pass through them to reach concept_name.
		if (!entry.registered || entry.synthetic || name == concept_name) {
			continue;
		}
		std::set<std::string, std::less<>> seen{name};
		std::vector<std::string> stack;
		if (entry.parents) {
			stack = *entry.parents;
		}
		bool reaches = false;
		while (!stack.empty() && !reaches) {
			auto parent = std::move(stack.back());
			stack.pop_back();
			// Compared by name before the lookup, so concept_name itself need not be in the
			// catalog.
			if (parent == concept_name) {
				reaches = true;
			} else if (seen.insert(parent).second) {
				if (auto *p = catalog.find_concept(parent); p && p->parents) {
					stack.insert(stack.end(), p->parents->begin(), p->parents->end());
				}
			}
		}
		if (reaches) {
			out.push_back(name);
		}
	}
	return out;
}

// The concept itself comes first, then descendants in name order. One with neither table nor view
// is skipped, as is one without a view whose table is already covered, so a table shared with the
// concept is not read twice.
std::vector<std::string> read_branches(const Catalog &catalog, const std::string &concept_name) {
	std::vector<std::string> out{concept_name};
	std::set<std::string> tables;
	if (const auto *c = catalog.find_concept(concept_name); c && c->table) {
		tables.insert(*c->table);
	}
	for (auto &d : descendants(catalog, concept_name)) {
		// Not null, since descendants() takes its names from this same catalog.
		const auto *de = catalog.find_concept(d);
		auto view = catalog.views().find(d);
		bool has_view = view != catalog.views().end() && view->second;
		if (!de->table && !has_view) {
			continue;
		}
		if (!has_view && !tables.insert(*de->table).second) {
			continue;
		}
		out.push_back(d);
	}
	return out;
}

// An absent or empty key list means the single column "id".
std::vector<std::string> key_columns(const Concept &entry) {
	if (entry.keys && !entry.keys->empty()) {
		return *entry.keys;
	}
	return {"id"};
}

// Keys (a, b) count as composite; (id, b) do not, because "id" is among them.
bool composite_key(const Concept &entry) {
	const auto keys = key_columns(entry);
	return keys.size() > 1 && std::find(keys.begin(), keys.end(), "id") == keys.end();
}

} // namespace vesk::catalog
