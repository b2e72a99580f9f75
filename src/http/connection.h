// One accepted connection. Its TLS handshake, request heads and idle time are waited for on the
// server's shared I/O threads; a whole request head gets it a thread of the pool, which reads
// the body, runs the handler and writes the answer, and then gives the thread back.
#pragma once

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

  // `socket`'s executor is the connection's strand on `ioc`, a lane of the server's I/O threads.
  Connection(Server::Impl* server, std::shared_ptr<asio::io_context> ioc, tcp::socket socket);

  // Starts the TLS handshake.
  void Start();

  // With the server's lock held. Closes the connection if it is still idle when its strand
  // gets to it.
  void PostCloseIfIdleLocked();
  // With the server's lock held: ends every operation on the socket at once. Returns the
  // running request's context, which the caller cancels after releasing the lock.
  ContextPtr ForceCloseLocked();
  // The running request's context (null between requests).
  ContextPtr RequestContext();

  // Reads the body of the request being handled, on the handler's thread (BodySource::Read).
  Result<size_t> ReadBody(char* buf, size_t n, uint64_t limit);

  // Once the WebSocket that took the connection over has ended.
  void EndUpgraded();

  // The server's sweep, every tick: when the time limit of the waiting operation has passed,
  // the socket's operations are cancelled (on the strand).
  void ExpireIfDue(std::chrono::steady_clock::time_point now);

  // Written on the connection's strand or its request's thread, read under the server's lock
  // (see SetState).
  std::atomic<State> state{State::kNew};
  // Guarded by the server's lock.
  uint64_t id = 0;
  std::chrono::steady_clock::time_point created;
  int fd = -1;  // -1 once the socket is about to be closed
  bool close_posted = false;
  // The running request's context, guarded by ctx_mu (taken after the server's lock).
  std::mutex ctx_mu;
  ContextPtr request_ctx;
  std::string remote_ip;
  uint16_t remote_port = 0;

 private:
  // How reading the body of the request being handled goes. Used on the request's thread.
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
  // What follows a request: waiting for a further one, reading a further one that came with
  // it, closing (at once, after TLS's close handshake, or lingering), or nothing (a WebSocket
  // took the connection over).
  enum class Next { kIdle, kHead, kEnd, kCloseTls, kLinger, kUpgraded };

  // Waiting, on the connection's strand; each started from the strand or, as the request's
  // last step, from the request's thread while nothing else of the connection runs.
  void OnHandshake(boost::system::error_code ec);
  void WaitIdle();
  void ReadHead();
  void OnHead(boost::system::error_code ec);
  // The time limit of the waiting operation: once it has passed, the server's sweep cancels the
  // socket's operations. Disarm, in the operation's completion, tells whether it passed. A
  // store each, where a timer of its own cost the shared timer queue two changes and a
  // handler for every request.
  void Arm(std::chrono::steady_clock::time_point deadline);
  bool Disarm();
  void Continue(Next next);
  // Closes the socket and tells the server the connection ended.
  void Finish();

  // The request, on a thread of the server's I/O pool that is counted as blocked meanwhile:
  // the handler may block as long as it needs to.
  void ServeRequest();
  Next ServeOne();
  void SetState(State s);
  // False when the server shuts down: the connection ends instead of waiting (a shutdown
  // that finds it idle closes it too).
  bool EnterIdle();
  bool ShuttingDown();
  // One read of body bytes into `buf`, at least one byte unless the body is complete.
  Result<size_t> ReadBodyBytes(char* buf, size_t n);
  // Reads and drops what the handler left of the body, within the discard budget. False
  // when the connection cannot serve a further request.
  bool DiscardBody();
  // Writes a refusal of the server's own ("400 Bad Request", detail "missing required Host
  // header"), after which the connection closes.
  Next Refuse(std::string_view status_line, std::string_view detail = {});
  // The closings, waited for on the strand: sends close_notify and waits briefly for the
  // client's (not at all once its stream ended).
  void CloseTls();
  // Ends a connection whose client may still be sending (an unread body): the kernel would
  // answer that input with a reset, which can destroy the answer before the client reads it,
  // so the connection is half-closed and what arrives is read and dropped for a short while.
  void LingerClose();
  void Drain();
  Response CallHandler(Request& req);
  // Ends the watch for the client's hang-up; before the socket closes or moves.
  void StopHangupWatch();
  Next WriteResponse(const Request& req, const Response& resp, bool keep_alive, bool linger);
  Next Upgrade(const RequestParser& parser, const Request& req, const Response& resp);

  Server::Impl* server_;
  // Kept for the socket and the timer: a handler may keep the connection (through its
  // WebSocket) after the server is gone.
  std::shared_ptr<asio::io_context> ioc_;
  asio::any_io_executor strand_;
  std::optional<net::Stream> stream_;
  static constexpr std::chrono::steady_clock::rep kNoDeadline =
      std::numeric_limits<std::chrono::steady_clock::rep>::max();
  std::atomic<std::chrono::steady_clock::rep> deadline_{kNoDeadline};
  std::atomic<uint64_t> phase_{0};  // which Arm a sweep's cancellation belongs to
  bool timed_out_ = false;          // the armed limit passed (on the strand)
  beast::flat_buffer buffer_;
  std::unique_ptr<RequestParser> parser_;  // the request being read or served
  std::chrono::steady_clock::time_point head_read_;
  boost::system::error_code head_error_;  // why the head could not be read
  BodyState body_;
  // The client's stream has ended (or broken): it sends nothing more. The socket is not read
  // again then, nor does the closing linger.
  bool peer_ended_ = false;
  // The socket's hang-up watch for the connection's life (null when it could not be watched).
  std::shared_ptr<HangupWatcher::Slot> hangup_;
  int hangup_fd_ = -1;
};

}  // namespace vesk::http::internal
