#include "eventing/manager.h"

#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "db/event_catalog.h"
#include "db/event_snapshots.h"
#include "db/store.h"
#include "eventing/catalog_store.h"

namespace vesk::eventing {

Manager::Manager(std::shared_ptr<db::Store> store) : store_(std::move(store)) {}

std::shared_ptr<Manager> NewManager(std::shared_ptr<db::Store> store) {
  return std::make_shared<Manager>(std::move(store));
}

Status Manager::SyncCatalog() {
  if (!store_) return {};
  const Time now = store_->Now();
  for (const CatalogItem& item : ShippedCatalog()) {
    VESK_RETURN_IF_ERROR(db::UpsertEventCatalogEntry(*store_, now, CatalogEntryFromItem(item)));
  }
  refreshExecutionCacheBestEffort();
  return {};
}

std::vector<CatalogItem> Manager::Catalog() const {
  std::vector<CatalogItem> shipped = ShippedCatalog();
  if (!store_) return shipped;
  Result<std::vector<db::EventCatalogEntry>> stored = db::ListEventCatalogEntries(*store_);
  if (!stored) {
    Logf("eventing: list event catalog entries: {}", stored.error());
    return shipped;
  }
  if (stored->empty()) return shipped;
  return MergeCatalog(std::move(shipped), *stored);
}

Result<std::vector<SnapshotView>> Manager::ListRecentSnapshots(std::string_view event_type_key,
                                                               int limit) const {
  std::vector<SnapshotView> views;
  if (!store_) return views;
  VESK_ASSIGN_OR_RETURN(std::vector<db::EventScriptSnapshot> snapshots,
                        db::ListEventScriptSnapshots(*store_, TrimSpace(event_type_key), limit));
  views.reserve(snapshots.size());
  for (db::EventScriptSnapshot& s : snapshots) {
    SnapshotView view;
    view.id = std::move(s.id);
    view.event_type_key = std::move(s.event_type_key);
    view.occurred_at = s.occurred_at;
    view.captured_at = s.captured_at;
    view.source = std::move(s.source);
    view.raw_line = std::move(s.raw_line);
    if (s.tokens) view.tokens = std::move(*s.tokens);
    view.summary = SummarizeSnapshot(view.event_type_key, view.raw_line, view.tokens);
    views.push_back(std::move(view));
  }
  return views;
}

void Manager::refreshExecutionCacheBestEffort() {}

}  // namespace vesk::eventing
