#include "script/state_tokens.h"

#include "script/server_state.h"

namespace vesk::script {
namespace {

using enum GlobalStateToken;

// The names come from the one list the run-time values read; only the kinds are added here.
constexpr ServerStateToken Token(GlobalStateToken token, std::string_view kind) {
  return {GlobalStateTokenName(token), kind};
}

constexpr ServerStateToken kTokens[] = {
    Token(kCurrentTime, "string"),     Token(kCurrentDate, "string"),
    Token(kCurrentDatetime, "string"), Token(kDay, "number"),
    Token(kWeekday, "string"),         Token(kHour, "number"),
    Token(kMinute, "number"),          Token(kUptime, "string"),
    Token(kUptimeSeconds, "number"),   Token(kServerStartedAt, "string"),
    Token(kServerStoppedAt, "string"), Token(kGsStatus, "string"),
    Token(kGameServerName, "string"),  Token(kPlayersOnline, "number"),
    Token(kPlayersMax, "number"),      Token(kPlayers, "array"),
    Token(kBackup, "object"),          Token(kConfig, "object"),
};
static_assert(std::size(kTokens) == std::size(kGlobalStateTokenNames));

// Each row in the enum's order, so the index of a token is its enum value.
constexpr bool InEnumOrder() {
  for (size_t i = 0; i < std::size(kTokens); ++i)
    if (kTokens[i].name != kGlobalStateTokenNames[i]) return false;
  return true;
}
static_assert(InEnumOrder());

}  // namespace

std::span<const ServerStateToken> ServerStateTokens() { return kTokens; }

}  // namespace vesk::script
