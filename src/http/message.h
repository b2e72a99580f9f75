// Requests and responses as handlers see them; no transport types appear here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vesk::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// An upgraded WebSocket connection. One reader (the function the handler returned in
// Response::upgrade) and any number of writers on other threads.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Sends one text message. Writers take turns; a writer that cannot finish (or even start)
  // within `deadline` gets an error and the connection is closed, so a slow client never
  // stalls the others. Thread-safe.
  virtual Status SendText(std::string_view text, std::chrono::milliseconds deadline) = 0;
  // Blocks for the next message (text or binary payload); an error once the connection is
  // closed by either side. Only the owner of the reader loop calls it.
  virtual Result<std::string> ReadText() = 0;
  // Starts the closing handshake (or drops the connection); pending and later calls fail.
  // Thread-safe and idempotent.
  virtual void Close() = 0;
  // Drops the network connection at once, without a close frame; pending and later calls
  // fail. Thread-safe and idempotent.
  virtual void Abort() = 0;
};

struct Request {
  std::string method;
  std::string target;     // as sent: path and query
  std::string path;       // percent-decoded path
  std::string raw_query;  // text after "?", undecoded
  HeaderList headers;     // in arrival order, names as sent
  std::string body;
  std::string remote_ip;  // IPv4-mapped IPv6 addresses are given in IPv4 form
  uint16_t remote_port = 0;
  ContextPtr ctx;  // cancelled when the client goes away or the handler returns

  // First value of header `name` (case-insensitive), "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  std::vector<std::string> HeaderValues(std::string_view name) const;
  // First value of query parameter `key` ("+" and %XX decoded), "" when absent.
  std::string Query(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
  // "ip:port", with brackets around an IPv6 address.
  std::string RemoteAddr() const;
};

struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;
  // When set, the server answers with the WebSocket handshake (the handler validated the
  // request) and then calls this on the connection's thread; it owns the reader loop and the
  // connection ends when it returns. The headers above are added to the handshake answer.
  std::function<void(std::shared_ptr<WebSocket>)> upgrade;

  // Replaces every header `name` (case-insensitive) with one value.
  Response& SetHeader(std::string_view name, std::string value);
  // First value of header `name` (case-insensitive), "" when absent.
  std::string Header(std::string_view name) const;

  // A plain-text answer as Go's http.Error writes them: body + "\n",
  // "text/plain; charset=utf-8" and "X-Content-Type-Options: nosniff".
  static Response PlainError(int status, std::string_view text);
  // "404 page not found".
  static Response NotFound();
};

using Handler = std::function<Response(Request&)>;

// Decoded query parameters in order of appearance; pairs that fail to decode are skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw_query);
// %XX decoding; `plus_is_space` for query components. Fails on a malformed escape.
Result<std::string> PercentDecode(std::string_view s, bool plus_is_space);

}  // namespace vesk::http
