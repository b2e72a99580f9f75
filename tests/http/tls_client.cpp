/*
 * Opens a TLS connection to a server on the loopback interface and reads HTTP/1.1 answers from it
 * one at a time. ConnectTcp prepares the socket and the SSL object, and Handshake must then
 * succeed before requests are written or answers read. Decrypted bytes flow through ReadSome into
 * buffer_, which ReadAnswer cuts into head and body; what lies beyond one answer stays there for
 * the next call. Socket timeouts bound the blocking calls, so a silent server shows up as an
 * error.
 */
#include "http/tls_client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"

namespace vesk::testing {
namespace {

// Reports the oldest entry of OpenSSL's per-thread error queue, then empties the queue so that
// leftovers are not blamed on a later call.
std::string LastSslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown";
  const char* reason = ERR_reason_error_string(e);
  return reason ? reason : "unknown";
}

}  // namespace

std::string HttpAnswer::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (AsciiEqualFold(k, name)) return v;
  }
  return {};
}

Result<std::unique_ptr<TlsClient>> TlsClient::ConnectTcp(uint16_t port,
                                                         const TlsClientOptions& opts) {
  // Owned from the start, so each early return below runs the destructor, which releases only what
  // was set by then. The constructor is private, hence new instead of make_unique.
  std::unique_ptr<TlsClient> c(new TlsClient());
  c->timeout_ = opts.timeout;
  c->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c->fd_ < 0) return Failf("socket: {}", std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(c->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Failf("connect: {}", std::strerror(errno));
  }
  timeval tv{};
  tv.tv_sec = opts.timeout.count() / 1000;
  // The remainder becomes microseconds: 1500 ms gives tv_sec 1 and tv_usec 500000.
  tv.tv_usec = (opts.timeout.count() % 1000) * 1000;
  ::setsockopt(c->fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(c->fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(c->fd_, reinterpret_cast<sockaddr*>(&local), &len);
  // The kernel picks this port during connect, so it can only be read afterwards.
  c->local_port_ = ntohs(local.sin_port);

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  c->ssl_ctx_ = ctx;
  // Old protocol versions need the lowest security level to be offered at all; the
  // server alone must refuse them.
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_cipher_list(ctx, "ALL:@SECLEVEL=0");
  if (opts.min_version) SSL_CTX_set_min_proto_version(ctx, opts.min_version);
  if (opts.max_version) SSL_CTX_set_max_proto_version(ctx, opts.max_version);
  if (!opts.alpn.empty()) {
    std::string wire;
    for (const auto& p : opts.alpn) {
      // ALPN's wire format puts one length byte before each name: "h2" and "http/1.1" become 2,
      // "h2", 8, "http/1.1", 12 bytes in all. A name must therefore be 1 to 255 bytes long.
      wire.push_back(static_cast<char>(p.size()));
      wire += p;
    }
    SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  }
  SSL* ssl = SSL_new(ctx);
  c->ssl_ = ssl;
  SSL_set_fd(ssl, c->fd_);
  SSL_set_tlsext_host_name(ssl, "localhost");
  return c;
}

Result<std::unique_ptr<TlsClient>> TlsClient::Connect(uint16_t port, const TlsClientOptions& opts) {
  VESK_ASSIGN_OR_RETURN(auto c, ConnectTcp(port, opts));
  VESK_RETURN_IF_ERROR(c->Handshake());
  return c;
}

TlsClient::~TlsClient() {
  // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and it is
  // closed separately, last. No close_notify is sent, since SSL_shutdown is not called.
  if (ssl_) SSL_free(static_cast<SSL*>(ssl_));
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
  if (fd_ >= 0) ::close(fd_);
}

Status TlsClient::Handshake() {
  ERR_clear_error();
  if (SSL_connect(static_cast<SSL*>(ssl_)) != 1) {
    handshake_error_ = LastSslError();
    return Failf("handshake: {}", handshake_error_);
  }
  return {};
}

std::string TlsClient::Version() const { return SSL_get_version(static_cast<SSL*>(ssl_)); }

std::string TlsClient::Alpn() const {
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  // p points into memory the SSL object owns and is not null-terminated, so the length n is needed
  // for the copy.
  SSL_get0_alpn_selected(static_cast<SSL*>(ssl_), &p, &n);
  return std::string(reinterpret_cast<const char*>(p), n);
}

std::string TlsClient::PeerCertificateDer() const {
  X509* peer = SSL_get1_peer_certificate(static_cast<SSL*>(ssl_));
  if (peer == nullptr) return {};
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, so it is freed here, as is the
  // reference taken by the get1 call. A negative result yields an empty string.
  int n = i2d_X509(peer, &der);
  std::string out(reinterpret_cast<char*>(der), n > 0 ? static_cast<size_t>(n) : 0);
  OPENSSL_free(der);
  X509_free(peer);
  return out;
}

Status TlsClient::Write(std::string_view data) {
  // Empty data succeeds without reaching SSL_write, whose behaviour for zero bytes is undefined.
  while (!data.empty()) {
    int n = SSL_write(static_cast<SSL*>(ssl_), data.data(), static_cast<int>(data.size()));
    if (n <= 0) return Failf("write: {}", LastSslError());
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<size_t> TlsClient::ReadSome(char* buf, size_t n) {
  int got = SSL_read(static_cast<SSL*>(ssl_), buf, static_cast<int>(n));
  if (got > 0) return static_cast<size_t>(got);
  // SSL_get_error consults the error queue, so it has to run before the queue is cleared.
  int err = SSL_get_error(static_cast<SSL*>(ssl_), got);
  ERR_clear_error();
  if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
  // A receive timeout on the blocking socket reads as "retry" to OpenSSL.
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE ||
      (err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK))) {
    return Failf("read: timeout");
  }
  return size_t{0};  // EOF without close_notify, or a reset: the connection is gone
}

Result<HttpAnswer> TlsClient::ReadAnswer(bool head_request) {
  size_t header_end;
  // The head may already be in buffer_ from an earlier read, in which case the socket is not
  // touched.
  while ((header_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    char buf[16384];
    VESK_ASSIGN_OR_RETURN(size_t n, ReadSome(buf, sizeof buf));
    if (n == 0) return Failf("read: connection closed (got {:?})", buffer_);
    buffer_.append(buf, n);
  }
  HttpAnswer a;
  std::string head = buffer_.substr(0, header_end);
  buffer_.erase(0, header_end + 4);
  size_t line_end = head.find("\r\n");
  a.status_line = head.substr(0, line_end);
  // "HTTP/1.1 200" is 12 characters, with the status digits at offsets 9 to 11.
  if (a.status_line.size() < 12) return Failf("bad status line {:?}", a.status_line);
  a.status = std::stoi(a.status_line.substr(9, 3));
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    a.headers.emplace_back(line.substr(0, colon), value);
    pos = end + 2;
  }
  // Bytes after this head stay in buffer_: after a 100, the next call returns the final answer.
  if ((a.status >= 100 && a.status < 200) || head_request) return a;
  size_t length = a.Header("Content-Length").empty() ? 0 : std::stoul(a.Header("Content-Length"));
  while (buffer_.size() < length) {
    char buf[16384];
    VESK_ASSIGN_OR_RETURN(size_t n, ReadSome(buf, sizeof buf));
    if (n == 0) return Failf("read: connection closed in body");
    buffer_.append(buf, n);
  }
  a.body = buffer_.substr(0, length);
  buffer_.erase(0, length);
  return a;
}

bool TlsClient::WaitClosed(std::chrono::milliseconds timeout) {
  // Reading (not polling) so that TLS records without application data, such as session
  // tickets, are consumed on the way.
  auto set_timeout = [this](std::chrono::milliseconds t) {
    timeval tv{};
    tv.tv_sec = t.count() / 1000;
    tv.tv_usec = (t.count() % 1000) * 1000;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  };
  set_timeout(timeout);
  char buf[256];
  auto n = ReadSome(buf, sizeof buf);
  // Later reads need the connection's own limit again, whatever this one returned.
  set_timeout(timeout_);
  // A timeout is an error and received data gives a positive count, so only an ended connection
  // yields true. Data read here is dropped, not added to buffer_.
  return n && *n == 0;
}

Result<HttpAnswer> TlsClient::Request(const std::string& method, const std::string& target,
                                      const std::string& body, const std::string& extra_headers) {
  // extra_headers goes in verbatim, so each line in it must end with its own CRLF.
  std::string req =
      fmt::format("{} {} HTTP/1.1\r\nHost: localhost\r\n{}", method, target, extra_headers);
  // A POST with an empty body still announces Content-Length: 0.
  if (!body.empty() || method == "POST") req += fmt::format("Content-Length: {}\r\n", body.size());
  req += "\r\n" + body;
  VESK_RETURN_IF_ERROR(Write(req));
  return ReadAnswer();
}

}  // namespace vesk::testing
