#include "support/https_client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/text.h"
#include "net/stream.h"
#include "net/websocket.h"
#include "support/http_head.h"

namespace vesk::testing {
namespace {

std::string LastSslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown";
  const char* reason = ERR_reason_error_string(e);
  return reason ? reason : "unknown";
}

void SetSocketTimeout(int fd, int option, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = t.count() / 1000;
  tv.tv_usec = (t.count() % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Makes the socket writes of OpenSSL (plain write(2), no MSG_NOSIGNAL) behave like Asio's: a
// write to a connection the server has reset fails with EPIPE instead of raising SIGPIPE in
// the test process. The signal is blocked on this thread meanwhile and one it raised is
// taken back.
class NoSigpipe {
 public:
  NoSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~NoSigpipe() {
    sigset_t pending;
    sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      const timespec now{};
      sigtimedwait(&pipe_, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

}  // namespace

std::string HttpAnswer::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (AsciiEqualFold(k, name)) return v;
  }
  return {};
}

// One TCP connection with its TLS state; the socket is blocking, bounded by SO_RCVTIMEO and
// SO_SNDTIMEO.
struct HttpsClient::Conn {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  uint16_t local_port = 0;
  std::string buffer;  // received and not yet taken

  ~Conn() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }
};

HttpsClient::HttpsClient(uint16_t port, TlsClientOptions opts)
    : port_(port), opts_(std::move(opts)) {}

HttpsClient::~HttpsClient() = default;

Result<std::unique_ptr<HttpsClient>> HttpsClient::ConnectTcp(uint16_t port,
                                                             const TlsClientOptions& opts) {
  auto c = std::make_unique<HttpsClient>(port, opts);
  VESK_RETURN_IF_ERROR(c->Open(/*handshake=*/false));
  return c;
}

Result<std::unique_ptr<HttpsClient>> HttpsClient::Connect(uint16_t port,
                                                          const TlsClientOptions& opts) {
  auto c = std::make_unique<HttpsClient>(port, opts);
  VESK_RETURN_IF_ERROR(c->Open(/*handshake=*/true));
  return c;
}

Status HttpsClient::Open(bool handshake) {
  conn_.reset();
  auto c = std::make_unique<Conn>();
  c->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c->fd < 0) return Failf("socket: {}", std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(c->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Failf("connect: {}", std::strerror(errno));
  }
  // As browsers, curl and most client libraries do: each write goes out at once.
  const int one = 1;
  ::setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SetSocketTimeout(c->fd, SO_RCVTIMEO, opts_.timeout);
  SetSocketTimeout(c->fd, SO_SNDTIMEO, opts_.timeout);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(c->fd, reinterpret_cast<sockaddr*>(&local), &len);
  c->local_port = ntohs(local.sin_port);

  c->ctx = SSL_CTX_new(TLS_client_method());
  if (c->ctx == nullptr) return Failf("tls: {}", LastSslError());
  // Old protocol versions need the lowest security level to be offered at all; the
  // server alone must refuse them.
  SSL_CTX_set_security_level(c->ctx, 0);
  SSL_CTX_set_cipher_list(c->ctx, "ALL:@SECLEVEL=0");
  if (opts_.min_version) SSL_CTX_set_min_proto_version(c->ctx, opts_.min_version);
  if (opts_.max_version) SSL_CTX_set_max_proto_version(c->ctx, opts_.max_version);
  if (!opts_.alpn.empty()) {
    std::string wire;
    for (const auto& p : opts_.alpn) {
      wire.push_back(static_cast<char>(p.size()));
      wire += p;
    }
    SSL_CTX_set_alpn_protos(c->ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  }
  c->ssl = SSL_new(c->ctx);
  if (c->ssl == nullptr) return Failf("tls: {}", LastSslError());
  SSL_set_fd(c->ssl, c->fd);
  SSL_set_tlsext_host_name(c->ssl, "localhost");
  conn_ = std::move(c);
  if (handshake) return Handshake();
  return {};
}

Status HttpsClient::Handshake() {
  if (!conn_) return Failf("handshake: not connected");
  ERR_clear_error();
  NoSigpipe guard;
  if (SSL_connect(conn_->ssl) != 1) {
    handshake_error_ = LastSslError();
    return Failf("handshake: {}", handshake_error_);
  }
  return {};
}

std::string HttpsClient::Version() const { return conn_ ? SSL_get_version(conn_->ssl) : ""; }

std::string HttpsClient::Alpn() const {
  if (!conn_) return {};
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  SSL_get0_alpn_selected(conn_->ssl, &p, &n);
  return std::string(reinterpret_cast<const char*>(p), n);
}

std::string HttpsClient::PeerCertificateDer() const {
  X509* peer = conn_ ? SSL_get1_peer_certificate(conn_->ssl) : nullptr;
  if (peer == nullptr) return {};
  unsigned char* der = nullptr;
  int n = i2d_X509(peer, &der);
  std::string out(reinterpret_cast<char*>(der), n > 0 ? static_cast<size_t>(n) : 0);
  OPENSSL_free(der);
  X509_free(peer);
  return out;
}

uint16_t HttpsClient::local_port() const { return conn_ ? conn_->local_port : 0; }

Status HttpsClient::Write(std::string_view data) {
  if (!conn_) return Failf("write: not connected");
  NoSigpipe guard;
  while (!data.empty()) {
    int n = SSL_write(conn_->ssl, data.data(), static_cast<int>(data.size()));
    if (n <= 0) return Failf("write: {}", LastSslError());
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status HttpsClient::CloseWrite(bool close_notify) {
  if (!conn_) return Failf("close: not connected");
  if (close_notify) {
    NoSigpipe guard;
    // 0: sent, and the peer's close_notify is not awaited; reading goes on afterwards.
    if (SSL_shutdown(conn_->ssl) < 0) return Failf("close: {}", LastSslError());
  }
  if (::shutdown(conn_->fd, SHUT_WR) != 0) return Failf("close: {}", std::strerror(errno));
  return {};
}

namespace {

// A read that met the socket's timeout: the request may still be at work on the server.
const ErrorKind kReadTimeout{"read: timeout"};

// Some bytes of the connection: 0 when it ended.
Result<size_t> ReadSome(SSL* ssl, char* buf, size_t n) {
  NoSigpipe guard;  // a read may answer the peer (a TLS 1.3 key update, an alert)
  int got = SSL_read(ssl, buf, static_cast<int>(n));
  if (got > 0) return static_cast<size_t>(got);
  int err = SSL_get_error(ssl, got);
  ERR_clear_error();
  if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
  // A receive timeout on the blocking socket reads as "retry" to OpenSSL.
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE ||
      (err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK))) {
    return Fail(kReadTimeout);
  }
  return size_t{0};  // EOF without close_notify, or a reset: the connection is gone
}

// Appends what arrives to `buffer` until `until()` holds.
template <class Until>
Status Fill(SSL* ssl, std::string& buffer, Until until, std::string_view where) {
  while (!until()) {
    char buf[16384];
    VESK_ASSIGN_OR_RETURN(size_t n, ReadSome(ssl, buf, sizeof buf));
    if (n == 0) return Failf("read: connection closed {} (got {:?})", where, buffer);
    buffer.append(buf, n);
  }
  return {};
}

}  // namespace

Result<HttpAnswer> HttpsClient::ReadAnswer(bool head_request) {
  if (!conn_) return Failf("read: not connected");
  std::string& buffer = conn_->buffer;
  size_t header_end;
  VESK_RETURN_IF_ERROR(Fill(
      conn_->ssl, buffer,
      [&] { return (header_end = buffer.find("\r\n\r\n")) != std::string::npos; }, "in head"));
  HttpAnswer a;
  HttpHead head = SplitHttpHead(std::string_view(buffer).substr(0, header_end));
  buffer.erase(0, header_end + 4);
  a.status_line = std::move(head.first_line);
  if (a.status_line.size() < 12) return Failf("bad status line {:?}", a.status_line);
  a.status = std::stoi(a.status_line.substr(9, 3));
  a.headers = std::move(head.fields);
  if ((a.status >= 100 && a.status < 200) || head_request) return a;
  size_t length = a.Header("Content-Length").empty() ? 0 : std::stoul(a.Header("Content-Length"));
  VESK_RETURN_IF_ERROR(Fill(
      conn_->ssl, buffer, [&] { return buffer.size() >= length; }, "in body"));
  a.body = buffer.substr(0, length);
  buffer.erase(0, length);
  return a;
}

bool HttpsClient::WaitClosed(std::chrono::milliseconds timeout) {
  if (!conn_) return false;  // nothing the server could have closed
  // Reading (not polling) so that TLS records without application data, such as session
  // tickets, are consumed on the way.
  SetSocketTimeout(conn_->fd, SO_RCVTIMEO, timeout);
  char buf[256];
  auto n = ReadSome(conn_->ssl, buf, sizeof buf);
  SetSocketTimeout(conn_->fd, SO_RCVTIMEO, opts_.timeout);
  return n && *n == 0;
}

Result<HttpAnswer> HttpsClient::Request(const std::string& method, const std::string& target,
                                        const std::string& body, const HeaderFields& headers) {
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: localhost\r\n", method, target);
  for (const auto& [name, value] : headers) req += fmt::format("{}: {}\r\n", name, value);
  if (!body.empty() || method == "POST") req += fmt::format("Content-Length: {}\r\n", body.size());
  req += "\r\n" + body;
  VESK_RETURN_IF_ERROR(Write(req));
  return ReadAnswer();
}

Result<HttpAnswer> HttpsClient::Do(const std::string& method, const std::string& target,
                                   const std::string& body, const std::string& bearer,
                                   const HeaderFields& headers) {
  HeaderFields fields;
  if (!bearer.empty()) fields.emplace_back("Authorization", "Bearer " + bearer);
  if (!body.empty()) fields.emplace_back("Content-Type", "application/json");
  fields.insert(fields.end(), headers.begin(), headers.end());
  for (int attempt = 0;; ++attempt) {
    if (!conn_) VESK_RETURN_IF_ERROR(Open(/*handshake=*/true));
    auto answer = Request(method, target, body, fields);
    if (answer) {
      // The server ends the connection after this answer, or hands it to another protocol.
      if (AsciiEqualFold(answer->Header("Connection"), "close") || answer->status == 101) {
        conn_.reset();
      }
      return answer;
    }
    conn_.reset();
    // A kept-alive connection the server closed meanwhile: once more on a fresh one. Not after
    // a timeout: the request reached the server, and sending it again would do its work twice.
    if (attempt == 1 || IsError(answer.error(), kReadTimeout)) {
      return Failf("{} {}: {}", method, target, answer.error().message());
    }
  }
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

ssl::context MakeContext() {
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_verify_mode(ssl::verify_none);
  return ctx;
}

}  // namespace

struct WsClient::Impl {
  asio::io_context ioc;
  ssl::context ctx = MakeContext();
  net::WebSocketStream ws{net::Stream(ioc, &ctx)};
  std::chrono::milliseconds timeout;

  // Runs one asynchronous operation to its end or for `limit`, whichever comes first. Blocking
  // calls would ignore a socket's receive timeout (Asio waits on the socket without one), so
  // the limit is the I/O context's. An operation cut short closes the connection.
  template <class Start>
  beast::error_code Await(std::chrono::milliseconds limit, Start start) {
    std::optional<beast::error_code> result;
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    ioc.restart();
    ioc.run_for(limit);
    if (result) return *result;
    ws.next_layer().next_layer().close();
    ioc.restart();
    ioc.run();  // the operation completes as aborted
    return beast::error::timeout;
  }

  // The next message into `text`, or how the connection ended.
  beast::error_code Next(std::chrono::milliseconds limit, std::string& text) {
    beast::flat_buffer buffer;
    auto ec = Await(limit, [&](auto handler) { ws.AsyncRead(buffer, std::move(handler)); });
    if (!ec) text = beast::buffers_to_string(buffer.data());
    return ec;
  }
};

namespace {

WsEnd EndOf(const beast::error_code& ec) {
  if (ec == websocket::error::closed) return WsEnd::kCloseFrame;
  if (ec == beast::error::timeout) return WsEnd::kTimedOut;
  return WsEnd::kDropped;
}

}  // namespace

WsClient::WsClient(std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>()) {
  impl_->timeout = timeout;
}

WsClient::~WsClient() = default;

Result<std::unique_ptr<WsClient>> WsClient::Connect(uint16_t port, const std::string& target,
                                                    std::chrono::milliseconds timeout) {
  std::unique_ptr<WsClient> client(new WsClient(timeout));
  Impl& impl = *client->impl_;
  beast::error_code ec;
  impl.ws.next_layer().next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                            ec);
  if (ec) return Failf("connect: {}", ec.message());
  ec = impl.Await(timeout, [&](auto handler) {
    impl.ws.next_layer().AsyncHandshake(beast::role_type::client, std::move(handler));
  });
  if (ec) return Failf("connect: {}", ec.message());
  websocket::response_type res;
  ec = impl.Await(timeout, [&](auto handler) {
    impl.ws.AsyncHandshake(&res, "localhost", target, std::move(handler));
  });
  if (ec) return Failf("status {}: {} ({})", res.result_int(), res.body(), ec.message());
  return client;
}

Result<std::unique_ptr<WsClient>> WsClient::ConnectEvents(uint16_t port,
                                                          const std::string& ticket) {
  VESK_ASSIGN_OR_RETURN(std::unique_ptr<WsClient> client,
                        Connect(port, "/ws/events?ticket=" + ticket));
  VESK_ASSIGN_OR_RETURN(std::string hello, client->Read(Scaled(std::chrono::milliseconds(10000))));
  if (hello.find("\"type\":\"server.hello\"") == std::string::npos) {
    return Failf("the first message is not the greeting: {}", hello);
  }
  return client;
}

Result<std::string> WsClient::Read(std::chrono::milliseconds timeout) {
  std::string text;
  if (auto ec = impl_->Next(timeout, text)) return Failf("read: {}", ec.message());
  return text;
}

Status WsClient::Write(const std::string& text) {
  auto ec = impl_->Await(impl_->timeout, [&](auto handler) {
    impl_->ws.AsyncWriteText(asio::buffer(text), std::move(handler));
  });
  if (ec) return Failf("write: {}", ec.message());
  return {};
}

Status WsClient::Close() {
  auto ec = impl_->Await(impl_->timeout, [&](auto handler) {
    impl_->ws.AsyncClose(websocket::close_code::normal, std::move(handler));
  });
  if (ec) return Failf("close: {}", ec.message());
  return {};
}

bool WsClient::WaitClosed(std::chrono::milliseconds timeout) {
  std::string text;
  auto ec = impl_->Next(timeout, text);
  return ec && EndOf(ec) != WsEnd::kTimedOut;
}

WsEnd WsClient::ReadUntilEnd(std::chrono::milliseconds timeout) {
  std::string text;
  beast::error_code ec;
  while (!(ec = impl_->Next(timeout, text))) {
  }
  return EndOf(ec);
}

}  // namespace vesk::testing
