/*
 * Builds one list of mention ids, or one grant, out of several. Ids are trimmed and checked
 * against what the output already holds, so one pass drops repeats within an input and across
 * both. Grants carried by script values are folded left to right from an empty one, and a flag
 * once on stays on.
 */
#include "script/mentions.h"

#include "base/ids.h"
#include "base/text.h"

namespace vesk::script {
namespace {

void AppendIDs(std::span<const std::string> ids, std::vector<std::string>& out) {
  for (const std::string& id : ids) {
    std::string_view trimmed = TrimSpace(id);
    if (trimmed.empty()) continue;
    bool seen = false;
    // The scan keeps first-seen order: {"7", " 8"} followed by {"8 ", "9"} gives 7, 8, 9.
    for (const std::string& taken : out) seen = seen || taken == trimmed;
    if (!seen) out.emplace_back(trimmed);
  }
}

}  // namespace

std::vector<std::string> MergeMentionIDs(std::span<const std::string> first,
                                         std::span<const std::string> second) {
  std::vector<std::string> out;
  AppendIDs(first, out);
  AppendIDs(second, out);
  return out;
}

DiscordMentionGrant MergeDiscordMentionGrants(const DiscordMentionGrant& first,
                                              const DiscordMentionGrant& second) {
  DiscordMentionGrant out;
  out.user_ids = MergeMentionIDs(first.user_ids, second.user_ids);
  out.role_ids = MergeMentionIDs(first.role_ids, second.role_ids);
  out.everyone = first.everyone || second.everyone;
  out.replied_user = first.replied_user || second.replied_user;
  return out;
}

DiscordMentionGrant CollectMentionGrants(std::span<const ScriptValue> values) {
  DiscordMentionGrant out;
  for (const ScriptValue& value : values) {
    if (const DiscordMentionGrant* grant = value.Mentions()) {
      // The merge fills its own local, so `out` can be both input and target.
      out = MergeDiscordMentionGrants(out, *grant);
    }
  }
  return out;
}

bool IsDiscordSnowflake(std::string_view text) { return IsDiscordID(TrimSpace(text)); }

}  // namespace vesk::script
