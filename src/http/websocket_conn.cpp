/*
 * Carries one upgraded WebSocket connection from its handshake to its end. Callers change flags
 * and the send queue under mu_ and may wait on cv_, while work on the stream is posted to the
 * strand, whose handlers store results and wake them. Accept comes first, then StartIo; until then
 * sends and reads are refused. Sends go through the queue to a single chain of WriteNext calls;
 * reads either block a thread (ReadText) or run as a chain of callbacks (ReadAsync). StopIo or
 * EndAsync tears it down, whichever sets io_stopped_ first.
 */
#include "http/websocket_conn.h"

#include "http/connection.h"

namespace vesk::http::internal {

using boost::system::error_code;
namespace websocket = beast::websocket;

namespace {
// How long StopIo lets a started close handshake finish before dropping the socket.
constexpr std::chrono::seconds kCloseWait{1};
}  // namespace

// One read handed to the strand.
struct WebSocketConn::Op {
  // Set under mu_ by the strand, together with the fields below. The reader may give up when the
  // I/O stops, so the handler shares ownership of the Op.
  bool done = false;
  error_code ec;
  // The message read or, when the peer closed, the text of the error to report.
  std::string data;
};

WebSocketConn::WebSocketConn(std::shared_ptr<Connection> owner, net::Stream&& stream,
                             asio::any_io_executor strand, const ServerOptions& opts)
    : owner_(std::move(owner)),
      strand_(std::move(strand)),
      ws_(std::in_place, std::move(stream)),
      finish_timer_(strand_),
      write_timer_(strand_),
      queue_(opts.max_websocket_queue_messages, opts.max_websocket_queue_bytes) {
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = opts.header_timeout;
  // A client may stay silent for as long as it likes; the handshake limit above still applies.
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws_->set_option(timeouts);
  ws_->read_message_max(opts.max_websocket_message_bytes);
}

// Every path ends the I/O first (StopIo or EndAsync), which drops the stream on the strand.
WebSocketConn::~WebSocketConn() = default;

// Blocks until the handshake ends, so it must not run on the strand, where the posted work would
// then never start. That wait also keeps `req`, captured by reference, alive for long enough.
error_code WebSocketConn::Accept(const bhttp::request<bhttp::empty_body>& req,
                                 const HeaderList& headers) {
  // The headers are captured by copy because the stream keeps the decorator.
  ws_->set_option(websocket::stream_base::decorator([headers](websocket::response_type& res) {
    res.erase(bhttp::field::server);
    for (const auto& [name, value] : headers) res.set(name, value);
  }));
  auto op = std::make_shared<Op>();
  asio::post(strand_, [self = shared_from_this(), &req, op] {
    self->ws_->AsyncAccept(req, [self, op](error_code ec) {
      std::lock_guard lock(self->mu_);
      op->done = true;
      op->ec = ec;
      self->cv_.notify_all();
    });
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return op->done; });
  return op->ec;
}

void WebSocketConn::StartIo() {
  std::lock_guard lock(mu_);
  if (io_started_ || io_stopped_) return;
  io_started_ = true;
}

// The check and the post share one lock, so work accepted here is queued ahead of the teardown
// StopIo posts. EndAsync tears down directly on the strand, so work accepted just before it can
// still find ws_ empty and has to check.
bool WebSocketConn::Post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (!io_started_ || io_stopped_) return false;
  asio::post(strand_, std::move(fn));
  return true;
}

// Runs on the strand. Shutting down and cancelling, rather than destroying the stream, lets
// pending operations complete with an error, so their handlers still run and wake whoever waits.
void WebSocketConn::AbortSocket() {
  error_code ec;
  if (!ws_) return;
  auto& sock = ws_->next_layer().next_layer().socket();
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.cancel(ec);
}

