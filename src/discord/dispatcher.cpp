#include "discord/dispatcher.h"

#include <atomic>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/service_thread.h"

namespace vesk::discord::internal {

// A message waiting for a handler, with the bytes it counts toward the queue's bound.
struct QueuedMessage {
  std::function<void()> fn;
  size_t bytes = 0;
};

struct EventDispatcher::Core {
  Core(size_t max, size_t queued, size_t queued_bytes)
      : max_threads(max == 0 ? 1 : max), max_queued(queued), max_queued_bytes(queued_bytes) {}

  const size_t max_threads;
  const size_t max_queued;
  const size_t max_queued_bytes;
  std::mutex mu;
  std::deque<std::function<void()>> ordered;  // guarded by mu
  std::deque<QueuedMessage> free;             // guarded by mu
  size_t free_bytes = 0;                      // guarded by mu; the bytes of `free`
  bool dropping = false;                      // guarded by mu; a burst of drops is under way
  std::atomic<uint64_t> dropped{0};
  bool ordered_running = false;           // guarded by mu
  bool held = true;                       // guarded by mu
  bool closed = false;                    // guarded by mu
  bool stopping = false;                  // guarded by mu; queued events are dropped
  size_t workers = 0;                     // guarded by mu; live worker threads
  size_t busy = 0;                        // guarded by mu; workers inside a handler
  std::list<ServiceThread> threads;       // guarded by mu
  std::vector<std::thread::id> finished;  // guarded by mu; ended, not yet joined
};

namespace {

// The name the console gives a handler thread when a handler throws.
constexpr std::string_view kHandlerService = "discord event handler";

using Core = EventDispatcher::Core;

// The ended threads, taken out of the list to be joined outside the lock.
std::vector<ServiceThread> TakeFinishedLocked(Core& c) {
  std::vector<ServiceThread> out;
  for (std::thread::id id : c.finished) {
    for (auto it = c.threads.begin(); it != c.threads.end(); ++it) {
      if (it->get_id() == id) {
        out.push_back(std::move(*it));
        c.threads.erase(it);
        break;
      }
    }
  }
  c.finished.clear();
  return out;
}

size_t RunnableLocked(const Core& c) {
  if (c.held || c.stopping) return 0;
  return c.free.size() + (!c.ordered.empty() && !c.ordered_running ? 1 : 0);
}

void WorkerLoop(const std::shared_ptr<Core>& core) {
  Core& c = *core;
  std::unique_lock lock(c.mu);
  for (;;) {
    std::function<void()> fn;
    bool ordered = false;
    if (!c.held && !c.stopping) {
      if (!c.ordered.empty() && !c.ordered_running) {
        fn = std::move(c.ordered.front());
        c.ordered.pop_front();
        c.ordered_running = true;
        ordered = true;
      } else if (!c.free.empty()) {
        fn = std::move(c.free.front().fn);
        c.free_bytes -= c.free.front().bytes;
        c.free.pop_front();
        // The handlers have caught up: a later drop begins a new burst and says so again.
        if (c.free.empty()) c.dropping = false;
      }
    }
    if (!fn) break;
    ++c.busy;
    lock.unlock();
    GuardedPass(kHandlerService, fn);
    fn = nullptr;  // the handler's captures are released outside the lock
    lock.lock();
    --c.busy;
    if (ordered) c.ordered_running = false;
  }
  --c.workers;
  c.finished.push_back(std::this_thread::get_id());
}

void SpawnLocked(const std::shared_ptr<Core>& core) {
  Core& c = *core;
  size_t runnable = RunnableLocked(c);
  size_t idle = c.workers - c.busy;
  while (runnable > idle && c.workers < c.max_threads) {
    ++c.workers;
    ++idle;
    c.threads.emplace_back(kHandlerService, FailurePolicy::Passes(), [core] { WorkerLoop(core); });
  }
}

}  // namespace

// Drops the messages not yet started, counted; the caller holds the lock.
uint64_t DropQueuedLocked(Core& c) {
  const uint64_t n = c.free.size();
  c.free.clear();
  c.free_bytes = 0;
  c.dropped += n;
  return n;
}

EventDispatcher::EventDispatcher(size_t max_threads, size_t max_queued, size_t max_queued_bytes)
    : core_(std::make_shared<Core>(max_threads, max_queued, max_queued_bytes)) {}

EventDispatcher::~EventDispatcher() {
  std::list<ServiceThread> threads;
  {
    std::lock_guard lock(core_->mu);
    core_->closed = true;
    bool on_own_thread = false;
    for (const ServiceThread& t : core_->threads) {
      if (t.get_id() == std::this_thread::get_id()) on_own_thread = true;
    }
    // Released events still run (the running workers drain the queue before they end), unless
    // the dispatcher is torn down from inside a handler: then nothing more may start, since
    // the handlers' owner is going away underneath.
    if (core_->held || on_own_thread) {
      core_->stopping = true;
      core_->ordered.clear();
      DropQueuedLocked(*core_);
    }
    threads = std::move(core_->threads);
    core_->threads.clear();
    core_->finished.clear();
  }
  for (ServiceThread& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // holds `core_` through its own shared_ptr until it returns
    } else if (t.joinable()) {
      t.join();
    }
  }
}

bool EventDispatcher::Post(std::function<void()> fn, bool ordered, size_t bytes) {
  std::vector<ServiceThread> done;
  bool queued = true;
  bool burst_begins = false;
  size_t waiting = 0;
  {
    std::lock_guard lock(core_->mu);
    Core& c = *core_;
    if (c.closed) return false;
    if (ordered) {
      c.ordered.push_back(std::move(fn));
    } else if (c.free.size() >= c.max_queued ||
               (!c.free.empty() && c.free_bytes + bytes > c.max_queued_bytes)) {
      // One message larger than the byte bound still queues alone, so no message is refused
      // for its size only; the gateway bounds what one message can be.
      ++c.dropped;
      queued = false;
      burst_begins = !c.dropping;
      c.dropping = true;
      waiting = c.free.size();
    } else {
      c.free.push_back({std::move(fn), bytes});
      c.free_bytes += bytes;
    }
    if (queued) {
      done = TakeFinishedLocked(c);
      SpawnLocked(core_);
    }
  }
  for (ServiceThread& t : done) t.join();
  if (burst_begins) {
    Logf(
        "discord: {} messages wait for their handlers; later messages are dropped until they "
        "have run (counted as droppedMessages in the Discord status)",
        waiting);
  }
  return queued;
}

void EventDispatcher::Release() {
  std::vector<ServiceThread> done;
  {
    std::lock_guard lock(core_->mu);
    core_->held = false;
    done = TakeFinishedLocked(*core_);
    SpawnLocked(core_);
  }
  for (ServiceThread& t : done) t.join();
}

bool EventDispatcher::Idle() const {
  std::lock_guard lock(core_->mu);
  return core_->workers == 0 && RunnableLocked(*core_) == 0;
}

void EventDispatcher::Close() {
  uint64_t dropped = 0;
  {
    std::lock_guard lock(core_->mu);
    if (core_->closed) return;
    core_->closed = true;
    dropped = DropQueuedLocked(*core_);
  }
  if (dropped > 0) {
    Logf("discord: {} messages waiting for their handlers were dropped: the session closed",
         dropped);
  }
}

uint64_t EventDispatcher::Dropped() const { return core_->dropped.load(); }

}  // namespace vesk::discord::internal
