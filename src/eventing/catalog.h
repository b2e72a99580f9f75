// The event catalogue: the event types that scripts react to and the "$" tokens a script of
// each type may read, plus the server-state tokens every script may read. The compiler takes
// a script's token scope from these records (a token whose kind is "object" may be read with
// dotted members).
#pragma once

#include <string>
#include <vector>

namespace vesk::eventing {

// One token a script can read.
struct TokenDefinition {
  std::string name;  // as a script writes it, with its leading "$" ("$player")
  std::string kind;  // "object" for a token read with dotted members; may be empty
};

// One event type.
struct CatalogItem {
  std::string key;  // the event type key ("player.join")
  std::vector<TokenDefinition> tokens;
};

// The 18 server-state tokens every script may read, whatever its event type, in order.
std::vector<TokenDefinition> GlobalStateTokens();

}  // namespace vesk::eventing
