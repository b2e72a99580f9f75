/*
 * Turns one broadcast message into the text one connection may receive, or into null.
 * FilterForConnection looks up the type's permission, checks it against the connection's map, and
 * then picks one of two variants kept with the message: the full text or the one without the
 * platform id. The variants are shared between connections, so their builders work from the
 * message alone and never from the permissions.
 */
#include "api/live_filter.h"

#include <array>
#include <utility>

#include "base/json.h"

namespace vesk::api {
namespace {

// Writes a parsed value back in its document order (the message's own field order).
void WriteInOrder(JSONWriter& w, const JSONValue& v) {
  // Recurses once per nesting level of the document.
  switch (v.type()) {
    case JSONValue::value_t::object:
      w.BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.Key(it.key());
        WriteInOrder(w, it.value());
      }
      w.EndObject();
      break;
    case JSONValue::value_t::array:
      w.BeginArray();
      for (const auto& e : v) WriteInOrder(w, e);
      w.EndArray();
      break;
    case JSONValue::value_t::string:
      w.String(v.get_ref<const std::string&>());
      break;
    case JSONValue::value_t::boolean:
      w.Bool(v.get<bool>());
      break;
    case JSONValue::value_t::number_integer:
      w.Int(v.get<int64_t>());
      break;
    // Kept apart from the signed case so that values above the signed 64-bit maximum come out
    // unchanged.
    case JSONValue::value_t::number_unsigned:
      w.Uint(v.get<uint64_t>());
      break;
    case JSONValue::value_t::number_float:
      w.Double(v.get<double>());
      break;
    // Takes null and the value kinds that have no case above.
    default:
      w.Null();
      break;
  }
}

// Gives nullopt for text that does not parse or is not an object. A message without a "player"
// object, or whose player lacks the field, is still written anew and returned.
std::optional<std::string> WithoutPlatformID(std::string_view message) {
  auto doc = ParseJSON(message);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto player = doc->find("player");
  if (player != doc->end() && player->is_object()) player->erase("latestPlatformId");
  JSONWriter w;
  WriteInOrder(w, *doc);
  // A failed write must not pass on partial text, so it counts as a failure of the whole rewrite.
  if (!w.ok()) return std::nullopt;
  return w.Take();
}

// The form written to a connection: the message and one line feed.
std::shared_ptr<const std::string> WireText(std::string text) {
  // The empty test comes first because back() on an empty string is undefined. "{}" becomes "{}"
  // plus a line feed; text that already ends in one is not given a second.
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  return std::make_shared<const std::string>(std::move(text));
}

struct TypePermission {
  std::string_view type;
  std::string_view permission;
};

// A type missing here goes to every connection, so a new type with restricted content needs its
// row before it is broadcast.
constexpr std::array kMessagePermissions = {
    TypePermission{"audit.created", "audit.view"},
    TypePermission{"runtime.status_changed", "server.view"},
    TypePermission{"server.readiness_changed", "server.view"},
    TypePermission{"server.capabilities_changed", "server.view"},
    TypePermission{"server.pending_changes_changed", "server.view"},
    TypePermission{"job.updated", "server.view"},
    TypePermission{"logs.tail_chunk", "logs.view"},
    TypePermission{"players.history_updated", "players.view"},
    TypePermission{"players.updated", "players.view"},
    TypePermission{"discord.status_changed", "discord.view"},
    TypePermission{"console.state_changed", "console.view"},
    TypePermission{"console.output", "console.view"},
    TypePermission{"scheduled_task_executed", "scheduler.view"},
    TypePermission{"scheduler.task_changed", "scheduler.view"},
    TypePermission{"quento.status_changed", "server.view"},
    TypePermission{"quento.mod_ready", "server.view"},
    TypePermission{"quento.backpressure", "server.view"},
    TypePermission{"quento.instance_id_mismatch", "server.view"},
};

}  // namespace

// Compares the whole type, with no prefixes or wildcards. The returned view points at a string
// literal and stays valid.
std::string_view MessagePermission(std::string_view type) {
  for (const auto& entry : kMessagePermissions) {
    if (entry.type == type) return entry.permission;
  }
  return {};
}

std::shared_ptr<const std::string> FilterForConnection(const broker::Message& message,
                                                       const auth::PermissionMap& permissions) {
  const std::string& type = message.type();
  std::string_view needed = MessagePermission(type);
  // An empty permission means the type is open, and the map is not consulted.
  if (!needed.empty() && !auth::Granted(permissions, needed)) return nullptr;
  // Reached only with "players.view" already granted; the sensitive permission alone does not let
  // the message through.
  if (type == "players.history_updated" && !auth::Granted(permissions, "players.view_sensitive")) {
    // A message that cannot be rewritten would leak the hidden field: it is dropped instead
    // (the variant is null).
    return message.Variant("wire-without-platform-id", [](const broker::Message& m) {
      auto stripped = WithoutPlatformID(m.json());
      return stripped ? WireText(std::move(*stripped)) : nullptr;
    });
  }
  // The name must differ from the stripped variant's, since the two texts of one message are told
  // apart by it.
  return message.Variant("wire", [](const broker::Message& m) {
    // A text that already ends the way the wire wants it is shared as it is.
    if (!m.json().empty() && m.json().back() == '\n') return m.shared_json();
    return WireText(m.json());
  });
}

}  // namespace vesk::api
