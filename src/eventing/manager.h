// The event manager: the one object of the event system, created once at start-up over the
// store and kept until the process ends. Every operation of the event system is one of its
// methods; this part holds the catalogue (synced into the store at start-up, merged with the
// stored rows on every read) and the listing of recent event snapshots.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "eventing/catalog.h"
#include "eventing/snapshots.h"

namespace vesk::db {
class Store;
}  // namespace vesk::db

namespace vesk::eventing {

class Manager {
 public:
  // A null store makes every store-backed operation a no-op on shipped data.
  explicit Manager(std::shared_ptr<db::Store> store);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Writes the shipped catalogue into the store, one upsert per item in shipped order, all with
  // the same current time; the first failure is returned at once (later items unwritten, the
  // compiled-plan cache untouched). Stored rows of unshipped keys stay. Then rebuilds the
  // cache, best effort. Runs once at start-up, before the API serves.
  Status SyncCatalog();

  // The shipped catalogue merged with the stored rows and sorted for display (MergeCatalog).
  // Never fails: when the store cannot be read ("eventing: list event catalog entries: %v" is
  // logged) or holds no rows, the shipped list in shipped order. Safe on any thread; every call
  // builds its own list.
  std::vector<CatalogItem> Catalog() const;

  // The snapshots of the trimmed key (exact, letter case included), newest capture first, at
  // most `limit` (20 when 0 or less), each with its summary. A store failure is returned as it
  // stands; without a store, an empty list.
  Result<std::vector<SnapshotView>> ListRecentSnapshots(std::string_view event_type_key,
                                                        int limit) const;

 private:
  // Rebuilds the compiled-plan cache and logs a failure; the cache is not built yet, so this
  // is where its rebuild will hang.
  void refreshExecutionCacheBestEffort();

  const std::shared_ptr<db::Store> store_;
};

// The manager over the store; touches no store.
std::shared_ptr<Manager> NewManager(std::shared_ptr<db::Store> store);

}  // namespace vesk::eventing
