// Discord's REST rate limits as its answers announce them: per bucket (the bucket hash the
// answer names, together with the route's major id) and global. A request to an exhausted
// bucket waits for the reset when that comes soon enough, else it is refused without being
// sent, so the bot never provokes a 429 it could have foreseen.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace vesk::discord {

// What the limiter reads from one answer.
struct RateLimitHeaders {
  std::string bucket;                 // X-RateLimit-Bucket
  std::optional<int64_t> limit;       // X-RateLimit-Limit
  std::optional<int64_t> remaining;   // X-RateLimit-Remaining
  std::optional<double> reset_after;  // X-RateLimit-Reset-After, seconds
  bool global = false;                // X-RateLimit-Global, or "global" in a 429 body
  std::optional<double> retry_after;  // of a 429: the body's "retry_after", else Retry-After
};

// The identity of a request the limiter refused to send (its text holds "429").
inline const ErrorKind kRateLimitRefused{"discord rate limit: request not sent"};

class RateLimiter {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // The windows are read on `clock` (null: the real clock).
  explicit RateLimiter(std::chrono::milliseconds max_wait = std::chrono::seconds(5),
                       std::shared_ptr<Clock> clock = nullptr)
      : max_wait_(max_wait), clock_(clock ? std::move(clock) : SystemClock::Instance()) {}

  // Takes one request slot of the route's bucket (`route_key`: the method and the route with
  // its major id). Waits for a reset that comes within the limit and before the context's
  // deadline; otherwise fails with a text holding "429" and nothing is sent. A context that
  // ends while waiting gives its own error.
  Status Acquire(const ContextPtr& ctx, const std::string& route_key);

  // Records an answer to a request of `route_key` with HTTP `status`.
  void Update(const std::string& route_key, long status, const RateLimitHeaders& headers);
  // Records a request of `route_key` that got a slot and then no answer (a transport failure,
  // a timeout, its context ended). Discord may have counted it as late as now.
  void Unanswered(const std::string& route_key);

 private:
  struct Bucket {
    std::optional<int64_t> limit;
    int64_t remaining = 1;  // slots left until `reset`; only counts once `known`
    bool known = false;
    SteadyTime reset{};
    // A window this side opened when the last one ended: its slots are being used, and the
    // first answer tells its reset (and never raises the count of slots left).
    bool awaiting_reset = false;
    // When the window was opened, or its last unanswered request given up on: with no answer
    // in flight the window is taken to end the longest wait after it.
    SteadyTime opened{};
    int in_flight = 0;  // slots of the awaiting window given out and not yet answered or failed
  };
  // The bucket of a route: the announced hash with the route's major id, else the route.
  std::string BucketIdLocked(const std::string& route_key) const;
  // One request of an awaiting window ended without telling its reset.
  void EndUnansweredLocked(const std::string& route_key);

  const std::chrono::milliseconds max_wait_;
  const std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  std::map<std::string, std::string> route_bucket_;  // route key -> bucket hash; guarded by mu_
  std::map<std::string, Bucket> buckets_;            // guarded by mu_
  SteadyTime global_until_{};                        // guarded by mu_
};

// The major id of a route key ("GET /channels/123/messages" -> "123"): the value after
// "/channels/", "/guilds/" or "/webhooks/", empty when there is none.
std::string MajorID(std::string_view route_key);

}  // namespace vesk::discord
