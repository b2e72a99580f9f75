/*
 * Keeps the table of server-state tokens with the type of each value and hands it out as a view of
 * static storage, valid for the whole program.
 */
#include "script/script_state_tokens.h"

namespace vesk::eventing {
namespace {

constexpr ServerStateToken kTokens[] = {
    {"$current_time", "string"},
    {"$current_date", "string"},
    {"$current_datetime", "string"},
    {"$day", "number"},
    {"$weekday", "string"},
    {"$hour", "number"},
    {"$minute", "number"},
    {"$uptime", "string"},
    {"$uptime_seconds", "number"},
    {"$server_started_at", "string"},
    {"$server_stopped_at", "string"},
    {"$gs_status", "string"},
    {"$game_server_name", "string"},
    {"$players_online", "number"},
    {"$players_max", "number"},
    {"$players", "array"},
    {"$backup", "object"},
    {"$config", "object"},
};
// Adding or removing a token means changing this count too.
static_assert(std::size(kTokens) == 18);

}  // namespace

std::span<const ServerStateToken> ServerStateTokens() { return kTokens; }

}  // namespace vesk::eventing
