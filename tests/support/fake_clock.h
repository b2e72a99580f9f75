// A clock that moves only when a test tells it to. Its steady time starts at an arbitrary fixed
// point and moves with Advance; a loop sleeping in WaitUntil is let go when a wake-up comes, its
// stop is requested or an Advance carries the steady time to its deadline, so a tick test
// advances the clock instead of sleeping. AwaitSleepers tells a test that a loop has gone to
// sleep (so that the Advance that follows is the one that ends that sleep), and Expirations,
// read before and after an Advance, that the sleep it ended is over.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/time.h"
#include "base/wake_queue.h"

namespace vesk::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = FromUnixNanos(1772352309LL * 1000000000LL))
      : now_(UnixNanos(start)) {}

  Time Now() const override { return FromUnixNanos(now_.load()); }
  SteadyTime SteadyNow() const override { return SteadyTime(Duration(steady_.load())); }

  bool WaitUntil(WakeQueue& wake, const std::stop_token& stop, SteadyTime deadline) const override {
    {
      std::lock_guard lock(mu_);
      sleepers_.push_back(&wake);
    }
    // Asleep from the moment the wait blocks (no wake-up pending, deadline still ahead) until it
    // sees its deadline or returns. The time is read without the clock's lock: Advance pokes
    // the queue while holding it.
    bool asleep = false;
    bool counted = false;
    const bool woken = wake.WaitUntilExpired(stop, [&] {
      const bool expired = SteadyNow() >= deadline;
      if (expired == asleep) {
        asleep = !expired;
        asleep_.fetch_add(asleep ? 1 : -1);
      }
      if (expired && !counted) {
        counted = true;
        expirations_.fetch_add(1);
      }
      return expired;
    });
    if (asleep) asleep_.fetch_sub(1);
    std::lock_guard lock(mu_);
    sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), &wake));
    return woken;
  }

  // A blocking system call looks again every millisecond until the clock passes its deadline.
  Duration BlockingSlice(SteadyTime deadline) const override {
    if (SteadyNow() >= deadline) return Duration::zero();
    return std::chrono::milliseconds(1);
  }

  // Sets the instant only; the steady time stays where it is.
  void Set(Time t) { now_.store(UnixNanos(t)); }

  // Moves the instant and the steady time on by `d` and lets go every sleeper whose deadline
  // has come.
  void Advance(Duration d) {
    now_.fetch_add(d.count());
    steady_.fetch_add(d.count());
    std::lock_guard lock(mu_);
    // Under the clock's lock, so that no sleeper's queue goes away while it is poked.
    for (WakeQueue* wake : sleepers_) wake->Poke();
  }

  // The number of threads asleep in WaitUntil now: blocked with no wake-up pending and their
  // deadline still ahead.
  size_t Sleepers() const { return static_cast<size_t>(asleep_.load()); }

  // How many waits have ended because the clock reached their deadline.
  uint64_t Expirations() const { return expirations_.load(); }

  // Waits (in real time, up to `timeout`) until at least `n` threads are asleep in WaitUntil.
  bool AwaitSleepers(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (Sleepers() < n) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  std::atomic<int64_t> now_;
  // Nanoseconds of the steady clock; starts well away from zero.
  std::atomic<int64_t> steady_{int64_t{1000} * 1000 * 1000 * 1000};

  mutable std::atomic<int64_t> asleep_{0};
  mutable std::atomic<uint64_t> expirations_{0};

  mutable std::mutex mu_;
  // Every queue a thread waits on in WaitUntil, one entry per thread; guarded by mu_.
  mutable std::vector<WakeQueue*> sleepers_;
};

}  // namespace vesk::testing
