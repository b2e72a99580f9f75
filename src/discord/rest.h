// Discord's REST API over base's HTTP client: the bot's authorization on every request,
// percent-encoded path segments, a time limit, Discord's rate limits, and failures that read
// "HTTP <status> <reason>, <body>" (the status kept in a RestError payload) or, for transport
// failures, the platform's lower-case texts ("dial tcp 127.0.0.1:9: connect: connection
// refused").
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "discord/ratelimit.h"
#include "discord/types.h"

namespace vesk {
class HttpClient;
}

namespace vesk::discord {

// Discord asks bots to name themselves as "DiscordBot (<url>, <version>)".
inline constexpr std::string_view kUserAgent =
    "DiscordBot (https://vesk.invalid/vesk-server, 0.2.0)";

struct RestOptions {
  std::string api_url;  // the base address, e.g. "https://discord.com/api/v10"
  // Trust anchors (PEM) used instead of the system's, for tests; empty: the system's.
  std::string ca_pem;
  std::chrono::milliseconds timeout{15000};  // one request: connection, headers and body
  // Longest wait for a rate-limit reset before a request is refused unsent.
  std::chrono::milliseconds max_rate_limit_wait{5000};
  // The rate limiter's clock; null: the real clock.
  std::shared_ptr<Clock> clock;
};

// The payload of a failure that Discord answered (errors.As on the request error).
struct RestError {
  long status = 0;          // 404
  std::string status_text;  // "404 Not Found"
  std::string body;         // the answer as received
  int64_t code = 0;         // Discord's JSON error code, 0 when the body has none
  std::string message;      // Discord's JSON error message
};

// One request target: the method, a path template whose "{...}" placeholders are filled
// from `args` in order (each value percent-encoded as one segment), e.g.
// {"GET", "/guilds/{guild.id}", {"1234"}}.
struct Route {
  std::string method;
  std::string tmpl;
  std::vector<std::string> args;
};
// The path with the values in place.
std::string RoutePath(const Route& route);
// The rate-limit key: the method and the template with only the major ids ({channel.id},
// {guild.id}, {webhook.id}) filled in.
std::string RouteKey(const Route& route);
// Percent-encodes every byte outside A-Z a-z 0-9 "-._~".
std::string EscapePathSegment(std::string_view segment);

class RestClient {
 public:
  // `authorization`: the whole header value ("Bot <token>"); it is never written anywhere
  // else. The base address must have passed APIEndpoint.
  RestClient(std::string authorization, RestOptions options);
  ~RestClient();
  RestClient(const RestClient&) = delete;
  RestClient& operator=(const RestClient&) = delete;

  // Sends one request; `json_body` (when given) as application/json. Answers the body of a
  // 2xx answer.
  Result<std::string> Request(const ContextPtr& ctx, const Route& route,
                              const std::string* json_body = nullptr);

  Result<Guild> GetGuild(const ContextPtr& ctx, std::string_view guild_id);
  Result<Channel> GetChannel(const ContextPtr& ctx, std::string_view channel_id);
  Result<Member> GetGuildMember(const ContextPtr& ctx, std::string_view guild_id,
                                std::string_view user_id);
  Result<std::vector<Role>> GetGuildRoles(const ContextPtr& ctx, std::string_view guild_id);

  // Message routes; the ids go into the path as given (each segment percent-encoded).
  // Sends answer the new message's id, StartThread the thread's.
  Result<std::string> SendMessage(const ContextPtr& ctx, std::string_view channel_id,
                                  const MessageSend& message);
  Status EditMessage(const ContextPtr& ctx, std::string_view channel_id,
                     std::string_view message_id, const MessageEdit& edit);
  Status DeleteMessage(const ContextPtr& ctx, std::string_view channel_id,
                       std::string_view message_id);
  // `emoji`: a Unicode emoji or "name:id" of a custom one, percent-encoded as UTF-8.
  Status AddReaction(const ContextPtr& ctx, std::string_view channel_id,
                     std::string_view message_id, std::string_view emoji);
  Status PinMessage(const ContextPtr& ctx, std::string_view channel_id,
                    std::string_view message_id);
  Status UnpinMessage(const ContextPtr& ctx, std::string_view channel_id,
                      std::string_view message_id);
  Result<std::string> StartThread(const ContextPtr& ctx, std::string_view channel_id,
                                  std::string_view message_id, std::string_view name,
                                  int auto_archive_minutes);

 private:
  const std::string authorization_;
  const RestOptions options_;
  RateLimiter limiter_;
  // Keeps a few transfer handles between requests, so that their connections to Discord are
  // reused.
  const std::unique_ptr<HttpClient> http_;
};

}  // namespace vesk::discord
