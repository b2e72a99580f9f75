#include "net/socket_tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <climits>

namespace vesk::net {

namespace asio = boost::asio;
using boost::system::error_code;

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE on a connection the peer
// reset, and keeps no errno for us: ours sends with MSG_NOSIGNAL and notes the errno.
struct SocketBio {
  static SocketTls* Owner(BIO* b) { return static_cast<SocketTls*>(BIO_get_data(b)); }
  static int Fd(BIO* b) { return Owner(b)->tcp_.socket().native_handle(); }

  static int Write(BIO* b, const char* data, int len) {
    BIO_clear_retry_flags(b);
    for (;;) {
      const ssize_t n = ::send(Fd(b), data, static_cast<size_t>(len), MSG_NOSIGNAL);
      if (n >= 0) return static_cast<int>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        BIO_set_retry_write(b);
      } else {
        Owner(b)->last_errno_ = errno;
      }
      return -1;
    }
  }

  static int Read(BIO* b, char* out, int len) {
    BIO_clear_retry_flags(b);
    for (;;) {
      const ssize_t n = ::recv(Fd(b), out, static_cast<size_t>(len), 0);
      if (n >= 0) return static_cast<int>(n);  // 0: the peer's end of stream
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        BIO_set_retry_read(b);
      } else {
        Owner(b)->last_errno_ = errno;
      }
      return -1;
    }
  }

  static long Ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

  static BIO_METHOD* Method() {
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vesk socket");
      BIO_meth_set_write(m, Write);
      BIO_meth_set_read(m, Read);
      BIO_meth_set_ctrl(m, Ctrl);
      return m;
    }();
    return method;
  }
};

namespace {

// Waits until `fd` is ready for `events`: 1 when it is, 0 once `deadline` passed, -1 with errno.
int WaitFd(int fd, short events, SocketTls::Deadline deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline != SocketTls::Deadline::max()) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= left.zero()) return 0;
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout_ms = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, timeout_ms);
    if (r > 0) return 1;
    if (r < 0 && errno != EINTR) return -1;
  }
}

}  // namespace

struct SocketTls::Attempt {
  enum Kind { kDone, kWantRead, kWantWrite, kFailed } kind;
  std::size_t bytes = 0;
  error_code ec;
};

SocketTls::SocketTls(boost::beast::tcp_stream& tcp, SSL_CTX* ctx) : tcp_(tcp) {
  // OpenSSL's calls must never block: a wait is the caller's (for readiness, or poll).
  error_code ec;
  tcp_.socket().non_blocking(true, ec);
  ssl_ = SSL_new(ctx);
  if (ssl_ == nullptr) return;
  // Buffers are given back while nothing waits in them: an idle connection keeps none.
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                         SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  BIO* bio = BIO_new(SocketBio::Method());
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_accept_state(ssl_);
}

SocketTls::~SocketTls() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

