// How many previews may run at once. A preview runs on the request's thread and may spend its
// whole time budget on the CPU, so without a bound a client firing previews would hold every
// core and the API would answer nothing else in time. One more than the bound is refused at
// once (the caller answers "try again"), never queued.
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <optional>
#include <thread>
#include <utility>

#include "base/error.h"

namespace vesk::eventing {

// The refusal of a preview while every slot is taken.
inline const ErrorKind kPreviewsBusy{"too many script previews are running"};

// Half the CPUs the calling thread may run on, at least one. Its affinity, not the machine's
// count: a process pinned to some of the CPUs (taskset, a container's cpuset) that took half
// the machine's count would let previews hold every CPU it may use. The machine's count only
// when the affinity cannot be read.
inline size_t DefaultPreviewSlots() {
  size_t cpus = std::thread::hardware_concurrency();
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    cpus = static_cast<size_t>(CPU_COUNT(&allowed));
  }
  return std::max<size_t>(1, cpus / 2);
}

class PreviewSlots {
 public:
  // 0: DefaultPreviewSlots() of the constructing thread (the program's main thread, whose
  // affinity is the process's).
  explicit PreviewSlots(size_t capacity)
      : capacity_(capacity == 0 ? DefaultPreviewSlots() : capacity) {}
  PreviewSlots(const PreviewSlots&) = delete;
  PreviewSlots& operator=(const PreviewSlots&) = delete;

  // A taken slot; given back when it goes.
  class Slot {
   public:
    explicit Slot(std::atomic<size_t>* running) : running_(running) {}
    Slot(Slot&& other) noexcept : running_(std::exchange(other.running_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (running_ != nullptr) running_->fetch_sub(1, std::memory_order_acq_rel);
    }

   private:
    std::atomic<size_t>* running_;
  };

  // A slot, or nothing when all are taken.
  std::optional<Slot> TryTake() {
    size_t running = running_.load(std::memory_order_acquire);
    do {
      if (running >= capacity_) return std::nullopt;
    } while (!running_.compare_exchange_weak(running, running + 1, std::memory_order_acq_rel));
    return Slot(&running_);
  }

  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  std::atomic<size_t> running_{0};
};

}  // namespace vesk::eventing
