// Notices a client that hangs up while its request is being handled, so that the request's
// context can be cancelled without reading from the connection.
//
// A connection registers its socket once, for its whole life; a request only arms the
// connection's slot with its context and disarms it when its handler returns. Arming and
// disarming take the slot's own lock, which nothing else holds unless the client is hanging up
// at that moment: no system call, no shared lock and no other thread on a request's path. The
// watcher's thread wakes once per connection, when its client goes away.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/service_thread.h"

namespace vesk::http::internal {

class HangupWatcher {
 public:
  // One registered socket.
  class Slot {
   public:
    // Cancels `ctx` when the client hangs up before Disarm, or at once when it already has.
    void Arm(const ContextPtr& ctx);
    void Disarm();

   private:
    friend class HangupWatcher;
    void HungUp();
    std::mutex mu_;
    bool hung_up_ = false;  // guarded by mu_
    ContextPtr armed_;      // guarded by mu_
    uint64_t token_ = 0;    // set once by Register
  };

  HangupWatcher();
  ~HangupWatcher();
  HangupWatcher(const HangupWatcher&) = delete;
  HangupWatcher& operator=(const HangupWatcher&) = delete;

  // Watches socket `fd` until Unregister; the returned slot notes when its peer shuts down its
  // side or the connection fails. Null when the socket cannot be watched (requests then run
  // unwatched). Unregister with `fd` before the socket is closed, or with -1 once it was closed
  // (closing took it out of the set, and its number may already name another socket).
  std::shared_ptr<Slot> Register(int fd);
  void Unregister(const std::shared_ptr<Slot>& slot, int fd);

 private:
  void Loop(std::stop_token stop);

  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::mutex mu_;
  std::map<uint64_t, std::shared_ptr<Slot>> watched_;  // guarded by mu_
  uint64_t next_token_ = 1;                            // guarded by mu_
  ServiceThread thread_;
};

}  // namespace vesk::http::internal
