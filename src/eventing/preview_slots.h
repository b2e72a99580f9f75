// How many previews may run at once. A preview runs on the request's thread and may spend its
// whole time budget on the CPU, so without a bound a client firing previews would hold every
// core and the API would answer nothing else in time. One more than the bound is refused at
// once (the caller answers "try again"), never queued.
#pragma once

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

// Half the cores, at least one.
inline size_t DefaultPreviewSlots() {
  return std::max<size_t>(1, std::thread::hardware_concurrency() / 2);
}

class PreviewSlots {
 public:
  // 0: DefaultPreviewSlots().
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
