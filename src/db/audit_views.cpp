// Derived views of audit rows: who acted, what the action aimed at, one English sentence and
// one chosen detail value. They are never stored, so old entries follow these rules too.
#include <array>

#include "base/ids.h"
#include "base/text.h"
#include "db/audit_internal.h"

namespace vesk::db::internal {
namespace {

// Turns the action and detail object of an audit row into the actor, target, summary and detail
// value shown for it, and packs a page position into an opaque cursor. DeriveAuditViews settles
// the actor first, then looks the action up in a fixed table whose rows name the detail keys to
// read; an action outside the table gets a summary made from its own name. The lookups share no
// mutable state, and a missing value comes out as empty text instead of an error.
constexpr std::string_view kWrapperPrefix = "eventing.wrapper.";

// How the views of one known action are chosen. An empty key means no value; a second key
// is used when the first gives nothing.
struct ActionView {
  std::string_view action;
  std::string_view summary;
  // Leaving this empty switches off the fallback key as well, because FirstDetail returns before
  // it looks at the second one.
  std::string_view target_key;
  std::string_view target_fallback_key;
  std::string_view detail_key;
  std::string_view detail_fallback_key;
};

// Actions are compared exactly and the first match wins, so a second row for the same action would
// have no effect.
constexpr std::array kActionViews = {
    ActionView{"auth.login", "Signed in.", "", "", "sessionId", ""},
    ActionView{"auth.logout", "Signed out.", "", "", "sessionId", ""},
    ActionView{"auth.refresh", "Refreshed the owner session.", "", "", "sessionId", ""},
    ActionView{"auth.password_changed", "Changed the owner password.", "", "", "", ""},
    ActionView{"owner.initialize", "Initialized the owner account.", "username", "", "username",
               ""},
    ActionView{"bootstrap_owner.resolve", "Resolved the bootstrap owner.", "bootstrapOwner", "",
               "bootstrapOwner", ""},
    ActionView{"paired_client.bootstrap", "Initialized the internal auth transport.", "clientLabel",
               "", "clientLabel", ""},
    ActionView{"paired_client.paired", "Registered an internal auth transport identity.",
               "clientLabel", "", "clientLabel", ""},
    ActionView{"paired_client.pairing_code_issued", "Issued an internal auth transport code.", "",
               "", "", ""},
    ActionView{"paired_client.revoked", "Revoked an internal auth transport identity.",
               "revokedPairedClientId", "", "revokedPairedClientId", ""},
    ActionView{"users.create", "Created a user account.", "username", "", "username", ""},
    ActionView{"users.update", "Updated a user account.", "username", "", "username", ""},
    ActionView{"users.delete", "Deleted a user account.", "username", "", "username", ""},
    ActionView{"roles.create", "Created a role.", "name", "", "name", ""},
    ActionView{"roles.update", "Updated a role.", "name", "", "name", ""},
    ActionView{"roles.delete", "Deleted a role.", "name", "", "name", ""},
    ActionView{"players.kick", "Kicked a player.", "playerId", "", "reason", ""},
    ActionView{"players.ban", "Banned a player.", "playerId", "", "reason", ""},
    ActionView{"players.unban", "Unbanned a player.", "playerId", "", "", ""},
    ActionView{"server.announce", "Sent a server announcement.", "", "", "message", ""},
    ActionView{"server.save", "Requested a world save.", "", "", "", ""},
    ActionView{"runtime.start", "Started the managed server.", "", "", "", ""},
    ActionView{"runtime.stop", "Stopped the managed server.", "", "", "", ""},
    ActionView{"runtime.restart", "Restarted the managed server.", "", "", "", ""},
    ActionView{"backups.failed", "A scheduled backup failed.", "", "", "error", ""},
    ActionView{"install.started", "Started the managed server install.", "", "", "", ""},
    ActionView{"install.update_started", "Started the managed server update.", "", "", "", ""},
    ActionView{"install.steamcmd_started", "Started the SteamCMD bootstrap/update.", "", "", "",
               ""},
    ActionView{"install.ue4ss_started", "Started the managed UE4SS install/update.", "", "", "",
               ""},
    ActionView{"eventing.wrapper.send_global_message", "Event script sent a global message.", "",
               "", "message", "errorMessage"},
    ActionView{"eventing.wrapper.send_private_system_message",
               "Event script attempted a private system message.", "playerId", "requestedTarget",
               "errorMessage", "message"},
};

// The size is written out: a fifth name needs a 5 here, while removing one without lowering it
// would leave an empty entry that matches an empty action.
constexpr std::array<std::string_view, 4> kRelatedPlayerActions = {
    "players.ban", "players.kick", "players.unban", "eventing.wrapper.send_private_system_message"};

// The pointer refers to the constant table, so it stays valid for the whole run; null means the
// action has no row.
const ActionView* FindActionView(std::string_view action) {
  for (const auto& view : kActionViews) {
    if (view.action == action) return &view;
  }
  return nullptr;
}

// The second key is tried when the first is absent, not a string, or blank. With playerId " " and
// requestedTarget "Bob", a private system message gets the target "Bob".
std::string FirstDetail(const JSONValue& detail, std::string_view key, std::string_view fallback) {
  if (key.empty()) return {};
  std::string value = AuditDetailString(detail, key);
  if (value.empty() && !fallback.empty()) value = AuditDetailString(detail, fallback);
  return value;
}

void DeriveActor(AuditEventRecord& event, std::string_view actor_username,
                 std::string_view paired_client_id, const JSONValue& detail) {
  // Checked before the stored actor, so a script's action is credited to its event definition even
  // when a user name is present. The prefix also covers wrapper actions that have no row in the
  // table.
  if (TrimSpace(event.action).starts_with(kWrapperPrefix)) {
    event.actor_type = "event_definition";
    event.actor_label = FirstDetail(detail, "eventDefinitionName", "eventDefinitionId");
    if (event.actor_label.empty()) event.actor_label = "event definition";
    return;
  }
  if (std::string_view name = TrimSpace(actor_username); !name.empty()) {
    event.actor_type = "owner_user";
    event.actor_label = std::string(name);
    return;
  }
  // Reached only when the user name is blank; a row with both values is shown as the user's.
  if (std::string_view client = TrimSpace(paired_client_id); !client.empty()) {
    event.actor_type = "paired_client";
    event.actor_label = std::string(client);
    return;
  }
  event.actor_type = "system";
  event.actor_label = "system";
}

}  // namespace

JSONValue DecodeAuditDetail(std::string_view detail_json) {
  if (TrimSpace(detail_json).empty()) return JSONValue::object();
  auto parsed = ParseJSON(detail_json);
  // A detail that is not an object carries no values; the entry stays readable.
  if (!parsed || !parsed->is_object()) return JSONValue::object();
  return std::move(*parsed);
}

// Numbers, booleans and null count as no value: {"reason": 5} gives "" for reason. The type test
// has to come before get_ref, which throws on a mismatched type.
std::string AuditDetailString(const JSONValue& detail, std::string_view key) {
  if (!detail.is_object()) return {};
  auto it = detail.find(key);
  if (it == detail.end() || !it->is_string()) return {};
  return std::string(TrimSpace(it->get_ref<const std::string&>()));
}

// The action of the event must be set before the call, since each view depends on it. The related
// player is left untouched.
void DeriveAuditViews(AuditEventRecord& event, std::string_view actor_username,
                      std::string_view paired_client_id, const JSONValue& detail) {
  DeriveActor(event, actor_username, paired_client_id, detail);
  if (const ActionView* view = FindActionView(event.action)) {
    event.summary = std::string(view->summary);
    event.target = FirstDetail(detail, view->target_key, view->target_fallback_key);
    event.detail = FirstDetail(detail, view->detail_key, view->detail_fallback_key);
    return;
  }
  // Only dots are replaced, so an unlisted "mods.scan_done" reads "mods scan_done".
  event.summary = event.action;
  for (char& c : event.summary) {
    if (c == '.') c = ' ';
  }
  // Cleared so that a reused event does not keep the values of an earlier row.
  event.target.clear();
  event.detail.clear();
}

bool AuditActionHasRelatedPlayer(std::string_view action) {
  for (std::string_view a : kRelatedPlayerActions) {
    if (a == action) return true;
  }
  return false;
}

// Compares the derived target, so DeriveAuditViews has to run first. The whole text must match:
// "steam_1" does not find "steam_12".
bool AuditMatchesPlayerFilter(const AuditEventRecord& event, std::string_view filter) {
  std::string_view wanted = TrimSpace(filter);
  if (wanted.empty()) return true;
  return EqualFold(wanted, TrimSpace(event.target));
}

std::string EncodeAuditCursor(Time occurred_at, std::string_view id) {
  std::string text = ToTS(occurred_at);
  text += '|';
  text += id;
  return Base64RawURLEncode(text);
}

Result<AuditCursor> DecodeAuditCursor(std::string_view text) {
  auto decoded = Base64RawURLDecode(TrimSpace(text));
  if (!decoded) return Fail(kInvalidAuditCursor);
  // Splits at the first bar. A timestamp contains none, so an id may: "2026-03-01T08:05:09Z|a|b"
  // gives the id "a|b".
  size_t bar = decoded->find('|');
  if (bar == std::string::npos) return Fail(kInvalidAuditCursor);
  AuditCursor cursor{decoded->substr(0, bar), decoded->substr(bar + 1)};
  if (TrimSpace(cursor.created_at).empty() || TrimSpace(cursor.id).empty()) {
    return Fail(kInvalidAuditCursor);
  }
  // The parsed time is dropped; this only rejects text that is not a timestamp, and the cursor
  // keeps its original spelling.
  if (!ParseRFC3339(cursor.created_at)) return Fail(kInvalidAuditCursor);
  return cursor;
}

}  // namespace vesk::db::internal
