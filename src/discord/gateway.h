// The gateway connection of one bot session (Discord gateway v10, JSON): a WebSocket over TLS
// (or plain TCP for a loopback address) driven by one I/O thread of its own. It identifies,
// keeps the heartbeat, answers the gateway's requests, and after a drop reconnects by itself
// with backoff, resuming where Discord allows it. Beast and Asio stay in gateway.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_fwd.h"
#include "discord/types.h"

namespace vesk::discord {

// The gateway's timings; Discord fixes some of them, tests shorten them all.
struct GatewayTimings {
  // Open: from the first connection attempt to READY.
  std::chrono::milliseconds open_timeout{30000};
  // One connection attempt: TCP, TLS and the WebSocket upgrade.
  std::chrono::milliseconds connect_timeout{10000};
  // How long a close handshake may take before the socket is dropped.
  std::chrono::milliseconds close_timeout{2000};
  // Reconnect delays: full jitter below min(cap, base * 2^attempt).
  std::chrono::milliseconds backoff_base{1000};
  std::chrono::milliseconds backoff_cap{60000};
  // Wait before a new IDENTIFY after a session the gateway refused (op 9), drawn uniformly.
  std::chrono::milliseconds invalid_session_min{1000};
  std::chrono::milliseconds invalid_session_max{5000};
  // Discord allows 120 gateway sends per 60 seconds on one connection. Sends other than
  // heartbeats stay `send_reserve` below the limit, so heartbeats always go.
  int send_limit = 120;
  int send_reserve = 10;
  std::chrono::milliseconds send_window{60000};
  // Event handler threads of one session at a time.
  size_t max_event_threads = 16;
};

// The delay before reconnect attempt `attempt` (0 for the first): `u` in [0, 1) times
// min(cap, base * 2^attempt).
std::chrono::milliseconds BackoffDelay(int attempt, std::chrono::milliseconds base,
                                       std::chrono::milliseconds cap, double u);

// Close codes after which the gateway may not be reconnected to (4004 authentication failed,
// 4010-4014 shard, version and intents errors).
bool IsFatalCloseCode(int code);

namespace internal {

struct GatewayConfig {
  std::string base_url;  // checked with GatewayEndpoint at every connection
  std::string token;     // for IDENTIFY and RESUME; never written anywhere else
  int intents = 0;
  std::string ca_pem;  // trust anchors for tests; empty: the system's
  GatewayTimings timings;
};

// Called on the I/O thread; they must not block.
struct GatewayCallbacks {
  // READY; `first` for the READY that completes the first connection.
  std::function<void(const ReadyEvent&, bool first)> ready;
  std::function<void()> resumed;
  // Once per drop of an established session, and when the owner closes it.
  std::function<void()> disconnected;
  // Every other dispatch (op 0) with its event name and data.
  std::function<void(const std::string& type, const JSONValue& data)> dispatch;
  // The first connection ended before READY; the gateway does not reconnect.
  std::function<void(const Error&)> open_failed;
};

class Gateway {
 public:
  Gateway(GatewayConfig config, GatewayCallbacks callbacks);
  // Closes with 1000 when Close was not called, and joins the I/O thread.
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Starts the I/O thread and the first connection.
  void Start();
  // Closes the connection with `code` and never reconnects; returns once the I/O thread has
  // ended (the close handshake is bounded by `close_timeout`). Idempotent.
  void Close(int code);
  // Identified (READY or RESUMED) and still connected.
  bool Ready() const;
  // Sends {"op":op,"d":<d_json>} within the send limit (later sends queue).
  Status Send(int op, std::string_view d_json);
  // Send, but refused at once (instead of queued) when the window's sends have reached the
  // limit.
  Status TrySend(int op, std::string_view d_json);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace internal
}  // namespace vesk::discord
