#pragma once
#include <string>
#include <vector>

#include "vesk/catalog/catalog.hpp"
#include "vesk/datalog/rule_text.hpp"

namespace vesk::datalog {

// The engine cannot bind SQL, and the catalog holds no types, so what only the database knows of a
// rule (the types its operators and functions meet, the columns its heads write) is judged by
// binding this statement where the rule will run: DESCRIBE of it fails where an evaluation would
// fail to bind, and its columns' types go back to the registration. Per target of the rule, in
// order, it selects each column of the written relation twice: the value the rule gives it, then
// the value stored. No row is read. Throws EngineError as registration does.
std::string rule_probe(const catalog::Catalog &catalog, const RuleText &text);

// Judges the types DESCRIBE gave for the probe of `text`, in its column order: a text value for a
// number or Boolean column is refused (its conversion could only fail while the rule's rows are
// written, taking the whole evaluation down), naming the rule, the member and both types. Throws
// EngineError, also when the types are not as many as the probe's columns.
void check_probe_types(const catalog::Catalog &catalog, const RuleText &text, const std::vector<std::string> &types);

} // namespace vesk::datalog