void WebSocketConn::FailQueuedLocked() {
  // The entry being written stays at the front, because the write's completion handler pops it and
  // reports its result.
  for (auto& entry : queue_.TakeAfter(writing_ ? 1 : 0)) {
    if (!entry.waiter) continue;
    entry.waiter->done = true;
    entry.waiter->result = Failf("websocket: close sent");
  }
  cv_.notify_all();
}

// Can be called repeatedly and from any thread holding mu_: broken_ lets the socket be aborted
// once, and the abort is posted because the stream belongs to the strand.
void WebSocketConn::DropLocked() {
  // No close handshake follows: the reader sees the connection fail.
  close_started_ = true;
  // A StopIo waiting for the close handshake is released by this, woken by the notify in
  // FailQueuedLocked.
  close_done_ = true;
  FailQueuedLocked();
  if (broken_) return;
  broken_ = true;
  if (io_started_ && !io_stopped_)
    asio::post(strand_, [self = shared_from_this()] { self->AbortSocket(); });
}

Status WebSocketConn::EnqueueLocked(QueuedSend entry) {
  if (close_started_ || broken_ || abort_after_queued_ || io_stopped_ || !io_started_) {
    return Failf("websocket: close sent");
  }
  if (!queue_.Push(std::move(entry))) {
    // A client this far behind is not reading: give it up rather than hold more for it.
    DropLocked();
    return Failf("websocket: send queue full");
  }
  // draining_ means that a WriteNext is posted or a write is under way; a second chain would start
  // overlapping writes on the stream.
  if (!draining_) {
    draining_ = true;
    asio::post(strand_, [self = shared_from_this()] { self->WriteNext(); });
  }
  return {};
}

// Writes the front entry and calls itself from the completion until nothing may be sent. No check
// of ws_ is needed: io_stopped_ is set before the stream is dropped, and a StopIo that comes after
// the check can only post its teardown behind this call.
void WebSocketConn::WriteNext() {
  std::shared_ptr<const std::string> text;
  std::chrono::milliseconds deadline;
  {
    std::lock_guard lock(mu_);
    if (broken_ || close_started_ || io_stopped_ || queue_.empty()) {
      draining_ = false;
      if (abort_after_queued_ && queue_.empty()) DropLocked();
      return;
    }
    text = queue_.front().text;
    deadline = queue_.front().deadline;
    writing_ = true;
  }
  const uint64_t seq = ++write_seq_;
  write_pending_ = true;
  write_timed_out_ = false;
  write_timer_.expires_after(deadline);
  write_timer_.async_wait([this, self = shared_from_this(), seq](error_code ec) {
    // Cancelling the timer is too late once its expiry is queued. If the expiry of write 7 runs
    // when write 8 has begun, 7 differs from write_seq_ and write 8 is left alone.
    if (ec || seq != write_seq_ || !write_pending_) return;
    // A half-written message cannot be taken back: the connection is given up.
    write_timed_out_ = true;
    std::lock_guard lock(mu_);
    DropLocked();
  });
  // `text` rides along: the queue entry may be failed and released while the write runs.
  ws_->AsyncWriteText(asio::buffer(*text),
                      [this, self = shared_from_this(), text](error_code ec, size_t) {
                        write_pending_ = false;
                        write_timer_.cancel();
                        {
                          std::lock_guard lock(mu_);
                          QueuedSend done = queue_.Pop();
                          writing_ = false;
                          Status result;
                          // The expiry aborts the socket, so `ec` would name that abort; the flag
                          // keeps the real cause.
                          if (write_timed_out_) {
                            result = Failf("websocket: write: i/o timeout");
                          } else if (ec) {
                            result = Failf("websocket: write: {}", ec.message());
                          }
                          if (done.waiter) {
                            done.waiter->done = true;
                            done.waiter->result = result;
                          }
                          // After a failed write the stream is in no state to carry another
                          // message.
                          if (!result) DropLocked();
                          cv_.notify_all();
                        }
                        WriteNext();
                      });
}

