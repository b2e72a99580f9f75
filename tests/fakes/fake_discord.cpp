#include "fakes/fake_discord.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/json.h"
#include "base/json_writer.h"
#include "fakes/test_pki.h"

namespace vesk::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// ---- the test CA and the server certificate it signs ----

struct Pki {
  std::string ca_pem;
  std::string cert_pem;  // leaf, then the CA
  std::string key_pem;
};

const Pki& TestPki() {
  static const Pki pki = [] {
    TestAuthority ca("Fake Discord Test CA");
    IssuedCert leaf = ca.Issue("127.0.0.1", "IP:127.0.0.1,DNS:localhost", 2);
    Pki p;
    p.ca_pem = ca.ca_pem();
    p.cert_pem = leaf.cert_pem + p.ca_pem;
    p.key_pem = leaf.key_pem;
    return p;
  }();
  return pki;
}

std::string ErrorJSON(std::string_view message, int64_t code) {
  JSONWriter w;
  w.BeginObject().Field("message", message).Field("code", code).EndObject();
  return w.Take();
}

// One gateway connection, whatever its transport.
struct GwConn {
  virtual ~GwConn() = default;
  virtual void Send(std::string text) = 0;
  virtual void Close(int code, std::string reason) = 0;
  virtual void Drop() = 0;

  int id = 0;
  std::string session_id;  // set once identified or resumed
  bool by_fake = false;
};

}  // namespace

struct FakeDiscord::Impl {
  explicit Impl(FakeDiscordOptions o)
      : opts(std::move(o)), hb_interval(opts.heartbeat_interval_ms) {}

  // ---- on the I/O thread ----

