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
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>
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

  // Asio's AsyncReadStream: reads into the first non-empty buffer.
  template <class MutableBufferSequence, class ReadHandler>
  auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() > 0) {
        first = b;
        break;
      }
    }
    return boost::asio::async_initiate<ReadHandler, void(boost::system::error_code, std::size_t)>(
        [this, first](auto&& h) { ReadSome(first, IoHandler(std::move(h))); }, handler);
  }

  // Asio's AsyncWriteStream.
  template <class ConstBufferSequence, class WriteHandler>
  auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    WriteBuffers some;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && some.count < kMaxWriteBuffers; ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() > 0) some.items[some.count++] = b;
    }
    return boost::asio::async_initiate<WriteHandler, void(boost::system::error_code, std::size_t)>(
        [this, some](auto&& h) { WriteSome(some, IoHandler(std::move(h))); }, handler);
  }

 private:
  void ReadSome(boost::asio::mutable_buffer buffer, IoHandler handler);
  void WriteSome(const WriteBuffers& buffers, IoHandler handler);

  struct Impl;
  std::unique_ptr<Impl> impl_;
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
