#include "discord/gateway.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "base/directory.h"
#include "base/json.h"
#include "base/log.h"
#include "base/platform.h"
#include "base/service_thread.h"
#include "base/text.h"
#include "discord/endpoint.h"
#include "discord/rest.h"
#include "net/stream.h"
#include "net/websocket.h"

namespace vesk::discord {

std::chrono::milliseconds BackoffDelay(int attempt, std::chrono::milliseconds base,
                                       std::chrono::milliseconds cap, double u) {
  double ceiling = static_cast<double>(base.count());
  for (int i = 0; i < attempt && ceiling < static_cast<double>(cap.count()); ++i) ceiling *= 2;
  ceiling = std::min(ceiling, static_cast<double>(cap.count()));
  u = std::clamp(u, 0.0, 1.0);
  return std::chrono::milliseconds(static_cast<int64_t>(ceiling * u));
}

bool IsFatalCloseCode(int code) { return code == 4004 || (code >= 4010 && code <= 4014); }

namespace internal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

enum class Stage { kResolve, kConnect, kTls, kUpgrade, kRead };

bool IsIPLiteral(const std::string& host) {
  in6_addr v6{};
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

std::string BracketedHost(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

// One connection attempt and, once upgraded, the WebSocket it carries. Every pending
// operation's handler holds the connection, so it lives until the last one has run. (Outside
// the anonymous namespace: Gateway::Impl, a class with linkage, holds one.)
struct Conn {
  Conn(asio::io_context& ioc, uint64_t g, Endpoint e, ssl::context& ctx)
      : gen(g), ep(std::move(e)), ws(net::Stream(ioc, ep.tls ? &ctx : nullptr)), close_timer(ioc) {}

  beast::tcp_stream& Tcp() { return ws.next_layer().next_layer(); }
  void CloseSocket() {
    beast::error_code ignored;
    Tcp().socket().close(ignored);
  }

  const uint64_t gen;
  const Endpoint ep;
  // Plain for a loopback ws:// address, else TLS.
  net::WebSocketStream ws;
  beast::flat_buffer buf;
  std::deque<std::string> outq;  // admitted frames, written one at a time
  bool writing = false;
  bool open = false;              // the WebSocket upgrade succeeded
  bool ended = false;             // the end was handled; nothing more happens on it
  std::optional<int> self_close;  // the code this side closed with
  asio::steady_timer close_timer;
};

struct Gateway::Impl {
  Impl(GatewayConfig c, GatewayCallbacks b) : cfg(std::move(c)), cb(std::move(b)) {
    ssl_ctx.set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(ssl_ctx.native_handle(), TLS1_2_VERSION);
    boost::system::error_code ec;
    if (!cfg.ca_pem.empty()) {
      ssl_ctx.add_certificate_authority(asio::buffer(cfg.ca_pem), ec);
    } else {
      ssl_ctx.set_default_verify_paths(ec);
    }
    if (ec) ssl_error = Errorf("tls: cannot load the trust anchors: {}", ec.message());
  }

  // ---- on the I/O thread ----

  double Uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng); }

  void Connect() {
    if (closing || dead) return;
    Result<Endpoint> ep = Fail(Error("no address"));
    if (!session_id.empty() && !resume_url.empty()) {
      // The resume address comes from the gateway; one that fails our transport rule is not
      // used, and the session resumes through the configured address instead.
      ep = GatewayEndpoint(resume_url, "discord resume gateway address");
    }
    if (!ep) ep = GatewayEndpoint(cfg.base_url, "discord gateway address");
    if (!ep) return AttemptFailed(ep.error());
    if (ep->tls && ssl_error) return AttemptFailed(*ssl_error);
    auto c = std::make_shared<Conn>(ioc, ++gen, *ep, ssl_ctx);
    conn = c;
    resolver.async_resolve(
        c->ep.host, c->ep.port,
        [this, c](const beast::error_code& ec, const tcp::resolver::results_type& results) {
          if (ec) return ConnEnded(c, ec, Stage::kResolve);
          if (c->ended) return;
          c->Tcp().expires_after(cfg.timings.connect_timeout);
          c->Tcp().async_connect(results,
                                 [this, c](const beast::error_code& ec, const tcp::endpoint&) {
                                   if (ec) return ConnEnded(c, ec, Stage::kConnect);
                                   if (c->ended) return;
                                   OnConnected(c);
                                 });
        });
  }

  void OnConnected(const std::shared_ptr<Conn>& c) {
    if (!c->ep.tls) return Upgrade(c);
    SSL* ssl = c->ws.next_layer().native_handle();
    const std::string& host = c->ep.host;
    if (IsIPLiteral(host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, host.c_str());
      SSL_set1_host(ssl, host.c_str());
    }
    c->ws.next_layer().AsyncHandshake(beast::role_type::client,
                                      [this, c](const beast::error_code& ec) {
                                        if (ec) return ConnEnded(c, ec, Stage::kTls);
                                        if (c->ended) return;
                                        Upgrade(c);
                                      });
  }

  void Upgrade(const std::shared_ptr<Conn>& c) {
    // The WebSocket keeps its own time limits from here on.
    c->Tcp().expires_never();
    std::string host = BracketedHost(c->ep.host);
    if (c->ep.port != (c->ep.tls ? "443" : "80")) host += ":" + c->ep.port;
    c->ws.set_option(websocket::stream_base::timeout{cfg.timings.connect_timeout,
                                                     websocket::stream_base::none(), false});
    c->ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::user_agent, std::string(kUserAgent));
    }));
    c->ws.AsyncHandshake(nullptr, host, c->ep.target, [this, c](const beast::error_code& ec) {
      if (ec) return ConnEnded(c, ec, Stage::kUpgrade);
      if (c->ended) return;
      c->open = true;
      // From now on the limit covers the close handshake only.
      c->ws.set_option(websocket::stream_base::timeout{cfg.timings.close_timeout,
                                                       websocket::stream_base::none(), false});
      StartRead(c);
    });
  }

  void StartRead(const std::shared_ptr<Conn>& c) {
    c->ws.AsyncRead(c->buf, [this, c](const beast::error_code& ec, size_t) { OnRead(c, ec); });
  }

  void OnRead(const std::shared_ptr<Conn>& c, const beast::error_code& ec) {
    if (ec) return ConnEnded(c, ec, Stage::kRead);
    std::string text = beast::buffers_to_string(c->buf.data());
    c->buf.consume(c->buf.size());
    if (c == conn && !c->ended) HandleFrame(c, text);
    if (!c->ended) StartRead(c);
  }

  std::string Describe(Conn& c, const beast::error_code& ec, Stage stage) {
    const std::string hostport = BracketedHost(c.ep.host) + ":" + c.ep.port;
    const bool timeout = ec == beast::error::timeout;
    switch (stage) {
      case Stage::kResolve:
        if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again) {
          return fmt::format("dial tcp: lookup {}: no such host", c.ep.host);
        }
        return fmt::format("dial tcp: lookup {}: {}", c.ep.host, AsciiToLower(ec.message()));
      case Stage::kConnect:
        if (timeout) return fmt::format("dial tcp {}: i/o timeout", hostport);
        if (ec.category() == boost::system::system_category()) {
          return fmt::format("dial tcp {}: connect: {}", hostport, ErrnoText(ec.value()));
        }
        return fmt::format("dial tcp {}: {}", hostport, AsciiToLower(ec.message()));
      case Stage::kTls: {
        if (timeout) return "tls: handshake i/o timeout";
        long verify = SSL_get_verify_result(c.ws.next_layer().native_handle());
        if (verify != X509_V_OK) {
          return fmt::format("tls: failed to verify certificate: {}",
                             X509_verify_cert_error_string(verify));
        }
        return fmt::format("tls: {}", ec.message());
      }
      case Stage::kUpgrade:
        if (ec == websocket::error::upgrade_declined) return "websocket: bad handshake";
        if (timeout) return "websocket: handshake i/o timeout";
        return fmt::format("websocket: {}", ec.message());
      case Stage::kRead:
        if (ec == asio::error::eof || ec == asio::error::connection_reset ||
            ec == asio::error::broken_pipe || ec == ssl::error::stream_truncated ||
            ec == asio::error::operation_aborted) {
          return "websocket: close 1006 (abnormal closure): unexpected EOF";
        }
        if (timeout) return "i/o timeout";
        return ec.message();
    }
    return ec.message();
  }

  // The end of a connection (or of an attempt): decide whether and how to go on.
  void ConnEnded(const std::shared_ptr<Conn>& c, const beast::error_code& ec, Stage stage) {
    if (c->ended) return;
    c->ended = true;
    c->close_timer.cancel();
    const bool was_open = c->open;
    std::optional<int> peer_code;
    std::string text;
    if (stage == Stage::kRead && ec == websocket::error::closed) {
      const websocket::close_reason& r = c->ws.reason();
      peer_code = static_cast<int>(r.code);
      text = fmt::format("websocket: close {}", static_cast<int>(r.code));
      if (!r.reason.empty()) text += ": " + std::string(r.reason.data(), r.reason.size());
    } else {
      text = Describe(*c, ec, stage);
    }
    c->CloseSocket();
    if (c != conn) return;
    conn.reset();
    ready = false;
    hb_timer.cancel();
    identify_timer.cancel();
    send_timer.cancel();
    sent_times.clear();
    pending.clear();
    if (closing) {
      if (was_open && opened) cb.disconnected();
      FinishClose();
      return;
    }
    if (!opened) {
      dead = true;
      cb.open_failed(Error(text));
      return;
    }
    if (!reported_drop) {
      reported_drop = true;
      cb.disconnected();
    }
    if (!c->self_close && peer_code && IsFatalCloseCode(*peer_code)) {
      dead = true;  // Discord refuses this session for good; only a new one can help
      return;
    }
    const int code = c->self_close ? *c->self_close : peer_code.value_or(0);
    if (code == 4007 || code == 4009) {
      session_id.clear();
      seq.reset();
    }
    ScheduleReconnect();
  }

  // An attempt that failed before it had a connection (a bad address).
  void AttemptFailed(const Error& err) {
    conn.reset();
    if (closing) return FinishClose();
    if (!opened) {
      dead = true;
      cb.open_failed(err);
      return;
    }
    ScheduleReconnect();
  }

  void ScheduleReconnect() {
    auto delay =
        BackoffDelay(attempt, cfg.timings.backoff_base, cfg.timings.backoff_cap, Uniform());
    if (attempt < 64) ++attempt;
    reconnect_timer.expires_after(delay);
    reconnect_timer.async_wait([this](const beast::error_code& ec) {
      if (ec || closing) return;
      Connect();
    });
  }

  void HandleFrame(const std::shared_ptr<Conn>& c, const std::string& text) {
    auto doc = ParseJSON(text);
    if (!doc || !doc->is_object()) return;
    int64_t op = -1;
    if (!JSONGet(*doc, "op", &op)) return;
    if (const JSONValue* s = JSONField(*doc, "s"); s != nullptr && s->is_number_integer()) {
      seq = s->get<int64_t>();
    }
    static const JSONValue kNull;
    const JSONValue* d = JSONField(*doc, "d");
    const JSONValue& data = d != nullptr ? *d : kNull;
    switch (op) {
      case 10: {  // HELLO
        int64_t interval = 0;
        if (data.is_object()) (void)JSONGet(data, "heartbeat_interval", &interval);
        if (interval <= 0) interval = 41250;
        hb_interval = std::chrono::milliseconds(interval);
        hb_acked = true;
        // The first beat at a random point of the first interval, so that clients that
        // reconnect together do not beat together.
        ScheduleHeartbeat(c, std::chrono::milliseconds(
                                 static_cast<int64_t>(static_cast<double>(interval) * Uniform())));
        if (!session_id.empty()) {
          SendLimited(c, ResumePayload());
        } else {
          SendLimited(c, IdentifyPayload());
        }
        break;
      }
      case 11:  // HEARTBEAT_ACK
        hb_acked = true;
        break;
      case 1:  // the gateway asks for a beat now
        SendHeartbeat(c);
        break;
      case 7:  // RECONNECT
        SelfClose(c, 4000);
        break;
      case 9: {  // INVALID_SESSION
        const bool resumable = data.is_boolean() && data.get<bool>();
        if (resumable && !session_id.empty()) {
          SelfClose(c, 4000);
          break;
        }
        session_id.clear();
        seq.reset();
        ready = false;
        const auto& t = cfg.timings;
        const double span =
            static_cast<double>((t.invalid_session_max - t.invalid_session_min).count());
        identify_timer.expires_after(
            t.invalid_session_min +
            std::chrono::milliseconds(static_cast<int64_t>(std::max(0.0, span) * Uniform())));
        identify_timer.async_wait([this, c](const beast::error_code& ec) {
          if (ec || c != conn || c->ended || c->self_close) return;
          SendLimited(c, IdentifyPayload());
        });
        break;
      }
      case 0: {  // DISPATCH
        std::string type;
        (void)JSONGet(*doc, "t", &type);
        OnDispatch(type, data);
        break;
      }
      default:
        break;
    }
  }

  void OnDispatch(const std::string& type, const JSONValue& data) {
    if (type == "READY") {
      auto ev = DecodeReadyEvent(data);
      if (!ev) return;
      session_id = ev->session_id;
      resume_url = ev->resume_gateway_url;
      ready = true;
      attempt = 0;
      reported_drop = false;
      const bool first = !opened;
      opened = true;
      cb.ready(*ev, first);
      return;
    }
    if (type == "RESUMED") {
      ready = true;
      attempt = 0;
      reported_drop = false;
      cb.resumed();
      return;
    }
    cb.dispatch(type, data);
  }

  std::string IdentifyPayload() const {
    JSONWriter w;
    w.BeginObject().Key("op").Int(2).Key("d").BeginObject();
    w.Field("token", cfg.token).Key("intents").Int(cfg.intents);
    w.Key("properties").BeginObject();
    w.Field("os", PlatformName(CurrentPlatform()))
        .Field("browser", "vesk-server")
        .Field("device", "vesk-server");
    w.EndObject().EndObject().EndObject();
    return w.Take();
  }

  std::string ResumePayload() const {
    JSONWriter w;
    w.BeginObject().Key("op").Int(6).Key("d").BeginObject();
    w.Field("token", cfg.token).Field("session_id", session_id).Key("seq");
    if (seq) {
      w.Int(*seq);
    } else {
      w.Null();
    }
    w.EndObject().EndObject();
    return w.Take();
  }

  void ScheduleHeartbeat(const std::shared_ptr<Conn>& c, std::chrono::milliseconds delay) {
    hb_timer.expires_after(delay);
    hb_timer.async_wait([this, c](const beast::error_code& ec) {
      if (ec || c != conn || c->ended || c->self_close) return;
      if (!hb_acked) {
        // No ACK since the last beat: the connection is a zombie. 4000 keeps the session
        // resumable.
        SelfClose(c, 4000);
        return;
      }
      SendHeartbeat(c);
      ScheduleHeartbeat(c, hb_interval);
    });
  }

  void SendHeartbeat(const std::shared_ptr<Conn>& c) {
    hb_acked = false;
    JSONWriter w;
    w.BeginObject().Key("op").Int(1).Key("d");
    if (seq) {
      w.Int(*seq);
    } else {
      w.Null();
    }
    w.EndObject();
    PruneSends();
    sent_times.push_back(SteadyClock::now());
    Write(c, w.Take());
  }

  void PruneSends() {
    const auto cutoff = SteadyClock::now() - cfg.timings.send_window;
    while (!sent_times.empty() && sent_times.front() <= cutoff) sent_times.pop_front();
  }

  // A send of the owner: refused when the window's sends (those made and those queued) have
  // reached the limit.
  Status SendOwned(std::string text) {
    if (!conn || !conn->open || conn->ended || conn->self_close || !ready.load()) {
      return Fail(Error("discord gateway is not connected"));
    }
    PruneSends();
    const size_t allowed = static_cast<size_t>(
        std::max(1, cfg.timings.send_limit - std::max(0, cfg.timings.send_reserve)));
    if (sent_times.size() + pending.size() >= allowed) {
      return Failf("discord gateway send limit reached: {} sends within {}ms", allowed,
                   cfg.timings.send_window.count());
    }
    SendLimited(conn, std::move(text));
    return {};
  }

  void SendLimited(const std::shared_ptr<Conn>& c, std::string text) {
    pending.push_back(std::move(text));
    FlushPending(c);
  }

  void FlushPending(const std::shared_ptr<Conn>& c) {
    if (c != conn || c->ended || c->self_close) return;
    PruneSends();
    const size_t allowed = static_cast<size_t>(
        std::max(1, cfg.timings.send_limit - std::max(0, cfg.timings.send_reserve)));
    while (!pending.empty() && sent_times.size() < allowed) {
      sent_times.push_back(SteadyClock::now());
      Write(c, std::move(pending.front()));
      pending.pop_front();
    }
    if (!pending.empty() && !sent_times.empty()) {
      send_timer.expires_at(sent_times.front() + cfg.timings.send_window);
      send_timer.async_wait([this, c](const beast::error_code& ec) {
        if (!ec) FlushPending(c);
      });
    }
  }

  void Write(const std::shared_ptr<Conn>& c, std::string text) {
    if (c->ended || c->self_close) return;
    c->outq.push_back(std::move(text));
    DoWrite(c);
  }

  void DoWrite(const std::shared_ptr<Conn>& c) {
    if (c->writing || c->outq.empty() || c->ended || !c->open || c->self_close) return;
    c->writing = true;
    c->ws.AsyncWriteText(asio::buffer(c->outq.front()),
                         [this, c](const beast::error_code& ec, size_t) {
                           c->writing = false;
                           if (!c->outq.empty()) c->outq.pop_front();
                           if (ec) {
                             c->CloseSocket();  // the pending read reports the end
                             return;
                           }
                           DoWrite(c);
                         });
  }

  // Starts the close handshake with `code`; the pending read sees its end.
  void SelfClose(const std::shared_ptr<Conn>& c, int code) {
    if (c->ended || c->self_close) return;
    c->self_close = code;
    ready = false;
    hb_timer.cancel();
    identify_timer.cancel();
    if (!c->open) {
      c->CloseSocket();
      return;
    }
    c->ws.AsyncClose(websocket::close_reason(static_cast<std::uint16_t>(code)),
                     [c](const beast::error_code&) {});
    c->close_timer.expires_after(cfg.timings.close_timeout);
    c->close_timer.async_wait([c](const beast::error_code& ec) {
      if (!ec && !c->ended) c->CloseSocket();
    });
  }

  void BeginClose(int code) {
    closing = true;
    ready = false;
    reconnect_timer.cancel();
    hb_timer.cancel();
    identify_timer.cancel();
    send_timer.cancel();
    resolver.cancel();
    pending.clear();
    if (!conn) return FinishClose();
    std::shared_ptr<Conn> c = conn;
    if (c->open && !c->self_close) {
      SelfClose(c, code);
    } else if (!c->open) {
      c->CloseSocket();  // ends a connect or handshake under way
    }
  }

  void FinishClose() { work.reset(); }

  // The I/O loop was left by a step that threw (on the I/O thread, the loop not running): the
  // connection is ended as one that dropped, so that the status says so and the drop is
  // reported, and a reconnect is waiting for the loop when it runs again.
  void LoopFailed(const Error& cause) {
    LogLine(fmt::format("discord gateway: I/O loop failed: {}", cause.message()));
    ioc.restart();
    if (conn) {
      // A copy: ConnEnded resets `conn` and goes on using the connection it was handed.
      const std::shared_ptr<Conn> c = conn;
      ConnEnded(c, asio::error::connection_aborted, Stage::kRead);
      return;
    }
    ready = false;
    if (closing) return FinishClose();
    if (!dead) ScheduleReconnect();
  }

  // ---- fields ----
  const GatewayConfig cfg;
  const GatewayCallbacks cb;
  ssl::context ssl_ctx{ssl::context::tls_client};  // outlives the connections in `ioc`
  std::optional<Error> ssl_error;
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  tcp::resolver resolver{ioc};
  asio::steady_timer hb_timer{ioc};
  asio::steady_timer reconnect_timer{ioc};
  asio::steady_timer identify_timer{ioc};
  asio::steady_timer send_timer{ioc};

  // Protocol state, touched on the I/O thread only.
  std::shared_ptr<Conn> conn;
  uint64_t gen = 0;
  std::string session_id;
  std::string resume_url;
  std::optional<int64_t> seq;
  int attempt = 0;
  bool opened = false;         // the first READY has come
  bool closing = false;        // the owner closed the session
  bool dead = false;           // no further connection will be made
  bool reported_drop = false;  // the current outage was reported
  std::chrono::milliseconds hb_interval{41250};
  bool hb_acked = true;
  std::deque<SteadyClock::time_point> sent_times;  // sends in the current window
  std::deque<std::string> pending;                 // sends waiting for room in the window
  std::mt19937_64 rng{std::random_device{}()};

  std::atomic<bool> ready{false};

  // Lifecycle, from any thread.
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;       // guarded by mu
  bool close_called = false;  // guarded by mu
  bool io_done = false;       // guarded by mu
  ServiceThread io_thread;    // last: joined before anything above goes
};