  void Accept() {
    acceptor.async_accept([this](const beast::error_code& ec, tcp::socket socket) {
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        return Accept();
      }
      if (opts.tls) {
        auto stream = std::make_shared<TlsStream>(std::move(socket), ssl_ctx);
        beast::get_lowest_layer(*stream).expires_after(std::chrono::seconds(10));
        stream->async_handshake(ssl::stream_base::server,
                                [this, stream](const beast::error_code& ec) {
                                  if (ec) return;
                                  StartHttp(std::move(*stream));
                                });
      } else {
        StartHttp(PlainStream(std::move(socket)));
      }
      Accept();
    });
  }

  template <class Stream>
  void StartHttp(Stream stream);

  // The gateway's side of the protocol for one received frame.
  void OnFrame(GwConn& conn, const std::string& text) {
    auto doc = ParseJSON(text);
    int64_t op = -1;
    if (doc && doc->is_object()) (void)JSONGet(*doc, "op", &op);
    bool ack;
    int close_code;
    std::string close_reason;
    bool refuse;
    bool ignore;
    {
      std::lock_guard lock(mu);
      frames.push_back({conn.id, static_cast<int>(op), text, SteadyClock::now()});
      ack = ack_heartbeats;
      close_code = identify_close;
      close_reason = identify_close_reason;
      refuse = refuse_resume;
      ignore = ignore_identify;
    }
    const JSONValue* d = doc && doc->is_object() ? JSONField(*doc, "d") : nullptr;
    std::string token;
    if (d != nullptr && d->is_object()) (void)JSONGet(*d, "token", &token);
    switch (op) {
      case 1:
        if (ack) conn.Send(R"({"op":11})");
        break;
      case 2: {
        if (ignore) break;
        if (close_code != 0) return conn.Close(close_code, close_reason);
        if (token != opts.token) return conn.Close(4004, "Authentication failed.");
        conn.session_id = "fake-session-" + std::to_string(++next_session);
        sessions[conn.session_id] = 0;
        SendReady(conn);
        break;
      }
      case 6: {
        std::string session;
        if (d != nullptr && d->is_object()) (void)JSONGet(*d, "session_id", &session);
        if (token != opts.token) return conn.Close(4004, "Authentication failed.");
        if (refuse || !sessions.contains(session)) {
          conn.Send(R"({"op":9,"d":false})");
          break;
        }
        conn.session_id = session;
        conn.Send(Dispatch(conn, "RESUMED", "{}"));
        break;
      }
      default:
        break;
    }
  }

  std::string Dispatch(GwConn& conn, std::string_view type, std::string_view data) {
    int64_t seq = ++sessions[conn.session_id];
    return fmt::format(R"({{"op":0,"t":{},"s":{},"d":{}}})", JSONQuote(type), seq, data);
  }

  void SendReady(GwConn& conn) {
    std::vector<FakeGuild> gs;
    bool guild_create;
    {
      std::lock_guard lock(mu);
      gs = guilds;
      guild_create = send_guild_create;
    }
    JSONWriter w;
    w.BeginObject().Field("v", 10);
    w.Key("user").BeginObject().Field("id", opts.bot_user_id).Field("username", "fake-bot");
    w.Field("discriminator", "0").Field("bot", true).EndObject();
    w.Key("guilds").BeginArray();
    for (const FakeGuild& g : gs)
      w.BeginObject().Field("id", g.id).Field("unavailable", true).EndObject();
    w.EndArray();
    w.Field("session_id", conn.session_id);
    w.Field("resume_gateway_url",
            opts.resume_gateway_url.empty() ? GatewayURL() : opts.resume_gateway_url);
    w.Key("application").BeginObject().Field("id", "900000000000000002").EndObject();
    w.EndObject();
    conn.Send(Dispatch(conn, "READY", w.str()));
    if (!guild_create) return;
    for (const FakeGuild& g : gs) {
      JSONWriter gw;
      gw.BeginObject().Field("id", g.id).Field("name", g.name).Field("unavailable", false);
      gw.Key("channels").BeginArray();
      for (const FakeChannel& c : g.channels) {
        gw.BeginObject().Field("id", c.id).Field("name", c.name).Field("type", 0).EndObject();
      }
      gw.EndArray().EndObject();
      conn.Send(Dispatch(conn, "GUILD_CREATE", gw.str()));
    }
  }

  // The answer to one REST request.
  RestAnswer Answer(const RestRequest& req) {
    std::string path = req.target.substr(0, req.target.find('?'));
    std::string key = req.method + " " + path;
    std::lock_guard lock(mu);
    if (req.authorization != "Bot " + opts.token) {
      return {401, ErrorJSON("401: Unauthorized", 0), {}};
    }
    if (auto it = queued.find(key); it != queued.end() && !it->second.empty()) {
      RestAnswer a = std::move(it->second.front());
      it->second.pop_front();
      return a;
    }
    if (auto it = fixed.find(key); it != fixed.end()) return it->second;
    if (auto a = MessageRoutes(req, path)) return *a;
    const std::string guilds_prefix = "/api/v10/guilds/";
    const std::string channels_prefix = "/api/v10/channels/";
    if (req.method == "GET" && path.rfind(guilds_prefix, 0) == 0) {
      std::string id = path.substr(guilds_prefix.size());
      for (const FakeGuild& g : guilds) {
        if (g.id == id) {
          JSONWriter w;
          w.BeginObject().Field("id", g.id).Field("name", g.name).EndObject();
          return {200, w.Take(), {}};
        }
      }
      return {404, ErrorJSON("Unknown Guild", 10004), {}};
    }
    if (req.method == "GET" && path.rfind(channels_prefix, 0) == 0) {
      std::string id = path.substr(channels_prefix.size());
      for (const FakeGuild& g : guilds) {
        for (const FakeChannel& c : g.channels) {
          if (c.id == id) {
            JSONWriter w;
            w.BeginObject().Field("id", c.id).Field("type", 0).Field("name", c.name);
            w.Field("guild_id", g.id).EndObject();
            return {200, w.Take(), {}};
          }
        }
      }
      return {404, ErrorJSON("Unknown Channel", 10003), {}};
    }
    return {404, ErrorJSON("404: Not Found", 0), {}};
  }

  // The path's segments after "/api/v10/".
  static std::vector<std::string> Segments(const std::string& path) {
    std::vector<std::string> out;
    const std::string prefix = "/api/v10/";
    if (path.rfind(prefix, 0) != 0) return out;
    size_t at = prefix.size();
    while (at <= path.size()) {
      size_t next = path.find('/', at);
      if (next == std::string::npos) next = path.size();
      out.push_back(path.substr(at, next - at));
      at = next + 1;
    }
    return out;
  }

  // Under mu.
  const FakeGuild* GuildOf(const std::string& guild_id) const {
    for (const FakeGuild& g : guilds) {
      if (g.id == guild_id) return &g;
    }
    return nullptr;
  }
  bool KnownChannel(const std::string& channel_id) const {
    for (const FakeGuild& g : guilds) {
      for (const FakeChannel& c : g.channels) {
        if (c.id == channel_id) return true;
      }
    }
    return false;
  }

  static std::string SecondsText(std::chrono::nanoseconds d) {
    // Rounded up to the millisecond, so a client never comes back before the reset.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
    return fmt::format("{}.{:03d}", ms / 1000, ms % 1000);
  }

  // Counts a send against its channel's bucket (under mu); the headers to answer with, or a
  // 429 when the bucket is exhausted.
  std::optional<RestAnswer> TakeSendSlot(const std::string& channel_id,
                                         std::vector<std::pair<std::string, std::string>>* h) {
    if (send_limit <= 0) return std::nullopt;
    const auto now = SteadyClock::now();
    SendWindow& w = send_windows[channel_id];
    if (w.end <= now) {
      w.end = now + send_window;
      w.used = 0;
    }
    const std::string reset = SecondsText(w.end - now);
    if (w.used >= send_limit) {
      ++bucket_overruns;
      JSONWriter b;
      b.BeginObject().Field("message", "You are being rate limited.");
      b.Key("retry_after").Raw(reset).Field("global", false).EndObject();
      return RestAnswer{
          429,
          b.Take(),
          {{"X-RateLimit-Limit", std::to_string(send_limit)},
           {"X-RateLimit-Remaining", "0"},
           {"X-RateLimit-Reset-After", reset},
           {"X-RateLimit-Bucket", "fake-send-bucket"},
           {"X-RateLimit-Scope", "user"},
           {"Retry-After", std::to_string((w.end - now) / std::chrono::seconds(1) + 1)}}};
    }
    ++w.used;
    *h = {{"X-RateLimit-Limit", std::to_string(send_limit)},
          {"X-RateLimit-Remaining", std::to_string(send_limit - w.used)},
          {"X-RateLimit-Reset-After", reset},
          {"X-RateLimit-Bucket", "fake-send-bucket"}};
    return std::nullopt;
  }

  // The message, reaction, pin, thread, member and role routes (under mu).
  std::optional<RestAnswer> MessageRoutes(const RestRequest& req, const std::string& path) {
    const std::vector<std::string> seg = Segments(path);
    const std::string& m = req.method;
    auto unknown_channel = [] { return RestAnswer{404, ErrorJSON("Unknown Channel", 10003), {}}; };
    if (seg.size() >= 3 && seg[0] == "channels" && seg[2] == "messages") {
      const std::string& channel = seg[1];
      if (!KnownChannel(channel)) return unknown_channel();
      if (seg.size() == 3 && m == "POST") {
        std::vector<std::pair<std::string, std::string>> headers;
        if (auto limited = TakeSendSlot(channel, &headers)) return *limited;
        JSONWriter w;
        w.BeginObject().Field("id", std::to_string(++next_id)).Field("channel_id", channel);
        w.Field("type", 0).EndObject();
        return RestAnswer{200, w.Take(), std::move(headers)};
      }
      if (seg.size() == 5 && seg[3] == "pins" && (m == "PUT" || m == "DELETE")) {
        return RestAnswer{204, "", {}};
      }
      if (seg.size() == 4 && m == "PATCH") {
        JSONWriter w;
        w.BeginObject().Field("id", seg[3]).Field("channel_id", channel).EndObject();
        return RestAnswer{200, w.Take(), {}};
      }
      if (seg.size() == 4 && m == "DELETE") return RestAnswer{204, "", {}};
      if (seg.size() == 7 && seg[4] == "reactions" && seg[6] == "@me" && m == "PUT") {
        return RestAnswer{204, "", {}};
      }
      if (seg.size() == 5 && seg[4] == "threads" && m == "POST") {
        JSONWriter w;
        w.BeginObject().Field("id", std::to_string(++next_id)).Field("type", 11);
        w.Field("parent_id", channel).EndObject();
        return RestAnswer{201, w.Take(), {}};
      }
      return std::nullopt;
    }
    if (seg.size() >= 3 && seg[0] == "guilds" && m == "GET") {
      const FakeGuild* g = GuildOf(seg[1]);
      if (seg.size() == 4 && seg[2] == "members") {
        if (g == nullptr) return RestAnswer{404, ErrorJSON("Unknown Guild", 10004), {}};
        for (const FakeMember& mem : g->members) {
          if (mem.user_id != seg[3]) continue;
          JSONWriter w;
          w.BeginObject().Key("user").BeginObject().Field("id", mem.user_id).EndObject();
          w.FieldStrings("roles", mem.roles).EndObject();
          return RestAnswer{200, w.Take(), {}};
        }
        return RestAnswer{404, ErrorJSON("Unknown Member", 10007), {}};
      }
      if (seg.size() == 3 && seg[2] == "roles") {
        if (g == nullptr) return RestAnswer{404, ErrorJSON("Unknown Guild", 10004), {}};
        JSONWriter w;
        w.BeginArray();
        for (const FakeRole& r : g->roles) {
          w.BeginObject().Field("id", r.id).Field("name", r.name).EndObject();
        }
        w.EndArray();
        return RestAnswer{200, w.Take(), {}};
      }
    }
    return std::nullopt;
  }

  std::string GatewayURL() const {
    return fmt::format("{}://127.0.0.1:{}", opts.tls ? "wss" : "ws", port);
  }

  // Runs `fn` on the I/O thread for every open gateway connection and waits.
  void ForEachConn(const std::function<void(GwConn&)>& fn) {
    std::promise<void> done;
    asio::post(ioc, [&] {
      std::vector<std::shared_ptr<GwConn>> list;
      for (auto& [id, c] : conns) list.push_back(c);
      for (auto& c : list) fn(*c);
      done.set_value();
    });
    done.get_future().wait();
  }

  const FakeDiscordOptions opts;
  ssl::context ssl_ctx{ssl::context::tls_server};  // outlives the streams in `ioc`
  asio::io_context ioc{1};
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

  std::jthread thread;  // last: joined first
};

