// A wake-up queue with room for one pending wake-up: a loop sleeps on it, anyone may wake it
// without ever waiting, and a wake-up that finds one already pending is dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace vesk::api {

class WakeQueue {
 public:
  // Leaves one wake-up pending; never blocks. Returns false when one was pending already (the
  // new one is dropped).
  bool Wake() {
    {
      std::lock_guard lock(mu_);
      if (pending_) return false;
      pending_ = true;
    }
    cv_.notify_one();
    return true;
  }

  // Sleeps until a wake-up is taken (true), `timeout` passes or `stop` is requested (false).
  bool WaitFor(const std::stop_token& stop, std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    cv_.wait_until(lock, stop, until, [this] { return pending_; });
    const bool woken = pending_;
    pending_ = false;
    return woken;
  }

  bool Pending() const {
    std::lock_guard lock(mu_);
    return pending_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;  // guarded by mu_
};

}  // namespace vesk::api
