// Runs a session's event handlers on threads of their own, so that a slow handler delays only
// its own event. The number of threads is bounded (later events queue); lifecycle events
// (ready, disconnect) run one at a time in the order they came, messages side by side.
// Events are held until Release, so that the session's owner can finish installing it
// before its first event is handled.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace vesk::discord::internal {

class EventDispatcher {
 public:
  explicit EventDispatcher(size_t max_threads);
  // Lets the released events run to the end (held ones are dropped) and joins every
  // thread. When the last owner lets go on one of the dispatcher's own threads (a handler
  // that released its session), that one thread cannot join itself: it is detached, and it
  // holds the shared state it still touches until it ends.
  ~EventDispatcher();
  EventDispatcher(const EventDispatcher&) = delete;
  EventDispatcher& operator=(const EventDispatcher&) = delete;

  // Queues one event; `ordered` events run one after another in the order posted. Ignored
  // after Close.
  void Post(std::function<void()> fn, bool ordered);
  // Lets the held events run.
  void Release();
  // Accepts no more events; queued ones still run once released.
  void Close();
  // No handler is running or queued to run.
  bool Idle() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace vesk::discord::internal