namespace {

using Impl = FakeDiscord::Impl;

template <class Stream>
struct WsConn : GwConn, std::enable_shared_from_this<WsConn<Stream>> {
  WsConn(Stream&& s, Impl* i) : ws(std::move(s)), impl(i) {}

  void Start(bhttp::request<bhttp::string_body> upgrade) {
    req = std::move(upgrade);
    ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(10),
                                                  websocket::stream_base::none(), false});
    auto self = this->shared_from_this();
    ws.async_accept(req, [self](const beast::error_code& ec) {
      if (ec) return;
      Impl& i = *self->impl;
      self->id = ++i.next_conn;
      i.conns[self->id] = self;
      int interval;
      {
        std::lock_guard lock(i.mu);
        ++i.open_connections;
        interval = i.hb_interval;
      }
      self->Send(fmt::format(R"({{"op":10,"d":{{"heartbeat_interval":{}}}}})", interval));
      self->Read();
    });
  }

  void Read() {
    auto self = this->shared_from_this();
    ws.async_read(buf, [self](const beast::error_code& ec, size_t) {
      if (ec) return self->End(ec);
      std::string text = beast::buffers_to_string(self->buf.data());
      self->buf.consume(self->buf.size());
      self->impl->OnFrame(*self, text);
      if (!self->ended) self->Read();
    });
  }

  void End(const beast::error_code& ec) {
    if (ended) return;
    ended = true;
    int code = -1;
    if (ec == websocket::error::closed) code = static_cast<int>(ws.reason().code);
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
    Impl& i = *impl;
    i.conns.erase(id);
    std::lock_guard lock(i.mu);
    --i.open_connections;
    i.ends.push_back({id, code, by_fake});
  }

  void Send(std::string text) override {
    if (ended || closing) return;
    {
      std::lock_guard lock(impl->mu);
      auto doc = ParseJSON(text);
      int64_t op = -1;
      if (doc && doc->is_object()) (void)JSONGet(*doc, "op", &op);
      impl->sent.push_back({id, static_cast<int>(op), text, SteadyClock::now()});
    }
    outq.push_back(std::move(text));
    DoWrite();
  }

  void DoWrite() {
    if (writing || outq.empty() || ended) return;
    writing = true;
    ws.text(true);
    auto self = this->shared_from_this();
    ws.async_write(asio::buffer(outq.front()), [self](const beast::error_code& ec, size_t) {
      self->writing = false;
      self->outq.pop_front();
      if (ec) return;
      self->DoWrite();
    });
  }

  void Close(int code, std::string reason) override {
    if (ended || closing) return;
    closing = true;
    by_fake = true;
    websocket::close_reason r(static_cast<std::uint16_t>(code));
    r.reason = reason;
    auto self = this->shared_from_this();
    ws.async_close(r, [self](const beast::error_code&) {});
  }

  void Drop() override {
    if (ended) return;
    by_fake = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  websocket::stream<Stream> ws;
  Impl* impl;
  bhttp::request<bhttp::string_body> req;  // the upgrade request, kept for the accept
  beast::flat_buffer buf;
  std::deque<std::string> outq;
  bool writing = false;
  bool ended = false;
  bool closing = false;
};

