/*
 * Hands calls to one Beast WebSocket stream running over a Stream, so Beast's operation templates
 * are instantiated here with the type-erased handlers. One handshake, as client or server, must
 * complete before messages flow. Pending operations refer to the state behind impl_, so the object
 * must outlive them.
 */
#include "net/websocket.h"

#include <boost/beast/websocket/stream.hpp>

namespace vesk::net {

namespace websocket = boost::beast::websocket;

struct WebSocketStream::Impl {
  explicit Impl(Stream stream) : ws(std::move(stream)) {}
  websocket::stream<Stream> ws;
  // A member rather than a local of AsyncHandshake, since Beast writes the answer after that call
  // has returned.
  websocket::response_type unread_response;  // for a handshake whose caller wants none
};

WebSocketStream::WebSocketStream(Stream stream)
    : impl_(std::make_unique<Impl>(std::move(stream))) {}

// Defined here because unique_ptr needs the complete Impl to delete it.
WebSocketStream::~WebSocketStream() = default;

Stream& WebSocketStream::next_layer() { return impl_->ws.next_layer(); }

void WebSocketStream::set_option(const websocket::stream_base::timeout& option) {
  impl_->ws.set_option(option);
}

void WebSocketStream::set_option(websocket::stream_base::decorator option) {
  impl_->ws.set_option(std::move(option));
}

void WebSocketStream::read_message_max(std::size_t bytes) { impl_->ws.read_message_max(bytes); }

const websocket::close_reason& WebSocketStream::reason() const { return impl_->ws.reason(); }

void WebSocketStream::AsyncHandshake(websocket::response_type* response, std::string_view host,
                                     std::string_view target, DoneHandler done) {
  impl_->ws.async_handshake(response != nullptr ? *response : impl_->unread_response,
                            boost::beast::string_view(host.data(), host.size()),
                            boost::beast::string_view(target.data(), target.size()),
                            std::move(done));
}

void WebSocketStream::AsyncAccept(const websocket::request_type& request, DoneHandler done) {
  impl_->ws.async_accept(request, std::move(done));
}

// Beast appends to `buffer`, so the caller consumes the previous message first and keeps the
// buffer alive until `done`.
void WebSocketStream::AsyncRead(boost::beast::flat_buffer& buffer, IoHandler done) {
  impl_->ws.async_read(buffer, std::move(done));
}

void WebSocketStream::AsyncWriteText(boost::asio::const_buffer text, IoHandler done) {
  // Set before the write, as a message's opcode goes into its first frame.
  impl_->ws.text(true);
  impl_->ws.async_write(text, std::move(done));
}

// No message may be written after this; those still arriving are discarded until the peer's close
// frame.
void WebSocketStream::AsyncClose(const websocket::close_reason& reason, DoneHandler done) {
  impl_->ws.async_close(reason, std::move(done));
}

}  // namespace vesk::net
