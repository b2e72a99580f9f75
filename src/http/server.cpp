#include "http/server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <cstring>

#include "base/directory.h"
#include "base/log.h"
#include "http/connection.h"
#include "http/listen.h"
#include "http/server_impl.h"

namespace vesk::http {

using boost::system::error_code;
using internal::Connection;

namespace {

// TLS 1.2 suites with forward secrecy and authenticated encryption; TLS 1.3 keeps its
// library defaults.
constexpr char kTls12Ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// During a shutdown, a connection still in its TLS handshake or first request this long after
// it was accepted is dropped instead of waited for.
constexpr std::chrono::seconds kStaleNewConnection{5};
constexpr std::chrono::milliseconds kShutdownPoll{500};
constexpr std::chrono::milliseconds kMaxAcceptBackoff{1000};
// Running out of descriptors is logged at most this often: it lasts while clients keep coming.
constexpr std::chrono::minutes kDescriptorLogInterval{1};
// Connections refused at once in one go, so that a crowd at the door does not hold up the loop.
constexpr int kMaxRefusedAtOnce = 256;

using StrandSocket =
    tcp::socket::rebind_executor<asio::strand<asio::io_context::executor_type>>::other;

const ErrorKind kServerClosed{"http: Server closed"};

// HTTP/2 is not served, so ALPN selects http/1.1 when the client offers it and nothing
// otherwise.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  for (unsigned int i = 0; i < inlen;) {
    unsigned int len = in[i];
    if (i + 1 + len > inlen) break;
    if (len == 8 && std::memcmp(in + i + 1, "http/1.1", 8) == 0) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// Accept errors that pass: the server waits and accepts again. Any other ends serving.
bool TemporaryAcceptError(int err) {
  switch (err) {
    case EINTR:
    case EMFILE:
    case ENFILE:
    case ECONNRESET:
    case ECONNABORTED:
    case EAGAIN:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// The retry wait as Go prints a duration: "5ms" ... "640ms", "1s".
std::string WaitText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

std::string UnmappedAddress(const asio::ip::address& addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  }
  return addr.to_string();
}

}  // namespace

Server::Impl::Impl(ServerOptions o) : opts(std::move(o)) {
  // Limits are kept to within a fifth of the shortest one (and of the 250 ms a closing
  // connection waits for its client), at most every 10 ms.
  const auto shortest = std::min(
      {opts.header_timeout, opts.idle_timeout, opts.body_timeout, std::chrono::milliseconds(250)});
  sweep_tick =
      std::clamp(shortest / 5, std::chrono::milliseconds(10), std::chrono::milliseconds(50));
}

Server::Impl::~Impl() {
  Stop();
  if (spare_fd >= 0) ::close(spare_fd);
}

Status Server::Impl::Listen() {
  {
    std::lock_guard lock(mu);
    if (listening) return {};
    if (shutting_down) return Fail(kServerClosed);
  }
  SSL_CTX* native = ssl_ctx.native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(
      native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1) return Failf("tls: no usable cipher");
  SSL_CTX_set_alpn_select_cb(native, SelectAlpn, nullptr);
  error_code ec;
  ssl_ctx.use_certificate_chain(asio::buffer(opts.tls.certificate_chain_pem), ec);
  if (!ec) ssl_ctx.use_private_key(asio::buffer(opts.tls.private_key_pem), ssl::context::pem, ec);
  if (ec) return Failf("tls: load server certificate: {}", ec.message());

  VESK_ASSIGN_OR_RETURN(int fd, internal::ListenTCP(opts.listen_address));
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  const bool v6 = local.ss_family == AF_INET6;
  // A shutdown on another thread closes the acceptor under the same lock, so it either
  // happened before (and the new socket is dropped) or sees the socket and closes it.
  std::lock_guard lock(mu);
  if (shutting_down) {
    ::close(fd);
    return Fail(kServerClosed);
  }
  acceptor.assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return Failf("listen tcp {}: {}", opts.listen_address, ec.message());
  }
  const tcp::endpoint local_ep = acceptor.local_endpoint(ec);
  bound_port = local_ep.port();
  local_address = local_ep.address().is_v6()
                      ? fmt::format("[{}]:{}", local_ep.address().to_string(), local_ep.port())
                      : fmt::format("{}:{}", local_ep.address().to_string(), local_ep.port());
  listening = true;
  spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return {};
}

Status Server::Impl::Serve() {
  bool need_listen;
  {
    std::lock_guard lock(mu);
    if (shutting_down) return {};
    need_listen = !listening;
  }
  if (need_listen) {
    // A shutdown that overtook the start is the normal end, not a serving failure.
    if (Status st = Listen(); !st) return IsError(st.error(), kServerClosed) ? Status{} : st;
  }
  {
    std::lock_guard lock(mu);
    if (shutting_down || serving) return {};
    serving = true;
    accept_work.emplace(asio::make_work_guard(accept_ioc));
  }
  pool.Start();
  {
    std::lock_guard lock(mu);
    if (!sweeping && !shutting_down) {
      sweeping = true;
      asio::post(pool.FirstIoc(), [this] { Sweep(); });
    }
  }
  asio::post(accept_ioc, [this] { StartAccept(); });
  // However the loop is left (a step of it may throw, which the serving thread's policy
  // answers), serving has ended: a shutdown and the server's end wait for exactly that, and
  // would otherwise wait for ever.
  struct Ended {
    Impl& impl;
    ~Ended() {
      std::lock_guard lock(impl.mu);
      impl.serving = false;
      impl.cv.notify_all();
    }
  };
  {
    Ended ended{*this};
    accept_ioc.run();
  }
  std::lock_guard lock(mu);
  if (accept_failure && !shutting_down) return Fail(*accept_failure);
  return {};
}

void Server::Impl::AcceptFailedLocked(const error_code& ec) {
  const std::string text =
      fmt::format("accept tcp {}: accept4: {}", local_address, ErrnoText(ec.value()));
  if (ec.category() != boost::system::system_category() || !TemporaryAcceptError(ec.value())) {
    // A lasting failure ends serving, which ends the program.
    accept_failure = Error(text);
    accept_work.reset();
    accept_ioc.stop();
    return;
  }
  accept_backoff = accept_backoff.count() == 0 ? std::chrono::milliseconds(5)
                                               : std::min(accept_backoff * 2, kMaxAcceptBackoff);
  bool log = true;
  if (ec.value() == EMFILE || ec.value() == ENFILE) {
    RefuseWaitingLocked();
    const auto now = std::chrono::steady_clock::now();
    log = last_descriptor_log == std::chrono::steady_clock::time_point{} ||
          now - last_descriptor_log >= kDescriptorLogInterval;
    if (log) last_descriptor_log = now;
  }
  if (log) Logf("http: Accept error: {}; retrying in {}", text, WaitText(accept_backoff));
  retry_timer.expires_after(accept_backoff);
  retry_timer.async_wait([this](error_code wait_ec) {
    if (!wait_ec) StartAccept();
  });
}

void Server::Impl::RefuseWaitingLocked() {
  if (spare_fd < 0) return;
  ::close(spare_fd);
  for (int i = 0; i < kMaxRefusedAtOnce; ++i) {
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) break;  // none waits (the listener does not block), or it failed
    ::close(fd);
  }
  spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void Server::Impl::StartAccept() {
  // Each connection's socket belongs to a strand of its own on the next lane of I/O threads.
  auto ioc = pool.NextIoc();
  acceptor.async_accept(asio::make_strand(*ioc), [this, ioc](error_code ec, StrandSocket sock) {
    if (ec) {
      std::lock_guard lock(mu);
      if (shutting_down || ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      AcceptFailedLocked(ec);
      return;
    }
    accept_backoff = std::chrono::milliseconds(0);
    size_t open;
    bool hold;
    {
      std::lock_guard lock(mu);
      open = conns.size() + 1;
      // Connections wait for a lane in the listen queue, in the order they came, rather than
      // in the lanes' queues: accepted at once, they waited there among the steps of the
      // lanes' other connections, some several times as long as the rest.
      hold = ++awaiting_lane >= pool.LaneCount();
      accept_held = hold;
    }
    ReserveSocketRecords(open);
    // The connection is made on its lane: its objects (its TLS state above all) then lie in
    // that thread's heap, apart from the socket records made here.
    auto executor = sock.get_executor();
    asio::post(executor, [this, lane = std::weak_ptr(ioc), sock = std::move(sock)]() mutable {
      Admit(lane.lock(), tcp::socket(std::move(sock)));
    });
    if (!hold) StartAccept();
  });
}

void Server::Impl::ReserveSocketRecords(size_t open) {
  if (open / pool.LaneCount() + kSocketRecordBatch / 2 < socket_records) return;
  // A record is made for each descriptor registered with a lane's loop and goes back to the
  // lane's pool when it leaves the loop; a file that the kernel cannot watch registers without
  // a watch, so one such descriptor, registered many times over, makes a batch of records
  // without using up descriptors (or none, when none is left: they are made one at a time then).
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) return;
  for (const auto& ioc : pool.Iocs()) {
    std::vector<asio::posix::stream_descriptor> batch;
    batch.reserve(kSocketRecordBatch);
    for (size_t i = 0; i < kSocketRecordBatch; ++i) {
      error_code ec;
      batch.emplace_back(*ioc).assign(null_fd, ec);
      if (ec) break;
    }
    for (auto& d : batch) d.release();
  }
  ::close(null_fd);
  socket_records += kSocketRecordBatch;
}

void Server::Impl::Admit(std::shared_ptr<asio::io_context> ioc, tcp::socket sock) {
  {
    std::lock_guard lock(mu);
    --awaiting_lane;
    if (accept_held && awaiting_lane < pool.LaneCount()) {
      accept_held = false;
      asio::post(accept_ioc, [this] { StartAccept(); });
    }
  }
  if (ioc == nullptr) return;
  // Answers go out as soon as they are written. With Nagle's algorithm the first answer on a
  // new TLS 1.3 connection waited for the client's delayed acknowledgement of the session
  // tickets sent just before it: about 40 ms.
  error_code ep_ec;
  sock.set_option(tcp::no_delay(true), ep_ec);
  tcp::endpoint remote = sock.remote_endpoint(ep_ec);
  const int native = sock.native_handle();
  auto conn = std::make_shared<Connection>(this, std::move(ioc), std::move(sock));
  {
    std::lock_guard lock(mu);
    if (shutting_down) return;  // the socket closes with `conn`
    conn->created = std::chrono::steady_clock::now();
    conn->fd = native;
    conn->remote_ip = UnmappedAddress(remote.address());
    conn->remote_port = remote.port();
    conn->id = next_conn_id++;
    conns.emplace(conn->id, conn);
    peak_since_trim = std::max(peak_since_trim, conns.size());
  }
  conn->Start();
}

void Server::Impl::OnConnectionEnd(Connection* conn) {
  std::lock_guard lock(mu);
  conns.erase(conn->id);
  if (peak_since_trim >= kTrimAfterConnections) in_burst = true;
  if (in_burst && conns.size() * 2 <= peak_since_trim) {
    asio::post(accept_ioc, [this] { Trim(); });
  }
  cv.notify_all();
}

void Server::Impl::Sweep() {
  const auto now = std::chrono::steady_clock::now();
  // Under the lock: a check is one load, and the timer is also cancelled under it.
  std::lock_guard lock(mu);
  if (!sweeping) return;
  for (auto& [id, conn] : conns) conn->ExpireIfDue(now);
  sweep_timer.expires_after(sweep_tick);
  sweep_timer.async_wait([this](error_code ec) {
    if (!ec) Sweep();
  });
}

void Server::Impl::Trim() {
  {
    std::lock_guard lock(mu);
    // After a burst of connections has mostly ended, the allocator is asked to give the
    // pages they freed back to the system; otherwise the process keeps its peak size. Each
    // halving of the connections trims once more, down to none; not once shutting down (the
    // wait below would hold the serving loop open).
    if (shutting_down || !in_burst || conns.size() * 2 > peak_since_trim) return;
    peak_since_trim = conns.size();
    if (conns.empty()) in_burst = false;
  }
  // A connection leaves the count before its objects are freed (with its last handler), and
  // the I/O threads free their caches of freed blocks when they end: those started for the
  // burst when idle a little later, the lanes' own when renewed now. The trim waits for all;
  // halvings in quick succession trim once, after the last.
  pool.Renew();
  trim_timer.expires_after(kTrimSettle);
  trim_timer.async_wait([](error_code ec) {
    if (!ec) ::malloc_trim(0);
  });
}

void Server::Impl::BeginShutdownLocked() {
  if (shutting_down) return;
  shutting_down = true;
  closing.store(true);
  if (serving) {
    // The acceptor belongs to the serving thread's loop.
    asio::post(accept_ioc, [this] {
      error_code ec;
      acceptor.close(ec);
      retry_timer.cancel();
      trim_timer.cancel();
      accept_work.reset();
    });
  } else {
    error_code ec;
    acceptor.close(ec);
  }
}

std::vector<ContextPtr> Server::Impl::CancelRequestsLocked() {
  requests_cancelled.store(true);
  std::vector<ContextPtr> running;
  for (auto& [id, conn] : conns) {
    if (ContextPtr ctx = conn->RequestContext()) running.push_back(std::move(ctx));
  }
  return running;
}

Status Server::Impl::Shutdown(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu);
  BeginShutdownLocked();
  // Requests get the grace to finish as usual; then their contexts are cancelled, so that one
  // waiting on a peer or working through a large answer ends at its next check.
  const Clock& clock = *opts.clock;
  const SteadyTime cancel_at = clock.After(opts.shutdown_grace);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (!requests_cancelled.load() && clock.SteadyNow() >= cancel_at) {
      std::vector<ContextPtr> running = CancelRequestsLocked();
      lock.unlock();
      for (auto& ctx : running) ctx->Cancel();
      lock.lock();
      continue;
    }
    bool busy = false;
    for (auto& [id, conn] : conns) {
      switch (conn->state) {
        case Connection::State::kUpgraded:
          break;
        case Connection::State::kIdle:
          busy = true;
          conn->PostCloseIfIdleLocked();
          break;
        case Connection::State::kNew:
          busy = true;
          if (now - conn->created >= kStaleNewConnection) conn->ForceCloseLocked();
          break;
        case Connection::State::kActive:
          busy = true;
          break;
      }
    }
    if (!busy) return {};
    if (now >= deadline) return Fail(kDeadlineExceeded);
    auto wake = std::min(deadline, now + kShutdownPoll);
    if (!requests_cancelled.load()) {
      wake = std::min(wake, now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      clock.BlockingSlice(cancel_at)));
    }
    cv.wait_until(lock, wake);
  }
}

void Server::Impl::Stop() {
  std::vector<ContextPtr> to_cancel;
  {
    std::unique_lock lock(mu);
    BeginShutdownLocked();
    // Serve must have returned before the server goes away.
    cv.wait(lock, [&] { return !serving; });
    error_code ec;
    acceptor.close(ec);
    for (auto& [id, conn] : conns) {
      if (ContextPtr ctx = conn->ForceCloseLocked()) to_cancel.push_back(std::move(ctx));
    }
  }
  for (auto& ctx : to_cancel) ctx->Cancel();
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return conns.empty(); });
    // The sweep's timer is the last work on the I/O threads.
    sweeping = false;
    sweep_timer.cancel();
  }
  pool.Stop();
}

Server::Server(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Server::~Server() { impl_->Stop(); }

Status Server::Listen() { return impl_->Listen(); }

uint16_t Server::port() const { return impl_->bound_port; }

Status Server::Serve() { return impl_->Serve(); }

Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  return impl_->Shutdown(deadline);
}

}  // namespace vesk::http
