// TLS run by OpenSSL on a connected socket itself: a server's connection that holds no buffers
// of its own while it waits (Asio's TLS stream keeps four of about 17 KB for every connection,
// idle or not), and that a thread can also drive synchronously, with a deadline, between its
// asynchronous operations. Used through Stream; OpenSSL reads and writes the socket through a
// BIO of ours (no SIGPIPE, errno kept), and an operation that would block waits for the
// socket's readiness: asynchronously on the socket's executor, or synchronously with poll.
#pragma once

#include <openssl/types.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace vesk::net {

class SocketTls {
 public:
  using IoHandler = std::move_only_function<void(boost::system::error_code, std::size_t)>;
  using DoneHandler = std::move_only_function<void(boost::system::error_code)>;
  using Deadline = std::chrono::steady_clock::time_point;

  // `tcp` carries the connection and outlives this. Null ssl() when OpenSSL refused a session.
  SocketTls(boost::beast::tcp_stream& tcp, SSL_CTX* ctx);
  ~SocketTls();
  SocketTls(const SocketTls&) = delete;
  SocketTls& operator=(const SocketTls&) = delete;

  SSL* ssl() { return ssl_; }

  // One operation at a time; a completion never runs inside the call that started it.
  void AsyncHandshake(DoneHandler done);
  void AsyncRead(boost::asio::mutable_buffer buffer, IoHandler done);
  void AsyncWrite(boost::asio::const_buffer buffer, IoHandler done);
  // close_notify, then the peer's.
  void AsyncShutdown(DoneHandler done);
  // Completes once a read would not block (at once when decrypted bytes wait).
  void AsyncWaitReadable(DoneHandler done);

  // Synchronous, while no asynchronous operation is pending; asio::error::timed_out once
  // `deadline` passes.
  std::size_t ReadUntil(boost::asio::mutable_buffer buffer, Deadline deadline,
                        boost::system::error_code& ec);
  std::size_t WriteUntil(boost::asio::const_buffer buffer, Deadline deadline,
                         boost::system::error_code& ec);
  void ShutdownUntil(Deadline deadline, boost::system::error_code& ec);

 private:
  enum class Op { kHandshake, kRead, kWrite, kShutdown };
  struct Attempt;
  // One try of `op`: done (with its byte count), a readiness to wait for, or a failure.
  Attempt Try(Op op, void* data, std::size_t size);
  void Drive(Op op, void* data, std::size_t size, IoHandler done, bool started);
  std::size_t DriveUntil(Op op, void* data, std::size_t size, Deadline deadline,
                         boost::system::error_code& ec);
  boost::system::error_code Failure(int ssl_error);
  void WaitReadable(DoneHandler done);

  friend struct SocketBio;
  boost::beast::tcp_stream& tcp_;
  SSL* ssl_ = nullptr;
  int last_errno_ = 0;  // what the socket's last failed call set
  char peek_ = 0;       // where WaitReadable's peek goes
  // Expires with this object: a readiness already on its way to a handler may arrive after the
  // connection was dropped (on the same strand), and must then find nothing to drive.
  std::shared_ptr<char> life_ = std::make_shared<char>();
};

}  // namespace vesk::net
