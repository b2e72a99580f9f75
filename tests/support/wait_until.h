// Waiting in tests for a state that another thread or process reaches, within a deadline.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "support/time_scale.h"

namespace vesk::testing {

// Asks `done` until it holds (true) or `timeout` passed (false), every `poll`: for states that
// offer nothing to wait on (another process's files or database, an answer over the network).
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = Scaled(std::chrono::milliseconds(10000)),
                      std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace vesk::testing
