/*
 * Runs functions on threads of their own and counts tracked runs beside them, so that a shutdown
 * can wait for both. A thread cannot join itself, so its last step, Finish, moves its handle from
 * running_ to finished_, and a later Start, WaitIdle or the destructor joins it outside mu_.
 */
#include "eventing/run_threads.h"

#include <utility>

#include "base/service_thread.h"

namespace vesk::eventing {

using script::ScriptThread;

RunThreads::~RunThreads() {
  CancelAll();
  std::vector<ScriptThread> all;
  {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return IdleLocked(); });
    all.swap(finished_);
  }
  for (ScriptThread& t : all) t.Join();
}

Result<bool> RunThreads::Start(std::function<void(const ContextPtr&)> fn) {
  // Before the lock, because JoinFinished takes mu_ itself.
  JoinFinished();
  std::lock_guard lock(mu_);
  if (running_.size() >= limit_) return false;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  const uint64_t id = ++next_id_;
  // The thread's Finish waits for this lock, so the entry is complete before it is removed.
  Result<ScriptThread> thread =
      ScriptThread::Start([this, id, ctx = std::move(ctx), fn = std::move(fn)](std::stop_token) {
        // A run that throws still ends as a run: its thread is joined and the shutdown does not
        // wait for it.
        GuardedPass("definition run", [&] { fn(ctx); });
        Finish(id);
      });
  if (!thread) return Fail(thread.error());
  running_.emplace(id, Entry{std::move(*thread), std::move(cancel)});
  return true;
}

void RunThreads::Finish(uint64_t id) {
  std::lock_guard lock(mu_);
  // The entry is there: Start holds mu_ until it has been added.
  auto it = running_.find(id);
  finished_.push_back(std::move(it->second.thread));
  running_.erase(it);
  if (IdleLocked()) idle_.notify_all();
}

RunThreads::Tracked RunThreads::Track() {
  std::lock_guard lock(mu_);
  ++tracked_;
  return Tracked(this);
}

void RunThreads::EndTracked() {
  std::lock_guard lock(mu_);
  --tracked_;
  // Notified with mu_ held, so the waiting destructor cannot go on and destroy idle_ during the
  // call.
  if (IdleLocked()) idle_.notify_all();
}

void RunThreads::CancelAll() {
  std::vector<CancelFunc> cancels;
  {
    std::lock_guard lock(mu_);
    // Copied so that the cancel functions run without mu_; one that leads back into this object
    // would otherwise deadlock.
    for (auto& [id, entry] : running_) cancels.push_back(entry.cancel);
  }
  for (CancelFunc& cancel : cancels) cancel();
}

bool RunThreads::WaitIdle(Duration timeout) {
  bool idle = false;
  {
    std::unique_lock lock(mu_);
    idle = idle_.wait_for(lock, timeout, [this] { return IdleLocked(); });
  }
  // Also after a timeout: threads that did end are still joined.
  JoinFinished();
  return idle;
}

size_t RunThreads::Running() const {
  std::lock_guard lock(mu_);
  return running_.size();
}

void RunThreads::JoinFinished() {
  std::vector<ScriptThread> done;
  {
    std::lock_guard lock(mu_);
    done.swap(finished_);
  }
  for (ScriptThread& t : done) t.Join();
}

}  // namespace vesk::eventing
