/*
 * Writes a stored event snapshot as JSON and makes the one-line summary shown for it.
 * SummarizeSnapshot first asks TypedSummary, which picks a wording by event type and fills it from
 * the tokens; an empty answer means there is no such wording or a needed token is blank, and sends
 * it on to the raw line and then the type key.
 */
#include "eventing/snapshots.h"

#include <fmt/format.h>

#include "base/json_writer.h"
#include "base/text.h"

namespace vesk::eventing {

using script::FlatTokenMap;

namespace {

// A token's text; a missing token reads as the empty text.
std::string_view Token(const FlatTokenMap& tokens, const std::string& name) {
  // The view points into the map's own string, so it is valid only while tokens lives and stays
  // unchanged.
  auto it = tokens.find(name);
  return it == tokens.end() ? std::string_view() : std::string_view(it->second);
}

std::string_view TrimmedToken(const FlatTokenMap& tokens, const std::string& name) {
  return TrimSpace(Token(tokens, name));
}

struct PlayerVerb {
  std::string_view key;
  std::string_view verb;
};
// A new row is enough to give another player event a summary of the form "name verb".
constexpr PlayerVerb kPlayerVerbs[] = {
    {"player.join", "joined"},
    {"player.death", "died"},
    {"player.leave", "left"},
    {"player.respawn", "respawned"},
};

// The summary of the types that have one; empty when the tokens it needs are missing.
std::string TypedSummary(std::string_view key, const FlatTokenMap& tokens) {
  const std::string_view name = TrimmedToken(tokens, "$player.name");
  if (key == "mod.ready") {
    const std::string_view session = TrimmedToken(tokens, "$producer_session_id");
    return session.empty() ? std::string() : fmt::format("Producer {} ready", session);
  }
  if (key == "player.chat") {
    // Trimming only decides whether the message is blank; the text shown keeps its outer spaces,
    // unlike the Discord content below.
    if (name.empty() || TrimmedToken(tokens, "$chat_content").empty()) return {};
    return fmt::format("{}: {}", name, Token(tokens, "$chat_content"));
  }
  for (const PlayerVerb& row : kPlayerVerbs) {
    // Returns on the first matching key even without a name, and the empty result then selects the
    // raw line.
    if (key == row.key) return name.empty() ? std::string() : fmt::format("{} {}", name, row.verb);
  }
  if (key == "transport.backpressure") {
    const std::string_view count = TrimmedToken(tokens, "$pending_count");
    return count.empty() ? std::string() : fmt::format("Backpressure pending count {}", count);
  }
  if (key == "discord.message_received") {
    const std::string_view author = TrimmedToken(tokens, "$discord_author_name");
    const std::string_view content = TrimmedToken(tokens, "$chat_content");
    if (author.empty() || content.empty()) return {};
    // Cut to whole characters, so that the list never shows half a character.
    std::string shown(content);
    // Exactly 50 bytes are shown whole; from 51 on the text is cut and the dots come on top of the
    // limit.
    if (content.size() > kSnapshotSummaryContentBytes) {
      shown = std::string(CutAtRuneBoundary(content, kSnapshotSummaryContentBytes)) + "...";
    }
    const std::string_view channel = TrimmedToken(tokens, "$discord_channel_name");
    // A missing channel only drops the "in" part, giving "Discord Bob: hi", while a missing author
    // or content drops the whole summary.
    return channel.empty() ? fmt::format("Discord {}: {}", author, shown)
                           : fmt::format("Discord {} in {}: {}", author, channel, shown);
  }
  return {};
}

}  // namespace

void WriteJSON(JSONWriter& w, const SnapshotView& view) {
  w.BeginObject();
  w.Field("id", view.id)
      .Field("eventTypeKey", view.event_type_key)
      .Field("occurredAt", ToTS(view.occurred_at))
      .Field("capturedAt", ToTS(view.captured_at))
      .Field("source", view.source)
      .Field("rawLine", view.raw_line);
  w.Key("tokens").BeginObject();
  for (const auto& [name, value] : view.tokens) w.Field(name, value);  // std::map: byte order
  w.EndObject();
  w.Field("summary", view.summary);
  w.EndObject();
}

std::string SummarizeSnapshot(std::string_view event_type_key, std::string_view raw_line,
                              const FlatTokenMap& tokens) {
  std::string summary = TypedSummary(event_type_key, tokens);
  if (!summary.empty()) return summary;
  // Only a truly empty raw line gives way to the key; one made of spaces is returned as it is.
  return std::string(raw_line.empty() ? event_type_key : raw_line);
}

}  // namespace vesk::eventing
