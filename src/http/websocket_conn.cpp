#include "http/websocket_conn.h"

#include "http/connection.h"

namespace vesk::http::internal {

using boost::system::error_code;
namespace websocket = beast::websocket;

namespace {
// How long StopIo lets a started close handshake finish before dropping the socket.
constexpr std::chrono::seconds kCloseWait{1};
}  // namespace

struct WebSocketConn::Op {
  bool done = false;
  error_code ec;
  std::string data;
};

WebSocketConn::WebSocketConn(std::shared_ptr<Connection> owner, TlsStream&& stream,
                             const ServerOptions& opts)
    : owner_(std::move(owner)), ioc_(owner_->ioc), ws_(std::move(stream)) {
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = opts.header_timeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws_.set_option(timeouts);
  ws_.read_message_max(opts.max_websocket_message_bytes);
}

WebSocketConn::~WebSocketConn() { StopIo(); }

error_code WebSocketConn::Accept(const bhttp::request<bhttp::string_body>& req,
                                 const HeaderList& headers) {
  ws_.set_option(websocket::stream_base::decorator([headers](websocket::response_type& res) {
    res.erase(bhttp::field::server);
    for (const auto& [name, value] : headers) res.set(name, value);
  }));
  return RunOp(ioc_, [&](auto handler) { ws_.async_accept(req, handler); });
}

void WebSocketConn::StartIo() {
  std::lock_guard lock(mu_);
  if (io_started_ || io_stopped_) return;
  io_started_ = true;
  work_.emplace(asio::make_work_guard(ioc_));
  io_thread_ = std::thread([this] {
    ioc_.restart();
    ioc_.run();
  });
}

bool WebSocketConn::Post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (!io_started_ || io_stopped_) return false;
  asio::post(ioc_, std::move(fn));
  return true;
}

void WebSocketConn::AbortSocket() {
  error_code ec;
  auto& sock = beast::get_lowest_layer(ws_).socket();
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.cancel(ec);
}

Status WebSocketConn::SendText(std::string_view text, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::unique_lock lock(mu_);
  // Writers take turns; waiting for the turn counts against the deadline.
  if (!cv_.wait_until(lock, until, [&] { return !writing_ || broken_ || io_stopped_; })) {
    return Failf("websocket: write: i/o timeout");
  }
  if (close_started_ || broken_ || io_stopped_ || !io_started_) {
    return Failf("websocket: close sent");
  }
  writing_ = true;
  auto op = std::make_shared<Op>();
  op->data.assign(text);
  asio::post(ioc_, [this, op] {
    ws_.text(true);
    ws_.async_write(asio::buffer(op->data), [this, op](error_code ec, size_t) {
      std::lock_guard done(mu_);
      op->done = true;
      op->ec = ec;
      cv_.notify_all();
    });
  });

  bool timed_out = false;
  if (!cv_.wait_until(lock, until, [&] { return op->done; })) {
    // A half-written message cannot be taken back: the connection is given up.
    timed_out = true;
    broken_ = true;
    if (!io_stopped_) asio::post(ioc_, [this] { AbortSocket(); });
    cv_.wait(lock, [&] { return op->done || io_stopped_; });
  }
  writing_ = false;
  cv_.notify_all();
  if (timed_out) return Failf("websocket: write: i/o timeout");
  if (op->ec) return Failf("websocket: write: {}", op->ec.message());
  return {};
}

Result<std::string> WebSocketConn::ReadText() {
  auto op = std::make_shared<Op>();
  bool posted = Post([this, op] {
    ws_.async_read(read_buf_, [this, op](error_code ec, size_t) {
      std::string data;
      if (!ec) {
        data = beast::buffers_to_string(read_buf_.data());
      } else if (ec == websocket::error::closed) {
        const auto& reason = ws_.reason();
        data = fmt::format("websocket: close {}", static_cast<int>(reason.code));
        if (!reason.reason.empty())
          data += fmt::format(": {}", std::string(reason.reason.data(), reason.reason.size()));
      }
      read_buf_.consume(read_buf_.size());
      std::lock_guard lock(mu_);
      op->done = true;
      op->ec = ec;
      op->data = std::move(data);
      cv_.notify_all();
    });
  });
  if (!posted) return Failf("websocket: connection closed");
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return op->done || io_stopped_; });
  if (!op->done) return Failf("websocket: connection closed");
  if (op->ec) {
    if (!op->data.empty()) return Fail(Error(op->data));
    return Failf("websocket: read: {}", op->ec.message());
  }
  return std::move(op->data);
}

void WebSocketConn::Close() {
  {
    std::lock_guard lock(mu_);
    if (close_started_ || io_stopped_) return;
    close_started_ = true;
  }
  bool posted = Post([this] {
    ws_.async_close(websocket::close_code::normal, [this](error_code ec) {
      if (ec) AbortSocket();
      std::lock_guard lock(mu_);
      close_done_ = true;
      cv_.notify_all();
    });
  });
  if (!posted) {
    std::lock_guard lock(mu_);
    close_done_ = true;
  }
}

void WebSocketConn::Abort() {
  {
    std::lock_guard lock(mu_);
    if (io_stopped_) return;
    // No close handshake follows: the reader sees the connection fail.
    close_started_ = true;
    close_done_ = true;
    broken_ = true;
    cv_.notify_all();
  }
  Post([this] { AbortSocket(); });
}

void WebSocketConn::StopIo() {
  std::thread io;
  {
    std::unique_lock lock(mu_);
    if (io_stopped_) return;
    if (close_started_) cv_.wait_for(lock, kCloseWait, [&] { return close_done_; });
    if (io_started_) asio::post(ioc_, [this] { AbortSocket(); });
    io_stopped_ = true;
    work_.reset();
    io = std::move(io_thread_);
    cv_.notify_all();
  }
  if (io.joinable()) io.join();
  error_code ec;
  beast::get_lowest_layer(ws_).socket().close(ec);
}

}  // namespace vesk::http::internal
