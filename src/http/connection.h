// One accepted connection, served on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "http/request_parser.h"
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

  // Reads the body of the request being handled, on the handler's thread (BodySource::Read).
  Result<size_t> ReadBody(char* buf, size_t n, uint64_t limit);

  asio::io_context ioc{1};
  tcp::socket socket{ioc};

  // Written by the connection's thread, read under the server's lock (see SetState).
  std::atomic<State> state{State::kNew};
  // Guarded by the server's lock.
  uint64_t id = 0;
  std::chrono::steady_clock::time_point created;
  int fd = -1;  // -1 once the socket is about to be closed
  bool close_posted = false;
  // The running request's context, guarded by ctx_mu (taken after the server's lock).
  std::mutex ctx_mu;
  ContextPtr request_ctx;
  std::thread thread;
  std::string remote_ip;
  uint16_t remote_port = 0;

 private:
  // How reading the body of the request being handled goes. Used on the connection's thread
  // only.
  struct BodyState {
    RequestParser* parser = nullptr;  // null outside a request
    std::chrono::steady_clock::time_point deadline;
    bool expect_continue = false;  // the client waits for "100 Continue" before sending it
    bool continue_sent = false;
    uint64_t received = 0;               // body bytes read so far
    const ErrorKind* failure = nullptr;  // why a read failed; later reads fail alike
    // A read that returned bytes also met the end of the stream (or a failure): the next read
    // fails with this at once instead of reading again.
    const ErrorKind* ended = nullptr;
  };

  void SetState(State s);
  // False when the server shuts down: the connection ends instead of waiting (a shutdown
  // that finds it idle closes it too).
  bool EnterIdle();
  bool ShuttingDown();
  void ServeRequests();
  // Runs one operation on the stream; when `deadline` passes first, the socket's operations
  // are cancelled (the socket stays open, so that an answer can still be written) and the
  // result is asio::error::timed_out.
  template <class Initiate>
  boost::system::error_code RunUntil(std::chrono::steady_clock::time_point deadline,
                                     Initiate&& initiate);
  // One read of body bytes into `buf`, at least one byte unless the body is complete.
  Result<size_t> ReadBodyBytes(char* buf, size_t n);
  // Reads and drops what the handler left of the body, within the discard budget. False
  // when the connection cannot serve a further request.
  bool DiscardBody();
  // Writes a refusal of the server's own ("400 Bad Request", detail "missing required Host
  // header") and closes the connection.
  void Refuse(std::string_view status_line, std::string_view detail = {});
  void WriteRaw(const std::string& text);
  // Sends close_notify and waits briefly for the client's (not at all once its stream ended).
  void CloseTls();
  // Ends a connection whose client may still be sending (an unread body): the kernel would
  // answer that input with a reset, which can destroy the answer before the client reads it,
  // so the connection is half-closed and what arrives is read and dropped for a short while.
  void LingerClose();
  Response CallHandler(Request& req);
  // Ends the watch for the client's hang-up; before the socket closes or moves.
  void StopHangupWatch();
  // False when the connection ends (closed after the answer, or failed).
  bool WriteResponse(const Request& req, const Response& resp, bool keep_alive, bool linger);
  void Upgrade(const RequestParser& parser, const Request& req, const Response& resp);

  Server::Impl* server_;
  std::optional<net::Stream> stream_;
  beast::flat_buffer buffer_;
  BodyState body_;
  // The client's stream has ended (or broken): it sends nothing more. The socket is not read
  // again then: Asio's reactor, having seen the end once, would wait for a readiness that
  // never comes, holding the connection until a limit ran out. Nor does the closing linger.
  bool peer_ended_ = false;
  // The socket's hang-up watch for the connection's life (null when it could not be watched).
  std::shared_ptr<HangupWatcher::Slot> hangup_;
  int hangup_fd_ = -1;
};

}  // namespace vesk::http::internal
