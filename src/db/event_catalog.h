// Event catalogue rows: the event types scripts can react to, with their tokens and sample
// scripts, kept in event_catalog_entries. The event system writes its shipped entries at
// every start and merges the stored rows over them; rows are never deleted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace vesk::db {

class Store;

// A token a script can read; stored as a JSON object with the keys "name", "description",
// "required", "example" (left out when absent), "category" and "kind" (left out when empty),
// "nullable" (left out when false), "supportedScriptVersions" and "detailLines" (left out
// when empty).
struct EventCatalogToken {
  std::string name;
  std::string description;
  bool required = false;
  std::optional<std::string> example;
  std::string category;
  std::string kind;
  bool nullable = false;
  std::vector<std::string> supported_script_versions;
  std::vector<std::string> detail_lines;
};

// A sample script: {"name", "description", "script"}.
struct EventCatalogTemplate {
  std::string name;
  std::string description;
  std::string script;
};

struct EventCatalogEntry {
  std::string key;  // primary key, compared exactly (letter case counts)
  std::string display_name;
  std::string category;
  std::string description;
  std::string parser_match;
  bool supports_scripting = false;
  bool supports_ordering = false;
  int64_t payload_schema_version = 0;
  std::string status;
  // Absent lists are stored as the JSON null and read back absent.
  std::optional<std::vector<EventCatalogToken>> tokens;
  std::optional<std::vector<EventCatalogTemplate>> templates;
  Time created_at = kZeroTime;  // written once, by the first upsert of the key
  Time updated_at = kZeroTime;  // written by every upsert
};

// Inserts the entry, or replaces everything but its key and creation time. A zero
// created_at becomes `now`; updated_at is always `now`. One statement.
Status UpsertEventCatalogEntry(Store& store, Time now, const EventCatalogEntry& entry);

// Every row, by category, display name and key, each ignoring ASCII letter case. Broken
// token or template JSON fails the whole list; an unreadable time reads as the zero instant.
Result<std::vector<EventCatalogEntry>> ListEventCatalogEntries(Store& store);

}  // namespace vesk::db
