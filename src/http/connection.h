// One accepted connection, served on a thread of its own.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "http/server_impl.h"

namespace vesk::http::internal {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class State {
    kNew,       // TLS handshake and the first request's headers
    kIdle,      // waiting for (or reading the headers of) a further request
    kActive,    // reading a body, running the handler, writing the answer
    kUpgraded,  // a WebSocket; no longer waited for by a graceful shutdown
  };

  explicit Connection(Server::Impl* server) : server_(server) {}

  // The connection thread's body.
  void Run();

  // With the server's lock held. Closes the connection if it is still idle when its thread
  // gets to it.
  void PostCloseIfIdleLocked();
  // With the server's lock held: ends every operation on the socket at once. Returns the
  // running request's context, which the caller cancels after releasing the lock.
  ContextPtr ForceCloseLocked();

  asio::io_context ioc{1};
  tcp::socket socket{ioc};

  // Guarded by the server's lock.
  uint64_t id = 0;
  State state = State::kNew;
  std::chrono::steady_clock::time_point created;
  int fd = -1;  // -1 once the socket is about to be closed
  ContextPtr request_ctx;
  bool close_posted = false;
  std::thread thread;
  std::string remote_ip;
  uint16_t remote_port = 0;

 private:
  void SetState(State s);
  // False when the server shuts down: the connection ends instead of waiting.
  bool EnterIdle();
  bool ShuttingDown();
  void ServeRequests();
  void WriteRaw(const std::string& text);
  void CloseTls();
  Response CallHandler(Request& req);
  bool WriteResponse(const bhttp::request<bhttp::string_body>& msg, const Response& resp);
  void Upgrade(bhttp::request<bhttp::string_body> msg, const Response& resp);

  Server::Impl* server_;
  std::optional<TlsStream> stream_;
  beast::flat_buffer buffer_;
};

}  // namespace vesk::http::internal
