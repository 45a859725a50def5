#pragma once
#include <string>
#include <vector>

#include "vesk/catalog/catalog.hpp"
#include "vesk/datalog/registry.hpp"

namespace vesk::datalog {

// The statements of one run of every registered rule against `catalog`, to be run in order in one
// transaction. Per component of the relation graph, dependencies first, they compute the new
// derived set of each written relation into a temporary table and bring the stored relation to
// it: owned rows no longer derived are deleted, cells no longer derived get their prior value
// back, the rest is inserted or updated, and the provenance tables record what the engine owns.
// A relation no registered rule writes is not touched. Throws EngineError for a program that has
// no evaluation (see stratify), or a rule the current catalog no longer resolves.
std::vector<std::string> evaluation_script(const catalog::Catalog &catalog, const std::vector<RegisteredRule> &rules);

// Where the engine records what it wrote into a relation, e.g. "__vesk_derived__T:rel_path".
std::string provenance_table_name(const std::string &relation_key);

} // namespace vesk::datalog
