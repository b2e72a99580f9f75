// Notices a client that hangs up while its request is being handled, so that the request's
// context can be cancelled without reading from the connection.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace vesk::http::internal {

class HangupWatcher {
 public:
  HangupWatcher();
  ~HangupWatcher();
  HangupWatcher(const HangupWatcher&) = delete;
  HangupWatcher& operator=(const HangupWatcher&) = delete;

  // Calls `on_hangup` (once, on the watcher's thread) when the peer of socket `fd` shuts
  // down its side or the connection fails. Returns a token for Unwatch; 0 when the socket
  // cannot be watched.
  uint64_t Watch(int fd, std::function<void()> on_hangup);
  // After Unwatch returns, the callback of `token` is not running and will not run.
  void Unwatch(uint64_t token);

 private:
  void Loop(std::stop_token stop);

  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::mutex mu_;
  std::map<uint64_t, std::pair<int, std::function<void()>>> watched_;  // guarded by mu_
  uint64_t next_token_ = 1;                                            // guarded by mu_
  std::mutex run_mu_;  // held while a callback runs, so Unwatch can wait for it
  std::jthread thread_;
};

}  // namespace vesk::http::internal
