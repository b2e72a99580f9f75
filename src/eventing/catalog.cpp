#include "eventing/catalog.h"

#include "script/script_state_tokens.h"

namespace vesk::eventing {

std::vector<TokenDefinition> GlobalStateTokens() {
  std::vector<TokenDefinition> out;
  for (const ServerStateToken& token : ServerStateTokens()) {
    TokenDefinition definition;
    definition.name = std::string(token.name);
    definition.kind = std::string(token.kind);
    out.push_back(std::move(definition));
  }
  return out;
}

}  // namespace vesk::eventing
