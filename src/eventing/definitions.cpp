/*
 * Turns caller input and stored rows into the forms the eventing code passes on. Input goes
 * through DefinitionFromInput to become a record for the store; a stored record goes through
 * BuildDefinitionView to become a view, which WriteJSON prints. Both rest on a validation result,
 * their own or the caller's, which decides whether a record may be enabled and which status a view
 * shows. The functions share no state: catalogue, library and time are passed in, and a result is
 * only as current as those.
 */
#include "eventing/definitions.h"

#include <fmt/format.h>

#include <utility>

#include "base/text.h"
#include "eventing/preview_globals.h"
#include "eventing/run_texts.h"
#include "eventing/script_compile.h"

namespace vesk::eventing {

using script::EventScriptValidationResult;
using script::ScriptFunctionLibrary;
using script::WriteValidationResultJSON;

void WriteJSON(JSONWriter& w, const EventDefinitionView& view) {
  const db::EventDefinition& d = view.definition;
  w.BeginObject();
  w.Field("id", d.id)
      .Field("name", d.name)
      .Field("enabled", d.enabled)
      .Field("source", d.source)
      .Field("eventTypeKey", d.event_type_key);
  if (d.managed_event_key) w.Field("managedEventKey", *d.managed_event_key);
  w.Field("retiredUnsupported", d.retired_unsupported)
      .Field("order", d.sort_order)
      .Field("revision", d.revision)
      .Field("description", d.description)
      .Field("script", d.script)
      .Field("scriptVersion", d.script_version)
      .Field("createdAt", ToTS(d.created_at))
      .Field("updatedAt", ToTS(d.updated_at))
      .Field("eventTypeExists", view.event_type_exists);
  if (view.event_type_display_name) w.Field("eventTypeDisplayName", *view.event_type_display_name);
  if (view.event_type_category) w.Field("eventTypeCategory", *view.event_type_category);
  w.Field("status", view.status)
      .Field("runnable", view.runnable)
      .Field("canDelete", view.can_delete);
  w.Key("validation");
  WriteValidationResultJSON(w, view.validation);
  if (d.last_execution_at) w.Field("lastExecutionAt", ToTS(*d.last_execution_at));
  w.Field("lastExecutionStatus", d.last_execution_status);
  if (!d.last_execution_error.empty()) w.Field("lastExecutionError", d.last_execution_error);
  if (d.last_successful_at) w.Field("lastSuccessfulAt", ToTS(*d.last_successful_at));
  if (!d.last_successful_summary.empty()) {
    w.Field("lastSuccessfulSummary", d.last_successful_summary);
  }
  w.EndObject();
}

void WriteJSON(JSONWriter& w, const EventScriptGlobalView& view) {
  w.BeginObject();
  w.Field("name", view.name).Field("kind", view.kind);
  if (view.string_value) w.Field("stringValue", *view.string_value);
  // Written only when true, so a reader has to take a missing key as the whole text.
  if (view.string_value_shortened) w.Field("stringValueShortened", true);
  if (view.number_value) w.Field("numberValue", *view.number_value);
  if (view.bool_value) w.Field("boolValue", *view.bool_value);
  w.Field("displayValue", view.display_value).Field("updatedAt", ToTS(view.updated_at));
  if (view.updated_by_event_definition_id) {
    w.Field("updatedByEventDefinitionId", *view.updated_by_event_definition_id);
  }
  w.EndObject();
}

// Fills at most one of the three typed values, picked by kind, so that WriteJSON emits a single
// value key. A kind that is none of the three leaves them all absent, and only the display value
// describes the global.
EventScriptGlobalView ScriptGlobalView(const db::EventScriptGlobalValue& global) {
  EventScriptGlobalView view;
  view.name = global.name;
  view.kind = global.kind;
  view.updated_at = global.updated_at;
  view.updated_by_event_definition_id = global.updated_by_event_definition_id;
  if (global.kind == db::kGlobalKindNumber) view.number_value = global.number_value;
  if (global.kind == db::kGlobalKindString) {
    view.string_value = global.string_value;
    view.string_value_shortened = global.shortened;
  }
  if (global.kind == db::kGlobalKindBoolean) view.bool_value = global.bool_value;
  view.display_value = GlobalDisplayValue(global);
  return view;
}

EventScriptValidationResult ValidateDefinitionScript(std::string_view event_type_key,
                                                     std::string_view normalized_script,
                                                     std::span<const CatalogItem> catalog,
                                                     const ScriptFunctionLibrary* library) {
  return ValidateAndCompileWithFunctions(TrimSpace(event_type_key), normalized_script, catalog,
                                         library)
      .validation;
}

// Trims the joined text, not its parts, so blanks between type and name survive as dashes: type
// "Chat " and name "Hi!" join to "chat -hi!" and give "chat--hi-".
std::string DefinitionSlug(std::string_view event_type_key, std::string_view name) {
  const std::string joined = ToLower(TrimSpace(fmt::format("{}-{}", event_type_key, name)));
  std::string slug;
  slug.reserve(joined.size());
  for (size_t pos = 0; pos < joined.size();) {
    const DecodedRune r = DecodeRune(joined, pos);
    // A width of zero still moves on by one byte, otherwise the loop would never end on it.
    // Decoding whole characters gives one dash per character, not per byte, so a two-byte letter
    // becomes a single "-".
    pos += r.width > 0 ? static_cast<size_t>(r.width) : 1;
    const char32_t c = r.rune;
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    slug.push_back(keep ? static_cast<char>(c) : '-');
  }
  // Two blank parts join to just the separator, which is the lone dash caught here.
  if (slug.empty() || slug == "-") return "event";
  return slug;
}

// The clock is the only varying part: the same instant, type and name give the same id, for
// example "evtdef-1000000000-chat-hi" one second after the Unix epoch.
std::string RandomDefinitionID(std::string_view event_type_key, std::string_view name, Time now) {
  return fmt::format("evtdef-{}-{}", UnixNanos(now), DefinitionSlug(event_type_key, name));
}

db::EventDefinition DefinitionFromInput(std::string_view id, Time now,
                                        const EventDefinitionInput& input,
                                        std::span<const CatalogItem> catalog,
                                        const ScriptFunctionLibrary* library) {
  return DefinitionFromInput(
      id, now, input,
      ValidateDefinitionScript(input.event_type_key,
                               NormalizeScriptSource(input.script, input.script_version).script,
                               catalog, library));
}

db::EventDefinition DefinitionFromInput(std::string_view id, Time now,
                                        const EventDefinitionInput& input,
                                        const EventScriptValidationResult& validation) {
  NormalizedScript normal = NormalizeScriptSource(input.script, input.script_version);
  db::EventDefinition d = db::NewUserEventDefinition();
  d.id = id.empty() ? RandomDefinitionID(input.event_type_key, input.name, now) : std::string(id);
  d.name = std::string(TrimSpace(input.name));
  d.event_type_key = std::string(TrimSpace(input.event_type_key));
  d.description = std::string(TrimSpace(input.description));
  // A script that does not validate is always stored disabled.
  d.enabled = input.enabled && validation.ok;
  d.sort_order = input.order;
  d.script = std::move(normal.script);
  d.script_version = std::move(normal.version);
  // Both stamps are set as for a new record; UpdateDefinition puts the stored creation time back
  // afterwards.
  d.created_at = now;
  d.updated_at = now;
  return d;
}

EventDefinitionView BuildDefinitionView(db::EventDefinition definition,
                                        std::span<const CatalogItem> catalog,
                                        const ScriptFunctionLibrary* library) {
  // The version is left empty because only the script text is checked; the overload called
  // normalises the stored version. This must happen before `definition` is moved away below.
  const std::string normal = NormalizeScriptSource(definition.script, "").script;
  EventScriptValidationResult validation =
      ValidateDefinitionScript(definition.event_type_key, normal, catalog, library);
  return BuildDefinitionView(std::move(definition), catalog, std::move(validation));
}

// The given validation is not compared with the script, so it must come from the same normalised
// text, type and library, or the status will be wrong.
EventDefinitionView BuildDefinitionView(db::EventDefinition definition,
                                        std::span<const CatalogItem> catalog,
                                        EventScriptValidationResult validation) {
  EventDefinitionView view;
  NormalizedScript normal = NormalizeScriptSource(definition.script, definition.script_version);
  definition.script = std::move(normal.script);
  definition.script_version = std::move(normal.version);
  view.validation = std::move(validation);
  if (const CatalogItem* item = LookupCatalogItem(catalog, definition.event_type_key)) {
    view.event_type_exists = true;
    if (!item->display_name.empty()) view.event_type_display_name = item->display_name;
    if (!item->category.empty()) view.event_type_category = item->category;
  }
  // Mirrors the rule in DeleteDefinition, which refuses a managed definition until it is retired;
  // the two have to change together.
  view.can_delete = definition.source == db::kEventDefinitionSourceManaged
                        ? definition.retired_unsupported
                        : true;
  // An earlier case hides the later ones: a disabled definition with a broken script shows as
  // invalid, not disabled, and a retired one whose type has left the catalogue shows as unknown.
  if (!view.event_type_exists) {
    view.status = kDefinitionStatusUnknownEventType;
  } else if (definition.retired_unsupported) {
    view.status = kDefinitionStatusRetired;
  } else if (!view.validation.ok) {
    view.status = kDefinitionStatusInvalidScript;
  } else if (definition.enabled) {
    view.status = kDefinitionStatusReady;
  } else {
    view.status = kDefinitionStatusDisabled;
  }
  // Ready is reached only with a known type, a definition that is not retired, a valid script and
  // the enabled flag.
  view.runnable = view.status == kDefinitionStatusReady;
  view.definition = std::move(definition);
  return view;
}

}  // namespace vesk::eventing
