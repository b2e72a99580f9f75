// A TCP connection carried as it is or through TLS, which of the two chosen at run time, for
// Beast's WebSocket and HTTP operations. Those operations are templates over their stream: over
// this one each is compiled once for both transports, and the TCP and TLS layers below it once
// for all of them, since every operation reaches them through one handler type (stream.cpp).
// Beast's TLS stream and OpenSSL's headers stay in stream.cpp.
#pragma once

#include <openssl/types.h>

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

namespace boost::asio {
class io_context;
namespace ssl {
class context;
}  // namespace ssl
}  // namespace boost::asio

namespace vesk::net {

class Stream {
 public:
  using executor_type = boost::asio::any_io_executor;
  // The completion of a read or a write: the error and the bytes moved.
  using IoHandler = std::move_only_function<void(boost::system::error_code, std::size_t)>;
  // The completion of a handshake or a teardown.
  using DoneHandler = std::move_only_function<void(boost::system::error_code)>;

  // The buffers one write_some hands down: the first kMaxWriteBuffers of the caller's (a write
  // may move fewer bytes than asked; the caller writes the rest next).
  static constexpr std::size_t kMaxWriteBuffers = 16;
  struct WriteBuffers {
    std::array<boost::asio::const_buffer, kMaxWriteBuffers> items;
    std::size_t count = 0;
    const boost::asio::const_buffer* begin() const { return items.data(); }
    const boost::asio::const_buffer* end() const { return items.data() + count; }
  };

  // A client's connection, not connected yet; TLS runs over it when `tls` is given.
  Stream(boost::asio::io_context& ioc, boost::asio::ssl::context* tls);
  // A connection a server accepted; TLS runs over it when `tls` is given (AsyncHandshake).
  Stream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context* tls);
  // A connection a server accepted, with TLS run by OpenSSL on the socket itself (SocketTls):
  // it holds no buffers while it waits, and it also reads and writes synchronously (the
  // ...Until operations and Beast's synchronous stream concepts). The TCP stream's time limits
  // (expires_after) do not reach its operations: a limit cancels or closes the socket.
  static Stream WithSocketTls(boost::asio::ip::tcp::socket socket, SSL_CTX* ctx);
  Stream(Stream&& other) noexcept;
  Stream& operator=(Stream&& other) noexcept;
  ~Stream();

  bool tls() const;
  // The TLS session (server name, peer check, its result); null without TLS.
  SSL* native_handle();
  executor_type get_executor();
  // The TCP stream, under TLS if there is any: where beast::get_lowest_layer ends, for
  // connecting, time limits and closing.
  boost::beast::tcp_stream& next_layer();

  // The TLS handshake in `role`; without TLS it completes at once, without error.
  void AsyncHandshake(boost::beast::role_type role, DoneHandler done);
  // How a WebSocket ends its connection (Beast's teardown): TLS close_notify when there is
  // TLS, then TCP's shutdown.
  void AsyncTeardown(boost::beast::role_type role, DoneHandler done);
  // TLS's close_notify, and the peer's when it comes within the TCP stream's time limit;
  // without TLS it completes at once, without error.
  void AsyncShutdown(DoneHandler done);
  void Teardown(boost::beast::role_type role, boost::system::error_code& ec);
  // Completes once a read would not block; only with TLS on the socket itself.
  void AsyncWaitReadable(DoneHandler done);

  // Synchronous operations, only with TLS on the socket itself and while no asynchronous one is
  // pending. They give up with asio::error::timed_out at `deadline`.
  using Deadline = std::chrono::steady_clock::time_point;
  std::size_t ReadSomeUntil(boost::asio::mutable_buffer buffer, Deadline deadline,
                            boost::system::error_code& ec);
  std::size_t WriteSomeUntil(const WriteBuffers& buffers, Deadline deadline,
                             boost::system::error_code& ec);
  // close_notify, and the peer's when it comes before `deadline`.
  void ShutdownUntil(Deadline deadline, boost::system::error_code& ec);
  // The deadline of Beast's synchronous reads and writes (read_some, write_some).
  void set_sync_deadline(Deadline deadline) { sync_deadline_ = deadline; }

  // Beast's SyncReadStream and SyncWriteStream, over the ...Until operations.
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    return ReadSomeUntil(FirstBuffer(buffers), sync_deadline_, ec);
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    return OrThrow([&](boost::system::error_code& ec) { return read_some(buffers, ec); });
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    return WriteSomeUntil(Gather(buffers), sync_deadline_, ec);
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    return OrThrow([&](boost::system::error_code& ec) { return write_some(buffers, ec); });
  }

  // Asio's AsyncReadStream: reads into the first non-empty buffer.
  template <class MutableBufferSequence, class ReadHandler>
  auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
    return boost::asio::async_initiate<ReadHandler, void(boost::system::error_code, std::size_t)>(
        [this, first = FirstBuffer(buffers)](auto&& h) {
          ReadSome(first, IoHandler(std::move(h)));
        },
        handler);
  }

  // Asio's AsyncWriteStream.
  template <class ConstBufferSequence, class WriteHandler>
  auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    return boost::asio::async_initiate<WriteHandler, void(boost::system::error_code, std::size_t)>(
        [this, some = Gather(buffers)](auto&& h) { WriteSome(some, IoHandler(std::move(h))); },
        handler);
  }

 private:
  Stream();
  template <class Op>
  static std::size_t OrThrow(Op&& op) {
    boost::system::error_code ec;
    const std::size_t n = op(ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  // A read fills the first non-empty buffer.
  template <class MutableBufferSequence>
  static boost::asio::mutable_buffer FirstBuffer(const MutableBufferSequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() > 0) return b;
    }
    return {};
  }
  template <class ConstBufferSequence>
  static WriteBuffers Gather(const ConstBufferSequence& buffers) {
    WriteBuffers some;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && some.count < kMaxWriteBuffers; ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() > 0) some.items[some.count++] = b;
    }
    return some;
  }

  void ReadSome(boost::asio::mutable_buffer buffer, IoHandler handler);
  void WriteSome(const WriteBuffers& buffers, IoHandler handler);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  Deadline sync_deadline_ = Deadline::max();
};

// Beast's WebSocket finds these by argument-dependent look-up.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, Stream& stream, TeardownHandler&& handler) {
  stream.AsyncTeardown(role, Stream::DoneHandler(std::forward<TeardownHandler>(handler)));
}
inline void teardown(boost::beast::role_type role, Stream& stream, boost::system::error_code& ec) {
  stream.Teardown(role, ec);
}

}  // namespace vesk::net
