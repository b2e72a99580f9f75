// The WebSocket connection handed to an upgrade function. Its stream is driven by an I/O
// thread of its own; readers and writers hand operations to that thread.
//
// Threads and who may block whom:
// - The I/O thread is the only one that touches the stream. It writes the send queue one
//   message at a time, each under a timer of its own deadline, and drops the connection
//   (shutdown, no close frame) when a write fails or runs out of time.
// - Enqueue, Close, Abort and AbortAfterQueued take the lock briefly and never wait: any
//   thread (a publisher serving a request) may call them.
// - SendText waits for its own message, at most its deadline; ReadText waits for the next
//   message (the reader, i.e. the connection's own thread); StopIo waits up to kCloseWait for
//   a started close handshake, then joins the I/O thread.
// - mu_ is a leaf lock: under it nothing is called but asio::post, which never runs a handler
//   inline. The I/O thread's handlers capture `this`; StopIo (also run by the destructor)
//   joins the thread first, so none runs on a destroyed connection.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "http/send_queue.h"
#include "http/server_impl.h"
#include "net/websocket.h"

namespace vesk::http::internal {

class Connection;

class WebSocketConn final : public WebSocket {
 public:
  WebSocketConn(std::shared_ptr<Connection> owner, net::Stream&& stream, const ServerOptions& opts);
  ~WebSocketConn() override;

  Status Enqueue(std::shared_ptr<const std::string> text,
                 std::chrono::milliseconds deadline) override;
  Status SendText(std::string_view text, std::chrono::milliseconds deadline) override;
  Result<std::string> ReadText() override;
  void Close() override;
  void Abort() override;
  void AbortAfterQueued() override;

  // The handshake answer, run on the connection's thread before the I/O thread starts.
  boost::system::error_code Accept(const bhttp::request<bhttp::empty_body>& req,
                                   const HeaderList& headers);
  void StartIo();
  // Ends the connection: waits briefly for a started close handshake, then drops the socket
  // and joins the I/O thread. Later calls of the public methods fail at once.
  void StopIo();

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
  void WriteNext();    // on the I/O thread
  void AbortSocket();  // on the I/O thread

  std::shared_ptr<Connection> owner_;  // keeps the io_context alive
  asio::io_context& ioc_;
  net::WebSocketStream ws_;
  beast::flat_buffer read_buf_;  // used on the I/O thread only

  // The write in flight; used on the I/O thread only.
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
  SendQueue queue_;                  // guarded by mu_
  bool draining_ = false;  // guarded by mu_; the I/O thread has a write scheduled or running
  bool writing_ = false;   // guarded by mu_; the queue's front is being written
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::jthread io_thread_;
};

}  // namespace vesk::http::internal