Gateway::Gateway(GatewayConfig config, GatewayCallbacks callbacks)
    : impl_(std::make_shared<Impl>(std::move(config), std::move(callbacks))) {}

Gateway::~Gateway() { Close(1000); }

void Gateway::Start() {
  Impl& i = *impl_;
  // Under the lock to the end: a Close on another thread that sees `started` also sees the
  // I/O thread it must join.
  std::lock_guard lock(i.mu);
  if (i.started || i.close_called) return;
  i.started = true;
  i.work.emplace(i.ioc.get_executor());
  asio::post(i.ioc, [&i] { i.Connect(); });
  // The I/O loop is the session: when one of its steps throws, the loop is left, the
  // connection it held is ended as a dropped one (the status no longer says "connected", and
  // the drop is reported) and the loop is run again after a pause, where it connects anew.
  RestartOptions restart;
  restart.down = [&i](const Error& cause) { i.LoopFailed(cause); };
  restart.first_pause = i.cfg.timings.backoff_base;
  restart.max_pause = i.cfg.timings.backoff_cap;
  i.io_thread =
      ServiceThread("discord gateway", FailurePolicy::Restarted(std::move(restart)), [&i] {
        i.ioc.run();
        {
          std::lock_guard lock(i.mu);
          i.io_done = true;
        }
        i.cv.notify_all();
      });
}

