// Internals of the HTTPS server shared by its .cpp files. Beast and Asio stay in here.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "http/hangup_watcher.h"
#include "http/server.h"
#include "net/stream.h"

namespace vesk::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

namespace internal {

class Connection;

// Runs one asynchronous operation on a connection's own io_context and waits for it: the
// connection's thread drives its I/O, so operations get timers without a shared event loop.
template <class Initiate>
boost::system::error_code RunOp(asio::io_context& ioc, Initiate&& initiate) {
  boost::system::error_code result;
  initiate([&result](boost::system::error_code ec, auto&&...) { result = ec; });
  ioc.restart();
  ioc.run();
  return result;
}

}  // namespace internal

struct Server::Impl {
  explicit Impl(ServerOptions o);
  ~Impl();

  Status Listen();
  Status Serve();
  Status Shutdown(std::chrono::steady_clock::time_point deadline);
  // Closes every connection and joins every thread.
  void Stop();
  // Marks the shutdown and closes the acceptor (on the serving loop when it runs).
  void BeginShutdownLocked();

  void StartAccept();
  // Waits and accepts again after a passing accept failure; ends serving after any other.
  void AcceptFailedLocked(const boost::system::error_code& ec);
  void OnConnectionEnd(internal::Connection* conn);
  void ReapFinishedLocked(std::vector<std::thread>& out);
  // On the serving loop: joins finished connection threads, and returns freed memory to the
  // system once the connections have fallen to half their peak.
  void ReapAndTrim();

  ServerOptions opts;
  ssl::context ssl_ctx{ssl::context::tls_server};
  asio::io_context accept_ioc{1};
  tcp::acceptor acceptor{accept_ioc};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> accept_work;
  asio::steady_timer retry_timer{accept_ioc};
  std::chrono::milliseconds accept_backoff{0};
  std::string local_address;            // the listener's address as accept errors name it
  std::optional<Error> accept_failure;  // a lasting accept error; ends Serve (guarded by mu)
  internal::HangupWatcher watcher;
  std::atomic<uint16_t> bound_port{0};
  // Set with shutting_down; connections read it without the lock.
  std::atomic<bool> closing{false};

  std::mutex mu;
  std::condition_variable cv;                                       // connection changes
  bool listening = false;                                           // guarded by mu
  bool serving = false;                                             // guarded by mu
  bool shutting_down = false;                                       // guarded by mu
  bool accept_paused = false;                                       // guarded by mu
  uint64_t next_conn_id = 1;                                        // guarded by mu
  std::map<uint64_t, std::shared_ptr<internal::Connection>> conns;  // guarded by mu
  std::vector<std::thread> finished;                                // guarded by mu
  size_t peak_since_trim = 0;                                       // guarded by mu
  // Bursts smaller than this leave too little behind to be worth a trim.
  static constexpr size_t kTrimAfterConnections = 32;
};

}  // namespace vesk::http
