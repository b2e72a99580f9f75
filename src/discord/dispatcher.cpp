#include "discord/dispatcher.h"

#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/service_thread.h"

namespace vesk::discord::internal {

struct EventDispatcher::Core {
  explicit Core(size_t max) : max_threads(max == 0 ? 1 : max) {}

  const size_t max_threads;
  std::mutex mu;
  std::deque<std::function<void()>> ordered;  // guarded by mu
  std::deque<std::function<void()>> free;     // guarded by mu
  bool ordered_running = false;               // guarded by mu
  bool held = true;                           // guarded by mu
  bool closed = false;                        // guarded by mu
  bool stopping = false;                      // guarded by mu; queued events are dropped
  size_t workers = 0;                         // guarded by mu; live worker threads
  size_t busy = 0;                            // guarded by mu; workers inside a handler
  std::list<ServiceThread> threads;           // guarded by mu
  std::vector<std::thread::id> finished;      // guarded by mu; ended, not yet joined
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
        fn = std::move(c.free.front());
        c.free.pop_front();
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

EventDispatcher::EventDispatcher(size_t max_threads) : core_(std::make_shared<Core>(max_threads)) {}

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
      core_->free.clear();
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

void EventDispatcher::Post(std::function<void()> fn, bool ordered) {
  std::vector<ServiceThread> done;
  {
    std::lock_guard lock(core_->mu);
    if (core_->closed) return;
    (ordered ? core_->ordered : core_->free).push_back(std::move(fn));
    done = TakeFinishedLocked(*core_);
    SpawnLocked(core_);
  }
  for (ServiceThread& t : done) t.join();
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
  std::lock_guard lock(core_->mu);
  core_->closed = true;
}

}  // namespace vesk::discord::internal
