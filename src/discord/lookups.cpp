// The cached yes/no look-ups about the configured guild.
#include <algorithm>

#include "base/text.h"
#include "discord/manager.h"
#include "discord/operations.h"
#include "discord/rest.h"

namespace vesk::discord {

// Creates the cache on first use. Later calls find it under the shared lock, so concurrent
// look-ups do not block each other here.
LookupCache& Manager::Cache() {
  {
    std::shared_lock lock(mu_);
    if (lookup_cache_) return *lookup_cache_;
  }
  std::unique_lock lock(mu_);
  // Tested again because another thread may have created the cache between the two locks;
  // replacing it would destroy the object that thread already holds by reference.
  if (!lookup_cache_) lookup_cache_ = std::make_shared<LookupCache>(options_.clock);
  return *lookup_cache_;
}

// Gathers what each look-up needs before it reaches the cache, so without an active session even a
// fresh cached answer is not returned. A guild id of only whitespace counts as none.
Result<Manager::GuildTarget> Manager::GuildTargetOf() const {
  VESK_ASSIGN_OR_RETURN(std::shared_ptr<Session> session, ActiveSession());
  std::string guild_id = GuildID();
  if (TrimSpace(guild_id).empty()) return Fail(Error("discord: no guild is configured"));
  return GuildTarget{std::move(session), std::move(guild_id)};
}

namespace {

// A member answer: a 404 means "not a member", any other failure is translated.
Result<bool> MemberAnswer(const Result<Member>& member, const std::string* role_id) {
  if (!member) {
    if (internal::IsDiscordNotFound(member.error())) return false;
    return Fail(internal::TranslateError(member.error()));
  }
  // A null role_id asks about membership alone; otherwise the member must also carry that role. A
  // user outside the guild was already answered with false above.
  if (role_id == nullptr) return true;
  return std::find(member->roles.begin(), member->roles.end(), *role_id) != member->roles.end();
}

}  // namespace

Result<bool> Manager::UserInGuild(const ContextPtr& ctx, const std::string& user_id) {
  VESK_ASSIGN_OR_RETURN(GuildTarget t, GuildTargetOf());
  VESK_RETURN_IF_ERROR(internal::ValidateSnowflake("user_id", user_id));
  // The prefix and guild id keep answers apart: user 7 in guild 5 is "member:5:7", and a changed
  // guild never reads the old one's answers. A false is cached like a true, so someone who just
  // joined can stay absent until the entry expires.
  return Cache().Lookup("member:" + t.guild_id + ":" + user_id, [&]() -> Result<bool> {
    return MemberAnswer(t.session->Rest().GetGuildMember(ctx, t.guild_id, user_id), nullptr);
  });
}

Result<bool> Manager::UserHasRole(const ContextPtr& ctx, const std::string& user_id,
                                  const std::string& role_id) {
  VESK_ASSIGN_OR_RETURN(GuildTarget t, GuildTargetOf());
  VESK_RETURN_IF_ERROR(internal::ValidateSnowflake("user_id", user_id));
  VESK_RETURN_IF_ERROR(internal::ValidateSnowflake("role_id", role_id));
  return Cache().Lookup(
      "role:" + t.guild_id + ":" + user_id + ":" + role_id, [&]() -> Result<bool> {
        return MemberAnswer(t.session->Rest().GetGuildMember(ctx, t.guild_id, user_id), &role_id);
      });
}

Result<bool> Manager::RoleExists(const ContextPtr& ctx, const std::string& role_id) {
  VESK_ASSIGN_OR_RETURN(GuildTarget t, GuildTargetOf());
  VESK_RETURN_IF_ERROR(internal::ValidateSnowflake("role_id", role_id));
  return Cache().Lookup("roleexists:" + t.guild_id + ":" + role_id, [&]() -> Result<bool> {
    auto roles = t.session->Rest().GetGuildRoles(ctx, t.guild_id);
    // A missing role shows as absence from a successful list, so here even a 404 is an error and
    // not a false.
    if (!roles) return Fail(internal::TranslateError(roles.error()));
    return std::any_of(roles->begin(), roles->end(),
                       [&](const Role& r) { return r.id == role_id; });
  });
}

Result<bool> Manager::ChannelExists(const ContextPtr& ctx, const std::string& channel) {
  VESK_ASSIGN_OR_RETURN(GuildTarget t, GuildTargetOf());
  auto channel_id = ResolveChannelID(channel);
  if (!channel_id) return false;  // an unknown or unhealthy key: nothing to ask
  return Cache().Lookup("channel:" + t.guild_id + ":" + *channel_id, [&]() -> Result<bool> {
    auto c = t.session->Rest().GetChannel(ctx, *channel_id);
    if (!c) {
      if (internal::IsDiscordNotFound(c.error())) return false;
      return Fail(internal::TranslateError(c.error()));
    }
    // A channel that exists in another guild counts as absent. GuildTargetOf refuses a blank guild
    // id, so a channel without a guild cannot match either.
    return c->guild_id == t.guild_id;
  });
}

}  // namespace vesk::discord
