#pragma once
#include "vesk/catalog/catalog.hpp"

#include <cstdint>
#include <memory>
#include <utility>

namespace vesk::catalog {

// A published version of the catalog. Never changed after publication, so a reader may keep it
// (and read it without a lock) while later registrations publish newer ones.
struct Snapshot {
	uint64_t version = 0;
	Catalog catalog;
};

using SnapshotPtr = std::shared_ptr<const Snapshot>;

// The catalog versions of one database. Not synchronised itself: its owner serialises every call.
class CatalogVersions {
public:
	CatalogVersions() : current_(std::make_shared<const Snapshot>()) {
	}

	const SnapshotPtr &current() const {
		return current_;
	}

	// Applies `change` to a private copy and publishes it as the next version. If `change` throws,
	// nothing is published; if it leaves the catalog as it was, the version stays too, so an
	// idempotent re-registration does not invalidate what was compiled against it.
	template <class Change>
	bool update(Change &&change) {
		Catalog next = current_->catalog;
		std::forward<Change>(change)(next);
		if (next == current_->catalog) {
			return false;
		}
		current_ = std::make_shared<const Snapshot>(Snapshot{current_->version + 1, std::move(next)});
		return true;
	}

private:
	SnapshotPtr current_;
};

} // namespace vesk::catalog
