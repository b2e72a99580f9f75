// The game's RCON console (Source RCON framing over TCP to 127.0.0.1). Each operation dials,
// authenticates, sends one command, collects the reply and closes: nothing is kept between
// calls, so a client may be copied and used from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace vesk::palworld {

struct ManagedSettingsValues;

inline const ErrorKind kRCONUnavailable{"palworld rcon unavailable"};
inline const ErrorKind kRCONAuthorizationFailed{"palworld rcon authorization failed"};
inline const ErrorKind kRCONRequestFailed{"palworld rcon request failed"};
// A received size field below the smallest packet (reported inside kRCONRequestFailed).
inline const ErrorKind kRCONInvalidPacketLength{"invalid rcon packet length"};

// A received size field above this fails the exchange instead of allocating up to 4 GiB; the
// game's replies are a few kilobytes.
inline constexpr uint32_t kRCONMaxPacketSize = 1 << 20;
// The most one reply may bring, all packets together. The longest real reply (ShowPlayers with a
// full server) is a few kilobytes; a peer past this fails the command ("palworld rcon request
// failed: the RCON reply: more than 4 MiB; the rest was left out") instead of being held whole.
// Only the packets' bodies count: a reply of exactly this many bytes, in as many packets as the
// game likes, is taken whole.
inline constexpr uint64_t kRCONMaxReplyBytes = 4 << 20;
// The longest command one packet carries: Source RCON's largest packet is 4,096 bytes, of
// which the size field counts 10 for the id, the type and the two terminating NULs.
inline constexpr size_t kRCONMaxCommandBytes = 4096 - 10;

// The exchange's deadlines and the clock they run on. Production uses the defaults; tests
// shorten them or give a fake clock.
struct RCONTimings {
  // Dial time-out, and the exchange deadline when the context has none.
  Duration timeout = std::chrono::seconds(5);
  // A reply ends this long after its last packet (the game never marks the end).
  Duration reply_quiet = std::chrono::milliseconds(150);
  // The longest a reply may go on after the command was sent: a peer still sending then fails
  // the command ("palworld rcon request failed: the RCON reply did not end within 10s").
  Duration reply_limit = std::chrono::seconds(10);
  // First-read deadline of a broadcast, whose reply comes at once when it comes at all.
  Duration broadcast_first_read = std::chrono::milliseconds(300);
  // Null: the real clock. A context's deadline counts as what is left of it on this clock.
  std::shared_ptr<Clock> clock;
};

struct RCONReadiness {
  bool ready = false;
  std::string reason;  // a sentence for operators; empty when ready
};

// Whether the settings allow RCON at all; the first failing test decides the reason.
RCONReadiness EvaluateRCONReadiness(const ManagedSettingsValues& settings);
RCONReadiness EvaluateRCONReadiness(bool rcon_enabled, std::string_view admin_password,
                                    int64_t rcon_port);

class RCONClient {
 public:
  // `address` is "host:port" with a numeric IPv4 host (always 127.0.0.1 in production);
  // `password` is used exactly as given.
  RCONClient(std::string address, std::string password, RCONTimings timings = {});
  // The client for the local game on `port`.
  static RCONClient ForLocalPort(int64_t port, std::string password, RCONTimings timings = {});

  const std::string& address() const { return address_; }
  const std::string& password() const { return password_; }
  const RCONTimings& timings() const { return timings_; }

  // Opens and authenticates a connection, then closes it: success means RCON is usable now.
  Status Check(const ContextPtr& ctx) const;
  // Sends `command` trimmed of white space and returns the reply.
  Result<std::string> Execute(const ContextPtr& ctx, std::string_view command) const;
  // In-game announcement: "broadcast " + CleanBroadcastMessage(message) in the one-byte form
  // the game needs (see Latin1WithNonBreakingSpaces).
  Result<std::string> Broadcast(const ContextPtr& ctx, std::string_view message) const;
  // "doexit" when `force`, else "shutdown <seconds> <trimmed message>".
  Result<std::string> Shutdown(const ContextPtr& ctx, int64_t seconds, std::string_view message,
                               bool force) const;

 private:
  Result<std::string> Run(const ContextPtr& ctx, std::string_view body,
                          bool broadcast_deadline) const;

  std::string address_;
  std::string password_;
  RCONTimings timings_;
};

// Fails with kRCONUnavailable wrapped with the readiness reason when the settings do not
// allow RCON; otherwise the client for 127.0.0.1:<RCONPort> with the admin password as stored.
Result<RCONClient> RCONClientFromSettings(const ManagedSettingsValues& settings);
Result<RCONClient> RCONClientFromSettings(bool rcon_enabled, std::string_view admin_password,
                                          int64_t rcon_port);

// The text a broadcast sends: every C0 control character (NUL, CR, LF, tab, ...) becomes a
// space, since one line break or NUL would end the command early or smuggle a second one into
// the console; then the text is trimmed. An empty result means there is nothing to announce.
std::string CleanBroadcastMessage(std::string_view message);

// The game's console splits a broadcast at spaces and reads one byte per character, so every
// space becomes U+00A0 and each code point becomes one byte: below 256 its value, else "?"
// (invalid UTF-8 bytes count as U+FFFD and become "?").
std::string Latin1WithNonBreakingSpaces(std::string_view text);

// Source RCON framing, shared with the test fakes' expectations.
namespace rcon_internal {
inline constexpr int32_t kAuthRequestId = 1;
inline constexpr int32_t kCommandRequestId = 2;
inline constexpr int32_t kTypeAuth = 3;
inline constexpr int32_t kTypeCommand = 2;
inline constexpr int32_t kTypeAuthResponse = 2;
inline constexpr int32_t kTypeResponseValue = 0;
// One packet: size (body + 10), id, type, body, two NUL bytes; little-endian.
std::string EncodePacket(int32_t id, int32_t type, std::string_view body);
}  // namespace rcon_internal

}  // namespace vesk::palworld
