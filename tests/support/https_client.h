// The tests' HTTPS and WebSocket clients, over real TLS to 127.0.0.1 (the server's certificate
// is not verified: tests reach a self-signed one). One connection class serves both the request
// API an application uses and the byte-level calls that hostile-traffic tests need; every wait
// is bounded, so a silent server fails a test instead of hanging it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "support/time_scale.h"

namespace vesk::testing {

struct TlsClientOptions {
  int min_version = 0;  // 0: library default; else e.g. TLS1_2_VERSION
  int max_version = 0;
  std::vector<std::string> alpn;  // protocols offered, in order
  // For connect, handshake and each read or write: room for a loaded machine.
  std::chrono::milliseconds timeout{30000};
};

// Header fields, in the order they are sent.
using HeaderFields = std::vector<std::pair<std::string, std::string>>;

struct HttpAnswer {
  int status = 0;
  std::string status_line;
  HeaderFields headers;  // as received, in order
  std::string body;
  std::string Header(std::string_view name) const;  // case-insensitive, "" when absent
};

class HttpsClient {
 public:
  // A client that opens its connection on its first Do.
  explicit HttpsClient(uint16_t port, TlsClientOptions opts = {});
  // A connection opened now: TCP only (Handshake() follows), or with the TLS handshake done.
  static Result<std::unique_ptr<HttpsClient>> ConnectTcp(uint16_t port,
                                                         const TlsClientOptions& opts = {});
  static Result<std::unique_ptr<HttpsClient>> Connect(uint16_t port,
                                                      const TlsClientOptions& opts = {});
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  // One request the way an application makes it: a bearer token and a JSON body when given,
  // the connection kept alive between calls and opened afresh when the server ended it (a
  // kept-alive connection the server closed meanwhile is tried once more on a new one).
  Result<HttpAnswer> Do(const std::string& method, const std::string& target,
                        const std::string& body = "", const std::string& bearer = "",
                        const HeaderFields& headers = {});

  // The calls below act on the connection open now, exactly as asked: no retry, no reopening.
  Status Handshake();
  // The OpenSSL reason of a failed handshake (e.g. "tlsv1 alert protocol version").
  const std::string& handshake_error() const { return handshake_error_; }
  std::string Version() const;  // "TLSv1.2", "TLSv1.3"
  std::string Alpn() const;     // negotiated protocol, "" when none
  std::string PeerCertificateDer() const;
  uint16_t local_port() const;

  Status Write(std::string_view data);
  // One HTTP answer (Content-Length framing; interim 1xx answers are returned as they come).
  // `head`: the answer to a HEAD request, which has no body whatever its Content-Length.
  Result<HttpAnswer> ReadAnswer(bool head = false);
  // Ends the client's sending side, as a client that has said all it will: with the TLS
  // close_notify first when `close_notify`, else with the bare TCP half-close (FIN) that a
  // client which simply stops leaves. Reading goes on.
  Status CloseWrite(bool close_notify);
  // True when the server closed the connection (EOF or reset) within the timeout, without
  // sending anything.
  bool WaitClosed(std::chrono::milliseconds timeout);
  // Sends one request with `headers` after Host (and Content-Length for a body or a POST),
  // and reads its answer.
  Result<HttpAnswer> Request(const std::string& method, const std::string& target,
                             const std::string& body = "", const HeaderFields& headers = {});

 private:
  struct Conn;
  Status Open(bool handshake);

  uint16_t port_ = 0;
  TlsClientOptions opts_;
  std::unique_ptr<Conn> conn_;
  std::string handshake_error_;
};

// How a WebSocket connection ended, as its reader saw it.
enum class WsEnd {
  kCloseFrame,  // the server's close frame
  kDropped,     // the connection ended without one
  kTimedOut,    // nothing within the limit (the client then closes the connection itself)
};

class WsClient {
 public:
  // Opens wss://127.0.0.1:port/target; the failure carries the HTTP status of a refused
  // upgrade as "status <n>: <body>". `timeout` bounds the handshakes and every write and close.
  static Result<std::unique_ptr<WsClient>> Connect(
      uint16_t port, const std::string& target,
      std::chrono::milliseconds timeout = Scaled(std::chrono::milliseconds(10000)));
  // Opens the push channel "/ws/events" with `ticket` and reads its greeting, after which the
  // connection receives everything the server publishes.
  static Result<std::unique_ptr<WsClient>> ConnectEvents(uint16_t port, const std::string& ticket);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // The next text message, or a failure on close, on a drop or after `timeout` (a timeout
  // leaves the connection closed).
  Result<std::string> Read(
      std::chrono::milliseconds timeout = Scaled(std::chrono::milliseconds(5000)));
  Status Write(const std::string& text);
  // Sends a normal close frame and waits for the server's.
  Status Close();
  // True when the connection ends (with or without a close frame) before any further
  // message, within `timeout`.
  bool WaitClosed(std::chrono::milliseconds timeout);
  // Reads and drops messages until the connection ends, or until none came for `timeout`.
  WsEnd ReadUntilEnd(std::chrono::milliseconds timeout = Scaled(std::chrono::milliseconds(10000)));

 private:
  struct Impl;
  explicit WsClient(std::chrono::milliseconds timeout);

  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::testing
