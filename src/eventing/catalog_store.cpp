#include "eventing/catalog_store.h"

#include <string>
#include <unordered_map>
#include <utility>

#include "base/text.h"

namespace vesk::eventing {
namespace {

// The display order: category, then display name, then key, each compared without regard to
// letter case (equal under simple case folding; otherwise the lower-case texts byte by byte).
bool ShowsBefore(const CatalogItem& a, const CatalogItem& b) {
  if (!EqualFold(a.category, b.category)) return ToLower(a.category) < ToLower(b.category);
  if (!EqualFold(a.display_name, b.display_name)) {
    return ToLower(a.display_name) < ToLower(b.display_name);
  }
  return ToLower(a.key) < ToLower(b.key);
}

// A stable insertion sort. The order above mixes case folding with lower-casing, which can
// disagree on rare letters (the long s folds to "s" but lower-cases to itself), so it need not
// be a strict weak order; this sort stays within bounds and gives the same result as a plain
// stable sort whenever the order is consistent. Catalogues hold a handful of items.
void SortForDisplay(std::vector<CatalogItem>& items) {
  for (size_t i = 1; i < items.size(); ++i) {
    for (size_t j = i; j > 0 && ShowsBefore(items[j], items[j - 1]); --j) {
      std::swap(items[j], items[j - 1]);
    }
  }
}

}  // namespace

db::EventCatalogEntry CatalogEntryFromItem(const CatalogItem& item) {
  db::EventCatalogEntry entry;
  entry.key = item.key;
  entry.display_name = item.display_name;
  entry.category = item.category;
  entry.description = item.description;
  entry.parser_match = item.parser_match;
  entry.supports_scripting = item.supports_scripting;
  entry.supports_ordering = item.supports_ordering;
  entry.payload_schema_version = item.payload_schema_version;
  entry.status = item.status;
  entry.tokens.emplace();
  entry.tokens->reserve(item.tokens.size());
  for (const TokenDefinition& t : item.tokens) {
    entry.tokens->push_back({t.name, t.description, t.required, t.example, t.category, t.kind,
                             t.nullable, t.supported_script_versions, t.detail_lines});
  }
  if (!item.templates.empty()) {
    entry.templates.emplace();
    entry.templates->reserve(item.templates.size());
    for (const ScriptTemplate& t : item.templates) {
      entry.templates->push_back({t.name, t.description, t.script});
    }
  }
  return entry;
}

CatalogItem CatalogItemFromEntry(const db::EventCatalogEntry& entry) {
  CatalogItem item;
  item.key = entry.key;
  item.display_name = entry.display_name;
  item.category = entry.category;
  item.description = entry.description;
  item.parser_match = entry.parser_match;
  item.supports_scripting = entry.supports_scripting;
  item.supports_ordering = entry.supports_ordering;
  item.payload_schema_version = entry.payload_schema_version;
  item.status = entry.status;
  if (entry.tokens) {
    item.tokens.reserve(entry.tokens->size());
    for (const db::EventCatalogToken& t : *entry.tokens) {
      TokenDefinition token;
      token.name = t.name;
      token.description = t.description;
      token.required = t.required;
      token.example = t.example;
      token.category = t.category;
      token.kind = t.kind;
      token.nullable = t.nullable;
      token.supported_script_versions = t.supported_script_versions;
      token.detail_lines = t.detail_lines;
      item.tokens.push_back(std::move(token));
    }
  }
  if (entry.templates) {
    item.templates.reserve(entry.templates->size());
    for (const db::EventCatalogTemplate& t : *entry.templates) {
      item.templates.push_back({t.name, t.description, t.script});
    }
  }
  return item;
}

std::vector<CatalogItem> MergeCatalog(std::vector<CatalogItem> shipped,
                                      std::span<const db::EventCatalogEntry> stored) {
  std::vector<CatalogItem> items = std::move(shipped);
  std::unordered_map<std::string, size_t> index;
  for (size_t i = 0; i < items.size(); ++i) index.emplace(items[i].key, i);
  for (const db::EventCatalogEntry& entry : stored) {
    CatalogItem item = CatalogItemFromEntry(entry);
    if (auto it = index.find(item.key); it != index.end()) {
      items[it->second] = std::move(item);  // the stored row wins whole
    } else {
      index.emplace(item.key, items.size());
      items.push_back(std::move(item));
    }
  }
  SortForDisplay(items);
  return items;
}

}  // namespace vesk::eventing
