// Which live-update messages a WebSocket connection may see, decided per connection from
// the permission map of its session.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "auth/permissions.h"

namespace vesk::api {

// The top-level "type" text of a compact JSON object message; empty when the message has
// none (or is not an object).
std::string MessageType(std::string_view message);

// The permission that guards a message type, or empty for a type that every connection
// receives ("server.hello", "auth.session_revoked" and types the table does not name).
std::string_view MessagePermission(std::string_view type);

// The text to write to a connection holding `permissions`, or nullopt when the message is
// not for it. "players.history_updated" loses "player.latestPlatformId" for a connection
// without "players.view_sensitive". The result ends with one line feed.
std::optional<std::string> FilterForConnection(std::string_view message,
                                               const auth::PermissionMap& permissions);

}  // namespace vesk::api
