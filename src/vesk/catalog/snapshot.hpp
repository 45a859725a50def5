#pragma once
#include "vesk/catalog/catalog.hpp"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace vesk::catalog {

// A published version of the catalog. Never changed after publication, so a reader may keep it
// (and read it without a lock) while later registrations publish newer ones.
struct Snapshot {
	uint64_t version = 0;
	Catalog catalog;
};

using SnapshotPtr = std::shared_ptr<const Snapshot>;

// The catalog versions of one database. Not synchronised itself: its owner serialises every call,
// the taking of snapshots included.
class CatalogVersions {
public:
	CatalogVersions() : current_(std::make_shared<Snapshot>()) {
	}

	SnapshotPtr current() const {
		return current_;
	}

	// Applies `change` and publishes the result as the next version. If `change` throws, nothing is
	// published; if it leaves the catalog as it was, the version stays too, so an idempotent
	// re-registration does not invalidate what was compiled against it. The current version is
	// changed in place while nobody holds it (a change costs what it touches, not the size of the
	// catalog), and copied first otherwise. `kept`, when given, receives what the change replaced.
	template <class Change>
	bool update(Change &&change, UndoLog *kept = nullptr) {
		UndoLog log;
		bool shared = current_.use_count() > 1;
		std::shared_ptr<Snapshot> target = shared ? std::make_shared<Snapshot>(*current_) : current_;
		Catalog &catalog = target->catalog;
		catalog.record_into(&log);
		try {
			std::forward<Change>(change)(catalog);
		} catch (...) {
			if (!shared) {
				catalog.restore(log);
			}
			catalog.record_into(nullptr);
			throw;
		}
		catalog.record_into(nullptr);
		bool changed = catalog.differs_from(log);
		if (changed) {
			target->version = current_->version + 1;
			current_ = std::move(target);
		}
		if (kept) {
			*kept = std::move(log);
		}
		return changed;
	}

	// Puts back what the logs recorded, the latest first; a new version when that changes anything.
	bool undo(const std::vector<const UndoLog *> &latest_first) {
		return update([&](Catalog &catalog) {
			for (const UndoLog *log : latest_first) {
				catalog.restore(*log);
			}
		});
	}

private:
	std::shared_ptr<Snapshot> current_;
};

} // namespace vesk::catalog