template <class Stream>
struct HttpConn : std::enable_shared_from_this<HttpConn<Stream>> {
  HttpConn(Stream&& s, Impl* i) : stream(std::move(s)), impl(i), timer(i->ioc) {}

  void Read() {
    req = {};
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
    auto self = this->shared_from_this();
    bhttp::async_read(stream, buf, req, [self](const beast::error_code& ec, size_t) {
      if (ec) return;
      if (websocket::is_upgrade(self->req)) return self->Upgrade();
      self->Serve();
    });
  }

  void Upgrade() {
    Impl& i = *impl;
    bool reject;
    {
      std::lock_guard lock(i.mu);
      ++i.connections;
      reject = i.reject;
    }
    beast::get_lowest_layer(stream).expires_never();
    if (reject) {
      beast::error_code ignored;
      beast::get_lowest_layer(stream).socket().close(ignored);
      return;
    }
    auto ws = std::make_shared<WsConn<Stream>>(std::move(stream), impl);
    ws->Start(std::move(req));
  }

  void Serve() {
    RestRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    r.authorization = std::string(req[bhttp::field::authorization]);
    r.user_agent = std::string(req[bhttp::field::user_agent]);
    r.content_type = std::string(req[bhttp::field::content_type]);
    r.body = req.body();
    r.at = SteadyClock::now();
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(impl->mu);
      impl->requests.push_back(r);
      delay = impl->rest_delay;
    }
    RestAnswer a = impl->Answer(r);
    res = {};
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    res.result(static_cast<unsigned>(a.status));
    res.set(bhttp::field::content_type, "application/json");
    for (const auto& [k, v] : a.headers) res.set(k, v);
    res.body() = a.body;
    res.prepare_payload();
    auto self = this->shared_from_this();
    timer.expires_after(delay + a.delay);
    timer.async_wait([self](const beast::error_code&) {
      bhttp::async_write(self->stream, self->res, [self](const beast::error_code& ec, size_t) {
        if (ec || !self->res.keep_alive()) {
          beast::error_code ignored;
          beast::get_lowest_layer(self->stream)
              .socket()
              .shutdown(tcp::socket::shutdown_both, ignored);
          return;
        }
        self->Read();
      });
    });
  }

  Stream stream;
  Impl* impl;
  asio::steady_timer timer;
  beast::flat_buffer buf;
  bhttp::request<bhttp::string_body> req;
  bhttp::response<bhttp::string_body> res;
};

}  // namespace

