// A wake-up queue with room for one pending wake-up: a loop sleeps on it, anyone may wake it
// without ever waiting, and a wake-up that finds one already pending is dropped. The loops of
// src/control, the outbox consumer and the Discord manager sleep on one each, through their
// clock's WaitUntil (base/time.h), so that a test clock decides when their deadlines pass.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace vesk {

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

  // Sleeps until a wake-up is taken (true), the real steady clock reaches `deadline` or `stop`
  // is requested (false).
  bool WaitUntil(const std::stop_token& stop, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, stop, deadline, [this] { return pending_; });
    return take();
  }

  // The same, `timeout` from now.
  bool WaitFor(const std::stop_token& stop, std::chrono::nanoseconds timeout) {
    return WaitUntil(stop,
                     std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  }

  // Sleeps until a wake-up is taken (true), `stop` is requested or `expired()` holds (false).
  // `expired` is asked under the queue's lock, at once and after every Poke, so it must not
  // take a lock that is held while poking. A test clock sleeps its loops through this.
  template <class Pred>
  bool WaitUntilExpired(const std::stop_token& stop, Pred expired) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, stop, [&] { return pending_ || expired(); });
    return take();
  }

  // Makes every sleeper look at its condition again; leaves no wake-up behind.
  void Poke() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

  bool Pending() const {
    std::lock_guard lock(mu_);
    return pending_;
  }

 private:
  // Takes the pending wake-up, if any. Called with mu_ held.
  bool take() {
    const bool woken = pending_;
    pending_ = false;
    return woken;
  }

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;  // guarded by mu_
};

}  // namespace vesk
