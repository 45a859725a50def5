#pragma once
// What the three files of aggregates share (aggregates.cpp reads and renders them,
// aggregate_forms.cpp decides their forms, derived_tables.cpp writes the tables and layers they
// are computed over): tests over sets of items, and the joins of their text.
#include "vesk/compile/block.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace vesk::compile::aggregate_parts {

// Duplicates of a binding do not change it.
inline bool insensitive(const Aggregate &a) {
	return a.f == "min" || a.f == "max" || a.f == "approx_count_distinct" || a.distinct || a.identity;
}

inline bool covers(const std::vector<int> &have, const std::vector<int> &need) {
	return std::all_of(need.begin(), need.end(),
	                   [&](int i) { return std::find(have.begin(), have.end(), i) != have.end(); });
}

inline std::vector<int> only(const std::vector<int> &from, const std::vector<int> &within) {
	std::vector<int> out;
	for (int i : from) {
		if (std::find(within.begin(), within.end(), i) != within.end() &&
		    std::find(out.begin(), out.end(), i) == out.end()) {
			out.push_back(i);
		}
	}
	std::sort(out.begin(), out.end());
	return out;
}

inline std::string join_and(const std::vector<std::string> &parts) {
	std::string out;
	for (size_t i = 0; i < parts.size(); ++i) {
		out += (i ? " AND " : "") + parts[i];
	}
	return out;
}

inline std::string join(const std::vector<std::string> &parts) {
	std::string out;
	for (size_t i = 0; i < parts.size(); ++i) {
		out += (i ? ", " : "") + parts[i];
	}
	return out;
}

inline std::string where_of(const std::vector<std::string> &conds) {
	return conds.empty() ? std::string() : " WHERE " + join_and(conds);
}

} // namespace vesk::compile::aggregate_parts
