#include "script/rcon.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"

namespace vesk::script {
namespace {

Error TimeoutNotPositive() { return Error("timeout must be greater than zero"); }

Error TimeoutTooLong() { return Errorf("timeout must not exceed {}s", kMaxRCONTimeout.count()); }

}  // namespace

Result<std::string> NormalizeRCONCommand(std::string_view command) {
  std::string_view t = TrimSpace(command);
  if (t.empty()) return Failf("a server command is required");
  if (t.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return Failf("server commands cannot contain line breaks or null characters");
  }
  return std::string(t);
}

Result<Duration> ClampRCONTimeout(Duration timeout) {
  if (timeout <= Duration::zero()) return Fail(TimeoutNotPositive());
  if (timeout > kMaxRCONTimeout) return Fail(TimeoutTooLong());
  return timeout;
}

Result<Duration> ParseRCONTimeout(const ScriptValue& value) {
  if (value.IsNull()) return Duration(kDefaultRCONTimeout);
  if (value.IsNumber()) {
    // Range first: NaN, infinities and counts past the int64 nanosecond range never reach the
    // conversion.
    double seconds = value.Number();
    if (std::isnan(seconds) || seconds <= 0) return Fail(TimeoutNotPositive());
    double nanos = seconds * 1e9;
    if (nanos >= 9223372036854775808.0) return Fail(TimeoutTooLong());
    return ClampRCONTimeout(Duration(static_cast<int64_t>(nanos)));
  }
  std::string text = value.String();
  std::string_view t = TrimSpace(text);
  if (t.empty()) return Duration(kDefaultRCONTimeout);
  Result<Duration> parsed = ParseDuration(t);
  if (!parsed) {
    // Quoted as a display keeps it: a text of any size is refused with a short message.
    return Failf("invalid timeout {}; use values like 500ms, 1s, or 3s", GoQuote(DisplayText(t)));
  }
  return ClampRCONTimeout(*parsed);
}

std::string PreviewRCONResponse(std::string_view command) {
  std::string_view t = TrimSpace(command);
  if (t.empty()) return "[preview rcon response]";
  std::string out = "[preview rcon response for ";
  out += t;
  out += ']';
  return out;
}

TruncatedRCONResponse TruncateRCONResponse(std::string_view reply) {
  TruncatedRCONResponse out;
  size_t taken = 0;
  size_t bytes = 0;
  size_t start = 0;
  while (start <= reply.size()) {
    size_t end = reply.find('\n', start);
    if (end == std::string_view::npos) end = reply.size();
    std::string_view line = reply.substr(start, end - start);
    start = end + 1;
    // A CR before the LF belongs to the line break; trimming removes it like other space.
    std::string_view trimmed = TrimSpace(line);
    if (trimmed.empty()) continue;
    bytes += trimmed.size();
    if (taken == kMaxRCONResponseLines || bytes > kMaxRCONResponseBytes) {
      out.truncated = true;
      break;
    }
    if (taken > 0) out.text += '\n';
    out.text += trimmed;
    ++taken;
  }
  return out;
}

RCONRateLimiter::RCONRateLimiter(double tokens, double rate, double burst, SteadyClockFn now)
    : tokens_(tokens), rate_(rate), burst_(burst), now_(std::move(now)) {}

SteadyTime RCONRateLimiter::CurrentTime() const {
  return now_ ? now_() : SystemClock::Instance()->SteadyNow();
}

bool RCONRateLimiter::Allow() {
  // The clock is read outside the lock; a reading older than the last refill (another thread
  // took its time later but locked first) adds nothing.
  SteadyTime now = CurrentTime();
  std::lock_guard lock(mu_);
  if (!last_) last_ = now;
  if (now > *last_) {
    double elapsed = std::chrono::duration<double>(now - *last_).count();
    tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
    last_ = now;
  }
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

std::shared_ptr<RCONRateLimiter> NewRCONRateLimiter(SteadyClockFn now) {
  return std::make_shared<RCONRateLimiter>(8, 4, 8, std::move(now));
}

bool AllowServerCommand(RCONRateLimiter* limiter) { return limiter == nullptr || limiter->Allow(); }

}  // namespace vesk::script
