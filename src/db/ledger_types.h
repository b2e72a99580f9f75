// The game-event ledger's inputs and results: one game event of the quento mod's outbox and
// where it was read, what its ingest did, and one rejected outbox file.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/time.h"

namespace vesk::db {

// Ledger rows older than this are pruned (receipts by their last delivery).
inline constexpr Duration kPalEventRetention = std::chrono::hours(720);

// The server block of an event.
struct PalEventServer {
  std::string instance_id;  // "instanceId"
};

// The player block of an event; each text optional.
struct PalEventPlayer {
  std::string name;                 // "name"
  std::string player_uid;           // "playerUid"
  std::string runtime_id;           // "runtimeId"
  std::string identity_confidence;  // "identityConfidence"
};

// One game event of the quento mod's outbox: the one record that the envelope parser
// (quento::ParseEnvelope) yields and the ledger (IngestPalEvent) and the event candidate
// (eventing::BuildCandidate) take as it is. Its texts are trimmed once, by the parser.
struct PalEvent {
  int64_t schema_version = 0;            // "schemaVersion"
  std::string event_id;                  // "eventId"
  int64_t sequence = 0;                  // "sequence"
  std::string producer_session_id;       // "producerSessionId"
  std::string observed_via;              // "observedVia", optional
  std::string observation_confidence;    // "observationConfidence", optional
  std::string dedupe_key;                // "dedupeKey", optional; stored only, never compared
  std::string event_type;                // "eventType", e.g. "player.join"
  std::string event_time_utc;            // "eventTimeUtc" as sent
  std::string source;                    // "source"
  std::optional<PalEventServer> server;  // "server"
  std::optional<PalEventPlayer> player;  // "player"; absent: the event concerns no player
  // "payload": the value's own bytes as the file holds them; "{}" when absent.
  std::string payload;
  // The file's whole text, untrimmed.
  std::string raw_json;
  // The instant of event_time_utc. The parser leaves it zero; the outbox consumer checks the
  // text (one that is no RFC 3339 time is a rejection of its own) and sets it before the event
  // goes on.
  Time event_time = kZeroTime;

  // The block's texts, empty without the block.
  const std::string& ServerInstanceID() const;
  const std::string& PlayerName() const;
  const std::string& PlayerUID() const;
  const std::string& PlayerRuntimeID() const;
  const std::string& PlayerIdentityConfidence() const;
};

// Where the outbox consumer read an event.
struct PalEventOrigin {
  std::string source_key;   // the resolved outbox root; blank: no source state is kept
  std::string source_path;  // the file as read
};

struct PalEventIngestResult {
  // The envelope repeats one already in the ledger; every other field is then zero.
  bool duplicate = false;
  // The event changed a remembered player (player_id, the event's player uid).
  bool player_projected = false;
  std::string player_id;
  // Players marked online after the projection; 0 when nothing was projected.
  int64_t known_online_count = 0;
  // The event's server instance id differs from the one its source is expected to report.
  bool instance_mismatch = false;
};

// One rejected outbox file.
struct PalEventFailureInput {
  std::string source_path;
  std::string failure_kind;  // "unsupported_schema", "invalid_envelope", "invalid_timestamp"
  std::string error_text;
  std::string raw_json;
  std::string moved_to_path;
  std::string event_id;
  std::string producer_session_id;
  std::optional<int64_t> sequence;  // absent is stored as NULL, 0 as 0
  std::string event_type;
};

}  // namespace vesk::db
