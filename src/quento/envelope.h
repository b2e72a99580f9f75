// The quento mod's event envelope, schema version 1: one JSON object per file in the outbox's
// "pending" folder. ParseEnvelope accepts or rejects a file's content; the outbox consumer moves
// a rejected file into "unsupported" (a newer schema) or "dead-letter" (anything else).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk::quento {

// Every rejection but a newer schema wraps this, with the detail after ": ".
inline const ErrorKind kInvalidEnvelope{"invalid Quento envelope"};
inline const ErrorKind kUnsupportedSchemaVersion{"unsupported Quento schema version"};

// The payload of a rejection for a newer schema; the consumer finds it with
// err.As<UnsupportedSchemaVersionError>().
struct UnsupportedSchemaVersionError {
  int64_t schema_version = 0;

  // "unsupported Quento schema version: <n>", with the identity of kUnsupportedSchemaVersion
  // and this record as payload.
  Error AsError() const;
};

// The server block.
struct EnvelopeServer {
  std::string instance_id;  // "instanceId"
};

// The player block; each text optional.
struct EnvelopePlayer {
  std::string name;                 // "name"
  std::string player_uid;           // "playerUid"
  std::string runtime_id;           // "runtimeId"
  std::string identity_confidence;  // "identityConfidence"
};

struct Envelope {
  int64_t schema_version = 0;            // "schemaVersion", must be 1
  std::string event_id;                  // "eventId"
  int64_t sequence = 0;                  // "sequence", above 0
  std::string producer_session_id;       // "producerSessionId"
  std::string observed_via;              // "observedVia", optional
  std::string observation_confidence;    // "observationConfidence", optional
  std::string dedupe_key;                // "dedupeKey", optional
  std::string event_type;                // "eventType"
  std::string event_time_utc;            // "eventTimeUtc", RFC 3339 (checked by the consumer)
  std::string source;                    // "source"
  std::optional<EnvelopeServer> server;  // "server"
  std::optional<EnvelopePlayer> player;  // "player"; absent: the event concerns no player
  // "payload": the value's own bytes as the file holds them; "{}" when absent.
  std::string payload;

  // The block's texts, empty without the block.
  const std::string& ServerInstanceID() const;
  const std::string& PlayerName() const;
  const std::string& PlayerUID() const;
  const std::string& PlayerRuntimeID() const;
  const std::string& PlayerIdentityConfidence() const;
};

// Decodes one file's content as Go's encoding/json would into the envelope (keys matched
// exactly, else ignoring letter case, the last of repeated keys winning, unknown keys ignored,
// null leaving a field empty, invalid UTF-8 inside a text read as U+FFFD), trims its texts,
// defaults the payload and checks it. The first failing check decides: a schema version above
// 1 gives UnsupportedSchemaVersionError, anything else an error wrapping kInvalidEnvelope
// ("invalid Quento envelope: eventId is required").
Result<Envelope> ParseEnvelope(std::string_view data);

}  // namespace vesk::quento
