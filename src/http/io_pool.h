// The server's I/O threads: a few threads (about one per core) run every connection's waiting
// (TLS handshakes, request heads, idle keep-alive connections, WebSockets) on one io_context.
// A thread that is about to block for a request says so (Blocking): the pool keeps at least half
// its number of threads free for I/O by starting others, so that a handler that blocks for
// minutes never holds up the others, and a thread that finds itself surplus (more than the
// number free) and idle ends.
#pragma once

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

namespace vesk::http::internal {

class IoPool {
 public:
  // `free_threads`: how many threads stay free for I/O (0: one per core, at least two).
  explicit IoPool(std::size_t free_threads,
                  std::chrono::milliseconds surplus_idle = std::chrono::seconds(2));
  // Stop must have run.
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  boost::asio::io_context& ioc() { return *ioc_; }
  // For an object of the io_context (a socket, a timer) that may outlive the pool: it must not
  // outlive the io_context.
  std::shared_ptr<boost::asio::io_context> shared_ioc() { return ioc_; }

  // Starts the threads; later calls do nothing.
  void Start();
  // Lets the threads end once no work is left, and joins them. Not on one of them.
  void Stop();

  // Held by a thread of the pool while it blocks for a request.
  class Blocking {
   public:
    explicit Blocking(IoPool& pool);
    ~Blocking();
    Blocking(const Blocking&) = delete;
    Blocking& operator=(const Blocking&) = delete;

   private:
    IoPool& pool_;
  };

  std::size_t threads() const;

 private:
  void SpawnLocked();
  void Run(std::size_t id);
  void JoinExited();

  std::shared_ptr<boost::asio::io_context> ioc_ = std::make_shared<boost::asio::io_context>();
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  const std::size_t free_threads_;
  const std::chrono::milliseconds surplus_idle_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;                        // guarded by mu_
  bool stopping_ = false;                       // guarded by mu_
  std::size_t blocking_ = 0;                    // guarded by mu_
  std::size_t next_id_ = 0;                     // guarded by mu_
  std::map<std::size_t, std::thread> threads_;  // guarded by mu_
  std::vector<std::thread> exited_;             // guarded by mu_; ended, not joined yet
};

}  // namespace vesk::http::internal
