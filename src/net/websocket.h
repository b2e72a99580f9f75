// A WebSocket over Stream whose operations (handshakes, reads, writes, the closing handshake) are
// compiled once, in websocket.cpp, for every user: Beast's WebSocket operations are templates
// over their completion handler, and each user with handlers of its own would compile all of
// them again. Here every completion goes through Stream's two handler types.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream_base.hpp>
#include <cstddef>
#include <memory>
#include <string_view>

#include "net/stream.h"

namespace vesk::net {

class WebSocketStream {
 public:
  using IoHandler = Stream::IoHandler;
  using DoneHandler = Stream::DoneHandler;

  explicit WebSocketStream(Stream stream);
  ~WebSocketStream();
  WebSocketStream(const WebSocketStream&) = delete;
  WebSocketStream& operator=(const WebSocketStream&) = delete;

  // The connection below: its TLS session and its TCP stream (connecting, closing).
  Stream& next_layer();

  // Beast's options: time limits (handshake, idle, pings) and the handshake's decorator.
  void set_option(const boost::beast::websocket::stream_base::timeout& option);
  void set_option(boost::beast::websocket::stream_base::decorator option);
  // The largest message a read accepts.
  void read_message_max(std::size_t bytes);
  // Why the peer closed (after a read failed with websocket::error::closed).
  const boost::beast::websocket::close_reason& reason() const;

  // The client's opening handshake; `response` (when not null) receives the server's answer.
  void AsyncHandshake(boost::beast::websocket::response_type* response, std::string_view host,
                      std::string_view target, DoneHandler done);
  // The server's answer to an upgrade request already read.
  void AsyncAccept(const boost::beast::websocket::request_type& request, DoneHandler done);
  // One whole message into `buffer`.
  void AsyncRead(boost::beast::flat_buffer& buffer, IoHandler done);
  // One whole text message; `text` must stay valid until `done` runs.
  void AsyncWriteText(boost::asio::const_buffer text, IoHandler done);
  void AsyncClose(const boost::beast::websocket::close_reason& reason, DoneHandler done);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::net
