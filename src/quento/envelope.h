// The quento mod's event envelope, schema version 1: one JSON object per file in the outbox's
// "pending" folder. ParseEnvelope accepts a file's content as the game-event record
// (db::PalEvent) or rejects it; the outbox consumer moves a rejected file into "unsupported" (a
// newer schema) or "dead-letter" (anything else).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "db/ledger_types.h"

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

// Decodes one file's content as Go's encoding/json would into the event record (keys matched
// exactly, else ignoring letter case, the last of repeated keys winning, unknown keys ignored,
// null leaving a field empty, invalid UTF-8 inside a text read as U+FFFD), trims its texts (the
// only place they are trimmed), defaults the payload, keeps the whole text as raw_json and
// checks it. The event time is left to the consumer (db::PalEvent::event_time). The first
// failing check decides: a schema version above 1 gives UnsupportedSchemaVersionError,
// anything else an error wrapping kInvalidEnvelope ("invalid Quento envelope: eventId is
// required").
Result<db::PalEvent> ParseEnvelope(std::string_view data);

}  // namespace vesk::quento
