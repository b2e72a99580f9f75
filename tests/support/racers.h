// Threads a test races against the code under test (another program swapping folders, a game
// writing its saves), stopped and joined however the test ends.
#pragma once

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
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
  // The pace of a racer that acts every `d` (a writer growing a file, say): waits `d` or until
  // Stop, which ends the wait at once; false once stopped.
  bool Pace(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, d, [this] { return stop_.load(); });
  }
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_.store(true);
    }
    cv_.notify_all();
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> threads_;
};

// One round of another program exchanging each of `folders` with the link beside it
// ("<folder>-link") by renameat2(2) with RENAME_EXCHANGE; counts the exchanges made.
inline void ExchangeWithLinks(const std::vector<std::string>& folders,
                              std::atomic<int>& exchanges) {
  for (const std::string& dir : folders) {
    const std::string link = dir + "-link";
    if (::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) {
      exchanges.fetch_add(1);
    }
  }
}

// A save as a game makes it: `bytes` written beside `path` ("<path>.tmp") and renamed over it;
// counts a rename that took.
inline void ReplaceByRename(const std::string& path, const std::string& bytes,
                            std::atomic<int>& replaced) {
  const std::string beside = path + ".tmp";
  std::ofstream(beside) << bytes;
  if (std::rename(beside.c_str(), path.c_str()) == 0) replaced.fetch_add(1);
}

}  // namespace vesk::testing
