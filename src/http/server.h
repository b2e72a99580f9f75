// The HTTPS server: TLS 1.2+, HTTP/1.1 (ALPN offers http/1.1 only), one thread per
// connection, a limit for the TLS handshake and the request headers but none while a
// keep-alive connection is idle, request contexts, WebSocket upgrade and graceful shutdown.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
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
  // Connections served at once; further clients wait in the listen queue until one ends.
  size_t max_connections = 1024;
  size_t max_header_bytes = (1 << 20) + 4096;
  size_t max_body_bytes = 64 << 20;
  size_t max_websocket_message_bytes = 16 << 20;
  // The backlog one WebSocket connection may hold: messages queued and not yet written (the
  // one being written included). A client that falls further behind is not reading, and is
  // dropped. Broadcast texts are shared between connections, so the bytes bound limits what
  // one slow client keeps alive, not a copy per client. Generous, so that a reading client
  // keeps up with bursts (a log tail, console output) on a slow link.
  size_t max_websocket_queue_messages = 4096;
  size_t max_websocket_queue_bytes = 64 << 20;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  // Drops every connection still open (upgraded ones included), cancels their request
  // contexts and joins their threads. Serve must have returned.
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
  // upgraded WebSocket connections). Returns kDeadlineExceeded when requests still run at
  // `deadline`; they go on until they finish or the server is destroyed.
  Status Shutdown(std::chrono::steady_clock::time_point deadline);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vesk::http