error_code SocketTls::Failure(int ssl_error) {
  if (ssl_error == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  const unsigned long lib = ERR_get_error();
  ERR_clear_error();
  if (lib != 0) {
    if (ERR_GET_REASON(lib) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      return asio::ssl::error::stream_truncated;
    }
    return error_code(static_cast<int>(lib), asio::error::get_ssl_category());
  }
  if (last_errno_ != 0) return error_code(last_errno_, boost::system::system_category());
  // The end of the peer's stream without its close_notify.
  return asio::ssl::error::stream_truncated;
}

SocketTls::Attempt SocketTls::Try(Op op, void* data, std::size_t size) {
  if (ssl_ == nullptr) return {Attempt::kFailed, 0, asio::error::no_memory};
  ERR_clear_error();
  last_errno_ = 0;
  int ret = 0;
  std::size_t moved = 0;
  switch (op) {
    case Op::kHandshake:
      ret = SSL_do_handshake(ssl_);
      break;
    case Op::kRead:
      ret = SSL_read_ex(ssl_, data, size, &moved);
      break;
    case Op::kWrite:
      ret = SSL_write_ex(ssl_, data, size, &moved);
      break;
    case Op::kShutdown:
      ret = SSL_shutdown(ssl_);
      // 0: our close_notify went out; the peer's is read on the next try.
      if (ret == 0) return {Attempt::kWantRead};
      break;
  }
  if (ret == 1) return {Attempt::kDone, moved};
  switch (const int err = SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_WANT_READ:
      return {Attempt::kWantRead};
    case SSL_ERROR_WANT_WRITE:
      return {Attempt::kWantWrite};
    default:
      return {Attempt::kFailed, 0, Failure(err)};
  }
}

void SocketTls::Drive(Op op, void* data, std::size_t size, IoHandler done, bool started) {
  Attempt a = Try(op, data, size);

  if (a.kind == Attempt::kDone || a.kind == Attempt::kFailed) {
    if (started) {
      done(a.ec, a.bytes);
    } else {
      asio::post(tcp_.get_executor(),
                 [done = std::move(done), a]() mutable { done(a.ec, a.bytes); });
    }
    return;
  }
  auto resume = [this, life = std::weak_ptr<char>(life_), op, data, size,
                 done = std::move(done)](error_code ec) mutable {
    if (!ec && life.expired()) ec = asio::error::operation_aborted;
    if (ec) {
      done(ec, 0);
      return;
    }
    Drive(op, data, size, std::move(done), true);
  };
  if (a.kind == Attempt::kWantRead) {
    WaitReadable(std::move(resume));
  } else {
    tcp_.socket().async_wait(asio::socket_base::wait_write, std::move(resume));
  }
}

std::size_t SocketTls::DriveUntil(Op op, void* data, std::size_t size, Deadline deadline,
                                  error_code& ec) {
  const int fd = tcp_.socket().native_handle();
  for (;;) {
    Attempt a = Try(op, data, size);
    if (a.kind == Attempt::kDone || a.kind == Attempt::kFailed) {
      ec = a.ec;
      return a.bytes;
    }
    const int ready = WaitFd(fd, a.kind == Attempt::kWantRead ? POLLIN : POLLOUT, deadline);
    if (ready == 0) {
      ec = asio::error::timed_out;
      return 0;
    }
    if (ready < 0) {
      ec = error_code(errno, boost::system::system_category());
      return 0;
    }
  }
}

void SocketTls::AsyncHandshake(DoneHandler done) {
  Drive(
      Op::kHandshake, nullptr, 0,
      [done = std::move(done)](error_code ec, std::size_t) mutable { done(ec); }, false);
}

void SocketTls::AsyncRead(asio::mutable_buffer buffer, IoHandler done) {
  Drive(Op::kRead, buffer.data(), buffer.size(), std::move(done), false);
}

void SocketTls::AsyncWrite(asio::const_buffer buffer, IoHandler done) {
  Drive(Op::kWrite, const_cast<void*>(buffer.data()), buffer.size(), std::move(done), false);
}

void SocketTls::AsyncShutdown(DoneHandler done) {
  Drive(
      Op::kShutdown, nullptr, 0,
      [done = std::move(done)](error_code ec, std::size_t) mutable { done(ec); }, false);
}

void SocketTls::AsyncWaitReadable(DoneHandler done) {
  if (ssl_ != nullptr && SSL_has_pending(ssl_) == 1) {
    asio::post(tcp_.get_executor(), [done = std::move(done)]() mutable { done({}); });
    return;
  }
  WaitReadable(std::move(done));
}

void SocketTls::WaitReadable(DoneHandler done) {
  // A peek of one byte rather than a wait for readiness: the reactor tries it at once and
  // queues it only when nothing is there (a wait re-registers the socket every time, and may be
  // woken by a readiness that a read already took). The end of the stream counts as readable:
  // the read that follows finds it.
  tcp_.socket().async_receive(asio::buffer(&peek_, 1), asio::socket_base::message_peek,
                              [done = std::move(done)](error_code ec, std::size_t) mutable {
                                done(ec == asio::error::eof ? error_code() : ec);
                              });
}

std::size_t SocketTls::ReadUntil(asio::mutable_buffer buffer, Deadline deadline, error_code& ec) {
  return DriveUntil(Op::kRead, buffer.data(), buffer.size(), deadline, ec);
}

std::size_t SocketTls::WriteUntil(asio::const_buffer buffer, Deadline deadline, error_code& ec) {
  return DriveUntil(Op::kWrite, const_cast<void*>(buffer.data()), buffer.size(), deadline, ec);
}

void SocketTls::ShutdownUntil(Deadline deadline, error_code& ec) {
  DriveUntil(Op::kShutdown, nullptr, 0, deadline, ec);
}

}  // namespace vesk::net
