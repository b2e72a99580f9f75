#include "eventing/catalog.h"

namespace vesk::eventing {

std::vector<TokenDefinition> GlobalStateTokens() {
  return {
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
}

}  // namespace vesk::eventing
