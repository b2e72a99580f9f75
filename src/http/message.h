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

// The value of the first header named `name` (in any case), or null.
const std::string* FindHeader(const HeaderList& headers, std::string_view name);

// An upgraded WebSocket connection. One reader (the function the handler returned in
// Response::upgrade, or the callbacks it handed to ReadAsync) and any number of writers on
// other threads. The connection writes on the server's I/O threads from one queue, so a message
// goes out whole and in the order it was handed over, whichever thread handed it.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Queues one text message and returns at once, without waiting for the client. The
  // connection is dropped, without a close frame, when the queue would pass its bound (see
  // ServerOptions) or when writing one message takes longer than `deadline`: a client that
  // stops reading never holds up the thread that sends, nor the other clients. Fails at once
  // when the connection is closing or was dropped. Thread-safe.
  virtual Status Enqueue(std::shared_ptr<const std::string> text,
                         std::chrono::milliseconds deadline) = 0;
  // Sends one text message through the same queue and waits until it is written. When that
  // takes longer than `deadline` (waiting behind earlier messages included) the writer gets an
  // error and the connection is dropped. Thread-safe.
  virtual Status SendText(std::string_view text, std::chrono::milliseconds deadline) = 0;
  // Blocks for the next message (text or binary payload); an error once the connection is
  // closed by either side. Only the owner of the reader loop calls it.
  virtual Result<std::string> ReadText() = 0;
  // Reads on the server's I/O threads instead, holding no thread while it waits: `on_message`
  // runs with each message, then `on_end` once the connection was closed by either side or
  // dropped. The upgrade function may return at once: the connection stays open until then,
  // and closes after `on_end`. The callbacks run one at a time and must not block. Once only,
  // and not with ReadText.
  virtual void ReadAsync(std::function<void(std::string)> on_message,
                         std::function<void()> on_end) = 0;
  // Starts the closing handshake (or drops the connection); queued messages not yet being
  // written, pending and later calls fail. Thread-safe and idempotent.
  virtual void Close() = 0;
  // Drops the network connection at once, without a close frame; queued messages, pending
  // and later calls fail. Thread-safe and idempotent.
  virtual void Abort() = 0;
  // Drops the network connection without a close frame once the messages queued before this
  // call are written (at once when none wait); later sends fail at once. Does not wait.
  // Thread-safe and idempotent.
  virtual void AbortAfterQueued() = 0;
};

// Failures of Request::ReadBody. When a handler's read fails with one of the first three,
// the server answers with its own refusal instead of the handler's answer, and closes the
// connection: 413 for a body over the limit, 408 for one that did not arrive in time, 400 for
// a malformed one (a broken chunked framing).
inline const ErrorKind kRequestBodyTooLarge{"http: request body too large"};
inline const ErrorKind kRequestBodyTimeout{"http: request body not received in time"};
inline const ErrorKind kRequestBodyMalformed{"http: malformed request body"};
// The client went away while its body was being read.
inline const ErrorKind kRequestBodyBroken{"http: request body cut short"};

// Where a request's body comes from: the client's connection (read on demand) or memory.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Up to `n` (> 0) bytes of the body into `buf`; 0 once the whole body has been read. Fails
  // with kRequestBodyTooLarge as soon as the body is known to hold more than `limit` bytes
  // (its declared length, or what arrived), before handing out any byte beyond the limit.
  virtual Result<size_t> Read(char* buf, size_t n, uint64_t limit) = 0;
};

// The most a request body may hold unless the handler sets another limit (1 MiB).
inline constexpr uint64_t kDefaultBodyLimit = 1 << 20;

struct Request {
  std::string method;
  std::string target;     // as sent: path and query
  std::string path;       // percent-decoded path
  std::string raw_query;  // text after "?", undecoded
  int version = 11;       // 10 for HTTP/1.0, 11 for HTTP/1.1
  HeaderList headers;     // in arrival order, names as sent
  std::string remote_ip;  // IPv4-mapped IPv6 addresses are given in IPv4 form
  uint16_t remote_port = 0;
  ContextPtr ctx;  // cancelled when the client goes away or the handler returns

  // The body is not read before the handler asks for it: a request answered without reading
  // it (an unknown path, a refused session) costs the server nothing for its body. The most
  // ReadBody hands out; set it before the first read.
  uint64_t body_limit = kDefaultBodyLimit;
  // Null: an empty body.
  std::shared_ptr<BodySource> body_source;

  // Reads up to `n` bytes of the body; 0 at its end. Read only on the handler's thread, before
  // the handler returns. A client that announced "Expect: 100-continue" is asked for its body
  // by the first read. Fails with the kRequestBody... kinds above.
  Result<size_t> ReadBody(char* buf, size_t n);
  // The whole body, at most body_limit bytes.
  Result<std::string> ReadWholeBody();
  // Makes `body` the request's body (for requests built in the process, such as tests).
  void SetBody(std::string body);

  // First value of header `name` (case-insensitive), "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  std::vector<std::string> HeaderValues(std::string_view name) const;
  // First value of query parameter `key` ("+" and %XX decoded), "" when absent.
  std::string Query(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
  // "ip:port", with brackets around an IPv6 address.
  std::string RemoteAddr() const;

  // The named parts of the path, as the router found them ("id" of "/api/users/{id}"); ""
  // when the path has no part of that name.
  std::string_view PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);
  std::vector<std::pair<std::string, std::string>> path_values;
};

struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;
  // When set, the server answers with the WebSocket handshake (the handler validated the
  // request) and then calls this on the connection's thread; it owns the reader loop and the
  // connection ends when it returns. The headers above are added to the handshake answer.
  std::function<void(std::shared_ptr<WebSocket>)> upgrade;
  // Why a failed answer failed (the failure's own text), for the server's console only: it is
  // never sent, so it may say what the answer's fixed message must not.
  std::string cause;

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

// True when the request asks for a WebSocket: its "Upgrade" header names "websocket".
bool AsksForWebSocket(const Request& req);
// Checks an opening WebSocket handshake (RFC 6455 4.2.1) before anything is spent on it: a GET
// over HTTP/1.1 whose "Connection" header holds "upgrade", whose "Upgrade" header holds
// "websocket", with "Sec-WebSocket-Version: 13" and a "Sec-WebSocket-Key" that is the base64
// form of 16 bytes. The error says what is wrong.
Status CheckWebSocketHandshake(const Request& req);

// Decoded query parameters in order of appearance; pairs that fail to decode are skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw_query);
// %XX decoding; `plus_is_space` for query components. Fails on a malformed escape.
Result<std::string> PercentDecode(std::string_view s, bool plus_is_space);

}  // namespace vesk::http
