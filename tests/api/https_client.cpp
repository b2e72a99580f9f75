/*
 * Sends blocking HTTPS requests and exchanges WebSocket messages over TLS, reporting network
 * errors as failed results instead of exceptions. HttpsClient connects lazily: Do opens the stream
 * when there is none, keeps it for later calls and drops it after an error or when the response
 * ends keep-alive. Callers receive a WsClient only once its TCP, TLS and upgrade steps have
 * succeeded; Read and Write then share that one connection.
 */
#include "api/https_client.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/text.h"

namespace vesk::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

void SetReadTimeout(tcp::socket& sock, std::chrono::milliseconds timeout) {
  timeval tv{};
  // Whole seconds and the remainder go into separate fields: 1500 ms gives 1 s and 500000 us. Zero
  // in both means no limit to the socket option.
  tv.tv_sec = timeout.count() / 1000;
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

ssl::context MakeContext() {
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_verify_mode(ssl::verify_none);
  return ctx;
}

}  // namespace

// ioc and ctx are declared before stream, so they are destroyed after it; the stream refers to
// both. A null stream means not connected.
struct HttpsClient::Impl {
  std::string host;
  uint16_t port;
  asio::io_context ioc;
  ssl::context ctx = MakeContext();
  std::unique_ptr<beast::ssl_stream<tcp::socket>> stream;
  beast::flat_buffer buffer;

  Status Connect() {
    try {
      stream = std::make_unique<beast::ssl_stream<tcp::socket>>(ioc, ctx);
      tcp::resolver resolver(ioc);
      asio::connect(stream->next_layer(), resolver.resolve(host, std::to_string(port)));
      // Set after asio::connect, which opens the socket itself; an option belongs to the open
      // socket and must be set again for each new one.
      SetReadTimeout(stream->next_layer(), std::chrono::seconds(20));
      stream->handshake(ssl::stream_base::client);
      // Bytes left over from an earlier connection would otherwise be parsed as the start of the
      // next response.
      buffer.clear();
      return {};
    } catch (const std::exception& e) {
      stream.reset();
      return Failf("connect: {}", e.what());
    }
  }
};

HttpsClient::HttpsClient(std::string host, uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->host = std::move(host);
  impl_->port = port;
}

// Defined here because unique_ptr needs the complete Impl to delete it.
HttpsClient::~HttpsClient() = default;

Result<HttpAnswer> HttpsClient::Do(
    const std::string& method, const std::string& target, const std::string& body,
    const std::string& bearer, const std::vector<std::pair<std::string, std::string>>& headers) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A failed Connect returns at once, without using the second attempt.
    if (!impl_->stream) VESK_RETURN_IF_ERROR(impl_->Connect());
    try {
      bhttp::request<bhttp::string_body> req(bhttp::string_to_verb(method), target, 11);
      req.set(bhttp::field::host, impl_->host);
      if (!bearer.empty()) req.set(bhttp::field::authorization, "Bearer " + bearer);
      if (!body.empty()) req.set(bhttp::field::content_type, "application/json");
      // set replaces a field of the same name, so callers can override Host, Authorization and
      // Content-Type.
      for (const auto& [name, value] : headers) req.set(name, value);
      req.body() = body;
      // Must follow the body assignment, since it derives Content-Length from the body.
      req.prepare_payload();
      bhttp::write(*impl_->stream, req);
      bhttp::response<bhttp::string_body> res;
      bhttp::read(*impl_->stream, impl_->buffer, res);
      HttpAnswer out;
      out.status = res.result_int();
      for (const auto& field : res) {
        // Repeated names collapse to the last value: of two Set-Cookie fields, the second remains.
        out.headers[AsciiToLower(std::string(field.name_string()))] = std::string(field.value());
      }
      out.body = res.body();
      if (!res.keep_alive()) impl_->stream.reset();
      return out;
    } catch (const std::exception& e) {
      // A keep-alive connection the server closed meanwhile: try once on a fresh one.
      impl_->stream.reset();
      if (attempt == 1) return Failf("{} {}: {}", method, target, e.what());
    }
  }
  // Not reached: the second pass returns from either the try or the catch.
  return Failf("unreachable");
}

struct WsClient::Impl {
  asio::io_context ioc;
  ssl::context ctx = MakeContext();
  beast::websocket::stream<beast::ssl_stream<tcp::socket>> ws{ioc, ctx};
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
WsClient::~WsClient() = default;

Result<std::unique_ptr<WsClient>> WsClient::Connect(const std::string& host, uint16_t port,
                                                    const std::string& target) {
  // The constructor is private, so make_unique cannot call it.
  std::unique_ptr<WsClient> client(new WsClient());
  auto& ws = client->impl_->ws;
  try {
    tcp::resolver resolver(client->impl_->ioc);
    asio::connect(beast::get_lowest_layer(ws), resolver.resolve(host, std::to_string(port)));
    SetReadTimeout(beast::get_lowest_layer(ws), std::chrono::seconds(10));
    ws.next_layer().handshake(ssl::stream_base::client);
    beast::websocket::response_type res;
    beast::error_code ec;
    // The error_code overload keeps res readable after a refusal, so a 401 yields a failure
    // starting "status 401: ".
    ws.handshake(res, host, target, ec);
    if (ec) return Failf("status {}: {} ({})", res.result_int(), res.body(), ec.message());
  } catch (const std::exception& e) {
    return Failf("connect: {}", e.what());
  }
  return client;
}

Result<std::string> WsClient::Read(std::chrono::milliseconds timeout) {
  auto& ws = impl_->ws;
  SetReadTimeout(beast::get_lowest_layer(ws), timeout);
  beast::flat_buffer buffer;
  beast::error_code ec;
  // Reads one whole message, joining its fragments, and answers pings along the way.
  ws.read(buffer, ec);
  if (ec) return Failf("read: {}", ec.message());
  return beast::buffers_to_string(buffer.data());
}

Status WsClient::Write(const std::string& text) {
  beast::error_code ec;
  // Marks the outgoing message as text rather than binary.
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text), ec);
  if (ec) return Failf("write: {}", ec.message());
  return {};
}

}  // namespace vesk::testing
