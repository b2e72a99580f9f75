// The WebSocket connection handed to an upgrade function. Its stream is driven on the
// connection's strand on the server's shared I/O threads; readers and writers hand operations
// to the strand.
//
// Threads and who may block whom:
// - The strand is the only place that touches the stream. It writes the send queue one message
//   at a time, each under a timer of its own deadline, and drops the connection (shutdown, no
//   close frame) when a write fails or runs out of time. Nothing on it waits for a client.
// - Enqueue, Close, Abort and AbortAfterQueued take the lock briefly and never wait: any
//   thread (a publisher serving a request) may call them.
// - SendText waits for its own message, at most its deadline; ReadText waits for the next
//   message (a reader with a thread of its own); StopIo waits up to kCloseWait for a started
//   close handshake. None of them is called on the strand.
// - ReadAsync reads on the strand instead, for as long as the connection lives: the upgrade
//   function returns, and the connection ends (after a close handshake of at most kCloseWait)
//   when the reading does, with no thread held meanwhile.
// - mu_ is a leaf lock: under it nothing is called but asio::post, which never runs a handler
//   inline. The strand's handlers hold the connection (shared_from_this), so none runs on a
//   destroyed one.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "http/send_queue.h"
#include "http/server_impl.h"
#include "net/websocket.h"

namespace vesk::http::internal {

class Connection;

class WebSocketConn final : public WebSocket, public std::enable_shared_from_this<WebSocketConn> {
 public:
  WebSocketConn(std::shared_ptr<Connection> owner, net::Stream&& stream,
                asio::any_io_executor strand, const ServerOptions& opts);
  ~WebSocketConn() override;

  Status Enqueue(std::shared_ptr<const std::string> text,
                 std::chrono::milliseconds deadline) override;
  Status SendText(std::string_view text, std::chrono::milliseconds deadline) override;
  Result<std::string> ReadText() override;
  void ReadAsync(std::function<void(std::string)> on_message,
                 std::function<void()> on_end) override;
  void Close() override;
  void Abort() override;
  void AbortAfterQueued() override;

  // The handshake answer, on the request's thread before the I/O starts.
  boost::system::error_code Accept(const bhttp::request<bhttp::empty_body>& req,
                                   const HeaderList& headers);
  void StartIo();
  // Ends the connection: waits briefly for a started close handshake, then drops the socket.
  // Later calls of the public methods fail at once. Not after ReadAsync.
  void StopIo();
  // Whether ReadAsync took the connection over.
  bool ReadingAsync();

 private:
  struct Op;
  // Hands `fn` to the I/O thread; false once the I/O thread is stopped.
  bool Post(std::function<void()> fn);
  Status EnqueueLocked(QueuedSend entry);
  // Gives the connection up: no further writes start, queued messages fail, and the I/O
  // thread drops the socket (no close frame).
  void DropLocked();
  // Fails every queued message that is not being written.
  void FailQueuedLocked();
  void WriteNext();    // on the strand
  void AbortSocket();  // on the strand
  // On the strand: the reading of ReadAsync, and the end it leads to.
  void ReadNext();
  void FinishAsync();
  void EndAsync();
  void CloseDoneLocked();

  std::shared_ptr<Connection> owner_;
  asio::any_io_executor strand_;
  // Dropped (on the strand) once the I/O ended: it belongs to the server's io_context, which a
  // connection object that a handler keeps may outlive.
  std::optional<net::WebSocketStream> ws_;
  beast::flat_buffer read_buf_;  // used on the strand only

  // ReadAsync's callbacks; used on the strand only.
  std::function<void(std::string)> on_message_;
  std::function<void()> on_end_;
  asio::steady_timer finish_timer_;  // the close handshake's wait before EndAsync

  // The write in flight; used on the strand only.
  asio::steady_timer write_timer_;
  uint64_t write_seq_ = 0;
  bool write_pending_ = false;
  bool write_timed_out_ = false;

  std::mutex mu_;
  std::condition_variable cv_;
  bool io_started_ = false;          // guarded by mu_
  bool io_stopped_ = false;          // guarded by mu_
  bool close_started_ = false;       // guarded by mu_
  bool close_done_ = false;          // guarded by mu_
  bool broken_ = false;              // guarded by mu_
  bool abort_after_queued_ = false;  // guarded by mu_
  bool reading_async_ = false;       // guarded by mu_
  bool finish_waits_ = false;        // guarded by mu_; EndAsync waits for the close handshake
  SendQueue queue_;                  // guarded by mu_
  bool draining_ = false;  // guarded by mu_; the I/O thread has a write scheduled or running
  bool writing_ = false;   // guarded by mu_; the queue's front is being written
};

}  // namespace vesk::http::internal
