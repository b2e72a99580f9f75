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
#include "http/io_pool.h"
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
  // Sets requests_cancelled and returns the contexts of the requests running now, which the
  // caller cancels after releasing the lock.
  std::vector<ContextPtr> CancelRequestsLocked();

  void StartAccept();
  // Makes and starts the connection of an accepted socket, on its lane (null: the lane is gone);
  // lets a held accept loop go on.
  void Admit(std::shared_ptr<asio::io_context> ioc, tcp::socket sock);
  // Waits and accepts again after a passing accept failure; ends serving after any other.
  void AcceptFailedLocked(const boost::system::error_code& ec);
  // Out of descriptors: the connections waiting in the listen queue are accepted and closed at
  // once (with the descriptor kept in reserve for this), so that their clients learn it now
  // rather than when they give up.
  void RefuseWaitingLocked();
  void OnConnectionEnd(internal::Connection* conn);
  // Every tick on the I/O threads: ends the waits of connections whose time limit passed.
  void Sweep();
  // On the serving loop: returns freed memory to the system each time the connections of a
  // burst have fallen to half.
  void Trim();
  // On the serving loop, before the next accept: makes sure each lane has a record ready for
  // its share of `open` connections and a few more (see socket_records).
  void ReserveSocketRecords(size_t open);

  ServerOptions opts;
  ssl::context ssl_ctx{ssl::context::tls_server};
  // Before the connections, which hold sockets of its io_context.
  internal::IoPool pool{0};
  asio::steady_timer sweep_timer{pool.FirstIoc()};
  std::chrono::milliseconds sweep_tick{50};
  bool sweeping = false;  // guarded by mu
  asio::io_context accept_ioc{1};
  tcp::acceptor acceptor{accept_ioc};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> accept_work;
  asio::steady_timer retry_timer{accept_ioc};
  asio::steady_timer trim_timer{accept_ioc};
  std::chrono::milliseconds accept_backoff{0};
  std::string local_address;  // the listener's address as accept errors name it
  int spare_fd = -1;          // held in reserve for RefuseWaitingLocked
  // Asio's loop keeps a record for every socket it has registered at once, pooled and never
  // freed. Made one at a time as connections arrive, among the allocations of the connections
  // around them, each would pin a page of freed connections once a burst has ended; made in
  // batches ahead of need, they lie together. How many each lane has had made that way;
  // serving loop only.
  size_t socket_records = 0;
  static constexpr size_t kSocketRecordBatch = 32;
  // Accepted connections that their lane has not taken up yet; the accept loop waits for one
  // to be taken up while there are as many as lanes (accept_held). Both guarded by mu.
  size_t awaiting_lane = 0;
  bool accept_held = false;
  std::chrono::steady_clock::time_point last_descriptor_log{};  // guarded by mu
  std::optional<Error> accept_failure;  // a lasting accept error; ends Serve (guarded by mu)
  internal::HangupWatcher watcher;
  std::atomic<uint16_t> bound_port{0};
  // Set with shutting_down; connections read it without the lock.
  std::atomic<bool> closing{false};
  // Set once a shutdown's grace has passed: a request's context is cancelled as soon as it is
  // made. Read under the connection's ctx_mu, so that a request either is seen running by the
  // cancelling loop or sees this.
  std::atomic<bool> requests_cancelled{false};

  std::mutex mu;
  std::condition_variable cv;                                       // connection changes
  bool listening = false;                                           // guarded by mu
  bool serving = false;                                             // guarded by mu
  bool shutting_down = false;                                       // guarded by mu
  uint64_t next_conn_id = 1;                                        // guarded by mu
  std::map<uint64_t, std::shared_ptr<internal::Connection>> conns;  // guarded by mu
  size_t peak_since_trim = 0;                                       // guarded by mu
  // A burst of connections has come since the server was last without any.
  bool in_burst = false;  // guarded by mu
  // Bursts smaller than this leave too little behind to be worth a trim.
  static constexpr size_t kTrimAfterConnections = 32;
  // Longer than a surplus I/O thread lives idle (IoPool's default).
  static constexpr std::chrono::seconds kTrimSettle{3};
};

}  // namespace vesk::http
