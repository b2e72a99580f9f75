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

namespace vesk::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// TLS writes one record from the first buffer of a write and leaves the rest to the next write:
// small buffers (an HTTP answer's head and body, a WebSocket frame's head and payload) went out
// as records and segments of their own. Up to one record's worth is gathered into one.
constexpr std::size_t kTlsRecordBytes = 16 * 1024;

// Exactly one of the two is set.
struct Stream::Impl {
  std::optional<beast::tcp_stream> plain;
  std::optional<TlsStream> tls;
  std::string gathered;  // the bytes of the TLS write in flight, when it gathered buffers

  beast::tcp_stream& Tcp() { return tls ? beast::get_lowest_layer(*tls) : *plain; }
};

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

Stream::Stream(Stream&& other) noexcept = default;
Stream& Stream::operator=(Stream&& other) noexcept = default;
Stream::~Stream() = default;

bool Stream::tls() const { return impl_->tls.has_value(); }

SSL* Stream::native_handle() { return impl_->tls ? impl_->tls->native_handle() : nullptr; }

Stream::executor_type Stream::get_executor() { return impl_->Tcp().get_executor(); }

beast::tcp_stream& Stream::next_layer() { return impl_->Tcp(); }

void Stream::AsyncHandshake(beast::role_type role, DoneHandler done) {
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
  if (impl_->tls) {
    async_teardown(role, *impl_->tls, std::move(done));
  } else {
    async_teardown(role, *impl_->plain, std::move(done));
  }
}

void Stream::AsyncShutdown(DoneHandler done) {
  if (!impl_->tls) {
    asio::post(get_executor(), [done = std::move(done)]() mutable { done({}); });
    return;
  }
  impl_->tls->async_shutdown(std::move(done));
}

void Stream::Teardown(beast::role_type role, boost::system::error_code& ec) {
  using beast::websocket::teardown;
  if (impl_->tls) {
    teardown(role, *impl_->tls, ec);
  } else {
    teardown(role, *impl_->plain, ec);
  }
}

void Stream::ReadSome(asio::mutable_buffer buffer, IoHandler handler) {
  if (impl_->tls) {
    impl_->tls->async_read_some(buffer, std::move(handler));
  } else {
    impl_->plain->async_read_some(buffer, std::move(handler));
  }
}

void Stream::WriteSome(const WriteBuffers& buffers, IoHandler handler) {
  if (impl_->tls) {
    if (buffers.count < 2 || buffers.items[0].size() >= kTlsRecordBytes) {
      impl_->tls->async_write_some(buffers, std::move(handler));
      return;
    }
    // What is written is a prefix of the caller's bytes, so the count the write reports holds
    // for the caller's buffers too.
    std::string& gathered = impl_->gathered;
    gathered.clear();
    for (const asio::const_buffer& b : buffers) {
      const std::size_t take = std::min(b.size(), kTlsRecordBytes - gathered.size());
      gathered.append(static_cast<const char*>(b.data()), take);
      if (gathered.size() == kTlsRecordBytes) break;
    }
    WriteBuffers one;
    one.items[0] = asio::const_buffer(gathered.data(), gathered.size());
    one.count = 1;
    impl_->tls->async_write_some(one, std::move(handler));
  } else {
    impl_->plain->async_write_some(buffers, std::move(handler));
  }
}

}  // namespace vesk::net
