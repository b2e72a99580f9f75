// The fake Discord's insides, shared by its parts: fake_discord.cpp (the public calls),
// fake_discord_http.cpp (the listener and HTTP), fake_discord_gateway.cpp (the WebSocket
// gateway) and fake_discord_rest.cpp (the REST answers). Both transports, plain and TLS, run
// through one stream type (net/stream.h), so each Beast operation is compiled once.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/fake_discord.h"

namespace vesk::net {
class Stream;
}  // namespace vesk::net

namespace vesk::testing {
namespace fake_discord {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

// The test CA and the server certificate it signs.
struct Pki {
  std::string ca_pem;
  std::string cert_pem;  // leaf, then the CA
  std::string key_pem;
};
const Pki& TestPki();

std::string ErrorJSON(std::string_view message, int64_t code);

// One gateway connection.
struct GwConn {
  virtual ~GwConn() = default;
  virtual void Send(std::string text) = 0;
  virtual void Close(int code, std::string reason) = 0;
  virtual void Drop() = 0;
  // Starts (a non-empty frame) or stops sending `frame` again and again, as fast as the client
  // reads; the dispatch's sequence is filled in for each.
  virtual void Flood(std::string data_json) = 0;

  int id = 0;
  std::string session_id;  // set once identified or resumed
  bool by_fake = false;
};

}  // namespace fake_discord

struct FakeDiscord::Impl {
  using GwConn = fake_discord::GwConn;
  using SteadyClock = fake_discord::SteadyClock;
  using tcp = fake_discord::tcp;

  explicit Impl(FakeDiscordOptions o)
      : opts(std::move(o)), hb_interval(opts.heartbeat_interval_ms) {}

  // ---- on the I/O thread ----

  // Accepts connections, over TLS when the options ask for it (fake_discord_http.cpp).
  void Accept();
  // Serves HTTP on an accepted connection: REST requests, and the upgrade to the gateway.
  void StartHttp(net::Stream stream);
  // The gateway on a connection whose upgrade request was read (fake_discord_gateway.cpp).
  void StartGateway(net::Stream stream,
                    boost::beast::http::request<boost::beast::http::string_body> upgrade);

  // The gateway's side of the protocol for one received frame.
  void OnFrame(GwConn& conn, const std::string& text);
  std::string Dispatch(GwConn& conn, std::string_view type, std::string_view data);
  void SendReady(GwConn& conn);

  // The answer to one REST request (fake_discord_rest.cpp).
  RestAnswer Answer(const RestRequest& req);
  // The path's segments after "/api/v10/".
  static std::vector<std::string> Segments(const std::string& path);
  // Under mu.
  const FakeGuild* GuildOf(const std::string& guild_id) const;
  bool KnownChannel(const std::string& channel_id) const;
  static std::string SecondsText(std::chrono::nanoseconds d);
  // Counts a send against its channel's bucket (under mu); the headers to answer with, or a
  // 429 when the bucket is exhausted.
  std::optional<RestAnswer> TakeSendSlot(const std::string& channel_id,
                                         std::vector<std::pair<std::string, std::string>>* h);
  // The message, reaction, pin, thread, member and role routes (under mu).
  std::optional<RestAnswer> MessageRoutes(const RestRequest& req, const std::string& path);

  std::string GatewayURL() const;
  // Runs `fn` on the I/O thread for every open gateway connection and waits.
  void ForEachConn(const std::function<void(GwConn&)>& fn);

  const FakeDiscordOptions opts;
  boost::asio::ssl::context ssl_ctx{
      boost::asio::ssl::context::tls_server};  // outlives `ioc`'s streams
  boost::asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  uint16_t port = 0;

  // I/O thread only.
  std::map<int, std::shared_ptr<GwConn>> conns;  // open gateway connections
  std::map<std::string, int64_t> sessions;       // session id -> last sequence
  int next_session = 0;
  int next_conn = 0;

  mutable std::mutex mu;
  std::vector<FakeGuild> guilds;                         // guarded by mu
  bool ack_heartbeats = true;                            // guarded by mu
  bool refuse_resume = false;                            // guarded by mu
  bool reject = false;                                   // guarded by mu
  bool ignore_identify = false;                          // guarded by mu
  bool send_guild_create = true;                         // guarded by mu
  int identify_close = 0;                                // guarded by mu
  std::string identify_close_reason;                     // guarded by mu
  int hb_interval;                                       // guarded by mu
  std::map<std::string, std::deque<RestAnswer>> queued;  // guarded by mu
  std::map<std::string, RestAnswer> fixed;               // guarded by mu
  std::chrono::milliseconds rest_delay{0};               // guarded by mu
  struct SendWindow {
    SteadyClock::time_point end{};
    int used = 0;
  };
  int send_limit = 0;                              // guarded by mu
  std::chrono::milliseconds send_window{0};        // guarded by mu
  std::map<std::string, SendWindow> send_windows;  // guarded by mu
  int bucket_overruns = 0;                         // guarded by mu
  int64_t next_id = 800000000000000000;            // guarded by mu
  std::vector<GatewayFrame> frames;                // guarded by mu
  std::vector<GatewayFrame> sent;                  // guarded by mu
  std::vector<GatewayEnd> ends;                    // guarded by mu
  std::vector<RestRequest> requests;               // guarded by mu
  int connections = 0;                             // guarded by mu
  int open_connections = 0;                        // guarded by mu
  int rest_connections_ended = 0;                  // guarded by mu
  std::atomic<uint64_t> flood_sent{0};

  std::jthread thread;  // last: joined first
};

}  // namespace vesk::testing
