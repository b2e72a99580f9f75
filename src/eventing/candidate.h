// The event candidate: one event on its way into the event manager, with the flat map of "$"
// tokens that the scripts of its type read. The outbox consumer builds one from every accepted
// game event (BuildCandidate); the Discord bridge builds its own from incoming messages.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/json_fwd.h"
#include "base/time.h"
#include "db/ledger_types.h"
#include "script/tokens.h"

namespace vesk::eventing {

// Where a candidate of the quento mod's outbox comes from (Candidate::source).
inline constexpr std::string_view kCandidateSourceQuento = "quento_dispatch";

// Built once, then only read: every run copies what it needs.
struct Candidate {
  std::string key;               // the event type key, trimmed ("player.chat")
  Time occurred_at = kZeroTime;  // UTC; kZeroTime means unknown
  std::string source;            // "quento_dispatch", "discord"
  std::string raw_line;          // the raw text of the event, trimmed
  script::FlatTokenMap tokens;
};

// The candidate of one game event: the fixed tokens of the envelope ("$event_type",
// "$event_key", "$occurred_at_utc", "$producer_session_id", "$sequence", "$source" always; the
// instance, observation, event id and "$player." tokens only when not blank), key and raw line
// trimmed, the event time in UTC and the source "quento_dispatch". Pure; never fails.
// Then the payload flattened under "$payload" ("$payload.location.x", "$payload.0"; a bare
// text or number is "$payload" itself) and the alias tokens of the event type read from a
// payload object ("$chat_content" with the chat words "$0" .. "$N", "$death_reason",
// "$discord_author_name", ...).
// `input` is the event as the envelope parser yields it, its time checked; `payload` its decoded
// payload (an empty payload as an empty object, one that is not JSON as its text), borrowed for
// the call only, may be null.
Candidate BuildCandidate(const db::PalEvent& input, const JSONValue* payload);

// The alias tokens of the event type (matched exactly) from a payload object ("$chat_content",
// "$death_reason", "$discord_author_name", ...), written over what `tokens` holds; a payload of
// any other kind gives none. BuildCandidate adds them after the payload's own tokens; the
// Discord bridge does the same for the payload it builds of a message.
void AddEventAliases(std::string_view event_type, const JSONValue& payload,
                     script::FlatTokenMap& tokens);

// The instant every later step attributes to a candidate: its occurred_at, or the clock's
// current time when that is unknown (candidates built without an event time).
Time CandidateTime(const Candidate& candidate, const Clock& clock = *SystemClock::Instance());

}  // namespace vesk::eventing
