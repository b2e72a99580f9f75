// Event definitions as the management API reads and edits them: the caller's input, the view
// of a stored definition with its derived status (validated anew on every view), the stored
// record made from an input, and the view of a persistent script global. The operations
// themselves are methods of the event manager (manager.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json_writer.h"
#include "base/time.h"
#include "db/event_definitions.h"
#include "db/script_globals.h"
#include "eventing/catalog.h"
#include "script/validation.h"

namespace vesk::script {
class ScriptFunctionLibrary;
}  // namespace vesk::script

namespace vesk::eventing {

// Derived statuses, in the order they are decided (the first that applies wins).
inline constexpr std::string_view kDefinitionStatusUnknownEventType = "unknown_event_type";
inline constexpr std::string_view kDefinitionStatusRetired = "retired";
inline constexpr std::string_view kDefinitionStatusInvalidScript = "invalid_script";
inline constexpr std::string_view kDefinitionStatusReady = "ready";
inline constexpr std::string_view kDefinitionStatusDisabled = "disabled";

// The editable part of a definition as the caller gives it.
struct EventDefinitionInput {
  std::string name;
  bool enabled = false;
  std::string event_type_key;
  int64_t order = 0;  // the wished position within the event type
  std::string description;
  std::string script;
  std::string script_version;
  int64_t base_revision = 0;  // the revision an update was based on; read by updates only
};

// Why a definition's create or update was refused, by request field ("name", "eventTypeKey",
// "script", "order", "baseRevision"): the payload of kEventDefinitionInvalid.
using DefinitionFieldErrors = std::map<std::string, std::string>;

// One definition as the API shows it: the stored record (script and version normalised) and
// what is derived from it at the time of the view.
struct EventDefinitionView {
  db::EventDefinition definition;
  bool event_type_exists = false;
  std::optional<std::string> event_type_display_name;  // absent when unknown or empty
  std::optional<std::string> event_type_category;      // absent when unknown or empty
  std::string status;
  bool runnable = false;
  bool can_delete = false;
  script::EventScriptValidationResult validation;
};

// The 26 keys in order; "managedEventKey", the catalogue item's name and category, the last
// execution instant, error, success instant and summary are left out when absent or empty.
void WriteJSON(JSONWriter& w, const EventDefinitionView& view);

// One persistent global as the API shows it.
struct EventScriptGlobalView {
  std::string name;
  std::string kind;
  std::optional<std::string> string_value;  // only for kind "string"
  // The listing held more than the globals' bound: `string_value` is only the text's start.
  bool string_value_shortened = false;
  std::optional<double> number_value;  // only for kind "number"
  std::optional<bool> bool_value;      // only for kind "boolean"
  std::string display_value;
  Time updated_at = kZeroTime;
  std::optional<std::string> updated_by_event_definition_id;  // absent for scheduled scripts
};

void WriteJSON(JSONWriter& w, const EventScriptGlobalView& view);
EventScriptGlobalView ScriptGlobalView(const db::EventScriptGlobalValue& global);

// The check of a definition's script: normalised, compiled for the trimmed event type (an
// unknown type leaves only the server-state tokens) with the library. No formatted script.
script::EventScriptValidationResult ValidateDefinitionScript(
    std::string_view event_type_key, std::string_view normalized_script,
    std::span<const CatalogItem> catalog, const script::ScriptFunctionLibrary* library);

// The slug of a new definition's id: type, "-", name, trimmed and lower-cased, with every
// character outside [a-z0-9_-] turned into "-" (so the id fits a request path); "event" when
// that leaves nothing or a lone "-".
std::string DefinitionSlug(std::string_view event_type_key, std::string_view name);
// "evtdef-<unix nanoseconds of now>-<slug>".
std::string RandomDefinitionID(std::string_view event_type_key, std::string_view name, Time now);

// The record that create and update store: source "USER", revision 1, status "never";
// `id` (a new one when blank); name, type and description trimmed; script and version
// normalised; enabled only when asked and the script validates; order as given; created and
// updated at `now`.
db::EventDefinition DefinitionFromInput(std::string_view id, Time now,
                                        const EventDefinitionInput& input,
                                        std::span<const CatalogItem> catalog,
                                        const script::ScriptFunctionLibrary* library);
// The same with the script's check already made (`validation` of the normalised script).
db::EventDefinition DefinitionFromInput(std::string_view id, Time now,
                                        const EventDefinitionInput& input,
                                        const script::EventScriptValidationResult& validation);

// The view of a stored record, validated against the catalogue and library given.
EventDefinitionView BuildDefinitionView(db::EventDefinition definition,
                                        std::span<const CatalogItem> catalog,
                                        const script::ScriptFunctionLibrary* library);
// The same with the stored script's check already made.
EventDefinitionView BuildDefinitionView(db::EventDefinition definition,
                                        std::span<const CatalogItem> catalog,
                                        script::EventScriptValidationResult validation);

}  // namespace vesk::eventing
