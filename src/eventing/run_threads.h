// The runs of the event manager: the threads of the definition runs that use `wait` (script
// threads, thread.h), at most a fixed number at once, each with a context that only CancelAll
// cancels; and the count of the runs that go on on other threads (a definition's inline, a
// scheduled script's, a preview), each from its start until its outcome is recorded, so that
// the shutdown can wait for every run before it closes what they write to. Finished threads
// are joined when the next one starts, by WaitIdle and by the destructor, so every thread is
// joined.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "script/thread.h"

namespace vesk::eventing {

class RunThreads {
 public:
  explicit RunThreads(size_t limit) : limit_(limit) {}
  // CancelAll, then joins every thread.
  ~RunThreads();
  RunThreads(const RunThreads&) = delete;
  RunThreads& operator=(const RunThreads&) = delete;

  // Starts `fn` on a thread of its own with a fresh context; false (nothing started) when
  // `limit` threads are running. Fails when the system cannot make the thread.
  Result<bool> Start(std::function<void(const ContextPtr&)> fn);
  // Counts a run on the caller's thread while the returned guard lives.
  class Tracked {
   public:
    explicit Tracked(RunThreads* runs) : runs_(runs) {}
    ~Tracked() {
      if (runs_ != nullptr) runs_->EndTracked();
    }
    Tracked(Tracked&& other) noexcept : runs_(std::exchange(other.runs_, nullptr)) {}
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;
    Tracked& operator=(Tracked&&) = delete;

   private:
    RunThreads* runs_;
  };
  [[nodiscard]] Tracked Track();
  // Cancels the context of every running thread.
  void CancelAll();
  // Waits up to `timeout` (real time) until no thread runs and no tracked run goes on, then
  // joins the finished threads; true when none is left.
  bool WaitIdle(Duration timeout);
  size_t Running() const;

 private:
  struct Entry {
    script::ScriptThread thread;
    CancelFunc cancel;
  };
  void Finish(uint64_t id);
  void EndTracked();
  bool IdleLocked() const { return running_.empty() && tracked_ == 0; }
  // Joins the threads that have ended, outside the lock.
  void JoinFinished();

  const size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::map<uint64_t, Entry> running_;           // guarded by mu_
  std::vector<script::ScriptThread> finished_;  // guarded by mu_; ended, not yet joined
  uint64_t next_id_ = 0;                        // guarded by mu_
  size_t tracked_ = 0;                          // guarded by mu_; runs counted by Track
};

}  // namespace vesk::eventing
