/*
 * Keeps the shipped event scripts as a table in code and turns its rows into records that can be
 * compared with what the store holds. A caller takes a row, builds a candidate record from it with
 * the caller's own position, flags and times, and compares that candidate with the stored record
 * to learn whether a write is needed. The functions share no state and write nothing themselves,
 * so the caller decides what to save.
 */
#include "eventing/managed_definitions.h"

#include <utility>

#include "base/text.h"
#include "eventing/definitions.h"

namespace vesk::eventing {

using script::ScriptFunctionLibrary;

std::vector<ManagedEventDefinition> ManagedDefinitions() {
  // Takes its arguments in the order the table reads, type before description, while the struct
  // has description before type. These are plain strings, so a swapped pair would still compile.
  // The script version is set here once for the whole table.
  auto row = [](std::string key, std::string name, std::string type, bool enabled,
                std::string description, std::string script) {
    return ManagedEventDefinition{std::move(key),  std::move(name),   std::move(description),
                                  std::move(type), std::move(script), "NS.v1",
                                  enabled};
  };
  // Only the two diagnostic rows, mod.ready and transport.backpressure, start enabled; the player
  // rows are there to be switched on.
  return {
      row("vesk.mod_ready.default_logger", "Producer ready logger", "mod.ready", true,
          "Logs when a Quento producer session reports ready.",
          R"ns(log(format("Quento ready from producer {0}", $producer_session_id)))ns"),
      row("vesk.transport_backpressure.default_logger", "Backpressure logger",
          "transport.backpressure", true, "Logs transport backpressure diagnostics from Quento.",
          R"ns(log(format("Quento backpressure pending={0} threshold={1}", $pending_count, $threshold)))ns"),
      row("vesk.player_join.default_logger", "Player join logger", "player.join", false,
          "Logs player joins from Quento.",
          R"ns(log(format("{0} joined the server", $player.name)))ns"),
      row("vesk.player_leave.default_logger", "Player leave logger", "player.leave", false,
          "Logs player leaves from Quento.",
          R"ns(log(format("{0} left the server", $player.name)))ns"),
      row("vesk.player_death.default_logger", "Player death logger", "player.death", false,
          "Logs player deaths from Quento.",
          R"ns(log(format("{0} died ({1})", $player.name, $death_reason)))ns"),
      row("vesk.player_respawn.default_logger", "Player respawn logger", "player.respawn", false,
          "Logs player respawns from Quento.",
          R"ns(log(format("{0} respawned ({1})", $player.name, $respawn_reason)))ns"),
      row("vesk.player_chat.help_tracker", "Chat help tracker", "player.chat", false,
          "Captures player help-style chat commands without broadcasting chat generally.",
          "set local.message = trim($chat_content)\n"
          "if starts_with(lower(local.message), \"!help\") then\n"
          "  set global.last_help_player = $player.name\n"
          "  set global.last_help_at = $occurred_at_utc\n"
          "  log(format(\"Help requested by {0}\", $player.name))\n"
          "end"),
  };
}

db::EventDefinition ManagedDefinitionRecord(std::string_view id, int64_t sort_order, bool enabled,
                                            bool retired, Time created_at, Time now,
                                            const ManagedEventDefinition& row,
                                            std::span<const CatalogItem> catalog,
                                            const ScriptFunctionLibrary* library) {
  EventDefinitionInput input;
  input.name = row.name;
  // Retirement wins over the requested flag: enabled=true with retired=true gives false.
  input.enabled = enabled && !retired;
  input.event_type_key = row.event_type_key;
  input.order = sort_order;
  input.description = row.description;
  input.script = row.script;
  input.script_version = row.script_version;
  db::EventDefinition d = DefinitionFromInput(id, now, input, catalog, library);
  d.source = std::string(db::kEventDefinitionSourceManaged);
  // A blank key leaves the field absent instead of storing an empty string;
  // ManagedDefinitionMatches treats the two alike.
  if (std::string_view key = TrimSpace(row.key); !key.empty()) {
    d.managed_event_key = std::string(key);
  }
  d.retired_unsupported = retired;
  // Enforces the rule on the finished record too, whatever flag DefinitionFromInput left there.
  if (retired) d.enabled = false;
  // Set last, replacing any creation time taken from `now`, so a rewritten row can keep its
  // original one.
  d.created_at = created_at;
  return d;
}

bool ManagedDefinitionMatches(const db::EventDefinition& stored,
                              const db::EventDefinition& candidate) {
  // The result is a view into the record's own string, so it is valid only while that record
  // lives.
  auto key = [](const db::EventDefinition& d) {
    return d.managed_event_key ? TrimSpace(*d.managed_event_key) : std::string_view();
  };
  // Position and flags count as much as content. A stored row at position 5 differs from a
  // candidate built with position 3, so a caller that wants to keep an operator's order or switch
  // must build the candidate with the stored values.
  return stored.name == candidate.name && stored.enabled == candidate.enabled &&
         stored.source == candidate.source && stored.event_type_key == candidate.event_type_key &&
         stored.sort_order == candidate.sort_order && stored.description == candidate.description &&
         stored.script == candidate.script && stored.script_version == candidate.script_version &&
         stored.retired_unsupported == candidate.retired_unsupported &&
         stored.managed_override == candidate.managed_override && key(stored) == key(candidate);
}

}  // namespace vesk::eventing