// Returns once the message is queued. With no waiter, a later write failure shows only in that
// further sends are refused.
Status WebSocketConn::Enqueue(std::shared_ptr<const std::string> text,
                              std::chrono::milliseconds deadline) {
  if (!text) return Failf("websocket: no message");
  std::lock_guard lock(mu_);
  return EnqueueLocked(QueuedSend{std::move(text), deadline, nullptr});
}

// Blocks until the message is written, so it must not be called on the strand. With a deadline of
// 5 s and 3 s spent behind other messages, 2 s remain for the write here, although the write's own
// timer starts at 5 s.
Status WebSocketConn::SendText(std::string_view text, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  auto waiter = std::make_shared<SendWaiter>();
  QueuedSend entry{std::make_shared<const std::string>(text), deadline, waiter};
  std::unique_lock lock(mu_);
  VESK_RETURN_IF_ERROR(EnqueueLocked(std::move(entry)));
  // Waiting behind earlier messages counts against the deadline.
  if (!cv_.wait_until(lock, until, [&] { return waiter->done || io_stopped_; })) {
    // The message may be half-written by now: the connection is given up.
    DropLocked();
    return Failf("websocket: write: i/o timeout");
  }
  // StopIo wakes the waiters without completing their entries.
  if (!waiter->done) return Failf("websocket: connection closed");
  return waiter->result;
}

