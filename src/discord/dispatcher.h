// Runs a session's event handlers on threads of their own, so that a slow handler delays only
// its own event. The number of threads is bounded (later events queue); lifecycle events
// (ready, disconnect) run one at a time in the order they came, messages side by side.
// Events are held until Release, so that the session's owner can finish installing it
// before its first event is handled.
//
// The queue of messages is bounded by count and by bytes: a gateway that sends faster than the
// handlers take them (a flood on a channel whose messages run scripts) finds it full, and each
// message past the bound is dropped and counted. The console gets one line when a burst of drops
// begins; the burst ends when the handlers have emptied the queue. Lifecycle events are never
// dropped: a connection brings one ready and one disconnect, and reconnects wait for backoff.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace vesk::discord::internal {

class EventDispatcher {
 public:
  // Messages waiting at once, and their bytes as the poster counts them: far more than the
  // handlers take in a few seconds (tens a second), and a few megabytes.
  static constexpr size_t kMaxQueuedMessages = 1000;
  static constexpr size_t kMaxQueuedBytes = 32u << 20;

  explicit EventDispatcher(size_t max_threads, size_t max_queued = kMaxQueuedMessages,
                           size_t max_queued_bytes = kMaxQueuedBytes);
  // Lets the released events run to the end (held ones are dropped) and joins every
  // thread. When the last owner lets go on one of the dispatcher's own threads (a handler
  // that released its session), that one thread cannot join itself: it is detached, and it
  // holds the shared state it still touches until it ends.
  ~EventDispatcher();
  EventDispatcher(const EventDispatcher&) = delete;
  EventDispatcher& operator=(const EventDispatcher&) = delete;

  // Queues one event; `ordered` events run one after another in the order posted. A message
  // (not `ordered`) that would pass the queue's bounds, `bytes` counting toward the byte bound,
  // is dropped and counted: false. Ignored after Close.
  bool Post(std::function<void()> fn, bool ordered, size_t bytes = 0);
  // Lets the held events run.
  void Release();
  // Accepts no more events; lifecycle events queued still run once released, messages not yet
  // started are dropped and counted (the session that brought them is going away).
  void Close();
  // No handler is running or queued to run.
  bool Idle() const;
  // Messages dropped so far: past the queue's bounds, or queued when the dispatcher closed.
  uint64_t Dropped() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace vesk::discord::internal