void Gateway::Close(int code) {
  Impl& i = *impl_;
  {
    std::lock_guard lock(i.mu);
    if (i.close_called) return;
    i.close_called = true;
    if (!i.started) return;
  }
  asio::post(i.ioc, [&i, code] { i.BeginClose(code); });
  {
    std::unique_lock lock(i.mu);
    // The close handshake is bounded by close_timeout; beyond that (a name look-up that
    // cannot be cancelled), the loop is stopped and what is pending is dropped.
    i.cv.wait_for(lock, i.cfg.timings.close_timeout + std::chrono::seconds(1),
                  [&i] { return i.io_done; });
  }
  // A loop waiting to start again after a failure is ended by the stop.
  i.io_thread.request_stop();
  i.ioc.stop();
  if (i.io_thread.joinable()) i.io_thread.join();
}

bool Gateway::Ready() const { return impl_->ready.load(); }

Status Gateway::Send(int op, std::string_view d_json) {
  Impl& i = *impl_;
  if (!i.ready.load()) return Fail(Error("discord gateway is not connected"));
  std::string text = fmt::format("{{\"op\":{},\"d\":{}}}", op, d_json);
  asio::post(i.ioc, [&i, text = std::move(text)]() mutable {
    if (i.conn && i.conn->open) i.SendLimited(i.conn, std::move(text));
  });
  return {};
}

Status Gateway::TrySend(int op, std::string_view d_json) {
  Impl& i = *impl_;
  if (!i.ready.load()) return Fail(Error("discord gateway is not connected"));
  std::string text = fmt::format("{{\"op\":{},\"d\":{}}}", op, d_json);
  // The I/O thread decides, with the window's sends in view: a send beyond the limit would
  // wait in its queue for up to a minute, so the caller is told at once instead.
  auto taken = std::make_shared<std::promise<Status>>();
  std::future<Status> answer = taken->get_future();
  asio::post(i.ioc, [&i, taken, text = std::move(text)]() mutable {
    taken->set_value(i.SendOwned(std::move(text)));
  });
  if (answer.wait_for(i.cfg.timings.close_timeout + std::chrono::seconds(1)) !=
      std::future_status::ready) {
    return Fail(Error("discord gateway did not take the send in time"));
  }
  try {
    return answer.get();
  } catch (const std::future_error&) {
    // The loop ended (the session closed) before it took the send.
    return Fail(Error("discord gateway is not connected"));
  }
}

}  // namespace internal
}  // namespace vesk::discord
