// The fake Discord's listener and HTTP: TLS when asked for, REST requests, and the upgrade
// that hands a connection to the gateway.
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "fakes/fake_discord_impl.h"
#include "net/stream.h"

namespace vesk::testing {

using Impl = FakeDiscord::Impl;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using fake_discord::SteadyClock;
using fake_discord::tcp;

// Serves one connection as a loop: read a request, answer it, read the next. Each pending
// operation holds a reference, so the object goes away once no further operation is started.
struct HttpConn : std::enable_shared_from_this<HttpConn> {
  HttpConn(net::Stream&& s, Impl* i) : stream(std::move(s)), impl(i), timer(i->ioc) {}

  void Read() {
    // The parser needs a fresh message, but buf is kept because it may already hold the start of
    // the next request.
    req = {};
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
    auto self = shared_from_this();
    bhttp::async_read(stream, buf, req, [self](const beast::error_code& ec, size_t) {
      if (ec) {
        // Only after a request: a connection that never brought one was no REST client's.
        if (self->served) {
          std::lock_guard lock(self->impl->mu);
          ++self->impl->rest_connections_ended;
        }
        return;
      }
      if (websocket::is_upgrade(self->req)) return self->Upgrade();
      self->Serve();
    });
  }

  void Upgrade() {
    Impl& i = *impl;
    bool reject;
    {
      std::lock_guard lock(i.mu);
      // Counted before the reject check, so a test can see refused attempts.
      ++i.connections;
      reject = i.reject;
    }
    // The 30 second limit set for reading would otherwise carry over and cut a long-lived gateway
    // connection.
    beast::get_lowest_layer(stream).expires_never();
    if (reject) {
      beast::error_code ignored;
      beast::get_lowest_layer(stream).socket().close(ignored);
      return;
    }
    impl->StartGateway(std::move(stream), std::move(req));
  }

  void Serve() {
    served = true;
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
      // Recorded before the delay, so a test can see a request whose answer is still pending.
      impl->requests.push_back(r);
      delay = impl->rest_delay;
    }
    RestAnswer a = impl->Answer(r);
    res = {};
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    res.result(static_cast<unsigned>(a.status));
    res.set(bhttp::field::content_type, "application/json");
    // These replace earlier values, so a scripted Content-Type wins over the JSON default, and of
    // two headers with the same name the last stays.
    for (const auto& [k, v] : a.headers) res.set(k, v);
    res.body() = a.body;
    // Must follow the body, as it works out the Content-Length from it.
    res.prepare_payload();
    auto self = shared_from_this();
    // Both delays add up: 200 ms for all answers and 50 ms for this one make 250 ms. A timer is
    // used because sleeping would stall every other connection on the single I/O thread.
    timer.expires_after(delay + a.delay);
    timer.async_wait([self](const beast::error_code&) {
      bhttp::async_write(self->stream, self->res, [self](const beast::error_code& ec, size_t) {
        // Without keep-alive, or after a failed write, the loop ends here and no further read is
        // started.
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

  net::Stream stream;
  Impl* impl;
  asio::steady_timer timer;
  beast::flat_buffer buf;
  bhttp::request<bhttp::string_body> req;
  bhttp::response<bhttp::string_body> res;
  bool served = false;  // a REST request came over this connection
};

}  // namespace

void Impl::Accept() {
  acceptor.async_accept([this](const beast::error_code& ec, tcp::socket socket) {
    if (ec) {
      // Closing the acceptor ends the chain of accepts; any other error affects one attempt only,
      // and accepting goes on.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      return Accept();
    }
    if (opts.tls) {
      // Shared so that the stream outlives this handler while the handshake runs. It is moved out
      // only once that succeeds; a failed handshake simply lets it go.
      auto stream = std::make_shared<net::Stream>(std::move(socket), &ssl_ctx);
      stream->next_layer().expires_after(std::chrono::seconds(10));
      stream->AsyncHandshake(beast::role_type::server, [this, stream](const beast::error_code& ec) {
        if (ec) return;
        StartHttp(std::move(*stream));
      });
    } else {
      StartHttp(net::Stream(std::move(socket), nullptr));
    }
    // The next accept does not wait for the handshake, so a slow TLS client does not hold up
    // others.
    Accept();
  });
}

void Impl::StartHttp(net::Stream stream) {
  auto conn = std::make_shared<HttpConn>(std::move(stream), this);
  conn->Read();
}

}  // namespace vesk::testing