template <class Stream>
void FakeDiscord::Impl::StartHttp(Stream stream) {
  auto conn = std::make_shared<HttpConn<Stream>>(std::move(stream), this);
  conn->Read();
}

std::unique_ptr<FakeDiscord> FakeDiscord::Start(FakeDiscordOptions options) {
  auto impl = std::make_shared<Impl>(std::move(options));
  if (impl->opts.tls) {
    const Pki& pki = TestPki();
    impl->ssl_ctx.use_certificate_chain(asio::buffer(pki.cert_pem));
    impl->ssl_ctx.use_private_key(asio::buffer(pki.key_pem), ssl::context::pem);
  }
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::cerr << "fake discord: cannot listen: " << ec.message() << "\n";
    return nullptr;
  }
  impl->port = impl->acceptor.local_endpoint().port();
  impl->Accept();
  Impl* raw = impl.get();
  impl->thread = std::jthread([raw] { raw->ioc.run(); });
  return std::unique_ptr<FakeDiscord>(new FakeDiscord(std::move(impl)));
}

FakeDiscord::~FakeDiscord() {
  Impl* i = impl_.get();
  std::promise<void> done;
  asio::post(i->ioc, [i, &done] {
    beast::error_code ignored;
    i->acceptor.close(ignored);
    for (auto& [id, c] : i->conns) c->Drop();
    done.set_value();
  });
  done.get_future().wait();
  i->ioc.stop();
  if (i->thread.joinable()) i->thread.join();
  i->conns.clear();
}

