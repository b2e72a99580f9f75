// The HTTPS server: TLS 1.2+, HTTP/1.1 (ALPN offers http/1.1 only), connections waited for on
// a few shared I/O threads and served by a thread only while a request runs, limits for the TLS
// handshake, the request headers, the body and an idle keep-alive connection (none for an
// upgraded WebSocket), bodies read only when a handler asks for them, request contexts,
// WebSocket upgrade and graceful shutdown. Connections are not capped: only when descriptors
// run out are further clients refused.
//
// How a connection waits: the TLS handshake, a request head, an idle keep-alive connection, the
// closing handshake and the linger after a refusal run asynchronously on the connection's lane
// (io_pool.h), TLS run by OpenSSL on the socket itself (net/socket_tls.h), so a waiting
// connection holds no buffer and no thread. Their time limits are deadlines stored in the
// connection, enforced by a sweep of every connection each tick (at most 50 ms) that cancels the
// socket's operations on its strand. The accepting thread accepts only while fewer connections
// than lanes wait to be taken up, so new connections wait in the kernel's listen queue in the
// order they came. Once a head has arrived the request runs on its lane's thread (an upgrade is
// deferred out of the strand), reads its body and writes its answer synchronously, then hands
// the connection back. A connection whose client ended its stream is answered if it can be and
// closed without lingering. Out of descriptors, the server accepts and closes what waits (one
// descriptor is kept in reserve for this), logs at most once a minute, and accepts again. A
// request's context is cancelled when the client goes away (the hang-up watcher, one epoll
// thread, where each connection is registered once for its life) or the handler returns. The
// common path takes no process-wide lock. A WebSocket drains a bounded per-connection send
// queue on its strand: a publish only enqueues, and an overflow or a write slower than the send
// deadline drops that connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "http/message.h"
#include "tlsutil/certificate.h"

namespace vesk::http {

struct ServerOptions {
  std::string listen_address;  // "host:port"; an empty host listens on every interface
  tlsutil::ServerTlsConfig tls;
  Handler handler;
  // Limit for the TLS handshake and, separately, for reading each request's headers (counted
  // from the request's first byte on a kept-alive connection).
  std::chrono::milliseconds header_timeout{10000};
  // A kept-alive connection that sends no further request this long is closed.
  std::chrono::milliseconds idle_timeout{120000};
  // A request's body must have arrived this long after its headers, or the request is
  // refused with 408 and the connection closed. The handler's own time does not stop the
  // clock; what it has not read is read and dropped under the same limit.
  std::chrono::milliseconds body_timeout{60000};
  size_t max_header_bytes = (1 << 20) + 4096;
  // What a request body may hold unless the handler sets its own limit (Request::body_limit).
  uint64_t max_body_bytes = kDefaultBodyLimit;
  // What is left of a body after the handler's answer is read and dropped up to this many
  // bytes, so that the connection can serve a further request; a longer rest closes it.
  uint64_t max_discard_bytes = 256 << 10;
  size_t max_websocket_message_bytes = 16 << 20;
  // The backlog one WebSocket connection may hold: messages queued and not yet written (the
  // one being written included). A client that falls further behind is not reading, and is
  // dropped. Broadcast texts are shared between connections, so the bytes bound limits what
  // one slow client keeps alive, not a copy per client. Generous, so that a reading client
  // keeps up with bursts (a log tail, console output) on a slow link.
  size_t max_websocket_queue_messages = 4096;
  size_t max_websocket_queue_bytes = 64 << 20;
  // At a shutdown, requests still running this long after it began have their contexts
  // cancelled (and requests that begin later start cancelled), so that a handler waiting on a
  // peer or reading a large answer ends at its next check instead of holding the shutdown up.
  // Short: what a request does in the ordinary way is done within it and answered as usual.
  std::chrono::milliseconds shutdown_grace{500};
  // The clock the grace is measured on.
  std::shared_ptr<Clock> clock = SystemClock::Instance();
};

class Server {
 public:
  explicit Server(ServerOptions options);
  // Drops every connection still open (upgraded ones included), cancels their request
  // contexts and waits for them to end. Serve must have returned.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. Errors read like "listen tcp 127.0.0.1:17443: bind: address already
  // in use".
  Status Listen();
  // The bound port (after Listen).
  uint16_t port() const;
  // Accepts and serves until Shutdown; returns without error after Shutdown. Calls Listen
  // first when that was not done.
  Status Serve();
  // Stops accepting, closes idle connections and waits for running requests (not for
  // upgraded WebSocket connections), cancelling their contexts once `shutdown_grace` has
  // passed. Returns kDeadlineExceeded when requests still run at `deadline` (a handler that
  // does not heed its context); they go on until they finish or the server is destroyed.
  Status Shutdown(std::chrono::steady_clock::time_point deadline);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vesk::http
