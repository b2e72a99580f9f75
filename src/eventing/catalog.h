// The event catalogue: the eight event types the system knows, the "$" tokens a script of each
// type can read (the script compiler's token scope and the editor help of the companion client)
// and a few sample scripts. The shipped list is data built afresh on every call; the event
// manager mirrors it into the store at start-up and merges the stored rows over it
// (eventing/catalog_store.h, eventing/manager.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {
class JSONWriter;
}  // namespace vesk

namespace vesk::eventing {

// Documentation of one script token. JSON keys in field order: "name", "description",
// "required" (always), "example" (left out when absent; an empty example is written),
// "category", "kind" (left out when empty), "nullable" (left out when false),
// "supportedScriptVersions", "detailLines", "children" (left out when empty), "deprecated"
// (left out when false), "replacedBy" (left out when empty).
struct TokenDefinition {
  std::string name;  // as a script writes it, with its "$" ("$player.name", "$N-")
  std::string description;
  bool required = false;  // present in every event of the type
  std::optional<std::string> example;
  std::string category;  // "event", "time", "server", "payload", "player", "chat", ...
  // "object" marks a token whose members a script reads with dots ("$payload", "$player");
  // the global-state tokens also use "string", "number", "boolean" and "array".
  std::string kind;
  bool nullable = false;
  std::vector<std::string> supported_script_versions;
  std::vector<std::string> detail_lines;  // further help, one line each
  // Members of an object or array token; only the global-state tokens have any, and the
  // stored catalogue keeps none.
  std::vector<TokenDefinition> children;
  bool deprecated = false;
  std::string replaced_by;

  bool operator==(const TokenDefinition&) const = default;
};

// A sample script: {"name", "description", "script"}, all always written.
struct ScriptTemplate {
  std::string name;
  std::string description;
  std::string script;

  bool operator==(const ScriptTemplate&) const = default;
};

// One event type. JSON keys in field order; "templates" is left out when empty.
struct CatalogItem {
  std::string key;           // "key": dotted lower case ("player.join")
  std::string display_name;  // "displayName"
  std::string category;      // "category": "player", "chat", "system", "transport", "discord"
  std::string description;   // "description"
  std::string parser_match;  // "parserMatch": the producer's name of the event
  // "supportsScripting": offered to operators for scripts (the API lists and accepts
  // definitions only for such types; the event system itself does not look at it).
  bool supports_scripting = false;
  bool supports_ordering = false;         // "supportsOrdering": a flag for the client only
  int64_t payload_schema_version = 0;     // "payloadSchemaVersion"
  std::string status;                     // "status"
  std::vector<TokenDefinition> tokens;    // "tokens", in display order
  std::vector<ScriptTemplate> templates;  // "templates"

  bool operator==(const CatalogItem&) const = default;
};

void WriteJSON(JSONWriter& w, const TokenDefinition& token);
void WriteJSON(JSONWriter& w, const ScriptTemplate& script_template);
void WriteJSON(JSONWriter& w, const CatalogItem& item);

// The 18 global-state tokens every script may read whatever its event type, "$current_time"
// first and "$config" last, "$players", "$backup" and "$config" with their children; a new
// list on every call. The rest of their documentation is in eventing/catalog_globals.h.
std::vector<TokenDefinition> GlobalStateTokens();

// The eight shipped items in shipped order (mod.ready first), each with its universal tokens,
// then its own, and its templates.
std::vector<CatalogItem> ShippedCatalog();

// The tokens every item starts with: the eleven event tokens (examples of "$event_type",
// "$event_key", "$event_id" and "$payload" follow `event_type_key`, taken as passed), then the
// eighteen global-state tokens with their children.
std::vector<TokenDefinition> UniversalTokens(std::string_view event_type_key);

// What every script can read whatever its type (the API's "globalVariables"): the universal
// tokens without "$payload", with the examples of player.chat. 28 entries.
std::vector<TokenDefinition> UniversalVariables();

// "evt-" + the trimmed key with its dots as dashes and outer dashes stripped + "-1"
// ("evt-player-chat-1"); "evt-1" when nothing is left.
std::string ExampleEventID(std::string_view event_type_key);
// The "$payload" member a type's payload usually carries ("$payload.message" for player.chat);
// "$payload.value" for any other key.
std::string PayloadExampleToken(std::string_view event_type_key);
// The "$payload" members a type's payload may carry; none for an unknown key.
std::vector<std::string> PayloadDetailLines(std::string_view event_type_key);

// The first item whose key equals the trimmed key ignoring letter case; nullptr when none (and
// for a blank key). The pointer is into `items`.
const CatalogItem* LookupCatalogItem(std::span<const CatalogItem> items, std::string_view key);

}  // namespace vesk::eventing
