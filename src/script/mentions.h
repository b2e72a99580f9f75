// Discord mention grants: merging the grants that script values carry, and the Discord id test
// of the mention built-ins. Mention markup in script text is inert unless a grant made by a
// mention built-in travels with it to the send.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "script/discord_mention_grant.h"
#include "script/value.h"

namespace vesk::script {

// The entries of `first` and then of `second`, each trimmed, blank ones and repeats (exact
// text) dropped, in first-seen order.
std::vector<std::string> MergeMentionIDs(std::span<const std::string> first,
                                         std::span<const std::string> second);

// Both id lists merged with MergeMentionIDs, first before second; the flags or-ed.
DiscordMentionGrant MergeDiscordMentionGrants(const DiscordMentionGrant& first,
                                              const DiscordMentionGrant& second);

// The merge, in list order, of the grants the values carry; the empty grant when none does.
DiscordMentionGrant CollectMentionGrants(std::span<const ScriptValue> values);

// 17 to 20 ASCII digits after trimming.
bool IsDiscordSnowflake(std::string_view text);

}  // namespace vesk::script
