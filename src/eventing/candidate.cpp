#include "eventing/candidate.h"

#include <string_view>
#include <utility>

#include "base/text.h"

namespace vesk::eventing {
namespace {

// Sets `name` to the trimmed text unless that is empty.
void SetIfNotBlank(FlatTokenMap& tokens, std::string_view name, std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  if (!trimmed.empty()) tokens.emplace(name, trimmed);
}

}  // namespace

Candidate BuildCandidate(const db::PalEvent& input, const JSONValue* payload) {
  FlatTokenMap tokens;
  const std::string event_type(TrimSpace(input.event_type));
  tokens.emplace("$event_type", event_type);
  tokens.emplace("$event_key", event_type);
  tokens.emplace("$occurred_at_utc", ToTS(input.event_time));
  tokens.emplace("$producer_session_id", TrimSpace(input.producer_session_id));
  tokens.emplace("$sequence", std::to_string(input.sequence));
  tokens.emplace("$source", TrimSpace(input.source));

  SetIfNotBlank(tokens, "$server_instance_id", input.ServerInstanceID());
  SetIfNotBlank(tokens, "$observed_via", input.observed_via);
  SetIfNotBlank(tokens, "$observation_confidence", input.observation_confidence);
  SetIfNotBlank(tokens, "$event_id", input.event_id);
  SetIfNotBlank(tokens, "$player.name", input.PlayerName());
  SetIfNotBlank(tokens, "$player.uid", input.PlayerUID());
  SetIfNotBlank(tokens, "$player.runtimeId", input.PlayerRuntimeID());
  SetIfNotBlank(tokens, "$player.identityConfidence", input.PlayerIdentityConfidence());

  Candidate c;
  c.key = event_type;
  c.occurred_at = input.event_time;
  c.source = std::string(kCandidateSourceQuento);
  c.raw_line = std::string(TrimSpace(input.raw_json));
  c.tokens = std::move(tokens);
  return c;
}

}  // namespace vesk::eventing
