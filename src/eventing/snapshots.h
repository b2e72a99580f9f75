// Event snapshots as the companion client lists them: each stored copy of a dispatched event
// with its tokens and a one-line summary made when the list is read (never stored).
#pragma once

#include <string>
#include <string_view>

#include "base/time.h"
#include "eventing/candidate.h"

namespace vesk {
class JSONWriter;
}  // namespace vesk

namespace vesk::eventing {

// One snapshot; JSON keys in field order, all always written.
struct SnapshotView {
  std::string id;                // "id"
  std::string event_type_key;    // "eventTypeKey"
  Time occurred_at = kZeroTime;  // "occurredAt"
  Time captured_at = kZeroTime;  // "capturedAt"
  std::string source;            // "source": "quento_dispatch", "discord"
  std::string raw_line;          // "rawLine"
  script::FlatTokenMap tokens;   // "tokens": an object, keys in byte order
  std::string summary;           // "summary"

  bool operator==(const SnapshotView&) const = default;
};

void WriteJSON(JSONWriter& w, const SnapshotView& view);

// Discord message content longer than this many bytes is cut (to whole characters) in a
// summary and followed by "...".
inline constexpr size_t kSnapshotSummaryContentBytes = 50;

// One line for a list of snapshots, by event type: "Ann joined", "Ann: hello", "Producer ps-1
// ready", "Discord Bob in #general: hi"; the raw line when the tokens it needs are missing,
// else the event type key.
std::string SummarizeSnapshot(std::string_view event_type_key, std::string_view raw_line,
                              const script::FlatTokenMap& tokens);

}  // namespace vesk::eventing
