// The server's I/O threads: a few lanes (about one per core), each an io_context that one thread
// runs, so that what a connection's waiting needs (TLS handshakes, request heads, idle keep-alive
// connections, WebSockets) is handled without waking other threads; each new connection goes to
// the lane with the fewest. A request runs on the thread of its lane that read its head, and says
// so (Blocking): a lane whose every thread has been in a request for a few milliseconds gets
// another thread (a watchdog starts it), so that a handler that blocks for minutes holds up the
// lane's other connections no longer than that, while the many short requests start no thread;
// a thread that finds its lane with a thread to spare and stays idle ends.
// After a burst of connections, Renew hands each lane to a new thread: the allocator gives the
// blocks a thread freed last back to the common heap only when the thread ends, and until then
// they pin pages of the burst's freed connections that a trim could otherwise return.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/service_thread.h"

namespace vesk::http::internal {

class IoPool {
  struct Lane;

 public:
  // `lanes`: how many (0: one per core, at least two).
  explicit IoPool(std::size_t lanes,
                  std::chrono::milliseconds surplus_idle = std::chrono::seconds(2),
                  std::chrono::microseconds starved_grace = std::chrono::milliseconds(5));
  // Stop must have run.
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // The io_context of the lane with the fewest connections (in turn among equals); a
  // connection holds it while it lives. Shared: an object of it (a socket, a timer) that may
  // outlive the pool must not outlive the io_context.
  std::shared_ptr<boost::asio::io_context> NextIoc();
  // The first lane's, for the server's own timer.
  boost::asio::io_context& FirstIoc();
  // Every lane's.
  std::vector<std::shared_ptr<boost::asio::io_context>> Iocs() const;
  std::size_t LaneCount() const { return lanes_.size(); }

  // Starts the threads; later calls do nothing.
  void Start();
  // Lets the threads end once no work is left, and joins them. Not on one of them.
  void Stop();
  // Each lane's thread starts a new thread for its lane and ends, once it is between two
  // handlers (soon: a lane runs short handlers, or has another thread); returns at once.
  void Renew();

  // Held by a thread of the pool while it blocks for a request (on another thread, nothing).
  class Blocking {
   public:
    explicit Blocking(IoPool& pool);
    ~Blocking();
    Blocking(const Blocking&) = delete;
    Blocking& operator=(const Blocking&) = delete;

   private:
    IoPool& pool_;
    Lane* lane_;
  };

 private:
  // False when no thread could be started.
  bool SpawnLocked(Lane& lane);
  void Run(Lane& lane, std::size_t id);
  // Notes whether every thread of `lane` is in a request (and since when).
  void UpdateStarvedLocked(Lane& lane);
  void Watch(std::stop_token stop);
  // Joins the threads that ended (not while holding mu_).
  void JoinExited();

  std::vector<std::unique_ptr<Lane>> lanes_;
  std::atomic<std::size_t> next_lane_{0};
  const std::chrono::milliseconds surplus_idle_;
  const std::chrono::microseconds starved_grace_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;                          // guarded by mu_
  bool stopping_ = false;                         // guarded by mu_
  std::size_t next_id_ = 0;                       // guarded by mu_
  std::map<std::size_t, ServiceThread> threads_;  // guarded by mu_
  std::vector<ServiceThread> exited_;             // guarded by mu_; ended, not joined yet
  std::condition_variable watch_cv_;              // a lane became starved, or stopping
  ServiceThread watchdog_;
};

}  // namespace vesk::http::internal
