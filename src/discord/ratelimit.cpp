#include "discord/ratelimit.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace vesk::discord {
namespace {

std::chrono::nanoseconds Seconds(double s) {
  if (!(s > 0)) return std::chrono::nanoseconds(0);
  if (s > 86400.0 * 365) s = 86400.0 * 365;
  return std::chrono::nanoseconds(static_cast<int64_t>(std::ceil(s * 1e9)));
}

std::string SecondsText(std::chrono::nanoseconds d) {
  return fmt::format("{:.3f}s", std::chrono::duration<double>(d).count());
}

}  // namespace

std::string MajorID(std::string_view route_key) {
  for (std::string_view prefix : {"/channels/", "/guilds/", "/webhooks/"}) {
    size_t at = route_key.find(prefix);
    if (at == std::string_view::npos) continue;
    std::string_view rest = route_key.substr(at + prefix.size());
    return std::string(rest.substr(0, rest.find('/')));
  }
  return "";
}

std::string RateLimiter::BucketIdLocked(const std::string& route_key) const {
  auto it = route_bucket_.find(route_key);
  if (it == route_bucket_.end()) return "route:" + route_key;
  return "bucket:" + it->second + ":" + MajorID(route_key);
}

Status RateLimiter::Acquire(const ContextPtr& ctx, const std::string& route_key) {
  for (;;) {
    if (ctx) VESK_RETURN_IF_ERROR(ctx->Check());
    SteadyTime until{};
    bool global = false;
    {
      std::lock_guard lock(mu_);
      const SteadyTime now = clock_->SteadyNow();
      if (global_until_ > now) {
        until = global_until_;
        global = true;
      } else {
        Bucket& b = buckets_[BucketIdLocked(route_key)];
        // An opened window waits for its first answer while a request of it is on its way:
        // Discord's window starts when Discord counts that request, which may be well after
        // this side opened it. Once none is, a window whose answers never came (transport
        // failures) ends the longest wait after the last one was given up, so the bucket cannot
        // stay closed.
        const bool awaiting = b.awaiting_reset && (b.in_flight > 0 || now < b.opened + max_wait_);
        if (b.known && b.reset <= now && !awaiting) {
          // A new window: the announced limit, or one request to learn the next state.
          b.remaining = b.limit.value_or(1);
          b.known = b.limit.has_value();
          b.awaiting_reset = b.known;
          b.opened = now;
          b.in_flight = 0;
        }
        if (!b.known || b.remaining > 0) {
          if (b.known) --b.remaining;
          if (b.awaiting_reset) ++b.in_flight;
          return {};
        }
        // The window's slots are taken and its reset not known yet: wait for an answer.
        constexpr auto kLookAgain = std::chrono::milliseconds(20);
        if (!awaiting) {
          until = b.reset;
        } else if (b.in_flight > 0) {
          until = now + kLookAgain;
        } else {
          until = std::min(b.opened + max_wait_, now + kLookAgain);
        }
      }
    }
    const auto wait = until - clock_->SteadyNow();
    bool within_deadline = true;
    if (ctx) {
      if (auto d = ctx->DeadlineOn(*clock_); d && *d < until) within_deadline = false;
    }
    if (wait > max_wait_ || !within_deadline) {
      return Fail(Errorf("rate limited (429): {} resets in {}; request not sent",
                         global ? "the global limit" : "the route's bucket", SecondsText(wait))
                      .AlsoIs(kRateLimitRefused));
    }
    if (ctx) {
      if (!ctx->SleepFor(wait)) VESK_RETURN_IF_ERROR(ctx->Check());
    } else {
      (void)clock_->SleepUntil(std::stop_token{}, until);
    }
  }
}

void RateLimiter::Update(const std::string& route_key, long status,
                         const RateLimitHeaders& headers) {
  std::lock_guard lock(mu_);
  const SteadyTime now = clock_->SteadyNow();
  if (!headers.bucket.empty()) route_bucket_[route_key] = headers.bucket;
  if (status == 429) {
    const auto hold = Seconds(headers.retry_after.value_or(headers.reset_after.value_or(1.0)));
    if (headers.global) {
      global_until_ = std::max(global_until_, now + hold);
      EndUnansweredLocked(route_key);
      return;
    }
    Bucket& b = buckets_[BucketIdLocked(route_key)];
    if (headers.limit) b.limit = headers.limit;
    b.known = true;
    b.awaiting_reset = false;
    b.in_flight = 0;
    b.remaining = 0;
    b.reset = std::max(b.reset, now + hold);
    return;
  }
  if (!headers.remaining || !headers.reset_after) {
    // An answer that tells nothing of the window ends its request like a failure would.
    EndUnansweredLocked(route_key);
    return;
  }
  Bucket& b = buckets_[BucketIdLocked(route_key)];
  if (headers.limit) b.limit = headers.limit;
  b.known = true;
  // Answers may arrive out of order: the smaller count is the later state of the window.
  const SteadyTime reset = now + Seconds(*headers.reset_after);
  if (b.awaiting_reset) {
    // The first answer of a window opened here: slots given out since count already.
    b.awaiting_reset = false;
    b.in_flight = 0;
    b.remaining = std::min(b.remaining, *headers.remaining);
  } else if (b.reset <= now || reset > b.reset + std::chrono::milliseconds(500)) {
    b.remaining = *headers.remaining;
  } else {
    b.remaining = std::min(b.remaining, *headers.remaining);
  }
  b.reset = reset;
}

void RateLimiter::Unanswered(const std::string& route_key) {
  std::lock_guard lock(mu_);
  EndUnansweredLocked(route_key);
}

void RateLimiter::EndUnansweredLocked(const std::string& route_key) {
  auto it = buckets_.find(BucketIdLocked(route_key));
  if (it == buckets_.end() || !it->second.awaiting_reset) return;
  Bucket& b = it->second;
  if (b.in_flight > 0) --b.in_flight;
  b.opened = std::max(b.opened, clock_->SteadyNow());
}

}  // namespace vesk::discord