// Blocks for one message and must not overlap another read, as they would share read_buf_. It must
// not run on the strand either, which has to deliver the result.
Result<std::string> WebSocketConn::ReadText() {
  auto op = std::make_shared<Op>();
  bool posted = Post([this, self = shared_from_this(), op] {
    if (!ws_) {
      std::lock_guard lock(mu_);
      op->done = true;
      op->ec = asio::error::operation_aborted;
      cv_.notify_all();
      return;
    }
    ws_->AsyncRead(read_buf_, [this, self, op](error_code ec, size_t) {
      std::string data;
      if (!ec) {
        data = beast::buffers_to_string(read_buf_.data());
      } else if (ec == websocket::error::closed && ws_) {
        const auto& reason = ws_->reason();
        // A close with code 1000 and reason "bye" reads "websocket: close 1000: bye"; without a
        // reason it ends after the code.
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

// Starts the close handshake without waiting for it; from here on EnqueueLocked refuses messages.
// A repeated call does nothing.
void WebSocketConn::Close() {
  {
    std::lock_guard lock(mu_);
    if (close_started_ || io_stopped_) return;
    close_started_ = true;
    // The close frame follows the message being written; the ones behind it are not sent.
    FailQueuedLocked();
  }
  bool posted = Post([this, self = shared_from_this()] {
    if (!ws_) {
      std::lock_guard lock(mu_);
      CloseDoneLocked();
      return;
    }
    ws_->AsyncClose(websocket::close_code::normal, [this, self](error_code ec) {
      // Without a completed handshake the peer may never end the stream, so the socket is aborted
      // to end a pending read too.
      if (ec) AbortSocket();
      std::lock_guard lock(mu_);
      CloseDoneLocked();
    });
  });
  // No handshake will run, so it counts as done; otherwise StopIo would wait out kCloseWait for
  // nothing.
  if (!posted) {
    std::lock_guard lock(mu_);
    CloseDoneLocked();
  }
}

void WebSocketConn::CloseDoneLocked() {
  close_done_ = true;
  cv_.notify_all();
  // The end waits no longer (the timer's handler runs EndAsync).
  if (finish_waits_)
    asio::post(strand_, [self = shared_from_this()] { self->finish_timer_.cancel(); });
}

void WebSocketConn::Abort() {
  std::lock_guard lock(mu_);
  if (io_stopped_) return;
  DropLocked();
}

// Lets the messages already queued go out, while EnqueueLocked refuses new ones, and then drops
// the connection without a close handshake.
void WebSocketConn::AbortAfterQueued() {
  std::lock_guard lock(mu_);
  if (io_stopped_ || close_started_ || abort_after_queued_) return;
  abort_after_queued_ = true;
  // Otherwise the I/O thread drops it once the queue runs empty.
  if (!draining_) DropLocked();
}

// Must be called off the strand: the close handshake it may wait for completes there. The teardown
// is only posted, so the stream can outlive this call briefly.
void WebSocketConn::StopIo() {
  {
    std::unique_lock lock(mu_);
    if (io_stopped_) return;
    if (close_started_) cv_.wait_for(lock, kCloseWait, [&] { return close_done_; });
    io_stopped_ = true;
    cv_.notify_all();
  }
  // Ends what is still pending on the socket, and then the socket itself.
  asio::post(strand_, [self = shared_from_this()] {
    self->AbortSocket();
    self->ws_.reset();
  });
}

// Stays true after the reading has ended, as nothing here resets it.
bool WebSocketConn::ReadingAsync() {
  std::lock_guard lock(mu_);
  return reading_async_;
}

// Both callbacks run on the strand, so they must not make blocking calls such as SendText. When
// the call is refused (already reading, not started or stopped), they are discarded and on_end is
// not called.
void WebSocketConn::ReadAsync(std::function<void(std::string)> on_message,
                              std::function<void()> on_end) {
  {
    std::lock_guard lock(mu_);
    if (reading_async_ || !io_started_ || io_stopped_) return;
    reading_async_ = true;
  }
  asio::post(strand_, [self = shared_from_this(), on_message = std::move(on_message),
                       on_end = std::move(on_end)]() mutable {
    self->on_message_ = std::move(on_message);
    self->on_end_ = std::move(on_end);
    self->ReadNext();
  });
}

void WebSocketConn::ReadNext() {
  if (!ws_) {
    if (auto on_end = std::exchange(on_end_, nullptr)) on_end();
    return;
  }
  ws_->AsyncRead(read_buf_, [self = shared_from_this()](error_code ec, size_t) {
    if (!ec) {
      std::string data = beast::buffers_to_string(self->read_buf_.data());
      self->read_buf_.consume(self->read_buf_.size());
      // The next read starts after the callback returns, so messages are delivered one at a time
      // and in order.
      if (self->on_message_) self->on_message_(std::move(data));
      self->ReadNext();
      return;
    }
    // What an idle reader keeps of its last message is not worth its memory.
    self->read_buf_.consume(self->read_buf_.size());
    self->read_buf_.shrink_to_fit();
    self->on_message_ = nullptr;
    // The exchange empties on_end_ first, so it runs at most once.
    if (auto on_end = std::exchange(self->on_end_, nullptr)) on_end();
    // Close has to come before FinishAsync, which looks at close_started_ to decide whether there
    // is a handshake to wait for.
    self->Close();
    self->FinishAsync();
  });
}

void WebSocketConn::FinishAsync() {
  {
    std::lock_guard lock(mu_);
    if (io_stopped_) return;
    if (close_started_ && !close_done_) {
      // A started close handshake gets at most kCloseWait (the wait ends early once it is done).
      finish_waits_ = true;
      finish_timer_.expires_after(kCloseWait);
      // The error code is ignored because expiry and the cancel from CloseDoneLocked both mean
      // that the wait is over.
      finish_timer_.async_wait([self = shared_from_this()](error_code) { self->EndAsync(); });
      return;
    }
  }
  EndAsync();
}

// Runs on the strand. If StopIo has already set io_stopped_, it owns the teardown and the owner is
// not told from here.
void WebSocketConn::EndAsync() {
  {
    std::lock_guard lock(mu_);
    if (io_stopped_) return;
    io_stopped_ = true;
    FailQueuedLocked();
  }
  AbortSocket();
  ws_.reset();
  // Called without mu_ and after the stream is gone, so the owner finds no I/O left on it.
  owner_->EndUpgraded();
}

}  // namespace vesk::http::internal
