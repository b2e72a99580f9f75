#include "api/live_filter.h"

#include <array>
#include <utility>

#include "base/json.h"

namespace vesk::api {
namespace {

using Pos = size_t;

void SkipSpace(std::string_view s, Pos& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
}

// Moves past a JSON string starting at s[i] == '"'. Sets `escaped` when it holds a backslash.
bool SkipString(std::string_view s, Pos& i, bool& escaped) {
  ++i;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\\') {
      escaped = true;
      i += 2;
      continue;
    }
    ++i;
    if (c == '"') return true;
  }
  return false;
}

// Moves past one JSON value of any kind.
bool SkipValue(std::string_view s, Pos& i) {
  if (i >= s.size()) return false;
  bool escaped = false;
  if (s[i] == '"') return SkipString(s, i, escaped);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        if (!SkipString(s, i, escaped)) return false;
        continue;
      }
      ++i;
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return true;
      }
    }
    return false;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return true;
}

// The slow, exact way, for messages with escapes in their top-level keys or type.
std::string TypeByParsing(std::string_view message) {
  auto doc = ParseJson(message);
  if (!doc || !doc->is_object()) return {};
  auto it = doc->find("type");
  if (it == doc->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Writes a parsed value back in its document order (the message's own field order).
void WriteInOrder(JsonWriter& w, const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::value_t::object:
      w.BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.Key(it.key());
        WriteInOrder(w, it.value());
      }
      w.EndObject();
      break;
    case JsonValue::value_t::array:
      w.BeginArray();
      for (const auto& e : v) WriteInOrder(w, e);
      w.EndArray();
      break;
    case JsonValue::value_t::string:
      w.String(v.get_ref<const std::string&>());
      break;
    case JsonValue::value_t::boolean:
      w.Bool(v.get<bool>());
      break;
    case JsonValue::value_t::number_integer:
      w.Int(v.get<int64_t>());
      break;
    case JsonValue::value_t::number_unsigned:
      w.Uint(v.get<uint64_t>());
      break;
    case JsonValue::value_t::number_float:
      w.Double(v.get<double>());
      break;
    default:
      w.Null();
      break;
  }
}

std::optional<std::string> WithoutPlatformID(std::string_view message) {
  auto doc = ParseJson(message);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto player = doc->find("player");
  if (player != doc->end() && player->is_object()) player->erase("latestPlatformId");
  JsonWriter w;
  WriteInOrder(w, *doc);
  if (!w.ok()) return std::nullopt;
  return w.Take();
}

struct TypePermission {
  std::string_view type;
  std::string_view permission;
};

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

std::string MessageType(std::string_view s) {
  Pos i = 0;
  SkipSpace(s, i);
  if (i >= s.size() || s[i] != '{') return {};
  ++i;
  while (true) {
    SkipSpace(s, i);
    if (i >= s.size() || s[i] != '"') return {};
    Pos key_start = i + 1;
    bool escaped = false;
    if (!SkipString(s, i, escaped)) return {};
    if (escaped) return TypeByParsing(s);
    std::string_view key = s.substr(key_start, i - 1 - key_start);
    SkipSpace(s, i);
    if (i >= s.size() || s[i] != ':') return {};
    ++i;
    SkipSpace(s, i);
    if (key == "type") {
      if (i >= s.size() || s[i] != '"') return {};
      Pos value_start = i + 1;
      bool value_escaped = false;
      if (!SkipString(s, i, value_escaped)) return {};
      if (value_escaped) return TypeByParsing(s);
      return std::string(s.substr(value_start, i - 1 - value_start));
    }
    if (!SkipValue(s, i)) return {};
    SkipSpace(s, i);
    if (i >= s.size() || s[i] != ',') return {};
    ++i;
  }
}

std::string_view MessagePermission(std::string_view type) {
  for (const auto& entry : kMessagePermissions) {
    if (entry.type == type) return entry.permission;
  }
  return {};
}

std::optional<std::string> FilterForConnection(std::string_view message,
                                               const auth::PermissionMap& permissions) {
  std::string type = MessageType(message);
  std::string_view needed = MessagePermission(type);
  if (!needed.empty() && !auth::Granted(permissions, needed)) return std::nullopt;
  std::string out;
  if (type == "players.history_updated" && !auth::Granted(permissions, "players.view_sensitive")) {
    auto stripped = WithoutPlatformID(message);
    // A message that cannot be rewritten would leak the hidden field: drop it instead.
    if (!stripped) return std::nullopt;
    out = std::move(*stripped);
  } else {
    out.assign(message);
  }
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  return out;
}

}  // namespace vesk::api
