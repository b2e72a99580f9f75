// A step of an end-to-end test run against a server process whose memory is watched: the step
// runs on a thread of its own while the server's resident size is read every 10 ms, and a server
// that passes `kill_rss_kib` or a step that does not end within its time is ended (SIGKILL), so a
// fault found shows as a failed expectation, never as a machine out of memory or a hung suite.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "support/https_client.h"
#include "support/server_process.h"
#include "support/time_scale.h"

namespace vesk::testing {

struct WatchedStep {
  bool in_time = false;   // the step ended within its time
  long peak_rss_kib = 0;  // the most the server held while it ran (VmRSS, kB)
  // The server's own high-water mark (VmHWM, kB) when the step ended or its time was up, read
  // before anything is ended; -1 when it could not be read.
  long hwm_kib = -1;
};

// A step that does not end within `limit` is ended by `when_late` (a stop the step hears, say),
// else by killing the server, which ends the requests it waits on; the memory watch ends first,
// since what ends a late step may end the server too.
inline WatchedStep RunWatchedStep(ServerProcess& server, std::chrono::milliseconds limit,
                                  long kill_rss_kib, const std::function<void()>& step,
                                  const std::function<void()>& when_late = nullptr) {
  using namespace std::chrono_literals;
  WatchedStep out;
  std::atomic<long> peak{0};
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;  // guarded by mu
  std::thread watch([&] {
    std::unique_lock lock(mu);
    // Reads the server's memory until the step is over; the stop wakes it at once.
    while (!cv.wait_for(lock, 10ms, [&] { return stopped; })) {
      const long rss = ProcStatus(server.pid(), "VmRSS");
      peak.store(std::max(peak.load(), rss));
      if (rss > kill_rss_kib) server.Signal(SIGKILL);
    }
  });
  auto running = std::async(std::launch::async, step);
  out.in_time = running.wait_for(limit) == std::future_status::ready;
  out.hwm_kib = ProcStatus(server.pid(), "VmHWM");
  {
    std::lock_guard lock(mu);
    stopped = true;
  }
  cv.notify_all();
  watch.join();
  if (!out.in_time) {
    if (when_late) {
      when_late();
    } else {
      server.Signal(SIGKILL);
    }
  }
  running.wait();
  out.peak_rss_kib = peak.load();
  return out;
}

// After a step: the server still answers, and SIGTERM ends it within 5 s.
inline void ExpectServesAndEndsOnSigterm(ServerProcess& server, uint16_t port) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(server.Running()) << server.Output();
  auto health = HttpsClient(port).Do("GET", "/api/health");
  ASSERT_TRUE(health.has_value()) << health.error().message();
  EXPECT_EQ(health->status, 200);
  server.Signal(SIGTERM);
  EXPECT_TRUE(server.Wait(Scaled(5s)).has_value()) << "SIGTERM did not end the server";
}

}  // namespace vesk::testing
