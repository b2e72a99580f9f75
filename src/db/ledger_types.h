// The game-event ledger's inputs and results: one accepted envelope of the quento mod's
// outbox, what its ingest did, and one rejected outbox file.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/time.h"

namespace vesk::db {

// Ledger rows older than this are pruned (receipts by their last delivery).
inline constexpr Duration kPalEventRetention = std::chrono::hours(720);

// One accepted envelope, as the outbox consumer parsed it.
struct PalEventIngestInput {
  std::string source_key;   // the resolved outbox root; blank: no source state is kept
  std::string source_path;  // the file as read
  std::string raw_json;     // the file's whole text, stored unchanged
  int64_t schema_version = 0;
  std::string event_id;
  int64_t sequence = 0;
  std::string producer_session_id;
  std::string observed_via;            // optional
  std::string observation_confidence;  // optional
  std::string dedupe_key;              // optional; stored only, never used to find duplicates
  std::string event_type;              // e.g. "player.join"
  Time event_time_utc = kZeroTime;
  std::string source;
  std::string server_instance_id;  // optional
  std::string payload_json;        // blank is stored as "{}"
  std::string player_name;         // the optional player block
  std::string player_uid;
  std::string player_runtime_id;
  std::string player_identity_confidence;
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
