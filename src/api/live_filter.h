// Which live-update messages a WebSocket connection may see, decided per connection from
// the permission map of its session.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "auth/permissions.h"
#include "broker/message.h"

namespace vesk::api {

// The permission that guards a message type, or empty for a type that every connection
// receives ("server.hello", "auth.session_revoked" and types the table does not name).
std::string_view MessagePermission(std::string_view type);

// The text to write to a connection holding `permissions`, or null when the message is not
// for it. "players.history_updated" loses "player.latestPlatformId" for a connection without
// "players.view_sensitive". The result ends with one line feed. The texts are variants of
// the message, built once however many connections a broadcast reaches: connections given
// the same text share one string.
std::shared_ptr<const std::string> FilterForConnection(const broker::Message& message,
                                                       const auth::PermissionMap& permissions);

}  // namespace vesk::api
