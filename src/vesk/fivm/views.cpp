// The views of one database by name: their creation, rules, tables and rows, each kept by the
// view's own kind (view.hpp).
#include "vesk/fivm/views.hpp"
#include "vesk/fivm/view.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <limits>
#include <queue>
#include <unordered_map>
#include <unordered_set>

namespace vesk::fivm {

namespace {

// The name is matched trimmed and without case, so ' Real ' gives the real semiring; the error
// quotes it as the caller wrote it.
Semiring semiring_named(const std::string &view, const std::string &name) {
	std::string l = lower(trim(name));
	if (l == "boolean") {
		return Semiring::boolean;
	}
	if (l == "tropical") {
		return Semiring::tropical;
	}
	if (l == "real") {
		return Semiring::real;
	}
	throw EngineError("vesk: F-IVM view '" + view + "': unknown semiring '" + name +
	                  "' (the engine keeps boolean, tropical and real views)");
}

} // namespace

Views::Views() = default;
Views::~Views() = default;

// Compares the lower-cased name with each stored key, so 'Paths' and 'PATHS' find the same view.
// Null means none matched, which find turns into an error.
View *Views::lookup(const std::string &view) const {
	std::string key = lower(view);
	for (const auto &v : views_) {
		if (v->key() == key) {
			return v.get();
		}
	}
	return nullptr;
}

View &Views::find(const std::string &view) const {
	View *v = lookup(view);
	if (!v) {
		throw EngineError("vesk: F-IVM view '" + view + "' does not exist");
	}
	return *v;
}

void Views::create(const std::string &name, const std::string &columns, const std::string &sql,
                   const std::string &semiring) {
	// The new view is built in full before the list is touched, so a bad semiring, column list or
	// rule throws while a view already kept under the name stays in place.
	Semiring s = semiring_named(name, semiring);
	auto cols = read_columns("F-IVM view '" + name + "'", columns);
	auto rules = read_rule_sql(name, sql);
	std::unique_ptr<View> view;
	if (s == Semiring::boolean) {
		view = make_boolean_view(name, std::move(cols), std::move(rules));
	} else {
		view = make_weighted_view(name, std::move(cols), s, std::move(rules));
	}
	// A replacement takes the slot of the view it replaces, so creation order holds: recreating
	// the first of three views leaves it first. References to the old view end here.
	for (auto &v : views_) {
		if (v->key() == view->key()) {
			v = std::move(view);
			return;
		}
	}
	views_.push_back(std::move(view));
}

void Views::add_rule(const std::string &view, const std::string &sql) {
	View &v = find(view);
	v.add_rules(read_rule_sql(v.name(), sql));
}

void Views::register_table(const std::string &table, const std::string &columns) {
	tables_[lower(table)] = read_columns("F-IVM table '" + table + "'", columns);
}

std::vector<std::string> Views::tables_of(const std::string &view) const {
	return find(view).tables();
}

std::vector<std::string> Views::views_for_table(const std::string &table, bool boolean_only) const {
	std::string key = lower(table);
	std::vector<std::string> out;
	for (const auto &v : views_) {
		if ((!boolean_only || v->semiring() == Semiring::boolean) && v->reads(key)) {
			out.push_back(v->name());
		}
	}
	return out;
}

std::vector<std::string> Views::read_tables() const {
	std::vector<std::string> out;
	for (const auto &v : views_) {
		for (auto &t : v->tables()) {
			out.push_back(std::move(t));
		}
	}
	// std::unique drops only neighbouring equals, so the sort must come first: b, a, b becomes a,
	// b, b and then a, b.
	std::sort(out.begin(), out.end());
	out.erase(std::unique(out.begin(), out.end()), out.end());
	return out;
}

bool Views::propagate(const std::string &view, const std::string &relation, int64_t change, const Row &row,
                      const Value &payload, bool missing_ok, int64_t max_rows) {
	View *v = lookup(view);
	std::string rel = lower(relation);
	// missing_ok covers an unknown view or relation alone: a change that is neither 1 nor -1 still
	// throws further down. The view's own key counts as a relation, which lets its own rows be
	// given directly.
	if (!v || (rel != v->key() && !v->reads(rel))) {
		if (missing_ok) {
			return false;
		}
		if (!v) {
			// lookup has just found nothing, so this throws the usual error and the null pointer
			// is not reached below.
			find(view);
		}
		throw EngineError("vesk: F-IVM view '" + v->name() + "' reads no relation '" + relation + "'");
	}
	if (change != 1 && change != -1) {
		throw EngineError("vesk: F-IVM view '" + v->name() + "': the change is 1 or -1, not " + std::to_string(change));
	}
	v->change(rel, change, row, payload, tables_, max_rows);
	return true;
}

void Views::propagate_rows(const std::string &view, const std::string &relation, int64_t change,
                           const std::vector<Row> &rows, const std::vector<Value> &payloads, int64_t max_rows) {
	if (payloads.size() != rows.size()) {
		throw EngineError("vesk: F-IVM view '" + view + "': " + std::to_string(rows.size()) + " rows and " +
		                  std::to_string(payloads.size()) + " payloads");
	}
	// An empty batch returns before the view is looked up, so it raises no error even for an
	// unknown name; the size check comes first, so 0 rows with 2 payloads is refused.
	if (rows.empty()) {
		return;
	}
	View &v = find(view);
	std::string rel = lower(relation);
	if (rel != v.key() && !v.reads(rel)) {
		throw EngineError("vesk: F-IVM view '" + v.name() + "' reads no relation '" + relation + "'");
	}
	if (change != 1 && change != -1) {
		throw EngineError("vesk: F-IVM view '" + v.name() + "': the change is 1 or -1, not " + std::to_string(change));
	}
	// Rows are applied in order inside one batch, so a later row meets the state the earlier ones
	// left.
	v.batch([&] {
		for (size_t i = 0; i < rows.size(); ++i) {
			v.change(rel, change, rows[i], payloads[i], tables_, max_rows);
		}
	});
}

Views::Contents Views::contents(const std::string &view) const {
	return find(view).contents();
}

Views::Contents Views::take_changes(const std::string &view) {
	return find(view).take_changes();
}

Views::Contents Views::shape(const std::string &view) const {
	const View &v = find(view);
	Contents out;
	out.columns = v.columns();
	out.semiring = v.semiring();
	return out;
}

} // namespace vesk::fivm
