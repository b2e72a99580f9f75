// An in-process fake of Discord for tests: the gateway (v10, JSON, WebSocket) and the REST API
// on one port of 127.0.0.1, in plain HTTP or TLS (certificate from a test CA the client is
// given). It answers in Discord's shapes, can misbehave on demand, and records all traffic.
// See tests/fakes/README.md.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/time_scale.h"

namespace vesk::testing {

struct FakeDiscordOptions {
  bool tls = false;
  // The bot token IDENTIFY, RESUME and REST must carry ("Bot <token>" over REST).
  std::string token = "fake-bot-token";
  int heartbeat_interval_ms = 41250;
  std::string bot_user_id = "900000000000000001";
  // READY's resume_gateway_url; empty: the fake's own gateway address.
  std::string resume_gateway_url;
};

struct FakeChannel {
  std::string id;
  std::string name;
};

struct FakeMember {
  std::string user_id;
  std::vector<std::string> roles;
};

struct FakeRole {
  std::string id;
  std::string name;
};

struct FakeGuild {
  std::string id;
  std::string name;
  std::vector<FakeChannel> channels;
  std::vector<FakeMember> members;  // answered by GET /guilds/{g}/members/{u}
  std::vector<FakeRole> roles;      // answered by GET /guilds/{g}/roles
};

// A frame a client sent over the gateway.
struct GatewayFrame {
  int conn = 0;  // 1 for the first gateway connection, then 2, ...
  int op = -1;
  std::string text;
  std::chrono::steady_clock::time_point at;
};

// How a gateway connection ended.
struct GatewayEnd {
  int conn = 0;
  int close_code = -1;   // the client's close code; -1 when the connection ended without one
  bool by_fake = false;  // the fake closed or dropped it
};

struct RestRequest {
  std::string method;
  std::string target;  // path and query as received
  std::string authorization;
  std::string user_agent;
  std::string content_type;
  std::string body;
  std::chrono::steady_clock::time_point at;
};

struct RestAnswer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // before this answer is sent (besides SetRestDelay)
};

class FakeDiscord {
 public:
  // Listens on 127.0.0.1 port 0; nullptr (with a message on stderr) when that fails.
  static std::unique_ptr<FakeDiscord> Start(FakeDiscordOptions options = {});
  ~FakeDiscord();
  FakeDiscord(const FakeDiscord&) = delete;
  FakeDiscord& operator=(const FakeDiscord&) = delete;

  uint16_t port() const;
  std::string gateway_url() const;  // "ws://127.0.0.1:<port>" or "wss://..."
  std::string api_url() const;      // "http://127.0.0.1:<port>/api/v10" or "https://..."
  // The test CA (PEM) that signed the TLS certificate (IP 127.0.0.1, DNS localhost).
  static const std::string& CaPem();

  // Guilds answered over REST and sent as GUILD_CREATE after each READY.
  void AddGuild(FakeGuild guild);

  // Gateway behaviour.
  void SetAckHeartbeats(bool on);  // off: heartbeats go unanswered
  void SetRefuseResume(bool on);   // RESUME answered with op 9 false
  // IDENTIFY answered by a close with this code (0: answered normally).
  void SetIdentifyClose(int code, std::string reason);
  // GUILD_CREATE after READY (on by default); off, look-ups must use REST.
  void SetSendGuildCreate(bool on);
  // IDENTIFY goes unanswered (no READY ever comes).
  void SetIgnoreIdentify(bool on);
  // New gateway connections are dropped at once (no HELLO).
  void SetRejectConnections(bool on);
  void SetHeartbeatInterval(int ms);

  // Acts on every open gateway connection.
  void DropConnections();  // the socket is closed without a close frame
  void CloseConnections(int code, std::string reason);
  void SendReconnect();                                        // op 7
  void SendInvalidSession(bool resumable);                     // op 9
  void SendHeartbeatRequest();                                 // op 1
  void SendDispatch(std::string type, std::string data_json);  // op 0 with the next sequence
  void SendMessageCreate(std::string data_json) {
    SendDispatch("MESSAGE_CREATE", std::move(data_json));
  }
  // MESSAGE_CREATE with `data_json` to every identified connection, again and again, as fast as
  // each client reads, until StopMessageFlood (these frames are not kept in SentFrames).
  void StartMessageFlood(std::string data_json);
  void StopMessageFlood();
  // Frames the flood sent so far.
  uint64_t FloodFramesSent() const;

  // REST: answers for "METHOD /api/v10/..." (path without query). Queued answers are used
  // first, one per request, then the fixed one, then the built-in routes (guilds, channels).
  void QueueRestAnswer(const std::string& method, const std::string& path, RestAnswer answer);
  void SetRestAnswer(const std::string& method, const std::string& path, RestAnswer answer);
  // Delays every REST answer.
  void SetRestDelay(std::chrono::milliseconds delay);
  // Sends (POST /channels/{c}/messages) count against a bucket per channel: `limit` sends per
  // `window`, announced in the X-RateLimit headers; a send into an exhausted bucket gets a
  // 429 and is counted in BucketOverruns(). 0 turns it off (the default).
  void SetSendBucket(int limit, std::chrono::milliseconds window);
  int BucketOverruns() const;

  // What was received.
  std::vector<GatewayFrame> Frames() const;
  // What the fake sent over the gateway (HELLO, READY, dispatches, ACKs, ...).
  std::vector<GatewayFrame> SentFrames() const;
  std::vector<GatewayFrame> FramesWithOp(int op) const;
  std::vector<GatewayEnd> Ends() const;
  std::vector<RestRequest> Requests() const;
  int Connections() const;      // gateway connections accepted
  int OpenConnections() const;  // gateway connections open now
  // REST connections that ended while the fake waited for their next request: a client that
  // keeps its connections open between requests ends them when it goes.
  int RestConnectionsEnded() const;
  // Polls `pred` every 5 ms until it holds or `timeout` passes.
  static bool WaitFor(const std::function<bool()>& pred,
                      std::chrono::milliseconds timeout = Scaled(std::chrono::milliseconds(10000)));

  struct Impl;

 private:
  explicit FakeDiscord(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace vesk::testing
