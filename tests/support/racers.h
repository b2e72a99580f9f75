// Threads a test races against the code under test (another program swapping folders, a game
// writing its saves), stopped and joined however the test ends.
#pragma once

#include <atomic>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace vesk::testing {

class Racers {
 public:
  Racers() = default;
  ~Racers() { Stop(); }
  Racers(const Racers&) = delete;
  Racers& operator=(const Racers&) = delete;

  // Runs `step` over and over on a thread of its own until Stop.
  void Start(std::function<void()> step) {
    threads_.emplace_back([this, step = std::move(step)] {
      while (!stop_.load()) step();
    });
  }
  void Stop() {
    stop_.store(true);
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace vesk::testing
