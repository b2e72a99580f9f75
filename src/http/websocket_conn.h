// The WebSocket connection handed to an upgrade function. Its stream is driven by an I/O
// thread of its own; readers and writers hand operations to that thread and wait for them.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "http/server_impl.h"

namespace vesk::http::internal {

class Connection;

class WebSocketConn final : public WebSocket {
 public:
  WebSocketConn(std::shared_ptr<Connection> owner, TlsStream&& stream, const ServerOptions& opts);
  ~WebSocketConn() override;

  Status SendText(std::string_view text, std::chrono::milliseconds deadline) override;
  Result<std::string> ReadText() override;
  void Close() override;
  void Abort() override;

  // The handshake answer, run on the connection's thread before the I/O thread starts.
  boost::system::error_code Accept(const bhttp::request<bhttp::string_body>& req,
                                   const HeaderList& headers);
  void StartIo();
  // Ends the connection: waits briefly for a started close handshake, then drops the socket
  // and joins the I/O thread. Later calls of the public methods fail at once.
  void StopIo();

 private:
  struct Op;
  // Hands `fn` to the I/O thread; false once the I/O thread is stopped.
  bool Post(std::function<void()> fn);
  void AbortSocket();  // on the I/O thread

  std::shared_ptr<Connection> owner_;  // keeps the io_context alive
  asio::io_context& ioc_;
  WsStream ws_;
  beast::flat_buffer read_buf_;  // used on the I/O thread only

  std::mutex mu_;
  std::condition_variable cv_;
  bool io_started_ = false;     // guarded by mu_
  bool io_stopped_ = false;     // guarded by mu_
  bool close_started_ = false;  // guarded by mu_
  bool close_done_ = false;     // guarded by mu_
  bool broken_ = false;         // guarded by mu_
  bool writing_ = false;        // guarded by mu_; one writer at a time
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread io_thread_;
};

}  // namespace vesk::http::internal