uint16_t FakeDiscord::port() const { return impl_->port; }

std::string FakeDiscord::gateway_url() const { return impl_->GatewayURL(); }

std::string FakeDiscord::api_url() const {
  return fmt::format("{}://127.0.0.1:{}/api/v10", impl_->opts.tls ? "https" : "http", port());
}

const std::string& FakeDiscord::CaPem() { return TestPki().ca_pem; }

void FakeDiscord::AddGuild(FakeGuild guild) {
  std::lock_guard lock(impl_->mu);
  impl_->guilds.push_back(std::move(guild));
}

void FakeDiscord::SetAckHeartbeats(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->ack_heartbeats = on;
}

void FakeDiscord::SetRefuseResume(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->refuse_resume = on;
}

void FakeDiscord::SetIdentifyClose(int code, std::string reason) {
  std::lock_guard lock(impl_->mu);
  impl_->identify_close = code;
  impl_->identify_close_reason = std::move(reason);
}

void FakeDiscord::SetSendGuildCreate(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->send_guild_create = on;
}

void FakeDiscord::SetIgnoreIdentify(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->ignore_identify = on;
}

void FakeDiscord::SetRejectConnections(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->reject = on;
}

void FakeDiscord::SetHeartbeatInterval(int ms) {
  std::lock_guard lock(impl_->mu);
  impl_->hb_interval = ms;
}

void FakeDiscord::DropConnections() {
  impl_->ForEachConn([](GwConn& c) { c.Drop(); });
}

void FakeDiscord::CloseConnections(int code, std::string reason) {
  impl_->ForEachConn([&](GwConn& c) { c.Close(code, reason); });
}

void FakeDiscord::SendReconnect() {
  impl_->ForEachConn([](GwConn& c) { c.Send(R"({"op":7,"d":null})"); });
}

void FakeDiscord::SendInvalidSession(bool resumable) {
  impl_->ForEachConn(
      [&](GwConn& c) { c.Send(resumable ? R"({"op":9,"d":true})" : R"({"op":9,"d":false})"); });
}

void FakeDiscord::SendHeartbeatRequest() {
  impl_->ForEachConn([](GwConn& c) { c.Send(R"({"op":1,"d":null})"); });
}

void FakeDiscord::SendDispatch(std::string type, std::string data_json) {
  Impl* i = impl_.get();
  i->ForEachConn([&](GwConn& c) {
    if (!c.session_id.empty()) c.Send(i->Dispatch(c, type, data_json));
  });
}

void FakeDiscord::QueueRestAnswer(const std::string& method, const std::string& path,
                                  RestAnswer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->queued[method + " " + path].push_back(std::move(answer));
}

void FakeDiscord::SetRestAnswer(const std::string& method, const std::string& path,
                                RestAnswer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->fixed[method + " " + path] = std::move(answer);
}

void FakeDiscord::SetRestDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  impl_->rest_delay = delay;
}

void FakeDiscord::SetSendBucket(int limit, std::chrono::milliseconds window) {
  std::lock_guard lock(impl_->mu);
  impl_->send_limit = limit;
  impl_->send_window = window;
  impl_->send_windows.clear();
}

int FakeDiscord::BucketOverruns() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bucket_overruns;
}

std::vector<GatewayFrame> FakeDiscord::Frames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->frames;
}

std::vector<GatewayFrame> FakeDiscord::SentFrames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sent;
}

std::vector<GatewayFrame> FakeDiscord::FramesWithOp(int op) const {
  std::vector<GatewayFrame> out;
  for (GatewayFrame& f : Frames()) {
    if (f.op == op) out.push_back(std::move(f));
  }
  return out;
}

std::vector<GatewayEnd> FakeDiscord::Ends() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ends;
}

std::vector<RestRequest> FakeDiscord::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

int FakeDiscord::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

int FakeDiscord::OpenConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open_connections;
}

bool FakeDiscord::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace vesk::testing
