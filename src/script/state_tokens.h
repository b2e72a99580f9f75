// The server-state tokens: the 18 "$" names every script may read whatever its event type (the
// time, the game server's state and identity, the players online, the newest backup and the
// managed settings), with the kind of value each gives. The checks take their names as
// readable everywhere; "object" ones may be read with dotted members.
#pragma once

#include <span>
#include <string_view>

namespace vesk::script {

struct ServerStateToken {
  std::string_view name;  // with its "$"
  std::string_view kind;  // "string", "number", "array" or "object"
};

// The 18 tokens in the order of `GlobalStateToken` (server_state.h), "$current_time"
// first and "$config" last.
std::span<const ServerStateToken> ServerStateTokens();

}  // namespace vesk::script
