// The messages waiting for one WebSocket connection's I/O thread, bounded by count and bytes
// so that a client that stops reading cannot make the server hold an ever-growing backlog.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace vesk::http::internal {

// Where a sender that waits for its message learns the outcome. Guarded by the lock of the
// connection that holds the queue.
struct SendWaiter {
  bool done = false;
  Status result;
};

struct QueuedSend {
  // Shared: one broadcast queues the same text on every connection that receives it.
  std::shared_ptr<const std::string> text;
  // How long writing it may take, counted from the moment its write starts.
  std::chrono::milliseconds deadline{0};
  std::shared_ptr<SendWaiter> waiter;  // null when nobody waits
};

class SendQueue {
 public:
  SendQueue(size_t max_messages, size_t max_bytes)
      : max_messages_(max_messages), max_bytes_(max_bytes) {}

  // Adds `entry` at the back, or returns false and leaves the queue as it was when the queue
  // would then hold more than the bound allows. A message on an empty queue is always taken,
  // whatever its size: the bound limits a backlog, not the size of one message.
  bool Push(QueuedSend entry);
  // The oldest entry; the queue must not be empty.
  const QueuedSend& front() const { return entries_.front(); }
  QueuedSend Pop();
  // Removes every entry after the first `keep` (oldest) ones and returns them, oldest first.
  std::vector<QueuedSend> TakeAfter(size_t keep);

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  size_t bytes() const { return bytes_; }

 private:
  const size_t max_messages_;
  const size_t max_bytes_;
  std::deque<QueuedSend> entries_;
  size_t bytes_ = 0;  // sum of the entries' text sizes
};

}  // namespace vesk::http::internal
