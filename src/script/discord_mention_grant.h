// The Discord mention permission that travels with a script string made by the mention
// built-ins: which users and roles, @everyone/@here, and the replied-to user a message built
// from that string may ping.
#pragma once

#include <string>
#include <vector>

namespace vesk::script {

struct DiscordMentionGrant {
  std::vector<std::string> user_ids;
  std::vector<std::string> role_ids;
  bool everyone = false;
  bool replied_user = false;

  // Nothing granted: such a grant is never attached to a value.
  bool IsEmpty() const {
    return user_ids.empty() && role_ids.empty() && !everyone && !replied_user;
  }
  bool operator==(const DiscordMentionGrant&) const = default;
};

}  // namespace vesk::script
