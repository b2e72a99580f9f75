// The event catalogue against its stored rows: the stored form of an item and the merge of the
// stored rows over the shipped list.
#pragma once

#include <span>
#include <vector>

#include "db/event_catalog.h"
#include "eventing/catalog.h"

namespace vesk::eventing {

// The stored form of an item and back. Tokens lose their children, deprecation and
// replacement; an item without templates is stored with none (JSON null); the entry's instants
// are left zero on the way in and ignored on the way out.
db::EventCatalogEntry CatalogEntryFromItem(const CatalogItem& item);
CatalogItem CatalogItemFromEntry(const db::EventCatalogEntry& entry);

// The shipped items with the stored entries merged over them by exact key (a stored row
// replaces the shipped item whole; one of an unshipped key is added), then sorted stably by
// category, display name and key, each ignoring letter case.
std::vector<CatalogItem> MergeCatalog(std::vector<CatalogItem> shipped,
                                      std::span<const db::EventCatalogEntry> stored);

}  // namespace vesk::eventing
