// A small blocking TLS client for tests: raw bytes, one HTTP/1.1 answer at a time, chosen
// protocol versions and ALPN offers. Real sockets, real TLS.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vesk::testing {

struct TlsClientOptions {
  int min_version = 0;  // 0: library default; else e.g. TLS1_2_VERSION
  int max_version = 0;
  std::vector<std::string> alpn;            // protocols offered, in order
  std::chrono::milliseconds timeout{5000};  // for connect, handshake and each read
};

struct HttpAnswer {
  int status = 0;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(std::string_view name) const;  // case-insensitive, "" when absent
};

class TlsClient {
 public:
  // TCP connection only; Handshake() follows.
  static Result<std::unique_ptr<TlsClient>> ConnectTcp(uint16_t port,
                                                       const TlsClientOptions& opts = {});
  // Connects and completes the TLS handshake.
  static Result<std::unique_ptr<TlsClient>> Connect(uint16_t port,
                                                    const TlsClientOptions& opts = {});
  ~TlsClient();

  Status Handshake();
  // The OpenSSL reason of a failed handshake (e.g. "tlsv1 alert protocol version").
  const std::string& handshake_error() const { return handshake_error_; }
  std::string Version() const;  // "TLSv1.2", "TLSv1.3"
  std::string Alpn() const;     // negotiated protocol, "" when none
  std::string PeerCertificateDer() const;

  Status Write(std::string_view data);
  // One HTTP answer (Content-Length framing; interim 1xx answers are returned as they come).
  // `head`: the answer to a HEAD request, which has no body whatever its Content-Length.
  Result<HttpAnswer> ReadAnswer(bool head = false);
  // True when the server closed the connection (EOF or reset) within the timeout, without
  // sending anything.
  bool WaitClosed(std::chrono::milliseconds timeout);
  // Sends one request and reads its answer.
  Result<HttpAnswer> Request(const std::string& method, const std::string& target,
                             const std::string& body = "", const std::string& extra_headers = "");

  uint16_t local_port() const { return local_port_; }
  int fd() const { return fd_; }

 private:
  TlsClient() = default;
  Result<size_t> ReadSome(char* buf, size_t n);

  int fd_ = -1;
  void* ssl_ctx_ = nullptr;
  void* ssl_ = nullptr;
  uint16_t local_port_ = 0;
  std::chrono::milliseconds timeout_{5000};
  std::string buffer_;
  std::string handshake_error_;
};

}  // namespace vesk::testing
