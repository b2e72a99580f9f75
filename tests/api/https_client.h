// A small HTTPS and WebSocket client over real TLS for the API tests (certificate not
// verified: the tests reach a self-signed server on 127.0.0.1).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vesk::testing {

struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// One keep-alive HTTPS connection.
class HttpsClient {
 public:
  HttpsClient(std::string host, uint16_t port);
  ~HttpsClient();
  // `headers` are sent as well (such as a hand-made WebSocket handshake).
  Result<HttpAnswer> Do(const std::string& method, const std::string& target,
                        const std::string& body = "", const std::string& bearer = "",
                        const std::vector<std::pair<std::string, std::string>>& headers = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class WsClient {
 public:
  ~WsClient();
  // Opens wss://host:port/target; the failure carries the HTTP status of a refused upgrade
  // as "status <n>: <body>".
  static Result<std::unique_ptr<WsClient>> Connect(const std::string& host, uint16_t port,
                                                   const std::string& target);
  // The next text message, or a failure on close or after `timeout`.
  Result<std::string> Read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  Status Write(const std::string& text);

 private:
  WsClient();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::testing
