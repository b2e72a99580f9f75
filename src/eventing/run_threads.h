// The threads of the definition runs that use `wait`: script threads (thread.h), at most
// a fixed number at once, each with a context that only CancelAll cancels. Finished threads are
// joined when the next one starts, by WaitIdle and by the destructor, so every thread is
// joined.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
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
  // Cancels the context of every running thread.
  void CancelAll();
  // Waits up to `timeout` (real time) until no thread runs, then joins the finished ones;
  // true when none runs.
  bool WaitIdle(Duration timeout);
  size_t Running() const;

 private:
  struct Entry {
    script::ScriptThread thread;
    CancelFunc cancel;
  };
  void Finish(uint64_t id);
  // Joins the threads that have ended, outside the lock.
  void JoinFinished();

  const size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::map<uint64_t, Entry> running_;           // guarded by mu_
  std::vector<script::ScriptThread> finished_;  // guarded by mu_; ended, not yet joined
  uint64_t next_id_ = 0;                        // guarded by mu_
};

}  // namespace vesk::eventing
