// Rules shared by the built-ins that send a console command to the game server: cleaning and
// refusing a command, reading and bounding the timeout argument, the preview reply, cutting a
// long reply down, and the server-wide rate limit on commands.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "script/limits.h"
#include "script/value.h"

namespace vesk::script {

inline constexpr std::chrono::seconds kDefaultRCONTimeout{5};
inline constexpr std::chrono::seconds kMaxRCONTimeout{30};
inline constexpr size_t kMaxRCONResponseLines = 64;
inline constexpr size_t kMaxRCONResponseBytes = 16384;

// The trimmed command. Errors: "a server command is required", "server commands cannot contain
// line breaks or null characters".
Result<std::string> NormalizeRCONCommand(std::string_view command);

// The timeout argument: null gives 5s; a number is seconds; any other value's trimmed text is
// 5s when empty, else a duration text ("invalid timeout %q; use values like 500ms, 1s, or 3s"
// otherwise, the text quoted as a display keeps it: DisplayText). The result is bounded by
// ClampRCONTimeout; a number is checked against the bounds before it is made into nanoseconds.
Result<Duration> ParseRCONTimeout(const ScriptValue& value);

// Refuses zero or less ("timeout must be greater than zero") and more than 30 seconds
// ("timeout must not exceed 30s"); never changes an accepted duration.
Result<Duration> ClampRCONTimeout(Duration timeout);

// "[preview rcon response for %s]" with the trimmed command; "[preview rcon response]" for a
// blank one.
std::string PreviewRCONResponse(std::string_view command);

struct TruncatedRCONResponse {
  std::string text;
  bool truncated = false;
};
// The reply's non-blank lines, trimmed, while fewer than 64 are taken and their bytes add up
// to at most 16384; joined by line feeds. Truncated when a non-blank line was left out.
TruncatedRCONResponse TruncateRCONResponse(std::string_view reply);

// The token bucket of server commands that every run shares; safe for concurrent use.
class RCONRateLimiter {
 public:
  // `now` empty: the steady clock.
  RCONRateLimiter(double tokens, double rate, double burst, SteadyClockFn now = {});

  // True when a command may be sent now (one token taken); false leaves the bucket as it was.
  bool Allow();
  SteadyTime CurrentTime() const;

 private:
  std::mutex mu_;
  double tokens_;                   // guarded by mu_
  std::optional<SteadyTime> last_;  // guarded by mu_; the last refill, none before first use
  const double rate_;               // tokens per second
  const double burst_;
  const SteadyClockFn now_;
};

// The system's limiter: 8 commands at once, then one more every 250 ms.
std::shared_ptr<RCONRateLimiter> NewRCONRateLimiter(SteadyClockFn now = {});

// Allow() of `limiter`; a run without a limiter may send every command.
bool AllowServerCommand(RCONRateLimiter* limiter);

}  // namespace vesk::script
