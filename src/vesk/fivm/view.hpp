#pragma once
// What the kinds of incremental view share (views.cpp keeps them by name): a view's name,
// columns, semiring and rules, the journal that undoes a refused change, and a value as its
// column's kind reads it. Each kind is made by its own file: boolean_view.cpp, weighted_view.cpp.
#include "vesk/common/error.hpp"
#include "vesk/fivm/views.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vesk::fivm {

inline constexpr uint32_t kUnbound = UINT32_MAX;
inline constexpr const char *kSeedRelation = "\x01seed";

std::string lower(std::string s);
std::string upper(std::string s);
std::string trim(const std::string &s);
ValueKind kind_of(const std::string &type);
std::optional<double> number(const std::string &text);
std::string format_double(double d);
// A value as the column's kind reads it, so that 1, 1.0 and '1' meet in one integer column.
std::string normalise(const std::string &view, const Column &c, const std::string &text);

// A journal of what one change did, undone in reverse when the change is refused.
class Journal {
public:
	void add(std::function<void()> undo) {
		undo_.push_back(std::move(undo));
	}
	void rollback() {
		for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
			(*it)();
		}
		undo_.clear();
	}

private:
	std::vector<std::function<void()>> undo_;
};

class View {
public:
	View(std::string name, std::vector<Column> columns, Semiring semiring)
	    : name_(std::move(name)), key_(lower(name_)), columns_(std::move(columns)), semiring_(semiring) {
	}
	virtual ~View() = default;

	const std::string &name() const {
		return name_;
	}
	const std::string &key() const {
		return key_;
	}
	Semiring semiring() const {
		return semiring_;
	}
	const std::vector<Column> &columns() const {
		return columns_;
	}
	// The base tables the rules read, lower-cased, in first-read order, with their spelling.
	std::vector<std::string> tables() const {
		std::vector<std::string> out;
		for (const auto &q : rules_) {
			for (const auto &a : q.atoms) {
				if (a.relation != key_ && a.relation != kSeedRelation &&
				    std::find(out.begin(), out.end(), a.relation) == out.end()) {
					out.push_back(a.relation);
				}
			}
		}
		return out;
	}
	bool reads(const std::string &relation) const {
		auto t = tables();
		return std::find(t.begin(), t.end(), relation) != t.end();
	}

	virtual void add_rules(std::vector<Conjunctive> rules) = 0;
	// `relation` lower-cased; the row in the relation's column order.
	virtual void change(const std::string &relation, int64_t change, const Row &row, const Value &payload,
	                    const std::map<std::string, std::vector<Column>> &tables, int64_t max_rows) = 0;
	virtual Views::Contents contents() const = 0;
	virtual Views::Contents take_changes() {
		refuse("a " + std::string(semiring_ == Semiring::tropical ? "tropical" : "real") +
		       " view keeps no record of its changes");
	}

	// Applies changes as one: a refusal of any undoes them all.
	template <class F>
	void batch(F &&changes) {
		batching_ = true;
		try {
			changes();
		} catch (...) {
			batching_ = false;
			journal_.rollback();
			throw;
		}
		batching_ = false;
		journal_ = Journal();
	}

protected:
	// Applies one change whole: what it did so far is undone when it throws. Inside a batch the
	// journal runs on, for the batch to undo.
	template <class F>
	void whole(F &&change) {
		if (batching_) {
			change();
			return;
		}
		try {
			change();
		} catch (...) {
			journal_.rollback();
			throw;
		}
		journal_ = Journal();
	}

	[[noreturn]] void refuse(const std::string &what) const {
		throw EngineError("vesk: F-IVM view '" + name_ + "': " + what);
	}
	void check_width(const std::vector<Conjunctive> &rules, size_t width) const {
		for (const auto &q : rules) {
			if (q.head.size() != width) {
				refuse("a rule gives " + std::to_string(q.head.size()) + " columns, the view has " +
				       std::to_string(width));
			}
		}
	}

	std::string name_;
	std::string key_;
	std::vector<Column> columns_;
	Semiring semiring_;
	std::vector<Conjunctive> rules_;
	Journal journal_;
	bool batching_ = false;
};

// A view of each kind, its rules read from their SQL.
std::unique_ptr<View> make_boolean_view(std::string name, std::vector<Column> columns, std::vector<Conjunctive> rules);
std::unique_ptr<View> make_weighted_view(std::string name, std::vector<Column> columns, Semiring semiring,
                                         std::vector<Conjunctive> rules);

} // namespace vesk::fivm
