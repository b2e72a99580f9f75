// Client of the game's HTTP API on 127.0.0.1 (JSON bodies, Basic authentication with the
// admin password): server information and metrics, the live player list, kick, ban, unban and
// world save. It keeps no state between calls; callers build one from the current settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "base/time.h"

namespace vesk::palworld {

struct ManagedSettingsValues;

inline const ErrorKind kRestUnavailable{"palworld rest api unavailable"};
inline const ErrorKind kRestRequestFailed{"palworld rest api request failed"};
inline const ErrorKind kRestAuthorizationFailed{"palworld rest api authorization failed"};
inline const ErrorKind kLivePlayerNotFound{"live player not found"};

inline constexpr std::string_view kRestUserAgent = "VESK-Server/0.2.0";

// One connected player as the management API shows it.
struct LivePlayer {
  std::string name;
  std::string player_id;
  std::string user_id;
  std::string ip;  // left out of the JSON form when empty
  std::optional<double> ping;
  std::optional<int64_t> level;
  std::optional<double> location_x;
  std::optional<double> location_y;
  bool is_online = false;

  void WriteJSON(JSONWriter& w) const;
  bool operator==(const LivePlayer&) const = default;
};

struct DashboardStatus {
  int64_t uptime_seconds = 0;
  int64_t players_online = 0;
  int64_t max_players = 0;
  int64_t fps = 0;
  std::optional<double> frame_time_ms;  // left out of the JSON form when absent

  void WriteJSON(JSONWriter& w) const;
  bool operator==(const DashboardStatus&) const = default;
};

struct ServerStatusResponse {
  std::string version;
  std::string server_name;
  std::string description;
  DashboardStatus dashboard;

  void WriteJSON(JSONWriter& w) const;
  bool operator==(const ServerStatusResponse&) const = default;
};

// The most players one answer is read into. A game holds 32 players (its settings allow a few
// more), so a thousand is far past any real list, and small enough that the list, what the
// roster stores of it and the answer built from it stay a few megabytes.
inline constexpr size_t kMaxListedPlayers = 1000;

class RESTClient {
 public:
  // The overall limit of one request: connection, headers and body.
  static constexpr Duration kDefaultTimeout = std::chrono::seconds(5);

  // NewRESTClient: the base address trimmed and stripped of every trailing "/"; the password
  // kept exactly as given.
  RESTClient(std::string_view base_url, std::string admin_password,
             Duration timeout = kDefaultTimeout);
  // The client for the local game on `port`.
  static RESTClient ForLocalPort(int64_t port, std::string admin_password,
                                 Duration timeout = kDefaultTimeout);

  const std::string& base_url() const { return base_url_; }
  const std::string& admin_password() const { return admin_password_; }

  // Information, then metrics; on any failure `out` is reset to its zero value.
  Status ServerStatus(const ContextPtr& ctx, ServerStatusResponse* out) const;
  // The game's live list, at most kMaxListedPlayers of it; how many more the answer held goes to
  // `left_out` when given (and to the console).
  Result<std::vector<LivePlayer>> ListPlayers(const ContextPtr& ctx,
                                              uint64_t* left_out = nullptr) const;
  // Addressed by the game's player id, translated to the user id through the live list.
  Status KickPlayer(const ContextPtr& ctx, std::string_view player_id,
                    std::string_view message) const;
  Status BanPlayer(const ContextPtr& ctx, std::string_view user_id, std::string_view message) const;
  Status UnbanPlayer(const ContextPtr& ctx, std::string_view user_id) const;
  Status SaveWorld(const ContextPtr& ctx) const;

  // The one request routine. `body` is an encoded JSON document or null for none; `result`
  // receives the answer body of a 2xx answer when wanted (left alone when the body is empty).
  Status Do(const ContextPtr& ctx, std::string_view method, std::string_view path,
            const std::string* body, std::string* result) const;

 private:
  std::string base_url_;
  std::string admin_password_;
  Duration timeout_;
};

// The client for `base_url` (trimmed, every trailing "/" removed) with the password as given
// and the 5-second limit per request.
inline RESTClient NewRESTClient(std::string_view base_url, std::string admin_password) {
  return RESTClient(base_url, std::move(admin_password));
}

// "palworld rest api unavailable: <reason>" when the settings' readiness rule refuses;
// else the client for 127.0.0.1:<RESTAPIPort> with the admin password as stored.
Result<RESTClient> RESTClientFromSettings(const ManagedSettingsValues& settings);

}  // namespace vesk::palworld
