#include "net/stream.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <optional>
#include <string>

#include "net/socket_tls.h"

namespace vesk::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// TLS writes one record from the first buffer of a write and leaves the rest to the next write:
// small buffers (an HTTP answer's head and body, a WebSocket frame's head and payload) went out
// as records and segments of their own. Up to one record's worth is gathered into one.
constexpr std::size_t kTlsRecordBytes = 16 * 1024;

// Exactly one of `plain` and `tls` is set; `socket_tls`, TLS on the socket itself, only with
// `plain`.
struct Stream::Impl {
  std::optional<beast::tcp_stream> plain;
  std::optional<TlsStream> tls;
  std::unique_ptr<SocketTls> socket_tls;
  std::string gathered;  // the bytes of the TLS write in flight, when it gathered buffers

  beast::tcp_stream& Tcp() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

  // What one TLS write sends: the first buffer when it fills a record or stands alone, else as
  // much of the buffers as fills one record, gathered. A prefix of the caller's bytes either
  // way, so the count the write reports holds for the caller's buffers too.
  asio::const_buffer OneRecord(const WriteBuffers& buffers) {
    if (buffers.count == 0) return {};
    if (buffers.count < 2 || buffers.items[0].size() >= kTlsRecordBytes) return buffers.items[0];
    gathered.clear();
    for (const asio::const_buffer& b : buffers) {
      const std::size_t take = std::min(b.size(), kTlsRecordBytes - gathered.size());
      gathered.append(static_cast<const char*>(b.data()), take);
      if (gathered.size() == kTlsRecordBytes) break;
    }
    return asio::const_buffer(gathered.data(), gathered.size());
  }
  // After a write: a large gathering buffer is not kept by an idle connection.
  void ReleaseGathered() {
    if (gathered.capacity() > 1024) std::string().swap(gathered);
  }
};

namespace {
const boost::system::error_code kNoSocketTls = asio::error::operation_not_supported;
}  // namespace

Stream::Stream(asio::io_context& ioc, ssl::context* tls) : impl_(std::make_unique<Impl>()) {
  if (tls != nullptr) {
    impl_->tls.emplace(ioc, *tls);
  } else {
    impl_->plain.emplace(ioc);
  }
}

Stream::Stream(asio::ip::tcp::socket socket, ssl::context* tls) : impl_(std::make_unique<Impl>()) {
  if (tls != nullptr) {
    impl_->tls.emplace(std::move(socket), *tls);
  } else {
    impl_->plain.emplace(std::move(socket));
  }
}

Stream::Stream() : impl_(std::make_unique<Impl>()) {}

Stream Stream::WithSocketTls(asio::ip::tcp::socket socket, SSL_CTX* ctx) {
  Stream s;
  s.impl_->plain.emplace(std::move(socket));
  s.impl_->socket_tls = std::make_unique<SocketTls>(*s.impl_->plain, ctx);
  return s;
}

Stream::Stream(Stream&& other) noexcept = default;
Stream& Stream::operator=(Stream&& other) noexcept = default;
Stream::~Stream() = default;

bool Stream::tls() const { return impl_->tls.has_value() || impl_->socket_tls != nullptr; }

SSL* Stream::native_handle() {
  if (impl_->socket_tls) return impl_->socket_tls->ssl();
  return impl_->tls ? impl_->tls->native_handle() : nullptr;
}

Stream::executor_type Stream::get_executor() { return impl_->Tcp().get_executor(); }

beast::tcp_stream& Stream::next_layer() { return impl_->Tcp(); }

void Stream::AsyncHandshake(beast::role_type role, DoneHandler done) {
  if (impl_->socket_tls) {
    impl_->socket_tls->AsyncHandshake(std::move(done));
    return;
  }
  if (!impl_->tls) {
    asio::post(get_executor(), [done = std::move(done)]() mutable { done({}); });
    return;
  }
  impl_->tls->async_handshake(
      role == beast::role_type::client ? ssl::stream_base::client : ssl::stream_base::server,
      std::move(done));
}

void Stream::AsyncTeardown(beast::role_type role, DoneHandler done) {
  using beast::websocket::async_teardown;
  if (impl_->socket_tls) {
    // As Beast's teardown of a TLS stream: close_notify and the peer's; the WebSocket closes
    // the socket.
    impl_->socket_tls->AsyncShutdown(std::move(done));
    return;
  }
  if (impl_->tls) {
    async_teardown(role, *impl_->tls, std::move(done));
  } else {
    async_teardown(role, *impl_->plain, std::move(done));
  }
}

void Stream::AsyncShutdown(DoneHandler done) {
  if (impl_->socket_tls) {
    impl_->socket_tls->AsyncShutdown(std::move(done));
    return;
  }
  if (!impl_->tls) {
    asio::post(get_executor(), [done = std::move(done)]() mutable { done({}); });
    return;
  }
  impl_->tls->async_shutdown(std::move(done));
}

void Stream::Teardown(beast::role_type role, boost::system::error_code& ec) {
  using beast::websocket::teardown;
  if (impl_->socket_tls) {
    impl_->socket_tls->ShutdownUntil(Deadline::max(), ec);
    return;
  }
  if (impl_->tls) {
    teardown(role, *impl_->tls, ec);
  } else {
    teardown(role, *impl_->plain, ec);
  }
}

void Stream::AsyncWaitReadable(DoneHandler done) {
  if (!impl_->socket_tls) {
    asio::post(get_executor(), [done = std::move(done)]() mutable { done(kNoSocketTls); });
    return;
  }
  impl_->socket_tls->AsyncWaitReadable(std::move(done));
}

std::size_t Stream::ReadSomeUntil(asio::mutable_buffer buffer, Deadline deadline,
                                  boost::system::error_code& ec) {
  if (!impl_->socket_tls) {
    ec = kNoSocketTls;
    return 0;
  }
  return impl_->socket_tls->ReadUntil(buffer, deadline, ec);
}

std::size_t Stream::WriteSomeUntil(const WriteBuffers& buffers, Deadline deadline,
                                   boost::system::error_code& ec) {
  if (!impl_->socket_tls) {
    ec = kNoSocketTls;
    return 0;
  }
  const std::size_t n = impl_->socket_tls->WriteUntil(impl_->OneRecord(buffers), deadline, ec);
  impl_->ReleaseGathered();
  return n;
}

void Stream::ShutdownUntil(Deadline deadline, boost::system::error_code& ec) {
  if (!impl_->socket_tls) {
    ec = kNoSocketTls;
    return;
  }
  impl_->socket_tls->ShutdownUntil(deadline, ec);
}

void Stream::ReadSome(asio::mutable_buffer buffer, IoHandler handler) {
  if (impl_->socket_tls) {
    impl_->socket_tls->AsyncRead(buffer, std::move(handler));
    return;
  }
  if (impl_->tls) {
    impl_->tls->async_read_some(buffer, std::move(handler));
  } else {
    impl_->plain->async_read_some(buffer, std::move(handler));
  }
}

void Stream::WriteSome(const WriteBuffers& buffers, IoHandler handler) {
  if (impl_->socket_tls) {
    impl_->socket_tls->AsyncWrite(impl_->OneRecord(buffers), std::move(handler));
    return;
  }
  if (impl_->tls) {
    impl_->tls->async_write_some(std::array{impl_->OneRecord(buffers)}, std::move(handler));
  } else {
    impl_->plain->async_write_some(buffers, std::move(handler));
  }
}

}  // namespace vesk::net
